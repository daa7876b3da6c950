// bp_bnp4_server: the target's set-up exchange.
#include "vuridodid/lib/proto/bp_bnp4_server.h"

#include <cstdio>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/log.h"

error_stack_t *bp_bnp4_read_client_request(transact_t *tr, uint32_t channel, uint32_t *flags,
                                           uint16_t *version) {
  uint32_t command = 0, length = 0;
  error_stack_t *e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e != nullptr) return e;
  if (command != BP_BNP4_CLIENT_REQUEST) return bp_bnp4_error("Unexpected command received.");
  if (length < 4) return bp_bnp4_error("Incorrect bytes read BNP4 message.");
  uint32_t f = 0;
  uint16_t v = 2;
  e = tr_read_u32(tr, channel, &f);
  if (e == nullptr && length >= 6) e = tr_read_u16(tr, channel, &v);
  uint32_t used = length >= 6 ? 6 : 4;
  if (e == nullptr) e = bp_bnp4_skip_bytes(tr, channel, static_cast<int64_t>(length) - used);
  if (e != nullptr) return e;
  *flags = f;
  *version = v;
  return nullptr;
}

error_stack_t *bp_bnp4_send_version(transact_t *tr, uint32_t version) {
  char text[32];
  snprintf(text, sizeof text, "%s%u", BP_BNP4_ANSWER_PREFIX, version);
  return tr_write_str_eoc_nothrow(tr, 0, text);
}

void bp_bnp4_send_cancelled(transact_t *tr, log_t *log) {
  error_stack_t *e = tr_write_str_eoc_nothrow(tr, 0, BP_BNP4_CANCELLED);
  if (e == nullptr) return;
  bp_bnp4_log(log, LOG_LEVEL_ERROR, "Unable to send the BNP4 cancel: %s", es_message(e, 0));
  es_free(e);
}

error_stack_t *bp_bnp4_write_server_configuration(transact_t *tr, uint32_t channel,
                                                  uint32_t pending_menus, uint32_t menu_count,
                                                  uint32_t header_version) {
  uint8_t message[20];
  en_store_be32(message, BP_BNP4_SERVER_CONFIGURATION);
  en_store_be32(message + 4, 12);
  en_store_be32(message + 8, pending_menus);
  en_store_be32(message + 12, menu_count);
  en_store_be32(message + 16, header_version);
  error_stack_t *e = tr_write_raw(tr, channel, message, sizeof message);
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  return e;
}

error_stack_t *bp_bnp4_write_cancel_reply(transact_t *tr) {
  error_stack_t *e = bp_bnp4_write_command(tr, BP_BNP4_MENU_CHANNEL, BP_BNP4_CANCEL_REPLY, 0);
  if (e == nullptr) e = tr_flush_channel(tr, BP_BNP4_MENU_CHANNEL);
  return e;
}
