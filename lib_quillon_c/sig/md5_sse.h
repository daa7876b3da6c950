// Parallel MD5: the MD5 digests (RFC 1321) of many independent buffers in
// one call, up to MAX_PARALLEL (12) side by side in 128-bit registers (SSE2,
// or AVX-512VL where the processor has it), four 32-bit lanes to a
// register. It is the md5 row's many-buffer entry, so every sg_vector
// request for id 9 lands here.
//
// Callers may rely on: every record's `out` receives exactly the serial MD5
// of its own bytes; the array is sorted in place, longest first (read each
// digest through its record's `out`); nothing is allocated. Reentrant: one
// array must not be handed to two calls at once.
#pragma once

#include <emmintrin.h>

#include <cstdint>

struct sg_vector_record_t;

enum { MAX_PARALLEL = 12 };

void md5_sse_multi(sg_vector_record_t *records, uint64_t count);

// k MD5 compressions in each of n lanes: per lane its four chaining words
// and its next 64-byte block.
typedef void (*md5_sse_kernel_fn)(uint32_t *const *states, const unsigned char *const *blocks,
                                  uint64_t k);
// Instruction sets of the kernels; md5_sse_multi uses the fastest one this
// processor runs.
enum { MD5_SSE_SET_SSE2 = 0, MD5_SSE_SET_AVX512 = 1 };
// One set's kernels indexed by lane count (1 .. MAX_PARALLEL), or null
// when this processor lacks the set.
const md5_sse_kernel_fn *md5_sse_kernels(int set);
// md5_sse_multi through the given kernels.
void md5_sse_multi_set(sg_vector_record_t *records, uint64_t count,
                       const md5_sse_kernel_fn *kernels);
// Proves every set's parallel path against the serial one on fixed random
// data; a mismatch asserts.
void md5_sse_self_check(void);

// k MD5 compressions in every lane through the fastest set: per lane the
// address of its four chaining words and of its next 64-byte block, then
// k. The lanes' own pointers are not moved.
void md5_sse_kernel_2(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint64_t k);
void md5_sse_kernel_3(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint64_t k);
void md5_sse_kernel_4(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint64_t k);
void md5_sse_kernel_5(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint64_t k);
void md5_sse_kernel_6(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint64_t k);
void md5_sse_kernel_7(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint64_t k);
void md5_sse_kernel_8(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                      const void *d7, uint64_t k);
void md5_sse_kernel_9(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                      const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                      uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                      const void *d7, uint32_t *s8, const void *d8, uint64_t k);
void md5_sse_kernel_10(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                       const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                       uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                       const void *d7, uint32_t *s8, const void *d8, uint32_t *s9, const void *d9,
                       uint64_t k);
void md5_sse_kernel_11(uint32_t *s0, const void *d0, uint32_t *s1, const void *d1, uint32_t *s2,
                       const void *d2, uint32_t *s3, const void *d3, uint32_t *s4, const void *d4,
                       uint32_t *s5, const void *d5, uint32_t *s6, const void *d6, uint32_t *s7,
                       const void *d7, uint32_t *s8, const void *d8, uint32_t *s9, const void *d9,
                       uint32_t *s10, const void *d10, uint64_t k);

// Loads the four chaining words of n lanes (states[i] -> A, B, C, D) into
// ceil(n/4) groups of four vectors (A, B, C, D), the group's first lane in
// the most significant element; elements without a lane are 0.
void md5_sse_pack(__m128i *vectors, int n, uint32_t *const *states);
// Stores the groups back; elements without a lane are dropped.
void md5_sse_unpack(const __m128i *vectors, int n, uint32_t *const *states);
