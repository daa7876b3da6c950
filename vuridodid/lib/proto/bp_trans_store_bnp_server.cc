// bp_trans_store_bnp_server: StoreBNP, server half.
#include <cstring>
#include <vector>

#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_store_parsed.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_bnp.h"
#include "vuridodid/lib/proto/bp_bnp_helpers.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_replicate.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"

namespace {

// Answers a client's StoreBNP transaction, with the two setting numbers below steering reference
// counting and flushing. The handler first turns away sessions it cannot serve, then tries to
// settle the request by adding a reference to a BLOB that is already there. Failing that, it
// receives the blocks into a store-parsed handle, finishes the handle and sends the tag back. The
// handle is held in one variable shared with the cleanup function, which runs before the final
// reply and is also handed to the guard. Apart from network errors, the handler's outcomes go
// through store_reply, which ends the transaction.
enum : uint32_t { kUpdateReferences = 157, kDeferFlush = 153 };

// The comparison is exact and case-sensitive: "yes" or an empty text reads as false.
bool read_yes(transact_t *tr, uint32_t channel) {
  char text[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, channel, text, sizeof text);
  return strcmp(text, "Yes") == 0;
}

// The reply of the transaction (none when the client cancelled), EOT
// both ways, the transaction ended.
int store_reply(transact_t *tr, log_t *log, error_stack_t **held, bool client_cancelled) {
  // The error goes to the client before the next step logs and frees it.
  if (!client_cancelled) bp_trans_write_error_stack(tr, *held, 0, 1);
  if (*held != nullptr) {
    bp_trans_log_and_free(log, *held);
    *held = nullptr;
  }
  if (!tr->eot_sent) tr_send_eot(tr);
  // The client's EOT is awaited before tr_end, so both directions are finished when the
  // transaction ends.
  tr_receive_until_eot(tr);
  tr_end(tr);
  // 0 also after an error was reported: the client has its answer, and the connection stays in
  // use.
  return 0;
}

}  // namespace

int bp_trans_store_bnp_handler(transact_t *tr, log_t *log, bp_session_handle_t *session,
                               bool compression, uint32_t session_protocol, observe_t *observe) {
  // Volatile so that cleanup reads the pointer last stored here, also when the body is left by a
  // raised error.
  bp_handle_store_parsed_t *volatile parsed = nullptr;
  auto cleanup = [&] {
    bp_handle_store_parsed_t *p = parsed;
    if (p == nullptr) return;
    // An unfinished handle is cancelled before it is destroyed, which drops a partly received
    // BLOB; a finished one is just destroyed.
    if (!bp_handle_store_parsed_is_finished(p)) bp_trans_log_and_free(log, bp_handle_store_parsed_cancel(p, log));
    bp_handle_store_parsed_destroy(p, log);
    // Cleared so that a second cleanup call finds nothing to do.
    parsed = nullptr;
  };
  return bp_trans_server_guard(log, [&](error_stack_t **held) -> int {
    BP_LOG(log, LOG_LEVEL_DEBUG, "%s.", "StoreBNP");
    if (observe != nullptr) {
      bp_bnp_observe_start_time(observe);
      bp_bnp_observe_set(observe, bp_bnp_version_name(BP_BNP_VERSION_BNP3), BP_BNP_OBSERVE_VERSION);
    }
    // Tested before the settings and tag width are read, since both come from the session.
    if (session == nullptr) {
      *held = es_new(ES_CODE_VD_SESSION, "No session: StoreBNP needs TransactionStart first.");
      return store_reply(tr, log, held, false);
    }
    if (session_protocol != BP_BNP_VERSION_BNP3) {
      *held = es_new(ES_CODE_NOT_SUPPORTED, "%s cannot be performed using the \"%s\" differencing protocol.",
                     "StoreBNP", bp_bnp_version_is_known(session_protocol)
                                     ? bp_bnp_version_name(session_protocol) : "Unknown");
      return store_reply(tr, log, held, false);
    }
    const bp_settings_t *settings = bp_session_handle_get_settings(session);
    uint64_t width = bp_session_handle_get_tag_width(session);
    bool update = bp_settings_get(settings, kUpdateReferences) == 1;
    bp_session_handle_add_statistics(session, log, BP_STAT_TARGET_REPLICATE_COUNT, 1);
    if (compression) {
      // A peer that sent transfer bytes before its opening words is wrong.
      if (tr_channel_available(tr, 3) != 0) {
        *held = bp_bnp_protocol_error("6F4D1E20");
        return store_reply(tr, log, held, false);
      }
      tr_set_receive_compression(tr, 3);
    }
    // The byte count on channel 1 decides below what the client sent, so it is taken after the
    // sync.
    bp_trans_sync_channel(tr, 1);
    uint64_t n = tr_channel_available(tr, 1);
    uint8_t tag[32] = {0};
    int32_t references = update ? 1 : 0;
    // With a width of 32, 32 bytes are a tag, 4 bytes are the word "None", 0 bytes are no tag, and
    // 20 bytes are refused. The upper bound matches the tag buffer.
    if (n == width && width > 0 && width <= 32) {
      tr_channel_take(tr, 1, tag, width);
      char ignored[BP_TRANS_TEXT_MAX + 1];
      bp_trans_read_text(tr, 10, ignored, sizeof ignored);
      bool present = false;
      // With this setting at 2 the store is not asked, and the client is told "No".
      if (bp_settings_get(settings, BP_SETTING_BLOB_TAG) != 2) {
        bp_operation_statistics_t stats;
        // Adding a reference doubles as the presence test: success means the BLOB exists and its
        // count has already been raised by 1, or by 0 when references are not updated.
        error_stack_t *e = bp_handle_store_parsed_tag(session, log, tag, static_cast<uint32_t>(width),
                                                      update ? 1 : 0, false, true,
                                                      bp_settings_get(settings, kDeferFlush) == 1, &stats);
        // Codes 5, 6 and 7 count as "not present", so the client goes on to send the data; other
        // codes end the transaction.
        int32_t code = es_code_or_zero(e);
        if (e == nullptr) present = true;
        else if (code == 5 || code == 6 || code == 7) es_free(e);
        else *held = e;
      }
      bp_trans_write_text(tr, 2, *held != nullptr ? "Error" : present ? "Yes" : "No");
      if (present) {
        bp_bnp_observe_tag(observe, tag, width);
        bp_replicate_log_blob(nullptr, log, tr, true, !update, false, tag, nullptr, settings);
      }
      if (*held != nullptr) bp_trans_replicate_report_error(tag, width, *held);
      if (present || *held != nullptr) return store_reply(tr, log, held, false);
      // After a miss the BLOB is stored with one reference, even where the setting alone would
      // give 0.
      references = 1;
    } else if (n == 4 || n == 0) {
      tr_discard(tr, 1, n);
    } else {
      *held = es_new(ES_CODE_VD_NETWORK, "Internal reference #B129C341.");
      es_add(*held, "The server received a malformed BLOB tag.");
      return store_reply(tr, log, held, false);
    }

    bp_store_options_t options;
    bp_store_options_init(&options);
    options.check_data = 0;
    options.skip_deduplication = 0;
    options.use_blob_budget = 0;
    options.reference_count = references;
    options.skip_compression = read_yes(tr, 8);
    uint8_t compressed = read_yes(tr, 9);
    options.unfiltered = read_yes(tr, 11);
    options.skip_compaction = read_yes(tr, 12);
    uint8_t client_cancelled = 0;
    uint8_t out[32] = {0};
    bp_handle_store_parsed_t *p = nullptr;
    error_stack_t *e = bp_handle_store_parsed_create(session, &options, log, &p);
    // Published before the error is looked at, so that cleanup sees whatever handle was created.
    parsed = p;
    if (e != nullptr) {
      // The refusal goes out on the transfer's own channels, because the client expects a transfer
      // at this point.
      e = es_merge(e, bp_bnp_refuse(BP_BNP_VERSION_BNP3, tr, 3, 4, 6, session, nullptr, e));
    } else {
      e = bp_bnp_receive(BP_BNP_VERSION_BNP3, log, tr, 3, 4, 6, 1, compressed, session, p, observe,
                         out, &client_cancelled);
    }
    // Done before the finish, so data that do not match the client's tag are not stored under it.
    if (e == nullptr && !client_cancelled && bp_settings_get(settings, BP_SETTING_BLOB_TAG) == 0) {
      // The client names the BLOB by the hash of its bytes: check that name.
      uint8_t hash[32] = {0};
      e = bp_handle_store_parsed_content_hash(p, log, hash, static_cast<uint32_t>(width));
      if (e == nullptr && memcmp(hash, out, width) != 0) {
        e = bp_bnp_protocol_error("DBAF1113");
        es_add(e, "The BLOB tag does not match the hash of the stored data.");
      }
    }
    if (e == nullptr && !client_cancelled) {
      e = bp_handle_store_parsed_finish(p, log, out);
      // The tag is sent after the finish has succeeded, so its arrival on channel 5 means the BLOB
      // was stored.
      if (e == nullptr) tr_write_bytes_eoc(tr, 5, out, width);
    }
    if (e != nullptr) bp_trans_replicate_report_error(out, width, e);
    if (e == nullptr && !client_cancelled)
      bp_replicate_log_blob(nullptr, log, tr, true, references == 0, true, out, nullptr, settings);
    // After a network error no reply is attempted; 2 makes the caller drop the connection.
    if (e != nullptr && bp_error_is_network(es_get_code(e))) {
      bp_trans_log_and_free(log, e);
      cleanup();
      return 2;
    }
    *held = e;
    // Runs before the reply, so a cancelled or failed transfer is already undone when the client
    // hears the outcome.
    cleanup();
    return store_reply(tr, log, held, client_cancelled != 0);
  }, cleanup);
}
