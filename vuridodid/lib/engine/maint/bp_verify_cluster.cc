// Verifying one cluster, the pass over many with its "verify_cluster"
// threads, and the state update after a complete pass.
#include "vuridodid/lib/engine/maint/bp_verify_cluster.h"

#include <algorithm>
#include <atomic>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/maint/bp_verify_statistics.h"
#include "vuridodid/lib/engine/match/bp_cluster_retrieve.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// What the cluster cache does with it belongs to the cache: the cluster
// was looked at by a verify.
constexpr uint32_t kModifiedVerified = 0x8;

// Checks single clusters and spreads a whole pass over worker threads. bp_verify_one_cluster
// checks a cluster out, lets find_missing judge its body, tries a repair when data is missing,
// then counts it, reconciles its table flags and checks it in. bp_verify_cluster_tree hands each
// number from the iterator to an idle worker. The two sides meet in the worker's state variable
// and in the active count the workers share: inputs are written before the state goes to 0, and
// results are read once it is back at 1. Workers must be joined before the active count is
// destroyed.
thread_t *runtime_starter(void (*body)(void *), void *argument) {
  return rs_thread_create(body, argument, "verify_cluster");
}

std::atomic<bp_verify_thread_starter_t> g_starter{runtime_starter};

bool is_data_error(const error_stack_t *e) { return e != nullptr && es_get_code(e) == 6; }

// Code 6 from a body load or verify counts as missing data; other errors
// are returned.
error_stack_t *absorb(error_stack_t *e, bool *missing) {
  // Null and every code but 6 pass through unchanged. *missing is only ever set here, never
  // cleared, so one flag can collect the outcome of several calls in a row.
  if (!is_data_error(e)) return e;
  es_free(e);
  *missing = true;
  return nullptr;
}

error_stack_t *find_missing(bp_cluster_view_t *view, bp_cluster_t *cluster, bool recovery, bool decompress,
                            bp_cluster_context_t *context, bool *missing, log_t *log) {
  // A recovery pass reads no body here: it goes by the damage already marked on the cluster.
  if (recovery) {
    *missing = bp_cluster_has_damage(cluster);
    return nullptr;
  }
  const uint32_t number = bp_cluster_get_number(cluster);
  bool unreadable = false;
  error_stack_t *e = absorb(bp_cluster_view_load_body(view, log, cluster), &unreadable);
  // This also runs after a load that met code 6, because absorb turned that error into null; only
  // another kind of error skips it.
  if (e == nullptr) e = absorb(bp_cluster_view_delete_temp_body(view, log, number), &unreadable);
  if (e != nullptr) return e;
  if (unreadable) {
    *missing = true;
    return nullptr;
  }
  // A cluster already marked verified is not verified again; its damage marks give the answer.
  if (bp_cluster_is_verified(cluster)) {
    *missing = bp_cluster_has_damage(cluster);
    return nullptr;
  }
  bool corrupt = false;
  // Damage can come back in two ways, as a code 6 error or through the corrupt flag, and either
  // one sets *missing.
  e = absorb(bp_cluster_view_verify_cluster(view, log, context, cluster, decompress, &corrupt), missing);
  if (corrupt) *missing = true;
  return e;
}

void body(void *argument) {
  auto *t = static_cast<bp_verify_thread_t *>(argument);
  for (;;) {
    // The state starts at 1, so a new worker sleeps here until bp_verify_thread_start or
    // bp_verify_thread_destroy sets it to 0.
    mutex_variable_wait_equal(t->state, 0);
    // Written before the state went to 0, so read only after the wait.
    const bool stopping = t->stop != 0;
    if (!stopping) {
      bool corrupt = false;
      error_stack_t *e = bp_verify_one_cluster(t->vuridodid, t->view, t->statistics, t->recovery != 0,
                                               t->table_only != 0, t->full != 0, t->context, t->cluster, false,
                                               &corrupt, t->log);
      // Only the first error is kept until the driver collects it; one that comes while another is
      // still waiting is freed.
      if (e != nullptr && t->error == nullptr) {
        t->error = e;
      } else {
        es_free(e);
      }
    }
    // State first, then the count. The active count is thus never below the number of busy
    // workers, and when the driver sees it under the thread count, at least one worker is already
    // marked idle.
    mutex_variable_set(t->state, 1);
    mutex_variable_decrement(t->active);
    if (stopping) return;
  }
}

// Hands the error to the caller and clears the field, so the same error cannot be reported or
// freed twice. Call it only while the worker is idle or joined, since the worker writes the field
// without a lock.
error_stack_t *take_error(bp_verify_thread_t *t) {
  error_stack_t *e = t->error;
  t->error = nullptr;
  return e;
}

}  // namespace

error_stack_t *bp_verify_one_cluster(bp_vuridodid_t *v, bp_cluster_view_t *view, bp_statistics_t *statistics,
                                     bool recovery, bool table_only, bool decompress, bp_cluster_context_t *context,
                                     uint32_t number, bool check_out_flag, bool *corrupt, log_t *log) {
  *corrupt = false;
  bp_cluster_t *cluster = nullptr;
  error_stack_t *e =
      bp_cluster_view_check_out(view, log, number, check_out_flag ? static_cast<uint32_t>(BP_CLUSTER_CACHE_REREAD) : 0u, &cluster);
  // A body whose header a stop kept from the log is left, as the open's
  // read-back leaves it, to a full verify: the recovery goes on.
  if (recovery && e != nullptr && es_get_code(e) == 6) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Recovery verify could not read cluster %u: %s", number, es_text(e, ES_LAYOUT_LINE));
    es_free(e);
    return nullptr;
  }
  // No error and no cluster means there is nothing to verify under this number, which counts as
  // success.
  if (e != nullptr || cluster == nullptr) return e;
  // A table-only verify skips the body, the repair, the statistics and the modified mark; only the
  // flag reconciliation below is left.
  if (!table_only) {
    bool missing = false;
    e = find_missing(view, cluster, recovery, decompress, context, &missing, log);
    if (e == nullptr && missing) {
      // The repair works by number, so this check-out is given back first. Clearing the pointer
      // keeps the common end of the method from checking the cluster in a second time if a later
      // step fails.
      e = bp_cluster_view_check_in(view, log, cluster);
      cluster = nullptr;
      int32_t result = BP_REPAIR_NONE;
      if (e == nullptr) e = bp_repair_cluster(v, view, log, number, &result);
      if (e == nullptr) e = bp_cluster_view_check_out(view, log, number, 0, &cluster);
      // A repair that found nothing damaged leaves a whole cluster.
      if (e == nullptr && cluster != nullptr && result != BP_REPAIR_ALL && bp_cluster_has_damage(cluster))
        *corrupt = true;
    }
    // Counting comes after the repair, so the statistics describe the cluster as the repair left
    // it.
    if (e == nullptr && cluster != nullptr) {
      if (statistics != nullptr)
        bp_verify_add_cluster_statistics(cluster, log, bp_vuridodid_get_settings(v), statistics);
      bp_cluster_set_modified(cluster, kModifiedVerified);
    }
  }
  if (e == nullptr && cluster != nullptr) e = bp_cluster_view_reconcile_flags(view, log, cluster);
  // Check-in runs after an error too, or the cluster would stay checked out; its own error is
  // merged with the earlier one.
  if (cluster != nullptr) e = es_merge(e, bp_cluster_view_check_in(view, log, cluster));
  return e;
}

void bp_verify_store_compact_state(const bp_settings_t *settings, bp_states_t *states) {
  // Any setting value other than 1 is stored as 0, so the state holds just 0 or 1.
  bp_states_set(states, BP_STATES_STORE_COMPACT_CLUSTERS,
                bp_settings_get(settings, BP_SETTING_STORE_COMPACT_CLUSTERS) == 1 ? 1 : 0);
}

void bp_verify_clusters_done(bp_vuridodid_t *v, log_t *) {
  bp_states_t *states = bp_vuridodid_get_states(v);
  bp_cluster_cache_t *cache = bp_vuridodid_get_cluster_cache(v);
  bp_verify_store_compact_state(bp_vuridodid_get_settings(v), states);
  // Each recount is ended in the cache before its state is cleared, and only when the state says
  // it is running, so a second call skips both.
  if (bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
    bp_cluster_cache_end_deleted_bytes_upgrade(cache);
    bp_states_set(states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 0);
  }
  if (bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
    bp_cluster_cache_end_deleted_clusters_upgrade(cache);
    bp_states_set(states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 0);
  }
  if (bp_states_get(states, BP_STATES_CLUSTER_TABLE_VERIFY) != BP_STATES_CLUSTER_TABLE_VERIFY_DONE)
    bp_states_set(states, BP_STATES_CLUSTER_TABLE_VERIFY, BP_STATES_CLUSTER_TABLE_VERIFY_DONE);
}

error_stack_t *bp_verify_cluster_tree(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view,
                                      bp_cluster_iterator_t *iterator, bp_statistics_t *statistics, bool recovery,
                                      bool table_only, bool full, observe_t *observe) {
  // A setting of 0 or below still gives one worker.
  const auto n = static_cast<uint64_t>(std::max<int64_t>(1, bp_vuridodid_get_setting(v, BP_SETTING_VERIFY_THREAD_COUNT)));
  mutex_variable_t *active = mutex_variable_create(0, "active verify thread count variable");
  std::vector<bp_verify_thread_t *> threads;
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; e == nullptr && i < n; ++i) {
    bp_verify_thread_t *t = nullptr;
    e = bp_verify_thread_create(&t, v, view, statistics, recovery, table_only, full, active, log);
    if (t != nullptr) threads.push_back(t);
  }
  // Some workers may already be running when a later one fails to start. They are stopped and
  // joined here, and the caller gets the start error.
  if (e != nullptr) {
    es_free(bp_verify_threads_destroy(&threads));
    mutex_variable_destroy(active);
    return e;
  }
  uint32_t total = 0;
  // If the count fails, the loop below does not run, but the finishing steps after it still do, so
  // this path needs no cleanup of its own.
  e = bp_cluster_iterator_count(iterator, &total);
  const char *what = table_only ? "Verifying cluster table" : full ? "Verifying cluster tree" : "Verifying cluster tree (fast)";
  rs_progress_t *progress = bp_progress_create(log, what, total, observe);
  bp_progress_start(progress);
  for (uint64_t k = 1; e == nullptr; ++k) {
    uint32_t number = 0;
    e = bp_cluster_iterator_next(iterator, &number);
    if (e != nullptr || number == 0) break;
    // With 2 workers both busy the count is 2 and this blocks; when one finishes it drops to 1,
    // and the poll below finds that worker. Only this thread raises the count during a pass, so it
    // cannot climb back before a worker is chosen.
    mutex_variable_wait_below(active, threads.size());
    RS_ASSERT(mutex_variable_get(active) < threads.size(), "All threads are busy!");
    bp_verify_thread_t *idle_thread = nullptr;
    for (bp_verify_thread_t *t : threads) {
      bool idle = false;
      // An error left by the worker's previous cluster surfaces here and ends the pass before a
      // new number is given out.
      e = bp_verify_thread_poll(t, &idle);
      if (e != nullptr) break;
      if (idle) {
        idle_thread = t;
        break;
      }
    }
    if (e != nullptr) break;
    if (idle_thread == nullptr) {
      RS_FAIL("No idle thread found.");
      e = es_new(ES_CODE_INTERNAL, "No idle thread found.");
      break;
    }
    bp_verify_thread_start(idle_thread, number);
    // k counts clusters handed out, so the progress can run ahead of the finished ones by up to
    // the number of workers.
    e = bp_progress_update(progress, k, log);
  }
  // Every worker is waited for, even after an error, and its last error collected, so that the
  // progress below is completed with the final result.
  for (bp_verify_thread_t *t : threads) e = es_merge(e, bp_verify_thread_finish(t));
  bp_progress_complete(progress, e);
  bp_progress_destroy(progress);
  e = es_merge(e, bp_verify_threads_destroy(&threads));
  mutex_variable_destroy(active);
  return e;
}

// --- threads -------------------------------------------------------------------

void bp_verify_set_thread_starter(bp_verify_thread_starter_t starter) {
  // Null brings back the default starter. Threads already running are not affected.
  g_starter.store(starter != nullptr ? starter : runtime_starter);
}

error_stack_t *bp_verify_thread_create(bp_verify_thread_t **out, bp_vuridodid_t *v, bp_cluster_view_t *view,
                                       bp_statistics_t *statistics, bool recovery, bool table_only, bool full,
                                       mutex_variable_t *active, log_t *log) {
  *out = nullptr;
  auto *t = new bp_verify_thread_t{};
  t->magic1 = BP_VERIFY_THREAD_MAGIC1;
  t->magic2 = BP_VERIFY_THREAD_MAGIC2;
  t->vuridodid = v;
  t->view = view;
  t->statistics = statistics;
  t->recovery = recovery ? 1 : 0;
  t->table_only = table_only ? 1 : 0;
  t->full = full ? 1 : 0;
  t->active = active;
  t->log = log;
  t->context = bp_cluster_context_create(bp_vuridodid_get_settings(v), bp_vuridodid_get_states(v));
  t->state = mutex_variable_create(1, "verify thread awake variable");
  // The thread reads these fields as soon as it runs, so it is started last, once all of them are
  // set.
  if (t->state != nullptr) t->thread = g_starter.load()(body, t);
  if (t->thread == nullptr) {
    // No thread runs on this path, so there is nothing to join and the parts can be released
    // directly.
    if (t->state != nullptr) mutex_variable_destroy(t->state);
    if (t->context != nullptr) bp_cluster_context_destroy(t->context);
    delete t;
    return es_new(10009, "Error starting a verify_cluster thread.");
  }
  *out = t;
  return nullptr;
}

error_stack_t *bp_verify_thread_poll(bp_verify_thread_t *t, bool *idle) {
  const uint64_t state = mutex_variable_get(t->state);
  if (state == 1) {
    *idle = true;
    return take_error(t);
  }
  RS_ASSERT(state == 0, "Unknown state.");
  *idle = false;
  return nullptr;
}

void bp_verify_thread_start(bp_verify_thread_t *t, uint32_t cluster) {
  RS_ASSERT(mutex_variable_get(t->state) == 1, "Attempt to verify when thread is busy.");
  // The number and the count must be in place before the state goes to 0: the worker may wake at
  // once, and could otherwise read the old number or lower the count before it was raised.
  t->cluster = cluster;
  mutex_variable_increment(t->active);
  mutex_variable_set(t->state, 0);
}

error_stack_t *bp_verify_thread_finish(bp_verify_thread_t *t) {
  mutex_variable_wait_equal(t->state, 1);
  return take_error(t);
}

error_stack_t *bp_verify_thread_destroy(bp_verify_thread_t *t) {
  if (t == nullptr) return nullptr;
  mutex_variable_wait_equal(t->state, 1);
  // The worker must be idle before stop is set, and stop must be set before it is woken, since it
  // reads the flag right after its wait.
  t->stop = 1;
  mutex_variable_increment(t->active);  // the thread takes it off on its way out
  mutex_variable_set(t->state, 0);
  // The worker still touches the active count after setting its state to 1, so only the join shows
  // that it is done with shared data.
  rs_thread_join(t->thread);
  mutex_variable_destroy(t->state);
  if (t->context != nullptr) bp_cluster_context_destroy(t->context);
  error_stack_t *e = take_error(t);
  t->magic1 = BP_VERIFY_THREAD_MAGIC1_DEAD;
  t->magic2 = BP_VERIFY_THREAD_MAGIC2_DEAD;
  delete t;
  return e;
}

error_stack_t *bp_verify_threads_destroy(std::vector<bp_verify_thread_t *> *threads) {
  error_stack_t *e = nullptr;
  // One worker's error does not keep the others from being destroyed; the errors are merged.
  for (bp_verify_thread_t *t : *threads) e = es_merge(e, bp_verify_thread_destroy(t));
  threads->clear();
  return e;
}
