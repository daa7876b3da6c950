// bp_retrieve_parsed: a stored BLOB of a local Vuridodid blocklet by
// blocklet: its blocklets listed as parsed-blocklet records (hashes from
// the BLOB's list), and the data of chosen blocklets fetched into a
// caller's buffer through the Vuridodid's retrieve queue, at once or as a
// job to wait for later.
//
// Callers may rely on: a failed call leaves the object failed (every later
// call but destroy asserts "Attempt to continue on error."); code 6 marks
// the BLOB possibly corrupt (header flag 1); fetched records point into the
// caller's buffer and nothing past its size is written. A BLOB that keeps
// hash prefixes only (no flag 16) is listed with the full hashes and the
// lengths of its clusters (a blocklet its cluster does not hold is code
// 6); a filtered BLOB's metadata blocklets are listed with flag 0x2.
#pragma once

#include <cstdint>

struct bp_local_stream_ops_t;
struct bp_parsed_blocklet_t;
struct bp_retrieve_blocklet_t;
struct bp_retrieve_parsed_t;
struct bp_transaction_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_RETRIEVE_PARSED_MAGIC1 = 0xD5C8FCCBu,
  BP_RETRIEVE_PARSED_MAGIC2 = 0xB4EBA61Eu,
  BP_RETRIEVE_PARSED_MAGIC1_DEAD = 0x2A370334u,
  BP_RETRIEVE_PARSED_MAGIC2_DEAD = 0x4B1459E1u,
};

// A job between start and wait: 0 when nothing was started.
struct bp_retrieve_parsed_job_t {
  uint64_t number;
  bp_retrieve_blocklet_t *records;  // owned until the wait
  uint64_t count;
};

// Unless in_operation, the object runs a read operation of the
// transaction until destroy. Not found: error 5.
error_stack_t *bp_retrieve_parsed_open(bp_transaction_t *transaction, bool in_operation, const uint8_t *tag,
                                       uint64_t tag_length, int64_t group, bool report_patterns, log_t *log,
                                       bp_retrieve_parsed_t **out);
void bp_retrieve_parsed_destroy(bp_retrieve_parsed_t *parsed);
// The codecs whose blocks start_numbers decodes (rs_compress_set_t; from
// open, every one): a blocklet stored with another codec is fetched as its
// stored block, its record flagged compressed with the block's length.
void bp_retrieve_parsed_set_decompress(bp_retrieve_parsed_t *parsed, uint64_t must_decompress);
void bp_retrieve_parsed_check(const bp_retrieve_parsed_t *parsed);

uint64_t bp_retrieve_parsed_get_blocklet_position(const bp_retrieve_parsed_t *parsed);
void bp_retrieve_parsed_set_blocklet_position(bp_retrieve_parsed_t *parsed, uint64_t position);
uint64_t bp_retrieve_parsed_get_parsed_position(const bp_retrieve_parsed_t *parsed);
void bp_retrieve_parsed_set_parsed_position(bp_retrieve_parsed_t *parsed, uint64_t position);
uint64_t bp_retrieve_parsed_get_blocklet_count(const bp_retrieve_parsed_t *parsed);
bool bp_retrieve_parsed_more_blocklets(const bp_retrieve_parsed_t *parsed);
uint64_t bp_retrieve_parsed_get_length(const bp_retrieve_parsed_t *parsed);
uint32_t bp_retrieve_parsed_get_flags(const bp_retrieve_parsed_t *parsed);

// Up to n records from the parsed position (fewer when fewer are left)
// into out; *listed how many.
error_stack_t *bp_retrieve_parsed_list(bp_retrieve_parsed_t *parsed, uint64_t n, bp_parsed_blocklet_t *out,
                                       uint64_t *listed, log_t *log);
// The n blocklets from the blocklet position, those the bitmap selects
// (bit i of byte i / 8; null: all); the position moves on by n. records
// must be the BLOB's own ("Passed parsed blocklet list does not match
// BLOB list."); their data points into buffer afterwards.
error_stack_t *bp_retrieve_parsed_fetch(bp_retrieve_parsed_t *parsed, uint8_t *buffer, uint64_t size,
                                        bp_parsed_blocklet_t *records, uint64_t n, const uint8_t *bitmap,
                                        uint64_t bitmap_bits, log_t *log);
// As many of the n records as fit in buffer, in order; *count how many.
error_stack_t *bp_retrieve_parsed_fetch_list(bp_retrieve_parsed_t *parsed, uint8_t *buffer, uint64_t size,
                                             bp_parsed_blocklet_t *records, uint64_t n, uint64_t *count,
                                             log_t *log);
void bp_retrieve_parsed_start(bp_retrieve_parsed_t *parsed, uint8_t *buffer, uint64_t size,
                              bp_parsed_blocklet_t *records, uint64_t n, int64_t group,
                              bp_retrieve_parsed_job_t *job);
// *count: the blocklets the job read (0 after an error).
error_stack_t *bp_retrieve_parsed_wait(bp_retrieve_parsed_t *parsed, bp_retrieve_parsed_job_t *job, log_t *log,
                                       uint64_t *count);
bool bp_retrieve_parsed_job_active(bp_retrieve_parsed_t *parsed, const bp_retrieve_parsed_job_t *job);

// Starts reading blocklets numbers[0..n) into buffer, one after the other
// (the blocklet position stays); records[i] must be blocklet numbers[i] as
// listed. A number past the end, a record not the listed one or more data
// than size is error 8 and starts nothing. Unlike start, the job's wait
// (bp_retrieve_parsed_wait_job) may follow a failure: every started job is
// waited for before destroy. A record's compressed flag is its last
// fetch's, never the listing's: it is cleared before the read.
error_stack_t *bp_retrieve_parsed_start_numbers(bp_retrieve_parsed_t *parsed, const uint64_t *numbers,
                                                bp_parsed_blocklet_t *records, uint64_t n, uint8_t *buffer,
                                                uint64_t size, bp_retrieve_parsed_job_t *job);
error_stack_t *bp_retrieve_parsed_wait_job(bp_retrieve_parsed_t *parsed, bp_retrieve_parsed_job_t *job,
                                           log_t *log, uint64_t *count);

// The seam's blocklets_* members; their session is a transaction.
void bp_retrieve_parsed_fill_ops(bp_local_stream_ops_t *ops);
