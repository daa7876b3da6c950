// rs_free_list: a bounded stack of free block indexes (u64) with a chain of
// overflow lists, its balancing and its serialised (little-endian) form.
// The disk stash keeps its main list in its header and parks surplus
// indexes in overflow lists stored in blocks of its own; this module does
// no I/O.
//
// Misuse (pushing onto a full list, popping an empty one, indexes outside
// the bounds, transfers that do not fit) asserts.  Serialised input is
// never trusted: rs_free_list_deserialise and rs_free_list_rebalance_block
// return error 501 for anything inconsistent and leave no list behind.
// REQUIRES: one thread at a time.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/block.h"

enum : uint32_t {
  FREE_LIST_MAGIC1 = 0xdbdb7652u,
  FREE_LIST_MAGIC2 = 0xe76f0f4eu,
  FREE_LIST_MAGIC1_FREED = 0x242489adu,
  FREE_LIST_MAGIC2_FREED = 0x1890f0b1u,
};

enum : int32_t {
  FREE_LIST_ERROR_CORRUPT = 501,
  FREE_LIST_ERROR_MAX_INDEX = 502,
};

// Serialised head: capacity u32, count u32, overflow index u64, overflow
// capacity u32, overflow count u32; then count u64 entries, bottom first.
enum { FREE_LIST_HEAD_BYTES = 24 };

struct free_list_t {
  uint32_t magic1;
  uint64_t min_index;
  uint64_t max_index;
  uint64_t *entries;  // capacity slots; entry 0 is the bottom
  uint32_t capacity;
  uint32_t count;
  uint64_t overflow_index;  // block of the first overflow list, 0: none
  uint32_t overflow_capacity;
  uint32_t overflow_count;
  uint32_t magic2;
};

free_list_t *rs_free_list_create(uint32_t capacity, uint64_t min, uint64_t max, uint32_t count,
                                 uint64_t overflow_index, uint32_t overflow_capacity,
                                 uint32_t overflow_count);
free_list_t *rs_free_list_create_for_block(uint64_t block_size, uint64_t min, uint64_t max,
                                           uint64_t overflow_index, uint32_t overflow_capacity,
                                           uint32_t overflow_count);
free_list_t *rs_free_list_new(uint64_t block_size, uint64_t min, uint64_t max);
void rs_free_list_free(free_list_t *list);
void rs_free_list_check(const free_list_t *list, uint32_t strength);

void rs_free_list_push(free_list_t *list, uint64_t index);
void rs_free_list_push_range(free_list_t *list, uint64_t first, uint64_t n);
void rs_free_list_pop(free_list_t *list, uint64_t *index);

uint32_t rs_free_list_count(const free_list_t *list);
uint32_t rs_free_list_capacity(const free_list_t *list);
uint32_t rs_free_list_half_capacity(const free_list_t *list);
uint64_t rs_free_list_min_index(const free_list_t *list);
uint64_t rs_free_list_max_index(const free_list_t *list);
uint64_t rs_free_list_overflow_index(const free_list_t *list);
bool rs_free_list_is_empty(const free_list_t *list);
bool rs_free_list_is_exhausted(const free_list_t *list);
bool rs_free_list_is_full(const free_list_t *list);
bool rs_free_list_is_totally_full(const free_list_t *list);

void rs_free_list_extend_max_index(free_list_t *list, uint64_t n);
error_stack_t *rs_free_list_set_max_index(free_list_t *list, uint64_t max);
void rs_free_list_transfer(free_list_t *source, free_list_t *destination, uint32_t n);
// keep is false when the overflow list was merged into main and must go.
void rs_free_list_balance(free_list_t *main, free_list_t *overflow, bool *keep);
void rs_free_list_make_overflow(free_list_t *main, uint64_t block_size, free_list_t **overflow);

void rs_free_list_serialise(const free_list_t *list, block_t *block);
error_stack_t *rs_free_list_deserialise(free_list_t **list, const block_t *block, uint64_t min,
                                        uint64_t max);
error_stack_t *rs_free_list_rebalance_block(free_list_t *main, uint64_t overflow_index,
                                            block_t *block, bool *keep);
