// bp_cluster_iterator: one walk over a set of clusters for verification,
// recounting and compaction, whatever the set comes from: an array of
// cluster numbers, the cluster header log (every logged cluster in log
// order, with include-all then the clusters that have no entry), or the
// clusters whose cluster-table flags match a mask. The recovery form picks
// the clusters to recheck after an unclean stop: the whole header log when
// the master journal cannot be trusted (dirty), else the clusters its
// pending journals left open.
//
// Callers may rely on: next gives 0 at the end and keeps giving 0 after
// that; only the table form reads the disk, so only it returns errors. An
// array element above the cluster count passed at creation ends the walk.
// The iterator owns the array, table iterator or header log iterator it
// holds. Not thread-safe: one walker at a time. A bad object is an
// assertion.
#pragma once

#include <cstdint>

struct array_t;
struct bp_cluster_cache_t;
struct bp_cluster_header_log_t;
struct bp_cluster_iterator_t;
struct bp_cluster_table_t;
struct bp_master_journal_t;
struct error_stack_t;

enum : uint32_t {
  BP_CLUSTER_ITERATOR_MAGIC1 = 0xF91A93D0u,
  BP_CLUSTER_ITERATOR_MAGIC2 = 0x9FE273E9u,
  BP_CLUSTER_ITERATOR_MAGIC1_DEAD = 0x06E56C2Fu,
  BP_CLUSTER_ITERATOR_MAGIC2_DEAD = 0x601D8C16u,
};

enum : uint32_t {
  BP_CLUSTER_ITERATOR_ARRAY = 0,
  BP_CLUSTER_ITERATOR_HEADER_LOG = 1,
  BP_CLUSTER_ITERATOR_TABLE = 2,
  BP_CLUSTER_ITERATOR_HEADER_LOG_ALL = 3,
};

// Takes over clusters (u32 elements; another size is an assertion and
// null, the array left to the caller). cluster_count: the store's count now.
bp_cluster_iterator_t *bp_cluster_iterator_create_array(uint32_t cluster_count, array_t *clusters);
// The clusters with any flag of mask set, in number order.
bp_cluster_iterator_t *bp_cluster_iterator_create_table(bp_cluster_table_t *table, uint8_t mask);
// The logged clusters in log order; with include_all then every other
// cluster up to cluster_count.
bp_cluster_iterator_t *bp_cluster_iterator_create_header_log(bp_cluster_header_log_t *chl,
                                                             uint32_t cluster_count,
                                                             bool include_all);
// The header log (without include-all) when the master journal is dirty,
// else the sorted, distinct clusters its pending journals left open. With a
// cache, numbers it holds no cluster for (handed out by a stopped run and
// never written: holes) are passed over, since nothing of them is on disk
// to recheck.
bp_cluster_iterator_t *bp_cluster_iterator_create_recovery(bp_cluster_cache_t *cache,
                                                           bp_cluster_header_log_t *chl,
                                                           uint32_t cluster_count,
                                                           bp_master_journal_t *master);

// How many clusters the walk gives at most: the array's length (also when
// the walk stops early), the header log's highest cluster, or the table's
// count of matching clusters (its error with count 0).
error_stack_t *bp_cluster_iterator_count(bp_cluster_iterator_t *it, uint32_t *count);
// The next cluster, 0 at the end.
error_stack_t *bp_cluster_iterator_next(bp_cluster_iterator_t *it, uint32_t *cluster);
bool bp_cluster_iterator_is_header_log(const bp_cluster_iterator_t *it);
void bp_cluster_iterator_destroy(bp_cluster_iterator_t *it);
// Above CHECK_QUICK also the inner iterator.
void bp_cluster_iterator_check(const bp_cluster_iterator_t *it, uint32_t strength);
