// bp_server_registry: the registry of opened Vuridodids, by root directory.
#include "vuridodid/lib/access/bp_server_registry.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_access.h"
#include "vuridodid/lib/access/bp_local_handle.h"

// Shares one open handle per root directory among all who ask for it, and counts them in two ways:
// sessions as references, connections as opens. The first open of a root opens the store and adds
// an entry; later ones only raise a count. A release lowers references and never closes the store;
// that happens in a close that finds both counts at zero, or in close_all. One mutex guards the
// entry list and its counts, and stays held while a store opens or closes. The functions taking a
// virtual server pass its root directory on to those taking a root.
enum : uint32_t { kMagic1 = 0xDC0DCEC4u, kMagic2 = 0xF6841566u, kDead1 = 0x23F2313Bu, kDead2 = 0x097BEA99u };

struct bp_server_vuridodids_t {
  // The magic words stand first and last in the record, so registry_of can notice damage at either
  // end.
  uint32_t magic1 = kMagic1;
  std::mutex mutex;  // "bp server access"
  const bp_local_store_ops_t *ops;
  void *context;
  log_t *log;
  struct entry_t {
    std::string root;
    bp_handle_t *handle;
    uint64_t references;
    uint64_t opens;
  };
  // Each entry is allocated on its own, so its address stays the same while the vector grows or
  // shrinks; close_entry relies on this to find the entry by pointer.
  std::vector<std::unique_ptr<entry_t>> entries;  // in the order they were opened
  uint32_t magic2 = kMagic2;
};

namespace {

typedef bp_server_vuridodids_t::entry_t entry_t;

// An access without a registry is a valid case and gives null without an assertion; callers then
// answer with an error, false, zero counts or nothing to do.
bp_server_vuridodids_t *registry_of(bp_server_access_t *access) {
  RS_ASSERT(access != nullptr, "NULL server access object!");
  bp_server_vuridodids_t *r = access != nullptr ? access->vuridodids : nullptr;
  if (r != nullptr) {
    RS_ASSERT(r->magic1 == kMagic1, "Invalid magic1!");
    RS_ASSERT(r->magic2 == kMagic2, "Invalid magic2!");
  }
  return r;
}

void info(bp_server_vuridodids_t *r, uint32_t level, const char *format, const char *root) {
  if (r->log != nullptr) log_printf(r->log, level, __FILE__, "", __LINE__, format, root);
}

// The caller must hold the mutex, and may use the returned entry only while it does. The
// comparison is by text alone, so "/data" and "/data/" are two entries.
entry_t *find(bp_server_vuridodids_t *r, const char *root) {
  for (auto &e : r->entries)
    if (e->root == root) return e.get();
  return nullptr;
}

// Closes and forgets an entry (the mutex held).
error_stack_t *close_entry(bp_server_vuridodids_t *r, entry_t *entry) {
  // The name is copied because erasing the entry below destroys its string, which the error text
  // still needs.
  std::string root = entry->root;
  error_stack_t *e = bp_handle_close_local(entry->handle, true);
  // The entry goes whether or not the close failed, since bp_handle_close_local has freed the
  // handle in both cases.
  for (size_t i = 0; i < r->entries.size(); i++)
    if (r->entries[i].get() == entry) r->entries.erase(r->entries.begin() + static_cast<long>(i));
  if (e != nullptr) es_add(e, "Error closing Vuridodid \"%s\".", root.c_str());
  return e;
}

}  // namespace

bp_server_access_t *bp_server_access_create(const bp_local_store_ops_t *ops, void *context,
                                            log_t *log) {
  auto *r = new bp_server_vuridodids_t;
  // The table, context and log are kept as plain pointers, so they must outlive the registry.
  r->ops = ops;
  r->context = context;
  r->log = log;
  return new bp_server_access_t{nullptr, nullptr, r};
}

error_stack_t *bp_server_access_close_all(bp_server_access_t *access) {
  bp_server_vuridodids_t *r = registry_of(access);
  if (r == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(r->mutex);
  error_stack_t *first = nullptr;
  // Each close_entry call removes the front entry, which both ends the loop and closes the stores
  // in the order they were opened. The counts are not looked at, so handles given out earlier are
  // invalid afterwards.
  while (!r->entries.empty()) {
    entry_t *entry = r->entries.front().get();
    info(r, LOG_LEVEL_INFORMATION, "Closing Vuridodid \"%s\" ...", entry->root.c_str());
    error_stack_t *e = close_entry(r, entry);
    if (e != nullptr && r->log != nullptr)
      log_printf(r->log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, "%s", es_text(e, ES_LAYOUT_LINE));
    // Only the first error goes to the caller; later ones are freed here, after they have been
    // logged.
    first = first == nullptr ? e : (es_free(e), first);
  }
  return first;
}

error_stack_t *bp_server_access_destroy(bp_server_access_t *access) {
  if (access == nullptr) return nullptr;
  // close_all gives up the mutex when it returns, so the registry that contains it can then be
  // deleted. No other thread may still be using the access.
  error_stack_t *e = bp_server_access_close_all(access);
  if (access->vuridodids != nullptr) {
    access->vuridodids->magic1 = kDead1;
    access->vuridodids->magic2 = kDead2;
    delete access->vuridodids;
  }
  delete access;
  return e;
}

error_stack_t *bp_server_access_open_root(bp_server_access_t *access, transact_t *, const char *root,
                                          uint32_t mode, bool counted, bp_handle_t **handle) {
  *handle = nullptr;
  bp_server_vuridodids_t *r = registry_of(access);
  if (r == nullptr) return es_new(ES_CODE_VD_INTERNAL, "This server access opens no Vuridodids.");
  std::lock_guard<std::mutex> lock(r->mutex);
  entry_t *entry = find(r, root);
  if (entry == nullptr) {
    info(r, LOG_LEVEL_INFORMATION, "Opening Vuridodid \"%s\" ...", root);
    bp_handle_t *h = nullptr;
    error_stack_t *e = bp_handle_open_local(r->ops, r->context, root, mode, &h);
    // Returning before the entry is added lets the next caller try the open again.
    if (e != nullptr) return e;
    // Both counts start at zero because the increment below counts the first caller in the same
    // way as later ones. The mode matters only for this first open; later callers get the existing
    // handle whatever mode they pass.
    r->entries.emplace_back(new entry_t{root, h, 0, 0});
    entry = r->entries.back().get();
    info(r, LOG_LEVEL_INFORMATION, "Opened Vuridodid \"%s\".", root);
  }
  (counted ? entry->references : entry->opens)++;
  *handle = entry->handle;
  return nullptr;
}

void bp_server_access_release_root(bp_server_access_t *access, const char *root) {
  bp_server_vuridodids_t *r = registry_of(access);
  if (r == nullptr) return;
  std::lock_guard<std::mutex> lock(r->mutex);
  entry_t *entry = find(r, root);
  if (entry == nullptr) return;
  RS_ASSERT(entry->references > 0, "Attempt to release Vuridodid with zero reference count!");
  // The test repeats the assertion's condition so that the unsigned count cannot wrap below zero.
  if (entry->references > 0) entry->references--;
}

error_stack_t *bp_server_access_close_root(bp_server_access_t *access, transact_t *, const char *root) {
  bp_server_vuridodids_t *r = registry_of(access);
  if (r == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(r->mutex);
  entry_t *entry = find(r, root);
  if (entry == nullptr) return nullptr;
  // The open is given back even if the close is then refused. With one open and one reference, the
  // first close leaves opens at 0 and reports busy; after the release, a second close skips this
  // decrement and closes the store.
  if (entry->opens > 0) entry->opens--;
  if (entry->references > 0)
    return es_new(ES_CODE_VD_BUSY, "Unable to close Vuridodid \"%s\" due to active client connections.", root);
  if (entry->opens > 0) return nullptr;  // still open on another connection
  info(r, LOG_LEVEL_INFORMATION, "Closing Vuridodid \"%s\"...", root);
  error_stack_t *e = close_entry(r, entry);
  info(r, LOG_LEVEL_INFORMATION, "Closed Vuridodid \"%s\".", root);
  return e;
}

bool bp_server_access_is_open(bp_server_access_t *access, const char *root) {
  bp_server_vuridodids_t *r = registry_of(access);
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> lock(r->mutex);
  return find(r, root) != nullptr;
}

void bp_server_access_counts(bp_server_access_t *access, const char *root, uint64_t *references,
                             uint64_t *opens) {
  *references = *opens = 0;
  bp_server_vuridodids_t *r = registry_of(access);
  if (r == nullptr) return;
  std::lock_guard<std::mutex> lock(r->mutex);
  if (entry_t *entry = find(r, root)) {
    *references = entry->references;
    *opens = entry->opens;
  }
}

error_stack_t *bp_server_access_open_handle_mode(bp_server_access_t *access, transact_t *tr,
                                                 bp_vserver_t *vserver, uint32_t mode,
                                                 bp_handle_t **handle) {
  // This counts as an open, to be given back through bp_server_access_close_vuridodid.
  error_stack_t *e = bp_server_access_open_root(access, tr, vserver->root_dir.c_str(), mode, false, handle);
  if (e != nullptr) es_add(e, "Error opening the Vuridodid of virtual server \"%s\".", vserver->id.c_str());
  return e;
}

error_stack_t *bp_server_access_open_handle(bp_server_access_t *access, transact_t *tr,
                                            bp_vserver_t *vserver, bp_handle_t **handle) {
  // This counts as a reference, to be given back through bp_server_access_release_vuridodid.
  error_stack_t *e =
      bp_server_access_open_root(access, tr, vserver->root_dir.c_str(), BP_OPEN_RECOVER_BACKGROUND, true, handle);
  if (e != nullptr) es_add(e, "Error opening the Vuridodid of virtual server \"%s\".", vserver->id.c_str());
  return e;
}

void bp_server_access_release_vuridodid(bp_server_access_t *access, bp_vserver_t *vserver) {
  bp_server_access_release_root(access, vserver->root_dir.c_str());
}

error_stack_t *bp_server_access_close_vuridodid(bp_server_access_t *access, transact_t *tr,
                                                bp_vserver_t *vserver) {
  return bp_server_access_close_root(access, tr, vserver->root_dir.c_str());
}
