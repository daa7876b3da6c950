// Bit operations on 64-bit words and the integer power.
// Pure functions; any thread may call them.
#ifndef LIB_QUILLON_C_BITS_H
#define LIB_QUILLON_C_BITS_H

#include <stdint.h>

// Number of set bits (parallel-sum population count).
unsigned rs_bit_count(uint64_t word);
// Index 0..63 of the highest set bit; -1 for 0.
int rs_bit_highest(uint64_t word);
// Bits 0..b-1 move up into 1..b, bit 0 becomes 0, bits above b stay and the
// old bit b is lost; b >= 64 asserts "Bit is out of range.".
uint64_t rs_bit_insert_zero(uint64_t word, unsigned b);
// a to the power n in wrapping unsigned 32-bit arithmetic; n = 0 gives 1.
uint32_t math_ipow(uint32_t a, uint32_t n);

#endif
