// bp_bnp4_server: the target side of BNP4. This part holds the set-up
// exchange: the client request (402) in, the answer on channel 0 (the
// version or "Cancelled"), the server configuration (401) and the cancel
// reply (302) out.
//
// Callers may rely on: the client request reader refuses a body shorter
// than its flags and drops what a later version appends.
// REQUIRES: one thread at a time per transaction.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_client.h"

// Reads 402: a body of 4 bytes carries the flags only and gives version 2.
error_stack_t *bp_bnp4_read_client_request(transact_t *tr, uint32_t channel, uint32_t *flags,
                                           uint16_t *version);
// "BNP4Server_V" and the version in decimal on channel 0, which it ends.
error_stack_t *bp_bnp4_send_version(transact_t *tr, uint32_t version);
// "Cancelled" on channel 0; a failure to send it is logged.
void bp_bnp4_send_cancelled(transact_t *tr, log_t *log);
// Writes 401 and flushes.
error_stack_t *bp_bnp4_write_server_configuration(transact_t *tr, uint32_t channel,
                                                  uint32_t pending_menus, uint32_t menu_count,
                                                  uint32_t header_version);
// Writes 302 (no body) on channel 4 and flushes.
error_stack_t *bp_bnp4_write_cancel_reply(transact_t *tr);

struct bp_session_handle_t;

// Serves one "BNP4Server" transaction (its name already read from channel
// 0) on a local session: the set-up exchange, then tag requests and menus
// until one BLOB is completed or cancelled, then the transaction's end
// (EOT both ways). 0 on success; 2 after logging the failure. The whole
// exchange runs under the connection's read time-out, bp_bnp4_wait_us when
// it has none, so a silent source cannot hold the thread.
int bp_bnp4_server_run(bp_session_handle_t *session, transact_t *tr, log_t *log);
