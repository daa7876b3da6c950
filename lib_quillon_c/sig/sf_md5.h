// MD5 (RFC 1321): the signature row md5 (id 9), its compression function,
// and the one-call digests used throughout the library for records, files
// and pages that carry an MD5.
//
// Whole 64-byte blocks are hashed in place from the caller's memory; only a
// partial block is copied into the context. A context is plain data (a byte
// copy clones it) and belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct signature_table_t;
struct block_t;

// The md5 row's context; the parallel MD5 moves lanes by copying it whole.
struct sf_md5_context_t {
  uint64_t bits;         // bits in whole blocks hashed so far
  uint32_t state[4];     // chaining words A, B, C, D
  uint8_t buffer[64];    // partial block
  uint8_t buffered;      // bytes in buffer, 0..63
};

// k MD5 compressions over consecutive 64-byte blocks at data (any address),
// updating the four chaining words in place; k = 0 changes nothing.
void sf_md5_transform(uint32_t *state, const void *data, uint64_t k);

// The md5 row and its slots (also used by rows built on MD5).
const signature_table_t *sf_md5_table(void);
void sf_md5_init(void *context);
void sf_md5_block(void *context, const void *bytes, uint64_t length);
void sf_md5_retrieve(const void *context, void *out);  // 16 bytes
void sf_md5_feed_u32(sf_md5_context_t *context, uint32_t value);  // most significant byte first

void sf_md5_buffer(const void *bytes, uint64_t length, void *out);
bool sf_md5_check(const void *bytes, uint64_t length, const void *digest);
// The last 16 bytes of a block (at least 16 bytes long) are the MD5 of the
// bytes before them.
bool sf_md5_block_check(const block_t *block);
void sf_md5_block_seal(block_t *block);

// The same MD5 under the names the runtime's first half calls.
void md5_sig_init(sf_md5_context_t *context);
void md5_sig_update(sf_md5_context_t *context, const void *bytes, uint64_t length);
void md5_sig_final(const sf_md5_context_t *context, void *digest);
bool md5_sig_check(const void *bytes, uint64_t length, const void *digest);
