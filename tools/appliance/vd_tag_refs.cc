// Tag references in the back end's stores (see vd_tag_refs.h).
#include "tools/appliance/vd_tag_refs.h"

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
#include "tools/appliance/vd_backend.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/handle/bp_handle.h"

namespace {

std::vector<uint8_t> tag_bytes(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A reference to the held store that has the tag's BLOB: 0 with *handle
// (the caller releases *root), or a status.
int find_holder(vd_backend *b, const std::vector<uint8_t> &tag, bp_handle_t **handle, std::string *root) {
  *handle = nullptr;
  if (b == nullptr) return OST_APPL_STATUS(17);
  bool unanswered = false;
  for (const std::string &r : vd_backend_roots(b)) {
    bp_handle_t *h = vd_backend_acquire(b, r);
    if (h == nullptr) continue;
    bool exists = false;
    uint64_t length = 0;
    error_stack_t *e = h->ops->query_blob_length(h->store, tag.data(), static_cast<uint32_t>(tag.size()),
                                                 &exists, &length);
    if (e == nullptr && exists) {
      *handle = h;
      *root = r;
      return 0;
    }
    // A store that cannot answer is no holder: the next one may be. But
    // when none holds it, the BLOB is not known to be gone (a sub-tree
    // under repair answers later): the request fails, not "no such BLOB".
    if (e != nullptr) unanswered = true;
    es_free(e);
    vd_backend_release(b, r);
  }
  return unanswered ? OST_APPL_STATUS(17) : OST_APPL_STATUS(13);
}

// A BLOB open for reading, kept between data-mover reads: a restore comes
// in small pieces, and a session and the BLOB's record for each made
// restores slower as the store grew.  It holds a reference to its store.
struct open_read_t {
  std::string key;     // store directory of the appliance, then the tag
  vd_backend *backend = nullptr;
  std::string root;
  bp_handle_t *handle = nullptr;
  // The simple store's record file of the BLOB: a change or drop behind
  // the appliance's back (another process) reopens.  Empty for the engine,
  // whose store nobody else opens.
  std::string record;
  struct stat seen = {};
  void *session = nullptr, *stream = nullptr;
  // A read changed nothing: whatever its store says at the end is moot.
  ~open_read_t() {
    if (stream != nullptr) handle->ops->streams->retrieve_destroy(stream);
    if (session != nullptr) es_free(handle->ops->session_finish(handle->store, session));
    if (handle != nullptr) vd_backend_release(backend, root);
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
void forget_reads(const std::string &key, bool prefix = false) {
  reads_t &c = reads();
  std::list<std::shared_ptr<open_read_t>> gone;
  std::lock_guard<std::mutex> lock(c.mutex);
  for (auto it = c.open.begin(); it != c.open.end();) {
    auto next = std::next(it);
    if ((*it)->key == key || (prefix && (*it)->key.compare(0, key.size(), key) == 0)) gone.splice(gone.end(), c.open, it);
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
  if (r != nullptr && !r->record.empty() && (stat(r->record.c_str(), &now) != 0 || !same_file(now, r->seen))) {
    forget_reads(key);
    r.reset();
  }
  return r;
}

int open_read(const appliance_opts &opts, const std::string &hex, const std::string &key,
              std::shared_ptr<open_read_t> *out) {
  auto r = std::make_shared<open_read_t>();
  r->key = key;
  r->backend = opts.backend;
  const std::vector<uint8_t> tag = tag_bytes(hex);
  if (int status = find_holder(opts.backend, tag, &r->handle, &r->root)) return status;
  if (vd_backend_is_simple(opts.backend)) {
    // Seen before the open: a record replaced meanwhile differs next time.
    r->record = vd_store_blob_record_path(r->root, hex);
    if (stat(r->record.c_str(), &r->seen) != 0) return OST_APPL_STATUS(13);
  }
  const bp_local_store_ops_t *ops = r->handle->ops;
  error_stack_t *e = ops->session_start(r->handle->store, &r->session);
  uint64_t length = 0;
  if (e == nullptr)
    e = ops->streams->retrieve_open(r->session, tag.data(), static_cast<uint32_t>(tag.size()), &r->stream, &length);
  if (e != nullptr) {
    const bool gone = es_get_code(e) == ES_CODE_BLOB_NOT_FOUND;
    es_free(e);
    return gone ? OST_APPL_STATUS(13) : OST_APPL_STATUS(17);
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

void vd_tag_forget_reads(const appliance_opts &opts) { forget_reads(read_key(opts, ""), true); }

int vd_tag_present(const appliance_opts &opts, const std::string &tag_hex) {
  if (!vd_tag_text_valid(tag_hex)) return OST_APPL_STATUS(1);
  bp_handle_t *h = nullptr;
  std::string root;
  int status = find_holder(opts.backend, tag_bytes(tag_hex), &h, &root);
  if (status == 0) vd_backend_release(opts.backend, root);
  return status;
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
  error_stack_t *e = r->handle->ops->streams->retrieve_read_at(r->stream, offset, buffer, n, count);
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
  bp_handle_t *h = nullptr;
  std::string root;
  if (int status = find_holder(opts.backend, tag, &h, &root)) return status;
  error_stack_t *e = h->ops->admin->delete_blob(h->store, tag.data(), static_cast<uint32_t>(tag.size()), BP_LOCAL_DELETE_ALL);
  vd_backend_release(opts.backend, root);
  if (e == nullptr) {
    vd_backend_compaction_due(opts.backend);
    return 0;
  }
  const bool absent = es_get_code(e) == ES_CODE_BLOB_NOT_FOUND;
  es_free(e);
  return absent ? OST_APPL_STATUS(13) : OST_APPL_STATUS(17);
}
