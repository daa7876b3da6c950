// bp_compact: the batched compaction of a local Vuridodid: every cluster
// the cluster table flags "Skipped compaction" is compacted (its dropped
// blocklets unindexed), a batch at a time inside one operation of a local
// transaction, in the caller's thread or by "compact_cluster" workers.
//
// Callers may rely on: each batch's clusters are opened in the session
// journal before any is touched and closed, with the view flushed, after
// every worker has given its result; a per-cluster error ends the run
// after the batch is collected (the totals keep what was done); a worker
// that cannot be started ends the start with an error, so a run never
// reports fewer workers' work as complete; one compaction per Vuridodid
// (the transaction's operation of kind 1 refuses a second); a cancelled
// transaction ends a whole run quietly as interrupted.
#pragma once

#include <cstdint>
#include <vector>

struct bp_cluster_iterator_t;
struct bp_cluster_view_t;
struct bp_session_journal_t;
struct bp_transaction_t;
struct bp_vuridodid_engine_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct mutex_variable_t;
struct rs_progress_t;
struct thread_t;

enum : uint32_t {
  BP_COMPACT_CONTEXT_MAGIC1 = 0xA1D1516Eu,
  BP_COMPACT_CONTEXT_MAGIC2 = 0xD0622351u,
  BP_COMPACT_CONTEXT_MAGIC1_DEAD = 0x5E2EAE91u,
  BP_COMPACT_CONTEXT_MAGIC2_DEAD = 0x2F9DDCAEu,
  BP_COMPACT_THREAD_MAGIC1 = 0x17C07385u,
  BP_COMPACT_THREAD_MAGIC2 = 0xB5758CD2u,
  BP_COMPACT_THREAD_MAGIC1_DEAD = 0xE83F8C7Au,
  BP_COMPACT_THREAD_MAGIC2_DEAD = 0x4A8A732Du,
};

struct bp_compact_thread_t {
  uint32_t magic1;
  thread_t *thread;
  mutex_variable_t *awake;  // 1 idle, 0 work given
  bp_vuridodid_t *vuridodid;
  bp_cluster_view_t *view;
  mutex_variable_t *active;  // the context's
  uint32_t cluster;
  uint8_t stop;
  error_stack_t *error;  // the first
  uint32_t compacted;
  uint64_t reclaimed;
  log_t *log;
  uint32_t magic2;
};

struct bp_compact_context_t {
  uint32_t magic1;
  bp_transaction_t *transaction;
  bp_vuridodid_t *vuridodid;
  bp_session_journal_t *journal;
  bp_cluster_view_t *view;
  log_t *log;
  bp_cluster_iterator_t *iterator;
  uint32_t expected;  // the iterator's count at the start
  uint32_t compacted;
  uint64_t reclaimed;
  rs_progress_t *progress;
  uint64_t thread_count;
  mutex_variable_t *active;
  std::vector<bp_compact_thread_t *> workers;  // empty with one thread
  uint32_t magic2;
};

struct bp_compact_stats_t {
  uint64_t reclaimed;
  uint32_t compacted;
  uint32_t remaining;
};

// flags: 0 or 1.
error_stack_t *bp_compact_start(bp_transaction_t *transaction, uint32_t flags, bp_compact_context_t **out,
                                log_t *log);
error_stack_t *bp_compact_run(bp_compact_context_t *context, uint32_t batch, bool *done);
// Ends the run (the transaction's operation with it) and frees the
// context; the workers' errors.
error_stack_t *bp_compact_finish(bp_compact_context_t *context);
error_stack_t *bp_compact_vuridodid(bp_transaction_t *transaction, bool *interrupted, log_t *log);
// The same, with what the run did in *stats (may be null).
error_stack_t *bp_compact_vuridodid_stats(bp_transaction_t *transaction, bool *interrupted, bp_compact_stats_t *stats,
                                          log_t *log);
void bp_compact_check(const bp_compact_context_t *context);

uint64_t bp_compact_get_reclaimed(const bp_compact_context_t *context);
uint32_t bp_compact_get_compacted(const bp_compact_context_t *context);
void bp_compact_get_remaining(const bp_compact_context_t *context, uint32_t *count);
void bp_compact_get_stats(const bp_compact_context_t *context, bp_compact_stats_t *stats);

// The engine table's compact_start and compact_finish: a transaction's
// compaction (bp_transaction_start_compaction) is a run begun with its
// mode as the flags, its batches driven through bp_compact_run on the
// context, ended by bp_transaction_finish_compaction.
void bp_compact_fill_engine_table(bp_vuridodid_engine_t *table);

// Workers. Create: null *out and an error when the thread cannot start.
error_stack_t *bp_compact_thread_create(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                        mutex_variable_t *active, log_t *log, bp_compact_thread_t **out);
error_stack_t *bp_compact_thread_destroy(bp_compact_thread_t *worker);
error_stack_t *bp_compact_thread_is_idle(bp_compact_thread_t *worker, bool *idle);
void bp_compact_thread_assign(bp_compact_thread_t *worker, uint32_t cluster);
error_stack_t *bp_compact_thread_collect(bp_compact_thread_t *worker, uint32_t *count, uint64_t *bytes);

// How workers are started (default: the runtime's threads); tests swap in
// one that refuses. Returns null when the thread was not started.
typedef thread_t *(*bp_compact_thread_starter_t)(void (*body)(void *), void *argument);
void bp_compact_set_thread_starter(bp_compact_thread_starter_t starter);
