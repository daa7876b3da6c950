// bp_cluster_cache: the one owner of cluster objects in memory. A header
// cache (cluster number to cached cluster, bounded by ClusterHeaderCacheSize
// over one cluster's footprint) and a body cache (clusters whose body is in
// memory, each charged ClusterBodySize against ClusterBodyCacheSize), with
// one lock per cluster number. A check-out locks the cluster, finds it or
// reads its header through the I/O queue, loads its body when asked, and
// hands the object out; a check-in records what changed (reuse, cluster
// table flags, statistics, new blocklets for the cache index) and unlocks
// it. Modified clusters are written only by a flush, an eviction or the
// close, through the queue. The cache opens on first use, and owns, the
// pool, preallocator, body tree, header log, creator, cluster table,
// allocator, queue and (when wanted) the cache index.
//
// Callers may rely on:
// - a checked-out cluster is used by its caller alone until check-in, and
//   is never evicted (every eviction only tries the cluster's lock);
// - a check-out gives a cluster or an error, except with the cache-only and
//   try flags, which may give neither; a cluster whose header cannot be
//   found is code 6;
// - body bytes charged never pass ClusterBodyCacheSize: a check-out that
//   needs a body drops other unlocked bodies (written first when modified)
//   or waits for one;
// - a failed body or header write stays latched in the queue and comes
//   back from the next flush; the cluster keeps what was written.
// Threads: any number; lock order is a cluster's lock, then the cache
// mutex, then the locks inside the owned objects. The cache mutex is let
// go around every queue call and wait.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blob_budget_t;
struct bp_blocklet_hash_t;
struct bp_cluster_allocator_t;
struct bp_cluster_context_t;
struct bp_cluster_read_request_t;
struct bp_cluster_body_tree_t;
struct bp_cluster_cache_t;
struct bp_cluster_header_log_t;
struct bp_cluster_t;
struct bp_memory_report_t;
struct bp_cluster_table_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct bp_vuridodid_engine_t;
struct error_stack_t;
struct log_t;
struct quarantine_t;

enum : uint32_t {
  BP_CLUSTER_CACHE_MAGIC1 = 0xD732BACFu,
  BP_CLUSTER_CACHE_MAGIC2 = 0xE79AD5EEu,
  BP_CLUSTER_CACHE_MAGIC1_DEAD = 0x28CD4530u,
  BP_CLUSTER_CACHE_MAGIC2_DEAD = 0x18652A11u,
};

// Check-out flags.
enum : uint32_t {
  BP_CLUSTER_CACHE_BODY = 0x01,        // the cluster comes back complete
  BP_CLUSTER_CACHE_ONLY = 0x02,        // an uncached cluster is not read
  BP_CLUSTER_CACHE_NO_AGING = 0x04,    // a hit is not moved up
  BP_CLUSTER_CACHE_REFERENCED = 0x08,  // the cache index learns referenced blocklets only
  BP_CLUSTER_CACHE_REREAD = 0x10,      // a cached copy is written, dropped and read again
  BP_CLUSTER_CACHE_TRY = 0x20,         // a locked cluster gives neither cluster nor error
};

// directory ends in "/". Borrowed: log, statistics, states, settings.
error_stack_t *bp_cluster_cache_create(bp_cluster_cache_t **out, log_t *log, bp_statistics_t *statistics,
                                       bp_states_t *states, const char *directory, bp_settings_t *settings,
                                       bool open_now);
error_stack_t *bp_cluster_cache_open(bp_cluster_cache_t *cache, log_t *log);
bool bp_cluster_cache_is_open(bp_cluster_cache_t *cache);
// Writes everything, waits for the queue, closes what it owns and frees
// the cache (also when never opened). The first error.
error_stack_t *bp_cluster_cache_close(bp_cluster_cache_t *cache, log_t *log);
void bp_cluster_cache_check(const bp_cluster_cache_t *cache);

// The integrity run's view of clusters: whether a cluster must be verified
// at check-out, and the stamp a verified cluster gets. Null members (the
// default): nothing is verified at check-out and nothing stamped.
struct bp_cluster_cache_integrity_t {
  void *context;
  bool (*check_cluster)(void *context, const bp_cluster_t *cluster);
  void (*stamp_cluster)(void *context, bp_cluster_t *cluster);
};
// Before the first check-out. Borrowed: quarantine (null: no corruption
// forensics are kept).
void bp_cluster_cache_set_integrity(bp_cluster_cache_t *cache, const bp_cluster_cache_integrity_t *integrity,
                                    quarantine_t *quarantine);

error_stack_t *bp_cluster_cache_check_out(bp_cluster_cache_t *cache, log_t *log, uint32_t number, uint32_t flags,
                                          bp_cluster_t **out);
// With a budget (null: none), an uncached cluster is read only when the
// budget grants a header read or the header cache is full, and the read is
// charged; a refusal counts BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ and,
// like a missing header, gives neither cluster nor error.
error_stack_t *bp_cluster_cache_check_out_budgeted(bp_cluster_cache_t *cache, log_t *log, bp_blob_budget_t *budget,
                                                   uint32_t number, uint32_t flags, bp_cluster_t **out);
error_stack_t *bp_cluster_cache_check_in(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster);
// For a checked-out cluster.
error_stack_t *bp_cluster_cache_load_body(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster);
error_stack_t *bp_cluster_cache_release_body(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster);
// Blocklets of a checked-out cluster: from its body when complete, else
// through its blocklet cache, missing ranges read in gap-merged runs of
// whole transfer blocks. A compacted blocklet is code 6.
error_stack_t *bp_cluster_cache_read_blocklets(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                               uint64_t must_decompress, bp_cluster_context_t *context,
                                               bp_cluster_read_request_t *requests, uint32_t count);
// The same by one of several threads reading the cluster at once (see
// bp_cluster_read_blocklets_shared): from the body when complete, else the
// span of the requests read into a buffer of the call's own, charged to the
// body budget while it is held. Nothing of the cluster is written; a
// failure is the caller's to read again alone.
error_stack_t *bp_cluster_cache_read_blocklets_shared(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                                      uint64_t must_decompress, bp_cluster_context_t *context,
                                                      bp_cluster_read_request_t *requests, uint32_t count);

// Compacts a checked-out cluster whose unreferenced blocklets were left
// (flag "Skipped compaction"): an unreferenced tail of an unmodified body
// is cut by a queued truncate; otherwise the body is built from its
// referenced blocklets only and compacted in memory. freed: bytes dropped.
// State 36 set: code 17.
error_stack_t *bp_cluster_cache_compact(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                        uint64_t *freed);
// Verifies a checked-out cluster (its body loaded), after queueing the
// delete of its temporary body. A finding (code 6) is not returned but
// sets corrupt; with or without one the cluster is stamped.
error_stack_t *bp_cluster_cache_verify_cluster(bp_cluster_cache_t *cache, log_t *log, bp_cluster_context_t *output,
                                               bp_cluster_t *cluster, bool decompress, bool *corrupt);
error_stack_t *bp_cluster_cache_delete_temp_body(bp_cluster_cache_t *cache, log_t *log, uint32_t number);
// End of the deleted-bytes and deleted-clusters recounts (states 28 and 29,
// counted at each cluster's first check-out); the bitmap goes with both.
void bp_cluster_cache_end_deleted_bytes_upgrade(bp_cluster_cache_t *cache);
void bp_cluster_cache_end_deleted_clusters_upgrade(bp_cluster_cache_t *cache);
bool bp_cluster_cache_upgrade_pending(bp_cluster_cache_t *cache);

// Writes the clusters, waits for their writes, flushes the header log and
// pays the body tree's owed directory sync.
error_stack_t *bp_cluster_cache_flush_clusters(bp_cluster_cache_t *cache, log_t *log,
                                               const std::vector<uint32_t> &numbers);
// Queues a write of a checked-out cluster's body, up to its last whole
// block, when at least min_bytes of it were never written: no header and
// nothing marked clean (a body ahead of its header is what a kill between
// the two leaves), so its flush still writes both, but only from where
// this write ended. Skipped while a write of the cluster is queued.
error_stack_t *bp_cluster_cache_write_ahead(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                            uint64_t min_bytes);
// Every modified cluster not checked out.
error_stack_t *bp_cluster_cache_flush_modified(bp_cluster_cache_t *cache, log_t *log);
// Until the queue is idle; its latched error.
error_stack_t *bp_cluster_cache_flush_queue(bp_cluster_cache_t *cache, log_t *log);
error_stack_t *bp_cluster_cache_evict_clean(bp_cluster_cache_t *cache, log_t *log);
// Applies a changed ClusterHeaderCacheSize: evicts unlocked clusters past
// the new capacity and resizes the pool and the cache index.
error_stack_t *bp_cluster_cache_update_size(bp_cluster_cache_t *cache, log_t *log);

// Closed: true. Checked out, modified in the cache or queued: false.
bool bp_cluster_cache_is_quiescent(bp_cluster_cache_t *cache, uint32_t number);
bool bp_cluster_cache_queue_pending(bp_cluster_cache_t *cache);
// Cached clusters (0 when closed); the pool's objects; whether the cache
// index filled.
uint64_t bp_cluster_cache_get_counts(bp_cluster_cache_t *cache, uint64_t *pool_count, bool *index_full);
uint64_t bp_cluster_cache_body_bytes(bp_cluster_cache_t *cache);
uint64_t bp_cluster_cache_capacity(bp_cluster_cache_t *cache);
// Adds the cache's memory to words 7 to 13 of the report (opens lazily;
// nothing when the open fails).
void bp_cluster_cache_get_statistics(bp_cluster_cache_t *cache, log_t *log, bp_memory_report_t *record);
// Fills the engine table's cluster-cache members.
void bp_cluster_cache_fill_engine_table(bp_vuridodid_engine_t *table);

// Open lazily; null when the open fails (its error logged and freed).
bp_cluster_allocator_t *bp_cluster_cache_get_allocator(bp_cluster_cache_t *cache, log_t *log);
bp_cluster_header_log_t *bp_cluster_cache_get_header_log(bp_cluster_cache_t *cache, log_t *log);
bp_cluster_body_tree_t *bp_cluster_cache_get_body_tree(bp_cluster_cache_t *cache, log_t *log);
bp_cluster_table_t *bp_cluster_cache_get_table(bp_cluster_cache_t *cache, log_t *log);
uint32_t bp_cluster_cache_get_highest_cluster(bp_cluster_cache_t *cache, log_t *log);
uint32_t bp_cluster_cache_get_cluster_total(bp_cluster_cache_t *cache, log_t *log);
// A cluster the creator made (not above the highest, not a hole); a check-out
// of any other number makes a new cluster.
bool bp_cluster_cache_cluster_exists(bp_cluster_cache_t *cache, log_t *log, uint32_t number);
uint64_t bp_cluster_cache_index_entries(bp_cluster_cache_t *cache);
// The quarantine given with the integrity hooks (null: none).
quarantine_t *bp_cluster_cache_get_quarantine(bp_cluster_cache_t *cache);
uint32_t bp_cluster_cache_lookup_index(bp_cluster_cache_t *cache, const bp_blocklet_hash_t *hash,
                                       std::vector<uint32_t> *numbers);

// Sizing rules shared with the code around the cache.
uint32_t bp_cluster_cache_header_capacity(const bp_settings_t *settings, bp_states_t *states);
bool bp_cluster_cache_index_wanted(const bp_settings_t *settings);
uint64_t bp_cluster_cache_body_slots(const bp_settings_t *settings, uint64_t *remainder);
bool bp_cluster_cache_compact_setting_changed(const bp_settings_t *settings, bp_states_t *states);
