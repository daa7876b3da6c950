// bp_server_registry: the registry of opened Vuridodids.
#include "vuridodid/lib/access/bp_server_registry.h"

#include <map>
#include <mutex>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_access.h"

struct bp_server_vuridodids_t {
  const bp_local_store_ops_t *ops;
  void *context;
  log_t *log;
  std::mutex mutex;  // "bp server access"
  struct entry_t {
    bp_handle_t *handle;
    uint32_t references;
  };
  std::map<bp_vserver_t *, entry_t> open;
};

bp_server_access_t *bp_server_access_create(const bp_local_store_ops_t *ops, void *context,
                                            log_t *log) {
  auto *v = new bp_server_vuridodids_t;
  v->ops = ops;
  v->context = context;
  v->log = log;
  auto *a = new bp_server_access_t{nullptr, nullptr, v};
  return a;
}

error_stack_t *bp_server_access_destroy(bp_server_access_t *access) {
  if (access == nullptr) return nullptr;
  error_stack_t *e = nullptr;
  for (auto &item : access->vuridodids->open) e = es_merge(e, bp_handle_close_local(item.second.handle, true));
  delete access->vuridodids;
  delete access;
  return e;
}

namespace {

error_stack_t *opened(bp_server_access_t *server, bp_vserver_t *vserver, uint32_t mode,
                      bool count, bp_handle_t **handle) {
  bp_server_vuridodids_t *access = server->vuridodids;
  if (access == nullptr) return es_new(ES_CODE_VD_INTERNAL, "This server access opens no Vuridodids.");
  std::lock_guard<std::mutex> lock(access->mutex);
  auto it = access->open.find(vserver);
  if (it == access->open.end()) {
    bp_handle_t *h = nullptr;
    error_stack_t *e = bp_handle_open_local(access->ops, access->context, vserver->root_dir.c_str(), mode, &h);
    if (e != nullptr) {
      es_add(e, "Error opening the Vuridodid of virtual server \"%s\".", vserver->id.c_str());
      return e;
    }
    it = access->open.emplace(vserver, bp_server_vuridodids_t::entry_t{h, 0}).first;
  }
  if (count) it->second.references++;
  *handle = it->second.handle;
  return nullptr;
}

}  // namespace

error_stack_t *bp_server_access_open_handle_mode(bp_server_access_t *access, transact_t *,
                                                 bp_vserver_t *vserver, uint32_t mode,
                                                 bp_handle_t **handle) {
  *handle = nullptr;
  // Counted too: another connection's Close must not free a Vuridodid this
  // connection has open.
  return opened(access, vserver, mode, true, handle);
}

error_stack_t *bp_server_access_open_handle(bp_server_access_t *access, transact_t *,
                                            bp_vserver_t *vserver, bp_handle_t **handle) {
  *handle = nullptr;
  return opened(access, vserver, BP_OPEN_RECOVER_BACKGROUND, true, handle);
}

void bp_server_access_release_vuridodid(bp_server_access_t *server, bp_vserver_t *vserver) {
  bp_server_vuridodids_t *access = server->vuridodids;
  if (access == nullptr) return;
  std::lock_guard<std::mutex> lock(access->mutex);
  auto it = access->open.find(vserver);
  if (it != access->open.end() && it->second.references > 0) it->second.references--;
}

error_stack_t *bp_server_access_close_vuridodid(bp_server_access_t *server, transact_t *,
                                                bp_vserver_t *vserver) {
  bp_server_vuridodids_t *access = server->vuridodids;
  if (access == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(access->mutex);
  auto it = access->open.find(vserver);
  if (it == access->open.end()) return nullptr;
  if (it->second.references > 0) it->second.references--;
  if (it->second.references > 0) return nullptr;
  bp_handle_t *handle = it->second.handle;
  access->open.erase(it);
  error_stack_t *e = bp_handle_close_local(handle, true);
  if (e != nullptr) es_add(e, "Error closing the Vuridodid of virtual server \"%s\".", vserver->id.c_str());
  return e;
}
