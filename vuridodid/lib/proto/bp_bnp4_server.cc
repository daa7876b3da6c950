// bp_bnp4_server: the target's set-up exchange.
#include "vuridodid/lib/proto/bp_bnp4_server.h"

#include <algorithm>
#include <cstdio>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/clientsv.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_server.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_server.h"
#include "vuridodid/lib/proto/bp_trans.h"

// Both outputs are stored only after the whole frame has been taken in, so a failed read leaves
// the caller's defaults (flags 0, version 2 in exchange) as they were.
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
  // The version field is read only when it fits whole. A length of 4 or 5 leaves v at 2 and uses 4
  // bytes, so 0 or 1 are skipped; a length of 10 reads both fields and skips 4. Skipping keeps the
  // channel at the start of the next command.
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

// The send error is logged and freed here, so exchange can still return the error that led to the
// cancel.
void bp_bnp4_send_cancelled(transact_t *tr, log_t *log) {
  error_stack_t *e = tr_write_str_eoc_nothrow(tr, 0, BP_BNP4_CANCELLED);
  if (e == nullptr) return;
  bp_bnp4_log(log, LOG_LEVEL_ERROR, "Unable to send the BNP4 cancel: %s", es_message(e, 0));
  es_free(e);
}

error_stack_t *bp_bnp4_write_server_configuration(transact_t *tr, uint32_t channel,
                                                  uint32_t pending_menus, uint32_t menu_count,
                                                  uint32_t header_version) {
  // The frame is 8 header bytes (command, then body length 12) and three 32-bit fields, 20 in all,
  // big-endian. A further field needs the array, the 12 and the stores changed together.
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

namespace {

// The clamp works on the signed 64-bit value before it is narrowed, so a negative or huge setting
// cannot wrap: -1 with low 0 gives 0, and 100 with high 64 gives 64.
uint32_t bounded_setting(const bp_settings_t *settings, uint32_t id, int64_t low, int64_t high) {
  int64_t v = bp_settings_get(settings, id);
  return static_cast<uint32_t>(v < low ? low : v > high ? high : v);
}

// The exchange itself; the menu server is the caller's to end.
error_stack_t *exchange(bp_session_handle_t *session, transact_t *tr, log_t *log,
                        bp_bnp4_menu_server_t **server, std::string *tag_text) {
  const bp_settings_t *settings = bp_session_handle_get_settings(session);
  // The source is told this number as it is, while the menu server is created with one more, so a
  // setting of 0 still gives the menu server 1.
  const uint32_t pending = bounded_setting(settings, BP_SETTING_BNP4_PENDING_MENU_COUNT, 0, 64);
  const uint32_t menu_count = bounded_setting(settings, BP_SETTING_BNP4_MENU_COUNT, 1, 65536);
  uint32_t flags = 0;
  uint16_t requested = 2;
  error_stack_t *e = nullptr;
  // The request is optional: with nothing waiting on the set-up channel, the exchange goes on with
  // flags 0 and version 2.
  if (tr_channel_available(tr, BP_BNP4_SETUP_CHANNEL) > 0)
    e = bp_bnp4_read_client_request(tr, BP_BNP4_SETUP_CHANNEL, &flags, &requested);
  // No menu server exists yet at this point, so *server stays null and bp_bnp4_server_run has none
  // to end.
  if (e != nullptr) {
    bp_bnp4_send_cancelled(tr, log);
    return e;
  }
  // The lower of the two versions wins; it selects the menu server's behaviour and the reply types
  // of the tag server.
  const uint32_t version = std::min<uint32_t>(requested, BP_BNP4_VERSION);
  bp_bnp4_log(log, LOG_LEVEL_DEBUG, "BNP4 version %u.", version);
  *server = bp_bnp4_menu_server_create(session, tr_observe(tr), pending + 1, menu_count, flags, version);
  e = bp_bnp4_send_version(tr, version);
  if (e == nullptr) e = tr_reset_channel(tr, 0);
  if (e == nullptr)
    e = bp_bnp4_write_server_configuration(tr, BP_BNP4_SETUP_CHANNEL, pending, menu_count,
                                           BP_BNP4_DEFAULT_HEADER_VERSION);
  bool corrupt = false;
  while (e == nullptr) {
    e = ms_check_terminate();
    if (e != nullptr) break;
    // Waiting is right only when neither channel has work in hand. The EOT test sits inside for
    // the same reason: input that came before the EOT is still served, and only an EOT with
    // nothing left to serve is an error.
    if (!bp_bnp4_menu_server_ready(*server, tr) && tr_channel_available(tr, BP_BNP4_TAG_CHANNEL) == 0) {
      if (tr_eot_received(tr)) {
        e = bp_bnp4_error("Unexpected EOC");
        break;
      }
      bool received = false;
      e = tr_poll_input(tr, bp_bnp4_poll_limit_us(tr), &received);
      // A poll that ends without input and without an error is turned into a time-out, which keeps
      // the loop from spinning on a silent source.
      if (e == nullptr && !received) e = es_new(ES_CODE_VD_TIMEOUT, "Timeout waiting for the BNP4 source.");
      if (e != nullptr) break;
    }
    uint64_t completed = 0;
    // Tag requests go before menus because they set corrupt, which the menu server is handed in
    // the same round. The flag is declared outside the loop, so it also holds for later rounds of
    // menus.
    e = bp_bnp4_tag_server_run(session, tr, BP_BNP4_TAG_CHANNEL, log, version, &completed, &corrupt,
                               tag_text, tr_observe(tr));
    // A completed tag request means the target now has the BLOB and no menus are needed. A "not
    // held" reply leaves completed at 0 and the loop carries on to the menus.
    if (e != nullptr || completed > 0) break;
    e = bp_bnp4_menu_server_serve(*server, tr, log, corrupt);
    if (e == nullptr && (bp_bnp4_menu_server_completed(*server) > 0 || bp_bnp4_menu_server_cancels(*server) > 0))
      break;
  }
  // After a local failure on a working connection, the source's cancel is awaited. Network and
  // protocol errors skip the wait, as does a cancel that has already come.
  if (e != nullptr && !tr_failed(tr) && es_get_code(e) != ES_CODE_VD_NETWORK &&
      es_get_code(e) != ES_CODE_VD_NET_PROTOCOL && bp_bnp4_menu_server_cancels(*server) == 0)
    e = es_merge(e, bp_bnp4_menu_server_await_cancel(*server, tr, log));
  return e;
}

}  // namespace

int bp_bnp4_server_run(bp_session_handle_t *session, transact_t *tr, log_t *log) {
  client_server_t *cs = tr_connection(tr);
  // The original value is kept so that it can be put back once the transaction has ended; 0 means
  // no limit, and only then is one set, with microseconds divided by 1000 for milliseconds.
  const uint64_t timeout = cs->read_timeout_ms;
  if (timeout == 0) cs_set_read_timeout(cs, static_cast<uint64_t>(bp_bnp4_wait_us / 1000));
  bp_bnp4_menu_server_t *server = nullptr;
  std::string tag_text;
  error_stack_t *e = exchange(session, tr, log, &server, &tag_text);
  if (server != nullptr) {
    // Without a tag request the text is still empty, so the tag for the error message comes from
    // the menu server, which must be asked before it is destroyed.
    if (tag_text.empty()) tag_text = bp_bnp4_menu_server_last_tag(server);
    bp_bnp4_menu_server_end(server, log);
    bp_bnp4_menu_server_destroy(server, log);
  }
  int result = 0;
  if (e != nullptr) {
    if (tag_text.empty()) es_add(e, "Failed to replicate.");
    else es_add(e, "Failed to replicate BLOB %s.", tag_text.c_str());
    bp_trans_log_and_free(log, e);
    result = 2;
  }
  // The transaction's end, still under the exchange's read time-out: a
  // source that never sends its EOT fails the connection, not the thread.
  error_stack_t *end = bp_trans_client_guard(tr, [&](error_stack_t **) -> error_stack_t * {
    // A failed transaction is left alone. Otherwise the source's remaining input is drained up to
    // its EOT before this side sends its own and ends the transaction.
    if (!tr_failed(tr)) {
      tr_receive_until_eot(tr);
      tr_send_eot(tr);
      tr_end(tr);
    }
    return nullptr;
  });
  cs_set_read_timeout(cs, timeout);
  if (end != nullptr) {
    bp_trans_log_and_free(log, end);
    result = 2;
  }
  // A transaction that failed without handing back an error still counts as a failure.
  return tr_failed(tr) ? 2 : result;
}
