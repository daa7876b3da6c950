// Compaction of one cluster and the unindexing of what it dropped.
#include "vuridodid/lib/engine/ops/bp_compact_cluster.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/index/bp_index.h"

// Shrinks a cluster and then removes the index entries of the blocklets it lost.
// bp_compact_cluster checks the cluster out and hands it to bp_unindex_cluster, which collects the
// hashes, compacts, checks in, and only then passes the hashes to bp_unindex_hashes. The cluster
// is therefore not held while a cycle lock is awaited.
error_stack_t *bp_compact_cluster(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, uint32_t number,
                                  uint64_t *reclaimed, log_t *log) {
  *reclaimed = 0;
  bp_cluster_t *cluster = nullptr;
  error_stack_t *e = bp_cluster_view_check_out(view, log, number, BP_COMPACT_CLUSTER_CHECK_OUT, &cluster);
  if (e != nullptr || cluster == nullptr) return e;
  return bp_unindex_cluster(vuridodid, view, cluster, reclaimed, log);
}

error_stack_t *bp_unindex_cluster(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, bp_cluster_t *cluster,
                                  uint64_t *reclaimed, log_t *log) {
  *reclaimed = 0;
  const uint32_t number = bp_cluster_get_number(cluster);
  // Taken first: the compacted records no longer carry the hashes.
  array_t *hashes = bp_cluster_unreferenced_hashes(cluster);
  error_stack_t *e = bp_cluster_view_compact(view, log, cluster, reclaimed);
  e = es_merge(e, bp_cluster_view_check_in(view, log, cluster));
  // e also carries a failed compaction or check-in; the index entries then stay, as the blocklets
  // may still be in the cluster.
  if (e == nullptr) e = bp_unindex_hashes(vuridodid, number, hashes, log);
  array_free(hashes);
  return e;
}

error_stack_t *bp_unindex_hashes(bp_vuridodid_t *vuridodid, uint32_t number, const array_t *hashes, log_t *log) {
  bp_index_t *index = bp_vuridodid_get_index(vuridodid);
  error_stack_t *e = nullptr;
  // A null index ends the loop before the first hash, and the call succeeds without doing
  // anything.
  for (uint64_t i = 0; e == nullptr && index != nullptr && i < array_count(hashes); ++i) {
    const uint8_t *hash = static_cast<const uint8_t *>(array_get(hashes, i));
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(index, log, hash, &lock);
    e = bp_index_delete_entry_locked(index, log, &lock, hash, number);
    // Unlocking comes before the loop tests e, so a failed delete does not leave the cycle locked.
    bp_index_unlock_cycle(index, log, &lock);
  }
  return e;
}
