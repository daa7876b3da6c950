// bp_index_cache: the blocklet index's table of cycles in memory: one
// cycle cache entry per cycle, each in one of the five cache modes, the
// pool of cycle mutexes (cycle k takes mutex k mod IndexMutexCount_), the
// count of cycles per mode, and the roll-over that, when memory runs low,
// moves cycles one at a time to a cheaper mode (Memory or Compact to
// Hybrid, Hybrid to Disk) and logs why once per step.
//
// Callers may rely on: the new-cycle mode only moves down that order;
// locking a cycle finds it without the cache mutex, taking that only
// while a roll-over pass runs or a message waits, and never while waiting
// for the cycle; the roll-over only tries cycle mutexes and
// sleeps between its passes without the cache mutex, so lock requests go
// on meanwhile. A thread holding a cycle may take the cache mutex, never
// the reverse. Roll-overs are serialised among themselves.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle_cache.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

struct bp_index_cache_t;
struct bp_memory_report_t;

enum : uint32_t {
  BP_INDEX_CACHE_MAGIC1 = 0xD8F12032u,
  BP_INDEX_CACHE_MAGIC2 = 0xE2840497u,
};

// The pause between roll-over passes (tests give their own).
struct bp_index_cache_sleep_t {
  void (*sleep_ms)(void *context, uint32_t milliseconds);
  void *context;
};

// env: the cycles' world (its log is the cache's own log context).
error_stack_t *bp_index_cache_create(const bp_cycle_env_t &env, uint32_t mode,
                                     bp_index_cache_t **out);
void bp_index_cache_destroy(bp_index_cache_t *cache);
void bp_index_cache_check(const bp_index_cache_t *cache);
void bp_index_cache_set_sleep(bp_index_cache_t *cache, const bp_index_cache_sleep_t &sleep);
const bp_cycle_env_t *bp_index_cache_env(const bp_index_cache_t *cache);
// After the index reopened its data array (a reorder).
void bp_index_cache_set_data(bp_index_cache_t *cache, disk_array_t *data);

// Appends the next cycle in the new-cycle mode, loaded from image when
// load is set (image null: from disk); the entry stays also when the load
// fails, whose error is returned.
error_stack_t *bp_index_cache_add_cycle(bp_index_cache_t *cache, uint64_t entries,
                                        uint64_t threshold, bool load, const bp_cycle_t *image);
void bp_index_cache_remove_last_cycle(bp_index_cache_t *cache);
uint32_t bp_index_cache_get_cycle_count(bp_index_cache_t *cache);

// A hint before locking cycle k for prefix (bp_cycle_cache_prefetch).
void bp_index_cache_prefetch(bp_index_cache_t *cache, uint32_t k, uint64_t prefix);
bp_cycle_cache_t *bp_index_cache_lock_cycle(bp_index_cache_t *cache, uint32_t k);
bp_cycle_cache_t *bp_index_cache_try_lock_cycle(bp_index_cache_t *cache, uint32_t k);
void bp_index_cache_unlock_cycle(bp_index_cache_t *cache, bp_cycle_cache_t *entry);

uint32_t bp_index_cache_get_mode(bp_index_cache_t *cache);
int32_t bp_index_cache_get_mode_cycle_count(bp_index_cache_t *cache, uint32_t mode);
bool bp_index_cache_roll_mode(bp_index_cache_t *cache);
void bp_index_cache_get_statistics(bp_index_cache_t *cache, bp_memory_report_t *record);

// The roll-over's Notice, worded by the memory service's last failure
// (status as the memory service keeps it: a success clears it, so the
// roll-over reads it as it starts and logs it later).
uint32_t bp_index_memory_status(void);
void bp_index_log_roll_over(log_t *log, const char *from, const char *to, uint32_t status);
