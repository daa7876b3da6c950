// The cluster verify jobs of the work queue: one cluster (type 1 "VC") and
// every cluster, one per step (type 2 "SCF"); and the waiter helpers.
#include <algorithm>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/datetime.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/maint/bp_verify.h"
#include "vuridodid/lib/engine/maint/bp_verify_cluster.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

// Implements two work-queue jobs: one verifies a single cluster, the other walks all clusters with
// one cluster per step. The queue drives both through their routine tables; each entry turns the
// opaque handle back into its job through a checked cast, such as this one. Both do the real work
// with bp_verify_one_cluster and keep their first error under the job's mutex, while copies go to
// the waiters' slots. The walking job drops its mutex during the verify, so several steps can run
// at once, each with its own cluster context. Its transaction stays in operation from the first
// step until the job is freed.
bp_verify_cluster_t *vc(void *h) {
  auto *j = static_cast<bp_verify_cluster_t *>(h);
  RS_ASSERT(j != nullptr && j->magic1 == BP_VERIFY_CLUSTER_MAGIC1 && j->magic2 == BP_VERIFY_CLUSTER_MAGIC2,
            "Bad verify cluster job.");
  return j;
}

bp_verify_clusters_t *scf(void *h) {
  auto *j = static_cast<bp_verify_clusters_t *>(h);
  RS_ASSERT(j != nullptr && j->magic1 == BP_VERIFY_CLUSTERS_MAGIC1 && j->magic2 == BP_VERIFY_CLUSTERS_MAGIC2,
            "Bad verify clusters job.");
  return j;
}

// The reference tells the two callers apart in a report: one is the check at queueing, the other
// the check when the job runs.
error_stack_t *not_in_vuridodid(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_INVALID_ARGUMENT, "Internal reference #%s.", reference);
  es_add(e, "The cluster is not in the vuridodid.");
  return e;
}

// --- type 1 ------------------------------------------------------------------------

uint32_t vc_execute(void *handle, log_t *queue_log) {
  bp_verify_cluster_t *j = vc(handle);
  // A step does not wait for the mutex: if another step or a merge holds it, the queue is told
  // that this one would block.
  std::unique_lock<std::mutex> lock(j->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return BP_WORK_WOULD_BLOCK;
  if (j->done != 0) return BP_WORK_COMPLETED;
  log_t *log = j->log != nullptr ? j->log : queue_log;
  bp_transaction_t *t = j->transaction, *own = nullptr;
  error_stack_t *e = nullptr;
  // A job made for a vuridodid has no transaction, so it makes one here and destroys it below. A
  // caller's transaction is used as it is and left alive.
  if (t == nullptr) {
    e = bp_transaction_create(j->vuridodid, log, &own);
    t = own;
  }
  if (e == nullptr) {
    bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
    bp_cluster_view_t *view = bp_transaction_get_cluster_view(t);
    // Queueing checks this too, but the job runs later and perhaps on another view. The count
    // itself is a valid number: with 10 clusters, 10 passes and 11 is refused.
    if (j->cluster > bp_cluster_view_get_cluster_count(view, log)) {
      e = not_in_vuridodid("B9730C72");
    } else {
      e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_READ, BP_ACCESS_KIND_ORDINARY, BP_TRANSACTION_TRY);
      if (e == nullptr) {
        bp_statistics_add(bp_vuridodid_get_statistics(v), log, BP_STAT_OP_VERIFY_CLUSTER_COUNT, 1);
        if (bp_vuridodid_get_mode_flag(v) != 0)
          BP_LOG(log, LOG_LEVEL_INFORMATION, "Verifying %s with cluster number %u.", bp_verify_action_name(j->action),
                 j->cluster);
        bool corrupt = false;
        // The cluster is read again before it is checked, no statistics are collected, and only
        // the non-fast action asks for decompression.
        e = bp_verify_one_cluster(v, view, nullptr, false, false, j->action == BP_VERIFY_ACTION_CLUSTER, nullptr,
                                  j->cluster, true, &corrupt, log);
        // Here a cluster that stays damaged after the repair attempt becomes an error, because the
        // waiter has no other way to learn of it.
        if (e == nullptr && corrupt) e = es_new(ES_CODE_CORRUPTION, "BLOB or blocklet data is missing or corrupt.");
        bp_transaction_finish_operation(t);
      }
    }
  }
  if (own != nullptr) e = es_merge(e, bp_transaction_destroy(own, log));
  // Set only after the job's own transaction is gone. From here on a repeated step returns
  // completed without verifying again.
  j->done = 1;
  if (e != nullptr) {
    RS_ASSERT(j->error == nullptr, "Error stack not NULL.");
    // The job keeps the original so that waiters merged in later can still get a copy; vc_release
    // frees it.
    j->error = e;
    bp_work_entry_set_error(e, &j->waiters, log);
  }
  return BP_WORK_COMPLETED;
}

void vc_progress(void *handle, uint64_t *done, uint64_t *remaining) {
  bp_verify_cluster_t *j = vc(handle);
  *done = j->done != 0 ? 1 : 0;
  *remaining = j->done != 0 ? 0 : 1;
}

int vc_compare(void *queued, void *added) {
  const bp_verify_cluster_t *a = vc(queued), *b = vc(added);
  // Jobs are ordered by cluster, then by action. Two requests for cluster 7 with action 4096 are
  // equal and can share one job, but 4096 and 8192 on cluster 7 stay separate. The log and the
  // transaction play no part.
  if (a->cluster != b->cluster) return a->cluster < b->cluster ? -1 : 1;
  if (a->action != b->action) return a->action < b->action ? -1 : 1;
  return 0;
}

void vc_merge(void *queued, void *added) {
  bp_verify_cluster_t *old = vc(queued), *fresh = vc(added);
  // The slots now belong to the queued job. Clearing the new job's list leaves each slot with a
  // single job that will write to it.
  bp_work_entry_merge_waiters(&fresh->waiters, &old->mutex, old->error, &old->waiters);
  fresh->waiters.clear();
}

void vc_release(void *handle, log_t *) {
  bp_verify_cluster_t *j = vc(handle);
  // No transaction is released here: a caller's is not the job's to destroy, and the job's own is
  // already gone by the end of its step.
  es_free(j->error);
  j->magic1 = BP_VERIFY_CLUSTER_MAGIC1_DEAD;
  j->magic2 = BP_VERIFY_CLUSTER_MAGIC2_DEAD;
  delete j;
}

// --- type 2 ------------------------------------------------------------------------

const char *description(const bp_verify_clusters_t *j, char *out, size_t n) {
  // The longest text, with all three parts in their "non-" form, is 14 + 24 + 14 = 52 characters,
  // so the callers' 80-byte buffers hold it with its terminator.
  snprintf(out, n, "%s%s%s", j->recovery != 0 ? "recovery, " : "non-recovery, ",
           j->table_only != 0 ? "cluster-table-only, " : "non-cluster-table-only, ",
           j->decompress != 0 ? "decompress" : "non-decompress");
  return out;
}

// Step 6: the job's error. Mutex held; status is 2.
uint32_t scf_fail(bp_verify_clusters_t *j, error_stack_t *e) {
  RS_ASSERT(j->status == BP_WORK_COMPLETED, "Verify clusters status is not set to completed.");
  es_add(e, "Verify clusters error reported.");
  // Steps run side by side, so a second one may fail after the first error is set. The waiters
  // already have their copies by then, so the later error is logged and freed.
  if (j->error != nullptr) {
    bp_work_entry_log_error(e, j->log);
  } else {
    j->error = e;
    bp_work_entry_set_error(e, &j->waiters, j->log);
  }
  return j->status;
}

// One step: open the operation if needed, reserve a context, take the next cluster not yet
// verified, verify it with the mutex released, then record the result. The mutex guards the
// iterator, the counters, the slots and the status.
uint32_t scf_execute(void *handle, log_t *) {
  bp_verify_clusters_t *j = scf(handle);
  std::unique_lock<std::mutex> lock(j->mutex);
  if (j->status != BP_WORK_CONTINUE) return j->status;
  bp_vuridodid_t *v = j->vuridodid;
  log_t *log = j->log;
  // Only the first step gets in here. The operation then stays open across steps until scf_free
  // finishes it. A recovery waits for access, while an ordinary verify only tries.
  if (!bp_transaction_in_operation(j->transaction)) {
    error_stack_t *e = bp_transaction_start_operation(j->transaction, log, BP_ACCESS_SHARED_READ, BP_ACCESS_KIND_ORDINARY,
                                                      j->recovery != 0 ? BP_TRANSACTION_WAIT : BP_TRANSACTION_TRY);
    if (e != nullptr) {
      j->status = BP_WORK_COMPLETED;
      return scf_fail(j, e);
    }
    char text[80];
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Verify clusters (%s) is started.", description(j, text, sizeof text));
    bp_states_set(bp_vuridodid_get_states(v), BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, datetime_now_packed());
  }
  // There are as many contexts as slots, and a context serves one step at a time. With 4 slots all
  // taken, a fifth step parks the job as would-block; the next step to finish without an error
  // sets it going again.
  const auto free_slot = std::find(j->in_use.begin(), j->in_use.end(), false);
  if (free_slot == j->in_use.end()) {
    j->status = BP_WORK_WOULD_BLOCK;
    return BP_WORK_WOULD_BLOCK;
  }
  const size_t slot = static_cast<size_t>(free_slot - j->in_use.begin());
  bp_cluster_context_t *context = j->contexts[slot];
  RS_ASSERT(context != nullptr, "NULL cluster context.");
  uint32_t number = 0;
  for (;;) {
    error_stack_t *e = bp_cluster_iterator_next(j->iterator, &number);
    if (e == nullptr && number == 0) {
      // Skipped clusters never lowered this count. If 3 of 10 were already flagged verified, 3
      // would be left over at the end, so it is set to 0 outright.
      j->remaining = 0;
      j->walked = 1;
      j->status = BP_WORK_COMPLETED;
      return BP_WORK_COMPLETED;
    }
    bool verified = false;
    // Clusters whose table flag says verified are passed over within the same step, so a step ends
    // with a cluster to verify, the end of the walk or an error.
    if (e == nullptr) e = bp_cluster_view_get_table_flag(j->view, log, number, BP_CLUSTER_FLAGS_VERIFIED, false, &verified);
    if (e != nullptr) {
      j->status = BP_WORK_COMPLETED;
      return scf_fail(j, e);
    }
    if (!verified) break;
  }
  // The slot is marked before the mutex is released; otherwise another step could pick the same
  // context.
  j->in_use[slot] = true;
  lock.unlock();
  bool corrupt = false;
  error_stack_t *e = bp_verify_one_cluster(v, j->view, j->statistics, j->recovery != 0, j->table_only != 0,
                                           j->decompress != 0, context, number, false, &corrupt, log);
  lock.lock();
  if (e == nullptr) {
    j->verified += 1;
    // Another step may have reached the end and set this to 0 while this one was verifying.
    // Without the test the unsigned count would wrap round.
    if (j->remaining > 0) j->remaining -= 1;
    // A table-only pass has not looked at the body, so it does not set the verified flag.
    if (j->table_only == 0) e = bp_cluster_table_set_flag(j->table, number, BP_CLUSTER_FLAGS_VERIFIED, true, BP_CLUSTER_TABLE_QUIET);
  }
  // Given back before the error test, so that a failing step does not keep its slot.
  j->in_use[slot] = false;
  if (e != nullptr) {
    j->status = BP_WORK_COMPLETED;
    return scf_fail(j, e);
  }
  // Only would-block is undone, since a slot has just come free. A completed status set by another
  // step in the meantime must stand.
  if (j->status == BP_WORK_WOULD_BLOCK) j->status = BP_WORK_CONTINUE;
  return j->status;
}

void scf_progress(void *handle, uint64_t *done, uint64_t *remaining) {
  bp_verify_clusters_t *j = scf(handle);
  std::lock_guard<std::mutex> lock(j->mutex);
  *done = j->verified;
  *remaining = j->remaining;
}

int scf_compare(void *queued, void *added) {
  const bp_verify_clusters_t *a = scf(queued), *b = scf(added);
  // Jobs count as the same only if all three modes and the statistics target agree, since one walk
  // can serve just one such combination. Otherwise the addresses give a fixed, arbitrary order.
  if (a->recovery == b->recovery && a->table_only == b->table_only && a->decompress == b->decompress &&
      a->statistics == b->statistics)
    return 0;
  return a < b ? -1 : 1;
}

void scf_merge(void *queued, void *added) {
  bp_verify_clusters_t *old = scf(queued), *fresh = scf(added);
  bp_work_entry_merge_waiters(&fresh->waiters, &old->mutex, old->error, &old->waiters);
  fresh->waiters.clear();
}

// Also used by bp_verify_clusters_create on a half-built job, which is why the transaction and the
// iterator may be null. An operation still open is finished before its transaction is destroyed.
void scf_free(bp_verify_clusters_t *j) {
  for (bp_cluster_context_t *c : j->contexts) bp_cluster_context_destroy(c);
  j->contexts.clear();
  if (j->transaction != nullptr) {
    if (bp_transaction_in_operation(j->transaction)) bp_transaction_finish_operation(j->transaction);
    error_stack_t *e = bp_transaction_destroy(j->transaction, j->log);
    // Nobody is left to take this error, so it is logged and freed.
    if (e != nullptr) {
      BP_LOG(j->log, LOG_LEVEL_ERROR, "Failed to destroy verify clusters transaction. %s", es_text(e, ES_LAYOUT_LINE));
      es_free(e);
    }
  }
  if (j->iterator != nullptr) bp_cluster_iterator_destroy(j->iterator);
  es_free(j->error);
  j->magic1 = BP_VERIFY_CLUSTERS_MAGIC1_DEAD;
  j->magic2 = BP_VERIFY_CLUSTERS_MAGIC2_DEAD;
  delete j;
}

void scf_release(void *handle, log_t *) {
  bp_verify_clusters_t *j = scf(handle);
  // A job released before it completed gets no finished time and no state update. This must come
  // before scf_free, which deletes the job these lines read.
  if (j->status == BP_WORK_COMPLETED) {
    // Only a walk that reached its end without an error was complete: an
    // error leaves the table verify pending and the recounts running.
    if (j->recovery == 0 && j->walked != 0 && j->error == nullptr) bp_verify_clusters_done(j->vuridodid, j->log);
    char text[80];
    BP_LOG(j->log, LOG_LEVEL_INFORMATION, "Verify clusters (%s) is finished.", description(j, text, sizeof text));
    bp_states_set(bp_vuridodid_get_states(j->vuridodid), BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME,
                  datetime_now_packed());
  }
  scf_free(j);
}

}  // namespace

const bp_work_routines_t bp_verify_cluster_routines = {vc_execute, vc_progress, vc_compare, vc_merge, vc_release};
const bp_work_routines_t bp_verify_clusters_routines = {scf_execute, scf_progress, scf_compare, scf_merge,
                                                        scf_release};

// --- waiters -----------------------------------------------------------------------

bp_work_waiters_t bp_work_entry_waiters_from(error_stack_t **slot) {
  bp_work_waiters_t w;
  // The slot is emptied because bp_work_entry_set_error asserts that it is null before writing. A
  // null slot gives an empty list, and the job's error then goes to the log.
  if (slot != nullptr) {
    *slot = nullptr;
    w.push_back(slot);
  }
  return w;
}

void bp_work_entry_merge_waiters(bp_work_waiters_t *added, std::mutex *mutex, const error_stack_t *error,
                                 bp_work_waiters_t *waiters) {
  if (added == nullptr || added->empty()) return;
  std::lock_guard<std::mutex> lock(*mutex);
  for (error_stack_t **slot : *added) {
    waiters->push_back(slot);
    // A job that has already failed will not hand its error out again, so a waiter that joins late
    // gets its copy here.
    if (error != nullptr) *slot = es_copy(error);
  }
}

void bp_work_entry_set_error(const error_stack_t *error, bp_work_waiters_t *waiters, log_t *log) {
  // With nobody waiting, the log is the only place the error would be seen. The caller still owns
  // the error on both paths; each waiter owns the copy it gets.
  if (waiters == nullptr || waiters->empty()) {
    BP_LOG(log, LOG_LEVEL_WARNING, "%s", es_text(const_cast<error_stack_t *>(error), ES_LAYOUT_LINE));
    return;
  }
  for (error_stack_t **slot : *waiters) {
    RS_ASSERT(*slot == nullptr, "!NULL error stack.");
    es_free(*slot);
    *slot = es_copy(error);
  }
}

void bp_work_entry_log_error(error_stack_t *error, log_t *log) {
  BP_LOG(log, LOG_LEVEL_WARNING, "%s", es_text(error, ES_LAYOUT_LINE));
  // Unlike bp_work_entry_set_error, this takes the error over and frees it.
  es_free(error);
}

// --- creation ------------------------------------------------------------------------

bp_verify_cluster_t *bp_verify_cluster_create(uint32_t cluster, uint32_t action, bp_vuridodid_t *vuridodid,
                                              bp_transaction_t *transaction, log_t *log, error_stack_t **slot) {
  RS_ASSERT((vuridodid == nullptr) != (transaction == nullptr), "Invalid vuridodid and transaction combination.");
  RS_ASSERT(action == BP_VERIFY_ACTION_CLUSTER || action == BP_VERIFY_ACTION_CLUSTER_FAST, "Invalid verify action %u.",
            action);
  auto *j = new bp_verify_cluster_t{};
  j->magic1 = BP_VERIFY_CLUSTER_MAGIC1;
  j->magic2 = BP_VERIFY_CLUSTER_MAGIC2;
  j->cluster = cluster;
  j->vuridodid = vuridodid;
  j->transaction = transaction;
  // The log is kept only for a job tied to a caller's transaction. Otherwise it stays null,
  // whatever was passed, and vc_execute uses the queue's log.
  j->log = transaction != nullptr ? log : nullptr;
  j->action = action;
  j->waiters = bp_work_entry_waiters_from(slot);
  return j;
}

bp_verify_cluster_t *bp_verify_cluster_create_for_transaction(uint32_t cluster, uint32_t action,
                                                              bp_transaction_t *transaction, log_t *log,
                                                              error_stack_t **slot) {
  return bp_verify_cluster_create(cluster, action, nullptr, transaction, log, slot);
}

bp_verify_cluster_t *bp_verify_cluster_create_for_vuridodid(uint32_t cluster, uint32_t action,
                                                            bp_vuridodid_t *vuridodid, log_t *log) {
  return bp_verify_cluster_create(cluster, action, vuridodid, nullptr, log, nullptr);
}

error_stack_t *bp_verify_cluster_queue(bp_transaction_t *t, log_t *log, uint32_t cluster, uint32_t action, bool wait,
                                       uint32_t *status) {
  RS_ASSERT(action == BP_VERIFY_ACTION_CLUSTER || action == BP_VERIFY_ACTION_CLUSTER_FAST,
            "Invalid or unsupported actions %u.", action);
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  bp_work_queue_t *queue = bp_vuridodid_get_work_queue(v);
  // The checks run in order and the first failure skips the rest, so no job is created for a
  // request that is refused.
  error_stack_t *e = bp_verify_refuse_analysis(v);
  if (e == nullptr && cluster > bp_cluster_view_get_cluster_count(bp_transaction_get_cluster_view(t), log))
    e = not_in_vuridodid("771A44CA");
  if (e == nullptr && queue == nullptr) e = es_new(ES_CODE_NOT_SUPPORTED, "The Vuridodid has no work queue.");
  if (e == nullptr) e = bp_work_queue_admit(BP_WORK_TYPE_VC);
  if (e == nullptr && wait) {
    error_stack_t *slot = nullptr;
    // The job writes to a variable on this stack frame, so this method must not return before the
    // job is done; the wait below ensures that.
    bp_verify_cluster_t *j = bp_verify_cluster_create_for_transaction(cluster, action, t, log, &slot);
    const uint64_t job = bp_work_queue_add(queue, BP_WORK_TYPE_VC, BP_WORK_HIGH, j, log);
    // A result of 0 means that the queue did not take the job, so it is still ours to release.
    // After any other result it must not be touched.
    if (job == 0) {
      vc_release(j, log);
      e = es_new(ES_CODE_INTERNAL, "The cluster verify could not be queued.");
    } else {
      bp_work_queue_wait(queue, job, log);
      e = slot;
    }
    *status = 0;
  } else if (e == nullptr) {
    // Nobody waits for this job, so it gets no slot and is tied to the vuridodid instead of the
    // caller's transaction, which may end before the job runs.
    bp_verify_cluster_t *j = bp_verify_cluster_create_for_vuridodid(cluster, action, v, log);
    if (bp_work_queue_add(queue, BP_WORK_TYPE_VC, BP_WORK_HIGH, j, log) == 0) {
      vc_release(j, log);
      e = es_new(ES_CODE_INTERNAL, "The cluster verify could not be queued.");
    }
    *status = 3;
  }
  // Every failure ends here, including one found by the job that was waited for, so a status of 0
  // or 3 set above survives only without an error.
  if (e != nullptr) {
    es_add(e, "Error verifying cluster %u.", cluster);
    *status = 2;
  }
  return e;
}

error_stack_t *bp_verify_clusters_create(bp_vuridodid_t *v, bp_statistics_t *statistics, bool recovery,
                                         bool table_only, bool decompress, log_t *log, error_stack_t **slot,
                                         bp_verify_clusters_t **out) {
  *out = nullptr;
  auto *j = new bp_verify_clusters_t{};
  j->magic1 = BP_VERIFY_CLUSTERS_MAGIC1;
  j->magic2 = BP_VERIFY_CLUSTERS_MAGIC2;
  j->vuridodid = v;
  j->statistics = statistics;
  j->recovery = recovery ? 1 : 0;
  j->table_only = table_only ? 1 : 0;
  j->decompress = decompress ? 1 : 0;
  j->log = log;
  error_stack_t *e = bp_transaction_create(v, log, &j->transaction);
  bp_cluster_cache_t *cache = bp_vuridodid_get_cluster_cache(v);
  bp_cluster_header_log_t *chl = nullptr;
  if (e == nullptr) {
    j->view = bp_transaction_get_cluster_view(j->transaction);
    j->table = bp_cluster_cache_get_table(cache, log);
    chl = bp_cluster_cache_get_header_log(cache, log);
    if (j->table == nullptr || chl == nullptr) e = es_new(10009, "The cluster table or header log cannot be had.");
  }
  if (e == nullptr) {
    const uint32_t count = bp_cluster_cache_get_highest_cluster(cache, log);
    // A recovery walks with an iterator that also takes the master journal; the ordinary walk goes
    // by the header log alone.
    j->iterator = recovery ? bp_cluster_iterator_create_recovery(cache, chl, count, bp_vuridodid_get_master_journal(v))
                           : bp_cluster_iterator_create_header_log(chl, count, true);
    e = bp_cluster_iterator_count(j->iterator, &j->remaining);
  }
  if (e != nullptr) {
    // The caller's slot has not been linked yet, so a failed creation reports only through the
    // return value.
    scf_free(j);
    return e;
  }
  RS_ASSERT(j->contexts.empty() && j->in_use.empty(), "Cluster contexts or bitmap is already created.");
  // At least one context is made even for a setting of 0, since without a slot every step would
  // block. in_use runs parallel to contexts: entry i tells whether context i is taken.
  const auto n = static_cast<size_t>(std::max<int64_t>(1, bp_vuridodid_get_setting(v, BP_SETTING_VERIFY_THREAD_COUNT)));
  for (size_t i = 0; i < n; ++i)
    j->contexts.push_back(bp_cluster_context_create(bp_vuridodid_get_settings(v), bp_vuridodid_get_states(v)));
  j->in_use.assign(n, false);
  j->waiters = bp_work_entry_waiters_from(slot);
  *out = j;
  return nullptr;
}
