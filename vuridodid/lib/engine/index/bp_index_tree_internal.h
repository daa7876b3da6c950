// What the index tree's files share: the node pool and its record, node
// life, the leaf of a cycle and the canonical walk. Not for other callers:
// their contract is bp_index_tree.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"

namespace bp_index_tree_part {

constexpr int32_t kNone = -1;

struct node {
  bool leaf = true;
  int32_t left = kNone, right = kNone, parent = kNone;
  uint32_t cycle = BP_INDEX_TREE_NO_CYCLE;
  uint64_t entries = 0;
  uint32_t bits = 0;
  uint64_t mask = 0;
};


inline uint64_t bit_of(uint32_t depth) { return uint64_t{1} << (63 - depth); }

}  // namespace bp_index_tree_part

struct bp_index_tree_t {
  uint32_t magic1;
  std::string path;
  bp_statistics_t *statistics;
  const bp_settings_t *settings;
  int64_t file_size;
  uint32_t cycles;
  uint64_t nodes;
  int32_t root;
  uint64_t depth;
  std::vector<int32_t> map;
  std::vector<bp_index_tree_part::node> pool;
  std::vector<int32_t> free_nodes;
  std::atomic<uint64_t> generation{0};  // moves on with every change of a cycle's share
  uint32_t magic2;
};

namespace bp_index_tree_part {

// A node from the free list, or a new one at the pool's end.
int32_t new_node(bp_index_tree_t *t);
void free_node(bp_index_tree_t *t, int32_t i);
// Every change of which cycle owns which prefixes goes through here.
void moved(bp_index_tree_t *t);
void clear(bp_index_tree_t *t);
const node &leaf_of(const bp_index_tree_t *t, uint32_t cycle);
node &leaf_of(bp_index_tree_t *t, uint32_t cycle);
uint64_t max_leaf_depth(const bp_index_tree_t *t);
uint64_t max_entries(const bp_index_tree_t *t);

// Canonical order: breadth-first, left first; a branch's leftmost leaf is
// numbered when the branch is met. Calls f(leaf node, canonical number)
// once per leaf; returns the count.
template <class F> uint32_t canonical_walk(const bp_index_tree_t *t, F f) {
  std::vector<uint8_t> numbered(t->pool.size(), 0);
  std::deque<int32_t> queue{t->root};
  uint32_t next = 0;
  while (!queue.empty()) {
    int32_t i = queue.front();
    queue.pop_front();
    int32_t leaf = i;
    while (!t->pool[leaf].leaf) leaf = t->pool[leaf].left;
    if (!numbered[leaf]) {
      numbered[leaf] = 1;
      f(leaf, next++);
    }
    const node &n = t->pool[i];
    if (!n.leaf) {
      RS_ASSERT(n.left != kNone && n.right != kNone, "Branch node does not have both children.");
      queue.push_back(n.left);
      queue.push_back(n.right);
    }
  }
  return next;
}

}  // namespace bp_index_tree_part
