// bp_server_registry: the server access's registry of Vuridodids opened
// for its virtual servers, each with a reference count, over the store seam. The
// Open transaction opens a virtual server's Vuridodid without counting;
// TransactionStart counts a reference and TransactionFinish releases it;
// Close closes the Vuridodid once nothing refers to it (and returns the
// close's error).
//
// Callers may rely on: every operation may come from any connection's
// thread (one mutex guards the registry); handles stay valid until the
// Close that frees them.
#pragma once

#include <cstdint>

struct bp_handle_t;
struct bp_local_store_ops_t;
struct bp_vserver_t;
struct error_stack_t;
struct log_t;
struct transact_t;
struct bp_server_access_t;

// A server access (handle/bp_server_access.h) with a registry and no
// segment operations.
bp_server_access_t *bp_server_access_create(const bp_local_store_ops_t *ops, void *context,
                                            log_t *log);
// Closes every Vuridodid still open and frees the access; the first
// close error, if any.
error_stack_t *bp_server_access_destroy(bp_server_access_t *access);

error_stack_t *bp_server_access_open_handle_mode(bp_server_access_t *access, transact_t *tr,
                                                 bp_vserver_t *vserver, uint32_t mode,
                                                 bp_handle_t **handle);
error_stack_t *bp_server_access_close_vuridodid(bp_server_access_t *access, transact_t *tr,
                                                bp_vserver_t *vserver);
error_stack_t *bp_server_access_open_handle(bp_server_access_t *access, transact_t *tr,
                                            bp_vserver_t *vserver, bp_handle_t **handle);
void bp_server_access_release_vuridodid(bp_server_access_t *access, bp_vserver_t *vserver);
