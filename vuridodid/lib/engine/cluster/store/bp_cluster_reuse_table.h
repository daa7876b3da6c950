// bp_cluster_reuse_table: picks the number of each new cluster for the
// allocator: a reusable one (flag 1, "Skip Reuse", clear in the cluster
// table) from one current run chosen for holding at least
// ClusterTableReuseThreshold_ (setting 97, 1984) reusable clusters, else a
// never-used one (above the cluster table's count), else the best run left.
// With ClusterTableReuseClusters_ (setting 57) 0 it hands out 1, 2, 3, ...
//
// Callers may rely on: a number is never one of the excluded ranges the
// caller passes; no number above MaxClusterCount (setting 60) is given;
// when nothing is left the error is 10016 "Vuridodid is full."; the walk
// reads flags only from runs in the table's cache (the current run is
// pinned there), so handing out a number does not read the disk. Every
// operation holds the table's mutex (level 29) for its whole run, the
// cluster table's nests inside. A bad object is an assertion.
#pragma once

#include <cstdint>

struct bp_cluster_reuse_table_t;
struct bp_cluster_table_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct range_list_t;

enum : uint32_t {
  BP_CLUSTER_REUSE_TABLE_MAGIC1 = 0xB96C34F8u,
  BP_CLUSTER_REUSE_TABLE_MAGIC2 = 0xC982AACBu,
  BP_CLUSTER_REUSE_TABLE_MAGIC1_DEAD = 0x4693CB07u,
  BP_CLUSTER_REUSE_TABLE_MAGIC2_DEAD = 0x367D5534u,
  BP_CLUSTER_REUSE_TABLE_LOCK_LEVEL = 29,
};

error_stack_t *bp_cluster_reuse_table_open(bp_cluster_reuse_table_t **table, bp_cluster_table_t *cluster_table,
                                           bp_statistics_t *statistics, log_t *log,
                                           const bp_settings_t *settings);
// Unpins the current run; the table is freed whatever the result.
error_stack_t *bp_cluster_reuse_table_close(bp_cluster_reuse_table_t *table);
// mode: a cluster table mode word, passed on.
error_stack_t *bp_cluster_reuse_table_set_reusable(bp_cluster_reuse_table_t *table, uint32_t cluster,
                                                   bool reusable, uint32_t mode);
// Corrects a wrongly recorded reusability (logged at level 3).
error_stack_t *bp_cluster_reuse_table_correct(bp_cluster_reuse_table_t *table, uint32_t cluster, bool reusable);
error_stack_t *bp_cluster_reuse_table_next_cluster(bp_cluster_reuse_table_t *table, const range_list_t *excluded,
                                                   uint32_t *cluster);
// The lowest number never used (0: every number has been).
uint32_t bp_cluster_reuse_table_next_unused(bp_cluster_reuse_table_t *table);
void bp_cluster_reuse_table_check(const bp_cluster_reuse_table_t *table);
