// bitmap: a bit array whose bytes live in a rope, kept plain (method 3) or
// compressed by a bitmap method of rs_bitmap_compress (1 RLC, 2 Tanaka).
//
// Bit i is bit 7 - i % 8 of byte i / 8 of the plain form. Testing and
// setting work in every form without expanding it; clearing, resizing,
// clearing all, OR and the raw rope need the plain form. Callers may rely
// on: a bitmap always holds the bits set into it, whatever its form; when a
// compressed form cannot take a new bit within the raw size (Tanaka at high
// density) or compression fails, the bitmap is, or stays, plain with the
// same bits; byte forms loaded or stored keep no bits at or past n. It may
// be embedded (initialise/finalise) or allocated (create/destroy). Misuse is
// an assertion. No lock: the owner serialises access.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/rope.h"

struct o_stream_t;

enum : uint32_t {
  BITMAP_MAGIC1 = 0xf8fc55b0u,
  BITMAP_MAGIC2 = 0x84349ffdu,
  BITMAP_MAGIC1_FREED = 0x0703aa4fu,
  BITMAP_MAGIC2_FREED = 0x7bcb6002u,
};

struct bitmap_t {
  uint32_t magic1;
  uint32_t method;  // 3 plain, 1 RLC, 2 Tanaka
  uint64_t n;       // bits
  rope_t rope;      // plain bytes or the method's stream
  uint32_t magic2;
};

void bitmap_initialise(bitmap_t *bitmap, uint64_t n);
bitmap_t *bitmap_create(uint64_t n);
void bitmap_finalise(bitmap_t *bitmap);
void bitmap_destroy(bitmap_t *bitmap);
bitmap_t *bitmap_duplicate(const bitmap_t *bitmap);
void bitmap_copy(bitmap_t *destination, const bitmap_t *source);

uint64_t bitmap_size(const bitmap_t *bitmap);
uint64_t bitmap_byte_size(const bitmap_t *bitmap);
uint64_t bitmap_memory_size(const bitmap_t *bitmap);
bool bitmap_is_compressed(const bitmap_t *bitmap);

bool bitmap_test(const bitmap_t *bitmap, uint64_t i);
int bitmap_set(bitmap_t *bitmap, uint64_t i);  // 1 when it was already set
bool bitmap_put(bitmap_t *bitmap, uint64_t i);
void bitmap_put_range(bitmap_t *bitmap, uint64_t start, uint64_t count);
void bitmap_clear(bitmap_t *bitmap, uint64_t i);  // plain only
void bitmap_clear_range(bitmap_t *bitmap, uint64_t start, uint64_t count);
void bitmap_clear_all(bitmap_t *bitmap);
void bitmap_resize(bitmap_t *bitmap, uint64_t n);

uint64_t bitmap_count(const bitmap_t *bitmap);
uint64_t bitmap_count_range(const bitmap_t *bitmap, uint64_t first, uint64_t last);  // inclusive
// The lowest bit of value in [first, last]; *bit untouched and false when none.
bool bitmap_find_in_range(const bitmap_t *bitmap, int value, uint64_t first, uint64_t last,
                          uint64_t *bit);
bool bitmap_find_first(const bitmap_t *bitmap, int value, uint64_t *bit);
bool bitmap_find_run(const bitmap_t *bitmap, int value, uint64_t length, uint64_t *first_bit);
// Lowest and highest set bits, each written only when found.
bool bitmap_set_bounds(const bitmap_t *bitmap, uint32_t *first, uint32_t *last);
bool bitmap_equal(const bitmap_t *a, const bitmap_t *b);  // same rope bytes
void bitmap_or(bitmap_t *destination, const bitmap_t *source);

rope_t *bitmap_to_rope(const bitmap_t *bitmap);  // new rope, plain bytes
rope_t *bitmap_rope(bitmap_t *bitmap);           // plain only
bool bitmap_compress(bitmap_t *bitmap, uint32_t method);
void bitmap_decompress(bitmap_t *bitmap);
void bitmap_store_bytes(bitmap_t *bitmap, uint64_t bit_offset, const rope_t *bytes);
void bitmap_load_bytes(bitmap_t *bitmap, const rope_t *bytes);
void bitmap_dump_range(const bitmap_t *bitmap, o_stream_t *stream, const char *title,
                       uint64_t first, uint64_t last);
void bitmap_dump(const bitmap_t *bitmap, o_stream_t *stream, const char *title);
void bitmap_check(const bitmap_t *bitmap);
