// bp_index_bitmap: a hybrid cycle's Bloom filter over the low 32 bits of
// its prefixes: k positions by double hashing of the low 28 bits, in one
// plain bit array or in up to 16 runs (picked by bits 28-31) kept as
// compressible bitmaps. Sized per cycle from its split threshold: linear
// from o at the minimum threshold to (max / min) o at the maximum, the
// setting BitmapSize_ the mean of the two ends.
//
// Callers may rely on: a prefix set tests true until the next rebuild
// (deletions clear nothing); test answers false only for prefixes never
// set since. No lock: one cycle's holder uses it.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/store/bitmap.h"

struct bp_cycle_t;
struct bp_settings_t;
struct log_t;

enum : uint32_t {
  BP_INDEX_BITMAP_MAGIC1 = 0xE24943FAu,
  BP_INDEX_BITMAP_MAGIC2 = 0xD23C831Au,
  BP_INDEX_MASK_RUN_BITS = 0xF0000000u,
};

struct bp_index_bitmap_t {
  uint32_t magic1;
  uint32_t bits_per_run;
  uint32_t compression;        // 0: one plain array
  std::vector<uint8_t> plain;  // compression 0
  std::vector<bitmap_t> runs;  // otherwise
  uint16_t run_count;
  uint16_t set_bits;  // k
  uint32_t magic2;
};

// The bytes a cycle of split threshold t gets.
uint64_t bp_index_bitmap_bytes(const bp_settings_t *settings, uint64_t threshold);
void bp_index_bitmap_create(bp_index_bitmap_t *bitmap, const bp_settings_t *settings,
                            uint64_t threshold);
void bp_index_bitmap_set(bp_index_bitmap_t *bitmap, uint64_t prefix);
bool bp_index_bitmap_test(const bp_index_bitmap_t *bitmap, uint64_t prefix);
bool bp_index_bitmap_test_and_set(bp_index_bitmap_t *bitmap, uint64_t prefix);
void bp_index_bitmap_rebuild(bp_index_bitmap_t *bitmap, log_t *log, const bp_cycle_t *cycle);
uint64_t bp_index_bitmap_memory(const bp_index_bitmap_t *bitmap);
void bp_index_bitmap_finalise(bp_index_bitmap_t *bitmap);
// Run i of a compressed bitmap.
bitmap_t *bp_index_bitmap_run(bp_index_bitmap_t *bitmap, uint32_t i);
