// bp_trans_stream: the client half of the "StreamBLOB" transaction, which
// gives byte-stream access to one BLOB on a Vuridodid server: it opens a
// stored BLOB by tag for reading or creates a new BLOB for writing, then
// drives the transaction with one-byte commands on channel 6 until finish
// or close. The server half is bp_trans_stream_server.
//
// Commands (client sends / server answers; "chN" is channel N, integers
// big-endian):
//   1 read          ch7 u64 n                     / data on ch3, ch2 u64 count
//   2 write         ch7 u64 n, ch8 n bytes        / nothing
//   3 seek          ch7 u64 offset                / nothing
//   4 close         -                             / error on ch0/ch1, EOT
//   5 finish        -                             / create: ch4 tag; error; ch7 statistics; EOT
//   7 read to shm   (ch19 u32 type) ch12 u64 offset, ch7 u64 n, ch8 name rope / ch2 u64 count
//   8 write from shm ch7 u64 n, (ch19 type), ch12 offset, ch8 name rope / ch3 "Complete"
//   9 release shm   ch8 name rope                 / ch3 "BusyBusy", "NotFound" or "Complete"
//  10 append range  ch14 Yes/No, ch15 tag, ch18 u64 offset, ch17 u64 length / ch5 u64 count, ch6 Yes/No
//  11 tag           -                             / create: ch4 tag
//  12 statistics    -                             / create: ch7 three u64
//  13 async request ch20 u32 count, records       / ch8 u32 n, n u64 tokens, error record
//  14 async result  ch20 u32 timeout ms           / ch8 error record, record; memory: data on ch3
//  15 async cancel  ch20 u64 token                / ch8 error record
// A failing command on the server ends the transaction with its error and
// EOT; the client meets it in the EOT handling and the stream is closed.
//
// Callers may rely on: every operation returns NULL or an error stack the
// caller frees; a transport failure closes the stream (code 10021); a
// stream belongs to one thread at a time and holds the connection's
// transaction while open; a created BLOB exists only once finish has
// returned its tag, and close abandons it. The client bp_trans_stream_client_t
// is a plain view of the session (transaction, features, settings, codec);
// the stream borrows all of it.
#pragma once

#include <cstdint>

struct bp_operation_statistics_t;
struct bp_retrieve_stream_request_t;
struct bp_server_features_t;
struct bp_settings_t;
struct bp_store_options_t;
struct bp_stream_filter_options_t;
struct error_stack_t;
struct log_t;
struct rope_t;
struct transact_t;

enum : uint32_t {
  BP_TRANS_STREAM_MAGIC1 = 0xDFE17E65u,
  BP_TRANS_STREAM_MAGIC1_DEAD = 0x201E819Au,
  BP_TRANS_STREAM_MAGIC2 = 0xEF44F28Cu,
  BP_TRANS_STREAM_MAGIC2_DEAD = 0x10BB0D73u,
  BP_TRANS_STREAM_OPEN = 0,    // "OpenBLOB"
  BP_TRANS_STREAM_CREATE = 1,  // "CreateBLOB"
  BP_TRANS_STREAM_READ_ONLY = 0,
  BP_TRANS_STREAM_WRITE_ONLY = 1,
};

// What a stream needs of the client connection.
struct bp_trans_stream_client_t {
  transact_t *tr;
  const bp_server_features_t *features;  // null: none
  const bp_settings_t *settings;         // the server's, from Open
  uint32_t compression;                  // agreed link codec, 0 none
};

struct bp_trans_stream_tokens_t;

struct bp_transaction_stream_t {
  uint32_t magic1;
  transact_t *tr;
  uint32_t mode;
  uint32_t access;
  bool tag_without_close;
  bool wide_channels;  // more than 16 channels
  bool async_allowed;
  const bp_settings_t *settings;
  uint32_t tag_width;
  uint64_t position;
  uint64_t length;
  bool closed;
  bool statistics_allowed;
  bp_operation_statistics_t *statistics;
  bp_trans_stream_tokens_t *tokens;
  uint32_t magic2;
};

// buffering: 1 lets the server read ahead, 0 not. tag: null for create.
error_stack_t *bp_client_open_stream(const bp_trans_stream_client_t *client, uint32_t mode,
                                     uint32_t access, const bp_stream_filter_options_t *filter,
                                     const bp_store_options_t *options, uint32_t buffering,
                                     const uint8_t *tag, log_t *log,
                                     bp_transaction_stream_t **stream);
bool bp_trans_stream_is_closed(const bp_transaction_stream_t *stream);
uint64_t bp_trans_stream_tell(const bp_transaction_stream_t *stream);
uint64_t bp_trans_stream_get_length(const bp_transaction_stream_t *stream);
bool bp_trans_stream_is_finished(const bp_transaction_stream_t *stream);
error_stack_t *bp_trans_stream_read(bp_transaction_stream_t *stream, void *buffer, uint64_t n,
                                    uint64_t *count);
error_stack_t *bp_trans_stream_read_shared_memory(bp_transaction_stream_t *stream,
                                                  const char *segment, uint32_t segment_type,
                                                  uint64_t segment_offset, uint64_t n,
                                                  uint64_t *count);
error_stack_t *bp_trans_stream_write(bp_transaction_stream_t *stream, const void *data, uint64_t n);
error_stack_t *bp_trans_stream_write_shared_memory(bp_transaction_stream_t *stream,
                                                   const char *segment, uint32_t segment_type,
                                                   uint64_t segment_offset, uint64_t n);
error_stack_t *bp_trans_stream_seek(bp_transaction_stream_t *stream, uint64_t offset);
error_stack_t *bp_trans_stream_write_blob(bp_transaction_stream_t *stream, const uint8_t *tag,
                                          uint32_t tag_width, bool accept_corrupt,
                                          uint64_t source_offset, uint64_t length,
                                          uint64_t *count, bool *source_corrupt);
error_stack_t *bp_trans_stream_get_tag(bp_transaction_stream_t *stream, uint8_t *tag);
error_stack_t *bp_trans_stream_get_operation_statistics(bp_transaction_stream_t *stream,
                                                        bp_operation_statistics_t *stats);
error_stack_t *bp_trans_stream_release_shared_memory(bp_transaction_stream_t *stream,
                                                     const char *segment);
// Commands 13-15. Requests sent by async_request belong to the stream
// until async_result hands them back (or destroy frees them).
error_stack_t *bp_trans_stream_async_request(bp_transaction_stream_t *stream,
                                             bp_retrieve_stream_request_t **requests,
                                             uint64_t count);
error_stack_t *bp_trans_stream_async_result(bp_transaction_stream_t *stream, uint32_t timeout_ms,
                                            log_t *log, bp_retrieve_stream_request_t **request);
error_stack_t *bp_trans_stream_async_cancel(bp_transaction_stream_t *stream, uint64_t token);
// tag: tag-width bytes for a created BLOB, or null.
error_stack_t *bp_trans_stream_finish(bp_transaction_stream_t *stream, uint8_t *tag);
error_stack_t *bp_trans_stream_close(bp_transaction_stream_t *stream);
void bp_trans_stream_destroy(bp_transaction_stream_t *stream, log_t *log);

// ---- the retrieve request record (commands 13 and 14) ----------------------------
// u32 size of what follows, u32 buffer kind, u64 buffer length, buffer
// offset, BLOB offset, length, token, result; shared memory: u32 segment
// type, u32 key length, key; then an error record.
enum : uint32_t {
  BP_TRANS_RECORD_MIN = 60,
  BP_TRANS_RECORD_MAX = 1u << 20,  // larger records are refused before reading
  BP_TRANS_RECORD_KEY_MAX = 255,
};

struct bp_trans_retrieve_record_t {
  uint32_t kind;
  uint64_t buffer_length;
  uint64_t buffer_offset;
  uint64_t blob_offset;
  uint64_t length;
  uint64_t token;
  uint64_t result;
  uint32_t segment_type;
  uint32_t key_length;
  char key[BP_TRANS_RECORD_KEY_MAX + 1];
  error_stack_t *error;  // owned by the record's reader
};

// The record of a request (its token, result and error included).
void bp_trans_encode_retrieve_request(const bp_retrieve_stream_request_t *request, rope_t *out);
error_stack_t *bp_trans_write_retrieve_request(transact_t *tr, uint32_t channel,
                                               const bp_retrieve_stream_request_t *request);
// data: the bytes after the size field. Errors are code 8 or 10021.
error_stack_t *bp_trans_decode_retrieve_request(const uint8_t *data, uint64_t size,
                                                bp_trans_retrieve_record_t *record);
error_stack_t *bp_trans_read_retrieve_request(transact_t *tr, uint32_t channel,
                                              bp_trans_retrieve_record_t *record);
