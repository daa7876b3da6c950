// vd_store: the simple file store behind the store seam.
#include "tools/store/vd_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/parse/bp_meta_data.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

const char kMagic[] = "vd-store-blob 1";
const uint64_t kRecordMax = 64u << 20;  // a record larger than this is not ours


bool is_hex(const std::string &s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string to_hex(const uint8_t *bytes, uint64_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint64_t i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

error_stack_t *sys_error(const char *what, const std::string &path) {
  return es_from_errno("Simple store: cannot %s \"%s\".", what, path.c_str());
}

bool read_file(const std::string &path, std::string *out, uint64_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= limit;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < out->size()) {
      ssize_t n = read(fd, &(*out)[done], out->size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

// Writes the whole file under a temporary name and renames it into place.
error_stack_t *write_atomically(const std::string &path, const void *data, uint64_t length) {
  static std::atomic<uint64_t> serial{0};
  std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sys_error("create", temp);
  const char *p = static_cast<const char *>(data);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_stack_t *e = sys_error("write", temp);
      close(fd);
      unlink(temp.c_str());
      return e;
    }
    done += static_cast<uint64_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    error_stack_t *e = sys_error("sync", temp);
    unlink(temp.c_str());
    return e;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    error_stack_t *e = sys_error("rename", temp);
    unlink(temp.c_str());
    return e;
  }
  return nullptr;
}

// ---- blocklets: pack files and their index log ------------------------------------------
//
// Blocklet bytes are appended to "packs/pack-NNNNNN" with no sync of their
// own; "packs/index" is a log of fixed-size entries, each with its CRC: a
// blocklet's place (ADD), a change of its reference count (REF, one per
// distinct blocklet of a BLOB made or dropped) and its release (FREE).
// A BLOB's finish syncs the packs, then logs and syncs the entries, then
// writes its record: a stop at any point loses no finished BLOB (at worst
// a count is too high and space leaks). Every process that opens the
// directory replays the log and reads its new entries before trusting a
// miss; changes happen under the process's mutex and a lock on the log,
// so two processes (an appliance and a test putting into its store) agree.

const uint32_t kIndexMagic = 0x58494456u;  // "VDIX"
const uint64_t kPackMax = 256u << 20;      // a pack this long gets a successor
enum : uint8_t { kAdd = 1, kRef = 2, kFree = 3 };

struct index_entry_t {  // on disk, little-endian, kIndexEntrySize bytes
  uint8_t kind = 0;
  uint8_t hash_length = 0;
  uint32_t pack = 0;
  uint32_t length = 0;
  uint64_t offset = 0;
  int64_t delta = 0;
  uint8_t hash[64] = {};
};
const size_t kIndexEntrySize = 4 + 1 + 1 + 2 + 4 + 4 + 8 + 8 + 64 + 4;

void encode_entry(const index_entry_t &x, uint8_t *out) {
  memset(out, 0, kIndexEntrySize);
  en_store_le32(out, kIndexMagic);
  out[4] = x.kind;
  out[5] = x.hash_length;
  en_store_le32(out + 8, x.pack);
  en_store_le32(out + 12, x.length);
  en_store_le64(out + 16, x.offset);
  en_store_le64(out + 24, static_cast<uint64_t>(x.delta));
  memcpy(out + 32, x.hash, 64);
  en_store_le32(out + 96, rs_crc32(0, out, 96));
}

bool decode_entry(const uint8_t *in, index_entry_t *x) {
  if (en_load_le32(in) != kIndexMagic || en_load_le32(in + 96) != rs_crc32(0, in, 96)) return false;
  x->kind = in[4];
  x->hash_length = in[5];
  x->pack = en_load_le32(in + 8);
  x->length = en_load_le32(in + 12);
  x->offset = en_load_le64(in + 16);
  x->delta = static_cast<int64_t>(en_load_le64(in + 24));
  memcpy(x->hash, in + 32, 64);
  return x->kind >= kAdd && x->kind <= kFree && x->hash_length >= 1 && x->hash_length <= 64;
}

struct place_t {
  uint32_t pack = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  int64_t references = 0;  // BLOB records that list it, as the log says
  bool durable = false;    // its ADD is in the log
  uint32_t pins = 0;       // stores of this process under way that use it
};

// One per store directory in this process, shared by every store object
// opened on it.
struct shared_t {
  std::string dir;
  std::mutex mutex;
  int index_fd = -1;
  uint64_t index_read = 0;  // bytes of the log replayed
  std::map<uint32_t, int> packs;  // pack number -> descriptor (O_APPEND)
  uint32_t current_pack = 0;
  std::unordered_map<std::string, place_t> places;  // by hash (hex)
  ~shared_t() {
    if (index_fd >= 0) close(index_fd);
    for (auto &p : packs) close(p.second);
  }
};

std::string pack_path(const std::string &dir, uint32_t n) {
  char name[32];
  snprintf(name, sizeof name, "/packs/pack-%06u", n);
  return dir + name;
}

// Under sh->mutex: the descriptor of pack n, opened on first use.
error_stack_t *pack_fd(shared_t *sh, uint32_t n, int *fd) {
  auto it = sh->packs.find(n);
  if (it != sh->packs.end()) {
    *fd = it->second;
    return nullptr;
  }
  std::string path = pack_path(sh->dir, n);
  int f = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (f < 0) return sys_error("open", path);
  sh->packs[n] = f;
  *fd = f;
  return nullptr;
}

void apply_entry(shared_t *sh, const index_entry_t &x) {
  std::string hex = to_hex(x.hash, x.hash_length);
  if (x.kind == kAdd) {
    place_t &p = sh->places[hex];
    p.pack = x.pack;
    p.offset = x.offset;
    p.length = x.length;
    p.durable = true;
    sh->current_pack = std::max(sh->current_pack, x.pack);
  } else if (x.kind == kRef) {
    auto it = sh->places.find(hex);
    if (it != sh->places.end()) it->second.references += x.delta;
  } else {
    // Freed by another process while a store here uses it: that store's
    // finish then fails rather than naming punched-out bytes.
    sh->places.erase(hex);
  }
}

std::atomic<uint64_t> g_entries_replayed{0};

// Whether a whole entry that reads lies anywhere after the entry at `at`.
bool entry_follows(shared_t *sh, uint64_t at, uint64_t size) {
  uint8_t one[kIndexEntrySize];
  index_entry_t x;
  for (uint64_t next = at + kIndexEntrySize; next + kIndexEntrySize <= size; next += kIndexEntrySize) {
    if (pread(sh->index_fd, one, kIndexEntrySize, static_cast<off_t>(next)) != static_cast<ssize_t>(kIndexEntrySize))
      return false;
    if (decode_entry(one, &x)) return true;
  }
  return false;
}

// Under sh->mutex: replays what other writers logged since the last look.
// An entry that does not read, with good ones after it, is damage and is
// skipped; at the end it is a writer stopped half-way (or one still
// writing) and is left for later, or cut off when truncate is set (under
// the log lock).
error_stack_t *index_catch_up(shared_t *sh, bool truncate) {
  struct stat st;
  if (fstat(sh->index_fd, &st) != 0) return sys_error("read", sh->dir + "/packs/index");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> buffer(kIndexEntrySize * 4096);
  bool torn = false;
  while (!torn && sh->index_read + kIndexEntrySize <= size) {
    uint64_t n = std::min<uint64_t>(buffer.size(), (size - sh->index_read) / kIndexEntrySize * kIndexEntrySize);
    ssize_t got = pread(sh->index_fd, buffer.data(), n, static_cast<off_t>(sh->index_read));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return sys_error("read", sh->dir + "/packs/index");
    const uint64_t whole = static_cast<uint64_t>(got) / kIndexEntrySize * kIndexEntrySize;
    uint64_t used = 0, applied = 0;
    index_entry_t x;
    while (used < whole) {
      if (decode_entry(buffer.data() + used, &x)) {
        apply_entry(sh, x);
        ++applied;
      } else if (!entry_follows(sh, sh->index_read + used, size)) {
        torn = true;
        break;
      }
      used += kIndexEntrySize;
    }
    g_entries_replayed.fetch_add(applied, std::memory_order_relaxed);
    sh->index_read += used;
  }
  if (truncate && sh->index_read < size && ftruncate(sh->index_fd, static_cast<off_t>(sh->index_read)) != 0)
    return sys_error("repair", sh->dir + "/packs/index");
  return nullptr;
}

// The log lock, for one change (commit or drop) of this process.
struct log_lock_t {
  int fd;
  explicit log_lock_t(int f) : fd(f) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~log_lock_t() { flock(fd, LOCK_UN); }
};

error_stack_t *index_append(shared_t *sh, const std::vector<index_entry_t> &entries) {
  if (entries.empty()) return nullptr;
  std::vector<uint8_t> bytes(entries.size() * kIndexEntrySize);
  for (size_t i = 0; i < entries.size(); ++i) encode_entry(entries[i], bytes.data() + i * kIndexEntrySize);
  struct stat st;
  if (fstat(sh->index_fd, &st) != 0) return sys_error("read", sh->dir + "/packs/index");
  uint64_t at = static_cast<uint64_t>(st.st_size), done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(sh->index_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys_error("write", sh->dir + "/packs/index");
    done += static_cast<uint64_t>(n);
  }
  if (fdatasync(sh->index_fd) != 0) return sys_error("sync", sh->dir + "/packs/index");
  return index_catch_up(sh, false);  // applies them, as any reader would
}

error_stack_t *sync_packs(shared_t *sh) {
  for (auto &p : sh->packs)
    if (fdatasync(p.second) != 0) return sys_error("sync", pack_path(sh->dir, p.first));
  return nullptr;
}

std::mutex g_shared_mutex;
std::map<std::string, std::weak_ptr<shared_t>> g_shared;

// The shared state of a store directory: made and replayed at its first
// open in this process.
error_stack_t *shared_open(const std::string &dir, std::shared_ptr<shared_t> *out) {
  char *real = realpath(dir.c_str(), nullptr);
  std::string key = real != nullptr ? real : dir;
  free(real);
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  std::shared_ptr<shared_t> sh = g_shared[key].lock();
  if (sh == nullptr) {
    sh = std::make_shared<shared_t>();
    sh->dir = dir;
    std::string packs = dir + "/packs";
    if (mkdir(packs.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("create", packs);
    std::string path = packs + "/index";
    sh->index_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (sh->index_fd < 0) return sys_error("open", path);
    std::lock_guard<std::mutex> inner(sh->mutex);
    log_lock_t log(sh->index_fd);
    error_stack_t *e = index_catch_up(sh.get(), true);
    if (e != nullptr) return e;
    g_shared[key] = sh;
  }
  *out = sh;
  return nullptr;
}

// Under sh->mutex: is the blocklet stored (with this length, or any when
// *length is 0)? A miss looks at what other writers logged first.
bool place_find(shared_t *sh, const std::string &hex, uint64_t *length) {
  auto it = sh->places.find(hex);
  if (it == sh->places.end()) {
    error_stack_t *e = index_catch_up(sh, false);
    if (e != nullptr) {
      es_free(e);
      return false;
    }
    it = sh->places.find(hex);
    if (it == sh->places.end()) return false;
  }
  if (*length == 0) *length = it->second.length;
  return it->second.length == *length;
}

// Under sh->mutex: stores the blocklet's bytes unless they are there; the
// caller's store pins it until its finish or end. *added says it was new.
error_stack_t *place_store(shared_t *sh, const std::string &hex, const uint8_t *data, uint64_t length,
                           bool *added) {
  *added = false;
  uint64_t have = length;
  if (place_find(sh, hex, &have)) {
    ++sh->places[hex].pins;
    return nullptr;
  }
  if (sh->places.count(hex) != 0)
    return es_new(ES_CODE_CORRUPTION, "Simple store: blocklet %s is stored with another length.", hex.c_str());
  int fd = -1;
  error_stack_t *e = pack_fd(sh, sh->current_pack, &fd);
  struct stat st;
  if (e == nullptr && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kPackMax) {
    ++sh->current_pack;
    e = pack_fd(sh, sh->current_pack, &fd);
  }
  if (e != nullptr) return e;
  uint64_t done = 0;
  off_t end = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys_error("write", pack_path(sh->dir, sh->current_pack));
    done += static_cast<uint64_t>(n);
  }
  end = lseek(fd, 0, SEEK_CUR);  // O_APPEND: the end of what we wrote
  if (end < 0 || static_cast<uint64_t>(end) < length)
    return sys_error("write", pack_path(sh->dir, sh->current_pack));
  place_t &p = sh->places[hex];
  p.pack = sh->current_pack;
  p.offset = static_cast<uint64_t>(end) - length;
  p.length = static_cast<uint32_t>(length);
  p.pins = 1;
  *added = true;
  return nullptr;
}

// Under sh->mutex: a store under way no longer needs these blocklets; one
// never logged that nobody else uses is forgotten.
void place_unpin(shared_t *sh, const std::vector<std::string> &hexes) {
  for (const std::string &hex : hexes) {
    auto it = sh->places.find(hex);
    if (it == sh->places.end() || it->second.pins == 0) continue;
    if (--it->second.pins == 0 && !it->second.durable) sh->places.erase(it);
  }
}

// Reads n bytes of a blocklet from inside. Only the look-up takes the
// mutex: pack descriptors stay open as long as the shared state, and pack
// bytes of a listed blocklet never change.
error_stack_t *place_read(shared_t *sh, const std::string &hex, uint64_t inside, uint8_t *out, uint64_t n) {
  int fd = -1;
  uint64_t at = 0;
  {
    std::lock_guard<std::mutex> lock(sh->mutex);
    uint64_t length = 0;
    if (!place_find(sh, hex, &length) || inside > length || n > length - inside)
      return es_new(ES_CODE_CORRUPTION, "Simple store: blocklet %s is missing or damaged.", hex.c_str());
    const place_t &p = sh->places[hex];
    error_stack_t *e = pack_fd(sh, p.pack, &fd);
    if (e != nullptr) return e;
    at = p.offset + inside;
  }
  uint64_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return es_new(ES_CODE_CORRUPTION, "Simple store: blocklet %s is missing or damaged.", hex.c_str());
    done += static_cast<uint64_t>(got);
  }
  return nullptr;
}

index_entry_t entry_of(uint8_t kind, const std::string &hex) {
  index_entry_t x;
  x.kind = kind;
  x.hash_length = static_cast<uint8_t>(hex.size() / 2);
  for (size_t i = 0; i < x.hash_length; ++i) x.hash[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return x;
}

struct store_t {
  std::string dir;
  bp_settings_t *settings = nullptr;
  std::shared_ptr<shared_t> sh;     // its mutex guards what follows
  std::set<std::string> forgotten;  // the forget switch's victims
  uint64_t last_sequence = 0;       // 0: not yet read from the BLOB records
  // Guards the run-time settings' values in settings (the only ones that
  // change while it is open) for readers of the whole record.
  std::mutex settings_mutex;
  ~store_t() {
    if (settings != nullptr) bp_settings_destroy(settings);
  }
};

std::string blob_path(const std::string &dir, const std::string &tag_hex) {
  return dir + "/blobs/" + tag_hex;
}

error_stack_t *load_blob(const std::string &dir, const std::string &tag_hex, vd_store_blob_t *blob,
                         bool *found) {
  *found = false;
  if (!is_hex(tag_hex)) return nullptr;
  std::string text;
  if (!read_file(blob_path(dir, tag_hex), &text, kRecordMax)) {
    if (errno == ENOENT) return nullptr;
    return sys_error("read", blob_path(dir, tag_hex));
  }
  if (!vd_store_decode_blob(text, blob) || blob->tag_hex != tag_hex)
    return es_new(ES_CODE_VD_CORRUPT, "Simple store: the record of BLOB %s is damaged.", tag_hex.c_str());
  *found = true;
  return nullptr;
}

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

// A dropped BLOB whose record stays only for the ranges that name it.
bool kept_for_ranges(const vd_store_blob_t &blob) {
  return blob.references == 0 && blob.range_references != 0;
}

error_stack_t *not_found(const std::string &hex) {
  error_stack_t *e = es_new(ES_CODE_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
  es_add(e, "BLOB %s is not in the vuridodid.", hex.c_str());
  return e;
}

// ---- the seam -----------------------------------------------------------------------------

error_stack_t *seam_open(void *, const char *root, uint32_t, void **store) {
  std::unique_ptr<store_t> s;
  error_stack_t *e = open_store(root, &s);
  if (e == nullptr) *store = s.release();
  return e;
}

// Everything is durable once finished: there is nothing to save.
error_stack_t *seam_close(void *, void *store, bool) {
  delete static_cast<store_t *>(store);
  return nullptr;
}

// Function statics: a caller's namespace-scope initialiser may come first.
struct overrides_t {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, int64_t>> values;
};
overrides_t &overrides() {
  static overrides_t o;
  return o;
}

void seam_settings(void *store, bp_settings_t *settings) {
  auto *s = static_cast<store_t *>(store);
  {
    std::lock_guard<std::mutex> lock(s->settings_mutex);
    bp_settings_copy(s->settings, settings);
  }
  overrides_t &o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  for (const auto &v : o.values) bp_settings_set(settings, v.first, v.second);
}

error_stack_t *seam_session_start(void *store, void **session) {
  *session = store;
  return nullptr;
}

error_stack_t *seam_session_finish(void *, void *) { return nullptr; }

error_stack_t *seam_query_blob(void *store, const uint8_t *tag, uint32_t width, uint32_t *refs,
                               uint64_t *length, uint32_t values[4]) {
  auto *s = static_cast<store_t *>(store);
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  vd_store_blob_t blob;
  bool found = false;
  std::string hex = to_hex(tag, width);
  error_stack_t *e = load_blob(s->dir, hex, &blob, &found);
  if (e != nullptr) return e;
  if (!found || kept_for_ranges(blob)) return not_found(hex);
  const uint64_t all = static_cast<uint64_t>(blob.references) + blob.range_references;
  *refs = all > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(all);
  *length = blob.length;
  values[0] = static_cast<uint32_t>(blob.blocklets.size());
  values[1] = values[2] = values[3] = 0;
  return nullptr;
}

error_stack_t *seam_query_blob_length(void *store, const uint8_t *tag, uint32_t width, bool *exists,
                                      uint64_t *length) {
  auto *s = static_cast<store_t *>(store);
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  vd_store_blob_t blob;
  error_stack_t *e = load_blob(s->dir, to_hex(tag, width), &blob, exists);
  if (*exists && kept_for_ranges(blob)) *exists = false;
  *length = *exists ? blob.length : 0;
  return e;
}

// ---- cutting a stream into blocklets ---------------------------------------------------

struct cut_t {
  std::vector<std::pair<std::string, uint32_t>> blocklets;
  std::vector<vd_store_range_t> ranges;
  std::vector<std::pair<std::string, uint32_t>> meta;  // metadata record blocklets
  uint64_t meta_bytes = 0;
  std::vector<std::string> pinned;  // blocklets this store holds until it ends
  std::vector<uint8_t> tag;
  std::string tag_hex;
  uint64_t unique = 0;  // bytes of blocklets new to the store
};

using read_fn = std::function<error_stack_t *(uint64_t offset, uint8_t *out, uint64_t n)>;

void unpin(store_t *s, cut_t *cut) {
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  place_unpin(s->sh.get(), cut->pinned);
  cut->pinned.clear();
}

error_stack_t *read_range(store_t *s, const vd_store_range_t &r, uint64_t inside, uint8_t *out, uint64_t n);

// Stores one cut blocklet (unless held) into the cut's list.
error_stack_t *store_piece(store_t *s, cut_t *out, std::vector<std::pair<std::string, uint32_t>> *list,
                           const uint8_t *hash, uint64_t hash_width, const uint8_t *data, uint64_t length) {
  std::string hex = to_hex(hash, hash_width);
  bool added = false;
  error_stack_t *e = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->sh->mutex);
    e = place_store(s->sh.get(), hex, data, length, &added);
  }
  if (e != nullptr) return e;
  out->pinned.push_back(hex);
  if (added) out->unique += length;
  list->emplace_back(hex, static_cast<uint32_t>(length));
  return nullptr;
}

// The tag by the store's BLOBTag setting, cut to the tag width.
void set_tag(cut_t *out, int64_t tag_kind, signature_t *whole, signature_t *of_hashes, uint64_t tag_width,
             uint64_t hash_width) {
  const unsigned char *tag = tag_kind == 0 ? sg_answer(whole) : sg_answer(of_hashes);
  const uint64_t width = tag_width < hash_width ? tag_width : hash_width;
  out->tag.assign(tag, tag + width);
  out->tag_hex = to_hex(tag, width);
}

// Cuts length bytes with the store's partitioner, stores the blocklets not
// yet there and computes the tag. Bytes inside ranges (by at, apart) are
// not cut: each stretch between them is cut on its own, and a range counts
// in the tag as its bytes (BLOBTag 0) or the hash of its bytes (BLOBTag 1).
// The window always holds at least the maximum blocklet length before a
// cut (or the rest of the stretch), so the cuts do not depend on how the
// bytes arrived.
error_stack_t *cut_stream(store_t *s, uint64_t length, const std::vector<vd_store_range_t> &ranges,
                          const read_fn &read, cut_t *out) {
  const bp_settings_t *settings = s->settings;
  uint32_t parser_id = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_BLOCKLET_PARSER));
  blocklet_parser_function_t function = blocklet_parser_lookup(parser_id);
  uint64_t min = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MINIMUM_BLOCKLET_LENGTH));
  uint64_t mean = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH));
  uint64_t max = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  if (function == nullptr || blocklet_parser_lengths_check(parser_id, min, mean, max) != nullptr)
    return es_new(ES_CODE_VD_BAD_SETTINGS, "Simple store: its partitioner settings cannot be used.");
  int64_t tag_kind = bp_settings_get(settings, BP_SETTING_BLOB_TAG);
  if (tag_kind != 0 && tag_kind != 1)
    return es_new(ES_CODE_NOT_SUPPORTED, "Simple store: BLOB tag algorithm %lld is not supported.",
                  static_cast<long long>(tag_kind));
  blocklet_parser_t *parser = blocklet_parser_new(function);
  blocklet_parser_set_min(parser, min);
  blocklet_parser_set_mean(parser, mean);
  blocklet_parser_set_max(parser, max);
  uint32_t hash_id = bp_settings_get_hash_function(settings);
  uint64_t tag_width = bp_settings_get_tag_width(settings);
  signature_t *whole = sg_create(hash_id);
  signature_t *of_hashes = sg_create(hash_id);
  signature_t *one = sg_create(hash_id);
  const uint64_t window = std::max<uint64_t>(8u << 20, 2 * max);
  std::vector<uint8_t> buffer(window);
  error_stack_t *e = nullptr;
  // One stretch [from, to) of the spool.
  // One stretch [from, to) of the spool. The blocklets of a window are cut
  // first and hashed together (many buffers at once is what makes the
  // hash fast), then stored in order.
  const uint64_t hash_width = sg_width(hash_id);
  std::vector<sg_vector_record_t> records;
  std::vector<uint8_t> hashes;
  auto cut_stretch = [&](uint64_t from, uint64_t to) {
    uint64_t have = 0, used = 0, read_to = from;
    while (e == nullptr && (used < have || read_to < to)) {
      if (have - used < max && read_to < to) {
        memmove(buffer.data(), buffer.data() + used, have - used);
        have -= used;
        used = 0;
        uint64_t n = std::min(window - have, to - read_to);
        e = read(read_to, buffer.data() + have, n);
        if (e != nullptr) break;
        if (tag_kind == 0) sg_block(whole, buffer.data() + have, n);  // the other tag needs no second pass
        have += n;
        read_to += n;
      }
      records.clear();
      while (used < have && (have - used >= max || read_to >= to)) {
        const uint8_t *p = buffer.data() + used;
        uint64_t cut = blocklet_parser_parse(parser, p, have - used);
        records.push_back({p, cut, nullptr});
        used += cut;
      }
      hashes.resize(records.size() * hash_width);
      for (size_t k = 0; k < records.size(); ++k) records[k].out = hashes.data() + k * hash_width;
      std::vector<sg_vector_record_t> order = records;  // sg_vector may reorder its array
      sg_vector(hash_id, order.data(), order.size());
      for (size_t k = 0; k < records.size() && e == nullptr; ++k) {
        const uint8_t *hash = hashes.data() + k * hash_width;
        sg_block(of_hashes, hash, hash_width);
        e = store_piece(s, out, &out->blocklets, hash, hash_width, static_cast<const uint8_t *>(records[k].data),
                        records[k].length);
      }
    }
  };
  uint64_t at = 0;
  for (const vd_store_range_t &r : ranges) {
    if (e != nullptr) break;
    cut_stretch(at, r.at);
    sg_reset(one);
    for (uint64_t done = 0; e == nullptr && done < r.length;) {
      uint64_t n = std::min<uint64_t>(window, r.length - done);
      e = read_range(s, r, done, buffer.data(), n);
      if (e != nullptr) break;
      if (tag_kind == 0) sg_block(whole, buffer.data(), n);
      sg_block(one, buffer.data(), n);
      done += n;
    }
    sg_block(of_hashes, sg_answer(one), sg_width(hash_id));
    out->ranges.push_back(r);
    at = r.at + r.length;
  }
  if (e == nullptr) cut_stretch(at, length);
  set_tag(out, tag_kind, whole, of_hashes, tag_width, hash_width);
  sg_destroy(whole);
  sg_destroy(of_hashes);
  sg_destroy(one);
  blocklet_parser_free(parser);
  return e;
}

// Cuts the stream through the BLOB parser with a filter: metadata records
// the filter finds leave the data, the data blocklets are stored as usual
// and the records are packed into blocklets of their own (at most a MiB
// each) after them; BLOBTag 1 hashes the data blocklets' hashes, then the
// metadata blocklets'.
error_stack_t *cut_filtered(store_t *s, uint64_t length, uint8_t filter_mode, const read_fn &read, cut_t *out) {
  const bp_settings_t *settings = s->settings;
  const int64_t tag_kind = bp_settings_get(settings, BP_SETTING_BLOB_TAG);
  if (tag_kind != 0 && tag_kind != 1)
    return es_new(ES_CODE_NOT_SUPPORTED, "Simple store: BLOB tag algorithm %lld is not supported.",
                  static_cast<long long>(tag_kind));
  bp_blob_parser_t *parser = nullptr;
  error_stack_t *e = bp_blob_parser_create(settings, nullptr, nullptr, false, nullptr, filter_mode, nullptr, &parser);
  if (e != nullptr) return e;
  const uint32_t hash_id = bp_settings_get_hash_function(settings);
  const uint64_t hash_width = sg_width(hash_id), tag_width = bp_settings_get_tag_width(settings);
  signature_t *whole = sg_create(hash_id);
  signature_t *of_hashes = sg_create(hash_id);
  bp_meta_data_array_t *records = bp_meta_data_array_create();
  const uint64_t size = std::max<uint64_t>(8u << 20, bp_blob_parser_buffer_size(settings));
  std::vector<uint8_t> buffer(size);
  uint64_t at = 0, carried = 0, data_bytes = 0;
  bp_blob_parser_set_offset(parser, 0);
  for (bool final = false; e == nullptr && !final;) {
    const uint64_t fresh = std::min(size - carried, length - at);
    e = read(at, buffer.data() + carried, fresh);
    if (e != nullptr) break;
    if (tag_kind == 0) sg_block(whole, buffer.data() + carried, fresh);
    at += fresh;
    final = at == length;
    e = bp_blob_parser_parse(parser, buffer.data(), carried, fresh, final);
    bp_parsed_blocklet_t b;
    while (e == nullptr && bp_blob_parser_next_blocklet(parser, &b)) {
      if ((b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0) {
        e = bp_meta_data_array_add_serialised(records, b.data, b.length);
        continue;
      }
      if (b.length == 0) continue;  // it only stands for metadata
      sg_block(of_hashes, b.hash.bytes, b.hash.width);
      e = store_piece(s, out, &out->blocklets, b.hash.bytes, b.hash.width, b.data, b.length);
      data_bytes += b.length;
    }
    while (bp_blob_parser_next_blocklet(parser, &b)) {  // after an error: the rest is not ours
    }
    if (e != nullptr) break;
    const uint64_t used = bp_blob_parser_consumed(parser);
    carried = carried + fresh - used;
    memmove(buffer.data(), buffer.data() + used, carried);
  }
  // The records, packed.
  std::vector<uint8_t> pack;
  auto flush = [&] {
    if (pack.empty() || e != nullptr) return;
    uint8_t hash[SF_MAX_WIDTH];
    signature_t *one = sg_create(hash_id);
    sg_compute(one, pack.data(), pack.size(), hash);
    sg_destroy(one);
    sg_block(of_hashes, hash, hash_width);
    e = store_piece(s, out, &out->meta, hash, hash_width, pack.data(), pack.size());
    pack.clear();
  };
  for (uint64_t i = 0; e == nullptr && i < bp_meta_data_array_count(records); ++i) {
    const bp_meta_data_t *r = bp_meta_data_array_get(records, i);
    const uint64_t n = bp_meta_data_serialised_size(r);
    if (!pack.empty() && pack.size() + n > (1u << 20)) flush();
    const size_t from = pack.size();
    pack.resize(from + n);
    bp_meta_data_serialise(r, pack.data() + from, n);
    out->meta_bytes += bp_meta_data_get_length(r);
  }
  flush();
  if (e == nullptr && data_bytes + out->meta_bytes != length)
    e = es_new(ES_CODE_INTERNAL, "Simple store: the filtered stream holds %llu bytes of %llu.",
               static_cast<unsigned long long>(data_bytes + out->meta_bytes), static_cast<unsigned long long>(length));
  set_tag(out, tag_kind, whole, of_hashes, tag_width, hash_width);
  bp_meta_data_array_destroy(records);
  sg_destroy(whole);
  sg_destroy(of_hashes);
  bp_blob_parser_destroy(parser);
  return e;
}

// Under the store's mutex and the log lock: records replaced whole, then
// the directory synced so that the rename survives a stop.
error_stack_t *write_record(store_t *s, const vd_store_blob_t &blob) {
  std::string record = vd_store_encode_blob(blob);
  error_stack_t *e = write_atomically(blob_path(s->dir, blob.tag_hex), record.data(), record.size());
  if (e != nullptr) return e;
  int fd = open((s->dir + "/blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return nullptr;
}

// Counts of each distinct blocklet of a BLOB.
std::map<std::string, int64_t> blocklet_counts(const vd_store_blob_t &blob) {
  std::map<std::string, int64_t> counts;
  for (const auto &b : blob.blocklets) ++counts[b.first];
  for (const auto &b : blob.meta) ++counts[b.first];
  return counts;
}

// Writes the record of a cut stream, adding references to one stored
// before. The new blocklets are synced and logged first, with a reference
// for each, and each range adds one to its source: a stop before the
// record leaves counts too high, never a record without its data.
error_stack_t *save_blob(store_t *s, const cut_t &cut, uint64_t length, uint32_t references) {
  shared_t *sh = s->sh.get();
  std::lock_guard<std::mutex> lock(sh->mutex);
  log_lock_t log(sh->index_fd);
  error_stack_t *e = index_catch_up(sh, true);
  if (e != nullptr) return e;
  vd_store_blob_t old;
  bool found = false;
  e = load_blob(s->dir, cut.tag_hex, &old, &found);
  if (e != nullptr) return e;
  if (found) {  // the same data again: one more holder of the stored BLOB
    uint64_t total = static_cast<uint64_t>(references) + old.references;
    if (total > 0xFFFFFFFFu) return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: reference count overflow.");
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
    auto it = sh->places.find(c.first);
    if (it == sh->places.end())
      return es_new(ES_CODE_CORRUPTION, "Simple store: blocklet %s was freed while BLOB %s was stored.",
                    c.first.c_str(), blob.tag_hex.c_str());
    if (!it->second.durable) {
      index_entry_t add = entry_of(kAdd, c.first);
      add.pack = it->second.pack;
      add.offset = it->second.offset;
      add.length = it->second.length;
      entries.push_back(add);
    }
    index_entry_t ref = entry_of(kRef, c.first);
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
    if (source.range_references == 0xFFFFFFFFu)
      return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: reference count overflow.");
    ++source.range_references;
  }
  e = sync_packs(sh);
  if (e == nullptr) e = index_append(sh, entries);
  for (auto &source : sources)
    if (e == nullptr) e = write_record(s, source.second);
  if (e == nullptr) e = write_record(s, blob);
  return e;
}

// ---- retrieve streams ------------------------------------------------------------------

// A BLOB's pieces in order: blocklet i, or range k when range is set.
struct piece_t {
  uint64_t start = 0, length = 0;
  size_t blocklet = 0;
  const vd_store_range_t *range = nullptr;
};

std::vector<piece_t> pieces_of(const vd_store_blob_t &blob) {
  std::vector<piece_t> out;
  uint64_t at = 0;
  size_t k = 0;
  for (size_t i = 0; i <= blob.blocklets.size(); ++i) {
    while (k < blob.ranges.size() && blob.ranges[k].at == at) {
      piece_t p;
      p.start = at;
      p.length = blob.ranges[k].length;
      p.range = &blob.ranges[k++];
      out.push_back(p);
      at += p.length;
    }
    if (i == blob.blocklets.size()) break;
    piece_t p;
    p.start = at;
    p.length = blob.blocklets[i].second;
    p.blocklet = i;
    out.push_back(p);
    at += p.length;
  }
  return out;
}

// A metadata record of a filtered BLOB, put back at its stream offset.
struct meta_record_t {
  uint64_t offset = 0;
  std::string bytes;
};

struct retrieve_t {
  store_t *store;
  vd_store_blob_t blob;
  std::vector<piece_t> pieces;
  std::vector<meta_record_t> records;  // by offset, apart
  std::vector<uint64_t> before;        // record bytes before record k
  std::mutex mutex;  // the sources opened for ranges
  std::map<std::string, std::unique_ptr<retrieve_t>> sources;
  int depth = 0;
};

const int kRangeDepthMax = 64;  // ranges of ranges: a longer chain is damage

// The metadata records of a filtered BLOB, checked whole. The packs are
// read as the parser makes them: a pack may start again at records an
// earlier one held (the parser hands out the records of bytes it carried
// over once more), and those replace what came before from their offset
// on. What is left must read, lie inside the BLOB's length and add up to
// what the record says; with records, it is kept for reads with the
// record bytes before each.
error_stack_t *check_records(shared_t *sh, const vd_store_blob_t &blob, std::vector<meta_record_t> *records,
                             std::vector<uint64_t> *before) {
  bp_meta_data_array_t *all = bp_meta_data_array_create();
  bool sound = true;
  for (const auto &m : blob.meta) {
    std::string bytes(m.second, 0);
    error_stack_t *e = place_read(sh, m.first, 0, reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size());
    if (e != nullptr) {
      bp_meta_data_array_destroy(all);
      return e;
    }
    e = bp_meta_data_array_add_serialised(all, bytes.data(), bytes.size());
    sound = e == nullptr;
    es_free(e);
    if (!sound) break;
  }
  uint64_t total = 0;
  const uint64_t count = bp_meta_data_array_count(all);
  for (uint64_t i = 0; sound && i < count; ++i) {
    const bp_meta_data_t *r = bp_meta_data_array_get(all, i);
    sound = r->length != 0 && r->length <= blob.length && r->offset <= blob.length - r->length;
    if (sound && records != nullptr) {
      before->push_back(total);
      meta_record_t m;
      m.offset = r->offset;
      m.bytes.assign(reinterpret_cast<const char *>(r->data), r->length);
      records->push_back(std::move(m));
    }
    total += r->length;
  }
  bp_meta_data_array_destroy(all);
  if (!sound || total != blob.meta_bytes)
    return es_new(ES_CODE_CORRUPTION, "Simple store: the metadata of BLOB %s is damaged.", blob.tag_hex.c_str());
  return nullptr;
}

error_stack_t *load_records(retrieve_t *r) {
  return check_records(r->store->sh.get(), r->blob, &r->records, &r->before);
}

error_stack_t *open_blob(store_t *s, const std::string &hex, bool for_range, int depth,
                         std::unique_ptr<retrieve_t> *out) {
  if (depth > kRangeDepthMax)
    return es_new(ES_CODE_CORRUPTION, "Simple store: the ranges of BLOB %s nest too deep.", hex.c_str());
  auto r = std::make_unique<retrieve_t>();
  r->store = s;
  r->depth = depth;
  bool found = false;
  error_stack_t *e = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->sh->mutex);
    e = load_blob(s->dir, hex, &r->blob, &found);
  }
  if (e != nullptr) return e;
  if (!found || (r->blob.references == 0 && !for_range)) return not_found(hex);
  r->pieces = pieces_of(r->blob);
  e = load_records(r.get());
  if (e != nullptr) return e;
  *out = std::move(r);
  return nullptr;
}

error_stack_t *read_blob_at(retrieve_t *r, uint64_t offset, uint8_t *out, uint64_t n, uint64_t *count);

// The BLOB's pieces as one run of `limit` bytes.
error_stack_t *read_pieces(retrieve_t *r, uint64_t offset, uint8_t *out, uint64_t n, uint64_t limit,
                           uint64_t *count) {
  *count = 0;
  while (*count < n && offset < limit) {
    auto it = std::upper_bound(r->pieces.begin(), r->pieces.end(), offset,
                               [](uint64_t o, const piece_t &p) { return o < p.start; });
    const piece_t &p = *(it - 1);
    uint64_t inside = offset - p.start;
    uint64_t take = std::min<uint64_t>(n - *count, p.length - inside);
    error_stack_t *e = nullptr;
    if (p.range == nullptr) {
      const auto &b = r->blob.blocklets[p.blocklet];
      e = place_read(r->store->sh.get(), b.first, inside, out + *count, take);
      if (e != nullptr) es_add(e, "Reading BLOB %s.", r->blob.tag_hex.c_str());
    } else {
      retrieve_t *source = nullptr;
      {
        std::lock_guard<std::mutex> lock(r->mutex);
        std::unique_ptr<retrieve_t> &slot = r->sources[p.range->tag_hex];
        if (slot == nullptr) e = open_blob(r->store, p.range->tag_hex, true, r->depth + 1, &slot);
        source = slot.get();
      }
      uint64_t got = 0;
      if (e == nullptr) e = read_blob_at(source, p.range->offset + inside, out + *count, take, &got);
      if (e == nullptr && got != take)
        e = es_new(ES_CODE_CORRUPTION, "Simple store: BLOB %s ends inside a range of BLOB %s.",
                   p.range->tag_hex.c_str(), r->blob.tag_hex.c_str());
    }
    if (e != nullptr) return e;
    *count += take;
    offset += take;
  }
  return nullptr;
}

error_stack_t *read_blob_at(retrieve_t *r, uint64_t offset, uint8_t *out, uint64_t n, uint64_t *count) {
  if (r->records.empty()) return read_pieces(r, offset, out, n, r->blob.length, count);
  // Filtered: records where they were taken out, the data around them.
  *count = 0;
  while (*count < n && offset < r->blob.length) {
    size_t k = static_cast<size_t>(
        std::upper_bound(r->records.begin(), r->records.end(), offset,
                         [](uint64_t o, const meta_record_t &m) { return o < m.offset + m.bytes.size(); }) -
        r->records.begin());
    uint64_t take = 0;
    if (k < r->records.size() && r->records[k].offset <= offset) {
      const meta_record_t &m = r->records[k];
      take = std::min<uint64_t>(n - *count, m.offset + m.bytes.size() - offset);
      memcpy(out + *count, m.bytes.data() + (offset - m.offset), take);
    } else {
      const uint64_t next = k < r->records.size() ? r->records[k].offset : r->blob.length;
      const uint64_t removed = k < r->records.size() ? r->before[k] : r->blob.meta_bytes;
      take = std::min<uint64_t>(n - *count, next - offset);
      uint64_t got = 0;
      error_stack_t *e = read_pieces(r, offset - removed, out + *count, take, r->blob.length - r->blob.meta_bytes, &got);
      if (e == nullptr && got != take)
        e = es_new(ES_CODE_CORRUPTION, "Simple store: the data of BLOB %s ends early.", r->blob.tag_hex.c_str());
      if (e != nullptr) return e;
    }
    *count += take;
    offset += take;
  }
  return nullptr;
}

error_stack_t *read_range(store_t *s, const vd_store_range_t &r, uint64_t inside, uint8_t *out, uint64_t n) {
  std::unique_ptr<retrieve_t> source;
  error_stack_t *e = open_blob(s, r.tag_hex, true, 0, &source);
  uint64_t got = 0;
  if (e == nullptr) e = read_blob_at(source.get(), r.offset + inside, out, n, &got);
  if (e == nullptr && got != n)
    e = es_new(ES_CODE_CORRUPTION, "Simple store: BLOB %s ends inside a range.", r.tag_hex.c_str());
  return e;
}

error_stack_t *retrieve_open(void *session, const uint8_t *tag, uint32_t width, void **stream,
                             uint64_t *length) {
  std::unique_ptr<retrieve_t> r;
  error_stack_t *e = open_blob(static_cast<store_t *>(session), to_hex(tag, width), false, 0, &r);
  if (e != nullptr) return e;
  *length = r->blob.length;
  *stream = r.release();
  return nullptr;
}

error_stack_t *retrieve_read_at(void *stream, uint64_t offset, void *buffer, uint64_t n,
                                uint64_t *count) {
  return read_blob_at(static_cast<retrieve_t *>(stream), offset, static_cast<uint8_t *>(buffer), n, count);
}

void retrieve_destroy(void *stream) { delete static_cast<retrieve_t *>(stream); }

// ---- store streams ---------------------------------------------------------------------

struct store_stream_t {
  store_t *store;
  int fd = -1;  // the unlinked spool file; holes stay sparse
  uint64_t position = 0, length = 0;
  uint16_t shift = 0;
  int32_t references = 1;
  bool linear_only = false;  // BLOBTag 0: the tag hashes the stream as it comes
  bool tagged = false;
  uint8_t filter_mode = 1;
  std::map<uint64_t, vd_store_range_t> ranges;  // appended ranges by at
  cut_t cut;
  ~store_stream_t() {
    if (fd >= 0) close(fd);
    if (!cut.pinned.empty()) unpin(store, &cut);
  }
};

// Bytes [from, to) are written anew: the ranges there give them up.
void uncover(store_stream_t *st, uint64_t from, uint64_t to) {
  if (from >= to) return;
  auto it = st->ranges.lower_bound(from);
  if (it != st->ranges.begin()) --it;
  while (it != st->ranges.end() && it->first < to) {
    vd_store_range_t r = it->second;
    const uint64_t end = r.at + r.length;
    if (end <= from) {
      ++it;
      continue;
    }
    it = st->ranges.erase(it);
    if (r.at < from) {  // the part before stays
      vd_store_range_t front = r;
      front.length = from - r.at;
      st->ranges[front.at] = front;
    }
    if (end > to) {  // and the part after
      vd_store_range_t back = r;
      back.at = to;
      back.offset = r.offset + (to - r.at);
      back.length = end - to;
      st->ranges[back.at] = back;
      it = st->ranges.upper_bound(back.at);
    }
  }
}

error_stack_t *store_create(void *session, const bp_stream_filter_options_t *filter,
                            const bp_store_options_t *options, void **stream) {
  auto *s = static_cast<store_t *>(session);
  if (filter->filter_mode != 1 && filter->filter_mode != 3 && filter->filter_mode != 4)
    return bp_error_not_supported("4F1B9A20", "Simple store: filter modes other than 1, 3 and 4 are not built.");
  if (options->reference_count < 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: a negative reference count (%d).",
                  options->reference_count);
  auto st = std::make_unique<store_stream_t>();
  st->store = s;
  st->shift = filter->shift;
  st->filter_mode = filter->filter_mode;
  st->references = options->reference_count;
  st->linear_only = bp_settings_get(s->settings, BP_SETTING_BLOB_TAG) == 0;
  static std::atomic<uint64_t> serial{0};
  std::string spool = s->dir + "/tmp";
  if (mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("create", spool);
  spool += "/stream-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  st->fd = open(spool.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (st->fd < 0) return sys_error("create", spool);
  unlink(spool.c_str());  // an abandoned stream leaves nothing behind
  *stream = st.release();
  return nullptr;
}

// Any write or append: the tag fixes the data, and BLOBTag 0 takes only
// the next byte of the stream.
error_stack_t *store_check_write(store_stream_t *st) {
  if (st->tagged)
    return es_new(ES_CODE_NOT_SUPPORTED, "The BLOB's tag has been produced; no more data can be written.");
  if (st->linear_only && st->position != st->length)
    return bp_error_not_supported("78CA0F88", "Non-linear BLOB store is not supported with the current BLOB tag type.");
  return nullptr;
}

error_stack_t *spool_write(store_stream_t *st, const uint8_t *p, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(st->fd, p + done, n - done, static_cast<off_t>(st->position + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return es_from_errno("Simple store: cannot write the stream's spool file.");
    done += static_cast<uint64_t>(w);
  }
  uncover(st, st->position, st->position + n);
  st->position += n;
  st->length = std::max(st->length, st->position);
  return nullptr;
}

error_stack_t *store_write(void *stream, const void *data, uint64_t n) {
  auto *st = static_cast<store_stream_t *>(stream);
  error_stack_t *e = store_check_write(st);
  if (e != nullptr) return e;
  if (st->shift == 0) return spool_write(st, static_cast<const uint8_t *>(data), n);
  std::vector<uint8_t> copy(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
  bp_shift_words(copy.data(), n, st->shift);
  return spool_write(st, copy.data(), n);
}

error_stack_t *store_write_blob(void *stream, const uint8_t *tag, uint32_t width, bool,
                                uint64_t source_offset, uint64_t length, uint64_t *count,
                                bool *source_corrupt) {
  auto *st = static_cast<store_stream_t *>(stream);
  *count = 0;
  *source_corrupt = false;
  error_stack_t *e = store_check_write(st);
  if (e != nullptr) return e;
  if (st->shift != 0)
    return bp_error_not_supported("C1A9E3B0", "Appending BLOB segments is not supported with a shift.");
  if (st->filter_mode != 1)
    return bp_error_not_supported("C1A9E3B1", "Simple store: appending BLOB segments to a filtered store is not built.");
  void *source = nullptr;
  uint64_t source_length = 0;
  e = retrieve_open(st->store, tag, width, &source, &source_length);
  if (e != nullptr) return e;
  if (source_offset > source_length) {
    retrieve_destroy(source);
    return es_new(ES_CODE_INVALID_ARGUMENT, "The source offset %llu lies beyond the source BLOB's %llu bytes.",
                  static_cast<unsigned long long>(source_offset), static_cast<unsigned long long>(source_length));
  }
  // A reference to the range, not a copy: the source gains a reference
  // when this BLOB is finished.
  const uint64_t want = std::min(length, source_length - source_offset);
  std::string source_hex = static_cast<retrieve_t *>(source)->blob.tag_hex;
  retrieve_destroy(source);
  if (want == 0) return nullptr;
  uncover(st, st->position, st->position + want);
  vd_store_range_t r;
  r.at = st->position;
  r.tag_hex = source_hex;
  r.offset = source_offset;
  r.length = want;
  st->ranges[r.at] = r;
  st->position += want;
  st->length = std::max(st->length, st->position);
  *count = want;
  return nullptr;
}

error_stack_t *store_seek(void *stream, uint64_t offset) {
  auto *st = static_cast<store_stream_t *>(stream);
  if (st->tagged)
    return es_new(ES_CODE_NOT_SUPPORTED, "The BLOB's tag has been produced; no more data can be written.");
  if (offset > (UINT64_C(1) << 62)) return es_new(ES_CODE_INVALID_ARGUMENT, "Seek offset %llu is too large.",
                                                  static_cast<unsigned long long>(offset));
  st->position = offset;
  return nullptr;
}

void store_where(void *stream, uint64_t *position, uint64_t *length) {
  auto *st = static_cast<store_stream_t *>(stream);
  *position = st->position;
  *length = st->length;
}

error_stack_t *store_get_tag(void *stream, uint8_t *tag) {
  auto *st = static_cast<store_stream_t *>(stream);
  if (!st->tagged) {
    int fd = st->fd;
    std::vector<vd_store_range_t> ranges;
    for (const auto &r : st->ranges) ranges.push_back(r.second);
    const read_fn spool = [fd](uint64_t offset, uint8_t *out, uint64_t n) -> error_stack_t * {
                                    uint64_t done = 0;
                                    while (done < n) {
                                      ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
                                      if (r < 0 && errno == EINTR) continue;
                                      if (r < 0) return es_from_errno("Simple store: cannot read the stream's spool file.");
                                      if (r == 0) {  // a hole at the end of the file
                                        memset(out + done, 0, n - done);
                                        break;
                                      }
                                      done += static_cast<uint64_t>(r);
                                    }
                                    return nullptr;
                                  };
    error_stack_t *e = st->filter_mode == 1 ? cut_stream(st->store, st->length, ranges, spool, &st->cut)
                                            : cut_filtered(st->store, st->length, st->filter_mode, spool, &st->cut);
    if (e != nullptr) return e;
    st->tagged = true;
  }
  memcpy(tag, st->cut.tag.data(), st->cut.tag.size());
  return nullptr;
}

error_stack_t *store_finish(void *stream, uint8_t *tag, bp_operation_statistics_t *stats) {
  auto *st = static_cast<store_stream_t *>(stream);
  error_stack_t *e = store_get_tag(stream, tag);
  if (e == nullptr) e = save_blob(st->store, st->cut, st->length, static_cast<uint32_t>(st->references));
  if (e == nullptr) bp_operation_statistics_set(stats, st->length, st->cut.unique, st->cut.unique);
  if (e == nullptr) unpin(st->store, &st->cut);
  return e;
}

void store_destroy(void *stream) { delete static_cast<store_stream_t *>(stream); }

error_stack_t *add_references(void *session, const uint8_t *tag, uint32_t width, uint32_t count,
                              bool, bp_operation_statistics_t *stats) {
  auto *s = static_cast<store_t *>(session);
  std::string hex = to_hex(tag, width);
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  log_lock_t log(s->sh->index_fd);
  vd_store_blob_t blob;
  bool found = false;
  error_stack_t *e = load_blob(s->dir, hex, &blob, &found);
  if (e != nullptr) return e;
  if (!found || blob.references == 0) {
    e = es_new(ES_CODE_BLOB_NOT_FOUND, "Internal reference #5D9BE981.");
    es_add(e, "BLOB %s is not in the vuridodid.", hex.c_str());
    return e;
  }
  if (count == 0) return nullptr;
  if (static_cast<uint64_t>(blob.references) + count > 0xFFFFFFFFu)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: reference count overflow.");
  blob.references += count;
  e = write_record(s, blob);
  if (e == nullptr) bp_operation_statistics_set(stats, blob.length * count, 0, 0);
  return e;
}

const bp_local_stream_ops_t kStreamOps = {
    store_create,  store_write,    store_write_blob, store_seek,       store_where,
    store_get_tag, store_finish,   store_destroy,    retrieve_open,    retrieve_read_at,
    retrieve_destroy, add_references,
};

// ---- the parsed store -------------------------------------------------------------------

std::atomic<uint32_t> g_forget_period{0};
std::atomic<uint64_t> g_presence_hits{0};

struct parsed_t {
  store_t *store = nullptr;
  uint32_t references = 1;
  uint64_t hash_width = 0;
  uint64_t offset = 0, max = 0;
  struct placed_t {
    std::string hex;
    uint32_t length;   // data bytes
    uint64_t covered;  // stream bytes, metadata taken out of them included
  };
  std::map<uint64_t, placed_t> blocklets;  // by stream offset
  std::vector<std::pair<std::string, uint32_t>> meta;  // metadata blocklets, in order
  uint64_t meta_bytes = 0;
  bool finished = false, failed = false;
  uint64_t input = 0, unique = 0;
  std::vector<uint8_t> sequence;  // the sequence tag, once made
  std::vector<uint8_t> work;      // a blocklet's plain bytes
  cut_t held;                     // the blocklets it pins
  ~parsed_t() {
    if (store != nullptr && !held.pinned.empty()) unpin(store, &held);
  }
};


error_stack_t *parsed_usable(parsed_t *p) {
  if (p->failed) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (p->finished) return es_new(ES_CODE_INTERNAL, "The file has already been stored/cancelled.");
  return nullptr;
}

// A failing call leaves the store in its error state.
error_stack_t *parsed_fail(parsed_t *p, error_stack_t *e) {
  if (e != nullptr) {
    p->failed = true;
    es_add(e, "Error storing BLOB.");
  }
  return e;
}

bool is_meta(const bp_parsed_blocklet_t *b) { return (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0; }

// What this store can hold: a blocklet of our hash width; a data blocklet
// covers at least its bytes, a metadata blocklet holds packed records of
// the stream bytes it names and covers none.
error_stack_t *parsed_check_blocklet(const parsed_t *p, const bp_parsed_blocklet_t *b) {
  if (b->hash.width != p->hash_width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet hash of %llu bytes; the store's are %llu.",
                  static_cast<unsigned long long>(b->hash.width),
                  static_cast<unsigned long long>(p->hash_width));
  if (b->length > 0xFFFFFFFFu || b->unfiltered_length > 0xFFFFFFFFu || b->input_length > 0xFFFFFFFFu)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet too long.");
  const bool meta = is_meta(b);
  if (meta && (b->unfiltered_length != 0 || b->length < BP_META_DATA_HEADER_SIZE + 1 || b->input_length == 0 ||
               (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0))
    return es_new(ES_CODE_INVALID_ARGUMENT, "Metadata blocklet of %llu bytes standing for %llu.",
                  static_cast<unsigned long long>(b->length), static_cast<unsigned long long>(b->input_length));
  if (!meta && b->unfiltered_length < b->length)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet of %llu bytes covering %llu.",
                  static_cast<unsigned long long>(b->length), static_cast<unsigned long long>(b->unfiltered_length));
  return nullptr;
}

// Appends the blocklet at the offset (a metadata blocklet to the BLOB's
// metadata); a range already held is refused.
error_stack_t *parsed_add(parsed_t *p, const std::string &hex, const bp_parsed_blocklet_t *b, uint64_t length) {
  if (is_meta(b)) {
    p->meta.emplace_back(hex, static_cast<uint32_t>(length));
    p->meta_bytes += b->input_length;
    return nullptr;
  }
  const uint64_t covered = b->unfiltered_length;
  if (covered == 0) return nullptr;
  auto next = p->blocklets.lower_bound(p->offset);
  bool overlaps = next != p->blocklets.end() && next->first < p->offset + covered;
  if (!overlaps && next != p->blocklets.begin()) {
    auto before = std::prev(next);
    overlaps = before->first + before->second.covered > p->offset;
  }
  if (overlaps) return es_new(ES_CODE_NOT_SUPPORTED, "Store does not support overwriting data.");
  p->blocklets.emplace(p->offset, parsed_t::placed_t{hex, static_cast<uint32_t>(length), covered});
  p->offset += covered;
  p->max = std::max(p->max, p->offset);
  p->input += covered * p->references;
  return nullptr;
}

// The blocklet's plain bytes: its data, its decompressed block, or its fill.
error_stack_t *parsed_plain(parsed_t *p, const bp_parsed_blocklet_t *b, const uint8_t **out) {
  *out = b->data;
  if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0) {
    p->work.assign(b->length, static_cast<uint8_t>(b->pattern));
    *out = p->work.data();
    return nullptr;
  }
  if (b->length > 0 && b->data == nullptr)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Call bp_store_parsed_hash() instead.");
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) == 0) return nullptr;
  p->work.resize(b->length + 4);
  compress_t *d = compress_new_decompressor();
  uint64_t produced = 0;
  error_stack_t *e = bp_decompress(nullptr, d, b->data, b->compressed_length, p->work.data(),
                                   p->work.size(), &produced);
  compress_free(d);
  if (e != nullptr) es_set_code(e, ES_CODE_CORRUPTION);  // whatever the decoder said
  if (e == nullptr && (produced != b->length + 4 || en_load_le32(p->work.data()) != b->length))
    e = es_new(ES_CODE_CORRUPTION, "Blocklet length mismatch after decompression.");
  *out = p->work.data() + 4;
  return e;
}

bool blocklet_held(const store_t *s, const std::string &hex, uint64_t *length) {
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  return place_find(s->sh.get(), hex, length);
}

// The blocklet stays until this store ends: a drop meanwhile keeps it.
bool blocklet_pin(parsed_t *p, const std::string &hex, uint64_t *length) {
  std::lock_guard<std::mutex> lock(p->store->sh->mutex);
  if (!place_find(p->store->sh.get(), hex, length)) return false;
  ++p->store->sh->places[hex].pins;
  p->held.pinned.push_back(hex);
  return true;
}

error_stack_t *parsed_with_data(void *store, const bp_parsed_blocklet_t *b) {
  auto *p = static_cast<parsed_t *>(store);
  error_stack_t *e = parsed_usable(p);
  if (e != nullptr) return e;
  e = parsed_check_blocklet(p, b);
  const uint8_t *bytes = nullptr;
  if (e == nullptr) e = parsed_plain(p, b, &bytes);
  std::string hex = to_hex(b->hash.bytes, b->hash.width);
  if (e == nullptr && b->length > 0) {
    bool added = false;
    {
      std::lock_guard<std::mutex> lock(p->store->sh->mutex);
      e = place_store(p->store->sh.get(), hex, bytes, b->length, &added);
    }
    if (e == nullptr) p->held.pinned.push_back(hex);
    if (added) p->unique += b->length;
  }
  if (e == nullptr) e = parsed_add(p, hex, b, b->length);
  return parsed_fail(p, e);
}

error_stack_t *parsed_create(void *session, const bp_store_options_t *options, void **store) {
  auto *s = static_cast<store_t *>(session);
  if (options->reference_count < 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: a negative reference count (%d).",
                  options->reference_count);
  auto p = std::make_unique<parsed_t>();
  p->store = s;
  p->references = static_cast<uint32_t>(options->reference_count);
  p->hash_width = sg_width(bp_settings_get_hash_function(s->settings));
  *store = p.release();
  return nullptr;
}

void parsed_destroy(void *store) { delete static_cast<parsed_t *>(store); }

bool parsed_is_finished(void *store) {
  auto *p = static_cast<parsed_t *>(store);
  return p->failed || p->finished;
}

void parsed_statistics(void *store, bp_operation_statistics_t *stats) {
  auto *p = static_cast<parsed_t *>(store);
  bp_operation_statistics_set(stats, p->input, p->unique, p->unique);
}

error_stack_t *parsed_finish(void *store, const uint8_t *tag, uint32_t width) {
  auto *p = static_cast<parsed_t *>(store);
  error_stack_t *e = parsed_usable(p);
  if (e != nullptr) return e;
  if (width == 0 || width > 64) return parsed_fail(p, es_new(ES_CODE_INVALID_ARGUMENT, "Bad tag width %u.", width));
  cut_t cut;
  uint64_t at = 0, data = 0;
  for (const auto &b : p->blocklets) {
    if (b.first != at) break;
    if (b.second.length > 0) cut.blocklets.emplace_back(b.second.hex, b.second.length);
    at += b.second.covered;
    data += b.second.length;
  }
  if (at != p->max) return parsed_fail(p, es_new(ES_CODE_INVALID_ARGUMENT, "Cannot store a BLOB with holes."));
  cut.tag.assign(tag, tag + width);
  cut.tag_hex = to_hex(tag, width);
  cut.unique = p->unique;
  cut.meta = p->meta;
  cut.meta_bytes = p->meta_bytes;
  if (data + p->meta_bytes != p->max)
    return parsed_fail(p, es_new(ES_CODE_INVALID_ARGUMENT, "The BLOB's %llu bytes hold %llu of data and %llu of metadata.",
                                 static_cast<unsigned long long>(p->max), static_cast<unsigned long long>(data),
                                 static_cast<unsigned long long>(p->meta_bytes)));
  if (!cut.meta.empty()) {  // what a read will put back, checked now
    vd_store_blob_t blob;
    blob.length = p->max;
    blob.meta = cut.meta;
    blob.meta_bytes = cut.meta_bytes;
    blob.tag_hex = cut.tag_hex;
    e = check_records(p->store->sh.get(), blob, nullptr, nullptr);
    if (e != nullptr) {
      es_set_code(e, ES_CODE_INVALID_ARGUMENT);
      return parsed_fail(p, e);
    }
  }
  e = save_blob(p->store, cut, p->max, p->references);
  if (e != nullptr) {
    es_add(e, "Error storing BLOB %s.", cut.tag_hex.c_str());
    p->failed = true;
    return e;
  }
  p->finished = true;
  unpin(p->store, &p->held);
  return nullptr;
}

uint64_t parsed_get_max(void *store) { return static_cast<parsed_t *>(store)->max; }
uint64_t parsed_get_offset(void *store) { return static_cast<parsed_t *>(store)->offset; }

error_stack_t *parsed_set_offset(void *store, uint64_t offset) {
  auto *p = static_cast<parsed_t *>(store);
  error_stack_t *e = parsed_usable(p);
  if (e == nullptr && offset > (UINT64_C(1) << 62))
    e = es_new(ES_CODE_INVALID_ARGUMENT, "Offset %llu is too large.", static_cast<unsigned long long>(offset));
  if (e == nullptr) p->offset = offset;
  return e;
}

// Blocklets become durable with the BLOB's finish, which syncs them first.
error_stack_t *parsed_flush(void *) { return nullptr; }

error_stack_t *parsed_store_hash(void *store, const bp_parsed_blocklet_t *b, uint32_t, bool *stored) {
  auto *p = static_cast<parsed_t *>(store);
  *stored = false;
  error_stack_t *e = parsed_usable(p);
  if (e != nullptr) return e;
  e = parsed_check_blocklet(p, b);
  if (e != nullptr) return parsed_fail(p, e);
  if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0) {
    *stored = true;
    return parsed_with_data(store, b);
  }
  std::string hex = to_hex(b->hash.bytes, b->hash.width);
  {
    std::lock_guard<std::mutex> lock(p->store->sh->mutex);
    if (p->store->forgotten.erase(hex) != 0) return nullptr;
  }
  uint64_t length = b->length;
  if (!blocklet_pin(p, hex, &length)) return nullptr;
  *stored = true;
  return parsed_fail(p, parsed_add(p, hex, b, length));
}

error_stack_t *parsed_presence(void *store, const bp_parsed_blocklet_t *b, bool *present,
                               uint32_t *cluster) {
  auto *p = static_cast<parsed_t *>(store);
  *present = false;
  if (cluster != nullptr) *cluster = 0;
  if (p->failed) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (p->finished) return es_new(ES_CODE_INTERNAL, "The BLOB has already been stored/cancelled.");
  error_stack_t *e = parsed_check_blocklet(p, b);
  if (e != nullptr) return parsed_fail(p, e);
  std::string hex = to_hex(b->hash.bytes, b->hash.width);
  uint64_t length = b->length;
  *present = (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0 || blocklet_held(p->store, hex, &length);
  if (*present && cluster != nullptr) *cluster = 1;  // one place holds every blocklet
  uint32_t period = g_forget_period.load();
  if (*present && period != 0 && (b->flags & BP_PARSED_BLOCKLET_PATTERN) == 0 &&
      ++g_presence_hits % period == 0) {
    std::lock_guard<std::mutex> lock(p->store->sh->mutex);
    p->store->forgotten.insert(hex);
  }
  return nullptr;
}

// The greatest sequence number among the stored BLOBs' tags.
uint64_t highest_sequence(const store_t *s) {
  uint64_t best = 0;
  DIR *listing = opendir((s->dir + "/blobs").c_str());
  if (listing == nullptr) return 0;
  while (dirent *entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() != 32 || !is_hex(name) || name.compare(0, 16, std::string(16, '0')) != 0) continue;
    best = std::max<uint64_t>(best, std::stoull(name.substr(16), nullptr, 16));
  }
  closedir(listing);
  return best;
}

error_stack_t *parsed_sequence_tag(void *store, uint8_t *tag, uint32_t width) {
  auto *p = static_cast<parsed_t *>(store);
  if (width != 16) return es_new(ES_CODE_INVALID_ARGUMENT, "Sequence tags are 16 bytes, not %u.", width);
  if (p->sequence.empty()) {
    uint64_t next = 0;
    {
      std::lock_guard<std::mutex> lock(p->store->sh->mutex);
      if (p->store->last_sequence == 0) p->store->last_sequence = highest_sequence(p->store);
      next = ++p->store->last_sequence;
    }
    p->sequence.assign(16, 0);  // sub-tree 0, then the number big-endian
    for (int i = 0; i < 8; ++i) p->sequence[15 - i] = static_cast<uint8_t>(next >> (8 * i));
  }
  memcpy(tag, p->sequence.data(), 16);
  return nullptr;
}

// Nothing of the BLOB was written but its blocklets, which others may share.
error_stack_t *parsed_cancel(void *store) {
  auto *p = static_cast<parsed_t *>(store);
  p->blocklets.clear();
  p->meta.clear();
  p->finished = true;
  unpin(p->store, &p->held);
  return nullptr;
}

error_stack_t *parsed_content_hash(void *store, uint8_t *hash, uint32_t width) {
  auto *p = static_cast<parsed_t *>(store);
  uint32_t id = bp_settings_get_hash_function(p->store->settings);
  if (width > sg_width(id)) return es_new(ES_CODE_INVALID_ARGUMENT, "Hash of %u bytes asked.", width);
  if (!p->meta.empty())  // the data alone is not the stream
    return bp_error_not_supported("2D7C90B5", "Simple store: the content hash of a filtered BLOB is not built.");
  signature_t *sg = sg_create(id);
  std::string bytes;
  error_stack_t *e = nullptr;
  uint64_t at = 0;
  for (const auto &b : p->blocklets) {
    if (b.first != at) break;  // a hole: finish refuses the BLOB anyway
    bytes.resize(b.second.length);
    e = place_read(p->store->sh.get(), b.second.hex, 0, reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size());
    if (e != nullptr) break;
    sg_block(sg, bytes.data(), bytes.size());
    at += b.second.covered;
  }
  if (e == nullptr) memcpy(hash, sg_answer(sg), width);
  sg_destroy(sg);
  return e;
}

const bp_local_parsed_ops_t kParsedOps = {
    parsed_create,    parsed_destroy,    parsed_is_finished, parsed_statistics,
    parsed_finish,    parsed_get_max,    parsed_get_offset,  parsed_set_offset,
    parsed_flush,     parsed_flush,      parsed_store_hash,  parsed_with_data,
    parsed_with_data, parsed_presence,   parsed_sequence_tag, parsed_cancel,
    parsed_content_hash,
};

}  // namespace

std::string vd_store_blob_record_path(const std::string &dir, const std::string &tag_hex) {
  return blob_path(dir, tag_hex);
}

uint64_t vd_store_index_entries_replayed() {
  return g_entries_replayed.load(std::memory_order_relaxed);
}


// ---- records ----------------------------------------------------------------------------------

std::string vd_store_encode_blob(const vd_store_blob_t &blob) {
  std::ostringstream out;
  out << kMagic << "\ntag " << blob.tag_hex << "\nreferences " << blob.references << "\nlength "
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
  if (!std::getline(in, line) || line != kMagic) return false;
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

// ---- commands -------------------------------------------------------------------------------

error_stack_t *vd_store_init(const char *dir, const bp_settings_t *settings) {
  std::string d = dir;
  for (const char *sub : {"", "/admin", "/packs", "/blobs"}) {
    std::string path = d + sub;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("create", path);
  }
  bp_settings_t *s = bp_settings_create();
  if (settings != nullptr) bp_settings_copy(settings, s);
  std::string path = d + "/admin/settings.dat";
  error_stack_t *e = bp_settings_save(nullptr, nullptr, s, path.c_str());
  bp_settings_destroy(s);
  return e;
}

error_stack_t *vd_store_put(const char *dir, const void *data, uint64_t length, std::string *tag_hex) {
  std::unique_ptr<store_t> s;
  error_stack_t *e = open_store(dir, &s);
  if (e != nullptr) return e;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  cut_t cut;
  e = cut_stream(s.get(), length, {},
                 [p](uint64_t offset, uint8_t *out, uint64_t n) {
                   memcpy(out, p + offset, n);
                   return static_cast<error_stack_t *>(nullptr);
                 },
                 &cut);
  if (e == nullptr) e = save_blob(s.get(), cut, length, 1);
  if (e == nullptr) *tag_hex = cut.tag_hex;
  unpin(s.get(), &cut);
  return e;
}

void vd_store_forget_after_presence(uint32_t period) {
  g_forget_period = period;
  g_presence_hits = 0;
}

void vd_store_override_setting(uint32_t id, int64_t value) {
  overrides_t &o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.values.emplace_back(id, value);
}

error_stack_t *vd_store_list(const char *dir, std::vector<vd_store_blob_t> *blobs) {
  std::string d = std::string(dir) + "/blobs";
  DIR *listing = opendir(d.c_str());
  if (listing == nullptr) return sys_error("list", d);
  error_stack_t *e = nullptr;
  while (dirent *entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (!is_hex(name)) continue;  // temporaries and strangers
    vd_store_blob_t blob;
    bool found = false;
    e = load_blob(dir, name, &blob, &found);
    if (e != nullptr) break;
    if (found) blobs->push_back(blob);
  }
  closedir(listing);
  return e;
}

namespace {

// Under the store's mutex and the log lock: the BLOB loses its holders;
// once nothing names it, its record goes and its blocklets and sources
// each lose a reference (entries collects the log's changes).
error_stack_t *release_blob(store_t *s, vd_store_blob_t blob, std::vector<index_entry_t> *entries,
                            int depth) {
  if (depth > kRangeDepthMax)
    return es_new(ES_CODE_CORRUPTION, "Simple store: the ranges of BLOB %s nest too deep.", blob.tag_hex.c_str());
  if (blob.range_references != 0) return write_record(s, blob);
  if (unlink(blob_path(s->dir, blob.tag_hex).c_str()) != 0 && errno != ENOENT)
    return sys_error("remove", blob_path(s->dir, blob.tag_hex));
  for (const auto &c : blocklet_counts(blob)) {
    index_entry_t ref = entry_of(kRef, c.first);
    ref.delta = -c.second;
    entries->push_back(ref);
  }
  for (const vd_store_range_t &r : blob.ranges) {
    vd_store_blob_t source;
    bool found = false;
    error_stack_t *e = load_blob(s->dir, r.tag_hex, &source, &found);
    if (e != nullptr) return e;
    if (!found || source.range_references == 0) continue;  // counted wrong before: nothing to give back
    --source.range_references;
    e = source.references == 0 ? release_blob(s, source, entries, depth + 1) : write_record(s, source);
    if (e != nullptr) return e;
  }
  return nullptr;
}

// Under the store's mutex and the log lock: every logged blocklet no BLOB
// lists any more, and that no store of this process is using, is freed;
// its bytes are punched out of its pack.
error_stack_t *free_unreached(shared_t *sh) {
  std::vector<index_entry_t> frees;
  std::vector<place_t> freed;
  for (const auto &p : sh->places) {
    if (!p.second.durable || p.second.references > 0 || p.second.pins != 0) continue;
    frees.push_back(entry_of(kFree, p.first));
    freed.push_back(p.second);
  }
  error_stack_t *e = index_append(sh, frees);
  if (e != nullptr) return e;
  for (const place_t &p : freed) {
    int fd = -1;
    if (pack_fd(sh, p.pack, &fd) == nullptr)
      fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(p.offset),
                static_cast<off_t>(p.length));  // space only: the log already says it is free
  }
  return nullptr;
}

// Takes references (0: all) off the BLOB its tag holds. With none left the
// BLOB is gone for its callers (while ranges of other BLOBs name it, its
// record stays for them), each blocklet it listed loses a reference, the
// BLOBs its ranges name lose one each (and go the same way once nothing
// holds them), and what no BLOB reaches any more is freed.
error_stack_t *drop_references(store_t *s, const std::string &tag_hex, uint32_t references) {
  shared_t *sh = s->sh.get();
  std::lock_guard<std::mutex> lock(sh->mutex);
  log_lock_t log(sh->index_fd);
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
  if (e == nullptr) e = free_unreached(sh);
  return e;
}

// ---- the admin table ----------------------------------------------------------------------

error_stack_t *admin_create(void *, const char *root, const bp_settings_t *settings) {
  struct stat st;
  if (stat((std::string(root) + "/admin/settings.dat").c_str(), &st) == 0)
    return es_new(ES_CODE_LOCATION_EXISTS, "Simple store: there is a store at \"%s\" already.", root);
  return vd_store_init(root, settings);
}

error_stack_t *admin_delete(void *store, const uint8_t *tag, uint32_t width, uint32_t references) {
  return drop_references(static_cast<store_t *>(store), to_hex(tag, width), references);
}

// Drops free their blocklets' space at once: nothing is left to reclaim.
error_stack_t *admin_compact(void *, uint64_t *reclaimed) {
  if (reclaimed != nullptr) *reclaimed = 0;
  return nullptr;
}

error_stack_t *admin_verify(void *, uint32_t actions, bp_local_verify_report_t *) {
  if (actions >= 0x8000u) return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown verify actions 0x%X.", actions);
  return bp_error_not_supported("5E1D0C3A", "Simple store: verify is not built.");
}

// A finished BLOB is synced before its finish returns; nothing waits in memory.
error_stack_t *admin_flush(void *, uint32_t mask) {
  if (mask >= 1024u) return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown flush type: %u.", mask);
  return nullptr;
}

// Bytes and number of the blocklets stored: what a restarted store still
// serves, and what drops freed.
error_stack_t *blocklet_usage(store_t *s, uint64_t *bytes, uint64_t *count) {
  *bytes = *count = 0;
  std::lock_guard<std::mutex> lock(s->sh->mutex);
  error_stack_t *e = index_catch_up(s->sh.get(), false);
  if (e != nullptr) return e;
  for (const auto &p : s->sh->places) {
    if (!p.second.durable) continue;
    *bytes += p.second.length;
    ++*count;
  }
  return nullptr;
}

// The blocklets are all the store keeps count of (bytes on disk are their
// bytes: nothing is compressed).
error_stack_t *admin_statistic(void *store, uint32_t id, int64_t *value) {
  *value = 0;
  if (id >= BP_STAT_COUNT) return es_new(ES_CODE_INVALID_ARGUMENT, "Statistic %u is out of range.", id);
  if (id != BP_STAT_DATA_BYTES && id != BP_STAT_DATA_BLOCKLETS && id != BP_STAT_DISK)
    return bp_error_not_supported("5E1D0C3B", "Simple store: only the blocklet statistics are kept.");
  uint64_t bytes = 0, count = 0;
  error_stack_t *e = blocklet_usage(static_cast<store_t *>(store), &bytes, &count);
  if (e == nullptr) *value = static_cast<int64_t>(id == BP_STAT_DATA_BLOCKLETS ? count : bytes);
  return e;
}

// The records are read first, so fn may stop early or take its time.
error_stack_t *admin_iterate(void *store, bp_local_blob_fn fn, void *arg) {
  std::vector<vd_store_blob_t> blobs;
  error_stack_t *e = vd_store_list(static_cast<store_t *>(store)->dir.c_str(), &blobs);
  if (e != nullptr) return e;
  for (const vd_store_blob_t &b : blobs) {
    if (kept_for_ranges(b)) continue;
    std::vector<uint8_t> tag(b.tag_hex.size() / 2);
    for (size_t i = 0; i < tag.size(); ++i)
      tag[i] = static_cast<uint8_t>(std::stoul(b.tag_hex.substr(2 * i, 2), nullptr, 16));
    const uint64_t all = static_cast<uint64_t>(b.references) + b.range_references;
    const bp_local_blob_info_t info = {tag.data(), static_cast<uint32_t>(tag.size()), b.length,
                                       all > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(all)};
    if (!fn(arg, &info)) break;
  }
  return nullptr;
}

// The new value is judged with the whole record and saved before the store
// reports it.
error_stack_t *admin_set_setting(void *store, uint32_t id, int64_t value) {
  auto *s = static_cast<store_t *>(store);
  if (id >= BP_SETTINGS_COUNT || bp_settings_table[id].deprecated != 0 ||
      bp_settings_table[id].kind != BP_SETTING_RUN_TIME)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Setting %u is not a run time setting.", id);
  std::lock_guard<std::mutex> lock(s->settings_mutex);
  bp_settings_t *proposed = bp_settings_create();
  bp_settings_copy(s->settings, proposed);
  bp_settings_set(proposed, id, value);
  error_stack_t *e = bp_settings_verify(proposed, id);
  if (e == nullptr) e = bp_settings_save(nullptr, nullptr, proposed, (s->dir + "/admin/settings.dat").c_str());
  if (e == nullptr) bp_settings_set(s->settings, id, value);
  bp_settings_destroy(proposed);
  return e;
}

const bp_local_admin_ops_t kAdminOps = {
    admin_create,  admin_delete,    admin_compact, admin_verify,
    admin_flush,   admin_statistic, admin_iterate, admin_set_setting,
};

}  // namespace

const bp_local_store_ops_t vd_store_ops = {
    "simple store",     seam_open,           seam_close,      seam_settings,
    seam_session_start, seam_session_finish, seam_query_blob, seam_query_blob_length,
    &kStreamOps,        &kParsedOps,         &kAdminOps,
};
