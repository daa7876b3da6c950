// CRC-32 and CRC-32C cores and the processor's feature bits.
//
// One table-driven core serves two reflected polynomials (table set 0:
// CRC-32 0xEDB88320 as zlib and Ethernet use it; set 1: CRC-32C 0x82F63B78,
// Castagnoli), slicing by four after aligning the data to 4 bytes; it is the
// reference the faster forms are checked against. Those are slicing by
// eight, carry-less multiply folding (PCLMULQDQ) and, for CRC-32C only, the
// SSE4.2 crc32 instruction; rs_crc32 and crc32c_fast pick the fastest the
// processor has, once per process. Every entry takes the finished CRC of the
// bytes before and returns the finished CRC including the new bytes, so
// chained calls equal one call over the joined data, whichever forms are
// mixed.
//
// The library's CRC-32 is rs_crc32, not crc32: under zlib's own name it
// would replace zlib's routine for everything linked with the library.
// All entries are pure functions over constant tables; any thread may call
// them.
#pragma once

#include <cstdint>

// One table set: 8 tables of 256 entries; table k (1..3) advances table
// k-1 by one byte; tables 4..7 are 0..3 with each entry's bytes reversed
// (for big-endian hosts). Set 0 is CRC-32, set 1 CRC-32C.
struct crc32_table_set_t {
  uint32_t t[8][256];
};
extern const crc32_table_set_t crc32_table[2];

// The reference core. A null data pointer returns 0 whatever crc and
// length are; so do all the forms below.
uint32_t crc32_core(uint32_t crc, const void *data, uint32_t length, int table_set);

// Standard CRC-32 (zlib's crc32) by the fastest form here;
// rs_crc32(0, "123456789", 9) == 0xCBF43926 and rs_crc32(0, null, 0) == 0,
// the value callers start from.
uint32_t rs_crc32(uint32_t crc, const void *data, uint32_t length);

// Standard CRC-32C by tables; crc32c_sw(0, "123456789", 9) == 0xE3069283.
uint32_t crc32c_sw(uint32_t crc, const void *data, uint64_t length);

// The same value with the SSE4.2 instruction; only call it when
// rs_cpu_features() has RS_CPU_SSE4_2, and with a length of 1 or more.
// Note the argument order.
uint32_t crc32c_sse42(const void *data, uint64_t length, uint32_t crc);

// Standard CRC-32C by the fastest form here.
uint32_t crc32c_fast(uint32_t crc, const void *data, uint64_t length);

// Slicing by eight over table set 0 or 1; the same values as crc32_core on
// every host (big-endian ones run the core).
uint32_t crc32_slice8(uint32_t crc, const void *data, uint64_t length, int table_set);

// Carry-less multiply folding over table set 0 or 1; the same values as
// crc32_core. Only call it when rs_cpu_pclmul() is true.
uint32_t crc32_clmul(uint32_t crc, const void *data, uint64_t length, int table_set);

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

// Whether the processor has the carry-less multiply instruction (leaf 1,
// ECX bit 1), asked anew on every call. Kept apart from the bits above,
// which name only the vector extensions.
bool rs_cpu_pclmul(void);

// Whether the processor has AVX-512 F and VL (leaf 7) and the system saves
// their registers (XCR0), asked anew on every call.
bool rs_cpu_avx512vl(void);
