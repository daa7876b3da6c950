// Extents and held tags of deduplicated images (see ost_dedup_handlers.h).
#include "tools/appliance/ost_dedup_handlers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "tools/appliance/ost_image_handlers.h"
#include "tools/appliance/ost_record_files.h"
#include "tools/appliance/vd_tag_refs.h"

namespace {

const int kInvalid = OST_APPL_STATUS(1);
const int kNoEntry = OST_APPL_STATUS(13);
const int kIoFailed = OST_APPL_STATUS(17);
const size_t kMaxRecordBytes = 64u << 20;

std::mutex g_lock;  // every image's records
// ".tags" files with holds written but not yet synced, each with whether
// its name still owes its directory's sync (g_lock).
std::map<std::string, bool> g_unsynced;


bool append_line(const std::string &path, const std::string &payload) {
  return ost_record_append(path, ost_record_line(payload), true, nullptr);
}

// A hold's line, synced later by sync_holds (caller holds g_lock).
bool append_unsynced(const std::string &path, const std::string &payload) {
  bool made = false;
  if (!ost_record_append(path, ost_record_line(payload), false, &made)) return false;
  g_unsynced[path] |= made;
  return true;
}

// The image's holds reach the disk before anything that relies on them: an
// extent naming one, a drop, the image's completion (caller holds g_lock).
bool sync_holds(const std::string &base) {
  auto it = g_unsynced.find(base + ".tags");
  if (it == g_unsynced.end()) return true;
  if (!ost_record_sync(it->first, it->second)) return false;
  g_unsynced.erase(it);
  return true;
}

std::vector<ost_dedup_extent> parse_extents(const std::vector<std::string> &lines);
std::map<std::string, long> parse_tags(const std::vector<std::string> &lines);

// The lines of the image's list at base + suffix (".ext" or ".tags") to go
// by: the file's checked lines while they begin with those the image's
// completion record holds (any after are appends since), else the
// record's.  *note (may be null) says what was wrong with the file.
std::vector<std::string> trusted_lines(const std::string &base, const char *suffix,
                                       std::string *note) {
  const std::string path = base + suffix;
  std::string all, why;
  const int got = ost_record_read(path, kMaxRecordBytes, &all, &why);
  size_t bad = 0;
  std::vector<std::string> lines = ost_record_checked_lines(all, &bad);
  ost_image_completion rec;
  ost_images_completion(base, &rec);
  const std::vector<std::string> &kept = suffix[1] == 'e' ? rec.ext : rec.tags;
  const bool begins = got >= 0 && lines.size() >= kept.size() &&
                      std::equal(kept.begin(), kept.end(), lines.begin());
  std::string what;
  if (got < 0) what = why;
  else if (!begins) what = got == 0 ? "missing" : "short of its completion record";
  else if (bad != 0) what = std::to_string(bad) + " damaged lines";
  if (note != nullptr && !what.empty())
    *note = path + ": " + what + (rec.complete && !begins ? "; its completion record serves" : "");
  return begins ? lines : kept;
}

std::map<std::string, long> held_tags(const std::string &base) {
  return parse_tags(trusted_lines(base, ".tags", nullptr));
}

// Whether any image of any LSU still holds the tag, apart from those being
// deleted (caller holds g_lock).
bool held_anywhere(const appliance_opts &opts, const std::string &tag) {
  const std::string root = opts.store + "/images";
  DIR *lsus = opendir(root.c_str());
  if (!lsus) return false;
  bool held = false;
  while (!held) {
    struct dirent *l = readdir(lsus);
    if (!l) break;
    if (l->d_name[0] == '.') continue;
    const std::string dir = root + "/" + l->d_name;
    DIR *files = opendir(dir.c_str());
    if (!files) continue;
    while (struct dirent *f = readdir(files)) {
      const std::string n = f->d_name;
      if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".tags") != 0) continue;
      const std::string base = dir + "/" + n.substr(0, n.size() - 5);
      if (!ost_images_deleting(base) && held_tags(base)[tag] > 0) {
        held = true;
        break;
      }
    }
    closedir(files);
  }
  closedir(lsus);
  return held;
}

// The store's BLOB goes once the last image holding its tag gave it back:
// false when the store failed to drop it (a BLOB that never finished is
// simply absent).
bool release_if_unheld(const appliance_opts &opts, const std::string &tag) {
  if (held_anywhere(opts, tag)) return true;
  const int status = vd_tag_release(opts, tag);
  return status == 0 || status == kNoEntry;
}

std::vector<ost_dedup_extent> extents_of(const std::string &base) {
  return parse_extents(trusted_lines(base, ".ext", nullptr));
}

// The records of the image whose data file is data_path
// (".../dm/<server dir>/<lsu>/<name>.img": the records are the LSU's).
bool base_of_data(const appliance_opts &opts, const std::string &data_path, std::string *base) {
  const size_t slash = data_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const size_t lsuStart = data_path.rfind('/', slash - 1);
  if (lsuStart == std::string::npos) return false;
  std::string lsu = data_path.substr(lsuStart + 1, slash - lsuStart - 1);
  std::string file = data_path.substr(slash + 1);
  if (file.size() < 5 || file.compare(file.size() - 4, 4, ".img") != 0) return false;
  if (!ost_images_safe_component(lsu, false)) return false;
  *base = opts.store + "/images/" + lsu + "/" + file.substr(0, file.size() - 4);
  return true;
}

int set_extent(ost_call *call) {
  auto *req = static_cast<ost_zavo_set_extent_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  const uint64_t off = req->u64_b, toff = req->values[0], len = req->values[1];
  std::string tag = vd_tag_lower(req->tag ? req->tag : "");
  std::string base;
  rep->status = kInvalid;
  if (!ost_images_record_base(*call->opts, req->u64_a, &base) || !vd_tag_text_valid(tag) ||
      len == 0 || off + len < off || toff + len < toff)
    return 0;
  // Found before g_lock: a delete holds the images' lock while it takes g_lock.
  ost_image_place place;
  const bool placed = ost_images_by_handle(*call->opts, req->u64_a, &place);
  std::lock_guard<std::mutex> l(g_lock);
  // Only a tag this image holds, whose BLOB the store has, may name its data.
  if (held_tags(base)[tag] <= 0) return 0;
  if (int present = vd_tag_present(*call->opts, tag)) {
    rep->status = present;
    return 0;
  }
  std::ostringstream line;
  line << off << " " << len << " " << toff << " " << tag;
  if (!sync_holds(base) || !append_line(base + ".ext", line.str())) {
    rep->status = kIoFailed;
    return 0;
  }
  if (placed) {
    struct stat st;
    if (stat(place.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) < off + len &&
        truncate(place.path.c_str(), static_cast<off_t>(off + len)) != 0) {
      rep->status = kIoFailed;
      return 0;
    }
  }
  rep->status = 0;
  return 0;
}

int hold_or_drop(ost_call *call, bool hold) {
  auto *req = static_cast<ost_zavo_tag_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  std::string tag = vd_tag_lower(req->tag ? req->tag : "");
  std::string base;
  if (!ost_images_record_base(*call->opts, req->value, &base) || !vd_tag_text_valid(tag)) {
    rep->status = kInvalid;
    return 0;
  }
  std::lock_guard<std::mutex> l(g_lock);
  if (!hold && held_tags(base)[tag] <= 0) {
    rep->status = kNoEntry;
    return 0;
  }
  // A hold comes after the BLOB's tag and before its finish, so the store
  // may not have it yet: the extent that names it is what checks. It is
  // synced with that extent rather than here, where its sync would wait
  // behind the store's finishing writes. A drop is synced before the store
  // lets go of the BLOB, and with it every hold before it.
  if (!append_unsynced(base + ".tags", std::string(hold ? "+ " : "- ") + tag) ||
      (!hold && !sync_holds(base))) {
    rep->status = kIoFailed;
    return 0;
  }
  if (!hold) release_if_unheld(*call->opts, tag);
  rep->status = 0;
  return 0;
}

}  // namespace

int ost_on_zavo_set_extent(ost_call *call) { return set_extent(call); }

int ost_on_zavo_get_extent(ost_call *call) {
  auto *req = static_cast<ost_zavo_get_extent_req *>(call->req);
  auto *rep = static_cast<ost_zavo_get_extent_rep *>(call->rep);
  std::string base;
  if (!ost_images_record_base(*call->opts, req->handle, &base)) {
    rep->status = kInvalid;
    rep->tag = strdup("");
    return 0;
  }
  std::lock_guard<std::mutex> l(g_lock);
  // The latest record that covers the offset wins; none gives length 0.
  const ost_dedup_extent *hit = nullptr;
  std::vector<ost_dedup_extent> all = extents_of(base);
  for (const ost_dedup_extent &e : all)
    if (req->offset >= e.offset && req->offset - e.offset < e.length) hit = &e;
  rep->status = 0;
  if (!hit) {
    rep->tag = strdup("");
    return 0;
  }
  const uint64_t into = req->offset - hit->offset;
  rep->tag = strdup(hit->tag.c_str());
  rep->u64_a = hit->tag_offset + into;
  rep->u64_b = hit->length - into;
  return 0;
}

int ost_on_zavo_hold_tag(ost_call *call) { return hold_or_drop(call, true); }
int ost_on_zavo_drop_tag(ost_call *call) { return hold_or_drop(call, false); }

namespace {

std::map<std::string, long> parse_tags(const std::vector<std::string> &lines) {
  std::map<std::string, long> held;
  for (const std::string &line : lines) {
    std::istringstream f(line);
    std::string sign, tag;
    if (!(f >> sign >> tag) || !vd_tag_text_valid(tag)) continue;
    if (sign == "+") held[tag]++;
    else if (sign == "-" && held[tag] > 0) held[tag]--;
  }
  return held;
}

std::vector<ost_dedup_extent> parse_extents(const std::vector<std::string> &lines) {
  std::vector<ost_dedup_extent> out;
  for (const std::string &line : lines) {
    // Digits only: a sign or a huge number never becomes a wrapped value.
    std::istringstream f(line);
    std::string off, len, toff, tag;
    if (!(f >> off >> len >> toff >> tag)) continue;
    ost_dedup_extent e;
    auto number = [](const std::string &t, uint64_t *v) {
      if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
      *v = std::stoull(t);
      return true;
    };
    if (!number(off, &e.offset) || !number(len, &e.length) || !number(toff, &e.tag_offset)) continue;
    if (!vd_tag_text_valid(tag) || e.length == 0 || e.offset + e.length < e.offset) continue;
    e.tag = tag;
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::map<std::string, long> ost_dedup_parse_tags(const std::string &all) {
  return parse_tags(ost_record_checked_lines(all, nullptr));
}

std::vector<ost_dedup_extent> ost_dedup_parse_extents(const std::string &all) {
  return parse_extents(ost_record_checked_lines(all, nullptr));
}

namespace {

// The range's pieces (caller holds g_lock); see ost_dedup_pieces.
int pieces_of(const std::string &sbase, uint64_t so, uint64_t len, uint64_t to,
              std::vector<ost_dedup_extent> *pieces, bool *handled) {
  std::vector<ost_dedup_extent> all = extents_of(sbase);
  if (all.empty()) return 0;  // a plain image: its bytes are in its data file
  *handled = true;
  if (so + len < so || to + len < to) return kInvalid;
  // Every byte of the range must come from an extent; the latest record
  // covering a byte wins, as for a read.
  for (uint64_t x = so; x < so + len;) {
    const ost_dedup_extent *hit = nullptr;
    for (const ost_dedup_extent &e : all)
      if (x >= e.offset && x - e.offset < e.length) hit = &e;
    if (!hit) return kNoEntry;
    const uint64_t into = x - hit->offset;
    uint64_t n = hit->length - into;
    if (n > so + len - x) n = so + len - x;
    pieces->push_back({to + (x - so), n, hit->tag_offset + into, hit->tag});
    x += n;
  }
  return 0;
}

}  // namespace

int ost_dedup_pieces(const appliance_opts &opts, uint64_t src, uint64_t so, uint64_t len,
                     uint64_t to, std::vector<ost_dedup_extent> *pieces, bool *handled) {
  *handled = false;
  pieces->clear();
  std::string sbase;
  if (!ost_images_record_base(opts, src, &sbase)) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  return pieces_of(sbase, so, len, to, pieces, handled);
}

int ost_dedup_include(const appliance_opts &opts, uint64_t src, uint64_t so, uint64_t dst,
                      uint64_t to, uint64_t len, bool *handled) {
  *handled = false;
  std::string sbase, dbase;
  if (!ost_images_record_base(opts, src, &sbase) || !ost_images_record_base(opts, dst, &dbase))
    return 0;
  // Found before g_lock, as for an extent.
  ost_image_place place;
  const bool placed = ost_images_by_handle(opts, dst, &place);
  std::lock_guard<std::mutex> l(g_lock);
  std::vector<ost_dedup_extent> pieces;
  if (int status = pieces_of(sbase, so, len, to, &pieces, handled)) return status;
  if (!*handled) return 0;
  for (const ost_dedup_extent &p : pieces) {
    int status = vd_tag_present(opts, p.tag);
    if (status != 0) return status;
    std::ostringstream line;
    line << p.offset << " " << p.length << " " << p.tag_offset << " " << p.tag;
    if (!append_unsynced(dbase + ".tags", "+ " + p.tag) || !sync_holds(dbase) ||
        !append_line(dbase + ".ext", line.str()))
      return kIoFailed;
  }
  if (placed) {
    struct stat st;
    if (stat(place.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) < to + len &&
        truncate(place.path.c_str(), static_cast<off_t>(to + len)) != 0)
      return kIoFailed;
  }
  return 0;
}

bool ost_dedup_read_data(const appliance_opts &opts, const std::string &data_path, uint64_t off,
                         uint8_t *out, uint32_t n, uint32_t *got, int *status) {
  *got = 0;
  *status = 0;
  std::string base;
  if (!base_of_data(opts, data_path, &base)) return false;
  std::vector<ost_dedup_extent> all;
  {
    std::lock_guard<std::mutex> l(g_lock);
    all = extents_of(base);
  }
  if (all.empty()) return false;
  uint64_t end = 0;
  for (const ost_dedup_extent &e : all) end = std::max(end, e.offset + e.length);
  while (*got < n && off + *got < end) {
    const uint64_t x = off + *got;
    const ost_dedup_extent *hit = nullptr;
    for (const ost_dedup_extent &e : all)
      if (x >= e.offset && x - e.offset < e.length) hit = &e;
    uint64_t want = std::min<uint64_t>(n - *got, end - x);
    if (!hit) {
      // A gap no extent covers reads as zeros up to the next extent.
      uint64_t next = end;
      for (const ost_dedup_extent &e : all)
        if (e.offset > x) next = std::min(next, e.offset);
      want = std::min(want, next - x);
      memset(out + *got, 0, want);
      *got += static_cast<uint32_t>(want);
      continue;
    }
    want = std::min(want, hit->length - (x - hit->offset));
    uint64_t count = 0;
    *status = vd_tag_read(opts, hit->tag, hit->tag_offset + (x - hit->offset), out + *got, want,
                          &count);
    // The host hears only a code: whoever runs the appliance hears which
    // BLOB the image lost.
    if (*status == OST_APPL_STATUS(13))
      fprintf(stderr,
              "ost-appliance: %s: the BLOB %s of its bytes from %llu is in no store (its data is gone: lost "
              "with the store's files or damaged); the read fails\n",
              data_path.c_str(), hit->tag.c_str(), static_cast<unsigned long long>(hit->offset));
    if (*status != 0) return true;
    if (count == 0) break;
    *got += static_cast<uint32_t>(count);
  }
  return true;
}

namespace {
// Data-mover reads of deduplicated images come here once this is linked.
struct read_hook_setter {
  read_hook_setter() { dm_service_read_hook = ost_dedup_read_data; }
} g_read_hook_setter;
}  // namespace

bool ost_dedup_forget(const appliance_opts &opts, const std::string &base) {
  std::lock_guard<std::mutex> l(g_lock);
  bool released = true;
  for (const auto &h : held_tags(base))
    if (h.second > 0 && !release_if_unheld(opts, h.first)) released = false;
  // The records go only after every reference: a repeat still finds them.
  if (!released) return false;
  unlink((base + ".ext").c_str());
  unlink((base + ".tags").c_str());
  g_unsynced.erase(base + ".tags");
  return true;
}

void ost_dedup_lists(const std::string &base, std::vector<std::string> *ext,
                     std::vector<std::string> *tags, uint64_t *end) {
  std::lock_guard<std::mutex> l(g_lock);
  *ext = trusted_lines(base, ".ext", nullptr);
  *tags = trusted_lines(base, ".tags", nullptr);
  *end = 0;
  for (const ost_dedup_extent &e : parse_extents(*ext)) *end = std::max(*end, e.offset + e.length);
}

void ost_dedup_check(const std::string &base, std::vector<std::string> *notes, uint64_t *end) {
  notes->clear();
  *end = 0;
  std::lock_guard<std::mutex> l(g_lock);
  for (const char *suffix : {".ext", ".tags"}) {
    std::string note;
    const std::vector<std::string> lines = trusted_lines(base, suffix, &note);
    if (!note.empty()) notes->push_back(note);
    if (suffix[1] == 'e')
      for (const ost_dedup_extent &e : parse_extents(lines)) *end = std::max(*end, e.offset + e.length);
  }
}

std::string ost_dedup_gone_blob(const appliance_opts &opts, const std::string &base) {
  std::vector<ost_dedup_extent> all;
  {
    std::lock_guard<std::mutex> l(g_lock);
    all = extents_of(base);
  }
  std::vector<std::string> asked;
  for (const ost_dedup_extent &e : all) {
    if (std::find(asked.begin(), asked.end(), e.tag) != asked.end()) continue;
    asked.push_back(e.tag);
    if (vd_tag_present(opts, e.tag) == OST_APPL_STATUS(13)) return e.tag;
  }
  return "";
}

bool ost_dedup_sync_holds(const std::string &base) {
  std::lock_guard<std::mutex> l(g_lock);
  return sync_holds(base);
}

bool ost_dedup_in_blobs(const appliance_opts &opts, const std::string &data_path) {
  std::string base;
  if (!base_of_data(opts, data_path, &base)) return false;
  std::lock_guard<std::mutex> l(g_lock);
  return !extents_of(base).empty();
}

int ost_dedup_image_pieces(const appliance_opts &opts, const std::string &data_path,
                           std::vector<ost_dedup_extent> *pieces, uint64_t *size) {
  pieces->clear();
  *size = 0;
  std::string base;
  if (!base_of_data(opts, data_path, &base)) return kInvalid;
  std::lock_guard<std::mutex> l(g_lock);
  for (const ost_dedup_extent &e : extents_of(base)) *size = std::max(*size, e.offset + e.length);
  bool handled = false;
  return pieces_of(base, 0, *size, 0, pieces, &handled);
}
