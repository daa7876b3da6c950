// Prime sizing, bounded copy and atomic counters.
#include "lib/lib_util.h"

#include <string.h>

// Finds primes by trial division, copies strings within a bound and updates shared 64-bit counters
// through compare-and-exchange.
int is_prime(uint32_t x) {
  if (x % 2 == 0) return 0;
  // d is 64 bits wide so that d * d cannot wrap for x near the 32-bit limit.
  for (uint64_t d = 3; d * d <= x; d += 2)
    if (x % d == 0) return 0;
  return 1;
}

uint32_t prev_prime(uint32_t n) {
  while (n > 0 && !is_prime(n)) n--;
  return n;
}

size_t bounded_strcpy(char *dst, const char *src, size_t size) {
  size_t n = strlen(src) + 1;
  if (size == 0) return n;
  // With "abc" and size 3, n is 4 and k is 2: dst becomes "ab" and 4 is returned.
  size_t k = n < size - 1 ? n : size - 1;
  memmove(dst, src, k);
  dst[size - 1] = '\0';
  return n;
}

uint64_t atomic_cas64(volatile uint64_t *loc, uint64_t expected, uint64_t newval) {
  __atomic_compare_exchange_n(loc, &expected, newval, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected;  // holds the previous value either way
}

void atomic_inc(volatile uint64_t *loc) {
  uint64_t old = __atomic_load_n(loc, __ATOMIC_RELAXED);
  for (;;) {
    uint64_t prev = atomic_cas64(loc, old, old + 1);
    if (prev == old) return;
    // Another thread changed the value first, so retry from what it left.
    old = prev;
  }
}

void atomic_dec(volatile uint64_t *loc) {
  uint64_t old = __atomic_load_n(loc, __ATOMIC_RELAXED);
  for (;;) {
    uint64_t prev = atomic_cas64(loc, old, old - 1);
    if (prev == old) return;
    old = prev;
  }
}
