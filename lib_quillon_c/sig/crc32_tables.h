// Pieces the table-driven CRC forms share (crc32.cc, crc32_slice8.cc): the
// compile-time slice tables of a reflected polynomial, where table 0 moves
// the register by one byte and table k by k + 1 bytes, a host-order word
// load and the one-byte step. Internal to the CRC modules.
#pragma once

#include <cstdint>
#include <cstring>

template <int N>
struct crc32_slices_t {
  uint32_t t[N][256];
};

template <int N>
constexpr crc32_slices_t<N> crc32_make_slices(uint32_t poly) {
  crc32_slices_t<N> s{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    s.t[0][n] = c;
  }
  for (int k = 1; k < N; ++k)
    for (uint32_t n = 0; n < 256; ++n) s.t[k][n] = (s.t[k - 1][n] >> 8) ^ s.t[0][s.t[k - 1][n] & 0xFF];
  return s;
}

// Host order: the little-endian loops rely on it being little-endian.
inline uint32_t crc32_load32(const unsigned char *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline uint32_t crc32_byte_step(uint32_t c, unsigned char b, const uint32_t *table0) {
  return table0[(c ^ b) & 0xFF] ^ (c >> 8);
}
