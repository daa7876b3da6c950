// rs_cpu_features: the processor's vector extensions as RS_CPU_* bits
// (crc32.h), and rs_cpu_pclmul: its carry-less multiply, both read from
// identification leaf 1 on every call; rs_cpu_avx512vl from leaf 7 and the
// system's saved-state mask. Callers that pick a kernel keep
// what they derive from it.
#include "lib_quillon_c/sig/crc32.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

uint32_t rs_cpu_features(void) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  uint32_t f = 0;
  if (edx & (1u << 23)) f |= RS_CPU_MMX;
  if (edx & (1u << 25)) f |= RS_CPU_SSE;
  if (edx & (1u << 26)) f |= RS_CPU_SSE2;
  if (ecx & (1u << 0)) f |= RS_CPU_SSE3;
  if (ecx & (1u << 9)) f |= RS_CPU_SSSE3;
  if (ecx & (1u << 19)) f |= RS_CPU_SSE4_1;
  if (ecx & (1u << 20)) f |= RS_CPU_SSE4_2;
  if (ecx & (1u << 23)) f |= RS_CPU_POPCNT;
  if (ecx & (1u << 22)) f |= RS_CPU_MOVBE;
  return f;
#else
  return 0;
#endif
}

bool rs_cpu_pclmul(void) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 1)) != 0;
#else
  return false;
#endif
}

bool rs_cpu_avx512vl(void) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 27)) == 0) return false;
  unsigned int low = 0, high = 0;  // XCR0: SSE, AVX, opmask and both upper register halves
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & 0xE6u) != 0xE6u) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 16)) != 0 && (ebx & (1u << 31)) != 0;
#else
  return false;
#endif
}
