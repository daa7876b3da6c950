// bp_cluster_retrieve: reading the blocklets of retrieve records out of
// their clusters, one cluster at a time, and repairing a cluster's damaged
// blocklets from other clusters that hold the same hash.
//
// A read that meets corrupt data (code 6) verifies the whole cluster
// (flagging what is bad), repairs it and reads once more; whatever is still
// bad fails the read with code 6, so a caller never gets wrong bytes.
// Patterns (cluster 0) are filled without any cluster. A referenced
// blocklet found with count 0 is still delivered; the whole cluster's
// counts are raised to the tenure threshold and state 38 says counts are
// untrusted until a reference recount.
//
// Repair takes one index cycle lock at a time and holds no cluster while
// it waits for one, except what the matcher hands back under the lock; the
// other cluster is checked in before this one is checked out for the
// refill. A blocklet no other cluster holds stays damaged and the index is
// pointed at this cluster for its hash, so a later store of the same data
// finds the placeholder and refills it.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/match/bp_retrieve_blocklet.h"

struct bp_blocklet_hash_t;
struct bp_cluster_context_t;
struct bp_cluster_read_request_t;
struct bp_cluster_view_t;
struct bp_parsed_blocklet_t;
struct bp_settings_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;

// Repair results.
enum : int32_t {
  BP_REPAIR_ALL = 0,   // every referenced damaged blocklet refilled
  BP_REPAIR_SOME = 1,
  BP_REPAIR_NONE = 2,  // none refilled, or none damaged
};

// The read tag that asks for decompressed data and no parsed-blocklet flags.
constexpr uint64_t BP_RETRIEVE_NO_FLAGS = ~uint64_t{0};

// Offers data to the cluster's blocklet of this hash: *fixed when a damaged
// one was refilled or it was intact; an unknown hash leaves it false.
error_stack_t *bp_cluster_view_refill_blocklet(bp_cluster_view_t *view, log_t *log, uint32_t number,
                                               const bp_blocklet_hash_t *hash, const void *data,
                                               uint64_t length, bool *fixed);
// One damaged blocklet refilled from another cluster holding its hash.
error_stack_t *bp_repair_cluster_blocklet(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                                          uint32_t number, const bp_blocklet_hash_t *hash, bool *fixed);
// Every referenced damaged blocklet of the cluster; *result is BP_REPAIR_*.
error_stack_t *bp_repair_cluster(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                                 uint32_t number, int32_t *result);

// read_tag goes to the view's blocklet read as its must-decompress mask;
// unless it is BP_RETRIEVE_NO_FLAGS every record needs a parsed blocklet,
// which is told whether its data came compressed. context may be null.
// Records ordered by cluster, count not 0; the first error stops.
error_stack_t *bp_retrieve_blocklets(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                                     uint64_t read_tag, bp_cluster_context_t *context,
                                     bp_retrieve_blocklet_t *records, uint64_t count);
// Records all of cluster number (sorted here by index). With helpers (may
// be null), a read of 64 blocklets or more is done in parts by the
// helpers, each part reading the span of its own blocklets (or decoding
// them from the body when the cluster is complete); bytes, checks, errors
// and the marks a bad blocklet leaves are those of a read by one thread.
error_stack_t *bp_retrieve_cluster_blocklets(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                                             uint32_t number, uint64_t read_tag, bp_cluster_context_t *context,
                                             bp_retrieve_blocklet_t *records, uint64_t count,
                                             const bp_retrieve_helpers_t *helpers);
// One try, without verify and repair.
error_stack_t *bp_retrieve_cluster_blocklets_once(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                                  log_t *log, uint32_t number, uint64_t read_tag,
                                                  bp_cluster_context_t *context,
                                                  bp_retrieve_blocklet_t *records, uint64_t count,
                                                  const bp_retrieve_helpers_t *helpers);
// Parsed flags 8 (incompressible) and 4 (delivered compressed, with its
// stored length) from a finished read request.
void bp_retrieve_blocklet_set_flags(bp_parsed_blocklet_t *parsed, const bp_cluster_read_request_t *request,
                                    const bp_cluster_context_t *context, const bp_settings_t *settings);
