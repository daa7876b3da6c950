// Small shared helpers of the library: prime sizing for hash tables, a
// bounded string copy and 64-bit atomic counters (safe from any thread).
#ifndef ORVIK_LIB_LIB_UTIL_H
#define ORVIK_LIB_LIB_UTIL_H

#include <stddef.h>
#include <stdint.h>

// Even numbers (2 included) are not prime; 1 counts as prime.
int is_prime(uint32_t x);
// Largest m <= n with is_prime(m).
uint32_t prev_prime(uint32_t n);

// Copies at most size - 1 bytes of src (overlap allowed) and terminates at
// size - 1; size 0 writes nothing.  Returns strlen(src) + 1, so a result
// above size means the copy was cut.
size_t bounded_strcpy(char *dst, const char *src, size_t size);

// One atomic compare-and-exchange; returns the previous value.
uint64_t atomic_cas64(volatile uint64_t *loc, uint64_t expected, uint64_t newval);
void atomic_inc(volatile uint64_t *loc);
void atomic_dec(volatile uint64_t *loc);

// The two numbers of the log lines' "[%ld, %p]": POSIX gives the process id
// and the pthread id, Windows the calling thread's id and null.
long ost_process_id(void);
void *ost_thread_id(void);

#endif
