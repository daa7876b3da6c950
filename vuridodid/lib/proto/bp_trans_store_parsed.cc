// bp_trans_store_parsed: StoreParsedTag, both halves.
#include "vuridodid/lib/proto/bp_trans_store_parsed.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

// Carries a request to add references to a stored BLOB from client to server and brings the
// outcome back. The client writes its words and ends its side before it waits, so the server can
// collect the whole request first and then check it piece by piece. The server passes the request
// to the store-parsed handle code and returns the error, preceded on success by the operation
// statistics if there are any. Both halves run under a guard and share the held error slot with
// it.
error_stack_t *bp_trans_store_parsed_tag_client(const bp_trans_stream_client_t *client,
                                                const uint8_t *tag, uint32_t tag_length,
                                                uint32_t count, bool accept_corrupt,
                                                bp_operation_statistics_t *stats) {
  transact_t *tr = client->tr;
  bool with_stats = client->features != nullptr &&
                    bp_server_features_has(client->features, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
  // Reset first, so that the statistics stay not valid on each path that does not fill them.
  bp_operation_statistics_init(stats);
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "StoreParsedTag");
    tr_write_bytes_eoc(tr, 1, tag, tag_length);
    uint8_t b[4];
    en_store_be32(b, count);
    tr_write_bytes_eoc(tr, 2, b, 4);
    bp_trans_write_text(tr, 3, accept_corrupt ? "Yes" : "No");
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    // The server's EOT has arrived, so the available count is final. Three 8-byte numbers make 24
    // bytes; fewer are ignored without an error.
    if (*held == nullptr && with_stats && tr_channel_available(tr, 2) > 23) {
      uint8_t v[24];
      tr_channel_take(tr, 2, v, 24);
      bp_operation_statistics_set(stats, en_load_be64(v), en_load_be64(v + 8), en_load_be64(v + 16));
    }
    tr_end(tr);
    return *held;
  });
}

int bp_trans_store_parsed_tag_server(transact_t *tr, log_t *log, bp_session_handle_t *session) {
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "%s.", "StoreParsedTag");
    tr_receive_until_eot(tr);
    uint8_t b[4];
    // The count is checked ahead of the session, so a malformed count gets the bare EOT even where
    // no session exists.
    if (!bp_trans_read_exact(tr, 2, b, 4)) {
      BP_LOG(log, LOG_LEVEL_SEVERE, "Error retrieving increment count.");
      tr_send_eot(tr);
      tr_end(tr);
      return 2;
    }
    uint32_t count = en_load_be32(b);
    uint8_t tag[32];
    // The width is 0 without a session, because there is no session to ask; the next test then
    // answers with the session error.
    uint64_t width = session != nullptr ? bp_session_handle_get_tag_width(session) : 0;
    if (session == nullptr) {
      *held = es_new(ES_CODE_VD_SESSION, "No session: StoreParsedTag needs TransactionStart first.");
      return bp_trans_server_reply(tr, log, held, 0, 1, 0);
    }
    // The upper bound matches the 32-byte tag buffer, and the tag must have exactly the session's
    // width.
    if (width == 0 || width > 32 || !bp_trans_read_exact(tr, 1, tag, width)) {
      BP_LOG(log, LOG_LEVEL_SEVERE, "The server received a malformed tag.");
      tr_send_eot(tr);
      tr_end(tr);
      return 2;
    }
    char text[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 3, text, sizeof text);
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    *held = bp_handle_store_parsed_tag(session, log, tag, static_cast<uint32_t>(width), count,
                                       strcmp(text, "Yes") == 0, true, true, &stats);
    // The numbers are flushed on channel 2 before the reply, as the reply ends the transaction.
    if (*held == nullptr && stats.valid) {
      uint8_t v[24];
      en_store_be64(v, stats.input_bytes);
      en_store_be64(v + 8, stats.unique_bytes_before_compression);
      en_store_be64(v + 16, stats.unique_bytes_after_compression);
      tr_write_bytes(tr, 2, v, 24);
      tr_flush_channel_raise(tr, 2);
    }
    return bp_trans_server_reply(tr, log, held, 0, 1, 0);
  });
}
