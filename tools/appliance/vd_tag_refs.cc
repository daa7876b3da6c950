// Tag references in the simple stores (see vd_tag_refs.h).
#include "tools/appliance/vd_tag_refs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rs_string.h"
#include "tools/appliance/ost_dispatch.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_local_store.h"

namespace {

// The back end of every store under "<store>/vd/".
const bp_local_store_ops_t &kOps = vd_store_ops;

std::vector<std::string> store_roots(const appliance_opts &opts) {
  std::vector<std::string> out;
  std::string base = opts.store + "/vd";
  DIR *d = opendir(base.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(base + "/" + n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> tag_bytes(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Opens the store that holds the tag's BLOB: 0 with *store open (the
// caller closes it) and *root (when asked for) its directory, or a status.
int open_holder(const appliance_opts &opts, const std::vector<uint8_t> &tag, void **store,
                std::string *root) {
  for (const std::string &r : store_roots(opts)) {
    error_stack_t *e = kOps.open(nullptr, r.c_str(), BP_OPEN_RECOVER_BACKGROUND, store);
    if (e != nullptr) {
      es_free(e);
      continue;
    }
    bool exists = false;
    uint64_t length = 0;
    e = kOps.query_blob_length(*store, tag.data(), static_cast<uint32_t>(tag.size()), &exists,
                               &length);
    if (e == nullptr && exists) {
      if (root != nullptr) *root = r;
      return 0;
    }
    // A store that cannot answer or close is no holder: the next one may be.
    es_free(es_merge(e, kOps.close(nullptr, *store, false)));
  }
  *store = nullptr;
  return OST_APPL_STATUS(13);
}

// Runs fn on a session of the store that holds the tag's BLOB.
template <class Fn>
int with_blob(const appliance_opts &opts, const std::string &tag_hex, Fn fn) {
  if (!vd_tag_text_valid(tag_hex)) return OST_APPL_STATUS(1);
  std::vector<uint8_t> tag = tag_bytes(tag_hex);
  void *store = nullptr;
  if (int status = open_holder(opts, tag, &store, nullptr)) return status;
  void *session = nullptr;
  error_stack_t *e = kOps.session_start(store, &session);
  if (e == nullptr) {
    e = fn(kOps, session, tag);
    e = es_merge(e, kOps.session_finish(store, session));
  }
  e = es_merge(e, kOps.close(nullptr, store, true));
  if (e == nullptr) return 0;
  es_free(e);
  return OST_APPL_STATUS(17);
}

// A BLOB open for reading, kept between data-mover reads: a restore comes
// in small pieces, and opening the store (a replay of its whole index log)
// and the BLOB's record for each made restores slower as the store grew.
// It holds its store open, so the store's shared state outlives it too.
struct open_read_t {
  std::string key;     // store directory of the appliance, then the tag
  std::string record;  // the BLOB's record file: a change or drop reopens
  struct stat seen = {};
  void *store = nullptr, *session = nullptr, *stream = nullptr;
  // A read changed nothing: whatever its store says at the end is moot.
  ~open_read_t() {
    if (stream != nullptr) kOps.streams->retrieve_destroy(stream);
    if (session != nullptr) es_free(kOps.session_finish(store, session));
    if (store != nullptr) es_free(kOps.close(nullptr, store, false));
  }
};

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

const size_t kReadsKept = 8;  // a few restores at once, each in one BLOB

struct reads_t {
  std::mutex mutex;
  std::list<std::shared_ptr<open_read_t>> open;  // the latest used first
};
// Never destroyed: data-mover threads may still read while the process ends.
reads_t &reads() {
  static reads_t *r = new reads_t;
  return *r;
}

// hex: the tag text in lower case.
std::string read_key(const appliance_opts &opts, const std::string &hex) {
  return opts.store + '\0' + hex;
}

// The cached reads of key, taken out of the cache; they close when the
// last reader lets go.
void forget_reads(const std::string &key) {
  reads_t &c = reads();
  std::list<std::shared_ptr<open_read_t>> gone;
  std::lock_guard<std::mutex> lock(c.mutex);
  for (auto it = c.open.begin(); it != c.open.end();) {
    auto next = std::next(it);
    if ((*it)->key == key) gone.splice(gone.end(), c.open, it);
    it = next;
  }
}

std::shared_ptr<open_read_t> cached_read(const std::string &key) {
  reads_t &c = reads();
  std::shared_ptr<open_read_t> r;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto it = c.open.begin(); it != c.open.end(); ++it)
      if ((*it)->key == key) {
        c.open.splice(c.open.begin(), c.open, it);
        r = c.open.front();
        break;
      }
  }
  struct stat now;
  if (r != nullptr && (stat(r->record.c_str(), &now) != 0 || !same_file(now, r->seen))) {
    forget_reads(key);
    r.reset();
  }
  return r;
}

int open_read(const appliance_opts &opts, const std::string &hex, const std::string &key,
              std::shared_ptr<open_read_t> *out) {
  auto r = std::make_shared<open_read_t>();
  r->key = key;
  const std::vector<uint8_t> tag = tag_bytes(hex);
  std::string root;
  if (int status = open_holder(opts, tag, &r->store, &root)) return status;
  // Seen before the open: a record replaced meanwhile differs next time.
  r->record = vd_store_blob_record_path(root, hex);
  if (stat(r->record.c_str(), &r->seen) != 0) return OST_APPL_STATUS(13);
  error_stack_t *e = kOps.session_start(r->store, &r->session);
  uint64_t length = 0;
  if (e == nullptr)
    e = kOps.streams->retrieve_open(r->session, tag.data(), static_cast<uint32_t>(tag.size()),
                                   &r->stream, &length);
  if (e != nullptr) {
    es_free(e);
    return OST_APPL_STATUS(17);
  }
  reads_t &c = reads();
  std::list<std::shared_ptr<open_read_t>> evicted;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.open.push_front(r);
    while (c.open.size() > kReadsKept) evicted.splice(evicted.end(), c.open, std::prev(c.open.end()));
  }
  *out = std::move(r);
  return 0;
}

}  // namespace

std::string vd_tag_lower(std::string tag_hex) {
  rs_string_to_lower(&tag_hex[0]);
  return tag_hex;
}

bool vd_tag_text_valid(const std::string &t) {
  if (t.size() < 2 || t.size() > 64 || t.size() % 2) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

int vd_tag_present(const appliance_opts &opts, const std::string &tag_hex) {
  return with_blob(opts, tag_hex,
                   [](const bp_local_store_ops_t &, void *, const std::vector<uint8_t> &) {
                     return static_cast<error_stack_t *>(nullptr);
                   });
}

int vd_tag_read(const appliance_opts &opts, const std::string &tag_hex, uint64_t offset,
                void *buffer, uint64_t n, uint64_t *count) {
  *count = 0;
  if (!vd_tag_text_valid(tag_hex)) return OST_APPL_STATUS(1);
  const std::string hex = vd_tag_lower(tag_hex), key = read_key(opts, hex);
  std::shared_ptr<open_read_t> r = cached_read(key);
  if (r == nullptr) {
    if (int status = open_read(opts, hex, key, &r)) return status;
  }
  error_stack_t *e = kOps.streams->retrieve_read_at(r->stream, offset, buffer, n, count);
  if (e == nullptr) return 0;
  es_free(e);
  forget_reads(key);  // the next read opens afresh
  return OST_APPL_STATUS(17);
}

int vd_tag_release(const appliance_opts &opts, const std::string &tag_hex) {
  if (!vd_tag_text_valid(tag_hex)) return OST_APPL_STATUS(1);
  std::string hex = vd_tag_lower(tag_hex);
  forget_reads(read_key(opts, hex));
  const std::vector<uint8_t> tag = tag_bytes(hex);
  for (const std::string &root : store_roots(opts)) {
    void *store = nullptr;
    error_stack_t *e = kOps.open(nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store);
    if (e == nullptr) {
      e = kOps.admin->delete_blob(store, tag.data(), static_cast<uint32_t>(tag.size()), BP_LOCAL_DELETE_ALL);
      e = es_merge(e, kOps.close(nullptr, store, true));
    }
    if (e == nullptr) return 0;
    const bool absent = es_get_code(e) == ES_CODE_BLOB_NOT_FOUND || es_get_code(e) == ES_CODE_VD_NOT_FOUND;
    es_free(e);
    if (!absent) return OST_APPL_STATUS(17);
  }
  return OST_APPL_STATUS(13);
}
