// Parallel MD5 (see md5_sse.h). One kernel template, unrolled by the
// compiler for each lane count and compiled once per instruction set:
// lanes are grouped by four into 128-bit registers, with one lane in
// ordinary registers beside them where a mostly idle extra group would
// cost more. The steps of all groups are interleaved in one pass over each
// block.
#include "lib_quillon_c/sig/md5_sse.h"

#include <immintrin.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_random.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Computes MD5 digests of many independent buffers by running up to MAX_PARALLEL of them side by
// side. The batch routine sorts the records, assigns them to lanes, advances the lanes together
// over the whole blocks they have in common, finishes the short ones with the serial code and
// refills the free lanes. Kernels come from two tables indexed by lane count, one per instruction
// set, and the processor's choice is remembered after the first request. The numbered entry points
// reach the same tables for callers that hold their own states, and the self check compares both
// sets with serial digests.
inline uint32_t load_le32(const unsigned char *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);  // x86: little-endian, any alignment
  return w;
}

// Needs s from 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value. MD5's rotations run from 4 to 23.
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
// Filled by a constructor at start-up, unlike the constexpr kT, so static initialisers in other
// files can't count on it being ready.
const constant_vectors_t kK;

// Takes each bit from c where b is 1 and from d where b is 0, without a NOT. With b = 1, c = 1, d
// = 0 it gives 0 ^ (1 & 1) = 1, the bit of c.
inline uint32_t scalar_f(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
// In MD5 b is the value the preceding step has just produced, while c and d are older. The
// brackets let c ^ d be worked out before b is ready.
inline uint32_t scalar_h(uint32_t b, uint32_t c, uint32_t d) { return b ^ (c ^ d); }
inline uint32_t scalar_i(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

inline uint32_t scalar_f_step(uint32_t e, uint32_t b, uint32_t c, uint32_t d) {
  return e + scalar_f(b, c, d);
}
inline uint32_t scalar_g_step(uint32_t e, uint32_t b, uint32_t c, uint32_t d) {
  // The two masked terms never have a 1 in the same bit, because d selects one or the other, so
  // adding them equals ORing them. Separate additions also let the part without b join e before b
  // is known.
  return e + (c & ~d) + (b & d);
}
inline uint32_t scalar_h_step(uint32_t e, uint32_t b, uint32_t c, uint32_t d) {
  return e + scalar_h(b, c, d);
}
inline uint32_t scalar_i_step(uint32_t e, uint32_t b, uint32_t c, uint32_t d) {
  return e + scalar_i(b, c, d);
}

// Names the same two extensions that rs_cpu_avx512vl tests. A function carrying it may be called
// only after that test has succeeded; the rest of the file keeps the baseline instruction set.
#define MD5_AVX512_TARGET __attribute__((target("avx512f,avx512vl")))

}  // namespace

// One kernel body (md5_sse_kernel.inc) compiled twice: for SSE2, which
// every x86-64 processor has, and for AVX-512VL, whose ternary logic and
// rotation make each step's chain two operations shorter on the same
// 128-bit registers (lanes that are alone run faster than the serial
// transform). Only the processor's kernels run (best_kernels).
namespace k_sse2 {
// The including code sets both macros before each inclusion and clears them afterwards. The
// surrounding namespace keeps this kernel template apart from the one of the same name below.
#define MD5_KERNEL_AVX512 0
#define MD5_TARGET
#include "lib_quillon_c/sig/md5_sse_kernel.inc"
#undef MD5_TARGET
#undef MD5_KERNEL_AVX512
}  // namespace k_sse2

namespace k_avx512 {
#define MD5_KERNEL_AVX512 1
#define MD5_TARGET MD5_AVX512_TARGET
#include "lib_quillon_c/sig/md5_sse_kernel.inc"
#undef MD5_TARGET
#undef MD5_KERNEL_AVX512
}  // namespace k_avx512

namespace {

// Fits the serial transform to the table's signature; the first entry of each array is the one
// lane.
void kernel_1(uint32_t *const *states, const unsigned char *const *blocks, uint64_t k) {
  sf_md5_transform(states[0], blocks[0], k);
}

// Lanes in ordinary registers per lane count, measured: one beside two
// full vector groups or one (4g + 1 lanes) beats a mostly idle group;
// more than one costs the vector lanes registers.
template <int N>
void sse2(uint32_t *const *states, const unsigned char *const *blocks, uint64_t k) {
  // N = 5 gives S = 1 and kernel<4, 1>, and N = 9 gives kernel<8, 1>. N = 6 gives S = 0 and
  // kernel<6, 0>, whose second group has two of its four places filled.
  constexpr int S = N % 4 == 1 && N < 12 ? 1 : 0;
  k_sse2::kernel<N - S, S>(states, blocks, k);
}
// Vector lanes here outrun the serial transform; so does a lone lane in
// ordinary registers compiled for this set (measured).
template <int N>
MD5_AVX512_TARGET void avx512(uint32_t *const *states, const unsigned char *const *blocks,
                              uint64_t k) {
  // N = 1 becomes kernel<0, 1>, with no vector group at all; 5 and 9 split as in the SSE2 table.
  constexpr int S = N == 1 || N == 5 || N == 9 ? 1 : 0;
  k_avx512::kernel<N - S, S>(states, blocks, k);
}

// Indexed by lane count; 0 has none.
const md5_sse_kernel_fn kSse2[MAX_PARALLEL + 1] = {
    nullptr, kernel_1, sse2<2>,  sse2<3>,  sse2<4>,  sse2<5>,  sse2<6>,
    sse2<7>, sse2<8>,  sse2<9>,  sse2<10>, sse2<11>, sse2<12>,
};
// Filling this table runs none of its kernels, so it may exist on a processor that lacks the
// instructions. The choice of table is what keeps them from being called there.
const md5_sse_kernel_fn kAvx512[MAX_PARALLEL + 1] = {
    nullptr,   avx512<1>, avx512<2>, avx512<3>,  avx512<4>,  avx512<5>, avx512<6>,
    avx512<7>, avx512<8>, avx512<9>, avx512<10>, avx512<11>, avx512<12>,
};

// The processor's fastest set, asked once.
const md5_sse_kernel_fn *best_kernels() {
  // The static's initialiser runs once even if several threads arrive together, so later calls
  // cost no processor query.
  static const md5_sse_kernel_fn *const best = rs_cpu_avx512vl() ? kAvx512 : kSse2;
  return best;
}

// One message in progress: next and remaining describe the input not yet hashed, and context holds
// the chaining state and bit count so far. A free slot keeps remaining at 0, which the batch loop
// asserts before reusing it.
struct lane_t {
  bool used;
  const unsigned char *next;
  void *out;
  uint64_t remaining;
  sf_md5_context_t context;
};

}  // namespace

// Turns per-lane states into per-word vectors: vectors[4 * g + w] holds state word w of lanes 4g
// to 4g + 3. The caller provides four vectors per group. For n = 5 there are (5 + 3) / 4 = 2
// groups, so eight vectors, and lane 4 sits alone in the top elements of the second group.
void md5_sse_pack(__m128i *vectors, int n, uint32_t *const *states) {
  const int groups = (n + 3) / 4;
  for (int g = 0; g < groups; ++g) {
    for (int w = 0; w < 4; ++w) {
      uint32_t e[4];  // e[3] is the most significant element: the group's first lane
      for (int j = 0; j < 4; ++j) {
        const int lane = 4 * g + j;
        // Places beyond the last lane get 0, so states is never read past n entries.
        e[3 - j] = lane < n ? states[lane][w] : 0;
      }
      vectors[4 * g + w] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e));
    }
  }
}

// The inverse of md5_sse_pack, with the same layout and the same reversed element order; the two
// must change together.
void md5_sse_unpack(const __m128i *vectors, int n, uint32_t *const *states) {
  const int groups = (n + 3) / 4;
  for (int g = 0; g < groups; ++g) {
    for (int w = 0; w < 4; ++w) {
      uint32_t e[4];
      _mm_storeu_si128(reinterpret_cast<__m128i *>(e), vectors[4 * g + w]);
      for (int j = 0; j < 4; ++j) {
        const int lane = 4 * g + j;
        // Elements that belong to no lane are dropped, so states needs just n entries.
        if (lane < n) states[lane][w] = e[3 - j];
      }
    }
  }
}

namespace {
inline const unsigned char *b(const void *p) { return static_cast<const unsigned char *>(p); }
}  // namespace

// Advances two states by k blocks of 64 bytes each. This and the larger entry points below gather
// their arguments into arrays in lane order. The table index must equal the number of array
// entries, since the kernel chosen by it works on that many lanes.
void md5_sse_kernel_2(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint64_t k) {
  uint32_t *const s[] = {s0, s1};
  const unsigned char *const d[] = {b(d0), b(d1)};
  best_kernels()[2](s, d, k);
}
void md5_sse_kernel_3(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2)};
  best_kernels()[3](s, d, k);
}
// Four lanes fill one vector group exactly.
void md5_sse_kernel_4(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3)};
  best_kernels()[4](s, d, k);
}
// Five is a split count in both tables: four lanes share a vector group and the fifth runs in
// ordinary registers.
void md5_sse_kernel_5(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4)};
  best_kernels()[5](s, d, k);
}
void md5_sse_kernel_6(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4), b(d5)};
  best_kernels()[6](s, d, k);
}
void md5_sse_kernel_7(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4), b(d5), b(d6)};
  best_kernels()[7](s, d, k);
}
void md5_sse_kernel_8(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                      const void *d7, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6, s7};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4), b(d5), b(d6), b(d7)};
  best_kernels()[8](s, d, k);
}
// The largest split count: two full vector groups and one lane in ordinary registers.
void md5_sse_kernel_9(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                      const void *d7, uint32_t *s8, const void *d8, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6, s7, s8};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4),
                                    b(d5), b(d6), b(d7), b(d8)};
  best_kernels()[9](s, d, k);
}
void md5_sse_kernel_10(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                       const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                       uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                       const void *d7, uint32_t *s8, const void *d8, uint32_t *s9, const void *d9,
                       uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4),
                                    b(d5), b(d6), b(d7), b(d8), b(d9)};
  best_kernels()[10](s, d, k);
}
// Eleven lanes take three vector groups, the last with one place unused.
void md5_sse_kernel_11(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                       const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                       uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                       const void *d7, uint32_t *s8, const void *d8, uint32_t *s9, const void *d9,
                       uint32_t *s10, const void *d10, uint64_t k) {
  uint32_t *const s[] = {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10};
  const unsigned char *const d[] = {b(d0), b(d1), b(d2), b(d3), b(d4), b(d5),
                                    b(d6), b(d7), b(d8), b(d9), b(d10)};
  best_kernels()[11](s, d, k);
}

// Gives null for an unknown set, and for AVX-512 on a processor or system without it, so the
// result must be tested before use. The processor is asked again on each request for that set,
// unlike in best_kernels.
const md5_sse_kernel_fn *md5_sse_kernels(int set) {
  if (set == MD5_SSE_SET_SSE2) return kSse2;
  if (set == MD5_SSE_SET_AVX512 && rs_cpu_avx512vl()) return kAvx512;
  return nullptr;
}

void md5_sse_multi(sg_vector_record_t *records, uint64_t count) {
  md5_sse_multi_set(records, count, best_kernels());
}

// Sorts the caller's array in place, so afterwards a digest is found through its record's out
// pointer and not by position. The table passed in needs a usable kernel for each count from 1 to
// MAX_PARALLEL. Each round fills free lanes, closes gaps, runs the shared blocks and retires at
// least one lane.
void md5_sse_multi_set(sg_vector_record_t *records, uint64_t count,
                       const md5_sse_kernel_fn *kernels) {
  lane_t lanes[MAX_PARALLEL];
  for (lane_t &l : lanes) {
    l.used = false;
    l.next = nullptr;
    l.out = nullptr;
    l.remaining = 0;
  }
  // Neighbours in the sorted order have similar lengths, so lanes that run together also tend to
  // end together, and few rounds run with lanes empty.
  if (count > 1) std::qsort(records, count, sizeof *records, sg_vector_compare);
  // left and placed always add up to count, and data_count is the number of lanes in use.
  uint64_t left = count, placed = 0, produced = 0;
  uint64_t data_count = 0;
  for (;;) {
    // Fill free slots with the next-longest records.
    while (left > 0 && data_count < MAX_PARALLEL) {
      // The search stays within the array, because data_count below MAX_PARALLEL means that some
      // slot is free.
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
    // Nothing in use after filling means that no records are left either; a count of 0 leaves here
    // in the first round.
    if (data_count == 0) break;

    // Compact: the lanes in use become slots 0 .. data_count - 1.
    RS_ASSERT(data_count <= MAX_PARALLEL, "data_count (%" PRIu64 ") must not exceed %d.",
              static_cast<uint64_t>(data_count), MAX_PARALLEL);
    // The kernels read the first data_count entries, so the lanes must be contiguous. With slots
    // 0, 2 and 5 in use, slot 5 moves to 1 and slot 2 stays, being below 3. Gaps remain here only
    // once the records have run out, as filling closes them before that.
    for (int s = MAX_PARALLEL - 1; s >= 0; --s) {
      if (!lanes[s].used || static_cast<uint64_t>(s) < data_count) continue;
      // A used slot at or above data_count implies a free one below it, so this search ends in
      // time.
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
    // With 200, 130 and 70 bytes left, m is 70 and k is 1, leaving 136, 66 and 6. The third lane
    // then ends, and the next round runs the other two. A shortest lane under 64 bytes gives k =
    // 0, and the kernel is skipped.
    const uint64_t k = m / 64;
    if (k > 0) {
      RS_ASSERT(data_count >= 1 && data_count <= MAX_PARALLEL,
                "Invalid data_count %" PRIu64 ", MAX_PARALLEL is %d.",
                static_cast<uint64_t>(data_count), MAX_PARALLEL);
      uint32_t *states[MAX_PARALLEL];
      const unsigned char *blocks[MAX_PARALLEL];
      // These pointers are collected anew each round, because compaction may have moved a lane and
      // its context.
      for (uint64_t s = 0; s < data_count; ++s) {
        states[s] = lanes[s].context.state;
        blocks[s] = lanes[s].next;
      }
      kernels[data_count](states, blocks, k);
      for (uint64_t s = 0; s < data_count; ++s) {
        lanes[s].next += 64 * k;
        lanes[s].remaining -= 64 * k;
        // The kernel is given the state words alone, so the message length that MD5's padding
        // needs is kept up here: 64 bytes are 512 bits.
        lanes[s].context.bits += 512 * k;
      }
    }

    // Finish every lane left with less than one block: serial tail and padding.
    const uint64_t old_count = data_count;
    // The lane that set m now has m % 64 bytes left, so at least one lane ends in each round.
    // Lanes with a whole block or more stay for the next.
    for (int s = static_cast<int>(data_count) - 1; s >= 0; --s) {
      lane_t &l = lanes[s];
      if (l.remaining >= 64) continue;
      // The tail is 0 to 63 bytes. A message that is an exact multiple of 64 arrives with 0 and
      // still needs its padding from the retrieve step.
      sf_md5_block(&l.context, l.next, l.remaining);
      sf_md5_retrieve(&l.context, l.out);
      ++produced;
      // Leaves a hole, which the next round fills with a new record or closes by compaction.
      l.used = false;
      l.next = nullptr;
      l.remaining = 0;
      --data_count;
    }
    // Without progress here the outer loop would never end.
    RS_ASSERT(data_count < old_count,
              "Data count did not reduce. Old value: %" PRIu64 ". New Value: %" PRIu64 ". MAX_PARALLEL: %d.",
              static_cast<uint64_t>(old_count), static_cast<uint64_t>(data_count),
              MAX_PARALLEL);
  }
  RS_ASSERT(produced == count, "Didn't produce enough hashes.");
}

// Hashes the same data with each instruction set this processor can run and compares every digest
// with the serial one, failing with both values in hex at a mismatch.
void md5_sse_self_check(void) {
  // The lengths lie around block boundaries: 448 and 512 are whole blocks, 447 leaves a tail of 63
  // bytes, 449 and 513 leave 1. The 21-byte message is too short for a kernel and takes the serial
  // path alone.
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
  // The reference digests don't depend on the instruction set, so they are made once for both.
  for (int j = 0; j < 16; ++j) sf_md5_buffer(data.data(), kLengths[j], serial_digest[j]);
  for (int set : {MD5_SSE_SET_SSE2, MD5_SSE_SET_AVX512}) {
    const md5_sse_kernel_fn *kernels = md5_sse_kernels(set);
    if (kernels == nullptr) continue;
    // Batches of 1 to 16 records start with different lane counts and step down through smaller
    // ones as lanes end. From 13 on there are more records than the twelve lanes of the tables, so
    // refilling is exercised too.
    for (int i = 1; i <= 16; ++i) {
      // Rebuilt for each batch because the sort reorders the records. The out pointers keep digest
      // j in row j whatever the order.
      for (int j = 0; j < 16; ++j) records[j] = {data.data(), kLengths[j], vector_digest[j]};
      md5_sse_multi_set(records, static_cast<uint64_t>(i), kernels);
      for (int j = 0; j < i; ++j) {
        if (std::memcmp(vector_digest[j], serial_digest[j], 16) == 0) continue;
        // Sixteen bytes make 32 hex digits, and the last place holds the terminator set below.
        char a[33], s[33];
        sg_hex(vector_digest[j], 16, a);
        sg_hex(serial_digest[j], 16, s);
        a[32] = s[32] = '\0';
        RS_FAIL("Vector hash %" PRIu64 " (%s) does not match serial hash (%s).",
                static_cast<uint64_t>(j), a, s);
      }
    }
  }
}
