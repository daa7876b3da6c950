// Parallel MD5 (see md5_sse.h). One kernel template, unrolled by the
// compiler for each lane count: lanes are grouped by four into SSE2
// registers; a count of 4g + 1 runs g groups and one lane in ordinary
// registers beside them instead of a mostly idle extra group. The steps of
// all groups are interleaved in one pass over each block.
#include "lib_quillon_c/sig/md5_sse.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_random.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

inline uint32_t load_le32(const unsigned char *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);  // x86: little-endian, any alignment
  return w;
}

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The additive constants of RFC 1321, in step order.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// The same constants, each repeated in all four elements.
struct constant_vectors_t {
  __m128i k[64];
  constant_vectors_t() {
    for (int i = 0; i < 64; ++i) k[i] = _mm_set1_epi32(static_cast<int>(kT[i]));
  }
};
const constant_vectors_t kK;

inline __m128i vf(__m128i b, __m128i c, __m128i d) {
  return _mm_or_si128(_mm_and_si128(b, c), _mm_andnot_si128(b, d));
}
// The round functions are written so that b, the newest word, comes in
// last: the steps are a chain, and its length sets the speed whenever
// fewer buffers than registers are left. G's two halves never share a bit,
// so it is also their sum, and the half without b joins the sum early.
inline __m128i vg_early(__m128i c, __m128i d) { return _mm_andnot_si128(d, c); }
inline __m128i vg_late(__m128i b, __m128i d) { return _mm_and_si128(b, d); }
inline __m128i vh(__m128i b, __m128i c, __m128i d) { return _mm_xor_si128(b, _mm_xor_si128(c, d)); }
inline __m128i vi(__m128i b, __m128i c, __m128i d) {
  return _mm_xor_si128(c, _mm_or_si128(b, _mm_xor_si128(d, _mm_set1_epi32(-1))));
}
inline uint32_t scalar_f(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t scalar_h(uint32_t b, uint32_t c, uint32_t d) { return b ^ (c ^ d); }
inline uint32_t scalar_i(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// early + the round function of (b, c, d).
inline __m128i vf_step(__m128i e, __m128i b, __m128i c, __m128i d) {
  return _mm_add_epi32(e, vf(b, c, d));
}
inline __m128i vg_step(__m128i e, __m128i b, __m128i c, __m128i d) {
  return _mm_add_epi32(_mm_add_epi32(e, vg_early(c, d)), vg_late(b, d));
}
inline __m128i vh_step(__m128i e, __m128i b, __m128i c, __m128i d) {
  return _mm_add_epi32(e, vh(b, c, d));
}
inline __m128i vi_step(__m128i e, __m128i b, __m128i c, __m128i d) {
  return _mm_add_epi32(e, vi(b, c, d));
}
inline uint32_t scalar_f_step(uint32_t e, uint32_t b, uint32_t c, uint32_t d) {
  return e + scalar_f(b, c, d);
}
inline uint32_t scalar_g_step(uint32_t e, uint32_t b, uint32_t c, uint32_t d) {
  return e + (c & ~d) + (b & d);
}
inline uint32_t scalar_h_step(uint32_t e, uint32_t b, uint32_t c, uint32_t d) {
  return e + scalar_h(b, c, d);
}
inline uint32_t scalar_i_step(uint32_t e, uint32_t b, uint32_t c, uint32_t d) {
  return e + scalar_i(b, c, d);
}

template <int S>
inline __m128i vrotl(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, S), _mm_srli_epi32(x, 32 - S));
}

// Lane layout of a kernel for n lanes.
template <int N>
struct shape_t {
  static constexpr bool scalar = N > 1 && N % 4 == 1;  // one lane in ordinary registers
  static constexpr int vector_lanes = scalar ? N - 1 : N;
  static constexpr int groups = (vector_lanes + 3) / 4;
};

template <int N>
void kernel(uint32_t *const *states, const unsigned char *const *blocks, uint64_t k) {
  constexpr int V = shape_t<N>::vector_lanes;
  constexpr int G = shape_t<N>::groups;
  constexpr bool S = shape_t<N>::scalar;
  __m128i v[4 * G];
  md5_sse_pack(v, V, states);
  __m128i A[G], B[G], C[G], D[G];
  for (int g = 0; g < G; ++g) {
    A[g] = v[4 * g];
    B[g] = v[4 * g + 1];
    C[g] = v[4 * g + 2];
    D[g] = v[4 * g + 3];
  }
  uint32_t sa = 0, sb = 0, sc = 0, sd = 0;
  if (S) {
    sa = states[V][0];
    sb = states[V][1];
    sc = states[V][2];
    sd = states[V][3];
  }
  const unsigned char *p[N];
  for (int i = 0; i < N; ++i) p[i] = blocks[i];

  for (; k > 0; --k) {
    // Message words, gathered from each lane's own block.
    __m128i W[16][G];
    uint32_t w[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const int l = 4 * g;
        W[i][g] = _mm_set_epi32(static_cast<int>(l < V ? load_le32(p[l] + 4 * i) : 0),
                                static_cast<int>(l + 1 < V ? load_le32(p[l + 1] + 4 * i) : 0),
                                static_cast<int>(l + 2 < V ? load_le32(p[l + 2] + 4 * i) : 0),
                                static_cast<int>(l + 3 < V ? load_le32(p[l + 3] + 4 * i) : 0));
      }
      if (S) w[i] = load_le32(p[V] + 4 * i);
    }
    __m128i AA[G], BB[G], CC[G], DD[G];
    for (int g = 0; g < G; ++g) {
      AA[g] = A[g];
      BB[g] = B[g];
      CC[g] = C[g];
      DD[g] = D[g];
    }
    const uint32_t saa = sa, sbb = sb, scc = sc, sdd = sd;

// a + message word + constant does not wait for b; only the round
// function's last operation and the rotation do.
#define MD5_STEP(fn, a, b, c, d, sa_, sb_, sc_, sd_, x, t, sh)                                \
  do {                                                                                        \
    _Pragma("GCC unroll 4") for (int g = 0; g < G; ++g) {                                    \
      const __m128i early = _mm_add_epi32(a[g], _mm_add_epi32(W[x][g], kK.k[t]));             \
      a[g] = _mm_add_epi32(b[g], vrotl<sh>(v##fn##_step(early, b[g], c[g], d[g])));            \
    }                                                                                         \
    if (S) sa_ = sb_ + rotl(scalar_##fn##_step(sa_ + w[x] + kT[t], sb_, sc_, sd_), sh);        \
  } while (0)
#define R(fn, x, t, s, r)                                                                     \
  do {                                                                                        \
    if (r == 0) MD5_STEP(fn, A, B, C, D, sa, sb, sc, sd, x, t, s);                            \
    if (r == 1) MD5_STEP(fn, D, A, B, C, sd, sa, sb, sc, x, t, s);                            \
    if (r == 2) MD5_STEP(fn, C, D, A, B, sc, sd, sa, sb, x, t, s);                            \
    if (r == 3) MD5_STEP(fn, B, C, D, A, sb, sc, sd, sa, x, t, s);                            \
  } while (0)
    R(f, 0, 0, 7, 0); R(f, 1, 1, 12, 1); R(f, 2, 2, 17, 2); R(f, 3, 3, 22, 3);
    R(f, 4, 4, 7, 0); R(f, 5, 5, 12, 1); R(f, 6, 6, 17, 2); R(f, 7, 7, 22, 3);
    R(f, 8, 8, 7, 0); R(f, 9, 9, 12, 1); R(f, 10, 10, 17, 2); R(f, 11, 11, 22, 3);
    R(f, 12, 12, 7, 0); R(f, 13, 13, 12, 1); R(f, 14, 14, 17, 2); R(f, 15, 15, 22, 3);
    R(g, 1, 16, 5, 0); R(g, 6, 17, 9, 1); R(g, 11, 18, 14, 2); R(g, 0, 19, 20, 3);
    R(g, 5, 20, 5, 0); R(g, 10, 21, 9, 1); R(g, 15, 22, 14, 2); R(g, 4, 23, 20, 3);
    R(g, 9, 24, 5, 0); R(g, 14, 25, 9, 1); R(g, 3, 26, 14, 2); R(g, 8, 27, 20, 3);
    R(g, 13, 28, 5, 0); R(g, 2, 29, 9, 1); R(g, 7, 30, 14, 2); R(g, 12, 31, 20, 3);
    R(h, 5, 32, 4, 0); R(h, 8, 33, 11, 1); R(h, 11, 34, 16, 2); R(h, 14, 35, 23, 3);
    R(h, 1, 36, 4, 0); R(h, 4, 37, 11, 1); R(h, 7, 38, 16, 2); R(h, 10, 39, 23, 3);
    R(h, 13, 40, 4, 0); R(h, 0, 41, 11, 1); R(h, 3, 42, 16, 2); R(h, 6, 43, 23, 3);
    R(h, 9, 44, 4, 0); R(h, 12, 45, 11, 1); R(h, 15, 46, 16, 2); R(h, 2, 47, 23, 3);
    R(i, 0, 48, 6, 0); R(i, 7, 49, 10, 1); R(i, 14, 50, 15, 2); R(i, 5, 51, 21, 3);
    R(i, 12, 52, 6, 0); R(i, 3, 53, 10, 1); R(i, 10, 54, 15, 2); R(i, 1, 55, 21, 3);
    R(i, 8, 56, 6, 0); R(i, 15, 57, 10, 1); R(i, 6, 58, 15, 2); R(i, 13, 59, 21, 3);
    R(i, 4, 60, 6, 0); R(i, 11, 61, 10, 1); R(i, 2, 62, 15, 2); R(i, 9, 63, 21, 3);
#undef R
#undef MD5_STEP

    for (int g = 0; g < G; ++g) {
      A[g] = _mm_add_epi32(A[g], AA[g]);
      B[g] = _mm_add_epi32(B[g], BB[g]);
      C[g] = _mm_add_epi32(C[g], CC[g]);
      D[g] = _mm_add_epi32(D[g], DD[g]);
    }
    if (S) {
      sa += saa;
      sb += sbb;
      sc += scc;
      sd += sdd;
    }
    for (int i = 0; i < N; ++i) p[i] += 64;
  }

  for (int g = 0; g < G; ++g) {
    v[4 * g] = A[g];
    v[4 * g + 1] = B[g];
    v[4 * g + 2] = C[g];
    v[4 * g + 3] = D[g];
  }
  md5_sse_unpack(v, V, states);
  if (S) {
    states[V][0] = sa;
    states[V][1] = sb;
    states[V][2] = sc;
    states[V][3] = sd;
  }
}

void kernel_1(uint32_t *const *states, const unsigned char *const *blocks, uint64_t k) {
  sf_md5_transform(states[0], blocks[0], k);
}

typedef void (*kernel_fn)(uint32_t *const *, const unsigned char *const *, uint64_t);

// Indexed by lane count; 0 has none.
const kernel_fn kKernels[MAX_PARALLEL + 1] = {
    nullptr,   kernel_1,  kernel<2>, kernel<3>,  kernel<4>,  kernel<5>, kernel<6>,
    kernel<7>, kernel<8>, kernel<9>, kernel<10>, kernel<11>, kernel<12>,
};

struct lane_t {
  bool used;
  const unsigned char *next;
  void *out;
  uint64_t remaining;
  sf_md5_context_t context;
};

}  // namespace

void md5_sse_pack(__m128i *vectors, int n, uint32_t *const *states) {
  const int groups = (n + 3) / 4;
  for (int g = 0; g < groups; ++g) {
    for (int w = 0; w < 4; ++w) {
      uint32_t e[4];  // e[3] is the most significant element: the group's first lane
      for (int j = 0; j < 4; ++j) {
        const int lane = 4 * g + j;
        e[3 - j] = lane < n ? states[lane][w] : 0;
      }
      vectors[4 * g + w] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e));
    }
  }
}

void md5_sse_unpack(const __m128i *vectors, int n, uint32_t *const *states) {
  const int groups = (n + 3) / 4;
  for (int g = 0; g < groups; ++g) {
    for (int w = 0; w < 4; ++w) {
      uint32_t e[4];
      _mm_storeu_si128(reinterpret_cast<__m128i *>(e), vectors[4 * g + w]);
      for (int j = 0; j < 4; ++j) {
        const int lane = 4 * g + j;
        if (lane < n) states[lane][w] = e[3 - j];
      }
    }
  }
}

namespace {
inline const unsigned char *b(const void *p) { return static_cast<const unsigned char *>(p); }
}  // namespace

void md5_sse_kernel_2(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint64_t k) {
  uint32_t *const s[] = {s0, s1};
  const unsigned char *const d[] = {b(d0), b(d1)};
  kernel<2>(s, d, k);
}
void md5_sse_kernel_3(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2)};
  kernel<3>(s, d, k);
}
void md5_sse_kernel_4(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3)};
  kernel<4>(s, d, k);
}
void md5_sse_kernel_5(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4)};
  kernel<5>(s, d, k);
}
void md5_sse_kernel_6(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4), b(d5)};
  kernel<6>(s, d, k);
}
void md5_sse_kernel_7(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4), b(d5), b(d6)};
  kernel<7>(s, d, k);
}
void md5_sse_kernel_8(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                      const void *d7, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6, s7};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4), b(d5), b(d6), b(d7)};
  kernel<8>(s, d, k);
}
void md5_sse_kernel_9(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                      const void *d7, uint32_t *s8, const void *d8, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6, s7, s8};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4),
                                    b(d5), b(d6), b(d7), b(d8)};
  kernel<9>(s, d, k);
}
void md5_sse_kernel_10(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                       const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                       uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                       const void *d7, uint32_t *s8, const void *d8, uint32_t *s9, const void *d9,
                       uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4),
                                    b(d5), b(d6), b(d7), b(d8), b(d9)};
  kernel<10>(s, d, k);
}
void md5_sse_kernel_11(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                       const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                       uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                       const void *d7, uint32_t *s8, const void *d8, uint32_t *s9, const void *d9,
                       uint32_t *s10, const void *d10, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4), b(d5),
                                    b(d6), b(d7), b(d8), b(d9), b(d10)};
  kernel<11>(s, d, k);
}

void md5_sse_multi(sg_vector_record_t *records, uint64_t count) {
  lane_t lanes[MAX_PARALLEL];
  for (lane_t &l : lanes) {
    l.used = false;
    l.next = nullptr;
    l.out = nullptr;
    l.remaining = 0;
  }
  if (count > 1) std::qsort(records, count, sizeof *records, sg_vector_compare);
  uint64_t left = count, placed = 0, produced = 0;
  uint64_t data_count = 0;
  for (;;) {
    // Fill free slots with the next-longest records.
    while (left > 0 && data_count < MAX_PARALLEL) {
      int slot = 0;
      while (lanes[slot].used) ++slot;
      lane_t &l = lanes[slot];
      RS_ASSERT(l.remaining == 0, "Empty data slot with blocks remaining.");
      l.used = true;
      l.next = static_cast<const unsigned char *>(records[placed].data);
      l.out = records[placed].out;
      l.remaining = records[placed].length;
      sf_md5_init(&l.context);
      ++placed;
      --left;
      ++data_count;
    }
    if (data_count == 0) break;

    // Compact: the lanes in use become slots 0 .. data_count - 1.
    RS_ASSERT(data_count <= MAX_PARALLEL, "data_count (%" PRIu64 ") must not exceed %d.",
              static_cast<uint64_t>(data_count), MAX_PARALLEL);
    for (int s = MAX_PARALLEL - 1; s >= 0; --s) {
      if (!lanes[s].used || static_cast<uint64_t>(s) < data_count) continue;
      int to = 0;
      while (lanes[to].used) ++to;
      lanes[to] = lanes[s];
      lanes[s].used = false;
      lanes[s].next = nullptr;
      lanes[s].remaining = 0;
    }

    // Common run over the whole blocks every lane still has.
    uint64_t m = lanes[0].remaining;
    for (uint64_t s = 1; s < data_count; ++s)
      if (lanes[s].remaining < m) m = lanes[s].remaining;
    const uint64_t k = m / 64;
    if (k > 0) {
      RS_ASSERT(data_count >= 1 && data_count <= MAX_PARALLEL,
                "Invalid data_count %" PRIu64 ", MAX_PARALLEL is %d.",
                static_cast<uint64_t>(data_count), MAX_PARALLEL);
      uint32_t *states[MAX_PARALLEL];
      const unsigned char *blocks[MAX_PARALLEL];
      for (uint64_t s = 0; s < data_count; ++s) {
        states[s] = lanes[s].context.state;
        blocks[s] = lanes[s].next;
      }
      kKernels[data_count](states, blocks, k);
      for (uint64_t s = 0; s < data_count; ++s) {
        lanes[s].next += 64 * k;
        lanes[s].remaining -= 64 * k;
        lanes[s].context.bits += 512 * k;
      }
    }

    // Finish every lane left with less than one block: serial tail and padding.
    const uint64_t old_count = data_count;
    for (int s = static_cast<int>(data_count) - 1; s >= 0; --s) {
      lane_t &l = lanes[s];
      if (l.remaining >= 64) continue;
      sf_md5_block(&l.context, l.next, l.remaining);
      sf_md5_retrieve(&l.context, l.out);
      ++produced;
      l.used = false;
      l.next = nullptr;
      l.remaining = 0;
      --data_count;
    }
    RS_ASSERT(data_count < old_count,
              "Data count did not reduce. Old value: %" PRIu64 ". New Value: %" PRIu64 ". MAX_PARALLEL: %d.",
              static_cast<uint64_t>(old_count), static_cast<uint64_t>(data_count),
              MAX_PARALLEL);
  }
  RS_ASSERT(produced == count, "Didn't produce enough hashes.");
}

void md5_sse_self_check(void) {
  static const uint64_t kLengths[16] = {21,  447, 449, 448, 512, 513, 512, 513,
                                        513, 518, 512, 513, 512, 513, 513, 523};
  uint64_t total = 0;
  for (uint64_t n : kLengths) total += n;
  // Fixed data: a seeded generator, so every run checks the same bytes.
  std::vector<unsigned char> data(total);
  random_t *generator = rs_random_create(0x5EED5EEDull);
  rs_random_fill_bytes(generator, data.data(), total);
  rs_random_destroy(generator);
  unsigned char vector_digest[16][16], serial_digest[16][16];
  sg_vector_record_t records[16];
  for (int j = 0; j < 16; ++j) {
    records[j] = {data.data(), kLengths[j], vector_digest[j]};
    sf_md5_buffer(data.data(), kLengths[j], serial_digest[j]);
  }
  for (int i = 1; i <= 16; ++i) {
    md5_sse_multi(records, static_cast<uint64_t>(i));
    for (int j = 0; j < i; ++j) {
      if (std::memcmp(vector_digest[j], serial_digest[j], 16) == 0) continue;
      char a[33], s[33];
      sg_hex(vector_digest[j], 16, a);
      sg_hex(serial_digest[j], 16, s);
      a[32] = s[32] = '\0';
      RS_FAIL("Vector hash %" PRIu64 " (%s) does not match serial hash (%s).", static_cast<uint64_t>(j),
              a, s);
    }
  }
}
