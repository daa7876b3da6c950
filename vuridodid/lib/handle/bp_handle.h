// bp_handle: Vuridodid handles and session handles, local branches. A
// local handle (access/bp_local_handle.h: the record, its open and close)
// is an opened Vuridodid reached through the store seam; a session handle on it holds one Vuridodid
// transaction of the store. The BLOB queries answer from the store.
//
// Store and retrieve streams of a local session, and the store by tag,
// forward to the seam's stream operations: a store stream writes, seeks and
// appends ranges of other BLOBs and makes its BLOB exist only at finish
// (close abandons it); a retrieve stream reads and seeks inside a stored
// BLOB and may queue asynchronous requests (bp_retrieve_request.h). A
// back end without stream operations answers error 7.
//
// A remote handle owns one client connection (bp_client.h): connect runs
// the set-up sequence, open sends Open, and its sessions and streams run
// the Vuridodid transactions on the client's transaction.
//
// Callers may rely on: a handle owns its store and settings (local) or its
// client (remote); a session handle does not own its handle. An operation
// of one kind only is an assertion on the other kind.
// REQUIRES: a handle and its sessions are used by one thread at a time.
#pragma once

#include <cstdint>

#include "vuridodid/lib/access/bp_local_handle.h"
#include "vuridodid/lib/base/bp_store_options.h"

struct bp_local_store_ops_t;
struct bp_local_stream_ops_t;
struct bp_operation_statistics_t;
struct bp_retrieve_async_t;
struct bp_settings_t;
struct observe_t;
struct error_stack_t;
struct log_t;
struct rope_t;

enum : uint32_t {
  BP_SESSION_HANDLE_MAGIC1 = 0x2C5F0E71u,
  BP_SESSION_HANDLE_MAGIC2 = 0x7D9A4B36u,
  BP_SESSION_HANDLE_LOCAL = 0x0B856030u,
  BP_SESSION_HANDLE_REMOTE = 0x0C8D50E0u,
};

struct bp_client_t;
struct bp_transaction_stream_t;
struct bp_connect_info_t;
struct bp_statistics_t;
struct log_statistics_t;
struct o_stream_t;

struct bp_bnp4_source_tools_t;
struct bp_session_handle_t {
  uint32_t magic1;
  uint32_t type;
  bp_handle_t *handle;
  void *session;
  bp_client_t *client;   // remote only, borrowed from the handle
  uint32_t protocol;     // copied from the handle at creation
  uint32_t compression;  // copied from the client at creation
  bp_bnp4_source_tools_t *bnp4_tools;  // kept between its BNP4 stores, or null
  uint32_t magic2;
};

// ---- remote handles --------------------------------------------------------------
// A remote handle with an unconnected client and a new log. A local type
// here is an assertion: local handles come from bp_handle_open_local.
bp_handle_t *bp_handle_create(uint32_t type, log_statistics_t *counters, const char *identifier,
                              o_stream_t *stream);
// The client must be disconnected. A local handle here is an assertion
// (it is closed all the same).
void bp_handle_destroy(bp_handle_t *handle);
// strict: an agreed protocol other than the requested one is error 7.
error_stack_t *bp_handle_connect(bp_handle_t *handle, bp_connect_info_t *info, bool strict);
error_stack_t *bp_handle_open(bp_handle_t *handle, uint32_t recovery_mode, uint32_t flags,
                              log_t *log);
// close false leaves a remote handle open on the server.
error_stack_t *bp_handle_close(bp_handle_t *handle, bool close, uint32_t flags, log_t *log);
error_stack_t *bp_handle_disconnect(bp_handle_t *handle);
error_stack_t *bp_handle_disconnect_without_end(bp_handle_t *handle);
// Leaves a remote handle open on the server, then disconnects: without End
// after a lost link (earlier error 10021), with End otherwise; the earlier
// error comes first.
error_stack_t *bp_handle_close_and_disconnect(bp_handle_t *handle, log_t *log,
                                              error_stack_t *earlier);
// Connects (not strict) and opens; selector 0x35F300CD asks for the
// foreground recovery. Progress lines go to out when given.
error_stack_t *bp_handle_connect_and_open(bp_handle_t *handle, bp_connect_info_t *info,
                                          uint32_t flags, uint32_t selector, log_t *log,
                                          o_stream_t *out);
void bp_handle_set_socket_option(bp_handle_t *handle, uint32_t option, uint64_t value);
error_stack_t *bp_handle_ping(bp_handle_t *handle);
uint32_t bp_handle_get_type(const bp_handle_t *handle);
log_t *bp_handle_get_log(const bp_handle_t *handle);
bp_client_t *bp_handle_get_client(const bp_handle_t *handle);
uint32_t bp_handle_get_protocol(const bp_handle_t *handle);
uint64_t bp_handle_get_tag_width(const bp_handle_t *handle);
// The name the server gave the transaction ("" when none).
const char *bp_handle_get_remote_identifier(const bp_handle_t *handle);
bp_settings_t *bp_handle_get_settings(bp_handle_t *handle);
// Appends the base directory to an empty rope.
void bp_handle_get_root_dir(bp_handle_t *handle, rope_t *rope);

error_stack_t *bp_session_handle_create(bp_handle_t *handle, log_t *log,
                                        bp_session_handle_t **session);
error_stack_t *bp_session_handle_destroy(bp_session_handle_t *session, log_t *log);
void bp_session_handle_check(const bp_session_handle_t *session);
uint32_t bp_session_handle_get_type(const bp_session_handle_t *session);
uint64_t bp_session_handle_get_tag_width(const bp_session_handle_t *session);
bp_settings_t *bp_session_handle_get_settings(const bp_session_handle_t *session);
bp_handle_t *bp_session_handle_get_handle(const bp_session_handle_t *session);
uint32_t bp_session_handle_get_protocol(const bp_session_handle_t *session);
uint32_t bp_session_handle_get_compression(const bp_session_handle_t *session);
log_t *bp_session_handle_get_log(const bp_session_handle_t *session);
// Remote only.
bp_client_t *bp_session_handle_get_client(const bp_session_handle_t *session);
bool bp_session_handle_has_feature(const bp_session_handle_t *session, uint32_t bit);
// TransactionStart / TransactionFinish on a remote session; nothing locally.
error_stack_t *bp_session_handle_start(bp_session_handle_t *session);
error_stack_t *bp_session_handle_finish(bp_session_handle_t *session);
// Local only: the Vuridodid counters (bp_statistics.h) that the server
// halves on this handle add to. A handle has none until they are set (the
// seam's back ends keep none it could reach); the caller keeps them alive.
void bp_handle_set_statistics(bp_handle_t *handle, bp_statistics_t *statistics);
// The counters of a local session's handle, or null (remote, or none set).
bp_statistics_t *bp_session_handle_get_statistics(bp_session_handle_t *session);
// Adds to a statistic of the session's Vuridodid, when its handle has them;
// a remote session is an assertion.
void bp_session_handle_add_statistics(bp_session_handle_t *session, log_t *log, uint32_t number,
                                      int64_t value);

error_stack_t *bp_handle_query_blob(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                                    uint32_t width, uint32_t *reference_count, uint64_t *length,
                                    uint32_t *value1, uint32_t *value2, uint32_t *value3,
                                    uint32_t *value4);
// The reference count (and length, attribute) by QueryBLOB on a remote session.
error_stack_t *bp_handle_query_reference_count(bp_session_handle_t *session, log_t *log,
                                               const uint8_t *tag, uint32_t width,
                                               uint32_t *reference_count, uint64_t *length,
                                               uint32_t *attribute);
error_stack_t *bp_handle_query_blob_length(bp_session_handle_t *session, log_t *log,
                                           const uint8_t *tag, uint32_t width, bool *exists,
                                           uint64_t *length);

// ---- store streams ----------------------------------------------------------------
enum : uint32_t {
  BP_HANDLE_STORE_STREAM_MAGIC1 = 0x5A0C31E7u,
  BP_HANDLE_STORE_STREAM_MAGIC2 = 0x3E91D054u,
  BP_HANDLE_RETRIEVE_STREAM_MAGIC1 = 0x47B2E90Cu,
  BP_HANDLE_RETRIEVE_STREAM_MAGIC2 = 0x19D6F3A8u,
};

struct bp_handle_store_stream_t {
  uint32_t magic1;
  bp_session_handle_t *session;
  const bp_local_stream_ops_t *ops;
  void *stream;
  bool closed;   // finished or closed: no more data
  bool failed;   // a write failed: only close and destroy remain
  bp_operation_statistics_t *stats;
  // Remote streams (exactly one of the three, or none for a local one).
  bp_transaction_stream_t *plain;  // StreamBLOB
  void *bnp3;                             // StoreBNP client
  void *bnp4;                             // BNP4 client store stream
  bool colocated;                         // data arrives in shared memory
  uint32_t protocol;                      // 0 plain, 3, 4
  uint64_t logical_bytes;                 // written by the caller
  uint64_t link_zero;                     // reported, always 0
  uint64_t link_sent;
  uint64_t link_received;
  uint64_t start_written;                 // the connection's counts at open
  uint64_t start_read;
  uint32_t magic2;
};

error_stack_t *bp_handle_store_stream_create(bp_session_handle_t *session, log_t *log,
                                             const bp_stream_filter_options_t *filter,
                                             const bp_store_options_t *options,
                                             bool skip_source_compression, bool colocated,
                                             bool use_bnp, observe_t *observe,
                                             bp_handle_store_stream_t **stream);
void bp_handle_store_stream_check(const bp_handle_store_stream_t *stream);
error_stack_t *bp_handle_store_stream_write_data(bp_handle_store_stream_t *stream, log_t *log,
                                                 const void *data, uint64_t n, bool flag);
error_stack_t *bp_handle_store_stream_write_blob(bp_handle_store_stream_t *stream, log_t *log,
                                                 const uint8_t *tag, uint32_t width,
                                                 bool accept_corrupt, uint64_t source_offset,
                                                 uint64_t length, uint64_t *count,
                                                 bool *source_corrupt);
error_stack_t *bp_handle_store_stream_seek(bp_handle_store_stream_t *stream, log_t *log,
                                           uint64_t offset);
error_stack_t *bp_handle_store_stream_tell(bp_handle_store_stream_t *stream, uint64_t *position);
error_stack_t *bp_handle_store_stream_get_length(bp_handle_store_stream_t *stream,
                                                 uint64_t *length);
error_stack_t *bp_handle_store_stream_flush(bp_handle_store_stream_t *stream, log_t *log);
error_stack_t *bp_handle_store_stream_get_tag(bp_handle_store_stream_t *stream, log_t *log,
                                              uint8_t *tag);
error_stack_t *bp_handle_store_stream_finish(bp_handle_store_stream_t *stream, log_t *log,
                                             uint8_t *tag);
error_stack_t *bp_handle_store_stream_get_operation_statistics(bp_handle_store_stream_t *stream,
                                                               bp_operation_statistics_t *stats);
bool bp_handle_store_stream_is_closed(const bp_handle_store_stream_t *stream);
// Abandons an unfinished BLOB.
error_stack_t *bp_handle_store_stream_close(bp_handle_store_stream_t *stream, log_t *log);
error_stack_t *bp_handle_store_stream_destroy(bp_handle_store_stream_t *stream, log_t *log);

// ---- retrieve streams ---------------------------------------------------------------
struct bp_handle_retrieve_stream_t {
  uint32_t magic1;
  bp_session_handle_t *session;
  const bp_local_stream_ops_t *ops;
  void *stream;
  uint64_t position;
  uint64_t length;
  bp_retrieve_async_t *async;  // made by the first asynchronous request
  bp_transaction_stream_t *remote;  // remote sessions
  bool colocated;
  uint32_t magic2;
};

error_stack_t *bp_handle_retrieve_stream_create(bp_session_handle_t *session, log_t *log,
                                                const uint8_t *tag, uint32_t width,
                                                uint32_t buffering, bool colocated,
                                                observe_t *observe,
                                                bp_handle_retrieve_stream_t **stream);
void bp_handle_retrieve_stream_check(const bp_handle_retrieve_stream_t *stream);
// Up to n bytes at the position; *count is short only at the end.
error_stack_t *bp_handle_retrieve_stream_read(bp_handle_retrieve_stream_t *stream, log_t *log,
                                              void *buffer, uint64_t n, uint64_t *count);
// The bytes the next read of up to n would give (*length of them, short
// only at the end) when the back end holds them in memory already: true
// and *bytes, which stay as they are until the next call on the stream.
// Never for remote or colocated streams or once asynchronous requests were
// made; nothing changes either way.
bool bp_handle_retrieve_stream_peek(bp_handle_retrieve_stream_t *stream, uint64_t n,
                                    const void **bytes, uint64_t *length);
// A position past the length is error 8.
error_stack_t *bp_handle_retrieve_stream_seek(bp_handle_retrieve_stream_t *stream, log_t *log,
                                              uint64_t offset);
uint64_t bp_handle_retrieve_stream_tell(const bp_handle_retrieve_stream_t *stream);
uint64_t bp_handle_retrieve_stream_get_length(const bp_handle_retrieve_stream_t *stream);
bool bp_handle_retrieve_stream_is_finished(const bp_handle_retrieve_stream_t *stream);
// Stops the asynchronous worker first (queued requests and their buffers go).
error_stack_t *bp_handle_retrieve_stream_destroy(bp_handle_retrieve_stream_t *stream, log_t *log);

// ---- store by tag -------------------------------------------------------------------
error_stack_t *bp_handle_store_parsed_tag(bp_session_handle_t *session, log_t *log,
                                          const uint8_t *tag, uint32_t width, uint32_t count,
                                          bool accept_corrupt, bool log_increment,
                                          bool defer_flush, bp_operation_statistics_t *stats);
