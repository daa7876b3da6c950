// bp_trans_ping: Ping, both halves.
#include "vuridodid/lib/proto/bp_trans_ping.h"

#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/proto/bp_trans.h"

// Makes a round trip without a payload: the client names the transaction and ends its turn, and
// the server answers with an error record that is null while no cancel is pending.
error_stack_t *bp_trans_ping_client(transact_t *tr) {
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "Ping");
    tr_send_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    tr_receive_until_eot(tr);
    tr_end(tr);
    return *held;
  });
}

int bp_trans_ping_server(transact_t *tr, log_t *log) {
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    tr_receive_until_eot(tr);
    BP_LOG(log, LOG_LEVEL_DEBUG, "Ping.");
    *held = bp_check_cancel();
    // The record is written even when null, because the client half reads one on every ping.
    bp_trans_write_error_stack(tr, *held, 0, 1);
    if (*held != nullptr) {
      // The caller drops the connection; no EOT follows.
      bp_trans_log_and_free(log, *held);
      *held = nullptr;
      return 1;
    }
    tr_send_eot(tr);
    tr_end(tr);
    return 0;
  });
}
