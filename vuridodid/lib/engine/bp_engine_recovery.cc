// The engine's recovery after an unclean stop, which the open runs in the
// foreground or on a thread of its own (the order and what it does are
// written beside the open in bp_engine.cc).
#include "vuridodid/lib/engine/bp_engine_internal.h"

#include <algorithm>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/maint/bp_verify.h"
#include "vuridodid/lib/engine/ops/bp_delete_partial.h"
#include "vuridodid/lib/engine/ops/bp_integrity.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

using namespace bp_engine_part;

namespace {

// One cluster read back whole through the cache and checked in, which
// writes what the read mended, and its header when asked (the read of a
// body without one rebuilds it, but the cluster comes out unmodified);
// false when it cannot be read (logged, left to verify).
bool rewrite_cluster(bp_vuridodid_t *v, log_t *log, uint32_t number, bool header, error_stack_t **e) {
  bp_cluster_t *cluster = nullptr;
  error_stack_t *read = bp_cluster_cache_check_out(v->cluster_cache, log, number, BP_CLUSTER_CACHE_BODY, &cluster);
  if (read != nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Recovery could not read cluster %u: %s", number, es_text(read, ES_LAYOUT_LINE));
    es_free(read);
    return false;
  }
  if (cluster != nullptr && header) bp_cluster_set_modified(cluster, BP_CLUSTER_STATUS_HEADER_MODIFIED);
  if (cluster != nullptr) *e = bp_cluster_cache_check_in(v->cluster_cache, log, cluster);
  return true;
}

// Reads every cluster a crashed run may have left half written back whole
// through the cache; one that cannot be read is logged and left to verify.
// So is every body whose header never reached the log (a run stopped
// between the two): its header, rebuilt from the body at each read until
// then, is logged, so that later opens and verifies find the cluster whole
// instead of rebuilding it again and reporting it.
error_stack_t *recover_clusters(bp_vuridodid_t *v, log_t *log) {
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(v->cluster_cache, log);
  if (chl == nullptr) return es_new(ES_CODE_GENERIC, "The cluster header log is not open.");
  const uint32_t total = bp_cluster_cache_get_cluster_total(v->cluster_cache, log);
  bp_cluster_iterator_t *it = bp_cluster_iterator_create_recovery(v->cluster_cache, chl, total, v->master_journal);
  // Bodies past the logged clusters count too.
  const uint32_t bodies = std::max(total, bp_cluster_header_log_get_cluster_count(chl));
  error_stack_t *e = nullptr;
  uint64_t damaged = 0;
  std::vector<bool> done(uint64_t{bodies} + 1, false);
  for (;;) {
    uint32_t number = 0;
    e = bp_cluster_iterator_next(it, &number);
    if (e != nullptr || number == 0) break;
    if (number <= bodies) done[number] = true;
    if (!rewrite_cluster(v, log, number, false, &e)) damaged++;
    if (e != nullptr) break;
  }
  bp_cluster_iterator_destroy(it);
  bp_cluster_body_tree_t *tree = bp_cluster_cache_get_body_tree(v->cluster_cache, log);
  for (uint32_t number = 1; e == nullptr && tree != nullptr && number <= bodies; number++) {
    if (done[number] || bp_cluster_header_log_index_lookup(chl, number) != BP_CLUSTER_HEADER_NO_SLOT) continue;
    bool present = false;
    error_stack_t *probe = bp_cluster_body_tree_body_present(tree, log, number, false, &present);
    const bool unknown = probe != nullptr;
    es_free(probe);
    if (unknown || !present) continue;
    if (!rewrite_cluster(v, log, number, true, &e)) damaged++;
  }
  if (damaged != 0) BP_LOG(log, LOG_LEVEL_WARNING, "Recovery left %lu damaged clusters to verify.",
                           static_cast<unsigned long>(damaged));
  return e;
}

// The verify driver's recovery run, in a transaction for its cluster view:
// the pending clusters' pass (damaged ones repaired), the integrity list
// dropped, the BLOB tree verified, each pending BLOB's blocklet list
// checked against its clusters (one that lost blocklets is flagged
// possibly corrupt), and integrity's commit, which empties the pending
// journals and clears the unclean state.
error_stack_t *verify_recovery(bp_vuridodid_t *v, engine_open_t *x) {
  bp_transaction_t *t = nullptr;
  error_stack_t *e = bp_transaction_create(v, x->log, &t);
  if (e != nullptr) return e;
  int32_t status = BP_VERIFY_OK;
  e = bp_verify_recovery(v, x->log, bp_transaction_get_cluster_view(t), v->master_journal, nullptr, &status);
  e = es_merge(e, bp_transaction_destroy(t, x->log));
  if (e == nullptr && status == BP_VERIFY_CORRUPT)
    BP_LOG(x->log, LOG_LEVEL_WARNING, "Recovery found BLOBs that lost blocklets; they are flagged possibly corrupt.");
  return e;
}

}  // namespace

namespace bp_engine_part {

bool recovery_needed(bp_vuridodid_t *v, engine_open_t *x) {
  return x->unclean || bp_integrity_is_checking(v->integrity) ||
         bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN) == 1;
}

error_stack_t *recover(bp_vuridodid_t *v, engine_open_t *x) {
  BP_LOG(x->log, LOG_LEVEL_NOTICE, "Recovering the Vuridodid...");
  error_stack_t *e = recover_clusters(v, x->log);
  if (e == nullptr) e = bp_cluster_cache_flush_modified(v->cluster_cache, x->log);
  if (e == nullptr) e = bp_cluster_cache_flush_queue(v->cluster_cache, x->log);
  if (e == nullptr) e = verify_recovery(v, x);
  // Partial records of dead sessions lose their tags.
  if (e == nullptr) e = bp_delete_partial_blobs(v, x->log, nullptr);
  // The statistics a crash left are no evidence of a loss until they are
  // the records again (with what this run's repairs lost).
  if (e == nullptr) bp_blob_tree_rebase_counts(v->blob_tree, x->log);
  if (e == nullptr) e = bp_states_save(v->states, x->log, v->statistics, text(v->states_file), false);
  if (e != nullptr) {
    es_add(e, "Error recovering the Vuridodid.");
    BP_LOG(x->log, LOG_LEVEL_ERROR, "%s", es_text(e, ES_LAYOUT_LINE));
  } else {
    BP_LOG(x->log, LOG_LEVEL_NOTICE, "Recovered.");
  }
  return e;
}

void recovery_thread(void *argument) {
  auto *start = static_cast<recovery_start_t *>(argument);
  start->x->recovery_error = recover(start->v, start->x);
  start->x->recovery_failed = start->x->recovery_error != nullptr;
  delete start;
}

}  // namespace bp_engine_part
