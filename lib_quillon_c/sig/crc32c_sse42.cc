// CRC-32C with the SSE4.2 crc32 instruction: 8 bytes per instruction, the
// tail byte by byte. Compiled for SSE4.2 through a function attribute, so
// the rest of the library keeps the baseline instruction set; callers run
// it only when rs_cpu_features() reports RS_CPU_SSE4_2.
#include "lib_quillon_c/sig/crc32.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const void *data, uint64_t length,
                                                        uint32_t crc) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint32_t c = ~crc;
#if defined(__x86_64__)
  uint64_t c64 = c;
  while (length >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c64 = _mm_crc32_u64(c64, w);
    p += 8;
    length -= 8;
  }
  c = static_cast<uint32_t>(c64);
#endif
  while (length > 0) {
    c = _mm_crc32_u8(c, *p++);
    --length;
  }
  return ~c;
}

#else

// No such instruction here: the table routine gives the same value.
uint32_t crc32c_sse42(const void *data, uint64_t length, uint32_t crc) {
  return crc32c_sw(crc, data, length);
}

#endif
