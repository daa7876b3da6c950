// bp_pattern_blocklet_matcher: recognises blocklets of one length that are a
// single repeated byte, by their already computed hash, so that they can be
// stored as a pattern instead of data.
//
// Callers may rely on: a match is one table look-up on the hash, confirmed
// on the data (the first byte, or every byte with verify), so with verify a
// hash collision never turns real data into a pattern; the pattern value is
// the byte in all four bytes of a u32. A matcher is read-only after creation
// and may be shared by threads. A hash of another width is an assertion.
#pragma once

#include <cstdint>

struct hash_table_t;

enum : uint32_t {
  BP_PATTERN_BLOCKLET_MATCHER_MAG1 = 0xBFD0E82Au,
  BP_PATTERN_BLOCKLET_MATCHER_MAG2 = 0x7A24CAB8u,
  BP_PATTERN_BLOCKLET_MATCHER_MAG1_DEAD = 0x402F17D5u,
  BP_PATTERN_BLOCKLET_MATCHER_MAG2_DEAD = 0x85DB3547u,
};

struct bp_pattern_blocklet_matcher_t {
  uint32_t mag1;
  uint32_t length;
  uint32_t width;
  hash_table_t *table;  // hash (width bytes, at least 4) -> fill byte
  uint32_t mag2;
};

bp_pattern_blocklet_matcher_t *bp_pattern_blocklet_matcher_create(uint32_t length,
                                                                  uint32_t signature_id);
bool bp_pattern_blocklet_matcher_match(const bp_pattern_blocklet_matcher_t *matcher,
                                       const void *hash, uint64_t width, const void *data,
                                       uint64_t length, bool verify, uint32_t *pattern);
void bp_pattern_blocklet_matcher_destroy(bp_pattern_blocklet_matcher_t *matcher);
void bp_pattern_blocklet_matcher_check(const bp_pattern_blocklet_matcher_t *matcher);
