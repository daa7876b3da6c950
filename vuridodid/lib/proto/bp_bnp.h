// bp_bnp: the dispatch object of one differencing transfer, through which
// StoreBNP and replication drive a transfer without naming the protocol.
// Only BNP3 runs behind it (its sender on the source side, its receiver on
// the target side); None and BNP4 are refused with error 7.
//
// Callers may rely on: errors of the sender and receiver pass through,
// except that a resend request met while finishing is error 10021.
// Misuse (a protocol id no transfer can have) is an assertion.
// REQUIRES: one thread per object.
#pragma once

#include <cstdint>

#include "lib_quillon_c/net/transact.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"

struct bp_stored_blob_source_t;
struct bp_bnp3_sender_t;
struct bp_handle_store_parsed_t;
struct bp_session_handle_t;
struct bp_settings_t;
struct error_stack_t;
struct log_t;
struct observe_t;

enum : uint32_t {
  BP_BNP_MAGIC1 = 0xADFCB1DEu,
  BP_BNP_MAGIC2 = 0x4A169DEEu,
  BP_BNP_MAGIC1_DEAD = 0xB5E96211u,
};

struct bp_bnp_t {
  uint32_t magic1;
  uint32_t protocol;
  uint8_t version2;
  uint8_t filter;
  bp_bnp3_sender_t *sender;
  uint32_t magic2;
};

error_stack_t *bp_bnp_create(bp_bnp_version_t version, uint8_t compressed, transact_t *tr,
                             uint16_t control, uint16_t data, uint16_t error,
                             const bp_settings_t *settings,
                             const bp_settings_t *local_settings, uint64_t shift,
                             observe_t *observe, log_t *log, bp_bnp_t **out);
void bp_bnp_destroy(bp_bnp_t *bnp);
void bp_bnp_check(const bp_bnp_t *bnp);
error_stack_t *bp_bnp_send_block(bp_bnp_t *bnp, const void *data, uint64_t length);
error_stack_t *bp_bnp_send_blob(bp_bnp_t *bnp, log_t *log, const bp_stored_blob_source_t *source,
                                const uint8_t *tag, uint64_t length);
error_stack_t *bp_bnp_finish(bp_bnp_t *bnp);
error_stack_t *bp_bnp_cancel(bp_bnp_t *bnp);
bool bp_bnp_is_finished(const bp_bnp_t *bnp);
error_stack_t *bp_bnp_get_error(const bp_bnp_t *bnp);
uint64_t bp_bnp_get_byte_total(const bp_bnp_t *bnp);
void bp_bnp_reset_first_menu(bp_bnp_t *bnp);
error_stack_t *bp_bnp_receive(uint32_t protocol, log_t *log, transact_t *tr, uint16_t control,
                              uint16_t data, uint16_t error, uint8_t buffer_flag,
                              uint8_t compressed, bp_session_handle_t *session,
                              bp_handle_store_parsed_t *parsed, observe_t *observe, uint8_t *tag,
                              uint8_t *client_error);
error_stack_t *bp_bnp_refuse(uint32_t protocol, transact_t *tr, uint16_t control, uint16_t data,
                             uint16_t error, bp_session_handle_t *session,
                             bp_handle_store_parsed_t *parsed, const error_stack_t *reason);
