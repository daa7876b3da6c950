// vd_store: the simple file store behind the store seam.
#include "tools/store/vd_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/handle/bp_local_store.h"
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
  std::string temp = path + ".tmp-" + std::to_string(getpid());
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

void seam_settings(void *store, bp_settings_t *settings) {
  bp_settings_copy(static_cast<store_t *>(store)->settings, settings);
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

}  // namespace

const bp_local_store_ops_t vd_store_ops = {
    "simple store",     seam_open,          seam_close,      seam_settings,
    seam_session_start, seam_session_finish, seam_query_blob, seam_query_blob_length,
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
  const bp_settings_t *settings = s->settings;
  uint32_t parser_id = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_BLOCKLET_PARSER));
  blocklet_parser_function_t function = blocklet_parser_lookup(parser_id);
  uint64_t min = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MINIMUM_BLOCKLET_LENGTH));
  uint64_t mean = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MEAN_BLOCKLET_LENGTH));
  uint64_t max = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  if (function == nullptr || blocklet_parser_lengths_check(parser_id, min, mean, max) != nullptr)
    return es_new(ES_CODE_VD_BAD_SETTINGS, "Simple store: its partitioner settings cannot be used.");
  blocklet_parser_t *parser = blocklet_parser_new(function);
  blocklet_parser_set_min(parser, min);
  blocklet_parser_set_mean(parser, mean);
  blocklet_parser_set_max(parser, max);
  uint32_t hash_id = bp_settings_get_hash_function(settings);
  uint64_t tag_width = bp_settings_get_tag_width(settings);
  int64_t tag_kind = bp_settings_get(settings, BP_SETTING_BLOB_TAG);
  signature_t *whole = sg_create(hash_id);
  signature_t *of_hashes = sg_create(hash_id);
  signature_t *one = sg_create(hash_id);
  vd_store_blob_t blob;
  blob.length = length;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint64_t offset = 0;
  while (offset < length && e == nullptr) {
    uint64_t cut = blocklet_parser_parse(parser, p + offset, length - offset);
    sg_reset(one);
    sg_block(one, p + offset, cut);
    std::string hex = to_hex(sg_answer(one), sg_width(hash_id));
    sg_block(of_hashes, sg_answer(one), sg_width(hash_id));
    std::string path = s->dir + "/blocklets/" + hex;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) e = write_atomically(path, p + offset, cut);
    blob.blocklets.emplace_back(hex, static_cast<uint32_t>(cut));
    offset += cut;
  }
  sg_block(whole, data, length);
  const unsigned char *tag = tag_kind == 0 ? sg_answer(whole) : sg_answer(of_hashes);
  uint64_t width = tag_width < sg_width(hash_id) ? tag_width : sg_width(hash_id);
  blob.tag_hex = to_hex(tag, width);
  sg_destroy(whole);
  sg_destroy(of_hashes);
  sg_destroy(one);
  blocklet_parser_free(parser);
  if (e == nullptr && tag_kind != 0 && tag_kind != 1)
    e = es_new(ES_CODE_NOT_SUPPORTED, "Simple store: BLOB tag algorithm %lld is not supported.",
               static_cast<long long>(tag_kind));
  if (e != nullptr) return e;
  std::lock_guard<std::mutex> lock(s->mutex);
  vd_store_blob_t old;
  bool found = false;
  e = load_blob(s->dir, blob.tag_hex, &old, &found);
  if (e != nullptr) return e;
  blob.references = found ? old.references + 1 : 1;
  std::string record = vd_store_encode_blob(blob);
  e = write_atomically(blob_path(s->dir, blob.tag_hex), record.data(), record.size());
  if (e == nullptr) *tag_hex = blob.tag_hex;
  return e;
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
