// bp_verify_cluster: cluster verification. One cluster goes through
// check-out, body verification, repair of damaged blocklets from other
// clusters, statistics counting and the cluster-table reconciliation.
// Around it: a pass over the clusters an iterator yields, shared among
// VerifyThreadCount "verify_cluster" threads; the work-queue job that
// verifies one cluster (type 1 "VC"); the job that walks every cluster, one
// per step (type 2 "SCF", the verify scrub's); the waiter helpers the jobs
// (and the BLOB job) hand their errors out with; and the state update after
// a complete pass.
//
// Callers may rely on: code 6 met while reading or verifying a body leads
// to repair and never fails the verify (a cluster still incomplete sets
// *corrupt); the first error of any thread ends a pass, and every thread is
// still joined before the pass returns; the SCF job runs its complete-pass
// state update only after a walk that reached its end without error (an
// error leaves the table verify pending and the upgrade recounts running);
// a job's waiters each get a copy of its first error, later ones are logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

struct bp_cluster_context_t;
struct bp_cluster_iterator_t;
struct bp_cluster_table_t;
struct bp_cluster_view_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct bp_transaction_t;
struct bp_vuridodid_t;
struct bp_work_routines_t;
struct error_stack_t;
struct log_t;
struct mutex_variable_t;
struct observe_t;
struct thread_t;

enum : uint32_t {
  BP_VERIFY_THREAD_MAGIC1 = 0xBD014ABEu,
  BP_VERIFY_THREAD_MAGIC2 = 0xD74040A0u,
  BP_VERIFY_THREAD_MAGIC1_DEAD = 0x42FEB541u,
  BP_VERIFY_THREAD_MAGIC2_DEAD = 0x28BFBF5Fu,
  BP_VERIFY_CLUSTER_MAGIC1 = 0x618807AFu,
  BP_VERIFY_CLUSTER_MAGIC2 = 0x172B8DE9u,
  BP_VERIFY_CLUSTER_MAGIC1_DEAD = 0x9E77F850u,
  BP_VERIFY_CLUSTER_MAGIC2_DEAD = 0xE8D47216u,
  BP_VERIFY_CLUSTERS_MAGIC1 = 0x856EDAB1u,
  BP_VERIFY_CLUSTERS_MAGIC2 = 0x4B673A18u,
  BP_VERIFY_CLUSTERS_MAGIC1_DEAD = 0x7A91254Eu,
  BP_VERIFY_CLUSTERS_MAGIC2_DEAD = 0xB498C5E7u,
};

// Single-cluster verify actions.
enum : uint32_t { BP_VERIFY_ACTION_CLUSTER = 4096, BP_VERIFY_ACTION_CLUSTER_FAST = 8192 };

// The callers' error slots a job hands its error to.
typedef std::vector<error_stack_t **> bp_work_waiters_t;

struct bp_verify_thread_t {
  uint32_t magic1;
  thread_t *thread;
  mutex_variable_t *state;  // 1 idle, 0 busy
  bp_vuridodid_t *vuridodid;
  bp_cluster_view_t *view;
  bp_statistics_t *statistics;
  uint8_t recovery, table_only, full;
  bp_cluster_context_t *context;  // owned
  mutex_variable_t *active;       // the pass's
  uint8_t stop;
  uint32_t cluster;
  error_stack_t *error;  // the first, until collected
  log_t *log;
  uint32_t magic2;
};

struct bp_verify_cluster_t {
  uint32_t magic1;
  uint32_t cluster;
  std::mutex mutex;  // "Verify cluster mutex"
  std::atomic<uint8_t> done;  // progress reads it without the mutex
  bp_vuridodid_t *vuridodid;       // or
  bp_transaction_t *transaction;   // exactly one of the two
  log_t *log;
  uint32_t action;
  error_stack_t *error;
  bp_work_waiters_t waiters;
  uint32_t magic2;
};

struct bp_verify_clusters_t {
  uint32_t magic1;
  bp_cluster_iterator_t *iterator;
  uint32_t verified;
  uint32_t remaining;
  std::mutex mutex;  // "Verify cluster mutex"
  bp_transaction_t *transaction;
  uint32_t status;  // BP_WORK_CONTINUE, _WOULD_BLOCK, _COMPLETED
  uint8_t walked;   // the iterator reached its end without error
  error_stack_t *error;
  bp_vuridodid_t *vuridodid;
  bp_cluster_view_t *view;
  bp_cluster_table_t *table;
  bp_statistics_t *statistics;
  uint8_t recovery, table_only, decompress;
  std::vector<bp_cluster_context_t *> contexts;
  std::vector<bool> in_use;
  bp_work_waiters_t waiters;
  log_t *log;
  uint32_t magic2;
};

// check_out_flag: the cluster is written, dropped and read again first.
error_stack_t *bp_verify_one_cluster(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                     bp_statistics_t *statistics, bool recovery, bool table_only,
                                     bool decompress, bp_cluster_context_t *context, uint32_t number,
                                     bool check_out_flag, bool *corrupt, log_t *log);
void bp_verify_store_compact_state(const bp_settings_t *settings, bp_states_t *states);
// After a complete pass over all clusters (never after a recovery pass).
void bp_verify_clusters_done(bp_vuridodid_t *vuridodid, log_t *log);
error_stack_t *bp_verify_cluster_tree(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                      bp_cluster_iterator_t *iterator, bp_statistics_t *statistics,
                                      bool recovery, bool table_only, bool full, observe_t *observe);

// The pass's threads. Create: null *out and an error when it cannot start.
error_stack_t *bp_verify_thread_create(bp_verify_thread_t **out, bp_vuridodid_t *vuridodid,
                                       bp_cluster_view_t *view, bp_statistics_t *statistics, bool recovery,
                                       bool table_only, bool full, mutex_variable_t *active, log_t *log);
error_stack_t *bp_verify_thread_poll(bp_verify_thread_t *thread, bool *idle);
void bp_verify_thread_start(bp_verify_thread_t *thread, uint32_t cluster);
error_stack_t *bp_verify_thread_finish(bp_verify_thread_t *thread);
error_stack_t *bp_verify_thread_destroy(bp_verify_thread_t *thread);
error_stack_t *bp_verify_threads_destroy(std::vector<bp_verify_thread_t *> *threads);
// How the threads are started (default: the runtime's); tests swap in one
// that refuses. Null when the thread was not started.
typedef thread_t *(*bp_verify_thread_starter_t)(void (*body)(void *), void *argument);
void bp_verify_set_thread_starter(bp_verify_thread_starter_t starter);

// Type 1 "VC". slot (may be null): the caller's, emptied here.
bp_verify_cluster_t *bp_verify_cluster_create(uint32_t cluster, uint32_t action, bp_vuridodid_t *vuridodid,
                                              bp_transaction_t *transaction, log_t *log, error_stack_t **slot);
bp_verify_cluster_t *bp_verify_cluster_create_for_transaction(uint32_t cluster, uint32_t action,
                                                              bp_transaction_t *transaction, log_t *log,
                                                              error_stack_t **slot);
bp_verify_cluster_t *bp_verify_cluster_create_for_vuridodid(uint32_t cluster, uint32_t action,
                                                            bp_vuridodid_t *vuridodid, log_t *log);
// status: 0 waited and done, 2 failed, 3 queued.
error_stack_t *bp_verify_cluster_queue(bp_transaction_t *transaction, log_t *log, uint32_t cluster,
                                       uint32_t action, bool wait, uint32_t *status);

// Type 2 "SCF".
error_stack_t *bp_verify_clusters_create(bp_vuridodid_t *vuridodid, bp_statistics_t *statistics, bool recovery,
                                         bool table_only, bool decompress, log_t *log, error_stack_t **slot,
                                         bp_verify_clusters_t **out);

extern const bp_work_routines_t bp_verify_cluster_routines;   // type 1
extern const bp_work_routines_t bp_verify_clusters_routines;  // type 2

// Waiter helpers. merge: the new job's waiters join the old job's (under
// its mutex), each given a copy of the old job's error when it has one.
void bp_work_entry_merge_waiters(bp_work_waiters_t *added, std::mutex *mutex, const error_stack_t *error,
                                 bp_work_waiters_t *waiters);
void bp_work_entry_set_error(const error_stack_t *error, bp_work_waiters_t *waiters, log_t *log);
void bp_work_entry_log_error(error_stack_t *error, log_t *log);
// A waiter list of the one slot (emptied), or empty.
bp_work_waiters_t bp_work_entry_waiters_from(error_stack_t **slot);
