// bp_retrieve_request: asynchronous requests on a local retrieve stream. A
// request names a range of the BLOB and a stream buffer for it; the stream
// gives it a token, a worker thread of the stream fills the buffer, and the
// caller takes completed requests one at a time (in completion order) or
// cancels them. Setting 162 RetrieveStreamRequestLimit bounds the requests
// a stream holds (0 refuses every one); memory buffers made through the
// stream are charged to the budget of setting 151 RetrieveStreamBufferSize.
//
// Callers may rely on: a request handed in belongs to the stream until it
// comes back from a result; destroying the stream stops its worker and
// frees every request and buffer it still holds; a cancelled request comes
// back with error 10017.
#pragma once

#include <cstdint>

struct bp_handle_retrieve_stream_t;
struct bp_retrieve_async_t;
struct bp_server_access_t;
struct bp_stream_buffer_t;
struct error_stack_t;
struct log_t;
struct rope_t;

struct bp_retrieve_stream_request_t {
  bp_stream_buffer_t *buffer;  // owned by the request
  uint64_t blob_offset;
  uint64_t length;
  uint64_t token;        // 0 until issued
  error_stack_t *error;  // of the completed request, owned
  uint64_t result;       // bytes retrieved
  void *user_data;
};

bp_retrieve_stream_request_t *bp_retrieve_stream_request_create(bp_stream_buffer_t *buffer,
                                                                uint64_t blob_offset,
                                                                uint64_t length);
// Frees the error and the request, not the buffer.
void bp_retrieve_stream_request_destroy(bp_retrieve_stream_request_t *request);

// A buffer for a request: memory (charged to the stream's budget) or a
// named shared segment mapped through the server access.
error_stack_t *bp_handle_retrieve_stream_create_buffer(bp_handle_retrieve_stream_t *stream,
                                                       bp_server_access_t *access, uint32_t kind,
                                                       uint64_t length, uint64_t offset,
                                                       uint32_t segment_type, const rope_t *key,
                                                       bp_stream_buffer_t **buffer);
// Gives a buffer's memory back to the budget and destroys it.
void bp_handle_retrieve_stream_release_buffer(bp_handle_retrieve_stream_t *stream,
                                              bp_stream_buffer_t *buffer);
// Queues all requests or none: tokens are set on success.
error_stack_t *bp_handle_retrieve_stream_async_request(bp_handle_retrieve_stream_t *stream,
                                                       bp_retrieve_stream_request_t **requests,
                                                       uint64_t count);
// The next completed request; timeout in ms, 0xFFFFFFFF without limit.
error_stack_t *bp_handle_retrieve_stream_async_result(bp_handle_retrieve_stream_t *stream,
                                                      uint32_t timeout_ms, log_t *log,
                                                      bp_retrieve_stream_request_t **request);
error_stack_t *bp_handle_retrieve_stream_async_cancel(bp_handle_retrieve_stream_t *stream,
                                                      uint64_t token);

// The stream's asynchronous state; null is nothing to do.
void bp_retrieve_async_destroy(bp_retrieve_async_t *async, log_t *log);
