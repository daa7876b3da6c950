// bp_bnp4_client: the source side of BNP4. This part holds the set-up
// exchange: the client request (402) out, the target's answer on channel 0,
// the server configuration (401) in, and the source's cancel (301 out,
// 302 in).
//
// Callers may rely on: no wait here is unbounded: the configuration and the
// cancel reply are waited for at most the time given (the cancel:
// bp_bnp4_wait_us); a peer's bytes are refused, never asserted on.
// REQUIRES: one thread at a time per transaction.
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

enum : uint32_t {
  BP_BNP4_ANSWER_MAX = 128,           // longest channel-0 answer
  BP_BNP4_DEFAULT_PENDING_MENUS = 6,
  BP_BNP4_DEFAULT_MENU_COUNT = 1024,
  BP_BNP4_DEFAULT_HEADER_VERSION = 2,
};

#define BP_BNP4_TRANSACTION "BNP4Server"
#define BP_BNP4_ANSWER_PREFIX "BNP4Server_V"
#define BP_BNP4_CANCELLED "Cancelled"

// Writes 402 (flags, version) and flushes.
error_stack_t *bp_bnp4_write_client_request(transact_t *tr, uint32_t channel, uint32_t flags,
                                            uint16_t version);
// Waits for the end of channel 0 and interprets the answer.
error_stack_t *bp_bnp4_read_server_answer(transact_t *tr, uint32_t channel, uint16_t *version);
// Sets 6, 1024 and 2, waits up to timeout_us for a parcel and reads a 401
// from channel 6 when one is waiting.
error_stack_t *bp_bnp4_read_server_configuration(transact_t *tr, int64_t timeout_us,
                                                 uint32_t *pending_menus, uint32_t *menu_count,
                                                 uint32_t *header_version);
error_stack_t *bp_bnp4_read_configuration_message(transact_t *tr, uint32_t channel,
                                                  uint32_t *pending_menus, uint32_t *menu_count,
                                                  uint32_t *header_version);
// Writes 301 with the error (or none) on channel 4, flushes, and waits up
// to bp_bnp4_wait_us for the 302.
error_stack_t *bp_bnp4_send_cancel(transact_t *tr, error_stack_t *error);
