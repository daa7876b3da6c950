// bp_retrieve_stream: a stored BLOB of a local Vuridodid read back as bytes.
// Stream offsets map to the BLOB's blocklets; the Vuridodid's retrieve
// queue fetches their data from the clusters (verify, repair, one more
// try); blocklets a read uses only in part land in split buffers first.
// With buffer mode 1 short reads go through a read-ahead buffer.
//
// Callers may rely on: a read never hands out bytes it could not fetch
// whole and checked; corrupt data (code 6) marks the BLOB possibly corrupt
// (header flag 1) and fails that read only, while any other error fails the
// stream for good ("Attempt to continue on error." from then on); on code
// 5 or 6 the BLOB is looked up again by tag and a copy not itself marked is
// read instead. read_at may be called from several threads at once (reads
// are serialised inside). The stream runs inside one read operation of the
// transaction, from create to destroy.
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
// 5. A filtered BLOB (flag 8) is error 7: putting metadata back is not
// built. buffer_mode above 1 asserts "Unknown buffer mode.".
error_stack_t *bp_retrieve_stream_create(bp_transaction_t *transaction, log_t *log, const uint8_t *tag,
                                         uint64_t tag_length, uint32_t buffer_mode, bp_retrieve_stream_t **out);
// Finishes the transaction's operation.
void bp_retrieve_stream_destroy(bp_retrieve_stream_t *stream);
void bp_retrieve_stream_check(const bp_retrieve_stream_t *stream);

uint64_t bp_retrieve_stream_get_position(bp_retrieve_stream_t *stream);
uint64_t bp_retrieve_stream_get_length(bp_retrieve_stream_t *stream);
bool bp_retrieve_stream_at_end(bp_retrieve_stream_t *stream);
bool bp_retrieve_stream_has_flag(bp_retrieve_stream_t *stream, uint32_t flag);

void bp_retrieve_stream_seek(bp_retrieve_stream_t *stream, log_t *log, uint64_t offset);
// At the position, which moves on by *count.
error_stack_t *bp_retrieve_stream_read(bp_retrieve_stream_t *stream, log_t *log, void *destination,
                                       uint64_t length, uint64_t *count);
// *count is short only at the BLOB's end (0 at or past it).
error_stack_t *bp_retrieve_stream_read_at(bp_retrieve_stream_t *stream, log_t *log, void *destination,
                                          uint64_t length, uint64_t offset, uint64_t *count);
// BLOBTag 0 only: the BLOB's tag against the hash of the whole stream; a
// match clears flag 1, a mismatch sets it and is error 6.
error_stack_t *bp_retrieve_stream_final_hash_check(bp_retrieve_stream_t *stream, log_t *log, const uint8_t *hash);

// Sets the seam's retrieve_open, retrieve_read_at and retrieve_destroy;
// the session is a transaction (one stream at a time on it).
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
