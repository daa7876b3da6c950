// vd_store_record: one record per BLOB under "blobs/", named by its tag:
// its held references, the references other BLOBs' ranges make to it, the
// length and its pieces. Records are replaced whole by rename (the old or
// the new one survives a stop); a BLOB's record is written only once its
// blocklets and their counts are durable in the packs and the log, and a
// drop removes the record before the log takes its counts back, so a stop
// leaves counts too high, never a record without its data.
#include "tools/store/vd_store_internal.h"

#include <sstream>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_settings.h"

namespace vds {

namespace {

const char kMagic[] = "vd-store-blob 1";
const uint64_t kRecordMax = 64u << 20;  // a record larger than this is not ours

// Counts of each distinct blocklet of a BLOB.
std::map<std::string, int64_t> blocklet_counts(const vd_store_blob_t &blob) {
  std::map<std::string, int64_t> counts;
  for (const auto &b : blob.blocklets) ++counts[b.first];
  for (const auto &b : blob.meta) ++counts[b.first];
  return counts;
}

error_stack_t *overflow() { return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: reference count overflow."); }

// Under the store's mutex and the log lock: the BLOB loses its holders;
// once nothing names it, its record goes and its blocklets and sources
// each lose a reference (entries collects the log's changes).
error_stack_t *release_blob(store_t *s, const vd_store_blob_t &blob, std::vector<index_entry_t> *entries,
                            int depth) {
  if (depth > kRangeDepthMax)
    return es_new(ES_CODE_CORRUPTION, "Simple store: the ranges of BLOB %s nest too deep.", blob.tag_hex.c_str());
  if (blob.range_references != 0) return write_record(s, blob);
  error_stack_t *e = files_remove(blob_path(s->dir, blob.tag_hex));
  if (e != nullptr) return e;
  for (const auto &c : blocklet_counts(blob)) {
    index_entry_t ref = index_entry_of(kRef, key_of_hex(c.first));
    ref.delta = -c.second;
    entries->push_back(ref);
  }
  for (const vd_store_range_t &r : blob.ranges) {
    vd_store_blob_t source;
    bool found = false;
    e = load_blob(s->dir, r.tag_hex, &source, &found);
    if (e != nullptr) return e;
    if (!found || source.range_references == 0) continue;  // counted wrong before: nothing to give back
    --source.range_references;
    e = source.references == 0 ? release_blob(s, source, entries, depth + 1) : write_record(s, source);
    if (e != nullptr) return e;
  }
  return nullptr;
}

}  // namespace

store_t::~store_t() {
  if (settings != nullptr) bp_settings_destroy(settings);
}

std::string blob_path(const std::string &dir, const std::string &tag_hex) { return dir + "/blobs/" + tag_hex; }

error_stack_t *open_store(const char *dir, std::unique_ptr<store_t> *out) {
  auto s = std::make_unique<store_t>();
  s->dir = dir;
  s->settings = bp_settings_create();
  int upgraded = 0;
  std::string path = s->dir + "/admin/settings.dat";
  error_stack_t *e = bp_settings_load(nullptr, nullptr, s->settings, path.c_str(), &upgraded);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_VD_NOT_FOUND);
    es_add(e, "There is no simple store at \"%s\".", dir);
    return e;
  }
  e = shared_open(s->dir, &s->sh);
  if (e != nullptr) return e;
  *out = std::move(s);
  return nullptr;
}

error_stack_t *load_blob(const std::string &dir, const std::string &tag_hex, vd_store_blob_t *blob,
                         bool *found) {
  *found = false;
  if (!is_hex(tag_hex)) return nullptr;
  std::string text;
  bool missing = false;
  error_stack_t *e = files_read(blob_path(dir, tag_hex), kRecordMax, &text, &missing);
  if (e != nullptr || missing) return e;
  if (text.size() > kRecordMax || !vd_store_decode_blob(text, blob) || blob->tag_hex != tag_hex)
    return es_new(ES_CODE_VD_CORRUPT, "Simple store: the record of BLOB %s is damaged.", tag_hex.c_str());
  *found = true;
  return nullptr;
}

// The directory is synced so that the rename survives a stop; the record
// is in place whatever that sync answers, so it is no failure of the record.
error_stack_t *write_record(store_t *s, const vd_store_blob_t &blob) {
  error_stack_t *e = files_write_atomically(blob_path(s->dir, blob.tag_hex), vd_store_encode_blob(blob));
  if (e == nullptr) es_free(files_sync_dir(s->dir + "/blobs"));
  return e;
}

bool kept_for_ranges(const vd_store_blob_t &blob) { return blob.references == 0 && blob.range_references != 0; }

error_stack_t *not_found(const std::string &hex) {
  error_stack_t *e = es_new(ES_CODE_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
  es_add(e, "BLOB %s is not in the vuridodid.", hex.c_str());
  return e;
}

// The new blocklets are synced and logged first, with a reference for
// each, and each range adds one to its source.
error_stack_t *save_blob(store_t *s, const cut_t &cut, uint64_t length, uint32_t references) {
  shared_t *sh = s->sh.get();
  std::lock_guard<std::mutex> lock(sh->mutex);
  log_lock_t log(sh);
  error_stack_t *e = index_catch_up(sh, true);
  if (e != nullptr) return e;
  vd_store_blob_t old;
  bool found = false;
  e = load_blob(s->dir, cut.tag_hex, &old, &found);
  if (e != nullptr) return e;
  if (found) {  // the same data again: one more holder of the stored BLOB
    uint64_t total = static_cast<uint64_t>(references) + old.references;
    if (total > 0xFFFFFFFFu) return overflow();
    old.references = static_cast<uint32_t>(total);
    return write_record(s, old);
  }
  vd_store_blob_t blob;
  blob.tag_hex = cut.tag_hex;
  blob.length = length;
  blob.references = references;
  blob.blocklets = cut.blocklets;
  blob.ranges = cut.ranges;
  blob.meta = cut.meta;
  blob.meta_bytes = cut.meta_bytes;
  std::vector<index_entry_t> entries;
  for (const auto &c : blocklet_counts(blob)) {
    const hash_key_t key = key_of_hex(c.first);
    auto it = sh->places.find(key);
    if (it == sh->places.end())
      return es_new(ES_CODE_CORRUPTION, "Simple store: blocklet %s was freed while BLOB %s was stored.",
                    c.first.c_str(), blob.tag_hex.c_str());
    if (!it->second.durable) {
      index_entry_t add = index_entry_of(kAdd, key);
      add.pack = it->second.pack;
      add.offset = it->second.offset;
      add.length = it->second.length;
      entries.push_back(add);
    }
    index_entry_t ref = index_entry_of(kRef, key);
    ref.delta = c.second;
    entries.push_back(ref);
  }
  std::map<std::string, vd_store_blob_t> sources;
  for (const vd_store_range_t &r : blob.ranges) {
    if (sources.count(r.tag_hex) == 0) {
      bool held = false;
      e = load_blob(s->dir, r.tag_hex, &sources[r.tag_hex], &held);
      if (e == nullptr && !held) e = not_found(r.tag_hex);
      if (e != nullptr) return e;
    }
    vd_store_blob_t &source = sources[r.tag_hex];
    if (source.range_references == 0xFFFFFFFFu) return overflow();
    ++source.range_references;
  }
  e = packs_sync(sh);
  if (e == nullptr) e = index_append(sh, entries);
  for (auto &source : sources)
    if (e == nullptr) e = write_record(s, source.second);
  if (e == nullptr) e = write_record(s, blob);
  return e;
}

// With no references left the BLOB is gone for its callers (while ranges
// of other BLOBs name it, its record stays for them), each blocklet it
// listed loses a reference, the BLOBs its ranges name lose one each (and go
// the same way once nothing holds them), and what no BLOB reaches any more
// is freed.
error_stack_t *drop_references(store_t *s, const std::string &tag_hex, uint32_t references) {
  shared_t *sh = s->sh.get();
  std::lock_guard<std::mutex> lock(sh->mutex);
  log_lock_t log(sh);
  error_stack_t *e = index_catch_up(sh, true);
  if (e != nullptr) return e;
  vd_store_blob_t blob;
  bool found = false;
  e = load_blob(s->dir, tag_hex, &blob, &found);
  if (e != nullptr) return e;
  if (!found || blob.references == 0) return not_found(tag_hex);
  if (references > blob.references) {
    e = es_new(ES_CODE_INVALID_ARGUMENT, "Internal reference #70A670D8.");
    es_add(e, "The delete reference count argument is higher than the BLOB reference count.");
    return e;
  }
  if (references != 0 && references < blob.references) {
    blob.references -= references;
    return write_record(s, blob);
  }
  blob.references = 0;
  std::vector<index_entry_t> entries;
  e = release_blob(s, blob, &entries, 0);
  if (e == nullptr) e = index_append(sh, entries);
  if (e == nullptr) e = space_free_unreached(sh);
  return e;
}

}  // namespace vds

using vds::is_hex;

std::string vd_store_blob_record_path(const std::string &dir, const std::string &tag_hex) {
  return vds::blob_path(dir, tag_hex);
}

error_stack_t *vd_store_list(const char *dir, std::vector<vd_store_blob_t> *blobs) {
  std::vector<std::string> names;
  error_stack_t *e = vds::files_list(std::string(dir) + "/blobs", &names);
  if (e != nullptr) return e;
  for (const std::string &name : names) {
    if (!is_hex(name)) continue;  // temporaries and strangers
    vd_store_blob_t blob;
    bool found = false;
    e = vds::load_blob(dir, name, &blob, &found);
    if (e != nullptr) return e;
    if (found) blobs->push_back(blob);
  }
  return nullptr;
}

// ---- the record codec ---------------------------------------------------------------------

std::string vd_store_encode_blob(const vd_store_blob_t &blob) {
  std::ostringstream out;
  out << vds::kMagic << "\ntag " << blob.tag_hex << "\nreferences " << blob.references << "\nlength "
      << blob.length << "\n";
  if (blob.range_references != 0) out << "range_references " << blob.range_references << "\n";
  out << "blocklets " << blob.blocklets.size() << "\n";
  for (const auto &b : blob.blocklets) out << b.first << " " << b.second << "\n";
  if (!blob.ranges.empty()) {
    out << "ranges " << blob.ranges.size() << "\n";
    for (const auto &r : blob.ranges) out << r.at << " " << r.tag_hex << " " << r.offset << " " << r.length << "\n";
  }
  if (!blob.meta.empty()) {
    out << "meta " << blob.meta.size() << " " << blob.meta_bytes << "\n";
    for (const auto &m : blob.meta) out << m.first << " " << m.second << "\n";
  }
  return out.str();
}

bool vd_store_decode_blob(const std::string &text, vd_store_blob_t *blob) {
  std::istringstream in(text);
  std::string line, word;
  if (!std::getline(in, line) || line != vds::kMagic) return false;
  uint64_t count = 0, references = 0;
  vd_store_blob_t b;
  if (!(in >> word >> b.tag_hex) || word != "tag" || !is_hex(b.tag_hex)) return false;
  if (!(in >> word >> references) || word != "references" || references > 0xFFFFFFFFu) return false;
  b.references = static_cast<uint32_t>(references);
  if (!(in >> word >> b.length) || word != "length") return false;
  if (!(in >> word)) return false;
  if (word == "range_references") {
    if (!(in >> references) || references == 0 || references > 0xFFFFFFFFu || !(in >> word)) return false;
    b.range_references = static_cast<uint32_t>(references);
  }
  if (word != "blocklets" || !(in >> count)) return false;
  // Each entry takes at least four bytes of text: a count beyond that lies.
  if (count > text.size() / 4) return false;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    std::string hash;
    uint64_t length = 0;
    if (!(in >> hash >> length) || !is_hex(hash) || length == 0 || length > 0xFFFFFFFFu) return false;
    sum += length;
    b.blocklets.emplace_back(hash, static_cast<uint32_t>(length));
  }
  bool more = static_cast<bool>(in >> word);
  if (more && word == "ranges") {
    if (!(in >> count) || count == 0 || count > text.size() / 8) return false;
    uint64_t end = 0;  // ranges in order, apart, inside the BLOB
    for (uint64_t i = 0; i < count; ++i) {
      vd_store_range_t r;
      if (!(in >> r.at >> r.tag_hex >> r.offset >> r.length) || !is_hex(r.tag_hex) || r.length == 0 ||
          r.at < end || r.length > b.length || r.at > b.length - r.length || r.offset > UINT64_MAX - r.length)
        return false;
      end = r.at + r.length;
      if (sum > UINT64_MAX - r.length) return false;
      sum += r.length;
      b.ranges.push_back(r);
    }
    more = static_cast<bool>(in >> word);
  }
  if (more && word == "meta") {
    if (!(in >> count >> b.meta_bytes) || count == 0 || count > text.size() / 4 || b.meta_bytes == 0 ||
        b.meta_bytes > UINT64_MAX - sum)
      return false;
    for (uint64_t i = 0; i < count; ++i) {
      std::string hash;
      uint64_t length = 0;
      if (!(in >> hash >> length) || !is_hex(hash) || length == 0 || length > 0xFFFFFFFFu) return false;
      b.meta.emplace_back(hash, static_cast<uint32_t>(length));
    }
    sum += b.meta_bytes;
    more = static_cast<bool>(in >> word);
  }
  if (more) return false;
  if (sum != b.length) return false;
  *blob = std::move(b);
  return true;
}
