// Atomic counters of 32 and 64 bits: plain aligned words in the caller's
// records, without header, changed only through these operations.
//
// Every locked operation is one atomic read-modify-write with full (sequence
// consistent) ordering; loads and stores are single aligned accesses with
// acquire and release ordering.  compare_exchange returns the value the word
// held, whether or not it stored the new one.
#ifndef LIB_QUILLON_C_RS_ATOMIC_H
#define LIB_QUILLON_C_RS_ATOMIC_H

#include <stdint.h>

#define RS_ATOMIC_OPS(bits, type)                                                              \
  static inline void atomic_init##bits(type *w, type v) {                                      \
    __atomic_store_n(w, v, __ATOMIC_SEQ_CST);                                                  \
  }                                                                                            \
  static inline void atomic_finalise##bits(type *) {}                                          \
  static inline type atomic_load##bits(const type *w) {                                        \
    return __atomic_load_n(w, __ATOMIC_ACQUIRE);                                               \
  }                                                                                            \
  static inline void atomic_store##bits(type *w, type v) {                                     \
    __atomic_store_n(w, v, __ATOMIC_RELEASE);                                                  \
  }                                                                                            \
  static inline void atomic_add##bits(type *w, type v) {                                       \
    __atomic_fetch_add(w, v, __ATOMIC_SEQ_CST);                                                \
  }                                                                                            \
  static inline type atomic_add_fetch##bits(type *w, type v) {                                 \
    return __atomic_add_fetch(w, v, __ATOMIC_SEQ_CST);                                         \
  }                                                                                            \
  static inline void atomic_dec##bits(type *w) { __atomic_fetch_sub(w, 1, __ATOMIC_SEQ_CST); } \
  static inline type atomic_dec_fetch##bits(type *w) {                                         \
    return __atomic_sub_fetch(w, 1, __ATOMIC_SEQ_CST);                                         \
  }                                                                                            \
  static inline type atomic_compare_exchange##bits(type *w, type expected, type desired) {     \
    __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST,                \
                                __ATOMIC_SEQ_CST);                                             \
    return expected;                                                                           \
  }

RS_ATOMIC_OPS(32, uint32_t)
RS_ATOMIC_OPS(64, uint64_t)

#undef RS_ATOMIC_OPS

#endif
