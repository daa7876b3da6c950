// bp_trans_transaction: the session brackets.
#include "vuridodid/lib/proto/bp_trans_transaction.h"

#include "vuridodid/lib/access/bp_server_registry.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// Runs one whole exchange for either client call: the name goes out as the only parameter, the
// reply is read to its end, and the error stack taken from it becomes the result, NULL meaning
// success.
error_stack_t *bracket(transact_t *tr, const char *name) {
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    tr_write_str(tr, 0, name);
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    tr_end(tr);
    return *held;
  });
}

// Fills *session only from NULL, so a second start gets an error and the open session stays as it
// was.
error_stack_t *start(bp_server_access_t *access, transact_t *tr, bp_vserver_t *vserver,
                     bp_session_handle_t **session) {
  if (*session != nullptr)
    return es_new(ES_CODE_VD_SESSION, "Attempt to create a handle when one is already created.");
  if (access == nullptr || vserver == nullptr)
    return es_new(ES_CODE_VD_SESSION, "No Vuridodid is selected on this connection.");
  bp_handle_t *handle = nullptr;
  error_stack_t *e = bp_server_access_open_handle(access, tr, vserver, &handle);
  if (e != nullptr) return e;
  e = bp_session_handle_create(handle, nullptr, session);
  // A successful open is paired with a release in the finish call, which skips it when *session is
  // NULL, so a failed create has to release here.
  if (e != nullptr) bp_server_access_release_vuridodid(access, vserver);
  return e;
}

}  // namespace

error_stack_t *bp_trans_transaction_start_client(transact_t *tr) {
  return bracket(tr, "TransactionStart");
}

error_stack_t *bp_trans_transaction_finish_client(transact_t *tr) {
  error_stack_t *e = bracket(tr, "TransactionFinish");
  if (e != nullptr) es_add(e, "Unable to finish the current transaction.");
  return e;
}

bool bp_trans_transaction_start_server(transact_t *tr, log_t *log, bp_server_access_t *access,
                                       bp_vserver_t *vserver, bp_session_handle_t **session) {
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    // The request is read to its end before any work, so even a refused start leaves the stream
    // ready for the reply.
    tr_receive_until_eot(tr);
    *held = start(access, tr, vserver, session);
    return bp_trans_server_reply(tr, log, held, 0, 1, 1);
  }) != 0;
}

int bp_trans_transaction_finish_server(transact_t *tr, log_t *log, bp_server_access_t *access,
                                       bp_vserver_t *vserver, bp_session_handle_t **session) {
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    tr_receive_until_eot(tr);
    // Without a session nothing is released, which keeps releases matched to successful starts.
    if (*session == nullptr) {
      *held = es_new(ES_CODE_VD_SESSION, "Attempt to destroy a handle when none is create.");
    } else {
      *held = bp_session_handle_destroy(*session, log);
      *session = nullptr;
      // Runs even when the destroy returned an error; *session is already NULL by then, so a later
      // start is not refused as a duplicate.
      bp_server_access_release_vuridodid(access, vserver);
    }
    return bp_trans_server_reply(tr, log, held, 0, 1, 0);
  });
}
