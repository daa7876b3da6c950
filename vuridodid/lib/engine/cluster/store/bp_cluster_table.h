// bp_cluster_table: six persistent yes/no flags per cluster number, one disk
// bitmap each in "cluster_table/" ("reuse", "compact", "compress",
// "dedupe", "corrupt", "verified", each with ".dat" and "_counts.dat").
// Runs of R = (ClusterTableBlockSize - 16) x 8 clusters (3968 by default)
// are read into an LRU cache and written back after ClusterTableFlushPercent_
// of their bits changed, when evicted, at flush and at close; a Corrupt mark
// is written and flushed at once.
//
// Callers may rely on:
// - a run that is new, short or fails its MD5 comes back holding the flag's
//   fill value (1 for Corrupt, else 0); a counts file left stale by a stop
//   is rebuilt at open (the disk bitmap marks it invalid on disk before the
//   first run write after an open or flush), so run densities are never
//   taken from counts that disagree with the runs.
// - per-run set counts answer whole-run questions without reading bits;
//   test_flags_cached never reads the disk ("maybe", 2, instead).
// - every operation but run_position, get_cluster_count and the verify
//   flags takes the table's mutex (level 30): any thread may call.
// A bad object, cluster 0, a bad range or a bad flag mask is an assertion.
#pragma once

#include <cstdint>

// The flag values the table keeps come with it.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"

struct bp_cluster_table_t;
struct bp_memory_report_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct range_list_t;

enum : uint32_t {
  BP_CLUSTER_TABLE_MAGIC1 = 0xD22F4DB8u,
  BP_CLUSTER_TABLE_MAGIC2 = 0xED779BBAu,
  BP_CLUSTER_TABLE_MAGIC1_DEAD = 0x2DD0B247u,
  BP_CLUSTER_TABLE_MAGIC2_DEAD = 0x12886445u,
  BP_CLUSTER_TABLE_LOCK_LEVEL = 30,
  // Mode words of flag changes.
  BP_CLUSTER_TABLE_QUIET = 0x7C21923Du,    // expected: nothing logged
  BP_CLUSTER_TABLE_CORRECT = 0x4B4F018Eu,  // corrects the table from a header: logged
  BP_CLUSTER_TABLE_AUTO = 0x26FE25EEu,     // QUIET when clearing Corrupt, else CORRECT
  BP_CLUSTER_TABLE_FLAG_COUNT = 6,
};

enum : uint64_t {
  BP_CLUSTER_TABLE_VERIFY_TRIGGERED = 0x287456AA,  // state 30: a settings change asked for a verify
};

error_stack_t *bp_cluster_table_open(bp_cluster_table_t **table, bp_statistics_t *statistics,
                                     log_t *log, const char *repository, bp_settings_t *settings,
                                     bp_states_t *states, bool check_sizes, uint32_t cluster_count);
// Flushes, closes and frees; the table is gone whatever the result.
error_stack_t *bp_cluster_table_close(bp_cluster_table_t *table);
error_stack_t *bp_cluster_table_create(bp_statistics_t *statistics, log_t *log, const char *repository);
error_stack_t *bp_cluster_table_delete(const char *repository);
error_stack_t *bp_cluster_table_exists(const char *repository, bool *exists);

// Reading flags: any (all_of false) or all of the masked flags set.
error_stack_t *bp_cluster_table_get_flag(bp_cluster_table_t *table, uint32_t cluster, uint8_t mask,
                                         bool all_of, bool *set);
// The same without disk reads: 0, 1 or 2 ("maybe": a run is not cached).
uint32_t bp_cluster_table_test_flags_cached(bp_cluster_table_t *table, uint32_t cluster,
                                            uint8_t mask, bool all_of);
error_stack_t *bp_cluster_table_get_flags(bp_cluster_table_t *table, uint32_t cluster, uint8_t *flags);

// Changing flags; each raises the cluster count to cover what it touches.
error_stack_t *bp_cluster_table_set_flag(bp_cluster_table_t *table, uint32_t cluster, uint8_t mask,
                                         bool value, uint32_t mode);
error_stack_t *bp_cluster_table_set_flags(bp_cluster_table_t *table, uint32_t cluster, uint8_t values,
                                          uint8_t mask, uint32_t mode);
// last 0xFFFFFFFF: up to the cluster count.
error_stack_t *bp_cluster_table_set_flag_range(bp_cluster_table_t *table, uint32_t first,
                                               uint32_t last, uint8_t mask, bool value,
                                               uint32_t mode);
// The engine table's form: count -1 up to the cluster count, mode 0 QUIET.
error_stack_t *bp_cluster_table_set_flag_range_count(bp_cluster_table_t *table, uint64_t first,
                                                     int64_t count, uint32_t flag, uint32_t value,
                                                     uint32_t mode);
error_stack_t *bp_cluster_table_update_flag(bp_cluster_table_t *table, uint32_t cluster, uint8_t mask,
                                            bool value, bool *changed);
error_stack_t *bp_cluster_table_clear_flag_above(bp_cluster_table_t *table, uint32_t cluster,
                                                 uint8_t flag, bool *changed);

// Searches. find_first: the lowest cluster in [first, last] with one of the
// masked flags equal to value, 0 for none. find_best_run: the run with most
// clusters whose flag equals value outside the ranges (ties: the lower).
error_stack_t *bp_cluster_table_find_first(bp_cluster_table_t *table, uint32_t first, uint32_t last,
                                           uint8_t mask, bool value, uint32_t *cluster);
error_stack_t *bp_cluster_table_find_best_run(bp_cluster_table_t *table, const range_list_t *excluded,
                                              uint8_t flag, bool value, uint32_t *first_cluster,
                                              uint32_t *count);

error_stack_t *bp_cluster_table_pin_runs(bp_cluster_table_t *table, uint32_t first, uint32_t last,
                                         uint8_t flag, uint32_t pinned);
void bp_cluster_table_evict_clean(bp_cluster_table_t *table);
error_stack_t *bp_cluster_table_flush(bp_cluster_table_t *table);
error_stack_t *bp_cluster_table_sync(bp_cluster_table_t *table);

// No mutex.
void bp_cluster_table_run_position(const bp_cluster_table_t *table, uint32_t cluster,
                                   uint32_t *run_first, uint32_t *index);
uint32_t bp_cluster_table_run_length(const bp_cluster_table_t *table);
uint32_t bp_cluster_table_get_cluster_count(const bp_cluster_table_t *table);
bool bp_cluster_table_needs_verify(const bp_cluster_table_t *table);
void bp_cluster_table_clear_verify_flags(bp_cluster_table_t *table);
uint64_t bp_cluster_table_memory_size(bp_cluster_table_t *table);
// Cached runs' bytes.
uint64_t bp_cluster_table_cached_bytes(bp_cluster_table_t *table);
// Bytes on disk of the flag bitmaps (data and counts files).
uint64_t bp_cluster_table_disk_size(bp_cluster_table_t *table);
// "Dumping cluster table flags ..." for none or a list of clusters.
void bp_cluster_table_dump_header_text(const uint32_t *clusters, uint32_t count, char *text,
                                       uint64_t size);

// The flag bits in table order, with their file and display names.
uint8_t bp_cluster_table_flag(uint32_t index);
const char *bp_cluster_table_file_name(uint8_t flag);

// Iterating clusters with any of the masked flags set.
struct bp_cluster_table_iterator_t;
bp_cluster_table_iterator_t *bp_cluster_table_iterator_create(bp_cluster_table_t *table, uint8_t mask);
error_stack_t *bp_cluster_table_iterator_next(bp_cluster_table_iterator_t *iterator, uint32_t *cluster);
error_stack_t *bp_cluster_table_iterator_count(bp_cluster_table_iterator_t *iterator, uint32_t *count);
void bp_cluster_table_iterator_destroy(bp_cluster_table_iterator_t *iterator);
void bp_cluster_table_iterator_check(const bp_cluster_table_iterator_t *iterator);

void bp_cluster_table_check(const bp_cluster_table_t *table);
