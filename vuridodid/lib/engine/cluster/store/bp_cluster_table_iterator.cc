// The cluster table's iterator over the clusters with a flag.
// Part of the cluster table (see bp_cluster_table.h).
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

#include "vuridodid/lib/engine/cluster/store/bp_cluster_table_internal.h"

using namespace bp_cluster_table_internal;  // the pieces' shared helpers

// Walks the clusters that have a masked flag by remembering the last one returned and calling
// find_first from the next number. No lock or cached run is held between steps, so flags may
// change during a walk. The count combines the clusters already returned with those still ahead,
// without moving the position. The iterator only borrows the table, which must outlive it.
struct bp_cluster_table_iterator_t {
  uint32_t magic1;
  bp_cluster_table_t *table;
  uint8_t mask;
  uint32_t last;
  uint32_t returned;
  uint32_t magic2;
};

namespace {

enum : uint32_t {
  kIteratorMagic1 = 0xDD57FE69u,
  kIteratorMagic2 = 0xE845520Au,
  kIteratorMagic1Dead = 0x22A80196u,
  kIteratorMagic2Dead = 0x17BAADF5u,
};

}  // namespace

void bp_cluster_table_iterator_check(const bp_cluster_table_iterator_t *i) {
  RS_ASSERT(i != nullptr, "NULL.");
  if (i == nullptr) return;
  RS_ASSERT(i->magic1 == kIteratorMagic1, "Mag1.");
  RS_ASSERT(i->magic2 == kIteratorMagic2, "Mag2.");
}

bp_cluster_table_iterator_t *bp_cluster_table_iterator_create(bp_cluster_table_t *t, uint8_t mask) {
  bp_cluster_table_check(t);
  RS_ASSERT((mask & 0xC0) == 0, "Unknown cluster flags.");
  // An empty mask is accepted here, though find_first would reject it; next and count handle it
  // before any search.
  return new bp_cluster_table_iterator_t{kIteratorMagic1, t, mask, 0, 0, kIteratorMagic2};
}

// An output of 0 with no error means the end. The position then stays where it was, and the
// cluster count is read anew on each call, so a later call can still find a cluster flagged since.
error_stack_t *bp_cluster_table_iterator_next(bp_cluster_table_iterator_t *i, uint32_t *cluster) {
  bp_cluster_table_iterator_check(i);
  *cluster = 0;
  const uint32_t top = bp_cluster_table_get_cluster_count(i->table);
  if (i->mask == 0 || i->last >= top) return nullptr;
  error_stack_t *es = bp_cluster_table_find_first(i->table, i->last + 1, top, i->mask, true, cluster);
  if (es == nullptr && *cluster != 0) {
    i->last = *cluster;
    i->returned++;
  }
  return es;
}

error_stack_t *bp_cluster_table_iterator_count(bp_cluster_table_iterator_t *i, uint32_t *count) {
  bp_cluster_table_iterator_check(i);
  *count = i->returned;
  bp_cluster_table_t *t = i->table;
  const uint32_t top = bp_cluster_table_get_cluster_count(t);
  if (i->mask == 0 || i->last >= top) return nullptr;
  rs_mutex_guard lock(t->mutex);
  // Run by run: a flag whose run is full on disk makes every cluster match.
  for (uint64_t s = run_first(t, i->last + 1); s <= top; s += t->run) {
    // Cuts the run to the clusters still ahead. With last 9, a count of 5000 and runs of 3968, the
    // first pass covers 10 to 3968 and the second 3969 to 5000.
    const uint64_t lo = std::max<uint64_t>(s, i->last + 1), hi = std::min<uint64_t>(s + t->run - 1, top);
    rs_bitmap_t *any = rs_bitmap_create(t->run);
    bool all = false;
    for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT && !all; f++) {
      if (!(i->mask & kFlags[f].bit)) continue;
      entry_t *e = cached(t, f, static_cast<uint32_t>(s));
      const uint64_t n = e != nullptr ? e->set_count : on_disk(t, f, static_cast<uint32_t>(s)) ? disk_count(t, f, static_cast<uint32_t>(s)) : 0;
      if (n == t->run) all = true;
      if (n == 0 || all) continue;
      if (e == nullptr) {
        error_stack_t *es = load_run(t, f, static_cast<uint32_t>(s), &e);
        if (es != nullptr) {
          rs_bitmap_destroy(any);
          return es;
        }
      }
      // Joining the flags' bits first makes a cluster with several masked flags count once.
      rs_bitmap_or(any, e->bits);
    }
    const uint64_t add = all ? hi - lo + 1 : rs_bitmap_count_range(any, lo - s, hi - lo + 1);
    rs_bitmap_destroy(any);
    RS_ASSERT(*count + add <= top, "Error counting clusters.");
    *count += static_cast<uint32_t>(add);
  }
  return nullptr;
}

void bp_cluster_table_iterator_destroy(bp_cluster_table_iterator_t *i) {
  bp_cluster_table_iterator_check(i);
  // The dead marks are the complements of the live ones, so a check that still sees this memory
  // fails.
  i->magic1 = kIteratorMagic1Dead;
  i->magic2 = kIteratorMagic2Dead;
  delete i;
}
