// bp_bnp4_client: the source's set-up and cancel exchange.
#include "vuridodid/lib/proto/bp_bnp4_client.h"

#include <chrono>
#include <cstring>
#include <string>

#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// Waits for input up to timeout_us; *received false when none came. An ended
// transaction has nothing more to wait for.
error_stack_t *wait_input(transact_t *tr, int64_t timeout_us, bool *received) {
  *received = false;
  if (tr_eot_received(tr)) return nullptr;
  return tr_poll_input(tr, timeout_us, received);
}

}  // namespace

error_stack_t *bp_bnp4_write_client_request(transact_t *tr, uint32_t channel, uint32_t flags,
                                            uint16_t version) {
  error_stack_t *e = bp_bnp4_write_command(tr, channel, BP_BNP4_CLIENT_REQUEST, 6);
  if (e == nullptr) e = tr_write_u32(tr, channel, flags);
  if (e == nullptr) e = tr_write_u16(tr, channel, version);
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  return e;
}

error_stack_t *bp_bnp4_read_server_answer(transact_t *tr, uint32_t channel, uint16_t *version) {
  *version = 0;
  error_stack_t *e = tr_wait_channel_end(tr, channel);
  if (e != nullptr) return e;
  uint64_t n = tr_channel_available(tr, channel);
  if (n > BP_BNP4_ANSWER_MAX) {
    bool complete = false;
    uint64_t dropped = 0;
    es_free(tr_read_bytes(tr, channel, nullptr, n, &complete, &dropped));
    return bp_bnp4_error("Oversized command received.");
  }
  char text[BP_BNP4_ANSWER_MAX + 1];
  uint64_t got = tr_channel_take(tr, channel, text, n);
  text[got] = 0;
  text[strnlen(text, got)] = 0;
  const size_t prefix = strlen(BP_BNP4_ANSWER_PREFIX);
  if (strncmp(text, BP_BNP4_ANSWER_PREFIX, prefix) == 0) {
    const char *why = rs_string_to_u16(text + prefix, version);
    return why == nullptr ? nullptr : bp_bnp4_error("%s", why);
  }
  if (strcmp(text, BP_BNP4_CANCELLED) == 0)
    return es_new(ES_CODE_VD_CANCELLED, "BNP4 cancelled by target server");
  return bp_bnp4_error("Incompatible BNP4 version \"%s\".", text);
}

error_stack_t *bp_bnp4_read_configuration_message(transact_t *tr, uint32_t channel,
                                                  uint32_t *pending_menus, uint32_t *menu_count,
                                                  uint32_t *header_version) {
  uint32_t command = 0, length = 0;
  error_stack_t *e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e != nullptr) return e;
  if (command != BP_BNP4_SERVER_CONFIGURATION) return bp_bnp4_error("Unexpected command received.");
  if (length < 8) return bp_bnp4_error("Incorrect bytes read BNP4 message.");
  if (length > 8 && length < 12) return bp_bnp4_error("Received BNP4 server configuration is corrupt.");
  uint32_t pending = 0, count = 0, version = *header_version;
  e = tr_read_u32(tr, channel, &pending);
  if (e == nullptr) e = tr_read_u32(tr, channel, &count);
  if (e == nullptr && length >= 12) e = tr_read_u32(tr, channel, &version);
  if (e == nullptr && length > 12) e = bp_bnp4_skip_bytes(tr, channel, static_cast<int64_t>(length) - 12);
  if (e != nullptr) return e;
  *pending_menus = pending;
  *menu_count = count;
  *header_version = version;
  return nullptr;
}

error_stack_t *bp_bnp4_read_server_configuration(transact_t *tr, int64_t timeout_us,
                                                 uint32_t *pending_menus, uint32_t *menu_count,
                                                 uint32_t *header_version) {
  *pending_menus = BP_BNP4_DEFAULT_PENDING_MENUS;
  *menu_count = BP_BNP4_DEFAULT_MENU_COUNT;
  *header_version = BP_BNP4_DEFAULT_HEADER_VERSION;
  bool received = false;
  error_stack_t *e = nullptr;
  if (tr_channel_available(tr, BP_BNP4_SETUP_CHANNEL) == 0) e = wait_input(tr, timeout_us, &received);
  if (e != nullptr || tr_channel_available(tr, BP_BNP4_SETUP_CHANNEL) == 0) return e;
  return bp_bnp4_read_configuration_message(tr, BP_BNP4_SETUP_CHANNEL, pending_menus, menu_count,
                                            header_version);
}

error_stack_t *bp_bnp4_send_cancel(transact_t *tr, error_stack_t *error) {
  const uint32_t channel = BP_BNP4_MENU_CHANNEL;
  error_stack_t *e = bp_bnp4_write_command(tr, channel, BP_BNP4_CANCEL, bp_trans_error_wire_size(error));
  if (e == nullptr) e = bp_trans_write_error_code(tr, channel, error);
  if (e == nullptr) e = tr_flush_channel(tr, channel);
  // Parcels of other channels (a blocklet request still in flight) may come
  // first; the reply is waited for until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(bp_bnp4_wait_us);
  while (e == nullptr && tr_channel_available(tr, channel) == 0) {
    int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(
                       deadline - std::chrono::steady_clock::now()).count();
    bool received = false;
    if (left > 0) e = wait_input(tr, left, &received);
    if (e == nullptr && !received) {
      if (tr_eot_received(tr) || tr_channel_ended(tr, channel))
        return bp_bnp4_error("Unexpected command received.");
      return bp_bnp4_error("Timeout waiting for cancel reply.");
    }
  }
  if (e != nullptr) return e;
  uint32_t command = 0, length = 0;
  e = bp_bnp4_read_command(tr, channel, &command, &length);
  if (e == nullptr && (command != BP_BNP4_CANCEL_REPLY || length != 0))
    e = bp_bnp4_error("Unexpected command received.");
  return e;
}
