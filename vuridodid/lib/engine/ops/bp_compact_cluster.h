// bp_compact_cluster: compaction of one cluster: its unreferenced blocklets
// leave the cluster's body (through the cluster cache) and their entries
// leave the blocklet index. Deletion, the batched compaction, parsed stores
// and the reference recount all reclaim a cluster this way.
//
// Callers may rely on: the hashes to unindex are taken before the cache
// compacts (compaction drops the records that name them); the cluster is
// checked back in whether or not the compaction worked; an index entry is
// deleted only under the cycle lock of its hash, and the walk stops at the
// first index error. A cluster that is locked elsewhere or gone is left
// alone (reclaimed 0, no error). State 36 set is code 17 (the cluster goes
// back in, untouched).
#pragma once

#include <cstdint>

struct array_t;
struct bp_cluster_t;
struct bp_cluster_view_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;

// Check-out flags of the single-cluster compaction: a locked cluster gives
// nothing, and the cache index learns only what stays referenced.
enum : uint32_t { BP_COMPACT_CLUSTER_CHECK_OUT = 40 };

error_stack_t *bp_compact_cluster(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, uint32_t number,
                                  uint64_t *reclaimed, log_t *log);
// For a cluster the caller checked out of the view; it is checked in here.
error_stack_t *bp_unindex_cluster(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, bp_cluster_t *cluster,
                                  uint64_t *reclaimed, log_t *log);
// The index entries hash -> number of hashes (bp_cluster_unreferenced_hashes
// array), each under its cycle lock; stops at the first index error.
error_stack_t *bp_unindex_hashes(bp_vuridodid_t *vuridodid, uint32_t number, const array_t *hashes, log_t *log);
