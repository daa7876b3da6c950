// Toofast vector kernels for SSSE3, SSE4.1 and SSE4.1 with POPCNT: one
// kernel body (compress_toofast_kernel.inc) compiled three times, each under
// its instruction set, so the rest of the library keeps the baseline set.
// Callers run a kernel only when rs_cpu_features() reports its set
// (toofast_select_kernel); every kernel gives the plain kernel's results.
#include "lib_quillon_c/compress/compress_toofast.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

// Byte indices of the set bits of each 8-bit mask in order, the rest
// 0x80 (pshufb writes 0 there).
struct pack_table_t {
  uint8_t index[256][16];
  constexpr pack_table_t() : index() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned j = 0;
      for (unsigned b = 0; b < 8; ++b)
        if (m & (1u << b)) index[m][j++] = static_cast<uint8_t>(b);
      for (; j < 16; ++j) index[m][j] = 0x80;
    }
  }
};
alignas(16) constexpr pack_table_t pack_table;

inline __m128i toofast_pack_mask(unsigned mask) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(pack_table.index[mask]));
}

#pragma GCC push_options
#pragma GCC target("ssse3")
namespace k_ssse3 {
#define TOOFAST_USE_PTEST 0
#include "lib_quillon_c/compress/compress_toofast_kernel.inc"
#undef TOOFAST_USE_PTEST
}  // namespace k_ssse3
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("ssse3,sse4.1")
namespace k_sse41 {
#define TOOFAST_USE_PTEST 1
#include "lib_quillon_c/compress/compress_toofast_kernel.inc"
#undef TOOFAST_USE_PTEST
}  // namespace k_sse41
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("ssse3,sse4.1,popcnt")
namespace k_sse4 {
#define TOOFAST_USE_PTEST 1
#include "lib_quillon_c/compress/compress_toofast_kernel.inc"
#undef TOOFAST_USE_PTEST
}  // namespace k_sse4
#pragma GCC pop_options

}  // namespace

__attribute__((target("ssse3"))) bool toofast_compress_ssse3(toofast_state_t *state,
                                                             const uint8_t *input, uint64_t n) {
  return k_ssse3::run(state, input, n);
}

__attribute__((target("ssse3,sse4.1"))) bool toofast_compress_sse41(toofast_state_t *state,
                                                                    const uint8_t *input,
                                                                    uint64_t n) {
  return k_sse41::run(state, input, n);
}

__attribute__((target("ssse3,sse4.1,popcnt"))) bool toofast_compress_sse4(toofast_state_t *state,
                                                                          const uint8_t *input,
                                                                          uint64_t n) {
  return k_sse4::run(state, input, n);
}

#else

// No vector forms here: the plain kernel gives the same results.
bool toofast_compress_ssse3(toofast_state_t *state, const uint8_t *input, uint64_t n) {
  return toofast_compress_plain(state, input, n);
}
bool toofast_compress_sse41(toofast_state_t *state, const uint8_t *input, uint64_t n) {
  return toofast_compress_plain(state, input, n);
}
bool toofast_compress_sse4(toofast_state_t *state, const uint8_t *input, uint64_t n) {
  return toofast_compress_plain(state, input, n);
}

#endif
