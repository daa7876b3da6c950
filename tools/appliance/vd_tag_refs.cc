// Tag references in the simple stores (see vd_tag_refs.h).
#include "tools/appliance/vd_tag_refs.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "tools/appliance/ost_dispatch.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/handle/bp_statistics.h"
#include "vuridodid/lib/handle/bp_local_store.h"

namespace {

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

// Runs fn on a session of the store that holds the tag's BLOB.
template <class Fn>
int with_blob(const appliance_opts &opts, const std::string &tag_hex, Fn fn) {
  if (!vd_tag_text_valid(tag_hex)) return OST_APPL_STATUS(1);
  std::vector<uint8_t> tag = tag_bytes(tag_hex);
  const bp_local_store_ops_t &ops = vd_store_ops;
  for (const std::string &root : store_roots(opts)) {
    void *store = nullptr;
    error_stack_t *e = ops.open(nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store);
    if (e != nullptr) {
      es_free(e);
      continue;
    }
    bool exists = false;
    uint64_t length = 0;
    e = ops.query_blob_length(store, tag.data(), static_cast<uint32_t>(tag.size()), &exists,
                              &length);
    if (e != nullptr || !exists) {
      if (e) es_free(e);
      ops.close(nullptr, store);
      continue;
    }
    void *session = nullptr;
    e = ops.session_start(store, &session);
    if (e == nullptr) {
      e = fn(ops, session, tag);
      error_stack_t *f = ops.session_finish(store, session);
      if (e == nullptr) e = f;
      else if (f) es_free(f);
    }
    ops.close(nullptr, store);
    if (e == nullptr) return 0;
    es_free(e);
    return OST_APPL_STATUS(17);
  }
  return OST_APPL_STATUS(13);
}

}  // namespace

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
  return with_blob(opts, tag_hex, [&](const bp_local_store_ops_t &ops, void *session,
                                      const std::vector<uint8_t> &tag) {
    void *stream = nullptr;
    uint64_t length = 0;
    error_stack_t *e = ops.streams->retrieve_open(session, tag.data(),
                                                  static_cast<uint32_t>(tag.size()), &stream,
                                                  &length);
    if (e != nullptr) return e;
    e = ops.streams->retrieve_read_at(stream, offset, buffer, n, count);
    ops.streams->retrieve_destroy(stream);
    return e;
  });
}

int vd_tag_release(const appliance_opts &opts, const std::string &tag_hex, uint64_t *freed) {
  *freed = 0;
  if (!vd_tag_text_valid(tag_hex)) return OST_APPL_STATUS(1);
  std::string hex = tag_hex;
  for (char &c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const std::string &root : store_roots(opts)) {
    error_stack_t *e = vd_store_drop_tag(root.c_str(), hex, freed);
    if (e == nullptr) return 0;
    const bool absent = es_get_code(e) == ES_CODE_BLOB_NOT_FOUND || es_get_code(e) == ES_CODE_VD_NOT_FOUND;
    es_free(e);
    if (!absent) return OST_APPL_STATUS(17);
  }
  return OST_APPL_STATUS(13);
}
