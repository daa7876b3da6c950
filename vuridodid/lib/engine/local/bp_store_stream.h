// bp_store_stream: a new BLOB written into a local Vuridodid from a byte
// stream. Bytes go through the BLOB parser into the parsed store; writes
// may land at any offset (the gaps become holes, filled with zero pattern
// blocklets when the tag is made); segments of stored BLOBs are appended
// by reference (whole blocklets referenced at their clusters, the cut ends
// rewritten), deferred per source while the stitch table has room. A
// filtered source's metadata records go along, cut to the segment and
// moved to where it lands (by reference when the whole source goes to
// offset 0). The
// tag follows setting 7: the stream's hash, the hash of the blocklet
// hashes in offset order, or a sequence tag.
//
// Callers may rely on: nothing exists until finish; a failing call enters
// the error state (the parsed store cancelled, "Error storing BLOB."
// added), after which only destroy is allowed; writes and appends after
// the tag are error 7. One thread uses a stream.
#pragma once

#include <cstdint>

struct bp_local_stream_ops_t;
struct bp_operation_statistics_t;
struct bp_store_options_t;
struct bp_store_stream_t;
struct bp_transaction_t;
struct error_stack_t;
struct log_t;
struct rope_t;

enum : uint32_t {
  BP_STORE_STREAM_MAGIC1 = 0xD000E012u,
  BP_STORE_STREAM_MAGIC2 = 0xEF0304C0u,
  BP_STORE_STREAM_MAGIC1_DEAD = 0x2FFF1FEDu,
  BP_STORE_STREAM_MAGIC2_DEAD = 0x10FCFB3Fu,
};

// The transaction must not be in an operation (the parsed store holds one).
// filter_list may be null; shift 0 is none.
error_stack_t *bp_store_stream_create(bp_transaction_t *transaction, log_t *log, uint8_t filter_mode,
                                      const rope_t *filter_list, uint16_t shift, const bp_store_options_t *options,
                                      bp_store_stream_t **out);
// Cancels an unfinished BLOB.
void bp_store_stream_destroy(bp_store_stream_t *stream, log_t *log);
error_stack_t *bp_store_stream_write(bp_store_stream_t *stream, log_t *log, const void *data, uint64_t length);
// Without the carry buffer: data holds first the `start` bytes that the
// last direct write left unconsumed (the caller kept them; 0 the first
// time), then `length` new ones, which are shifted in place when a shift
// is set. *unconsumed is where the parser stopped: the caller keeps the
// rest and hands it in again at the front. last stores everything.
// Until a last one, nothing else may write, append, seek or make the tag.
error_stack_t *bp_store_stream_write_direct(bp_store_stream_t *stream, log_t *log, void *data, uint64_t start,
                                            uint64_t length, bool last, const uint8_t **unconsumed);
void bp_store_stream_seek(bp_store_stream_t *stream, uint64_t offset);
uint64_t bp_store_stream_tell(const bp_store_stream_t *stream);
// Length 0 appends the rest of the source from source_offset.
error_stack_t *bp_store_stream_append_blob(bp_store_stream_t *stream, log_t *log, const uint8_t *source_tag,
                                           bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                           uint64_t *appended, bool *corrupt);
// tag: the BLOB tree's tag width.
error_stack_t *bp_store_stream_get_tag(bp_store_stream_t *stream, log_t *log, uint8_t *tag);
error_stack_t *bp_store_stream_finish(bp_store_stream_t *stream, log_t *log, uint8_t *tag);
error_stack_t *bp_store_stream_cancel(bp_store_stream_t *stream, log_t *log);
error_stack_t *bp_store_stream_flush(bp_store_stream_t *stream, log_t *log);
bool bp_store_stream_is_finished(const bp_store_stream_t *stream);
void bp_store_stream_get_operation_statistics(const bp_store_stream_t *stream, bp_operation_statistics_t *out);
// The furthest byte written, stored or appended.
uint64_t bp_store_stream_get_length(const bp_store_stream_t *stream);
// Enters the error state with e (not null), cancelling the parsed store.
void bp_store_stream_fail(bp_store_stream_t *stream, log_t *log, error_stack_t *e);

// Sets the store members of a seam stream table (the session is a
// transaction); the retrieve members and add_references are left alone.
void bp_store_stream_fill_ops(bp_local_stream_ops_t *ops);
