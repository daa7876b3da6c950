// bp_server_registry: the server access's registry of Vuridodids, the one
// place a server opens its local stores. Each Vuridodid is named by its
// root directory (compared exactly) and opened once, through the store
// seam's table the registry was made with; every connection and every
// virtual server naming the same directory shares that one handle.
//
// Two counts per Vuridodid: references (sessions: TransactionStart takes
// one, TransactionFinish gives it back) and opens (connections that ran
// Open and not yet Close; the Open transaction itself takes no reference).
// Close gives the connection's open back and fails with 10019 while
// sessions still refer to the Vuridodid; it closes the store once neither
// count is left, and returns the close's error (the entry is gone then
// either way).
//
// Callers may rely on: every operation may come from any connection's
// thread (one mutex, "bp server access", guards the registry and is held
// across a store's open and close, so that concurrent first opens of one
// directory give one open); handles stay valid until the Close or
// close_all that frees them. A failed first open leaves nothing behind.
#pragma once

#include <cstdint>

struct bp_handle_t;
struct bp_local_store_ops_t;
struct bp_vserver_t;
struct error_stack_t;
struct log_t;
struct transact_t;
struct bp_server_access_t;

// A server access (base/bp_server_access.h) with a registry and no
// segment operations; log (borrowed, may be null) gets the opening and
// closing lines at level 4.
bp_server_access_t *bp_server_access_create(const bp_local_store_ops_t *ops, void *context,
                                            log_t *log);
// Closes every Vuridodid still open (bp_server_access_close_all) and frees
// the access; the first close error, if any.
error_stack_t *bp_server_access_destroy(bp_server_access_t *access);

// By root directory. counted: takes a reference (a session), else an open.
error_stack_t *bp_server_access_open_root(bp_server_access_t *access, transact_t *tr,
                                          const char *root_dir, uint32_t mode, bool counted,
                                          bp_handle_t **handle);
void bp_server_access_release_root(bp_server_access_t *access, const char *root_dir);
error_stack_t *bp_server_access_close_root(bp_server_access_t *access, transact_t *tr,
                                           const char *root_dir);
bool bp_server_access_is_open(bp_server_access_t *access, const char *root_dir);
// References and opens of a root (0 and 0 when not open), for reports and tests.
void bp_server_access_counts(bp_server_access_t *access, const char *root_dir, uint64_t *references,
                             uint64_t *opens);
// Closes (with save) and forgets every Vuridodid, whatever refers to it;
// the first close error, each also logged at level 8.
error_stack_t *bp_server_access_close_all(bp_server_access_t *access);

// The same for a virtual server's BPRootDir. open_handle_mode is the Open
// transaction's (an open); open_handle a session's (a reference, standard
// mode 0x3A972922).
error_stack_t *bp_server_access_open_handle_mode(bp_server_access_t *access, transact_t *tr,
                                                 bp_vserver_t *vserver, uint32_t mode,
                                                 bp_handle_t **handle);
error_stack_t *bp_server_access_close_vuridodid(bp_server_access_t *access, transact_t *tr,
                                                bp_vserver_t *vserver);
error_stack_t *bp_server_access_open_handle(bp_server_access_t *access, transact_t *tr,
                                            bp_vserver_t *vserver, bp_handle_t **handle);
void bp_server_access_release_vuridodid(bp_server_access_t *access, bp_vserver_t *vserver);
