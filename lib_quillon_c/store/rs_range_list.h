// rs_range_list: a set of u32 values held as sorted, disjoint, non-adjacent
// closed ranges [first, last] in a keyed red-black tree of 8-byte records.
//
// Callers may rely on: after every operation the ranges are valid, ordered,
// and no two of them overlap or touch (the full check enforces it); bounds 0
// and 0xFFFFFFFF work without wrapping; an iterator is a tree node cursor
// (null is the end) that stays valid until its range is removed. Misuse is
// an assertion. No lock: the owner serialises calls.
#pragma once

#include <cstdint>

#include "lib_quillon_c/store/rs_rbtree.h"

struct array_t;

enum : uint32_t {
  RANGE_LIST_MAGIC1 = 0xbab4386bu,
  RANGE_LIST_MAGIC2 = 0xc4ed8b89u,
  RANGE_LIST_MAGIC1_FREED = 0x454bc794u,
  RANGE_LIST_MAGIC2_FREED = 0x3b127476u,
};

struct range_list_range_t {
  uint32_t first;
  uint32_t last;  // first <= last
};

struct range_list_t {
  uint32_t magic1;
  rs_rbtree_t *tree;  // records are range_list_range_t
  uint32_t magic2;
};

range_list_t *rs_range_list_create(void);
// A list around a tree of range records (taken over; freed with the list).
range_list_t *rs_range_list_wrap(rs_rbtree_t *tree);
void rs_range_list_destroy(range_list_t *list);
range_list_t *rs_range_list_duplicate(const range_list_t *list);

void rs_range_list_add(range_list_t *list, uint32_t first, uint32_t last);
void rs_range_list_remove(range_list_t *list, uint32_t first, uint32_t last);
bool rs_range_list_contains(const range_list_t *list, uint32_t first, uint32_t last);
bool rs_range_list_includes(const range_list_t *list, const range_list_t *other);
void rs_range_list_merge(range_list_t *list, const range_list_t *other);
uint64_t rs_range_list_count(const range_list_t *list);
// Appends every covered value, ascending, to an array of 4-byte elements.
void rs_range_list_expand(const range_list_t *list, array_t *array);

// Cursor on the range holding value, else the first range after it.
void rs_range_list_find(const range_list_t *list, uint32_t value, rbtree_node_t **cursor);
// 1 and the cursor's range (cursor advanced); 0 and both outputs 0 at the end.
int rs_range_list_next(const range_list_t *list, rbtree_node_t **cursor, uint32_t *first,
                       uint32_t *last);
// CHECK_QUICK tests the magics; any other strength also walks the ranges.
void rs_range_list_check(const range_list_t *list, uint32_t strength);
