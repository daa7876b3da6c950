// bp_handle_store_parsed: the store-parsed handle, a new BLOB built from
// parsed blocklets on a local session (the targets of the differencing
// protocols store through it). Every operation checks the handle and
// forwards to the store seam's parsed-store operations (bp_local_store.h):
// blocklets by hash, known new or of unknown presence with data, sequences
// of them, presence queries, the BLOB's largest offset, its sequence tag,
// finish under a tag, and cancel (nothing of the BLOB remains).
//
// Callers may rely on: after a failed store call only destroy (and the
// queries) remain useful; destroy of an unfinished handle abandons the
// BLOB. A back end without parsed-store operations answers error 7.
// Remote session handles are programming errors ("Remote handle is not
// supported."). REQUIRES: one thread at a time per handle.
#pragma once

#include <cstdint>

struct bp_local_parsed_ops_t;
struct bp_operation_statistics_t;
struct bp_parsed_blocklet_t;
struct bp_session_handle_t;
struct bp_store_options_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_HANDLE_STORE_PARSED_MAGIC1 = 0xD57478D0u,
  BP_HANDLE_STORE_PARSED_MAGIC2 = 0xC3019CC1u,
  BP_HANDLE_STORE_PARSED_DEAD1 = 0x2A8B872Fu,
  BP_HANDLE_STORE_PARSED_DEAD2 = 0x3CFE633Eu,
};

struct bp_handle_store_parsed_t {
  uint32_t magic1;
  bp_session_handle_t *session;
  const bp_local_parsed_ops_t *ops;
  void *store;  // the back end's parsed store
  uint32_t magic2;
};

void bp_handle_store_parsed_check(const bp_handle_store_parsed_t *handle);

error_stack_t *bp_handle_store_parsed_create(bp_session_handle_t *session,
                                             const bp_store_options_t *options, log_t *log,
                                             bp_handle_store_parsed_t **handle);
void bp_handle_store_parsed_destroy(bp_handle_store_parsed_t *handle, log_t *log);
bool bp_handle_store_parsed_is_finished(const bp_handle_store_parsed_t *handle);
void bp_handle_store_parsed_get_operation_statistics(const bp_handle_store_parsed_t *handle,
                                                     bp_operation_statistics_t *stats);
// tag: the session's tag width of bytes.
error_stack_t *bp_handle_store_parsed_finish(bp_handle_store_parsed_t *handle, log_t *log,
                                             const uint8_t *tag);
uint64_t bp_handle_store_parsed_get_max(const bp_handle_store_parsed_t *handle);
uint64_t bp_handle_store_parsed_get_offset(const bp_handle_store_parsed_t *handle);
error_stack_t *bp_handle_store_parsed_set_offset(bp_handle_store_parsed_t *handle, log_t *log,
                                                 uint64_t offset);
error_stack_t *bp_handle_store_parsed_flush(bp_handle_store_parsed_t *handle, log_t *log);
error_stack_t *bp_handle_store_parsed_sync(bp_handle_store_parsed_t *handle, log_t *log);
// *stored false: the store does not hold it (any more); send its data.
error_stack_t *bp_handle_store_parsed_store_hash(bp_handle_store_parsed_t *handle, log_t *log,
                                                 const bp_parsed_blocklet_t *blocklet,
                                                 uint32_t cluster, bool *stored);
// A blocklet the store was found not to hold, with its data.
error_stack_t *bp_handle_store_parsed_store_blocklet(bp_handle_store_parsed_t *handle, log_t *log,
                                                     const bp_parsed_blocklet_t *blocklet);
// A blocklet with its data whose presence is not known.
error_stack_t *bp_handle_store_parsed_store_data(bp_handle_store_parsed_t *handle, log_t *log,
                                                 const bp_parsed_blocklet_t *blocklet);
// In order, stopping at the first error; count 0 is an error.
error_stack_t *bp_handle_store_parsed_store_sequence(bp_handle_store_parsed_t *handle, log_t *log,
                                                     const bp_parsed_blocklet_t *blocklets,
                                                     uint64_t count);
error_stack_t *bp_handle_store_parsed_store_sequence_unknown(bp_handle_store_parsed_t *handle,
                                                             log_t *log,
                                                             const bp_parsed_blocklet_t *blocklets,
                                                             uint64_t count);
// cluster may be null.
error_stack_t *bp_handle_store_parsed_presence(bp_handle_store_parsed_t *handle, log_t *log,
                                               const bp_parsed_blocklet_t *blocklet,
                                               bool *present, uint32_t *cluster);
// The session's tag width of bytes.
error_stack_t *bp_handle_store_parsed_sequence_tag(bp_handle_store_parsed_t *handle, log_t *log,
                                                   uint8_t *tag);
// The hash function's answer over the BLOB's bytes so far (width bytes).
error_stack_t *bp_handle_store_parsed_content_hash(bp_handle_store_parsed_t *handle, log_t *log,
                                                   uint8_t *hash, uint32_t width);
error_stack_t *bp_handle_store_parsed_cancel(bp_handle_store_parsed_t *handle, log_t *log);
bp_session_handle_t *bp_handle_store_parsed_get_session(const bp_handle_store_parsed_t *handle);
