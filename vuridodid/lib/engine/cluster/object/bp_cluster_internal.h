// Helpers the cluster object's files share; not for other callers.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

// Record i with its stored reference count (not the override), ready to be
// written back unchanged.
void bp_cluster_get_stored_info(const bp_cluster_t *cluster, uint32_t i,
                                bp_cluster_blocklet_info_t *info);
// The body's bytes (null for an incomplete cluster).
uint8_t *bp_cluster_bytes(const bp_cluster_t *cluster);
// Makes a cluster incomplete without writing anything back: no body (the
// caller keeps it), no scratch buffer, stored length and counters 0.
void bp_cluster_drop_body(bp_cluster_t *cluster);
// Whether the settings' reference counting is on; asserts when it is not.
bool bp_cluster_counting_on(const bp_cluster_t *cluster);
// The hash in upper-case hexadecimal into text (2 x 32 + 1 bytes).
void bp_cluster_hash_text(const bp_blocklet_hash_t *hash, char *text);

// One reconstruction (bp_cluster_verify, bp_cluster_scan): the scan adds
// each element it finds in the cluster's body to the cluster's header (the
// new one) and sets found[i] for old record i once seen again (verify does
// that part).
struct bp_cluster_scan_t {
  bp_cluster_t *cluster;
  bp_cluster_header_t *old_header;
  bp_cluster_context_t *context;
  log_t *log;
  bp_cluster_rebuild_counters_t *counters;
  bp_statistics_t *statistics;
};

// Finds the body's elements in five passes and adds each to the cluster's
// header; the first failure met, or null.
error_stack_t *bp_cluster_scan_body(bp_cluster_scan_t *scan);
