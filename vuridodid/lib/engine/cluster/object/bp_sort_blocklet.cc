// Sort records and their orders (see bp_sort_blocklet.h).
#include "vuridodid/lib/engine/cluster/object/bp_sort_blocklet.h"

#include <algorithm>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"

namespace {

// Compares rather than subtracts, since an unsigned difference squeezed into an int can lose its
// sign: order(1, 0xFFFFFFFF) gives -1.
template <typename T>
int order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

int by_cluster(const void *pa, const void *pb) {
  const auto *a = static_cast<const bp_sort_blocklet_t *>(pa);
  const auto *b = static_cast<const bp_sort_blocklet_t *>(pb);
  // BP_SORT_BLOCKLET_NO_SLOT is the largest 32-bit value, so records without a live header sort
  // behind those that have one.
  if (int c = order(a->header_slot, b->header_slot)) return c;
  if (int c = order(a->cluster, b->cluster)) return c;
  return order(a->hash_prefix, b->hash_prefix);
}

int by_index(const void *pa, const void *pb) {
  return order(static_cast<const bp_sort_blocklet_t *>(pa)->blob_index,
               static_cast<const bp_sort_blocklet_t *>(pb)->blob_index);
}

int by_group(const void *pa, const void *pb) {
  // The operands are swapped to get the descending order: for keys 9 and 5 it returns -1, which
  // puts 9 first.
  return order(static_cast<const bp_sort_blocklet_t *>(pb)->group_key,
               static_cast<const bp_sort_blocklet_t *>(pa)->group_key);
}

void sort(array_t *batch, array_compare_fn compare) {
  // The comparators cast raw elements to the record type, so another element size would make them
  // read across element bounds.
  if (array_element_size(batch) != sizeof(bp_sort_blocklet_t)) {
    RS_FAIL("Invalid array size.");
    return;
  }
  array_sort(batch, compare);
}

}  // namespace

void bp_sort_blocklet_init(bp_sort_blocklet_t *r, uint32_t cluster, uint64_t hash_prefix,
                           uint32_t header_slot, uint64_t blob_index) {
  r->hash_prefix = hash_prefix;
  r->cluster = cluster;
  r->header_slot = header_slot;
  r->group_key = 0;
  r->blob_index = blob_index;
}

uint64_t bp_sort_blocklet_batch_size(uint64_t wanted, uint64_t budget) {
  // The floor of 1 keeps a small budget from stalling the caller: 100 bytes give 3 records, 10
  // bytes give 1. With wanted 0 the result is still 0.
  return std::min(std::max<uint64_t>(budget / sizeof(bp_sort_blocklet_t), 1), wanted);
}

void bp_sort_blocklets_by_cluster(array_t *batch) { sort(batch, by_cluster); }
void bp_sort_blocklets_by_index(array_t *batch) { sort(batch, by_index); }
void bp_sort_blocklets_by_group(array_t *batch) { sort(batch, by_group); }
