// bp_trans_transaction: TransactionStart and TransactionFinish, both
// halves: the server opens a handle on the connection's Vuridodid and a
// session handle for it, and destroys them again. At most one session
// handle per connection; the variable belongs to the caller's connection
// state.
#pragma once

struct bp_server_access_t;
struct bp_session_handle_t;
struct bp_vserver_t;
struct error_stack_t;
struct log_t;
struct transact_t;

error_stack_t *bp_trans_transaction_start_client(transact_t *tr);
error_stack_t *bp_trans_transaction_finish_client(transact_t *tr);
// True when the start failed.
bool bp_trans_transaction_start_server(transact_t *tr, log_t *log, bp_server_access_t *access,
                                       bp_vserver_t *vserver, bp_session_handle_t **session);
int bp_trans_transaction_finish_server(transact_t *tr, log_t *log, bp_server_access_t *access,
                                       bp_vserver_t *vserver, bp_session_handle_t **session);
