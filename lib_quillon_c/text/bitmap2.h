// bitmap2_t: a long bit array held as a list of fixed-size chunk bitmaps, so
// that it can grow and shrink by whole chunks without copying the bits.
//
// Bit i lives in chunk i / B at bit i % B, where B = chunk size x 8.  The last
// chunk may hold bits beyond the length; they are always clear (shrinking
// clears them) and are never reported by the searches.  Not locked: belongs
// to one thread at a time or to its owner's lock.
#ifndef LIB_QUILLON_C_BITMAP2_H
#define LIB_QUILLON_C_BITMAP2_H

#include <stdint.h>

#include "lib_quillon_c/text/array.h"

#define BITMAP2_MAGIC1 0xA5CFB5EFu
#define BITMAP2_MAGIC2 0xA65B67E7u
#define BITMAP2_MAGIC1_FREED 0x5A304A10u
#define BITMAP2_MAGIC2_FREED 0x59A49818u
#define BITMAP2_NONE (~(uint64_t)0)  // what a search answers when nothing matches

typedef struct bitmap2_t {
  uint32_t magic1;
  uint64_t length;      // bits
  array_t *chunks;      // pointers to the chunk bitmaps
  uint64_t chunk_size;  // bytes per chunk
  uint32_t magic2;
} bitmap2_t;

// A chunk size of 0 asserts and gives null.
bitmap2_t *bitmap2_new(uint64_t length, uint64_t chunk_size);
void bitmap2_free(bitmap2_t *bitmap);
void bitmap2_check(const bitmap2_t *bitmap);
uint64_t bitmap2_length(const bitmap2_t *bitmap);
uint64_t bitmap2_chunk_count(const bitmap2_t *bitmap);
uint64_t bitmap2_footprint(const bitmap2_t *bitmap);
bool bitmap2_test(const bitmap2_t *bitmap, uint64_t bit);
void bitmap2_set(bitmap2_t *bitmap, uint64_t bit);
void bitmap2_clear(bitmap2_t *bitmap, uint64_t bit);
// *out = first bit >= start whose value equals value, else BITMAP2_NONE;
// start >= length asserts.
void bitmap2_find_next(const bitmap2_t *bitmap, bool value, uint64_t start, uint64_t *out);
// From bit 0; an empty bitmap answers BITMAP2_NONE.
void bitmap2_find_first(const bitmap2_t *bitmap, bool value, uint64_t *out);
// Adds or removes whole chunks; bits at or beyond the new length are cleared.
void bitmap2_set_length(bitmap2_t *bitmap, uint64_t length);

#endif
