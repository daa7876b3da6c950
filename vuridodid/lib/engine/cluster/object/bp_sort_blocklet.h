// bp_sort_blocklet: the 32-byte records a BLOB's blocklets are sorted as,
// a batch at a time, when delete or verify wants to touch each cluster
// once and in the order its headers lie on disk, and the three orders.
//
// Callers may rely on: every order compares its fields as unsigned
// numbers; the sorts are unstable, so records equal under an order end in
// no particular order among themselves. A batch (array_t) whose element
// size is not the record's is an assertion and is left unsorted.
#pragma once

#include <cstdint>

struct array_t;

struct bp_sort_blocklet_t {
  uint64_t hash_prefix;  // first 8 bytes of the blocklet's hash
  uint32_t cluster;
  uint32_t header_slot;  // BP_SORT_BLOCKLET_NO_SLOT: no live header
  uint64_t group_key;    // the caller's; 0 at init
  uint64_t blob_index;   // position in the BLOB's blocklet list
};
static_assert(sizeof(bp_sort_blocklet_t) == 32, "sort record is 32 bytes");

enum : uint32_t { BP_SORT_BLOCKLET_NO_SLOT = 0xFFFFFFFFu };

void bp_sort_blocklet_init(bp_sort_blocklet_t *record, uint32_t cluster, uint64_t hash_prefix,
                           uint32_t header_slot, uint64_t blob_index);
// budget / 32, at least 1, at most wanted (delete's budget is setting 34,
// verify's setting 37).
uint64_t bp_sort_blocklet_batch_size(uint64_t wanted, uint64_t budget);

// Header slot, then cluster, then hash prefix, ascending: clusters in the
// order of their headers, duplicates of one blocklet side by side.
void bp_sort_blocklets_by_cluster(array_t *batch);
// BLOB index ascending: the BLOB's own order.
void bp_sort_blocklets_by_index(array_t *batch);
// Group key descending.
void bp_sort_blocklets_by_group(array_t *batch);
