// bp_blocklet_hash: the fingerprint of one blocklet, the answer of the
// Vuridodid's hash function held in a fixed 32-byte value with its width,
// and its serialised form (the width byte, then the width bytes).
//
// Callers may rely on: bytes past the width are always zero, so two hashes
// compare by width and bytes alone; the key is the first 8 bytes read as a
// little-endian u64. A hash is embedded in another record (init / finalise)
// or allocated (new / destroy). Width above 32 and bad magics are
// assertions; only bp_blocklet_hash_deserialise reads outside input, and it
// reports a short buffer or a width byte above 32 as an error stack. Plain
// values: no lock.
#pragma once

#include <cstdint>

struct error_stack_t;

enum : uint32_t {
  BP_BLOCKLET_HASH_MAG1 = 0xD1FDEAF2u,
  BP_BLOCKLET_HASH_MAG2 = 0x87B764D2u,
  BP_BLOCKLET_HASH_MAG1_DEAD = 0x2E02150Du,
  BP_BLOCKLET_HASH_MAG2_DEAD = 0x78489B2Du,
};

enum { BP_BLOCKLET_HASH_MAX_WIDTH = 32 };

struct bp_blocklet_hash_t {
  uint32_t mag1;
  uint8_t bytes[BP_BLOCKLET_HASH_MAX_WIDTH];
  uint64_t width;
  uint32_t mag2;
};

void bp_blocklet_hash_check(const bp_blocklet_hash_t *hash);

// A null bytes pointer leaves the bytes zero.
void bp_blocklet_hash_init(bp_blocklet_hash_t *hash, const void *bytes, uint64_t width);
bp_blocklet_hash_t *bp_blocklet_hash_new(const void *bytes, uint64_t width);
bp_blocklet_hash_t *bp_blocklet_hash_copy(const bp_blocklet_hash_t *hash);
void bp_blocklet_hash_set(bp_blocklet_hash_t *hash, const void *bytes, uint64_t width);
void bp_blocklet_hash_finalise(bp_blocklet_hash_t *hash);
void bp_blocklet_hash_destroy(bp_blocklet_hash_t *hash);

uint64_t bp_blocklet_hash_width(const bp_blocklet_hash_t *hash);
const uint8_t *bp_blocklet_hash_bytes(const bp_blocklet_hash_t *hash);
uint64_t bp_blocklet_hash_key(const bp_blocklet_hash_t *hash);
bool bp_blocklet_hash_equal(const bp_blocklet_hash_t *a, const bp_blocklet_hash_t *b);

// The first 8 bytes of a raw hash as a little-endian u64 (zero-padded when
// the width is below 8).
uint64_t bp_blocklet_hash_key_of(const void *bytes, uint64_t width);

uint64_t bp_blocklet_hash_serialised_size(const bp_blocklet_hash_t *hash);
// Writes the width byte and the bytes; expected_length must be width + 1.
uint64_t bp_blocklet_hash_serialise(const bp_blocklet_hash_t *hash, void *out,
                                    uint64_t expected_length);
// Initialises the hash from the start of the buffer; *consumed is width + 1.
error_stack_t *bp_blocklet_hash_deserialise(bp_blocklet_hash_t *hash, const void *buffer,
                                            uint64_t buffer_length, uint64_t *consumed);
