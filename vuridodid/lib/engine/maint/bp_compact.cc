// The batched compaction and its "compact_cluster" workers.
#include "vuridodid/lib/engine/maint/bp_compact.h"

#include <atomic>
#include <cstdio>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/ops/bp_compact_cluster.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

// Compacts, batch by batch, the clusters that an iterator over the cluster table yields, in the
// caller's thread or by handing them one at a time to workers. bp_compact_start takes the
// transaction's operation and builds the context; bp_compact_run opens a batch in the session
// journal, has it compacted, collects the workers and closes it; bp_compact_finish joins the
// workers and gives the operation back. The driving thread and a worker take turns through the
// worker's awake variable, which is why the worker's plain fields carry no lock, while the shared
// active variable counts the busy workers.
thread_t *runtime_starter(void (*body)(void *), void *argument) {
  return rs_thread_create(body, argument, "compact_cluster");
}

// Atomic because it may be swapped while another thread creates workers; each creation loads it
// once.
std::atomic<bp_compact_thread_starter_t> g_starter{runtime_starter};

// Divides by 1024 until the value drops below 1024: 5767168 becomes 5632, then 5.5, and prints
// "5.5 MB". Below 1024 the exact byte count is printed without a decimal.
void approximate(uint64_t bytes, char *out, size_t n) {
  const char *units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // The limit of 4 is the index of the last unit, so larger values stay in TB, such as "2048.0
  // TB".
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  if (u == 0) {
    snprintf(out, n, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else {
    snprintf(out, n, "%.1f %s", v, units[u]);
  }
}

// A worker's loop: each pass waits to be woken, compacts one cluster or sees the stop flag, then
// reports itself idle. The results stay in the worker until the driving thread takes them.
void body(void *argument) {
  auto *w = static_cast<bp_compact_thread_t *>(argument);
  for (;;) {
    mutex_variable_wait_equal(w->awake, 0);
    // Written before awake went to 0, so read only after the wait.
    const bool stopping = w->stop != 0;
    if (!stopping) {
      uint64_t bytes = 0;
      error_stack_t *e = bp_compact_cluster(w->vuridodid, w->view, w->cluster, &bytes, w->log);
      if (e == nullptr) {
        w->compacted += 1;
        w->reclaimed += bytes;
      } else if (w->error == nullptr) {
        // There is one slot for an error, so the first is kept for the driving thread and later
        // ones are freed here.
        w->error = e;
      } else {
        es_free(e);
      }
    }
    // Idle must be announced before active goes down. bp_compact_run waits on active and then
    // looks for a worker whose awake is 1; in the other order it could find none.
    mutex_variable_set(w->awake, 1);
    mutex_variable_decrement(w->active);
    // Tests the local copy, because once awake is 1 the owner may already be setting stop for the
    // next pass, and that pass must still do its own decrement.
    if (stopping) return;
  }
}

// The magic numbers sit in the first and last fields, and destroying a worker overwrites them with
// their complements, so a stale pointer or an overrun at either end can show up here.
void thread_check(const bp_compact_thread_t *w) {
  RS_ASSERT(w != nullptr, "NULL.");
  RS_ASSERT(w->magic1 == BP_COMPACT_THREAD_MAGIC1, "Mag1.");
  RS_ASSERT(w->magic2 == BP_COMPACT_THREAD_MAGIC2, "Mag2.");
}

// Frees what start made; the operation is finished when it was begun.
void free_context(bp_compact_context_t *c, bool in_operation) {
  // Start may fail before some of these exist; the context is zeroed when made, so a null member
  // means there is nothing to destroy.
  if (c->iterator != nullptr) bp_cluster_iterator_destroy(c->iterator);
  if (c->progress != nullptr) bp_progress_destroy(c->progress);
  if (c->active != nullptr) mutex_variable_destroy(c->active);
  // Both callers pass true, because a context is made only after the operation has begun.
  if (in_operation) bp_transaction_finish_operation(c->transaction);
  c->magic1 = BP_COMPACT_CONTEXT_MAGIC1_DEAD;
  c->magic2 = BP_COMPACT_CONTEXT_MAGIC2_DEAD;
  delete c;
}

// Joins every worker and merges the errors they still hold. It has to run before free_context,
// since a worker decrements the context's active variable on its last pass.
error_stack_t *destroy_workers(bp_compact_context_t *c) {
  error_stack_t *e = nullptr;
  for (bp_compact_thread_t *w : c->workers) e = es_merge(e, bp_compact_thread_destroy(w));
  c->workers.clear();
  return e;
}

// Adapts bp_compact_start to the table's untyped pointer. A failed start leaves its out pointer
// null, so *compaction is null as well.
error_stack_t *table_start(bp_transaction_t *transaction, uint32_t mode, void **compaction, log_t *log) {
  bp_compact_context_t *c = nullptr;
  error_stack_t *e = bp_compact_start(transaction, mode, &c, log);
  *compaction = c;
  return e;
}

error_stack_t *table_finish(void *compaction) {
  return bp_compact_finish(static_cast<bp_compact_context_t *>(compaction));
}

}  // namespace

void bp_compact_fill_engine_table(bp_vuridodid_engine_t *table) {
  table->compact_start = table_start;
  table->compact_finish = table_finish;
}

// Null brings back the default. Workers that already run are not affected.
void bp_compact_set_thread_starter(bp_compact_thread_starter_t starter) {
  g_starter.store(starter != nullptr ? starter : runtime_starter);
}

error_stack_t *bp_compact_thread_create(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                        mutex_variable_t *active, log_t *log, bp_compact_thread_t **out) {
  *out = nullptr;
  // Zeroed, so stop, error and the totals start empty and thread stays null when the awake
  // variable could not be made.
  auto *w = new bp_compact_thread_t{};
  w->magic1 = BP_COMPACT_THREAD_MAGIC1;
  w->magic2 = BP_COMPACT_THREAD_MAGIC2;
  w->vuridodid = vuridodid;
  w->view = view;
  w->active = active;
  w->log = log;
  // Starts at 1, idle, so the new thread blocks in its first wait until it is assigned a cluster
  // or told to stop.
  w->awake = mutex_variable_create(1, "compact thread awake variable");
  if (w->awake != nullptr) w->thread = g_starter.load()(body, w);
  // Catches both failures, no awake variable and no thread; only the first leaves nothing but the
  // record to free.
  if (w->thread == nullptr) {
    if (w->awake != nullptr) mutex_variable_destroy(w->awake);
    delete w;
    return es_new(10009, "Could not start a compact_cluster thread.");
  }
  *out = w;
  return nullptr;
}

// Wakes the worker for a last pass and joins it. The worker must be idle: if it were still busy,
// its own set to 1 would overwrite the wake-up and the join would never end. bp_compact_run keeps
// this by collecting every worker before it returns.
error_stack_t *bp_compact_thread_destroy(bp_compact_thread_t *w) {
  thread_check(w);
  // Set before awake, because the worker reads stop right after it wakes.
  w->stop = 1;
  // Balances the decrement that the worker makes on every pass, the stopping one included.
  mutex_variable_increment(w->active);
  mutex_variable_set(w->awake, 0);
  rs_thread_join(w->thread);
  mutex_variable_destroy(w->awake);
  // Ownership of an error nobody has collected passes to the caller.
  error_stack_t *e = w->error;
  w->magic1 = BP_COMPACT_THREAD_MAGIC1_DEAD;
  w->magic2 = BP_COMPACT_THREAD_MAGIC2_DEAD;
  delete w;
  return e;
}

// Tells whether the worker can take a cluster. While it is busy its error belongs to its thread
// and is not looked at; once it is idle the error is handed over and cleared, so it is reported
// once.
error_stack_t *bp_compact_thread_is_idle(bp_compact_thread_t *w, bool *idle) {
  thread_check(w);
  const uint64_t v = mutex_variable_get(w->awake);
  RS_ASSERT(v <= 1, "Unknown state.");
  *idle = v == 1;
  if (!*idle) return nullptr;
  error_stack_t *e = w->error;
  w->error = nullptr;
  return e;
}

void bp_compact_thread_assign(bp_compact_thread_t *w, uint32_t cluster) {
  thread_check(w);
  RS_ASSERT(mutex_variable_get(w->awake) == 1, "Attempt to compact when thread is busy.");
  w->cluster = cluster;
  // Counted before the wake-up, so that the worker's decrement for this cluster cannot come first.
  mutex_variable_increment(w->active);
  mutex_variable_set(w->awake, 0);
}

// Waits for the worker to go idle, then takes its totals and error and resets them, so the next
// batch counts from zero.
error_stack_t *bp_compact_thread_collect(bp_compact_thread_t *w, uint32_t *count, uint64_t *bytes) {
  thread_check(w);
  mutex_variable_wait_equal(w->awake, 1);
  *count = w->compacted;
  *bytes = w->reclaimed;
  w->compacted = 0;
  w->reclaimed = 0;
  error_stack_t *e = w->error;
  w->error = nullptr;
  return e;
}

void bp_compact_check(const bp_compact_context_t *c) {
  RS_ASSERT(c != nullptr, "NULL.");
  RS_ASSERT(c->magic1 == BP_COMPACT_CONTEXT_MAGIC1, "Mag1.");
  RS_ASSERT(c->magic2 == BP_COMPACT_CONTEXT_MAGIC2, "Mag2.");
}

error_stack_t *bp_compact_start(bp_transaction_t *transaction, uint32_t flags, bp_compact_context_t **out,
                                log_t *log) {
  *out = nullptr;
  RS_ASSERT(flags <= 1, "Unknown compact flags.");
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(transaction);
  if (bp_vuridodid_get_setting(v, BP_SETTING_POOL_TYPE) == 1)
    return es_new(7, "%s is unsupported on an analysis Vuridodid.", "Compact");
  // Taken before anything is allocated, so a refusal can return without cleaning up.
  error_stack_t *e = bp_transaction_start_operation(transaction, log, 1, 1, BP_TRANSACTION_TRY);
  if (e != nullptr) return e;
  bp_statistics_add(bp_vuridodid_get_statistics(v), log, BP_STAT_OP_COMPACT_COUNT, 1);
  auto *c = new bp_compact_context_t{};
  c->magic1 = BP_COMPACT_CONTEXT_MAGIC1;
  c->magic2 = BP_COMPACT_CONTEXT_MAGIC2;
  c->transaction = transaction;
  c->vuridodid = v;
  c->journal = bp_transaction_get_session_journal(transaction);
  c->view = bp_transaction_get_cluster_view(transaction);
  c->log = log;
  bp_cluster_table_t *table = bp_cluster_cache_get_table(bp_cluster_view_get_cache(c->view), log);
  // From here an error is only recorded: the later steps are skipped and the block below undoes
  // whatever was made.
  if (table == nullptr) e = es_new(10009, "The cluster table cannot be had.");
  if (e == nullptr) {
    c->iterator = bp_cluster_iterator_create_table(table, BP_CLUSTER_FLAGS_SKIPPED_COMPACTION);
    e = bp_cluster_iterator_count(c->iterator, &c->expected);
  }
  if (e == nullptr) {
    c->active = mutex_variable_create(0, "compact active thread count variable");
    if (c->active == nullptr) e = es_new(10009, "Could not make the compact active thread count variable.");
  }
  c->thread_count = static_cast<uint64_t>(bp_vuridodid_get_setting(v, BP_SETTING_COMPACT_THREAD_COUNT));
  if (c->thread_count == 0) c->thread_count = 1;
  // Workers are made only for a count above 1: a setting of 4 gives four, while 0 or 1 gives none
  // and bp_compact_run does the work itself.
  for (uint64_t i = 0; e == nullptr && c->thread_count > 1 && i < c->thread_count; ++i) {
    bp_compact_thread_t *w = nullptr;
    e = bp_compact_thread_create(v, c->view, c->active, log, &w);
    if (w != nullptr) c->workers.push_back(w);
  }
  if (e != nullptr) {
    // Fewer workers than asked for would still "complete": refuse instead.
    e = es_merge(e, destroy_workers(c));
    es_add(e, "Error starting compaction.");
    free_context(c, true);
    return e;
  }
  BP_LOG(log, LOG_LEVEL_INFORMATION, "Compact started using %lu threads. Expecting to compact %u of %u clusters.",
         static_cast<unsigned long>(c->thread_count), c->expected, bp_cluster_view_get_cluster_count(c->view, log));
  c->progress = bp_progress_create(log, "Compacting vuridodid", c->expected, bp_transaction_get_observe(transaction));
  if (c->progress != nullptr) bp_progress_start(c->progress);
  *out = c;
  return nullptr;
}

// Handles one batch and sets *done at the end of the iterator or on an error. With 25 clusters and
// a batch of 10, the calls take 10, 10 and 5, and the third finishes the run; with 20, a third
// call takes none and finishes. The batch must be at least 1, since with 0 the iterator is never
// asked.
error_stack_t *bp_compact_run(bp_compact_context_t *c, uint32_t batch, bool *done) {
  bp_compact_check(c);
  *done = false;
  std::vector<uint32_t> clusters;
  error_stack_t *e = nullptr;
  bool exhausted = false;
  while (clusters.size() < batch) {
    uint32_t n = 0;
    e = bp_cluster_iterator_next(c->iterator, &n);
    if (e != nullptr) break;
    if (n == 0) {
      exhausted = true;
      break;
    }
    clusters.push_back(n);
  }
  if (e == nullptr && !clusters.empty()) e = bp_session_journal_open_clusters(c->journal, c->log, clusters);
  // No worker has been given anything yet, so this return has nothing to collect.
  if (e != nullptr) {
    *done = true;
    es_add(e, "Error compacting the repository.");
    return e;
  }
  uint32_t count = 0;
  uint64_t bytes = 0;
  for (uint32_t n : clusters) {
    if (c->workers.empty()) {
      uint64_t freed = 0;
      e = bp_compact_cluster(c->vuridodid, c->view, n, &freed, c->log);
      if (e != nullptr) break;
      count += 1;
      bytes += freed;
      continue;
    }
    // With four workers this returns once three or fewer are active, and by then at least one has
    // set awake to 1.
    mutex_variable_wait_below(c->active, c->thread_count);
    bp_compact_thread_t *idle = nullptr;
    for (bp_compact_thread_t *w : c->workers) {
      bool is = false;
      // This also brings up the error of an earlier cluster in the batch, which stops further
      // assignments.
      e = bp_compact_thread_is_idle(w, &is);
      if (e != nullptr) break;
      if (is) {
        idle = w;
        break;
      }
    }
    if (e != nullptr) break;
    if (idle == nullptr) {
      e = es_new(ES_CODE_INTERNAL, "No idle thread found.");
      break;
    }
    bp_compact_thread_assign(idle, n);
  }
  // Runs after a break too: workers may still be busy, and the journal must not close their
  // clusters under them.
  for (bp_compact_thread_t *w : c->workers) {
    uint32_t k = 0;
    uint64_t b = 0;
    e = es_merge(e, bp_compact_thread_collect(w, &k, &b));
    count += k;
    bytes += b;
  }
  if (e == nullptr) {
    // Each cluster is either counted or leaves an error, so without an error the two numbers have
    // to agree.
    RS_ASSERT(count == clusters.size(), "Invalid number of compacted clusters.");
  } else {
    RS_ASSERT(count <= clusters.size(), "Number of compacted clusters is greater than required.");
  }
  if (!clusters.empty()) {
    // Done after a failed cluster as well, because the whole batch was opened.
    e = es_merge(e, bp_session_journal_close_clusters(c->journal, c->log, clusters));
    e = es_merge(e, bp_cluster_view_flush(c->view, c->log));
  }
  // Added before the error is tested, so the totals include the clusters a failing batch did
  // finish.
  c->compacted += count;
  c->reclaimed += bytes;
  if (e != nullptr) {
    es_add(e, "Error compacting the repository.");
    *done = true;
    return e;
  }
  if (!exhausted) {
    if (c->progress != nullptr) e = bp_progress_update(c->progress, c->compacted, c->log);
    if (e != nullptr) *done = true;
    return e;
  }
  // The header entries the run replaced give their disk space back.
  bp_cluster_cache_t *cache = bp_vuridodid_get_cluster_cache(c->vuridodid);
  bp_cluster_header_log_t *chl = cache == nullptr ? nullptr : bp_cluster_cache_get_header_log(cache, c->log);
  uint64_t released = 0;
  if (chl != nullptr) e = bp_cluster_header_log_release_dead(chl, &released);
  if (e != nullptr) {
    es_add(e, "Error compacting the repository.");
    *done = true;
    return e;
  }
  if (c->progress != nullptr) bp_progress_complete(c->progress, nullptr);
  char text[64];
  approximate(c->reclaimed, text, sizeof text);
  BP_LOG(c->log, LOG_LEVEL_INFORMATION, "Compacted %u clusters. Reclaimed approximately %s.", c->compacted, text);
  *done = true;
  return nullptr;
}

error_stack_t *bp_compact_finish(bp_compact_context_t *c) {
  bp_compact_check(c);
  error_stack_t *e = destroy_workers(c);
  free_context(c, true);
  return e;
}

error_stack_t *bp_compact_vuridodid(bp_transaction_t *transaction, bool *interrupted, log_t *log) {
  return bp_compact_vuridodid_stats(transaction, interrupted, nullptr, log);
}

error_stack_t *bp_compact_vuridodid_stats(bp_transaction_t *transaction, bool *interrupted, bp_compact_stats_t *stats,
                                          log_t *log) {
  *interrupted = false;
  if (stats != nullptr) *stats = bp_compact_stats_t{};
  bp_compact_context_t *c = nullptr;
  error_stack_t *e = bp_compact_start(transaction, 1, &c, log);
  if (e != nullptr) return e;
  const auto batch =
      static_cast<uint32_t>(bp_vuridodid_get_setting(c->vuridodid, BP_SETTING_COMPACT_CLUSTERS_BATCH_COUNT));
  bool done = false;
  while (e == nullptr && !done) {
    e = bp_compact_run(c, batch, &done);
    // Cancellation is looked at between batches, when no cluster is open in the journal.
    if (e == nullptr && !done) e = bp_check_cancel();
  }
  // Code 10017 is the cancellation: it becomes *interrupted with no error, and the totals so far
  // are still reported.
  if (e != nullptr && es_get_code(e) == 10017) {
    es_free(e);
    e = nullptr;
    *interrupted = true;
  }
  // Read before finish, which deletes the context.
  if (stats != nullptr) bp_compact_get_stats(c, stats);
  return es_merge(e, bp_compact_finish(c));
}

uint64_t bp_compact_get_reclaimed(const bp_compact_context_t *c) {
  bp_compact_check(c);
  return c->reclaimed;
}

uint32_t bp_compact_get_compacted(const bp_compact_context_t *c) {
  bp_compact_check(c);
  return c->compacted;
}

// The expected count is fixed at the start: 25 expected and 20 compacted leaves 5.
void bp_compact_get_remaining(const bp_compact_context_t *c, uint32_t *count) {
  bp_compact_check(c);
  RS_ASSERT(count != nullptr, "Count pointer is NULL.");
  *count = c->expected - c->compacted;
}

void bp_compact_get_stats(const bp_compact_context_t *c, bp_compact_stats_t *stats) {
  bp_compact_check(c);
  RS_ASSERT(stats != nullptr, "Cluster stat is NULL");
  stats->reclaimed = c->reclaimed;
  stats->compacted = c->compacted;
  stats->remaining = c->expected - c->compacted;
}
