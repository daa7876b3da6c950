// CRC-32 and CRC-32C cores and the processor's feature bits.
//
// One table-driven core serves two reflected polynomials (table set 0:
// CRC-32 0xEDB88320 as zlib and Ethernet use it; set 1: CRC-32C 0x82F63B78,
// Castagnoli), slicing by four after aligning the data to 4 bytes. A second
// CRC-32C routine uses the SSE4.2 crc32 instruction. Every entry takes the
// finished CRC of the bytes before and returns the finished CRC including
// the new bytes, so chained calls equal one call over the joined data.
//
// `crc32` has C linkage and zlib's own prototype: it is also the entry the
// linked zlib may call, with zlib's results. All entries are pure functions
// over constant tables; any thread may call them.
#pragma once

#include <cstdint>

// One table set: 8 tables of 256 entries; table k (1..3) advances table
// k-1 by one byte; tables 4..7 are 0..3 with each entry's bytes reversed
// (for big-endian hosts). Set 0 is CRC-32, set 1 CRC-32C.
struct crc32_table_set_t {
  uint32_t t[8][256];
};
extern const crc32_table_set_t crc32_table[2];

// A null data pointer returns 0 whatever crc and length are.
uint32_t crc32_core(uint32_t crc, const void *data, uint32_t length, int table_set);

extern "C" unsigned long crc32(unsigned long crc, const unsigned char *data, unsigned int length);

// Standard CRC-32C by tables; crc32c_sw(0, "123456789", 9) == 0xE3069283.
uint32_t crc32c_sw(uint32_t crc, const void *data, uint64_t length);

// The same value with the SSE4.2 instruction; only call it when
// rs_cpu_features() has RS_CPU_SSE4_2, and with a length of 1 or more.
// Note the argument order.
uint32_t crc32c_sse42(const void *data, uint64_t length, uint32_t crc);

// Feature bits from leaf 1 of the processor identification instruction,
// queried anew on every call (0 on processors without it).
enum : uint32_t {
  RS_CPU_MMX = 1u << 0,
  RS_CPU_SSE = 1u << 1,
  RS_CPU_SSE2 = 1u << 2,
  RS_CPU_SSE3 = 1u << 3,
  RS_CPU_SSSE3 = 1u << 4,
  RS_CPU_SSE4_1 = 1u << 5,
  RS_CPU_SSE4_2 = 1u << 6,
  RS_CPU_POPCNT = 1u << 7,
  RS_CPU_MOVBE = 1u << 8,
};
uint32_t rs_cpu_features(void);
