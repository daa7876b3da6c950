// bp_verify: the verify driver of a local Vuridodid. Given an action mask
// it runs a fixed sequence of phases (clusters, BLOB index, BLOB data, the
// statistics reconciliation, statistics, index, index entry links,
// repopulation, blocklet references), holding the access arbiter in the
// mode each phase needs, and reports through observations. Also the two
// fixed runs made of the same phases: the recovery verify after a journal
// replay and the cluster reuse table verify after a settings change.
//
// Callers may rely on: a mask from 0x8000 up is refused with code 8 and a
// mask with bit 16384 (the online reference verify, not in this build)
// with code 7, both before anything runs or is queued; a mask that holds
// 16, 32 or 512 together with other bits (other than the full depth 127)
// is refused with code 8, so every phase a mask asks for runs or the run is
// refused; the unclean-shutdown state is cleared only by a run that
// succeeded and covered the clusters (bit 1) and the BLOB data (bit 4);
// code 6 met inside a phase becomes a repair, a log line, a BLOB flag or
// the Corrupt status, never a failed run.
#pragma once

#include <cstdint>

struct array_t;
struct bp_cluster_view_t;
struct bp_master_journal_t;
struct bp_transaction_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct observe_t;

enum : uint32_t {
  BP_VERIFY_CLUSTERS = 1,
  BP_VERIFY_BLOB_INDEX = 2,
  BP_VERIFY_BLOB_DATA = 4,
  BP_VERIFY_INDEX_BLOCKLET_REFERENCES = 8,
  BP_VERIFY_INDEX_CLUSTER_REFERENCES = 16,
  BP_VERIFY_BLOCKLET_REFERENCES = 32,
  BP_VERIFY_CLUSTER_TABLE = 64,
  BP_VERIFY_CLUSTERS_FAST = 128,
  BP_VERIFY_INDEX_FAST = 256,
  BP_VERIFY_REPOPULATE_INDEX = 512,
  BP_VERIFY_BLOB_DATA_FAST = 1024,
  BP_VERIFY_STATISTICS = 2048,
  BP_VERIFY_CLUSTER = 4096,
  BP_VERIFY_CLUSTER_ONE_FAST = 8192,
  BP_VERIFY_BLOCKLET_REFERENCES_ONLINE = 16384,
  BP_VERIFY_DEPTH_DATA = 71,
  BP_VERIFY_DEPTH_INDEX = 79,
  BP_VERIFY_DEPTH_FULL = 127,
};

// Verify status.
enum : int32_t { BP_VERIFY_OK = 0, BP_VERIFY_CORRUPT = 1, BP_VERIFY_ERROR = 2 };

// clusters (may be null): u32 cluster numbers for the reference recount.
error_stack_t *bp_verify_run(bp_transaction_t *transaction, log_t *log, uint32_t actions, bool skip_unindex,
                             const array_t *clusters, int32_t *status);
// Null when the mask may run; code 8 or 7 as above.
error_stack_t *bp_verify_check_actions(uint32_t actions);
error_stack_t *bp_verify_recovery(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                  bp_master_journal_t *master, observe_t *observe, int32_t *status);
error_stack_t *bp_verify_cluster_reuse_table(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                             observe_t *observe);

const char *bp_verify_action_name(uint32_t bit);  // null for no single known bit
const char *bp_verify_depth_name(uint32_t mask);  // null but for 71, 79, 127
// Keeps one, frees the other: a corruption (6) or not-found (5) gives way
// to any other code; else the first.
error_stack_t *bp_verify_merge_errors(error_stack_t *first, error_stack_t *second);
// Code 7 on an analysis Vuridodid (PoolType_ 1).
error_stack_t *bp_verify_refuse_analysis(bp_vuridodid_t *vuridodid);
// "Verify Status" rendering; an unknown value shows "Unavailable" and is
// code -1.
error_stack_t *bp_verify_status_text(void *status, char *value);
void bp_verify_observe_depth(observe_t *observe, const char *text);
void bp_verify_observe_phases(observe_t *observe, uint32_t mask, uint32_t current);
