// Cluster iterators (see bp_cluster_iterator.h).
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"
#include <algorithm>
#include <vector>

#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"

// Walks a set of cluster numbers one at a time behind one interface, whether they come from an
// array, a header log iterator or a cluster table iterator. A create function fixes the kind and
// fills in the one matching source; later calls switch on the kind to reach it.
// bp_cluster_iterator_next clears the output, takes a step, steps again over holes when a cache is
// set, and marks the walk done at the first 0. The walk only goes forward: no call rewinds it.
struct bp_cluster_iterator_t {
  uint32_t magic1;
  uint32_t kind;
  // Set once a step gives 0 and not cleared again, so the source is not stepped past its end.
  uint8_t done;
  uint64_t position;
  // Owned, and freed by bp_cluster_iterator_destroy; null in the forms that walk a table or a log.
  array_t *clusters;
  bp_cluster_table_iterator_t *table_iterator;
  uint32_t cluster_count;
  bp_cluster_header_log_iterator_t *log_iterator;
  // Borrowed, so not freed with the iterator; bp_cluster_iterator_count asks it for its cluster
  // count.
  bp_cluster_header_log_t *chl;
  bp_cluster_cache_t *cache;  // recovery: holes passed over; null: none
  uint32_t magic2;
};

namespace {

// The empty braces zero the fields not set here, so sources a form does not use stay null.
// bp_cluster_iterator_destroy relies on that to know what to free.
bp_cluster_iterator_t *make(uint32_t kind, uint32_t cluster_count) {
  auto *it = new bp_cluster_iterator_t{};
  it->magic1 = BP_CLUSTER_ITERATOR_MAGIC1;
  it->kind = kind;
  it->cluster_count = cluster_count;
  it->magic2 = BP_CLUSTER_ITERATOR_MAGIC2;
  return it;
}

// An element of 0 ends the walk just as the end of the array does, because 0 is the end mark. With
// cluster_count 10 and the array 3, 12, 5 the walk gives 3, then 0 for the 12;
// bp_cluster_iterator_next then sets done and the 5 is not reached.
uint32_t next_of_array(bp_cluster_iterator_t *it) {
  if (it->position >= array_count(it->clusters)) return 0;
  uint32_t c = *static_cast<const uint32_t *>(array_get(it->clusters, it->position++));
  // A cluster made after the walk began is not part of it.
  return c > it->cluster_count ? 0 : c;
}

}  // namespace

void bp_cluster_iterator_check(const bp_cluster_iterator_t *it, uint32_t strength) {
  if (it == nullptr) {
    RS_FAIL("Cluster_Iterator is NULL.");
    return;
  }
  RS_ASSERT(it->magic1 == BP_CLUSTER_ITERATOR_MAGIC1, "Cluster_Iterator MAG1.");
  RS_ASSERT(it->magic2 == BP_CLUSTER_ITERATOR_MAGIC2, "Cluster_Iterator MAG2.");
  // The accessors pass CHECK_QUICK and stop here, which keeps the cost of a step low; the inner
  // iterators are looked at only for a stronger check.
  if (strength <= CHECK_QUICK) return;
  if (it->kind == BP_CLUSTER_ITERATOR_TABLE) bp_cluster_table_iterator_check(it->table_iterator);
  // The header log iterator checks itself in every accessor.
  if (it->log_iterator != nullptr) (void)bp_cluster_header_log_iterator_get_max_cluster(it->log_iterator);
}

bp_cluster_iterator_t *bp_cluster_iterator_create_array(uint32_t cluster_count, array_t *clusters) {
  if (array_element_size(clusters) != sizeof(uint32_t)) {
    RS_FAIL("Not an array of cluster numbers.");
    return nullptr;
  }
  bp_cluster_iterator_t *it = make(BP_CLUSTER_ITERATOR_ARRAY, cluster_count);
  it->clusters = clusters;
  return it;
}

bp_cluster_iterator_t *bp_cluster_iterator_create_table(bp_cluster_table_t *table, uint8_t mask) {
  bp_cluster_iterator_t *it = make(BP_CLUSTER_ITERATOR_TABLE, bp_cluster_table_get_cluster_count(table));
  it->table_iterator = bp_cluster_table_iterator_create(table, mask);
  return it;
}

bp_cluster_iterator_t *bp_cluster_iterator_create_header_log(bp_cluster_header_log_t *chl,
                                                             uint32_t cluster_count, bool include_all) {
  bp_cluster_iterator_t *it =
      make(include_all ? BP_CLUSTER_ITERATOR_HEADER_LOG_ALL : BP_CLUSTER_ITERATOR_HEADER_LOG, cluster_count);
  it->log_iterator = bp_cluster_header_log_iterator_create(chl, cluster_count, include_all);
  it->chl = chl;
  return it;
}

bp_cluster_iterator_t *bp_cluster_iterator_create_recovery(bp_cluster_cache_t *cache,
                                                           bp_cluster_header_log_t *chl,
                                                           uint32_t cluster_count,
                                                           bp_master_journal_t *master) {
  // A dirty set may have lost journals: only a walk of every logged
  // cluster is sure to meet the ones they left open.
  bp_cluster_iterator_t *it = nullptr;
  if (bp_master_journal_is_dirty(master)) {
    it = bp_cluster_iterator_create_header_log(chl, cluster_count, false);
  } else {
    std::vector<uint32_t> open = bp_master_journal_pending_clusters(master);
    array_t *clusters = array_new(sizeof(uint32_t));
    // With nothing pending the array stays empty and the first bp_cluster_iterator_next gives 0.
    if (!open.empty()) array_append_n(clusters, open.data(), open.size());
    it = bp_cluster_iterator_create_array(cluster_count, clusters);
  }
  // The iterator cannot be null here: bp_cluster_iterator_create_array refuses only a wrong
  // element size, and the array above was made for uint32_t. The cache is borrowed, and setting it
  // is what turns on the passing over of holes.
  it->cache = cache;
  return it;
}

error_stack_t *bp_cluster_iterator_count(bp_cluster_iterator_t *it, uint32_t *count) {
  bp_cluster_iterator_check(it, CHECK_QUICK);
  if (count == nullptr) {
    RS_FAIL("Count pointer is NULL");
    return nullptr;
  }
  *count = 0;
  switch (it->kind) {
    case BP_CLUSTER_ITERATOR_ARRAY:
      *count = static_cast<uint32_t>(array_count(it->clusters));
      return nullptr;
    // The largest of three numbers is taken. If the log iterator still reports 0, cluster_count is
    // 10 and the header log counts 12, the result is 12, so a caller sizing something by it has
    // room for the whole walk.
    case BP_CLUSTER_ITERATOR_HEADER_LOG:
    case BP_CLUSTER_ITERATOR_HEADER_LOG_ALL:
      // The log iterator learns its highest cluster at its first step; the
      // count is wanted before the walk.
      *count = std::max({bp_cluster_header_log_iterator_get_max_cluster(it->log_iterator), it->cluster_count,
                         bp_cluster_header_log_get_cluster_count(it->chl)});
      return nullptr;
    case BP_CLUSTER_ITERATOR_TABLE: {
      error_stack_t *e = bp_cluster_table_iterator_count(it->table_iterator, count);
      if (e != nullptr) *count = 0;
      return e;
    }
    default:
      RS_FAIL("Unknown iterator type.");
      return nullptr;
  }
}

namespace {

// Takes one raw step, without looking at done or at holes; bp_cluster_iterator_next adds both. A
// table error comes with cluster 0, so no stale number stands beside it.
error_stack_t *step(bp_cluster_iterator_t *it, uint32_t *cluster) {
  error_stack_t *e = nullptr;
  switch (it->kind) {
    case BP_CLUSTER_ITERATOR_ARRAY:
      *cluster = next_of_array(it);
      break;
    case BP_CLUSTER_ITERATOR_HEADER_LOG:
    case BP_CLUSTER_ITERATOR_HEADER_LOG_ALL:
      *cluster = bp_cluster_header_log_iterator_next(it->log_iterator);
      break;
    case BP_CLUSTER_ITERATOR_TABLE:
      e = bp_cluster_table_iterator_next(it->table_iterator, cluster);
      if (e != nullptr) {
        *cluster = 0;
        return e;
      }
      break;
    default:
      RS_FAIL("Unknown iterator type.");
      break;
  }
  return nullptr;
}

}  // namespace

error_stack_t *bp_cluster_iterator_next(bp_cluster_iterator_t *it, uint32_t *cluster) {
  bp_cluster_iterator_check(it, CHECK_QUICK);
  *cluster = 0;
  // Without this test a further call would step the source again: an array walk ended by a
  // too-high element would go on with the elements after it.
  if (it->done) return nullptr;
  error_stack_t *e = step(it, cluster);
  // Passes over holes in recovery walks. If 4, 5 and 6 come from the source and the cache knows no
  // cluster 5, the caller gets 4, then 6, then 0. The test for 0 comes before the cache lookup, so
  // the end mark is not taken for a hole.
  while (e == nullptr && *cluster != 0 && it->cache != nullptr &&
         !bp_cluster_cache_cluster_exists(it->cache, nullptr, *cluster))
    e = step(it, cluster);
  // An error leaves done at 0, so only a real end closes the walk.
  if (e != nullptr) return e;
  if (*cluster == 0) it->done = 1;
  return nullptr;
}

bool bp_cluster_iterator_is_header_log(const bp_cluster_iterator_t *it) {
  bp_cluster_iterator_check(it, CHECK_QUICK);
  // False for the include-all form, which has its own kind. True for a recovery walk over a dirty
  // master journal, since that is made without include-all.
  return it->kind == BP_CLUSTER_ITERATOR_HEADER_LOG;
}

void bp_cluster_iterator_destroy(bp_cluster_iterator_t *it) {
  bp_cluster_iterator_check(it, CHECK_QUICK);
  if (it == nullptr) return;
  if (it->clusters != nullptr) array_free(it->clusters);
  if (it->table_iterator != nullptr) bp_cluster_table_iterator_destroy(it->table_iterator);
  if (it->log_iterator != nullptr) bp_cluster_header_log_iterator_destroy(it->log_iterator);
  // The dead values make a later check on a stale pointer likely to fail on the magics, as long as
  // the memory has not been reused.
  it->magic1 = BP_CLUSTER_ITERATOR_MAGIC1_DEAD;
  it->magic2 = BP_CLUSTER_ITERATOR_MAGIC2_DEAD;
  delete it;
}
