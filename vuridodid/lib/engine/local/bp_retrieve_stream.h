// bp_retrieve_stream: a stored BLOB of a local Vuridodid read back as bytes.
// Stream offsets map to the BLOB's blocklets; the Vuridodid's retrieve
// queue fetches their data from the clusters (verify, repair, one more
// try); blocklets a read uses only in part land in split buffers first.
// With buffer mode 1 short reads go through a read-ahead buffer: setting
// 151 in four windows, the three after the one read from fetched by the
// queue's workers meanwhile while the reads go on in order, and the fourth
// as well while the reader waits for the next one. A
// filtered BLOB's metadata records (taken out by the parser at store time,
// kept in metadata blocklets ahead of the data they came from) are put
// back, so the bytes read are the bytes written.
//
// Callers may rely on: a read never hands out bytes it could not fetch
// whole and checked; corrupt data (code 6) marks the BLOB possibly corrupt
// (header flag 1) and fails that read only, while any other error fails the
// stream for good ("Attempt to continue on error." from then on); on code
// 5 or 6 the BLOB is looked up again by tag and a copy not itself marked is
// read instead. read_at may be called from several threads at once, also
// beside the request thread (reads are serialised inside). The stream
// runs inside one read operation of the transaction, from create to
// destroy.
#pragma once

#include <cstdint>
#include <string>

struct bp_blob_t;
struct bp_local_stream_ops_t;
struct bp_retrieve_queue_t;
struct bp_retrieve_stream_t;
struct bp_transaction_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_RETRIEVE_STREAM_MAGIC1 = 0xD348B013u,
  BP_RETRIEVE_STREAM_MAGIC2 = 0xB0135666u,
  BP_RETRIEVE_STREAM_MAGIC1_DEAD = 0x2CB74FECu,
  BP_RETRIEVE_STREAM_MAGIC2_DEAD = 0x4FECA999u,
  BP_RETRIEVE_STREAM_DIRECT = 0,
  BP_RETRIEVE_STREAM_READ_AHEAD = 1,
};

// The transaction must not be in an operation and its Vuridodid must have
// a retrieve queue (else error 7). Not found or no references left: error
// 5. A filtered BLOB (flag 8) reads back with its metadata put back.
// buffer_mode above 1 asserts "Unknown buffer mode.". The log is the
// stream's from here to destroy (its request thread logs to it).
error_stack_t *bp_retrieve_stream_create(bp_transaction_t *transaction, log_t *log, const uint8_t *tag,
                                         uint64_t tag_length, uint32_t buffer_mode, bp_retrieve_stream_t **out);
// Stops the request thread (requests still held are freed with their
// buffers, with a Warning) and finishes the transaction's operation.
void bp_retrieve_stream_destroy(bp_retrieve_stream_t *stream);
void bp_retrieve_stream_check(const bp_retrieve_stream_t *stream);

uint64_t bp_retrieve_stream_get_position(bp_retrieve_stream_t *stream);
uint64_t bp_retrieve_stream_get_length(bp_retrieve_stream_t *stream);
bool bp_retrieve_stream_at_end(bp_retrieve_stream_t *stream);
// Bytes held in read-ahead buffers (the one read from, the windows in the
// queue and the spare ones); never above setting 151.
uint64_t bp_retrieve_stream_read_ahead_bytes(bp_retrieve_stream_t *stream);
bool bp_retrieve_stream_has_flag(bp_retrieve_stream_t *stream, uint32_t flag);

void bp_retrieve_stream_seek(bp_retrieve_stream_t *stream, log_t *log, uint64_t offset);
// At the position, which moves on by *count.
error_stack_t *bp_retrieve_stream_read(bp_retrieve_stream_t *stream, log_t *log, void *destination,
                                       uint64_t length, uint64_t *count);
// *count is short only at the BLOB's end (0 at or past it).
error_stack_t *bp_retrieve_stream_read_at(bp_retrieve_stream_t *stream, log_t *log, void *destination,
                                          uint64_t length, uint64_t offset, uint64_t *count);
// The n bytes a read_at of n from offset would give when the read-ahead
// buffer holds them and no request thread runs (see the seam's
// retrieve_peek); nothing changes.
bool bp_retrieve_stream_peek(bp_retrieve_stream_t *stream, uint64_t offset, uint64_t n,
                             const void **bytes);
// BLOBTag 0 only: the BLOB's tag against the hash of the whole stream; a
// match clears flag 1, a mismatch sets it and is error 6.
error_stack_t *bp_retrieve_stream_final_hash_check(bp_retrieve_stream_t *stream, log_t *log, const uint8_t *hash);

// ---- Asynchronous requests, served in issue order by the stream's
// thread "retrieve_stream" (started at the first issue) and collected in
// that order. At most setting 162 RetrieveStreamRequestLimit requests are
// held at once (0, the default, refuses every issue).
struct bp_stream_buffer_t;

enum : uint32_t {
  BP_RETRIEVE_REQUEST_MAGIC1 = 0xBBD6FB06u,
  BP_RETRIEVE_REQUEST_MAGIC2 = 0x7F0BB463u,
  BP_RETRIEVE_REQUEST_MAGIC1_DEAD = 0x442904F9u,
  BP_RETRIEVE_REQUEST_MAGIC2_DEAD = 0x80F44B9Cu,
};

// length bytes at offset into the buffer (at its offset); result is the
// count read, error the request's own (owned, null when none).
struct bp_local_retrieve_request_t {
  uint32_t magic1;
  bp_stream_buffer_t *buffer;
  uint64_t offset;
  uint64_t length;
  uint64_t token;
  error_stack_t *error;
  uint64_t result;
  void *user_data;
  uint32_t magic2;
};

// All fields zero.
bp_local_retrieve_request_t *bp_local_retrieve_request_create(void);
// Frees the error too, not the buffer.
void bp_local_retrieve_request_destroy(bp_local_retrieve_request_t *request);
void bp_local_retrieve_request_check(const bp_local_retrieve_request_t *request);
// Frees the error held before.
void bp_local_retrieve_request_set_error(bp_local_retrieve_request_t *request, error_stack_t *error);
// A copy, or null.
error_stack_t *bp_local_retrieve_request_get_error(const bp_local_retrieve_request_t *request);

// Queues all n or none: past the limit is error 10009 "Retrieve stream
// queue limit reached."; tokens count up from 1.
error_stack_t *bp_retrieve_stream_issue(bp_retrieve_stream_t *stream, bp_local_retrieve_request_t **requests,
                                        uint64_t n);
// The oldest served request into *out (which must be null); timeout_ms -1
// waits without limit. None within the timeout: 10032; a termination of
// the process while waiting: 10017 with the soft or hard text.
error_stack_t *bp_retrieve_stream_wait(bp_retrieve_stream_t *stream, int64_t timeout_ms,
                                       bp_local_retrieve_request_t **out);
// A request still queued comes back with error 10017; an unknown token is
// error 8; before any issue error 7.
error_stack_t *bp_retrieve_stream_cancel(bp_retrieve_stream_t *stream, uint64_t token);

// Sets the seam's retrieve_open, retrieve_read_at, retrieve_peek and
// retrieve_destroy;
// the session is a transaction (one stream at a time on it). The seam's
// streams read ahead (buffer mode 1): its readers go through a BLOB in
// order.
void bp_retrieve_stream_fill_ops(bp_local_stream_ops_t *ops);

// What a local retrieve opens: the BLOB (unlocked) and the Vuridodid's
// retrieve queue, with the tag in hexadecimal.
struct bp_retrieve_blob_t {
  bp_blob_t *blob;
  bp_retrieve_queue_t *queue;
  std::string hex;
};
// Refuses an analysis pool (error 7 with the reference), a tag of another
// width (8) and a Vuridodid without a queue (7); unless in_operation starts
// a read operation (finished again on failure); not found or without
// references is error 5.
error_stack_t *bp_retrieve_open_blob(bp_transaction_t *transaction, bool in_operation, const uint8_t *tag,
                                     uint64_t tag_length, const char *reference, log_t *log,
                                     bp_retrieve_blob_t *out);
// Header flag 1 set and written under a write lock of the tag.
error_stack_t *bp_retrieve_mark_corrupt(bp_blob_t *blob, log_t *log);
