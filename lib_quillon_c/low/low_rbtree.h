// low_rbtree: the core of the library's red-black trees, over bare intrusive
// nodes. It knows no keys: the caller searches with rbtree_search_step and
// inserts at the position its search found.
//
// Callers may rely on: a null root is an empty tree; there is no sentinel
// node (missing children and the root's parent are null); every insertion
// and removal relinks nodes and never moves or copies them, so the records
// around the nodes stay where they are; after each call the red-black rules
// hold and the root is black. Misuse is an assertion. No lock.
#pragma once

#include <cstdint>

enum : uint8_t { RBTREE_BLACK = 0, RBTREE_RED = 1 };

struct rbtree_node_t {
  uint8_t colour;  // RBTREE_RED or RBTREE_BLACK
  rbtree_node_t *left;
  rbtree_node_t *right;
  rbtree_node_t *parent;
};

// Result of a search: prev is the greatest node before the key, next the
// least node after it; both are the matching node on a match.
struct rbtree_position_t {
  rbtree_node_t *prev;
  rbtree_node_t *next;
};

rbtree_node_t *rbtree_nil(void);
rbtree_node_t *rbtree_first(rbtree_node_t **root);  // null root address gives null
// One step of a search: compare is the searched key against the cursor's
// node (negative: the key orders before it). Start with the cursor at the
// root and a zeroed position; repeat until the cursor is null.
void rbtree_search_step(rbtree_position_t *position, rbtree_node_t **cursor, int compare);
void rbtree_insert_at(rbtree_node_t **root, const rbtree_position_t *position,
                      rbtree_node_t *node);
// The whole removal: unlinks the node and rebalances.
void remove_fixup(rbtree_node_t **root, rbtree_node_t *node);
// Return the cursor's node and move the cursor to its successor
// (predecessor); null when the cursor is null.
rbtree_node_t *rbtree_next(rbtree_node_t **cursor);
rbtree_node_t *rbtree_prev(rbtree_node_t **cursor);
// The position after the last node.
void rbtree_end_position(rbtree_node_t **root, rbtree_position_t *position);
void rbtree_rotate_left(rbtree_node_t **root, rbtree_node_t *node);
void rbtree_rotate_right(rbtree_node_t **root, rbtree_node_t *node);
