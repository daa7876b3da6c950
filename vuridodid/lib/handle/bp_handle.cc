// bp_handle: local handles and session handles over the store seam.
#include "vuridodid/lib/handle/bp_handle.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/handle/bp_local_store.h"
#include "vuridodid/lib/handle/bp_error.h"
#include "vuridodid/lib/handle/bp_retrieve_request.h"
#include "vuridodid/lib/handle/bp_settings.h"
#include "vuridodid/lib/handle/bp_statistics.h"

void bp_handle_check(const bp_handle_t *handle) {
  RS_ASSERT(handle != nullptr, "NULL handle.");
  if (handle == nullptr) return;
  RS_ASSERT(handle->magic1 == BP_HANDLE_MAGIC1, "Magic 1.");
  RS_ASSERT(handle->magic2 == BP_HANDLE_MAGIC2, "Magic 2.");
}

error_stack_t *bp_handle_open_local(const bp_local_store_ops_t *ops, void *context,
                                    const char *root_dir, uint32_t mode, bp_handle_t **handle) {
  *handle = nullptr;
  void *store = nullptr;
  error_stack_t *e = ops->open(context, root_dir, mode, &store);
  if (e != nullptr) return e;
  auto *h = static_cast<bp_handle_t *>(mem_alloc(sizeof(bp_handle_t)));
  h->magic1 = BP_HANDLE_MAGIC1;
  h->ops = ops;
  h->context = context;
  h->store = store;
  h->root_dir = rope_create_str(root_dir);
  h->settings = bp_settings_create();
  ops->get_settings(store, h->settings);
  h->magic2 = BP_HANDLE_MAGIC2;
  *handle = h;
  return nullptr;
}

void bp_handle_close(bp_handle_t *handle) {
  if (handle == nullptr) return;
  bp_handle_check(handle);
  handle->ops->close(handle->context, handle->store);
  rope_destroy(handle->root_dir);
  bp_settings_destroy(handle->settings);
  handle->magic1 = ~BP_HANDLE_MAGIC1;
  handle->magic2 = ~BP_HANDLE_MAGIC2;
  mem_free(handle);
}

bp_settings_t *bp_handle_get_settings(bp_handle_t *handle) {
  bp_handle_check(handle);
  return handle->settings;
}

void bp_handle_get_root_dir(bp_handle_t *handle, rope_t *rope) {
  bp_handle_check(handle);
  rope_append_rope(rope, handle->root_dir);
}

void bp_session_handle_check(const bp_session_handle_t *session) {
  RS_ASSERT(session != nullptr, "NULL session handle.");
  if (session == nullptr) return;
  RS_ASSERT(session->magic1 == BP_SESSION_HANDLE_MAGIC1, "Magic 1.");
  RS_ASSERT(session->magic2 == BP_SESSION_HANDLE_MAGIC2, "Magic 2.");
}

namespace {

// The local branch of a session operation.
bp_handle_t *local(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  RS_ASSERT(session->type == BP_SESSION_HANDLE_LOCAL, "Remote handle is not supported.");
  return session->handle;
}

}  // namespace

error_stack_t *bp_session_handle_create(bp_handle_t *handle, log_t *, bp_session_handle_t **session) {
  *session = nullptr;
  bp_handle_check(handle);
  void *s = nullptr;
  error_stack_t *e = handle->ops->session_start(handle->store, &s);
  if (e != nullptr) return e;
  auto *sh = static_cast<bp_session_handle_t *>(mem_alloc(sizeof(bp_session_handle_t)));
  sh->magic1 = BP_SESSION_HANDLE_MAGIC1;
  sh->type = BP_SESSION_HANDLE_LOCAL;
  sh->handle = handle;
  sh->session = s;
  sh->magic2 = BP_SESSION_HANDLE_MAGIC2;
  *session = sh;
  return nullptr;
}

error_stack_t *bp_session_handle_destroy(bp_session_handle_t *session, log_t *) {
  if (session == nullptr) return nullptr;
  bp_handle_t *handle = local(session);
  error_stack_t *e = handle->ops->session_finish(handle->store, session->session);
  session->magic1 = ~BP_SESSION_HANDLE_MAGIC1;
  session->magic2 = ~BP_SESSION_HANDLE_MAGIC2;
  mem_free(session);
  return e;
}

uint32_t bp_session_handle_get_type(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  return session->type;
}

uint64_t bp_session_handle_get_tag_width(const bp_session_handle_t *session) {
  return bp_settings_get_tag_width(local(session)->settings);
}

bp_settings_t *bp_session_handle_get_settings(const bp_session_handle_t *session) {
  return local(session)->settings;
}

error_stack_t *bp_handle_query_blob(bp_session_handle_t *session, log_t *, const uint8_t *tag,
                                    uint32_t width, uint32_t *reference_count, uint64_t *length,
                                    uint32_t *value1, uint32_t *value2, uint32_t *value3,
                                    uint32_t *value4) {
  bp_handle_t *handle = local(session);
  uint32_t values[4] = {};
  *reference_count = 0;
  *length = 0;
  error_stack_t *e = handle->ops->query_blob(handle->store, tag, width, reference_count, length, values);
  *value1 = values[0];
  *value2 = values[1];
  *value3 = values[2];
  *value4 = values[3];
  return e;
}

error_stack_t *bp_handle_query_blob_length(bp_session_handle_t *session, log_t *,
                                           const uint8_t *tag, uint32_t width, bool *exists,
                                           uint64_t *length) {
  bp_handle_t *handle = local(session);
  *exists = false;
  *length = 0;
  return handle->ops->query_blob_length(handle->store, tag, width, exists, length);
}

// ---- streams ------------------------------------------------------------------------------

void bp_stream_filter_options_init(bp_stream_filter_options_t *options) {
  options->filter_mode = 1;
  options->filter_list = nullptr;
  options->shift = 0;
}

void bp_store_options_init(bp_store_options_t *options) {
  *options = bp_store_options_t{0, 0, 0, 0, 1, 1, 1};
}

namespace {

const bp_local_stream_ops_t *stream_ops(const bp_session_handle_t *session) {
  return local(session)->ops->streams;
}

error_stack_t *no_streams() {
  return bp_error_not_supported("5E1A07C2", "The Vuridodid's store has no streams.");
}

void check_store(const bp_handle_store_stream_t *stream) {
  RS_ASSERT(stream != nullptr, "NULL.");
  if (stream == nullptr) return;
  RS_ASSERT(stream->magic1 == BP_HANDLE_STORE_STREAM_MAGIC1, "Mag1.");
  RS_ASSERT(stream->magic2 == BP_HANDLE_STORE_STREAM_MAGIC2, "Mag2.");
}

void check_retrieve(const bp_handle_retrieve_stream_t *stream) {
  RS_ASSERT(stream != nullptr, "NULL.");
  if (stream == nullptr) return;
  RS_ASSERT(stream->magic1 == BP_HANDLE_RETRIEVE_STREAM_MAGIC1, "Mag1.");
  RS_ASSERT(stream->magic2 == BP_HANDLE_RETRIEVE_STREAM_MAGIC2, "Mag2.");
}

// Writes, appends and seeks need a stream still taking data.
error_stack_t *writable(bp_handle_store_stream_t *stream) {
  check_store(stream);
  if (stream->failed) return es_new(ES_CODE_INTERNAL, "The store stream failed earlier.");
  if (stream->closed) return es_new(ES_CODE_NOT_SUPPORTED, "The store stream is closed.");
  return nullptr;
}

error_stack_t *failing(bp_handle_store_stream_t *stream, error_stack_t *e) {
  if (e != nullptr) stream->failed = true;
  return e;
}

}  // namespace

error_stack_t *bp_handle_store_stream_create(bp_session_handle_t *session, log_t *,
                                             const bp_stream_filter_options_t *filter,
                                             const bp_store_options_t *options, bool, bool, bool,
                                             observe_t *, bp_handle_store_stream_t **stream) {
  *stream = nullptr;
  const bp_local_stream_ops_t *ops = stream_ops(session);
  if (ops == nullptr) return no_streams();
  void *s = nullptr;
  error_stack_t *e = ops->store_create(session->session, filter, options, &s);
  if (e != nullptr) return e;
  auto *h = new bp_handle_store_stream_t{BP_HANDLE_STORE_STREAM_MAGIC1, session, ops, s, false, false,
                                         new bp_operation_statistics_t, BP_HANDLE_STORE_STREAM_MAGIC2};
  bp_operation_statistics_init(h->stats);
  *stream = h;
  return nullptr;
}

error_stack_t *bp_handle_store_stream_write_data(bp_handle_store_stream_t *stream, log_t *,
                                                 const void *data, uint64_t n, bool) {
  error_stack_t *e = writable(stream);
  if (e != nullptr || n == 0) return e;
  return failing(stream, stream->ops->store_write(stream->stream, data, n));
}

error_stack_t *bp_handle_store_stream_write_blob(bp_handle_store_stream_t *stream, log_t *,
                                                 const uint8_t *tag, uint32_t width,
                                                 bool accept_corrupt, uint64_t source_offset,
                                                 uint64_t length, uint64_t *count,
                                                 bool *source_corrupt) {
  *count = 0;
  *source_corrupt = false;
  error_stack_t *e = writable(stream);
  if (e != nullptr) return e;
  return failing(stream, stream->ops->store_write_blob(stream->stream, tag, width, accept_corrupt,
                                                       source_offset, length, count,
                                                       source_corrupt));
}

error_stack_t *bp_handle_store_stream_seek(bp_handle_store_stream_t *stream, log_t *,
                                           uint64_t offset) {
  error_stack_t *e = writable(stream);
  if (e != nullptr) return e;
  return failing(stream, stream->ops->store_seek(stream->stream, offset));
}

error_stack_t *bp_handle_store_stream_tell(bp_handle_store_stream_t *stream, uint64_t *position) {
  check_store(stream);
  uint64_t length = 0;
  stream->ops->store_where(stream->stream, position, &length);
  return nullptr;
}

error_stack_t *bp_handle_store_stream_get_length(bp_handle_store_stream_t *stream,
                                                 uint64_t *length) {
  check_store(stream);
  uint64_t position = 0;
  stream->ops->store_where(stream->stream, &position, length);
  return nullptr;
}

error_stack_t *bp_handle_store_stream_flush(bp_handle_store_stream_t *stream, log_t *) {
  check_store(stream);
  return nullptr;
}

error_stack_t *bp_handle_store_stream_get_tag(bp_handle_store_stream_t *stream, log_t *,
                                              uint8_t *tag) {
  check_store(stream);
  if (stream->failed) return es_new(ES_CODE_INTERNAL, "The store stream failed earlier.");
  return failing(stream, stream->ops->store_get_tag(stream->stream, tag));
}

error_stack_t *bp_handle_store_stream_finish(bp_handle_store_stream_t *stream, log_t *,
                                             uint8_t *tag) {
  error_stack_t *e = writable(stream);
  if (e != nullptr) return e;
  e = stream->ops->store_finish(stream->stream, tag, stream->stats);
  stream->closed = true;
  return failing(stream, e);
}

error_stack_t *bp_handle_store_stream_get_operation_statistics(bp_handle_store_stream_t *stream,
                                                               bp_operation_statistics_t *stats) {
  check_store(stream);
  bp_operation_statistics_copy(stats, stream->stats);
  return nullptr;
}

bool bp_handle_store_stream_is_closed(const bp_handle_store_stream_t *stream) {
  check_store(stream);
  return stream->closed;
}

error_stack_t *bp_handle_store_stream_close(bp_handle_store_stream_t *stream, log_t *) {
  check_store(stream);
  stream->closed = true;
  return nullptr;
}

error_stack_t *bp_handle_store_stream_destroy(bp_handle_store_stream_t *stream, log_t *) {
  if (stream == nullptr) return nullptr;
  check_store(stream);
  stream->ops->store_destroy(stream->stream);
  delete stream->stats;
  stream->magic1 = ~BP_HANDLE_STORE_STREAM_MAGIC1;
  stream->magic2 = ~BP_HANDLE_STORE_STREAM_MAGIC2;
  delete stream;
  return nullptr;
}

error_stack_t *bp_handle_retrieve_stream_create(bp_session_handle_t *session, log_t *,
                                                const uint8_t *tag, uint32_t width, uint32_t,
                                                bool, observe_t *,
                                                bp_handle_retrieve_stream_t **stream) {
  *stream = nullptr;
  const bp_local_stream_ops_t *ops = stream_ops(session);
  if (ops == nullptr) return no_streams();
  void *s = nullptr;
  uint64_t length = 0;
  error_stack_t *e = ops->retrieve_open(session->session, tag, width, &s, &length);
  if (e != nullptr) return e;
  *stream = new bp_handle_retrieve_stream_t{BP_HANDLE_RETRIEVE_STREAM_MAGIC1, session, ops, s, 0,
                                            length, nullptr, BP_HANDLE_RETRIEVE_STREAM_MAGIC2};
  return nullptr;
}

error_stack_t *bp_handle_retrieve_stream_read(bp_handle_retrieve_stream_t *stream, log_t *,
                                              void *buffer, uint64_t n, uint64_t *count) {
  check_retrieve(stream);
  *count = 0;
  if (stream->position >= stream->length || n == 0) return nullptr;
  uint64_t want = n < stream->length - stream->position ? n : stream->length - stream->position;
  error_stack_t *e = stream->ops->retrieve_read_at(stream->stream, stream->position, buffer, want, count);
  if (e == nullptr) stream->position += *count;
  return e;
}

error_stack_t *bp_handle_retrieve_stream_seek(bp_handle_retrieve_stream_t *stream, log_t *,
                                              uint64_t offset) {
  check_retrieve(stream);
  if (offset > stream->length)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Seek to %llu beyond the end of the BLOB (%llu bytes).",
                  static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(stream->length));
  stream->position = offset;
  return nullptr;
}

uint64_t bp_handle_retrieve_stream_tell(const bp_handle_retrieve_stream_t *stream) {
  check_retrieve(stream);
  return stream->position;
}

uint64_t bp_handle_retrieve_stream_get_length(const bp_handle_retrieve_stream_t *stream) {
  check_retrieve(stream);
  return stream->length;
}

bool bp_handle_retrieve_stream_is_finished(const bp_handle_retrieve_stream_t *stream) {
  check_retrieve(stream);
  return stream->position >= stream->length;
}

error_stack_t *bp_handle_retrieve_stream_destroy(bp_handle_retrieve_stream_t *stream, log_t *log) {
  if (stream == nullptr) return nullptr;
  check_retrieve(stream);
  bp_retrieve_async_destroy(stream->async, log);
  stream->ops->retrieve_destroy(stream->stream);
  stream->magic1 = ~BP_HANDLE_RETRIEVE_STREAM_MAGIC1;
  stream->magic2 = ~BP_HANDLE_RETRIEVE_STREAM_MAGIC2;
  delete stream;
  return nullptr;
}

error_stack_t *bp_handle_store_parsed_tag(bp_session_handle_t *session, log_t *,
                                          const uint8_t *tag, uint32_t width, uint32_t count,
                                          bool accept_corrupt, bool, bool,
                                          bp_operation_statistics_t *stats) {
  bp_operation_statistics_init(stats);
  const bp_local_stream_ops_t *ops = stream_ops(session);
  if (ops == nullptr) return no_streams();
  if (bp_settings_get(local(session)->settings, BP_SETTING_BLOB_TAG) == 2)
    return es_new(ES_CODE_NOT_SUPPORTED,
                  "This operation is not supported for Vuridodids using BLOB sequence tags.");
  return ops->add_references(session->session, tag, width, count, accept_corrupt, stats);
}
