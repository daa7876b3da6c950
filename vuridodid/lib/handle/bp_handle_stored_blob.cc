// bp_handle_stored_blob: stored BLOBs of a local session for senders.
#include "vuridodid/lib/handle/bp_handle_stored_blob.h"

#include "vuridodid/lib/handle/bp_handle.h"

namespace {

uint32_t tag_width(bp_session_handle_t *session) {
  return static_cast<uint32_t>(bp_session_handle_get_tag_width(session));
}

const bp_settings_t *settings(bp_session_handle_t *session) { return bp_session_handle_get_settings(session); }

error_stack_t *query_length(bp_session_handle_t *session, log_t *log, const uint8_t *tag, uint32_t width,
                            bool *exists, uint64_t *length) {
  return bp_handle_query_blob_length(session, log, tag, width, exists, length);
}

error_stack_t *open(bp_session_handle_t *session, log_t *log, const uint8_t *tag, uint32_t width, void **stream,
                    uint64_t *length) {
  bp_handle_retrieve_stream_t *r = nullptr;
  *stream = nullptr;
  error_stack_t *e = bp_handle_retrieve_stream_create(session, log, tag, width, 0, false, nullptr, &r);
  if (e != nullptr) return e;
  *stream = r;
  *length = bp_handle_retrieve_stream_get_length(r);
  return nullptr;
}

error_stack_t *read(void *stream, log_t *log, void *buffer, uint64_t n, uint64_t *count) {
  return bp_handle_retrieve_stream_read(static_cast<bp_handle_retrieve_stream_t *>(stream), log, buffer, n, count);
}

error_stack_t *close(void *stream, log_t *log) {
  return bp_handle_retrieve_stream_destroy(static_cast<bp_handle_retrieve_stream_t *>(stream), log);
}

}  // namespace

const bp_stored_blob_ops_t bp_handle_stored_blob_ops = {tag_width, settings, query_length, open, read, close};

bp_stored_blob_source_t bp_handle_stored_blob_source(bp_session_handle_t *session) {
  return {&bp_handle_stored_blob_ops, session};
}
