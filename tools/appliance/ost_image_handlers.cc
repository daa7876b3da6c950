// The appliance's image store (see ost_image_handlers.h).
#include "tools/appliance/ost_image_handlers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/appliance/ost_dedup_handlers.h"
#include "tools/appliance/ost_record_files.h"

namespace {

const int kNoEntry = OST_APPL_STATUS(13);
const int kInvalid = OST_APPL_STATUS(1);
const int kExists = OST_APPL_STATUS(6);
// The image's state is wrong for the request (the plug-in's 2060039): a read
// of an image whose backup never completed, which no later try can open.
const int kIncomplete = OST_APPL_STATUS(39);
// The image's bytes are gone from the store (the plug-in's 2060018, "file
// not found"): a BLOB it names was lost with the store's files or damaged.
const int kDataGone = OST_APPL_STATUS(18);
const uint32_t kComplete = 0x4;
const int32_t kDmFallback = 0x100;
const int32_t kEncryption = 0x2;
const int32_t kDmEncryption = 0x80;
// A completion record holds the image's lists too.
const size_t kMaxMetaBytes = 64u << 20;
const char kCopy[] = ".copy";

struct image_meta {
  std::string base, date, date2, text, short_text;
  uint32_t value_a = 0, value_b = 0;
  uint32_t status_flags = 0;
  uint64_t created = 0;
  // Of a complete image: its length, and its ".ext" and ".tags" lines then.
  uint64_t bytes = 0;
  bool has_bytes = false;
  std::vector<std::string> ext, tags;
};

struct open_image {
  std::string lsu, name;  // name: "<base>_<date>"
  bool writing;           // created, or opened for write
};

struct image_state {
  std::mutex lock;
  uint64_t next_id = 1;
  std::map<uint64_t, open_image> images;
  std::map<uint64_t, std::vector<image_meta>> lists;
  std::map<uint64_t, size_t> list_pos;
};
image_state g;

std::string str(const char *s) { return s ? s : ""; }

bool safe_component(const std::string &s, bool may_be_empty) {
  return ost_images_safe_component(s, may_be_empty);
}

bool safe_image(const char *lsu, const ost_image_def &d) {
  return safe_component(str(lsu), false) && safe_component(str(d.base_name), false) &&
         safe_component(str(d.date), true);
}

std::string image_name(const ost_image_def &d) { return str(d.base_name) + "_" + str(d.date); }

std::string meta_dir(const appliance_opts *o, const std::string &lsu) {
  return o->store + "/images/" + lsu;
}
std::string meta_path(const appliance_opts *o, const std::string &lsu, const std::string &name) {
  return meta_dir(o, lsu) + "/" + name + ".meta";
}

std::string hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

bool unhex(const std::string &h, std::string *out) {
  if (h.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; k++) {
      char c = h[k];
      int n = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (n < 0) return false;
      v = v * 16 + n;
    }
    *out += static_cast<char>(v);
  }
  return true;
}

// Writes the metadata whole through a synced temporary file renamed over
// it, so that a crash or power cut never leaves half a record and a
// completion, once answered, stays; then its copy the same way, so that
// one damaged file loses no image.
bool save_meta(const appliance_opts *o, const std::string &lsu, const image_meta &m) {
  // A directory made here goes into its parent's sync, as a file's name does.
  for (const std::string &d : {o->store + "/images", meta_dir(o, lsu)})
    if (mkdir(d.c_str(), 0755) == 0 && !ost_record_sync_parent(d)) return false;
  std::ostringstream f;
  f << "base " << hex(m.base) << "\n"
    << "date " << hex(m.date) << "\n"
    << "date2 " << hex(m.date2) << "\n"
    << "text " << hex(m.text) << "\n"
    << "short " << hex(m.short_text) << "\n"
    << "va " << m.value_a << "\n"
    << "vb " << m.value_b << "\n"
    << "flags " << m.status_flags << "\n"
    << "created " << m.created << "\n";
  if (m.has_bytes) f << "bytes " << m.bytes << "\n";
  for (const std::string &line : m.ext) f << "ext " << line << "\n";
  for (const std::string &line : m.tags) f << "tag " << line << "\n";
  const std::string path = meta_path(o, lsu, m.base + "_" + m.date);
  const std::string sealed = ost_record_seal(f.str());
  return ost_record_replace(path, sealed) && ost_record_replace(path + kCopy, sealed);
}

// Parses one copy's text; false, with why, unless it checks.
bool parse_meta(const std::string &all, image_meta *m, std::string *why) {
  std::string body;
  if (!ost_record_unseal(all, &body, why)) return false;
  std::istringstream in(body);
  std::string key, value;
  bool have_base = false;
  while (in >> key) {
    if (!std::getline(in, value)) break;
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    std::string *s = key == "base"    ? &m->base
                     : key == "date"  ? &m->date
                     : key == "date2" ? &m->date2
                     : key == "text"  ? &m->text
                     : key == "short" ? &m->short_text
                                      : nullptr;
    if (s) {
      if (!unhex(value, s)) return false;
      if (key == "base") have_base = true;
      continue;
    }
    if (key == "ext" || key == "tag") {
      (key == "ext" ? m->ext : m->tags).push_back(value);
      continue;
    }
    unsigned long long n = strtoull(value.c_str(), nullptr, 10);
    if (key == "va") m->value_a = static_cast<uint32_t>(n);
    else if (key == "vb") m->value_b = static_cast<uint32_t>(n);
    else if (key == "flags") m->status_flags = static_cast<uint32_t>(n);
    else if (key == "created") m->created = n;
    else if (key == "bytes") m->bytes = n, m->has_bytes = true;
  }
  if (!have_base) *why = "no image name";
  else if ((m->status_flags & kComplete) && !m->has_bytes) *why = "complete without its length";
  else return true;
  return false;
}

// Reads the metadata at path, or its copy when that one does not check;
// false when neither does.  *why (may be null) says what was wrong with
// each file that failed, by its name.
bool load_meta(const std::string &path, image_meta *m, std::string *why = nullptr) {
  std::string notes;
  for (const std::string &p : {path, path + kCopy}) {
    std::string all, what;
    *m = image_meta();
    if (ost_record_read(p, kMaxMetaBytes, &all, &what) > 0 && parse_meta(all, m, &what)) {
      if (why != nullptr) *why = notes;
      return true;
    }
    notes += (notes.empty() ? "" : "; ") + p + ": " + what;
  }
  if (why != nullptr) *why = notes;
  return false;
}

std::vector<std::string> subdirs(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// One directory behind "shares/<server>" and "dm/<server>_<host>": whichever
// exists becomes the other's link target.
void unify(const appliance_opts *o, const std::string &server) {
  std::string share = o->store + "/shares/" + server;
  std::string dmroot = o->store + "/dm";
  std::string dm = dmroot + "/" + server + "_" + o->listen;
  if (is_dir(share) && !exists(dm)) {
    mkdir(dmroot.c_str(), 0755);
    if (symlink(("../shares/" + server).c_str(), dm.c_str()) != 0 && errno != EEXIST)
      fprintf(stderr, "ost-appliance: cannot link %s: %s\n", dm.c_str(), strerror(errno));
  } else if (is_dir(dm) && !exists(share)) {
    mkdir((o->store + "/shares").c_str(), 0755);
    if (symlink(("../dm/" + server + "_" + o->listen).c_str(), share.c_str()) != 0 &&
        errno != EEXIST)
      fprintf(stderr, "ost-appliance: cannot link %s: %s\n", share.c_str(), strerror(errno));
  }
}

void unify_all(const appliance_opts *o) {
  for (const std::string &s : subdirs(o->store + "/shares")) unify(o, s);
  std::string suffix = "_" + o->listen;
  for (const std::string &d : subdirs(o->store + "/dm"))
    if (d.size() > suffix.size() && d.compare(d.size() - suffix.size(), suffix.size(), suffix) == 0)
      unify(o, d.substr(0, d.size() - suffix.size()));
}

// The image's data files: every "<root>/<server dir>/<lsu>/<name>.img".
std::vector<std::string> data_files(const appliance_opts *o, const std::string &lsu,
                                    const std::string &name) {
  std::vector<std::string> out;
  for (const char *root : {"/dm/", "/shares/"}) {
    std::string r = o->store + root;
    for (const std::string &s : subdirs(r)) {
      std::string p = r + s + "/" + lsu + "/" + name + ".img";
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
    }
  }
  return out;
}

uint64_t data_size(const appliance_opts *o, const std::string &lsu, const std::string &name) {
  uint64_t size = 0;
  for (const std::string &p : data_files(o, lsu, name)) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > size)
      size = static_cast<uint64_t>(st.st_size);
  }
  return size;
}

image_meta meta_from(const ost_image_def &d) {
  image_meta m;
  m.base = str(d.base_name);
  m.date = str(d.date);
  m.date2 = str(d.date2);
  m.text = str(d.text);
  m.short_text = str(d.short_text);
  m.value_a = d.value_a;
  m.value_b = d.value_b;
  m.created = static_cast<uint64_t>(time(nullptr));
  return m;
}

void fill_def(const image_meta &m, ost_image_def *d) {
  d->base_name = strdup(m.base.c_str());
  d->date = strdup(m.date.c_str());
  d->date2 = strdup(m.date2.c_str());
  d->text = strdup(m.text.c_str());
  d->value_a = m.value_a;
  d->value_b = m.value_b;
  d->short_text = strdup(m.short_text.c_str());
}

void fill_info(const appliance_opts *o, const std::string &lsu, const image_meta &m,
               ost_image_info *info) {
  fill_def(m, &info->def);
  info->text512 = strdup("");
  info->text1024 = strdup(lsu.c_str());
  // A complete image's length is its record's, never a file's size.
  info->u64_a = m.has_bytes ? m.bytes : data_size(o, lsu, m.base + "_" + m.date);
  info->u64_b = m.created;
  info->u32_a = m.status_flags;
  info->u32_b = 0;
}

std::string deleting_path(const appliance_opts *o, const std::string &lsu, const std::string &name) {
  return meta_dir(o, lsu) + "/" + name + ".deleting";
}

// The marker, synced with its folder, before anything of the image goes.
bool mark_deleting(const appliance_opts *o, const std::string &lsu, const std::string &name) {
  int fd = open(deleting_path(o, lsu, name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  int dir = open(meta_dir(o, lsu).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ok = fsync(dir) == 0 && ok;
    close(dir);
  }
  return ok;
}

// The delete of a marked image (g.lock held); every step may be repeated.
// 17 when a file would not go: the image stands, the marker is taken back.
// A reference that could not be released keeps the marker for the next
// start.
int finish_delete(const appliance_opts *o, const std::string &lsu, const std::string &name) {
  unify_all(o);
  const std::string marker = deleting_path(o, lsu, name);
  bool gone = true;
  for (const std::string &p : data_files(o, lsu, name))
    if (unlink(p.c_str()) != 0 && errno != ENOENT) gone = false;
  for (const std::string &p : {meta_path(o, lsu, name), meta_path(o, lsu, name) + kCopy})
    if (gone && unlink(p.c_str()) != 0 && errno != ENOENT) gone = false;
  if (!gone) {
    unlink(marker.c_str());
    return OST_APPL_STATUS(17);
  }
  if (!ost_dedup_forget(*o, meta_dir(o, lsu) + "/" + name)) {
    fprintf(stderr, "ost-appliance: delete of %s/%s: a reference could not be released; the next "
                    "start finishes it\n", lsu.c_str(), name.c_str());
    return 0;
  }
  unlink(marker.c_str());
  return 0;
}

// Whether a read may serve the complete image (g.lock held): the lists and
// the data file agree with its completion record, and every BLOB its
// extents name is in a store.  Every damaged file is said by name; one
// whose content the record still holds only warns. *status: the refusal.
bool restorable(const appliance_opts *o, const std::string &lsu, const std::string &name,
                const image_meta &m, const std::string &meta_notes, int *status) {
  const std::string who = lsu + "/" + name;
  if (!meta_notes.empty())
    fprintf(stderr, "ost-appliance: image %s: %s; its other copy serves\n", who.c_str(),
            meta_notes.c_str());
  // The copy a read did not need is checked too, so that a damaged one is
  // said before the other is lost as well.
  const std::string copy = meta_path(o, lsu, name) + kCopy;
  std::string all, why;
  image_meta other;
  if (meta_notes.empty() &&
      (ost_record_read(copy, kMaxMetaBytes, &all, &why) <= 0 || !parse_meta(all, &other, &why)))
    fprintf(stderr, "ost-appliance: image %s: %s: %s; the metadata serves\n", who.c_str(),
            copy.c_str(), why.c_str());
  std::vector<std::string> notes;
  uint64_t end = 0;
  ost_dedup_check(meta_dir(o, lsu) + "/" + name, &notes, &end);
  for (const std::string &n : notes)
    fprintf(stderr, "ost-appliance: image %s: %s\n", who.c_str(), n.c_str());
  std::string bad;
  // The share's name first: the data mover's is a link to it.
  std::vector<std::string> files = data_files(o, lsu, name);
  std::reverse(files.begin(), files.end());
  struct stat st = {};
  if (files.empty() && m.bytes != 0) {
    bad = o->store + "/shares/*/" + lsu + "/" + name + ".img: missing";
  } else if (!files.empty() && (stat(files[0].c_str(), &st) != 0 ||
                                static_cast<uint64_t>(st.st_size) != m.bytes)) {
    bad = files[0] + ": " + std::to_string(st.st_size) + " bytes where its completion record says " +
          std::to_string(m.bytes);
  } else if (end > m.bytes) {
    bad = meta_dir(o, lsu) + "/" + name + ".ext: extents to " + std::to_string(end) +
          " where its completion record says " + std::to_string(m.bytes);
  }
  int refusal = OST_APPL_STATUS(17);
  if (bad.empty()) {
    const std::string gone = ost_dedup_gone_blob(*o, meta_dir(o, lsu) + "/" + name);
    if (gone.empty()) return true;
    bad = "its BLOB " + gone + " is in no store (its data is gone: lost with the store's files or damaged)";
    refusal = kDataGone;
  }
  *status = refusal;
  fprintf(stderr, "ost-appliance: image %s cannot be restored: %s\n", who.c_str(), bad.c_str());
  return false;
}

// Whether an image of that name is open for writing (g.lock held).
bool being_written(const std::string &lsu, const std::string &name) {
  for (const auto &i : g.images)
    if (i.second.writing && i.second.lsu == lsu && i.second.name == name) return true;
  return false;
}

struct image_reply {
  int32_t status = 0;
  uint64_t handle = 0;
  int32_t flags = 0;
};

// Create (open == false) or open of an image in a mode (1 read, 2 write);
// the reply fields any message version needs.
image_reply create_or_open(ost_call *call, const char *lsu, const ost_image_def &d, int32_t mode,
                           int32_t req_flags, bool open) {
  image_reply r;
  if (!safe_image(lsu, d)) {
    r.status = kInvalid;
    return r;
  }
  std::lock_guard<std::mutex> l(g.lock);
  unify_all(call->opts);
  std::string name = image_name(d);
  std::string path = meta_path(call->opts, lsu, name);
  // A new image of a name whose delete did not finish would share its records.
  if (!open && exists(deleting_path(call->opts, lsu, name)) &&
      (finish_delete(call->opts, lsu, name) != 0 || exists(deleting_path(call->opts, lsu, name)))) {
    r.status = OST_APPL_STATUS(17);
    return r;
  }
  image_meta m;
  std::string meta_notes;
  bool have = load_meta(path, &m, &meta_notes);
  if (open && !have) {
    // Damaged metadata is said; an unknown image is no news.
    if (exists(path) || exists(path + kCopy))
      fprintf(stderr, "ost-appliance: image %s/%s cannot be opened: %s\n", lsu, name.c_str(),
              meta_notes.c_str());
    r.status = kNoEntry;
    return r;
  }
  if (open && mode == 1 && !(m.status_flags & kComplete)) {
    fprintf(stderr,
            "ost-appliance: image %s/%s is incomplete (its backup never completed): refusing to "
            "open it for read\n",
            lsu, name.c_str());
    r.status = kIncomplete;
    return r;
  }
  if (open && mode == 1 && !restorable(call->opts, lsu, name, m, meta_notes, &r.status)) return r;
  if (!open) {
    // A backup that never completed leaves its name to the next try, as a
    // host expects after a failed job; one still being written keeps it.
    if (have && !(m.status_flags & kComplete) && !being_written(lsu, name)) {
      fprintf(stderr, "ost-appliance: image %s/%s: an incomplete backup is replaced\n", lsu,
              name.c_str());
      if (!mark_deleting(call->opts, lsu, name) || finish_delete(call->opts, lsu, name) != 0 ||
          exists(deleting_path(call->opts, lsu, name))) {
        r.status = OST_APPL_STATUS(17);
        return r;
      }
      have = false;
    }
    if (have) {
      r.status = kExists;
      return r;
    }
    if (!save_meta(call->opts, lsu, meta_from(d))) {
      r.status = OST_APPL_STATUS(17);
      return r;
    }
  }
  r.handle = g.next_id++;
  g.images[r.handle] = open_image{lsu, name, !open || mode != 1};
  r.flags = ost_images_reply_flags(*call->opts, req_flags);
  return r;
}

int create_v1(ost_call *call, bool open) {
  auto *req = static_cast<ost_image_req *>(call->req);
  auto *rep = static_cast<ost_handle_reply *>(call->rep);
  image_reply r = create_or_open(call, req->lsu_name, req->def, req->value, 0, open);
  rep->status = r.status;
  rep->handle = r.handle;
  return 0;
}

int create_v2(ost_call *call, bool open) {
  auto *req = static_cast<ost_image_req *>(call->req);
  auto *rep = static_cast<ost_image_v2_rep *>(call->rep);
  image_reply r = create_or_open(call, req->lsu_name, req->def, req->value, 0, open);
  rep->status = r.status;
  rep->handle = r.handle;
  rep->dm_port = call->opts->dm_port;
  return 0;
}

int create_v3(ost_call *call, bool open) {
  auto *req = static_cast<ost_image_v3_req *>(call->req);
  auto *rep = static_cast<ost_image_v3_rep *>(call->rep);
  image_reply r = create_or_open(call, req->lsu_name, req->def, req->value, req->flags, open);
  rep->status = r.status;
  rep->handle = r.handle;
  rep->dm_port = call->opts->dm_port;
  rep->flags = r.status == 0 ? r.flags : 0;
  return 0;
}

// The metadata of an image named by LSU and definition; false when unknown.
bool find_by_name(ost_call *call, const char *lsu, const ost_image_def &d, image_meta *m) {
  if (!safe_image(lsu, d)) return false;
  return load_meta(meta_path(call->opts, lsu, image_name(d)), m);
}

}  // namespace

int ost_on_create_image(ost_call *call) { return create_v1(call, false); }
int ost_on_create_image_v2(ost_call *call) { return create_v2(call, false); }
int ost_on_create_image_v3(ost_call *call) { return create_v3(call, false); }
int ost_on_open_image(ost_call *call) { return create_v1(call, true); }
int ost_on_open_image_v2(ost_call *call) { return create_v2(call, true); }
int ost_on_open_image_v3(ost_call *call) { return create_v3(call, true); }

int ost_on_close_image(ost_call *call) {
  auto *req = static_cast<ost_close_image_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  std::lock_guard<std::mutex> l(g.lock);
  auto it = g.images.find(req->handle);
  if (it == g.images.end()) {
    rep->status = kInvalid;
    return 0;
  }
  open_image img = it->second;
  g.images.erase(it);
  rep->status = 0;
  // A read's close writes nothing: a store turned read-only still restores.
  if (!img.writing) return 0;
  if (!req->complete) {
    // Said where it happens: a restore of this image will be refused.
    image_meta m;
    if (load_meta(meta_path(call->opts, img.lsu, img.name), &m) &&
        !(m.status_flags & kComplete))
      fprintf(stderr, "ost-appliance: image %s/%s closed incomplete\n", img.lsu.c_str(),
              img.name.c_str());
    return 0;
  }
  image_meta m;
  std::string path = meta_path(call->opts, img.lsu, img.name);
  if (!load_meta(path, &m)) {
    rep->status = kNoEntry;  // deleted while open
    return 0;
  }
  // The completion record keeps the image's length and its lists as they
  // are now: what a read later checks the files against.
  const std::string base = meta_dir(call->opts, img.lsu) + "/" + img.name;
  m.status_flags |= kComplete;
  uint64_t end = 0;
  ost_dedup_lists(base, &m.ext, &m.tags, &end);
  m.bytes = std::max(data_size(call->opts, img.lsu, img.name), end);
  m.has_bytes = true;
  if (!ost_dedup_sync_holds(base) || !save_meta(call->opts, img.lsu, m))
    rep->status = OST_APPL_STATUS(17);
  return 0;
}

// Space accounting is the data-mover service's; both messages only need a
// known image.
int ost_on_reserve_lsuspace(ost_call *call) {
  auto *req = static_cast<ost_reserve_lsuspace_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  std::lock_guard<std::mutex> l(g.lock);
  rep->status = g.images.count(req->handle) ? 0 : kInvalid;
  return 0;
}

int ost_on_write_image(ost_call *call) {
  auto *req = static_cast<ost_write_image_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  std::lock_guard<std::mutex> l(g.lock);
  rep->status = g.images.count(req->u64_a) ? 0 : kInvalid;
  return 0;
}

int ost_on_get_image_prop(ost_call *call) {
  auto *req = static_cast<ost_list_handle_req *>(call->req);
  auto *rep = static_cast<ost_image_prop_rep *>(call->rep);
  std::lock_guard<std::mutex> l(g.lock);
  auto it = g.images.find(req->handle);
  image_meta m;
  if (it == g.images.end() ||
      !load_meta(meta_path(call->opts, it->second.lsu, it->second.name), &m)) {
    rep->status = it == g.images.end() ? kInvalid : kNoEntry;
    return 0;
  }
  fill_info(call->opts, it->second.lsu, m, &rep->info);
  rep->status = 0;
  return 0;
}

int ost_on_get_image_prop_byname(ost_call *call) {
  auto *req = static_cast<ost_image_prop_byname_req *>(call->req);
  auto *rep = static_cast<ost_image_prop_rep *>(call->rep);
  std::lock_guard<std::mutex> l(g.lock);
  image_meta m;
  if (!safe_image(req->lsu_name, req->def)) {
    rep->status = kInvalid;
  } else if (!find_by_name(call, req->lsu_name, req->def, &m)) {
    rep->status = kNoEntry;
  } else {
    fill_info(call->opts, req->lsu_name, m, &rep->info);
    rep->status = 0;
  }
  return 0;
}

int ost_on_delete_image(ost_call *call) {
  auto *req = static_cast<ost_image_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  std::lock_guard<std::mutex> l(g.lock);
  image_meta m;
  if (!safe_image(req->lsu_name, req->def)) {
    rep->status = kInvalid;
    return 0;
  }
  if (!find_by_name(call, req->lsu_name, req->def, &m)) {
    rep->status = kNoEntry;
    return 0;
  }
  const std::string name = image_name(req->def);
  rep->status = mark_deleting(call->opts, req->lsu_name, name)
                    ? finish_delete(call->opts, req->lsu_name, name)
                    : OST_APPL_STATUS(17);
  return 0;
}

bool ost_images_deleting(const std::string &base) { return exists(base + ".deleting"); }

namespace {

// Every (lsu, name) with a delete marker.
std::vector<std::pair<std::string, std::string>> marked(const appliance_opts &opts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string &lsu : subdirs(opts.store + "/images")) {
    if (!safe_component(lsu, false)) continue;
    for (const std::string &f : subdirs(meta_dir(&opts, lsu))) {
      const size_t n = f.size();
      if (n > 9 && f.compare(n - 9, 9, ".deleting") == 0) out.emplace_back(lsu, f.substr(0, n - 9));
    }
  }
  return out;
}

}  // namespace

bool ost_images_unfinished_deletes(const appliance_opts &opts) { return !marked(opts).empty(); }

void ost_images_finish_deletes(const appliance_opts &opts) {
  std::lock_guard<std::mutex> l(g.lock);
  for (const auto &m : marked(opts)) {
    int status = finish_delete(&opts, m.first, m.second);
    fprintf(stderr, "ost-appliance: the delete of %s/%s cut short: %s\n", m.first.c_str(),
            m.second.c_str(), status == 0 ? "finished" : "the image stays");
  }
}

int ost_on_open_image_list(ost_call *call) {
  auto *req = static_cast<ost_open_image_list_req *>(call->req);
  auto *rep = static_cast<ost_handle_reply *>(call->rep);
  std::string lsu = str(req->lsu_name);
  if (!safe_component(lsu, false)) {
    rep->status = kInvalid;
    return 0;
  }
  std::lock_guard<std::mutex> l(g.lock);
  std::vector<image_meta> all;
  std::string dir = meta_dir(call->opts, lsu);
  // An image is listed while either copy of its metadata is there.
  std::set<std::string> names;
  for (const std::string &f : subdirs(dir)) {
    const size_t at = f.rfind(".meta");
    if (at != std::string::npos && at > 0 &&
        (f.size() == at + 5 || f.compare(at + 5, std::string::npos, kCopy) == 0))
      names.insert(f.substr(0, at));
  }
  for (const std::string &n : names) {
    image_meta m;
    if (load_meta(dir + "/" + n + ".meta", &m)) all.push_back(m);
  }
  rep->handle = g.next_id++;
  g.lists[rep->handle] = all;
  g.list_pos[rep->handle] = 0;
  rep->status = 0;
  return 0;
}

int ost_on_list_image(ost_call *call) {
  auto *req = static_cast<ost_list_handle_req *>(call->req);
  auto *rep = static_cast<ost_list_image_rep *>(call->rep);
  std::lock_guard<std::mutex> l(g.lock);
  auto it = g.lists.find(req->handle);
  if (it == g.lists.end()) {
    rep->status = kInvalid;
    return 0;
  }
  size_t &pos = g.list_pos[req->handle];
  if (pos >= it->second.size()) {
    rep->status = kNoEntry;
    return 0;
  }
  fill_def(it->second[pos++], &rep->def);
  rep->status = 0;
  return 0;
}

int ost_on_close_image_list(ost_call *call) {
  auto *req = static_cast<ost_list_handle_req *>(call->req);
  auto *rep = static_cast<ost_status_reply *>(call->rep);
  std::lock_guard<std::mutex> l(g.lock);
  rep->status = g.lists.erase(req->handle) ? 0 : kInvalid;
  g.list_pos.erase(req->handle);
  return 0;
}

void ost_images_prepare_server(const appliance_opts &opts, const char *server_name) {
  std::string server = str(server_name);
  if (!safe_component(server, false)) return;
  std::lock_guard<std::mutex> l(g.lock);
  std::string share = opts.store + "/shares/" + server;
  mkdir((opts.store + "/shares").c_str(), 0755);
  unify(&opts, server);
  if (!is_dir(share)) mkdir(share.c_str(), 0755);
  unify(&opts, server);
  for (const std::string &spec : opts.lsus) {
    std::string lsu = spec.substr(0, spec.find(':'));
    if (safe_component(lsu, false)) mkdir((share + "/" + lsu).c_str(), 0755);
  }
}

uint32_t ost_images_reply_flags(const appliance_opts &o, uint32_t req) {
  const uint32_t hybrid = 0x1;
  if (o.dedup == "off") {
    uint32_t f = kDmFallback;
    if (!o.tls_dir.empty() && (req & kDmEncryption)) f |= kEncryption;
    return f;
  }
  // No fall-back: the image takes a deduplicating path.  Client-side
  // deduplication only where the plug-in asked for it.
  uint32_t f = 0;
  if (o.dedup == "loxen" && (req & hybrid)) f |= hybrid;
  // The bit also makes the plug-in read such images over TLS: answer it
  // where the appliance offers TLS or was told which cipher to ask for.
  if ((req & kEncryption) && (!o.tls_dir.empty() || o.dedup_cipher))
    f |= kEncryption | o.dedup_cipher;
  return f;
}

void ost_images_completion(const std::string &base, ost_image_completion *out) {
  *out = ost_image_completion();
  image_meta m;
  if (!load_meta(base + ".meta", &m)) return;
  out->readable = true;
  out->complete = (m.status_flags & kComplete) != 0;
  out->ext = std::move(m.ext);
  out->tags = std::move(m.tags);
}

namespace {

const char kProbe[] = ".write-probe";

// A folder is a store when it holds one of the appliance's own folders or
// files, or nothing but a fresh file system's lost+found and a probe a
// crash left.
bool store_folder(const std::vector<std::string> &entries) {
  static const char *const marks[] = {"images", "shares", "dm", "vd", "compaction.txt",
                                      "replication.txt"};
  bool empty = true;
  for (const std::string &n : entries) {
    for (const char *m : marks)
      if (n == m) return true;
    empty = empty && (n == "lost+found" || n == kProbe);
  }
  return empty;
}

}  // namespace

bool ost_images_open_store(const appliance_opts &opts, std::string *why) {
  const std::vector<std::string> entries = subdirs(opts.store);
  if (!store_folder(entries)) {
    *why = "store " + opts.store + " holds " + std::to_string(entries.size()) +
           " entries but no store (\"" + entries[0] + "\" ...): give an empty folder or a store";
    return false;
  }
  // A probe, as the first backup would write: a read-only store says so
  // now (with the Vuridodid service on, its store's open says it first).
  const std::string probe = opts.store + "/" + kProbe;
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 && opts.vd_port == 0) {
    const int err = errno;
    *why = "store " + opts.store +
           (err == EROFS || err == EACCES || err == EPERM ? " is read-only: " : " cannot be written: ") +
           strerror(err);
    return false;
  }
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  for (const std::string &lsu : subdirs(opts.store + "/images")) {
    const std::string dir = opts.store + "/images/" + lsu;
    for (const std::string &f : subdirs(dir))
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0 && unlink((dir + "/" + f).c_str()) == 0)
        fprintf(stderr, "ost-appliance: %s/%s: a cut write's leftover removed\n", dir.c_str(), f.c_str());
  }
  return true;
}

bool ost_images_record_base(const appliance_opts &opts, uint64_t handle, std::string *base) {
  std::lock_guard<std::mutex> l(g.lock);
  auto it = g.images.find(handle);
  if (it == g.images.end()) return false;
  *base = meta_dir(&opts, it->second.lsu) + "/" + it->second.name;
  return true;
}

bool ost_images_safe_component(const std::string &s, bool may_be_empty) {
  if (s.empty()) return may_be_empty;
  return s.find('/') == std::string::npos && s.find('\\') == std::string::npos &&
         s.find("..") == std::string::npos;
}

namespace {

// Fills the place of a known image from its data files (lock held).
bool place_of(const appliance_opts *o, const std::string &lsu, const std::string &name,
              ost_image_place *out) {
  unify_all(o);
  std::vector<std::string> files = data_files(o, lsu, name);
  if (files.empty()) return false;
  out->path = files[0];
  // ".../dm/<server>_<listen>/<lsu>/..." or ".../shares/<server>/<lsu>/...".
  std::string rest = files[0].substr(o->store.size());
  bool dm = rest.compare(0, 4, "/dm/") == 0;
  rest = rest.substr(dm ? 4 : 8);
  std::string dir = rest.substr(0, rest.find('/'));
  std::string suffix = "_" + o->listen;
  if (dm && dir.size() > suffix.size() &&
      dir.compare(dir.size() - suffix.size(), suffix.size(), suffix) == 0)
    dir.resize(dir.size() - suffix.size());
  out->server = dir;
  image_meta m;
  out->complete = load_meta(meta_path(o, lsu, name), &m) && (m.status_flags & kComplete);
  return true;
}

}  // namespace

bool ost_images_by_handle(const appliance_opts &opts, uint64_t handle, ost_image_place *out) {
  std::lock_guard<std::mutex> l(g.lock);
  auto it = g.images.find(handle);
  if (it == g.images.end()) return false;
  return place_of(&opts, it->second.lsu, it->second.name, out);
}

bool ost_images_by_name(const appliance_opts &opts, const char *lsu, const ost_image_def &d,
                        ost_image_place *out) {
  if (!safe_image(lsu, d)) return false;
  std::lock_guard<std::mutex> l(g.lock);
  image_meta m;
  if (!load_meta(meta_path(&opts, lsu, image_name(d)), &m)) return false;
  return place_of(&opts, lsu, image_name(d), out);
}
