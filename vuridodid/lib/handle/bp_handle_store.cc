// bp_handle_store: store-stream operations beyond plain writes, and the
// file store.
#include "vuridodid/lib/handle/bp_handle_store.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/handle/bp_client.h"
#include "vuridodid/lib/handle/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_local_store.h"
#include "vuridodid/lib/handle/bp_server_features.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"

void bp_handle_store_stream_update_link(bp_handle_store_stream_t *stream) {
  if (stream->stream != nullptr) return;
  bp_client_t *client = stream->session->client;
  stream->link_sent = bp_client_bytes_written(client) - stream->start_written;
  stream->link_received = bp_client_bytes_read(client) - stream->start_read;
}

error_stack_t *bp_handle_store_stream_shared_memory_data(bp_handle_store_stream_t *stream, log_t *,
                                                         const char *segment, uint32_t segment_id,
                                                         uint64_t offset, uint64_t length) {
  bp_handle_store_stream_check(stream);
  if (stream->stream != nullptr)
    return bp_error_not_supported("7EA3F829", "The shared memory interface is not supported in local mode.");
  if (stream->plain == nullptr)
    return bp_error_not_supported("0012AE66", "The shared memory interface is not supported in a BNP store.");
  error_stack_t *e = bp_trans_stream_write_shared_memory(stream->plain, segment, segment_id, offset, length);
  if (e != nullptr) return e;
  stream->logical_bytes += length;
  bp_handle_store_stream_update_link(stream);
  return nullptr;
}

error_stack_t *bp_handle_store_stream_attach_shared_memory(bp_handle_store_stream_t *stream,
                                                           const char *) {
  bp_handle_store_stream_check(stream);
  if (stream->stream != nullptr)
    return bp_error_not_supported("D3F35864", "The shared memory interface is not supported in local mode.");
  if (stream->plain == nullptr)
    return bp_error_not_supported("7CE3658A", "The shared memory interface is not supported in a BNP store.");
  // The server maps a segment when a write names it; nothing to attach ahead.
  return nullptr;
}

error_stack_t *bp_handle_store_stream_write_segment(bp_handle_store_stream_t *stream, log_t *log,
                                                    const void *data, uint64_t carry,
                                                    uint64_t length, bool last,
                                                    uint64_t *stored) {
  bp_handle_store_stream_check(stream);
  *stored = 0;
  if (stream->plain != nullptr) RS_ASSERT(carry == 0, "Not supported.");
  error_stack_t *e = bp_handle_store_stream_write_data(stream, log, data, carry + length, last);
  if (e == nullptr) *stored = carry + length;
  return e;
}

error_stack_t *bp_handle_store_stream_tag(bp_handle_store_stream_t *stream, log_t *log,
                                          uint8_t *tag) {
  return bp_handle_store_stream_get_tag(stream, log, tag);
}

bool bp_handle_store_stream_can_tag_and_finish(const bp_handle_store_stream_t *stream) {
  bp_handle_store_stream_check(stream);
  if (stream->stream != nullptr) return true;
  if (stream->protocol == 3) return false;
  return bp_session_handle_has_feature(stream->session, BP_SERVER_FEATURES_TAG_AND_FINISH);
}

bool bp_handle_store_stream_is_colocated(const bp_handle_store_stream_t *stream) {
  bp_handle_store_stream_check(stream);
  return stream->colocated;
}

void bp_handle_store_stream_get_link_statistics(bp_handle_store_stream_t *stream, uint64_t *out) {
  bp_handle_store_stream_check(stream);
  RS_ASSERT(stream->stream == nullptr, "Link statistics are only available on remote stores.");
  out[0] = stream->logical_bytes;
  out[1] = stream->link_zero;
  out[2] = stream->link_sent;
  out[3] = stream->link_received;
}

void bp_store_file_init(bp_store_file_t *file) {
  *file = bp_store_file_t{nullptr, 0, 0, 512, false, false};
}

error_stack_t *bp_handle_store_file(bp_session_handle_t *, log_t *, bp_statistics_t *,
                                    const bp_store_file_t *, const bp_stream_filter_options_t *,
                                    const bp_store_options_t *, bool, bool, bool, observe_t *,
                                    uint8_t *, uint64_t *stored, uint64_t *,
                                    bp_operation_statistics_t *) {
  *stored = 0;
  return es_new(ES_CODE_NOT_SUPPORTED, "Storing a file is not built yet.");
}
