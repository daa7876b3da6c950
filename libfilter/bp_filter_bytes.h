// bp_filter_bytes: fixed-width loads for the filters, through the library's
// byte-order helper. Callers check the length before every load.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"

inline uint32_t bp_filter_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  en_be4_to_nat4(&v);
  return v;
}

inline uint32_t bp_filter_le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  en_le4_to_nat4(&v);
  return v;
}

inline uint64_t bp_filter_be64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  en_be8_to_nat8(&v);
  return v;
}

inline uint64_t bp_filter_le64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  en_le8_to_nat8(&v);
  return v;
}

// 16-bit fields through the 32-bit helper, zero-extended.
inline uint16_t bp_filter_le16(const uint8_t *p) {
  uint8_t b[4] = {p[0], p[1], 0, 0};
  return uint16_t(bp_filter_le32(b));
}

inline uint16_t bp_filter_be16(const uint8_t *p) {
  uint8_t b[4] = {0, 0, p[0], p[1]};
  return uint16_t(bp_filter_be32(b));
}
