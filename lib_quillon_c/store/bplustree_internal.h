// Internal to the bplustree modules: node records, the node codec, the node
// cache and the descent that the tree's other halves share.  Not for other
// callers.
#pragma once

#include <cstdint>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/bplustree.h"

// A line to the caller's log, when there is one.
#define BPT_LOG(log, level, ...)                                                 \
  do {                                                                           \
    if ((log) != nullptr) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__); \
  } while (0)

// Corruption (211) with its text and "B+ tree corruption detected." added.
error_stack_t *bplustree_corrupt(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A stash error recoded to the tree's codes (602->222, 603->221, 604->223,
// 605->224, any other ->211); null stays null.
error_stack_t *bplustree_stash_error(error_stack_t *es);
// 203 without an open stash, 222 while the tree waits for a reopen.
error_stack_t *bplustree_usable(const bplustree_t *tree);
uint32_t bplustree_capacity(const bplustree_t *tree, uint32_t level);
// Whether an index read from disk names a block of the tree's stash (true
// without a stash: the decoders alone cannot tell).
bool bplustree_holds_node(const bplustree_t *tree, uint64_t index);

// Node records.
bplustree_node_t *node_new(const bplustree_t *tree, uint32_t level);
void node_free(bplustree_node_t *node);
void node_check(const bplustree_node_t *node);
void element_check(const bplustree_element_t *element);
bplustree_element_t *element_first(const bplustree_node_t *node);
bplustree_element_t *element_last(const bplustree_node_t *node);
bplustree_element_t *element_next(const bplustree_node_t *node, const bplustree_element_t *e);
bplustree_element_t *element_prev(const bplustree_node_t *node, const bplustree_element_t *e);
bplustree_element_t *element_nth(const bplustree_node_t *node, uint32_t n);  // from 1
// before null: at the end.
bplustree_element_t *element_add(bplustree_node_t *node, bplustree_element_t *before,
                                 const void *key, uint32_t serial, const void *user_data,
                                 uint64_t value);
bplustree_element_t *element_add_child(bplustree_node_t *parent, bplustree_element_t *before,
                                       const bplustree_node_t *child);
void element_remove(bplustree_node_t *node, bplustree_element_t *e);
// Moves e to node to before `before` (null: the end).
void element_move(bplustree_node_t *from, bplustree_element_t *e, bplustree_node_t *to,
                  bplustree_element_t *before);
// -1, 0, 1: (key a, serial a) against (key b, serial b).
int element_compare(const void *key_a, uint32_t serial_a, const void *key_b, uint32_t serial_b,
                    uint32_t key_width);
uint32_t node_minimum(const bplustree_t *tree, uint32_t level, uint64_t index);
bool node_underflows(const bplustree_t *tree, const bplustree_node_t *node);
void bplustree_set_root(bplustree_t *tree, const bplustree_node_t *node);
uint64_t node_memory_size(const bplustree_t *tree, uint32_t level);

// Node codec.
void node_serialise(const bplustree_node_t *node, block_t *block);
error_stack_t *node_deserialise(const bplustree_t *tree, const unsigned char *bytes,
                                uint64_t length, uint64_t index, uint32_t level,
                                bplustree_node_t **node);
error_stack_t *node_verify_light(const bplustree_t *tree, const bplustree_node_t *node);

// Node cache.
error_stack_t *node_get(bplustree_t *tree, uint32_t level, uint64_t index, log_t *log,
                        cache_reference **reference, bplustree_node_t **node);
// As node_get, but index 0 (a missing child or neighbour that must exist)
// is corruption.
error_stack_t *node_get_required(bplustree_t *tree, uint32_t level, uint64_t index, log_t *log,
                                 cache_reference **reference, bplustree_node_t **node);
error_stack_t *node_create_new(bplustree_t *tree, uint32_t level, cache_reference **reference,
                               bplustree_node_t **node);
void node_mark_dirty(cache_reference *reference, bplustree_node_t *node);
// Frees the node's block (with the next commit) and drops it; the reference
// is released.
void node_free_block(bplustree_t *tree, cache_reference *reference, bplustree_node_t *node);
void node_release(cache_reference *reference);  // null is ignored
void bplustree_drop_all_nodes(bplustree_t *tree);
error_stack_t *bplustree_commit(bplustree_t *tree, log_t *log, error_stack_t *error, bool defer);
// Writes every dirty node and the header now.
error_stack_t *bplustree_write_now(bplustree_t *tree, bool closing, log_t *log);

// A node with the cache reference that holds it, released at scope end.
struct bplustree_held {
  cache_reference *r = nullptr;
  bplustree_node_t *n = nullptr;
  bplustree_held() = default;
  bplustree_held(const bplustree_held &) = delete;
  bplustree_held &operator=(const bplustree_held &) = delete;
  ~bplustree_held() { release(); }
  void release() {
    node_release(r);
    r = nullptr;
    n = nullptr;
  }
  void take(bplustree_held &other) {
    release();
    r = other.r;
    n = other.n;
    other.r = nullptr;
    other.n = nullptr;
  }
  void dirty() { node_mark_dirty(r, n); }
};

// Search.
void find_element_by_value(const bplustree_t *tree, const bplustree_node_t *node, const void *key,
                           uint32_t serial, bool nearest, bplustree_element_t **element,
                           bool *exact, uint32_t *highest_serial);
error_stack_t *bplustree_descend(bplustree_t *tree, const void *key, uint32_t serial, bool nearest,
                                 log_t *log, cache_reference **reference, bplustree_node_t **leaf,
                                 bplustree_element_t **element, bool *exact,
                                 uint32_t *highest_serial);
error_stack_t *search(bplustree_t *tree, const void *key, log_t *log, cache_reference **reference,
                      bplustree_node_t **leaf, bplustree_element_t **element, bool *exact,
                      uint32_t *highest_serial);
error_stack_t *node_get_parent(bplustree_t *tree, const bplustree_node_t *node, bool check_key,
                               log_t *log, cache_reference **reference, bplustree_node_t **parent,
                               bplustree_element_t **parent_element);
error_stack_t *bplustree_propagate_max(bplustree_t *tree, bplustree_node_t *node, log_t *log);
// Removes (key, serial) with rebalancing and commits; absent: value 0.
error_stack_t *bplustree_remove_element(bplustree_t *tree, const void *key, uint32_t serial,
                                        log_t *log, uint64_t *value);

// Steps of one element along a level; *node null at the end.  With check,
// crossing into a node whose first pair is not above the last pair left is
// corruption.  The reference moves with the node.
error_stack_t *advance_one_element(bplustree_t *tree, cache_reference **reference,
                                   bplustree_node_t **node, bplustree_element_t **element,
                                   bool check, log_t *log);
error_stack_t *retreat_one_element(bplustree_t *tree, cache_reference **reference,
                                   bplustree_node_t **node, bplustree_element_t **element,
                                   bool check, log_t *log);
// The leftmost node of a level (descending by first elements).
error_stack_t *bplustree_leftmost(bplustree_t *tree, uint32_t level, log_t *log,
                                  cache_reference **reference, bplustree_node_t **node);
