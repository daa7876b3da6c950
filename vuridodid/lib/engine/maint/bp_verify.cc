// The verify driver: the phase sequence of an action mask, its access
// modes and observations; the recovery and cluster reuse table verifies.
#include "vuridodid/lib/engine/maint/bp_verify.h"

#include <cctype>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_verify_scrub_types.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/maint/bp_verify_blob.h"
#include "vuridodid/lib/engine/maint/bp_verify_cluster.h"
#include "vuridodid/lib/engine/maint/bp_verify_index.h"
#include "vuridodid/lib/engine/maint/bp_verify_references.h"
#include "vuridodid/lib/engine/maint/bp_verify_statistics.h"
#include "vuridodid/lib/engine/ops/bp_integrity.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

// Runs the verify phases that an action mask selects, in a fixed order, and returns one error and
// one status. bp_verify_run checks the mask, sets up the observations and calls phase_sequence,
// which goes through the index (fast), cluster and BLOB phases and leaves the rest to
// later_phases. They share a run record that knows whether the transaction's operation is held,
// because phases need different access modes and the operation is finished and started again
// between them. The cluster and BLOB passes fill a set of computed statistics that is then
// reconciled with the live ones. The recovery and cluster reuse table verifies use the same
// cluster walk outside that sequence.
struct action_row {
  uint32_t bit;
  const char *name;
};

const action_row kActions[] = {
    {1, "Clusters"},
    {2, "BLOB Index"},
    {4, "BLOB Data"},
    {8, "Index Blocklet References"},
    {16, "Index Cluster References"},
    {32, "Blocklet References"},
    {64, "Cluster Table"},
    {128, "Clusters (fast)"},
    {256, "Index (fast)"},
    {512, "Repopulate Index"},
    {1024, "BLOB Data (fast)"},
    {2048, "Statistics"},
    {4096, "Cluster"},
    {8192, "Cluster (fast)"},
    {16384, "Blocklet References Online"},
};

// Not an action bit. Its value lies between 4 and 8, so the comparison in bp_verify_observe_phases
// places it after "BLOB Data" and before "Index Blocklet References".
constexpr uint32_t kStatisticsReconcile = 5;  // the phase-list value of the reconciliation
// The phases that later_phases runs under exclusive write access, after all others.
constexpr uint32_t kExclusiveWritePhases = BP_VERIFY_INDEX_CLUSTER_REFERENCES | BP_VERIFY_BLOCKLET_REFERENCES |
                                           BP_VERIFY_REPOPULATE_INDEX;

// True only when every one of the bits is set: both(7, 5) holds, both(4, 5) does not.
bool both(uint32_t mask, uint32_t bits) { return (mask & bits) == bits; }

const char *reference_counting_off() { return "Reference counting is disabled."; }

// One run of the phase sequence: the operation it holds and where an error
// goes (17: flush and finish; 18: straight to the end).
struct run {
  bp_transaction_t *t;
  bp_vuridodid_t *v;
  bp_cluster_view_t *view;
  observe_t *observe;
  log_t *log;
  uint32_t mask;
  // Set only while this run holds the operation, which lets finish be called when nothing is held.
  bool in_operation = false;
  bool skip_flush = false;  // an operation start failed

  // Starts the operation in the given mode; the previous one must be finished first, as one flag
  // tracks them. A failure leaves nothing held and sets skip_flush, so that phase_sequence neither
  // flushes nor finishes.
  error_stack_t *start(uint32_t mode, uint32_t wait) {
    error_stack_t *e = bp_transaction_start_operation(t, log, mode, BP_ACCESS_KIND_VERIFICATION, wait);
    in_operation = e == nullptr;
    if (e != nullptr) skip_flush = true;
    return e;
  }
  void finish() {
    if (in_operation) bp_transaction_finish_operation(t);
    in_operation = false;
  }
  // Marks the start of a phase: one more in the verify statistic, and the three phase lists
  // published when there is an observer.
  void count(uint32_t phase) {
    bp_statistics_add(bp_vuridodid_get_statistics(v), log, BP_STAT_OP_VERIFY_COUNT, 1);
    if (observe != nullptr) bp_verify_observe_phases(observe, mask, phase);
  }
  void depth(const char *name) {
    BP_LOG(log, LOG_LEVEL_NOTICE, "Verifying depth %s...", name);
    if (observe != nullptr) bp_verify_observe_depth(observe, name);
  }
};

// One walk over the header log serves the full, the table and the fast cluster phases; the flags
// worked out from the mask choose which.
error_stack_t *cluster_pass(run &r, bp_statistics_t *computed) {
  error_stack_t *e = bp_verify_refuse_analysis(r.v);
  if (e != nullptr) return e;
  bp_cluster_cache_t *cache = bp_vuridodid_get_cluster_cache(r.v);
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(cache, r.log);
  if (chl == nullptr) return es_new(10009, "The cluster header log cannot be had.");
  bp_cluster_iterator_t *it =
      bp_cluster_iterator_create_header_log(chl, bp_cluster_cache_get_highest_cluster(cache, r.log), true);
  // The full check wins over the narrower one: 64 alone looks at the table only, 65 (64 and 1)
  // makes the full check, and 128 alone sets neither flag.
  const bool table_only = (r.mask & BP_VERIFY_CLUSTER_TABLE) != 0 && (r.mask & BP_VERIFY_CLUSTERS) == 0;
  r.count(table_only ? BP_VERIFY_CLUSTER_TABLE : BP_VERIFY_CLUSTERS);
  const bool full = (r.mask & BP_VERIFY_CLUSTERS) != 0;
  e = bp_verify_cluster_tree(r.v, r.log, r.view, it, computed, false, table_only, full, r.observe);
  bp_cluster_iterator_destroy(it);
  // Reached only after a walk without error, so a failed one is not recorded as done.
  if (e == nullptr) bp_verify_clusters_done(r.v, r.log);
  return e;
}

// A sub-tree found corrupt is out of service (code 17) until its repair
// job on the work queue has run: the BLOB phases wait for it and run once
// more, so that they and the later phases see the repaired tree.
template <typename Phase>
error_stack_t *after_repairs(run &r, Phase phase) {
  error_stack_t *e = phase();
  // Only the unavailable code is worth a second try; success and every other error go straight
  // back.
  if (e == nullptr || es_get_code(e) != ES_CODE_UNAVAILABLE) return e;
  BP_LOG(r.log, LOG_LEVEL_WARNING, "%s Waiting for the BLOB tree's repair.", es_text(e, ES_LAYOUT_LINE));
  // The error is dropped only after its text has been logged, since the second run decides the
  // result.
  es_free(e);
  bp_blob_tree_wait_for_repairs(bp_vuridodid_get_blob_tree(r.v));
  // The second result is final, even if it is unavailable again, so the wait cannot repeat without
  // end.
  return phase();
}

error_stack_t *blob_index_pass(run &r) {
  return after_repairs(r, [&r] { return bp_blob_tree_verify(bp_vuridodid_get_blob_tree(r.v), r.log); });
}

error_stack_t *blob_data_pass(run &r, bp_statistics_t *computed, int32_t *status) {
  // Kept outside the phase's body, so a second run after a repair does not count the phase twice.
  bool counted = false;
  return after_repairs(r, [&] {
    // Each attempt needs its own iterator: the earlier one is destroyed, and the repair may have
    // changed the tree it walked.
    bp_blob_iterator_t *it = bp_blob_tree_iterate_all(bp_vuridodid_get_blob_tree(r.v), nullptr, BP_BLOB_LOCK_UNLOCKED);
    if (it == nullptr) return es_new(ES_CODE_INTERNAL, "Error walking the BLOB tree.");
    if (!counted) r.count(BP_VERIFY_BLOB_DATA);
    counted = true;
    // As with the clusters, the full check wins: 1028 (1024 and 4) is not fast.
    const bool fast = (r.mask & BP_VERIFY_BLOB_DATA_FAST) != 0 && (r.mask & BP_VERIFY_BLOB_DATA) == 0;
    error_stack_t *e = bp_verify_blob_lists(r.v, r.log, r.view, it, BP_BLOB_LOCK_WRITE, computed, r.observe, status, fast);
    bp_blob_iterator_destroy(it);
    return e;
  });
}

// Steps 10 to 15 of the sequence, after the BLOB phases.
error_stack_t *later_phases(run &r, const bp_statistics_t *snapshot, bp_statistics_t *computed, bool skip_unindex,
                            const array_t *clusters) {
  // Whenever the next step needs another access mode, the held operation is finished and a new one
  // started. An error returns at once, and phase_sequence does the flush and the finish.
  error_stack_t *e = nullptr;
  const uint32_t mask = r.mask;
  // The computed statistics are complete only when both the clusters and the BLOB data were
  // walked, so a mask with just one of them is not reconciled.
  if (both(mask, BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA)) {
    if (r.observe != nullptr) bp_verify_observe_phases(r.observe, mask, kStatisticsReconcile);
    r.finish();
    // Exclusive access keeps the live statistics still while they are compared. This start waits
    // for its turn, unlike the later ones, which only try.
    e = r.start(BP_ACCESS_EXCLUSIVE, BP_TRANSACTION_WAIT);
    if (e != nullptr) return e;
    // Has to come before the reconciliation, because it works on the computed figures that are
    // compared there.
    bp_verify_keep_owed_blobs(r.v, r.log, computed);
    bp_verify_reconcile_statistics(r.log, snapshot, bp_vuridodid_get_statistics(r.v), computed);
    r.finish();
    // Goes back to shared access, as the flush and the completion do not need to shut others out.
    e = r.start(BP_ACCESS_SHARED_READ, BP_TRANSACTION_WAIT);
    if (e == nullptr) e = bp_cluster_view_flush(r.view, r.log);
    if (e == nullptr) e = bp_integrity_verify_complete(bp_vuridodid_get_integrity(r.v), r.log);
    if (e != nullptr) return e;
  }
  if ((mask & BP_VERIFY_STATISTICS) != 0) {
    if (r.observe != nullptr) bp_verify_observe_phases(r.observe, mask, BP_VERIFY_STATISTICS);
    r.finish();
    e = r.start(BP_ACCESS_EXCLUSIVE, BP_TRANSACTION_TRY);
    if (e == nullptr) e = bp_verify_statistics_pass(r.v, r.log, r.view, r.observe);
    if (e != nullptr) return e;
  }
  // Gives back whatever mode the steps above left, so the index phases begin under shared read on
  // every path.
  r.finish();
  e = r.start(BP_ACCESS_SHARED_READ, BP_TRANSACTION_TRY);
  if (e != nullptr) return e;
  // Depth names belong to whole masks: one that merely contains the index phase is not announced
  // as a depth.
  if (mask == BP_VERIFY_DEPTH_INDEX || mask == BP_VERIFY_DEPTH_FULL) r.depth("Index");
  if ((mask & BP_VERIFY_INDEX_BLOCKLET_REFERENCES) != 0) {
    r.count(BP_VERIFY_INDEX_BLOCKLET_REFERENCES);
    e = bp_verify_index(r.v, r.log, r.view, r.observe);
    if (e == nullptr && bp_verify_cluster_header_links_wanted(r.v, r.log))
      e = bp_verify_cluster_header_links(r.v, r.log, r.view, r.observe);
    if (e != nullptr) return e;
  }
  // Every phase asked for runs (bp_verify_check_actions refused the masks
  // that cannot), not only the masks 127, 16, 32 and 512.
  if ((mask & kExclusiveWritePhases) == 0) return nullptr;
  // Shared access is not enough for the phases below, so it is exchanged once for all of them.
  r.finish();
  e = r.start(BP_ACCESS_EXCLUSIVE_WRITE, BP_TRANSACTION_TRY);
  if (e != nullptr) return e;
  if (mask == BP_VERIFY_DEPTH_FULL) r.depth("Full");
  if ((mask & BP_VERIFY_INDEX_CLUSTER_REFERENCES) != 0) {
    r.count(BP_VERIFY_INDEX_CLUSTER_REFERENCES);
    e = bp_verify_index_entry_links(r.v, r.log, r.view, r.observe);
    if (e != nullptr) return e;
  }
  if ((mask & BP_VERIFY_REPOPULATE_INDEX) != 0) {
    if (r.observe != nullptr) bp_verify_observe_phases(r.observe, mask, BP_VERIFY_REPOPULATE_INDEX);
    bp_statistics_add(bp_vuridodid_get_statistics(r.v), r.log, BP_STAT_OP_VERIFY_COUNT, 1);
    e = bp_verify_repopulate_index(r.v, r.log, r.view, r.observe);
    if (e != nullptr) return e;
  }
  if ((mask & BP_VERIFY_BLOCKLET_REFERENCES) != 0) {
    // Without reference counting there is nothing to compare, so the phase is refused before it is
    // counted.
    if (bp_vuridodid_get_setting(r.v, BP_SETTING_REFERENCE_COUNTING) != 1)
      return es_new(ES_CODE_NOT_SUPPORTED, "%s", reference_counting_off());
    r.count(BP_VERIFY_BLOCKLET_REFERENCES);
    e = bp_verify_references_run(r.v, r.log, r.view, skip_unindex, r.observe, clusters);
  }
  return e;
}

// The computed statistics and the live ones as they were at the start
// (negatives as 0).
void make_statistics(run &r, bp_statistics_t **computed, bp_statistics_t **snapshot) {
  bp_statistics_create(computed);
  bp_statistics_t *live = bp_vuridodid_get_statistics(r.v);
  // A copy, because the live statistics can move on while the phases run under shared access; the
  // reconciliation needs both the starting and the current figures.
  bp_statistics_create_copy(snapshot, live);
  for (uint32_t s = 0; s < BP_STAT_COUNT; ++s)
    if (bp_statistics_get(*snapshot, s) < 0) bp_statistics_set(*snapshot, r.log, s, 0);
}

// Holds the order of the phases. Each step runs only while there is no error, so the first failure
// skips the rest but still reaches the flush and the release of the statistics.
error_stack_t *phase_sequence(run &r, bool skip_unindex, const array_t *clusters, int32_t *status) {
  error_stack_t *e = r.start(BP_ACCESS_SHARED_READ, BP_TRANSACTION_TRY);
  if (e != nullptr) {
    if (es_get_code(e) == ES_CODE_VD_BUSY) es_add(e, "Repository verify operation is already running.");
    // Nothing has been allocated yet and no operation is held, so there is nothing to undo.
    return e;
  }
  r.skip_flush = false;
  if (r.observe != nullptr) {
    bp_verify_observe_depth(r.observe, "Unavailable");
    bp_verify_observe_phases(r.observe, r.mask, 0);
  }
  bp_statistics_t *computed = nullptr, *snapshot = nullptr;
  make_statistics(r, &computed, &snapshot);
  e = bp_verify_disk_usage(r.v, r.log, r.view, computed);
  const uint32_t mask = r.mask;
  // Only the three exact depth masks are announced, and each of them passes through the data depth
  // first.
  if (e == nullptr && (mask == BP_VERIFY_DEPTH_DATA || mask == BP_VERIFY_DEPTH_INDEX || mask == BP_VERIFY_DEPTH_FULL))
    r.depth("Data");
  if (e == nullptr && (mask & BP_VERIFY_INDEX_FAST) != 0) {
    r.count(BP_VERIFY_INDEX_FAST);
    e = bp_verify_index(r.v, r.log, r.view, r.observe);
  }
  if (e == nullptr && (mask & (BP_VERIFY_CLUSTERS | BP_VERIFY_CLUSTER_TABLE | BP_VERIFY_CLUSTERS_FAST)) != 0)
    e = cluster_pass(r, computed);
  if (e == nullptr && (mask & BP_VERIFY_BLOB_INDEX) != 0) {
    r.count(BP_VERIFY_BLOB_INDEX);
    e = blob_index_pass(r);
  }
  if (e == nullptr && (mask & (BP_VERIFY_BLOB_DATA | BP_VERIFY_BLOB_DATA_FAST)) != 0)
    e = blob_data_pass(r, computed, status);
  if (e == nullptr) e = later_phases(r, snapshot, computed, skip_unindex, clusters);
  // When a start failed inside later_phases, no operation is held, and the view must not be
  // flushed without one.
  if (!r.skip_flush) {
    // Flushed after a failed phase too, while the operation is still held; errors of the flush are
    // merged with those of the phase.
    e = es_merge(e, bp_cluster_view_flush(r.view, r.log));
    r.finish();
  }
  bp_statistics_destroy(computed);
  bp_statistics_destroy(snapshot);
  // Only a run over the clusters and the BLOB data shows the store whole
  // after an unclean stop; anything less keeps the integrity checks on.
  if (e == nullptr && both(mask, BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA))
    bp_states_set(bp_vuridodid_get_states(r.v), BP_STATES_UNCLEAN_SHUTDOWN, 0);
  return e;
}

void append(std::string *rope, const char *name) {
  *rope += ", ";
  *rope += name;
}

// Takes off the separator that append puts before the first name: ", Clusters, BLOB Data" becomes
// "Clusters, BLOB Data". An empty list stays empty.
std::string strip(const std::string &s) { return s.size() > 2 ? s.substr(2) : s; }

// The lengths are compared first, so a prefix does not match. The casts matter because tolower is
// undefined for negative char values.
bool same_text_any_case(const std::string &a, const char *b) {
  const size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Looks for an exact match, so a mask of several bits gives null, as does an unknown bit.
const char *bp_verify_action_name(uint32_t bit) {
  for (const action_row &row : kActions)
    if (row.bit == bit) return row.name;
  return nullptr;
}

const char *bp_verify_depth_name(uint32_t mask) {
  switch (mask) {
    case BP_VERIFY_DEPTH_DATA:
      return "Data";
    case BP_VERIFY_DEPTH_INDEX:
      return "Index";
    case BP_VERIFY_DEPTH_FULL:
      return "Full";
    default:
      return nullptr;
  }
}

// Keeps one of two errors and frees the other, taking ownership of both. The first wins, except
// when it is a corruption or a missing BLOB and the second is neither: a busy error after a
// corruption is the one returned.
error_stack_t *bp_verify_merge_errors(error_stack_t *first, error_stack_t *second) {
  if (first == nullptr) return second;
  if (second == nullptr) return first;
  const int32_t a = es_get_code(first), b = es_get_code(second);
  if ((a == ES_CODE_CORRUPTION || a == ES_CODE_BLOB_NOT_FOUND) && b != ES_CODE_CORRUPTION &&
      b != ES_CODE_BLOB_NOT_FOUND) {
    es_free(first);
    return second;
  }
  es_free(second);
  return first;
}

error_stack_t *bp_verify_refuse_analysis(bp_vuridodid_t *v) {
  if (bp_vuridodid_get_setting(v, BP_SETTING_POOL_TYPE) != 1) return nullptr;
  error_stack_t *e = es_new(ES_CODE_NOT_SUPPORTED, "Internal reference #E06C2124.");
  es_add(e, "%s is unsupported on an analysis Vuridodid.", "Verify");
  return e;
}

// Refuses masks that the phase sequence cannot carry out, before any operation is started: unknown
// actions first, then the single-cluster ones, then repopulation combined with anything else, such
// as 513.
error_stack_t *bp_verify_check_actions(uint32_t actions) {
  error_stack_t *e = bp_verify_actions_check(actions);
  if (e != nullptr) return e;
  if ((actions & (BP_VERIFY_CLUSTER | BP_VERIFY_CLUSTER_ONE_FAST)) != 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Single-cluster verify actions (%u) are queued, not run: %u.",
                  BP_VERIFY_CLUSTER | BP_VERIFY_CLUSTER_ONE_FAST, actions);
  // Repopulation fills an empty index: after other phases it could only fail.
  if ((actions & BP_VERIFY_REPOPULATE_INDEX) != 0 && actions != BP_VERIFY_REPOPULATE_INDEX)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Repopulate Index (512) runs alone, not in verify actions %u.", actions);
  return nullptr;
}

// The callback behind the "Verify Status" observation. It reads the status through the pointer, so
// the caller's variable must stay alive until the observation is deregistered. An unknown value
// still fills in a text before the error is returned.
error_stack_t *bp_verify_status_text(void *status, char *value) {
  const int32_t s = *static_cast<const int32_t *>(status);
  const char *text = s == BP_VERIFY_OK ? "OK" : s == BP_VERIFY_CORRUPT ? "Corrupt" : s == BP_VERIFY_ERROR ? "Error" : nullptr;
  if (text == nullptr) {
    snprintf(value, OBSERVE_VALUE_SIZE, "%s", "Unavailable");
    return es_new(ES_CODE_GENERIC, "Unknown Verify Status.");
  }
  snprintf(value, OBSERVE_VALUE_SIZE, "%s", text);
  return nullptr;
}

void bp_verify_observe_depth(observe_t *observe, const char *text) { rs_observe_value(observe, "Verify Depth", text, 0); }

// Sorts the selected phases into completed, current and pending by comparing their values with the
// current one, which works because the rows follow the running order. For mask 127 at value 5, the
// first three rows are completed, "Statistics" is current and the three reference phases are
// pending.
void bp_verify_observe_phases(observe_t *observe, uint32_t mask, uint32_t current) {
  struct entry {
    uint32_t value;
    const char *name;
    bool on;
  };
  const entry entries[] = {
      {1, "Clusters", (mask & 1) != 0},
      {2, "BLOB Index", (mask & 2) != 0},
      {4, "BLOB Data", (mask & 4) != 0},
      {kStatisticsReconcile, "Statistics", both(mask, 5)},
      {8, "Index Blocklet References", (mask & 8) != 0},
      {16, "Index Cluster References", (mask & 16) != 0},
      {32, "Blocklet References", (mask & 32) != 0},
      {16384, "Blocklet References Online", (mask & 16384) != 0},
  };
  // With current 0 no row matches and all selected ones are pending, so the preset text remains.
  std::string completed, now = current == 0 ? "Initialising" : "", pending;
  for (const entry &x : entries) {
    if (!x.on) continue;
    // A running phase that has no row, such as 64, leaves the current text empty.
    append(x.value < current ? &completed : x.value == current ? &now : &pending, x.name);
  }
  completed = strip(completed);
  pending = strip(pending);
  // Only appended names start with a separator; stripping the preset text would cut off its first
  // two letters.
  if (!same_text_any_case(now, "Initialising")) now = strip(now);
  rs_observe_value(observe, "Verification Completed", completed.c_str(), 0);
  rs_observe_value(observe, "Verification Pending", pending.c_str(), 0);
  rs_observe_value(observe, "Currently Verifying", now.c_str(), 0);
}

error_stack_t *bp_verify_run(bp_transaction_t *t, log_t *log, uint32_t actions, bool skip_unindex,
                             const array_t *clusters, int32_t *status) {
  // The highest action is 16384, so every valid mask is below 0x8000.
  RS_ASSERT(actions < 0x8000, "Unknown verify actions.");
  *status = BP_VERIFY_OK;
  error_stack_t *e = bp_verify_check_actions(actions);
  // Returns before the observer is touched, so no observation has to be removed.
  if (e != nullptr) {
    es_add(e, "Error verifying the repository.");
    *status = BP_VERIFY_ERROR;
    return e;
  }
  run r{t, bp_transaction_get_vuridodid(t), bp_transaction_get_cluster_view(t), bp_transaction_get_observe(t), log,
        actions};
  // Remembers whether the status observation was registered, because only then may it be
  // deregistered below.
  bool registered = false;
  if (r.observe != nullptr) {
    // Paired with the release at the end, which comes after the last observation is gone.
    rs_observe_attach(r.observe, status);
    bp_verify_observe_depth(r.observe, "Unavailable");
    bp_verify_observe_phases(r.observe, actions, 0);
    e = rs_observe(r.observe, bp_verify_status_text, status, "Verify Status", 0);
    registered = e == nullptr;
  }
  // A failed registration skips the phases but still passes through the cleanup below.
  if (e == nullptr) e = phase_sequence(r, skip_unindex, clusters, status);
  if (e != nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Verify failed.");
  } else {
    bp_cluster_table_t *table = bp_cluster_cache_get_table(bp_vuridodid_get_cluster_cache(r.v), log);
    // Only a run without error clears the flags; after a failure the table keeps them.
    if (table != nullptr) bp_cluster_table_clear_verify_flags(table);
    BP_LOG(log, LOG_LEVEL_NOTICE, "Verify complete.");
  }
  if (r.observe != nullptr) {
    for (const char *name : {"Verify Depth", "Verification Completed", "Verification Pending", "Currently Verifying"})
      es_free(rs_observe_remove(r.observe, name, 0));
    if (registered) es_free(rs_observe_deregister(r.observe, status, "Verify Status", true, 0));
    rs_observe_release(r.observe, status);
  }
  if (e != nullptr) {
    // Overrides whatever the phases left in *status. Without an error, the value the BLOB data
    // phase set there stays.
    es_add(e, "Error verifying the repository.");
    *status = BP_VERIFY_ERROR;
  }
  return e;
}

// Verifies after a stop what the master journal names, or everything if it cannot say. It starts
// no operation and counts no phase. The order is clusters, BLOB tree, BLOB lists, then flush and
// completion, and an error skips the steps after it.
error_stack_t *bp_verify_recovery(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view, bp_master_journal_t *master,
                                  observe_t *observe, int32_t *status) {
  *status = BP_VERIFY_OK;
  bp_cluster_cache_t *cache = bp_vuridodid_get_cluster_cache(v);
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(cache, log);
  if (chl == nullptr) return es_new(10009, "The cluster header log cannot be had.");
  bp_cluster_iterator_t *it =
      bp_cluster_iterator_create_recovery(cache, chl, bp_cluster_cache_get_highest_cluster(cache, log), master);
  // The recovery iterator walks the header log when the journal lost track.
  const bool full_scan = bp_cluster_iterator_is_header_log(it);
  error_stack_t *e = bp_verify_cluster_tree(v, log, view, it, nullptr, true, false, true, observe);
  bp_cluster_iterator_destroy(it);
  // Dropped only once the clusters have passed; after an error the list is left as it is.
  if (e == nullptr) bp_integrity_drop_list(bp_vuridodid_get_integrity(v));
  bp_blob_tree_t *tree = bp_vuridodid_get_blob_tree(v);
  if (e == nullptr) e = bp_blob_tree_verify(tree, log);
  if (e == nullptr) {
    // The BLOB walk has the same reach as the cluster walk: every BLOB after a header log scan,
    // otherwise only those of the journal.
    bp_blob_iterator_t *blobs = full_scan ? bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_UNLOCKED)
                                          : bp_blob_tree_iterate_journal(tree, master, nullptr, BP_BLOB_LOCK_UNLOCKED);
    if (blobs == nullptr) return es_new(ES_CODE_INTERNAL, "Error walking the BLOB tree.");
    e = bp_verify_blob_lists(v, log, view, blobs, BP_BLOB_LOCK_DELETE, nullptr, observe, status, full_scan);
    bp_blob_iterator_destroy(blobs);
  }
  if (e == nullptr) e = bp_cluster_view_flush(view, log);
  // Completion comes last, once the view has been flushed without error.
  if (e == nullptr) e = bp_integrity_verify_complete(bp_vuridodid_get_integrity(v), log);
  return e;
}

// Walks the clusters flagged as skipped by compaction, with the table-only flag set, so it is the
// narrow check of cluster_pass on a subset and without computed statistics.
error_stack_t *bp_verify_cluster_reuse_table(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view,
                                             observe_t *observe) {
  bp_cluster_table_t *table = bp_cluster_cache_get_table(bp_vuridodid_get_cluster_cache(v), log);
  if (table == nullptr) return es_new(10009, "The cluster table cannot be had.");
  bp_cluster_iterator_t *it = bp_cluster_iterator_create_table(table, BP_CLUSTER_FLAGS_SKIPPED_COMPACTION);
  BP_LOG(log, LOG_LEVEL_NOTICE, "Cluster reuse table verify required due to settings change.");
  error_stack_t *e = bp_verify_cluster_tree(v, log, view, it, nullptr, false, true, false, observe);
  bp_cluster_iterator_destroy(it);
  // Runs after a failed walk as well, so the changes made up to then are flushed.
  e = es_merge(e, bp_cluster_view_flush(view, log));
  // Stored only after the walk and the flush both succeed; a failure leaves the recorded state
  // unchanged.
  if (e == nullptr) bp_verify_store_compact_state(bp_vuridodid_get_settings(v), bp_vuridodid_get_states(v));
  return e;
}
