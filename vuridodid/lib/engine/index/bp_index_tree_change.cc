// The index tree's changes: a cycle split in two, its entries distributed,
// the last cycle merged back into its sibling, and the checks of a cycle's
// header against its leaf (see bp_index_tree.h).
#include "vuridodid/lib/engine/index/bp_index_tree.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_tree_internal.h"

using namespace bp_index_tree_part;

namespace {

// Grows and shrinks the tree by one cycle at a time, keeping the node pool, the map from cycle
// number to node and the header of the image passed in in step. A split must come before the
// distribution, which asks the tree who owns each prefix. A merge takes back the highest cycle
// number, so numbers stay dense from 0 up. The header checks compare an image with its leaf and
// change neither.
const int32_t kCodeOutOfSync = 7;

}  // namespace

// The old cycle keeps the prefixes whose next bit is set, and the new one gets those where it is
// clear. With bits 2 and mask 0xC000000000000000, the left leaf gets bits 3 and mask
// 0xE000000000000000, while the right gets bits 3 and the old mask.
uint32_t bp_index_tree_split(bp_index_tree_t *t, bp_cycle_t *image) {
  moved(t);
  uint32_t k = bp_cycle_get_number(image);
  int32_t i = t->map[leaf_of(t, k).cycle];
  uint32_t bits = t->pool[i].bits;
  uint64_t mask = t->pool[i].mask;
  RS_ASSERT(bits < 32, "Depth too deep!");
  uint32_t j = t->cycles;
  int32_t left = new_node(t);
  int32_t right = new_node(t);
  // References into the pool are taken only after both new_node calls, since a growing vector
  // would leave earlier ones dangling.
  node &l = t->pool[left];
  l.parent = i;
  l.cycle = k;
  l.bits = bits + 1;
  l.mask = mask | bit_of(bits);
  node &r = t->pool[right];
  r.parent = i;
  r.cycle = j;
  r.bits = bits + 1;
  r.mask = mask;
  node &b = t->pool[i];
  b.leaf = false;
  b.left = left;
  b.right = right;
  b.cycle = BP_INDEX_TREE_NO_CYCLE;
  b.entries = 0;
  b.bits = 0;
  b.mask = 0;
  t->cycles++;
  t->map[k] = left;
  // Lands at index j only because the map has exactly one slot per cycle before the split.
  t->map.push_back(right);
  // Depth counts levels with the root as 1: splitting a lone root leaf (bits 0) gives 2.
  t->depth = std::max<uint64_t>(t->depth, bits + 2);
  // Only the header is narrowed here; the image still holds the entries of both halves until they
  // are distributed.
  bp_cycle_set_mask_bits(image, bits + 1);
  bp_cycle_set_mask(image, t->pool[left].mask);
  return j;
}

void bp_index_tree_distribute(bp_index_tree_t *t, log_t *log, bp_cycle_t *old_image, bp_cycle_t *new_image,
                              uint64_t *kept, uint64_t *moved) {
  uint32_t k = bp_cycle_get_number(old_image);
  uint32_t j = bp_cycle_get_number(new_image);
  // The kept entries are gathered in a scratch cycle and copied over old_image at the end, so the
  // loop never reads slots it has rewritten.
  bp_cycle_t *fresh = bp_cycle_create(t->settings, k, 0, 0);
  bp_index_tree_init_cycle(t, fresh, k);
  *kept = 0;
  *moved = 0;
  uint64_t dropped = 0;
  uint32_t buckets = bp_cycle_get_bucket_count(old_image);
  for (uint32_t b = 0; b < buckets; b++) {
    const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket_const(old_image, b);
    for (uint32_t s = 0; s < BP_CYCLE_BUCKET_ENTRIES; s++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(bucket, s);
      if (e.cluster == 0) continue;
      if (bp_index_tree_owns(t, k, e.prefix)) {
        bp_cycle_insert(fresh, log, e.cluster, e.prefix);
        (*kept)++;
      } else if (bp_index_tree_owns(t, j, e.prefix)) {
        bp_cycle_insert(new_image, log, e.cluster, e.prefix);
        (*moved)++;
      } else {
        // Neither half owns this prefix, so the entry was outside the cycle's share before the
        // split too.
        dropped++;
      }
    }
  }
  if (dropped != 0) BP_LOG(log, LOG_LEVEL_WARNING, "Cycle %u body corrupt. Fixed.", k);
  memcpy(old_image, fresh, bp_cycle_size(t->settings));
  bp_cycle_free(fresh);
}

// The survivor must already hold the entries of both cycles, as the merged leaf's count is taken
// from its image.
uint32_t bp_index_tree_merge(bp_index_tree_t *t, bp_cycle_t *survivor, bp_cycle_t *last) {
  moved(t);
  uint32_t u = bp_cycle_get_number(survivor);
  uint32_t last_number = bp_cycle_get_number(last);
  int32_t ui = t->map[leaf_of(t, u).cycle];
  int32_t parent = t->pool[ui].parent;
  RS_ASSERT(parent != kNone && t->pool[parent].left == ui, "Not a left leaf node.");
  // Only the highest number can go: pop_back below removes the map's final slot, and any other
  // number would leave a hole.
  RS_ASSERT(last_number + 1 == t->cycles && t->pool[parent].right == t->map[last_number], "Not the last cycle number.");
  RS_ASSERT(t->pool[t->pool[parent].right].leaf, "Not the last cycle number.");
  // Undoes the split's step: bits 3 with mask 0xE000000000000000 becomes bits 2 with mask
  // 0xC000000000000000.
  uint32_t bits = t->pool[ui].bits - 1;
  uint64_t mask = t->pool[ui].mask & ~bit_of(bits);
  free_node(t, t->pool[parent].left);
  free_node(t, t->pool[parent].right);
  node &p = t->pool[parent];
  p.leaf = true;
  p.left = p.right = kNone;
  p.cycle = u;
  p.entries = bp_cycle_count_entries(survivor);
  p.bits = bits;
  p.mask = mask;
  t->map[u] = parent;
  t->map.pop_back();
  t->cycles--;
  bp_cycle_set_mask_bits(survivor, bits);
  bp_cycle_set_mask(survivor, mask);
  return u;
}

void bp_index_tree_init_cycle(const bp_index_tree_t *t, bp_cycle_t *image, uint32_t cycle) {
  RS_ASSERT(image != nullptr, "Cycle is NULL!");
  const node &n = leaf_of(t, cycle);
  bp_cycle_set_number(image, cycle);
  bp_cycle_set_mask_bits(image, n.bits);
  bp_cycle_set_mask(image, n.mask);
}

bool bp_index_tree_check_cycle_header(const bp_index_tree_t *t, log_t *log, const bp_cycle_t *image) {
  uint32_t k = bp_cycle_get_number(image);
  // Tested before leaf_of, as the number comes from the image and may be out of range.
  if (k >= t->cycles) return false;
  const node &n = leaf_of(t, k);
  if (n.mask != bp_cycle_get_mask(image)) {
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask 0x%lx, index has 0x%lx.", k,
           static_cast<unsigned long>(n.mask), static_cast<unsigned long>(bp_cycle_get_mask(image)));
    return false;
  }
  // The mask alone does not settle the share: mask 0 fits the rightmost leaf at every depth.
  if (n.bits != bp_cycle_get_mask_bits(image)) {
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask bit %lu, index has %lu.", k,
           static_cast<unsigned long>(n.bits), static_cast<unsigned long>(bp_cycle_get_mask_bits(image)));
    return false;
  }
  return true;
}

error_stack_t *bp_index_tree_check_last_cycle(bp_index_tree_t *t, log_t *log, const bp_cycle_t *image) {
  if (!bp_index_tree_check_cycle_header(t, log, image)) {
    return es_new(kCodeOutOfSync, "Index tree cycle is out-of-sync with index cycle.");
  }
  if (!bp_index_tree_is_deepest(t, bp_cycle_get_number(image))) {
    return es_new(kCodeOutOfSync, "The last cycle in the index is not the deepest.");
  }
  return nullptr;
}

