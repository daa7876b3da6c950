// Bit operations on 64-bit words (see bits.h).
#include "lib_quillon_c/text/bits.h"

#include "lib_quillon_c/core/rs_assert.h"

unsigned rs_bit_count(uint64_t w) {
  w -= (w >> 1) & 0x5555555555555555ull;
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (unsigned)((w * 0x0101010101010101ull) >> 56);
}

int rs_bit_highest(uint64_t word) { return word == 0 ? -1 : 63 - __builtin_clzll(word); }

uint64_t rs_bit_insert_zero(uint64_t word, unsigned b) {
  if (b >= 64) {
    RS_FAIL("Bit is out of range.");
    return word;
  }
  // below: bits 0..b-1; above: bits b+1..63 (old bit b drops out).
  uint64_t below = b == 0 ? 0 : word & ((1ull << b) - 1);
  uint64_t above = b == 63 ? 0 : word & ~((2ull << b) - 1);
  return above | (below << 1);
}

uint32_t math_ipow(uint32_t a, uint32_t n) {
  uint32_t r = 1;
  while (n-- > 0) r *= a;
  return r;
}
