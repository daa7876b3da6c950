// bp_index: the blocklet index: for a blocklet hash, which clusters may
// hold the blocklet. Entries {u64 hash prefix, u32 cluster} live in the
// cycles of "index_data.dat"; the tree says which cycle owns a hash, the
// index cache holds each cycle in its cache mode, and every lookup, insert
// and delete runs under a cycle lock the caller takes from here. A cycle
// over its split threshold is split (the index grows by one cycle) or,
// when the index is at IndexMaxSize or the cycle cannot split, sifted.
//
// Callers may rely on: a lock on the cycle of a hash is on the cycle that
// owns it when the call returns (it retries, with a bounded back-off, as
// long as splits move the hash); an insert under a lock follows a lookup of
// the same hash under that lock; a lock's bucket comes from a pool of 1500,
// and a lock that finds the pool empty waits for one (logging "Index ran
// out of buckets.") up to a bound, then fails. Opening, loading, resizing
// and closing run while no other thread uses the index; everything else
// may run from many threads, each on the cycles it holds.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"

struct bp_index_t;
struct bp_index_cache_t;
struct bp_index_tree_t;
struct bp_memory_report_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct bp_vuridodid_engine_t;
struct error_stack_t;
struct log_t;
struct observe_t;

enum : uint32_t {
  BP_INDEX_MAGIC1 = 0xD45D5613u,
  BP_INDEX_MAGIC2 = 0xC4DD112Fu,
  BP_INDEX_BUCKETS = 1500,
};

// directory ends with its separator; mode 0 to 4 (the cache modes).
error_stack_t *bp_index_open(bp_statistics_t *statistics, bp_states_t *states,
                             const char *directory, const bp_settings_t *settings, uint32_t mode,
                             bp_index_t **out);
error_stack_t *bp_index_load(bp_index_t *index, log_t *log, uint64_t initial_size,
                             bool load_cycles, bool *created, observe_t *observe);
error_stack_t *bp_index_flush(bp_index_t *index, log_t *log);
// Saves and frees everything; a null index is a no-op.
error_stack_t *bp_index_close(bp_index_t *index, log_t *log);
error_stack_t *bp_index_load_cycles(bp_index_t *index, log_t *log);
// Waits, looking every 1000 ms, until every cycle is loaded; the
// cancellation error (10017) when the load's observe object cancels.
error_stack_t *bp_index_wait_loaded(bp_index_t *index);
error_stack_t *bp_index_resize(bp_index_t *index, log_t *log, uint64_t size);

void bp_index_lock_cycle(bp_index_t *index, log_t *log, const uint8_t *hash, bp_cycle_lock_t *lock);
bool bp_index_try_lock_cycle(bp_index_t *index, const uint8_t *hash, bp_cycle_lock_t *lock);
void bp_index_lock_cycle_number(bp_index_t *index, uint32_t k, bp_cycle_lock_t *lock);
bool bp_index_try_lock_cycle_number(bp_index_t *index, uint32_t k, bp_cycle_lock_t *lock);
void bp_index_unlock_cycle(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock);

// Under a lock. The match function says whether a candidate cluster holds
// the blocklet; found and cluster start at false and 0; status (of
// bp_index_match) is BP_CYCLE_LOOKUP_*, 2 meaning: ask bp_index_match_on_disk.
error_stack_t *bp_index_match_budgeted(bp_index_t *index, log_t *log,
                                       const bp_cycle_budget_t *budget, bp_cycle_lock_t *lock,
                                       const uint8_t *hash, bp_index_match_fn match,
                                       void *argument, bool *found, uint32_t *cluster);
error_stack_t *bp_index_match(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                              const uint8_t *hash, bp_index_match_fn match, void *argument,
                              uint32_t *status, uint32_t *cluster);
error_stack_t *bp_index_match_on_disk(bp_index_t *index, log_t *log,
                                      const bp_cycle_budget_t *budget, bp_cycle_lock_t *lock,
                                      const uint8_t *hash, bp_index_match_fn match,
                                      void *argument, bool *found, uint32_t *cluster);
error_stack_t *bp_index_insert_locked(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                                      uint32_t cluster, const uint8_t *hash);
error_stack_t *bp_index_add_entry_locked(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                                         uint32_t cluster, const uint8_t *hash);
error_stack_t *bp_index_delete_entry_locked(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                                            const uint8_t *hash, uint32_t cluster);
error_stack_t *bp_index_check_out_cycle(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                                        bp_cycle_t **image);
error_stack_t *bp_index_check_in_cycle(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                                       bp_cycle_t *image);
error_stack_t *bp_index_load_cycle_locked(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                                          const bp_cycle_t *image);
void bp_index_recount_locked(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                             bp_cycle_t *image);
error_stack_t *bp_index_repair_cycle_locked(bp_index_t *index, log_t *log, bp_cycle_lock_t *lock,
                                            uint32_t cluster_limit, bool *changed);

// Queries.
bool bp_index_is_excluded_hash(bp_index_t *index, const uint8_t *hash);
uint32_t bp_index_get_cycle_count(bp_index_t *index);
uint64_t bp_index_get_entry_count(bp_index_t *index);
uint64_t bp_index_get_bucket_count(bp_index_t *index);
uint64_t bp_index_get_size(bp_index_t *index);
bool bp_index_is_full(bp_index_t *index);
bool bp_index_is_complete(bp_index_t *index);
bool bp_index_is_loaded(bp_index_t *index);
uint64_t bp_index_get_disk_size(bp_index_t *index);
uint64_t bp_index_get_statistics(bp_index_t *index, bp_memory_report_t *record);
bp_index_tree_t *bp_index_get_tree(bp_index_t *index);
bp_index_cache_t *bp_index_get_cache(bp_index_t *index);
bool bp_index_roll_cache_mode(bp_index_t *index);
uint64_t bp_index_get_mode_cycle_count(bp_index_t *index, uint32_t mode);
uint32_t bp_index_get_cache_mode(bp_index_t *index);

// Fills the index members of the engine table.
void bp_index_fill_engine_table(bp_vuridodid_engine_t *table);
