// rs_rbtree: a keyed red-black tree that owns fixed-size records.
//
// Each record is carried in a tree element (a live magic, the core node,
// then the record) and ordered by the key at a fixed offset inside it
// through the comparison given at creation. Keys are unique.
// Callers may rely on: an element never moves, so a record's address stays
// valid until that record is removed, whatever else is inserted or removed;
// iteration over nodes (rs_rbtree_first or a bound, then rbtree_next) is in
// ascending order; rs_rbtree_duplicate copies shape and colours node for
// node. Misuse is an assertion. No lock: one thread at a time.
#pragma once

#include <cstdint>

#include "lib_quillon_c/low/low_rbtree.h"

enum : uint32_t {
  RS_RBTREE_ELEMENT_MAGIC = 0x34391f71u,
  RS_RBTREE_ELEMENT_MAGIC_FREED = 0xcbc6e08eu,
};

// Negative when key orders before the element's key, positive after it.
typedef int (*rs_rbtree_compare_fn)(const void *key, const void *element_key);

struct rs_rbtree_t {
  uint64_t record_size;
  uint64_t key_offset;
  uint64_t key_size;
  rs_rbtree_compare_fn compare;
  rbtree_node_t *root;
  uint64_t count;
};

// Null when the header cannot be allocated.
rs_rbtree_t *rs_rbtree_create(uint64_t record_size, uint64_t key_offset, uint64_t key_size,
                              rs_rbtree_compare_fn compare);
rs_rbtree_t *rs_rbtree_create_whole_key(uint64_t record_size, rs_rbtree_compare_fn compare);
void rs_rbtree_destroy(rs_rbtree_t *tree);
rs_rbtree_t *rs_rbtree_duplicate(const rs_rbtree_t *tree);

rbtree_position_t rs_rbtree_search(const rs_rbtree_t *tree, const void *key);
// The matching record; when absent and create is set, a new zeroed record
// holding the key.
void *rs_rbtree_find(rs_rbtree_t *tree, const void *key, bool create);
int rs_rbtree_remove_key(rs_rbtree_t *tree, const void *key);  // 1 when removed
rbtree_node_t *rs_rbtree_lower_bound(const rs_rbtree_t *tree, const void *key);
rbtree_node_t *rs_rbtree_upper_bound(const rs_rbtree_t *tree, const void *key);
// Links in a copy of the whole record at a position a search found.
rbtree_node_t *rs_rbtree_insert_at(rs_rbtree_t *tree, const rbtree_position_t *position,
                                   const void *record);
void rs_rbtree_remove_record(rs_rbtree_t *tree, void *record);
// Moves the cursor to the successor, then removes the node it was on.
void rs_rbtree_remove_at(rs_rbtree_t *tree, rbtree_node_t **cursor);
// Removes begin up to but not including end (null end: to the last node).
void rs_rbtree_remove_range(rs_rbtree_t *tree, rbtree_node_t *begin, rbtree_node_t *end);

rbtree_node_t *rs_rbtree_first(const rs_rbtree_t *tree);
rbtree_node_t **rs_rbtree_root(rs_rbtree_t *tree);
void *rs_rbtree_record(const rbtree_node_t *node);  // null for null
uint64_t rs_rbtree_count(const rs_rbtree_t *tree);
uint64_t rs_rbtree_memory_size(const rs_rbtree_t *tree);
// Bytes an element adds besides its record.
uint64_t rs_rbtree_element_overhead(void);
