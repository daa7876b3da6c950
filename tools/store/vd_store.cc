// vd_store: the simple file store behind the store seam.
#include "tools/store/vd_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/handle/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_local_store.h"
#include "vuridodid/lib/handle/bp_statistics.h"
#include "vuridodid/lib/handle/bp_settings.h"

namespace {

const char kMagic[] = "vd-store-blob 1";
const uint64_t kRecordMax = 64u << 20;  // a record larger than this is not ours

struct store_t {
  std::string dir;
  bp_settings_t *settings = nullptr;
  std::mutex mutex;
  ~store_t() {
    if (settings != nullptr) bp_settings_destroy(settings);
  }
};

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
  *out = std::move(s);
  return nullptr;
}

// ---- the seam -----------------------------------------------------------------------------

error_stack_t *seam_open(void *, const char *root, uint32_t, void **store) {
  std::unique_ptr<store_t> s;
  error_stack_t *e = open_store(root, &s);
  if (e == nullptr) *store = s.release();
  return e;
}

void seam_close(void *, void *store) { delete static_cast<store_t *>(store); }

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
  bp_settings_copy(static_cast<store_t *>(store)->settings, settings);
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
  std::lock_guard<std::mutex> lock(s->mutex);
  vd_store_blob_t blob;
  bool found = false;
  std::string hex = to_hex(tag, width);
  error_stack_t *e = load_blob(s->dir, hex, &blob, &found);
  if (e != nullptr) return e;
  if (!found) {
    e = es_new(ES_CODE_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
    es_add(e, "BLOB %s is not in the vuridodid.", hex.c_str());
    return e;
  }
  *refs = blob.references;
  *length = blob.length;
  values[0] = static_cast<uint32_t>(blob.blocklets.size());
  values[1] = values[2] = values[3] = 0;
  return nullptr;
}

error_stack_t *seam_query_blob_length(void *store, const uint8_t *tag, uint32_t width, bool *exists,
                                      uint64_t *length) {
  auto *s = static_cast<store_t *>(store);
  std::lock_guard<std::mutex> lock(s->mutex);
  vd_store_blob_t blob;
  error_stack_t *e = load_blob(s->dir, to_hex(tag, width), &blob, exists);
  *length = *exists ? blob.length : 0;
  return e;
}

// ---- cutting a stream into blocklets ---------------------------------------------------

struct cut_t {
  std::vector<std::pair<std::string, uint32_t>> blocklets;
  std::vector<uint8_t> tag;
  std::string tag_hex;
  uint64_t unique = 0;  // bytes of blocklets new to the store
};

using read_fn = std::function<error_stack_t *(uint64_t offset, uint8_t *out, uint64_t n)>;

// Cuts length bytes from read with the store's partitioner, stores the
// blocklets not yet there and computes the tag. The window always holds at
// least the maximum blocklet length before a cut (or the rest of the
// stream), so the cuts do not depend on how the bytes arrived.
error_stack_t *cut_stream(store_t *s, uint64_t length, const read_fn &read, cut_t *out) {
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
  uint64_t have = 0, used = 0, read_to = 0;
  error_stack_t *e = nullptr;
  while (e == nullptr && (used < have || read_to < length)) {
    if (have - used < max && read_to < length) {
      memmove(buffer.data(), buffer.data() + used, have - used);
      have -= used;
      used = 0;
      uint64_t n = std::min(window - have, length - read_to);
      e = read(read_to, buffer.data() + have, n);
      if (e != nullptr) break;
      sg_block(whole, buffer.data() + have, n);
      have += n;
      read_to += n;
    }
    const uint8_t *p = buffer.data() + used;
    uint64_t cut = blocklet_parser_parse(parser, p, have - used);
    sg_reset(one);
    sg_block(one, p, cut);
    std::string hex = to_hex(sg_answer(one), sg_width(hash_id));
    sg_block(of_hashes, sg_answer(one), sg_width(hash_id));
    std::string path = s->dir + "/blocklets/" + hex;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      e = write_atomically(path, p, cut);
      out->unique += cut;
    }
    out->blocklets.emplace_back(hex, static_cast<uint32_t>(cut));
    used += cut;
  }
  const unsigned char *tag = tag_kind == 0 ? sg_answer(whole) : sg_answer(of_hashes);
  uint64_t width = tag_width < sg_width(hash_id) ? tag_width : sg_width(hash_id);
  out->tag.assign(tag, tag + width);
  out->tag_hex = to_hex(tag, width);
  sg_destroy(whole);
  sg_destroy(of_hashes);
  sg_destroy(one);
  blocklet_parser_free(parser);
  return e;
}

// Writes the record of a cut stream, adding references to one stored before.
error_stack_t *save_blob(store_t *s, const cut_t &cut, uint64_t length, uint32_t references) {
  vd_store_blob_t blob;
  blob.tag_hex = cut.tag_hex;
  blob.length = length;
  blob.blocklets = cut.blocklets;
  std::lock_guard<std::mutex> lock(s->mutex);
  vd_store_blob_t old;
  bool found = false;
  error_stack_t *e = load_blob(s->dir, blob.tag_hex, &old, &found);
  if (e != nullptr) return e;
  uint64_t total = static_cast<uint64_t>(references) + (found ? old.references : 0);
  if (total > 0xFFFFFFFFu) return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: reference count overflow.");
  blob.references = static_cast<uint32_t>(total);
  std::string record = vd_store_encode_blob(blob);
  return write_atomically(blob_path(s->dir, blob.tag_hex), record.data(), record.size());
}

error_stack_t *not_found(const std::string &hex) {
  error_stack_t *e = es_new(ES_CODE_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
  es_add(e, "BLOB %s is not in the vuridodid.", hex.c_str());
  return e;
}

// ---- retrieve streams ------------------------------------------------------------------

struct retrieve_t {
  store_t *store;
  vd_store_blob_t blob;
  std::vector<uint64_t> starts;  // offset of each blocklet
  std::mutex mutex;              // the cached blocklet file
  int fd = -1;
  size_t cached = 0;
  ~retrieve_t() {
    if (fd >= 0) close(fd);
  }
};

error_stack_t *retrieve_open(void *session, const uint8_t *tag, uint32_t width, void **stream,
                             uint64_t *length) {
  auto *s = static_cast<store_t *>(session);
  auto r = std::make_unique<retrieve_t>();
  r->store = s;
  bool found = false;
  std::string hex = to_hex(tag, width);
  error_stack_t *e = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    e = load_blob(s->dir, hex, &r->blob, &found);
  }
  if (e != nullptr) return e;
  if (!found || r->blob.references == 0) return not_found(hex);
  uint64_t at = 0;
  for (const auto &b : r->blob.blocklets) {
    r->starts.push_back(at);
    at += b.second;
  }
  *length = r->blob.length;
  *stream = r.release();
  return nullptr;
}

error_stack_t *retrieve_read_at(void *stream, uint64_t offset, void *buffer, uint64_t n,
                                uint64_t *count) {
  auto *r = static_cast<retrieve_t *>(stream);
  *count = 0;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  std::lock_guard<std::mutex> lock(r->mutex);
  while (*count < n && offset < r->blob.length) {
    size_t i = static_cast<size_t>(std::upper_bound(r->starts.begin(), r->starts.end(), offset) -
                                   r->starts.begin() - 1);
    const auto &b = r->blob.blocklets[i];
    if (r->fd < 0 || r->cached != i) {
      if (r->fd >= 0) close(r->fd);
      std::string path = r->store->dir + "/blocklets/" + b.first;
      r->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      r->cached = i;
      struct stat st;
      if (r->fd < 0 || fstat(r->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != b.second) {
        if (r->fd >= 0) close(r->fd);
        r->fd = -1;
        return es_new(ES_CODE_CORRUPTION, "Simple store: blocklet %s of BLOB %s is missing or damaged.",
                      b.first.c_str(), r->blob.tag_hex.c_str());
      }
    }
    uint64_t inside = offset - r->starts[i];
    uint64_t take = std::min<uint64_t>(n - *count, b.second - inside);
    ssize_t got = pread(r->fd, out + *count, take, static_cast<off_t>(inside));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return sys_error("read blocklet", b.first);
    *count += static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return nullptr;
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
  cut_t cut;
  ~store_stream_t() {
    if (fd >= 0) close(fd);
  }
};

error_stack_t *store_create(void *session, const bp_stream_filter_options_t *filter,
                            const bp_store_options_t *options, void **stream) {
  auto *s = static_cast<store_t *>(session);
  if (filter->filter_mode != 1)
    return bp_error_not_supported("4F1B9A20", "Simple store: filter modes other than 1 are not built yet.");
  if (options->reference_count < 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Simple store: a negative reference count (%d).",
                  options->reference_count);
  auto st = std::make_unique<store_stream_t>();
  st->store = s;
  st->shift = filter->shift;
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
  void *source = nullptr;
  uint64_t source_length = 0;
  e = retrieve_open(st->store, tag, width, &source, &source_length);
  if (e != nullptr) return e;
  if (source_offset > source_length) {
    retrieve_destroy(source);
    return es_new(ES_CODE_INVALID_ARGUMENT, "The source offset %llu lies beyond the source BLOB's %llu bytes.",
                  static_cast<unsigned long long>(source_offset), static_cast<unsigned long long>(source_length));
  }
  uint64_t want = std::min(length, source_length - source_offset);
  std::vector<uint8_t> chunk(std::min<uint64_t>(want, 1u << 20));
  while (e == nullptr && *count < want) {
    uint64_t got = 0;
    e = retrieve_read_at(source, source_offset + *count, chunk.data(),
                         std::min<uint64_t>(chunk.size(), want - *count), &got);
    if (e == nullptr && got == 0) e = es_new(ES_CODE_CORRUPTION, "Simple store: the source BLOB ended early.");
    if (e == nullptr) e = spool_write(st, chunk.data(), got);
    if (e == nullptr) *count += got;
  }
  retrieve_destroy(source);
  return e;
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
    error_stack_t *e = cut_stream(st->store, st->length,
                                  [fd](uint64_t offset, uint8_t *out, uint64_t n) -> error_stack_t * {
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
                                  },
                                  &st->cut);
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
  return e;
}

void store_destroy(void *stream) { delete static_cast<store_stream_t *>(stream); }

error_stack_t *add_references(void *session, const uint8_t *tag, uint32_t width, uint32_t count,
                              bool, bp_operation_statistics_t *stats) {
  auto *s = static_cast<store_t *>(session);
  std::string hex = to_hex(tag, width);
  std::lock_guard<std::mutex> lock(s->mutex);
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
  std::string record = vd_store_encode_blob(blob);
  e = write_atomically(blob_path(s->dir, hex), record.data(), record.size());
  if (e == nullptr) bp_operation_statistics_set(stats, blob.length * count, 0, 0);
  return e;
}

const bp_local_stream_ops_t kStreamOps = {
    store_create,  store_write,    store_write_blob, store_seek,       store_where,
    store_get_tag, store_finish,   store_destroy,    retrieve_open,    retrieve_read_at,
    retrieve_destroy, add_references,
};

}  // namespace

const bp_local_store_ops_t vd_store_ops = {
    "simple store",     seam_open,           seam_close,      seam_settings,
    seam_session_start, seam_session_finish, seam_query_blob, seam_query_blob_length,
    &kStreamOps,
};


// ---- records ----------------------------------------------------------------------------------

std::string vd_store_encode_blob(const vd_store_blob_t &blob) {
  std::ostringstream out;
  out << kMagic << "\ntag " << blob.tag_hex << "\nreferences " << blob.references << "\nlength "
      << blob.length << "\nblocklets " << blob.blocklets.size() << "\n";
  for (const auto &b : blob.blocklets) out << b.first << " " << b.second << "\n";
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
  if (!(in >> word >> count) || word != "blocklets") return false;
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
  if (in >> word) return false;
  if (sum != b.length) return false;
  *blob = std::move(b);
  return true;
}

// ---- commands -------------------------------------------------------------------------------

error_stack_t *vd_store_init(const char *dir, const bp_settings_t *settings) {
  std::string d = dir;
  for (const char *sub : {"", "/admin", "/blocklets", "/blobs"}) {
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
  e = cut_stream(s.get(), length,
                 [p](uint64_t offset, uint8_t *out, uint64_t n) {
                   memcpy(out, p + offset, n);
                   return static_cast<error_stack_t *>(nullptr);
                 },
                 &cut);
  if (e == nullptr) e = save_blob(s.get(), cut, length, 1);
  if (e == nullptr) *tag_hex = cut.tag_hex;
  return e;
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
