// bp_verify_references: the blocklet reference recount. Every blocklet's
// reference count is rebuilt from the BLOBs, a batch of clusters at a time
// (as many as ReferenceCountVerifyCacheSize holds tables for): "calc_refs"
// threads count the references the BLOBs hold into each cluster's table,
// then "update_refs" threads correct the clusters (orphans to 0, high and
// low counts set, missing blocklets reported).
//
// Callers may rely on: the three suspect states (21, 38, 36) are cleared
// only after every batch ran without error and every BLOB's list was read
// whole; a BLOB whose blocklet list is corrupt leaves the clusters it
// reaches in the batch unscanned for orphans (never a referenced blocklet
// set to 0) and the states set, and the run reports it (code 6 after the
// last batch); a worker that cannot start ends the run with an error
// after the started ones are joined, never a partial result reported as
// complete. ReferenceCounting_ must be 1 (asserted).
#pragma once

#include <cstdint>

struct array_t;
struct bp_cluster_view_t;
struct bp_transaction_t;
struct bp_statistics_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct observe_t;
struct thread_t;

// clusters: an array of u32 cluster numbers, or null for every cluster.
error_stack_t *bp_verify_references_run(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                        bool skip_unindex, observe_t *observe, const array_t *clusters);
// Always code 50008: the online recount is not in this build.
error_stack_t *bp_verify_references_online(bp_transaction_t *transaction, log_t *log, bp_statistics_t *statistics,
                                           uint32_t flag);

// The per-batch limit of clusters for a memory budget (at least 1).
uint64_t bp_verify_references_batch_size(uint64_t budget, uint64_t blocklets_per_cluster);

// How the phases' threads are started (default: the runtime's threads);
// tests swap in one that refuses. Returns null when the thread was not started.
typedef thread_t *(*bp_verify_references_starter_t)(void (*body)(void *), void *argument, const char *name);
void bp_verify_references_set_thread_starter(bp_verify_references_starter_t starter);
