// Helpers of the compression tests: bitwise reference CRCs written from the
// polynomials (independent of the library's tables), an error-stack matcher
// that frees the stack, and reproducible test data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"

typedef std::vector<uint8_t> bytes_t;

// Reflected CRC, initial value and final complement 0xFFFFFFFF.
inline uint32_t ref_crc(uint32_t polynomial, const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (c & 1 ? polynomial : 0);
  }
  return ~c;
}
inline uint32_t ref_crc32(const uint8_t *p, size_t n) { return ref_crc(0xEDB88320u, p, n); }
inline uint32_t ref_crc32c(const uint8_t *p, size_t n) { return ref_crc(0x82F63B78u, p, n); }
// The checksum of a header version: CRC-32 (2) or the complement of CRC-32C (3).
inline uint32_t ref_block_checksum(uint32_t version, const uint8_t *p, size_t n) {
  return version == 2 ? ref_crc32(p, n) : ~ref_crc32c(p, n);
}

inline uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Success, or "code: first message" (the stack is freed).
inline std::string outcome(error_stack_t *error) {
  if (error == nullptr) return "ok";
  std::string s = std::to_string(es_get_code(error)) + ": " + es_message(error, 0);
  es_free(error);
  return s;
}
// All messages of a stack, joined with " | " (the stack is freed).
inline std::string all_messages(error_stack_t *error) {
  if (error == nullptr) return "ok";
  std::string s = std::to_string(es_get_code(error));
  for (uint64_t i = 0; i < es_count(error); ++i)
    s += std::string(i ? " | " : ": ") + es_message(error, i);
  es_free(error);
  return s;
}

inline bytes_t random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  bytes_t b(n);
  for (auto &x : b) x = uint8_t(g());
  return b;
}
// Text-like data that every real codec shrinks well.
inline bytes_t compressible_bytes(size_t n) {
  static const char words[] = "the quick brown fox jumps over the lazy dog; ";
  bytes_t b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(words[(i * 7 / 5) % (sizeof words - 1)]);
  return b;
}
