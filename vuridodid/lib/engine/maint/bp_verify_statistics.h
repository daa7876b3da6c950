// bp_verify_statistics: the derived statistics of a local Vuridodid
// recomputed from what is stored and the live counters corrected.
//
// Three sources feed a computed object: the sizes the storage components
// report (BP_STAT_DISK, set by bp_verify_disk_usage), one contribution per
// BLOB instance and one per cluster. The verify driver's cluster and BLOB
// Data phases add the contributions as they go and reconcile at the end;
// bp_verify_statistics_pass makes a dedicated pass of its own.
//
// Callers may rely on: the additions cannot fail and touch only the 285
// reconciled counters; the reconciliation carries what others changed in
// the live counters since the snapshot into the computed value, so a
// store that ran meanwhile is not reported wrong; a pass that fails
// leaves the live counters as they were (the reconciliation is its last
// step). The pass needs exclusive access to the Vuridodid (the driver's).
#pragma once

#include <cstdint>

struct bp_blob_t;
struct bp_cluster_t;
struct bp_cluster_view_t;
struct bp_settings_t;
struct bp_statistics_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct observe_t;

// The reconciled counters in their order of checking: the 33 named ones,
// then every element of the fragmentation, fragmentation summary and BLOB
// size arrays. count: 285.
const uint32_t *bp_verify_reconciled_statistics(uint32_t *count);

// Sets (not adds) BP_STAT_DISK in statistics from the sizes of the
// metadata, BLOB tree, index, journals, quarantine and admin files. On an
// error nothing is set.
error_stack_t *bp_verify_disk_usage(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                    bp_statistics_t *statistics);
// One BLOB instance (BP_STAT_DATA_BLOBS and its full-hash count are the
// caller's).
void bp_verify_add_blob_statistics(const bp_blob_t *blob, log_t *log, const bp_settings_t *settings,
                                   bp_statistics_t *statistics);
// One cluster, its blocklets and its stored body length, as one list.
void bp_verify_add_cluster_statistics(const bp_cluster_t *cluster, log_t *log, const bp_settings_t *settings,
                                      bp_statistics_t *statistics);
// The BLOBs the store is owed (bp_blob_tree_unsettled_losses) added to the
// computed BLOB count: a verify recounts, only a repair settles a loss.
void bp_verify_keep_owed_blobs(bp_vuridodid_t *v, log_t *log, bp_statistics_t *computed);
// computed += live - snapshot, then the live counters set to the computed
// ones where any differs. Returns how many differed.
uint64_t bp_verify_reconcile_statistics(log_t *log, const bp_statistics_t *snapshot, bp_statistics_t *live,
                                        bp_statistics_t *computed);
// The Statistics action: a BLOB pass and a cluster pass into a fresh
// object, the reconciliation and the statistics file written at once.
error_stack_t *bp_verify_statistics_pass(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                         observe_t *observe);
