// Small pieces shared by the signature rows: the padding length and the
// buffering of 64-byte-block hashes (MD4, MD5, SHA-0/1, Tiger), which hash
// whole blocks straight from the caller's memory and copy only a partial
// block.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"

// Padding bytes that bring `buffered` bytes of a block to 56 mod 64.
inline uint64_t sf_pad_length(uint8_t buffered) {
  return buffered < 56 ? 56u - buffered : 120u - buffered;
}

// Feeds bytes to a 64-byte-block hash with a partial block `buffer` holding
// *buffered bytes: completes the partial block first, then hands all whole
// blocks of the input to blocks(pointer, count) in one call, and keeps the
// remaining 0..63 bytes.
template <typename Blocks>
void sf_feed_blocks(uint8_t *buffer, uint8_t *buffered, const void *bytes, uint64_t length,
                    Blocks blocks) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  if (*buffered > 0) {
    uint64_t take = 64u - *buffered;
    if (take > length) take = length;
    std::memcpy(buffer + *buffered, p, take);
    *buffered = static_cast<uint8_t>(*buffered + take);
    p += take;
    length -= take;
    if (*buffered < 64) return;
    blocks(buffer, 1);
    *buffered = 0;
  }
  RS_ASSERT(*buffered == 0, "Buffer is non-empty.");
  const uint64_t whole = length / 64;
  if (whole > 0) blocks(p, whole);
  p += 64 * whole;
  length -= 64 * whole;
  if (length > 0) std::memcpy(buffer, p, length);
  *buffered = static_cast<uint8_t>(length);
}
