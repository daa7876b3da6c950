// The index tree rebuilt from the cycle headers, a cycle's leaf repaired,
// and the canonical renumbering (see bp_index_tree.h).
#include "vuridodid/lib/engine/index/bp_index_tree.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_tree_internal.h"

using namespace bp_index_tree_part;

namespace {

// The top bits bits of every prefix.
uint64_t top_mask(uint32_t bits) { return bits == 0 ? 0 : ~uint64_t{0} << (64 - bits); }

// The map slot is cleared only if it still points at this node. The displaced cycle then counts as
// unplaced, and the rebuild finds it a new leaf.
void make_branch(bp_index_tree_t *t, int32_t i) {
  node &n = t->pool[i];
  if (n.leaf && n.cycle != BP_INDEX_TREE_NO_CYCLE && n.cycle < t->cycles && t->map[n.cycle] == i) {
    t->map[n.cycle] = kNone;
  }
  n.leaf = false;
  n.left = n.right = kNone;
  n.cycle = BP_INDEX_TREE_NO_CYCLE;
  n.entries = 0;
  n.bits = 0;
  n.mask = 0;
}

// The last claim on a node wins: a different cycle that held it loses its map slot and waits for
// the rebuild.
void make_leaf(bp_index_tree_t *t, int32_t i, uint32_t cycle, uint32_t bits, uint64_t mask, uint64_t entries) {
  node &n = t->pool[i];
  if (n.leaf && n.cycle != BP_INDEX_TREE_NO_CYCLE && n.cycle < t->cycles && t->map[n.cycle] == i) {
    t->map[n.cycle] = kNone;
  }
  n.leaf = true;
  n.cycle = cycle;
  n.bits = bits;
  n.mask = mask;
  n.entries = entries;
  t->map[cycle] = i;
}

// Returns the child on that side, making it if absent. A new child starts as a branch without
// children, which the caller turns into a leaf or descends through. The pool is indexed afresh
// after new_node because it may have moved.
int32_t child(bp_index_tree_t *t, int32_t i, bool left) {
  int32_t c = left ? t->pool[i].left : t->pool[i].right;
  if (c != kNone) return c;
  c = new_node(t);
  t->pool[c].leaf = false;
  t->pool[c].parent = i;
  (left ? t->pool[i].left : t->pool[i].right) = c;
  return c;
}

// Drops the path bit of depth from every leaf below i.
void lift(bp_index_tree_t *t, int32_t i, uint32_t depth, std::vector<uint32_t> *changed) {
  node &n = t->pool[i];
  if (!n.leaf) {
    if (n.left != kNone) lift(t, n.left, depth, changed);
    if (n.right != kNone) lift(t, n.right, depth, changed);
    return;
  }
  RS_ASSERT(n.bits > 0, "Hash mask bits already zero.");
  uint64_t keep = top_mask(depth);
  // Keeps the bits above depth and moves those below it up by one. At depth 1, a leaf with bits 3
  // and path 1,0,1 (0xA000000000000000) ends with bits 2 and path 1,1 (0xC000000000000000).
  n.mask = (n.mask & keep) | ((n.mask << 1) & ~keep & top_mask(n.bits - 1));
  n.bits--;
  changed->push_back(n.cycle);
}

// Removes branches with one child below i (at depth); returns what takes
// i's place.
int32_t collapse(bp_index_tree_t *t, int32_t i, uint32_t depth, std::vector<uint32_t> *changed) {
  node &n = t->pool[i];
  if (n.leaf) return i;
  // Children go first, so each lift works on a subtree that has no one-child branches left. A
  // child's index can change, hence the assignment back.
  if (n.left != kNone) t->pool[i].left = collapse(t, t->pool[i].left, depth + 1, changed);
  if (t->pool[i].right != kNone) t->pool[i].right = collapse(t, t->pool[i].right, depth + 1, changed);
  int32_t l = t->pool[i].left, r = t->pool[i].right;
  RS_ASSERT(l != kNone || r != kNone, "At least one of the nodes should not be NULL.");
  if (l != kNone && r != kNone) {
    t->pool[l].parent = t->pool[r].parent = i;
    return i;
  }
  int32_t only = l != kNone ? l : r;
  // The removed branch no longer decides a bit, so the leaves below it widen to cover the missing
  // side's prefixes as well.
  lift(t, only, depth, changed);
  t->pool[only].parent = t->pool[i].parent;
  free_node(t, i);
  return only;
}

}  // namespace

// Called once per known header, in whatever order they come; conflicting headers are tolerated. A
// cycle that loses its place keeps kNone in the map until bp_index_tree_rebuild gives it another,
// so the tree may have holes between the two calls.
void bp_index_tree_add_leaf(bp_index_tree_t *t, uint32_t cycle, uint32_t bits, uint64_t mask, uint64_t entries) {
  moved(t);
  bits = std::min<uint32_t>(bits, 32);
  mask = bp_cycle_mask_of(mask, bits);
  if (cycle >= t->cycles) {
    t->cycles = cycle + 1;
    // Numbers skipped on the way up get kNone too, so a cycle whose header never arrives is
    // treated as lost.
    t->map.resize(t->cycles, kNone);
  }
  int32_t i = t->root;
  for (uint32_t depth = 0; depth < bits; depth++) {
    // A shorter path ended here earlier; its cycle is unplaced in favour of the deeper one.
    if (t->pool[i].leaf) make_branch(t, i);
    i = child(t, i, (mask & bit_of(depth)) != 0);
  }
  node &n = t->pool[i];
  if (!n.leaf && (n.left != kNone || n.right != kNone)) {
    t->map[cycle] = kNone;  // a deeper tree is there already: placed by the rebuild
    return;
  }
  make_leaf(t, i, cycle, bits, mask, entries);
}

// Places every cycle without a leaf, first in the holes of the tree and then by splitting existing
// leaves, and finally collapses the holes left over. The result lists, sorted and without repeats,
// the cycles whose leaf was made anew, halved or widened; their images may no longer match the
// tree.
std::vector<uint32_t> bp_index_tree_rebuild(bp_index_tree_t *t, log_t *log) {
  moved(t);
  RS_ASSERT(t->cycles != 0, "Can't rebuild empty tree.");
  std::vector<uint32_t> changed;
  // Once a search finds no hole, none can appear again, since each later split fills both sides.
  bool gaps = true;
  for (uint32_t k = 0; k < t->cycles; k++) {
    if (t->map[k] != kNone) continue;
    changed.push_back(k);
    // The first branch in breadth-first order with a missing child.
    int32_t at = kNone;
    bool left = false;
    uint32_t at_depth = 0;
    uint64_t at_path = 0;
    int32_t first_leaf = kNone;
    struct item {
      int32_t i;
      uint32_t depth;
      uint64_t path;
    };
    std::deque<item> q{{t->root, 0, 0}};
    while (!q.empty()) {
      item x = q.front();
      q.pop_front();
      const node &n = t->pool[x.i];
      if (n.leaf) {
        // Breadth-first order makes this the shallowest leaf, hence one with the widest share. The
        // map test passes over leaves that their cycle no longer points to.
        if (first_leaf == kNone && n.cycle != BP_INDEX_TREE_NO_CYCLE && t->map[n.cycle] == x.i) first_leaf = x.i;
        continue;
      }
      if (gaps && at == kNone && (n.left == kNone || n.right == kNone)) {
        at = x.i;
        left = n.left == kNone;
        at_depth = x.depth;
        at_path = x.path;
      }
      if (n.left != kNone) q.push_back({n.left, x.depth + 1, x.path | bit_of(x.depth)});
      if (n.right != kNone) q.push_back({n.right, x.depth + 1, x.path});
    }
    if (at != kNone) {
      int32_t c = child(t, at, left);
      // For a hole on the left of a branch at depth 2 with path 1,0, the new leaf gets bits 3 and
      // mask 0xA000000000000000. Its entry count starts at 0.
      make_leaf(t, c, k, at_depth + 1, at_path | (left ? bit_of(at_depth) : 0), 0);
      continue;
    }
    gaps = false;
    RS_ASSERT(first_leaf != kNone, "Tree should not be empty.");
    // A copy, because make_branch wipes the node and child may move the pool.
    node f = t->pool[first_leaf];
    RS_ASSERT(f.bits < 32, "Depth too deep!");
    make_branch(t, first_leaf);
    int32_t l = child(t, first_leaf, true);
    make_leaf(t, l, f.cycle, f.bits + 1, f.mask | bit_of(f.bits), f.entries);
    int32_t r = child(t, first_leaf, false);
    make_leaf(t, r, k, f.bits + 1, f.mask, 0);
    // This cycle was not lost, but it gave up half its share to k.
    changed.push_back(f.cycle);
  }
  // Runs after all cycles are placed; collapsing earlier would remove holes that lost cycles could
  // still fill.
  t->root = collapse(t, t->root, 0, &changed);
  t->pool[t->root].parent = kNone;
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  t->depth = max_leaf_depth(t);
  bp_index_tree_check(t, 0x31EC0A17);
  if (changed.empty()) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index tree rebuilt.");
  } else {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index tree rebuilt. Unfortunately %lu out of %u cycles were lost.",
           static_cast<unsigned long>(changed.size()), t->cycles);
  }
  return changed;
}

// The tree is the authority for the header, and the image for the entry count. Returns true if the
// image or the leaf's count was changed; complete affects only the logging.
bool bp_index_tree_repair_cycle(bp_index_tree_t *t, log_t *log, bp_cycle_t *image, bool complete,
                                uint32_t cluster_limit) {
  uint32_t k = bp_cycle_get_number(image);
  const node &n = leaf_of(t, k);
  bool header = false, body = false;
  if (bp_cycle_get_mask_bits(image) != n.bits || bp_cycle_get_mask(image) != n.mask) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Cycle %u header corrupt. Fixed.", k);
    bp_cycle_set_mask_bits(image, n.bits);
    bp_cycle_set_mask(image, n.mask);
    header = true;
  }
  std::unordered_set<std::string> kept;
  kept.reserve(max_entries(t));
  uint32_t buckets = bp_cycle_get_bucket_count(image);
  for (uint32_t b = 0; b < buckets; b++) {
    bp_cycle_bucket_t *bucket = bp_cycle_get_bucket(image, b);
    auto *raw = reinterpret_cast<uint8_t *>(bucket);
    bool empty_seen = false;
    uint32_t occupied = 0;
    for (uint32_t s = 0; s < BP_CYCLE_BUCKET_ENTRIES; s++) {
      // A bucket is an 8-byte head followed by 12-byte slots, so slot 2 starts at byte 32.
      uint8_t *slot = raw + 8 + 12 * s;
      bp_cycle_entry_t e = bp_cycle_bucket_entry(bucket, s);
      if (e.cluster == 0) {
        if (e.prefix != 0) {
          memset(slot, 0, 12);
          body = true;
        }
        empty_seen = true;
        continue;
      }
      occupied++;
      // Entries must sit before the empty slots of a bucket; a gap forces the rehash below.
      if (empty_seen) body = true;
      std::string pair(reinterpret_cast<const char *>(slot), 12);
      // The insert comes last, so only entries that pass the other tests are remembered. The set
      // spans all buckets, so a second copy of a pair is cleared wherever it sits.
      if (e.cluster > cluster_limit || !bp_index_is_owner(n.bits, n.mask, e.prefix) || !kept.insert(pair).second) {
        memset(slot, 0, 12);
        body = true;
      }
    }
    if (occupied != bp_cycle_bucket_entry_count(bucket)) body = true;
  }
  uint64_t count;
  if (body) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Cycle %u body corrupt. Fixed.", k);
    // Clearing slots leaves gaps and stale bucket counts, so the surviving entries are seated
    // again and counted.
    count = bp_cycle_rehash(image, log, t->settings);
  } else {
    count = bp_cycle_count_entries(image);
  }
  bool counted = false;
  if (count != n.entries) {
    bp_index_tree_set_entries(t, log, k, count);
    if (complete) BP_LOG(log, LOG_LEVEL_DEBUG, "Cycle %u had unexpected entry count. Fixed.", k);
    counted = true;
  }
  return header || body || counted;
}

// Writes one row per leaf in canonical order and returns true when each cycle already has its
// canonical number. If the root and then its left child are split, the far left leaf is 0, the
// right child 1 and the remaining leaf 2.
bool bp_index_tree_order_map(const bp_index_tree_t *t, std::vector<bp_index_tree_order_t> *map) {
  RS_ASSERT(t->root != kNone, "Tree should not be empty.");
  map->clear();
  bool ordered = true;
  uint32_t count = canonical_walk(t, [&](int32_t leaf, uint32_t k) {
    const node &n = t->pool[leaf];
    map->push_back({n.mask, n.cycle, k, bp_index_cycle_split_threshold(t->settings, k)});
    ordered = ordered && n.cycle == k;
  });
  RS_ASSERT(count == t->cycles, "Didn't record the correct number of cycles.");
  return ordered;
}

void bp_index_tree_renumber(bp_index_tree_t *t, const std::vector<bp_index_tree_order_t> &map) {
  moved(t);
  std::vector<int32_t> fresh(t->cycles, kNone);
  for (const bp_index_tree_order_t &r : map) {
    // A leaf's mask is itself a prefix in that leaf's share, so looking it up leads to the leaf.
    // The old numbers must stay in place until all rows are resolved, which is why fresh is filled
    // separately.
    int32_t i = t->map[bp_index_tree_find_cycle(t, r.mask)];
    RS_ASSERT(r.canonical < t->cycles && fresh[r.canonical] == kNone, "Already seen cycle number %u.", r.canonical);
    fresh[r.canonical] = i;
  }
  for (uint32_t k = 0; k < t->cycles; k++) {
    // With one slot per cycle and no slot filled twice, this catches a map with too few rows.
    RS_ASSERT(fresh[k] != kNone, "Didn't count each cycle once and only once.");
    t->pool[fresh[k]].cycle = k;
  }
  t->map.swap(fresh);
  bp_index_tree_check(t, 0x31EC0A17);
}
