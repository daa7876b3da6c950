// Test helpers for the strand system's tests: 8-byte big-endian keys and
// byte vectors seen as blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/text/block.h"

namespace strand_test {

using bytes = std::vector<unsigned char>;
const uint32_t kKey = 8, kUser = 8;

inline bytes key_bytes(uint64_t k) {
  bytes b(kKey);
  for (uint32_t i = 0; i < kKey; i++) b[i] = static_cast<unsigned char>(k >> (8 * (kKey - 1 - i)));
  return b;
}

inline block_t blk(const bytes &b) {
  block_t x;
  x.address = b.empty() ? nullptr : const_cast<unsigned char *>(b.data());
  x.length = b.size();
  return x;
}

inline bytes of(const block_t *b) {
  const auto *p = static_cast<const unsigned char *>(b->address);
  return b->length == 0 ? bytes() : bytes(p, p + b->length);
}

}  // namespace strand_test
