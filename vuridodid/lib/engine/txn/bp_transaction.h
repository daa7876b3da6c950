// bp_transaction: the local transaction, the unit of work of one session on
// a local Vuridodid. It owns the session's journal (the clusters and BLOBs
// the session opens) and its cluster view, and brackets every operation (a
// store, a retrieve, a delete, a verify, a flush) with an access lock from
// the Vuridodid's arbiter, so that operations of different sessions that
// must not overlap are serialised. At its end it commits: what it changed
// reaches disk before the journal says so.
//
// Callers may rely on: one operation at a time (a second start is error
// 10010 and leaves the first lock held); a cancel asked through the
// observe object ("Cancel Transaction" = "TRUE") or a termination request
// is error 10017 at the next start; commit and destroy run every step
// even after a failure and report the first error; a transaction that
// only ran read operations (mode 0) commits without flushing its view or
// the BLOB tree and cluster table. The Vuridodid flush and compaction are
// reached through the Vuridodid's engine table (members flush,
// compact_start, compact_finish); a missing flush is skipped, a missing
// compaction is error 7. One session thread uses a transaction; the
// arbiter it locks is shared.
#pragma once

#include <cstdint>

struct bp_cluster_view_t;
struct bp_session_journal_t;
struct bp_vuridodid_access_lock_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct observe_t;

enum : uint32_t {
  BP_TRANSACTION_MAGIC1 = 0xB8D0C1F5u,
  BP_TRANSACTION_MAGIC2 = 0x99A7F5B0u,
  BP_TRANSACTION_MAGIC1_DEAD = 0x472F3E0Au,
  BP_TRANSACTION_MAGIC2_DEAD = 0x66580A4Fu,
};

// The wait argument of an operation start: block until granted, try once,
// or take no lock at all (any value above 1).
enum : uint32_t {
  BP_TRANSACTION_WAIT = 0,
  BP_TRANSACTION_TRY = 1,
  BP_TRANSACTION_NO_LOCK = 2,
};

// Flush masks of the commit (see ops/bp_flush.h): the cluster table, with
// the BLOB tree when setting 153 defers its flush to here; then states and
// statistics.
enum : uint32_t {
  BP_TRANSACTION_FLUSH_DIRTY = 0x10u,
  BP_TRANSACTION_FLUSH_DIRTY_DEFERRED = 0x11u,
  BP_TRANSACTION_FLUSH_END = 12u,
};

struct bp_transaction_t {
  uint32_t magic1;
  bp_vuridodid_t *vuridodid;
  bp_session_journal_t *session_journal;  // owned
  bp_cluster_view_t *cluster_view;        // owned
  observe_t *observe;                     // the session handle's; may be null
  bp_vuridodid_access_lock_t *access_lock;  // while an operation holds one
  void *compaction;                       // the running compaction or null
  uint8_t clean;         // 1 until an operation with a write mode started
  uint8_t in_operation;  // an operation runs (with or without a lock)
  uint32_t magic2;
};

// The Vuridodid must be open (master journal, cluster cache, settings,
// statistics, states, access). On failure *out is null and the error
// carries "Error starting new transaction.".
error_stack_t *bp_transaction_create(bp_vuridodid_t *vuridodid, log_t *log, bp_transaction_t **out);
// Finishes a running operation (with a warning), commits, ends a running
// compaction, frees everything; an error carries "Error finishing
// transaction.". The transaction is gone either way.
error_stack_t *bp_transaction_destroy(bp_transaction_t *transaction, log_t *log);
// "NULL.", "Mag1.", "Mag2.".
void bp_transaction_check(const bp_transaction_t *transaction);

// mode: the arbiter's 0 to 3 (0 reads only; above 3 asserts "Unknown
// access mode."); kind: the arbiter's lock kind; wait: BP_TRANSACTION_*.
error_stack_t *bp_transaction_start_operation(bp_transaction_t *transaction, log_t *log, uint32_t mode,
                                              uint32_t kind, uint32_t wait);
// Without a running operation asserts "Not in operation.".
void bp_transaction_finish_operation(bp_transaction_t *transaction);
// An operation runs (holding its lock, unless started without one).
bool bp_transaction_in_operation(const bp_transaction_t *transaction);

bp_session_journal_t *bp_transaction_get_session_journal(const bp_transaction_t *transaction);
bp_cluster_view_t *bp_transaction_get_cluster_view(const bp_transaction_t *transaction);
bp_vuridodid_t *bp_transaction_get_vuridodid(const bp_transaction_t *transaction);
observe_t *bp_transaction_get_observe(const bp_transaction_t *transaction);
void bp_transaction_set_observe(bp_transaction_t *transaction, observe_t *observe);
bool bp_transaction_is_clean(const bp_transaction_t *transaction);

// One compaction at a time (error 10010 "Already in compaction."); a
// pending cancel is 10017. Finishing without one is error 10010 "No
// compaction in progress."; otherwise the compaction's result.
error_stack_t *bp_transaction_start_compaction(bp_transaction_t *transaction, log_t *log);
error_stack_t *bp_transaction_finish_compaction(bp_transaction_t *transaction);
void *bp_transaction_get_compaction(const bp_transaction_t *transaction);

// Clean: commit the session journal. Not clean: flush the view, then (if
// that worked) commit the journal, then flush the Vuridodid with
// BP_TRANSACTION_FLUSH_DIRTY(_DEFERRED). Always then the flush of states
// and statistics. The first error is kept.
error_stack_t *bp_transaction_commit(bp_transaction_t *transaction, log_t *log);
