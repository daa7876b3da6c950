// bp_trans_query: the BLOB queries.
#include "vuridodid/lib/proto/bp_trans_query.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

// Asks a server about one BLOB by its tag and carries the answer back as fixed-size big-endian
// numbers. A client half sends the name and the tag, ends its turn, then reads the error record
// before any answer channel, because a failed request writes none of those. A server half takes
// the tag width from the session, queries the handle, writes its answers from channel 2 upwards
// and hands the error, null or not, to bp_trans_server_reply. Channel numbers and widths must stay
// equal in both halves.
const char kLength[] = "Error retrieving BLOB length.";

// The tag as the session's width demands; NULL and the bytes, or the error.
error_stack_t *read_tag(transact_t *tr, bp_session_handle_t *session, const char *reference,
                        uint8_t *tag, uint32_t *width) {
  *width = 0;
  // Without a session there is no tag width to hold channel 1 against, so this test comes before
  // the read.
  if (session == nullptr)
    return es_new(ES_CODE_VD_SESSION, "No session: the query needs TransactionStart first.");
  uint64_t w = bp_session_handle_get_tag_width(session);
  // The range test runs first so that the read cannot pass the end of the callers' 32-byte
  // buffers. *width stays 0 on failure.
  if (w == 0 || w > 32 || !bp_trans_read_exact(tr, 1, tag, w)) {
    error_stack_t *e = es_new(ES_CODE_VD_NETWORK, "Internal reference #%s.", reference);
    es_add(e, "Error retrieving BLOB tag.");
    return e;
  }
  *width = static_cast<uint32_t>(w);
  return nullptr;
}

error_stack_t *net_error(const char *text) { return es_new(ES_CODE_VD_NETWORK, "%s", text); }

}  // namespace

error_stack_t *bp_trans_query_blob_length_client(transact_t *tr, const uint8_t *tag,
                                                 uint32_t tag_length, bool *exists,
                                                 uint64_t *length) {
  *exists = false;
  *length = 0;
  return bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "QueryBLOBLength");
    tr_write_bytes_eoc(tr, 1, tag, tag_length);
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    if (*held == nullptr) {
      char answer[BP_TRANS_TEXT_MAX + 1];
      bp_trans_read_text(tr, 2, answer, sizeof answer);
      uint8_t bytes[8];
      // exists turns true only after the 8 length bytes were read, so a "Yes" with a bad channel 3
      // leaves false and 0 beside the error. An answer that is neither "Yes" nor "No" is an error
      // as well.
      if (strcmp(answer, "Yes") == 0) {
        if (bp_trans_read_exact(tr, 3, bytes, 8)) {
          *exists = true;
          *length = en_load_be64(bytes);
        } else {
          *held = net_error(kLength);
        }
      } else if (strcmp(answer, "No") != 0) {
        *held = net_error(kLength);
      }
    }
    tr_receive_until_eot(tr);
    tr_end(tr);
    return *held;
  });
}

int bp_trans_query_blob_length_server(transact_t *tr, log_t *log, bp_session_handle_t *session) {
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    tr_receive_until_eot(tr);
    uint8_t tag[32];
    uint32_t width = 0;
    *held = read_tag(tr, session, "AE3C3442", tag, &width);
    bool exists = false;
    uint64_t length = 0;
    if (*held == nullptr) *held = bp_handle_query_blob_length(session, log, tag, width, &exists, &length);
    if (*held == nullptr) {
      bp_trans_write_text(tr, 2, exists ? "Yes" : "No");
      uint8_t bytes[8];
      // Channel 3 is written after "No" too; the client does not read it in that case.
      en_store_be64(bytes, length);
      tr_write_bytes_eoc(tr, 3, bytes, 8);
    }
    return bp_trans_server_reply(tr, log, held, 0, 1, 0);
  });
}

error_stack_t *bp_trans_query_blob_client(transact_t *tr, const uint8_t *tag, uint32_t tag_length,
                                          uint32_t *reference_count, uint64_t *length,
                                          uint32_t *value1, uint32_t *value2, uint32_t *value3,
                                          uint32_t *value4) {
  uint32_t *values[4] = {value1, value2, value3, value4};
  *reference_count = 0;
  *length = 0;
  for (uint32_t *v : values) *v = 0;
  // Replies gather in locals and reach the caller only when the guard returned null. A bad length
  // after a good count therefore still leaves the caller's count at 0.
  uint32_t got[4] = {};
  volatile uint32_t count = 0;
  volatile uint64_t size = 0;
  error_stack_t *result = bp_trans_client_guard(tr, [&](error_stack_t **held) {
    bp_trans_write_text(tr, 0, "QueryBLOB");
    tr_write_bytes_eoc(tr, 1, tag, tag_length);
    tr_send_eot(tr);
    tr_receive_until_eot(tr);
    *held = bp_trans_read_error_stack(tr, 0, 1);
    uint8_t bytes[8];
    if (*held == nullptr) {
      if (!bp_trans_read_exact(tr, 2, bytes, 4)) *held = net_error("Error retrieving BLOB reference count.");
      else count = en_load_be32(bytes);
    }
    if (*held == nullptr) {
      if (!bp_trans_read_exact(tr, 3, bytes, 8)) *held = net_error(kLength);
      else size = en_load_be64(bytes);
    }
    // A value channel that does not hold 4 bytes counts as 0 and raises no error, unlike the count
    // and the length above.
    for (uint32_t i = 0; i < 4 && *held == nullptr; ++i)
      got[i] = bp_trans_read_exact(tr, 4 + i, bytes, 4) ? en_load_be32(bytes) : 0;
    tr_receive_until_eot(tr);
    tr_end(tr);
    return *held;
  });
  if (result == nullptr) {
    *reference_count = count;
    *length = size;
    for (int i = 0; i < 4; ++i) *values[i] = got[i];
  }
  return result;
}

int bp_trans_query_blob_server(transact_t *tr, log_t *log, bp_session_handle_t *session) {
  return bp_trans_server_guard(log, [&](error_stack_t **held) {
    tr_receive_until_eot(tr);
    uint8_t tag[32];
    uint32_t width = 0;
    *held = read_tag(tr, session, "CDD74710", tag, &width);
    uint32_t count = 0, v[4] = {};
    uint64_t length = 0;
    if (*held == nullptr)
      *held = bp_handle_query_blob(session, log, tag, width, &count, &length, &v[0], &v[1], &v[2], &v[3]);
    if (*held == nullptr) {
      uint8_t bytes[8];
      // The count takes 4 bytes, the length 8, and the values 4 each on channels 4 to 7. A count
      // of 3 goes out as 00 00 00 03.
      en_store_be32(bytes, count);
      tr_write_bytes_eoc(tr, 2, bytes, 4);
      en_store_be64(bytes, length);
      tr_write_bytes_eoc(tr, 3, bytes, 8);
      for (uint32_t i = 0; i < 4; ++i) {
        en_store_be32(bytes, v[i]);
        tr_write_bytes_eoc(tr, 4 + i, bytes, 4);
      }
    }
    return bp_trans_server_reply(tr, log, held, 0, 1, 0);
  });
}
