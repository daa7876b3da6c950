// CRC-32 and CRC-32C by carry-less multiply folding (see crc32.h).
//
// Four 16-byte lanes run 64 bytes apart; each step multiplies a lane's two
// halves by x^(512±32) mod P and adds the next 64 bytes, which keeps the
// lane congruent to everything before it. At the end the lanes fold into
// one, and that lane's 16 bytes and the tail go through the tables: the
// CRC register of the folded lane is the register of all the bytes it
// stands for, so no Barrett reduction is needed. Compiled for PCLMULQDQ
// through a function attribute, so the rest of the library keeps the
// baseline instruction set; callers run it only when rs_cpu_pclmul().
#include "lib_quillon_c/sig/crc32.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

constexpr uint32_t reflect32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i)
    if (v & (1u << i)) r |= 1u << (31 - i);
  return r;
}

// x^n mod P for a polynomial P given in normal bit order (x^32 implied).
constexpr uint32_t x_pow_mod(unsigned n, uint32_t poly) {
  uint64_t v = 1;
  for (unsigned i = 0; i < n; ++i) {
    v <<= 1;
    if (v & (1ull << 32)) v ^= (1ull << 32) | poly;
  }
  return static_cast<uint32_t>(v);
}

// A folding multiplier for the reflected lanes: x^n mod P, reflected and
// shifted left once (the carry-less product of two reflected values comes
// out one bit short).
constexpr uint64_t fold_constant(unsigned n, uint32_t poly) {
  return static_cast<uint64_t>(reflect32(x_pow_mod(n, poly))) << 1;
}

struct fold_constants_t {
  uint64_t far_lo, far_hi;    // move a lane 64 bytes on
  uint64_t near_lo, near_hi;  // move a lane 16 bytes on
};

constexpr fold_constants_t make_constants(uint32_t poly) {
  return {fold_constant(512 + 32, poly), fold_constant(512 - 32, poly),
          fold_constant(128 + 32, poly), fold_constant(128 - 32, poly)};
}

// Normal-order forms of 0xEDB88320 and 0x82F63B78.
constexpr fold_constants_t kFold[2] = {make_constants(0x04C11DB7u), make_constants(0x1EDC6F41u)};
// The CRC-32 values widely published for this method.
static_assert(kFold[0].far_lo == 0x154442bd4ull && kFold[0].far_hi == 0x1c6e41596ull, "fold");
static_assert(kFold[0].near_lo == 0x1751997d0ull && kFold[0].near_hi == 0xccaa009eull, "fold");

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

}  // namespace

__attribute__((target("pclmul,sse2"))) uint32_t crc32_clmul(uint32_t crc, const void *data,
                                                            uint64_t length, int table_set) {
  if (data == nullptr) return 0;
  const int set = table_set == 0 ? 0 : 1;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  if (length < 64) return crc32_slice8(crc, p, length, set);
  const fold_constants_t &c = kFold[set];
  const __m128i far = _mm_set_epi64x(static_cast<long long>(c.far_hi), static_cast<long long>(c.far_lo));
  const __m128i near =
      _mm_set_epi64x(static_cast<long long>(c.near_hi), static_cast<long long>(c.near_lo));
  // The register enters as if it had been XORed into the first four bytes.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  length -= 64;
  while (length >= 64) {
    x0 = _mm_xor_si128(fold(x0, far), load(p));
    x1 = _mm_xor_si128(fold(x1, far), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, far), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, far), load(p + 48));
    p += 64;
    length -= 64;
  }
  x1 = _mm_xor_si128(x1, fold(x0, near));
  x2 = _mm_xor_si128(x2, fold(x1, near));
  x3 = _mm_xor_si128(x3, fold(x2, near));
  while (length >= 16) {
    x3 = _mm_xor_si128(fold(x3, near), load(p));
    p += 16;
    length -= 16;
  }
  alignas(16) unsigned char lane[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(lane), x3);
  // The lane from a zero register (finished value ~0), then the tail.
  const uint32_t folded = crc32_slice8(0xFFFFFFFFu, lane, 16, set);
  return crc32_slice8(folded, p, length, set);
}

#else

// No such instruction here: slicing by eight gives the same value.
uint32_t crc32_clmul(uint32_t crc, const void *data, uint64_t length, int table_set) {
  return crc32_slice8(crc, data, length, table_set);
}

#endif
