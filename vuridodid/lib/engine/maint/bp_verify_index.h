// bp_verify_index: the index phases of a verify. Index verify repairs each
// cycle against the index tree; the cluster header links pass inserts
// every indexable blocklet a cluster holds that the index does not know;
// the index entry links pass clears entries whose cluster is out of range
// or no longer holds the hash; repopulation fills an empty index from
// every cluster.
//
// Callers may rely on: cycles change only under their cycle locks and
// through the index's own insert, add and recount; at most one cycle lock
// is held at a time, and never while waiting with a cluster checked out;
// cluster tables change only by BP_CLUSTER_BLOCKLET_NOT_INDEXED. The entry
// links pass and repopulation need exclusive-write access (the driver's).
#pragma once

#include <cstdint>
#include <vector>

#include "vuridodid/lib/parse/bp_blocklet_hash.h"

struct bp_cluster_t;
struct bp_cluster_view_t;
struct bp_cycle_lock_t;
struct bp_index_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct observe_t;

error_stack_t *bp_verify_index(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view, observe_t *observe);
// The driver's decision after an index verify (logs its Notice): whether
// the links pass runs, from the index's completeness and IndexMaxSize.
bool bp_verify_cluster_header_links_wanted(bp_vuridodid_t *vuridodid, log_t *log);
error_stack_t *bp_verify_cluster_header_links(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                              observe_t *observe);
// The blocklets the header links pass gathers before it checks them a
// cycle at a time (16 bytes each); tests lower it to reach many windows.
extern uint64_t bp_verify_link_window;
error_stack_t *bp_verify_cluster_header_links_one(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                                  uint32_t number, bool stop_early, bool *fixed);
error_stack_t *bp_verify_index_entry_links(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                           observe_t *observe);
// Code 7 unless the index is empty.
error_stack_t *bp_verify_repopulate_index(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                          observe_t *observe);
// The hashes of a checked-out cluster that belong in the index; updates
// BP_CLUSTER_BLOCKLET_NOT_INDEXED on the blocklets it decides afresh.
std::vector<bp_blocklet_hash_t> bp_verify_index_candidates(bp_vuridodid_t *vuridodid, bp_cluster_t *cluster,
                                                           bool all);
// Locks the cycle of hash. *slot holds a checked-out cluster or null:
// when the cycle is not free at once, the cluster is checked in and *slot
// emptied before the wait.
error_stack_t *bp_verify_lock_hash_cycle(bp_index_t *index, log_t *log, bp_cluster_view_t *view,
                                         bp_cluster_t **slot, const bp_blocklet_hash_t *hash,
                                         bp_cycle_lock_t *lock);
