// bp_index_write_cache: a hybrid cycle's pending changes in memory: the
// entries added (slots 0 .. new - 1, in order) and deleted (the last
// deleted-count slots, the newest deletion first, growing down from the
// end) since the cycle was last written. Its capacity is drawn per cycle
// number, uniform in c .. 2c with c = floor(floor(S / 12) * 2 / 3), S the
// setting IndexCycleWriteCacheSize_, so caches of many cycles do not fill
// at once.
//
// Callers may rely on: lookups and deletions scan the slots up to the
// larger of the new count and the new count at the last reset, so entries
// just written out stay visible until additions overwrite them; no
// allocation after init. No lock: the cycle's lock holder alone uses it.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle.h"

struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_INDEX_WRITE_CACHE_MAGIC1 = 0xD300AA1Au,
  BP_INDEX_WRITE_CACHE_MAGIC2 = 0xB3F90417u,
};

struct bp_index_write_cache_t {
  uint32_t magic1;
  uint16_t capacity;
  uint16_t new_count;
  uint16_t deleted_count;
  uint16_t previous_new_count;
  bp_cycle_entry_t *slots;
  uint32_t magic2;
};

// Whether cluster holds the blocklet of hash (the caller's check).
typedef error_stack_t *(*bp_index_match_fn)(void *argument, log_t *log, const uint8_t *hash,
                                            uint32_t cluster, bool *found);

enum bp_index_write_cache_status_t {
  BP_INDEX_WRITE_CACHE_FOUND = 0,
  BP_INDEX_WRITE_CACHE_DELETED = 1,
  BP_INDEX_WRITE_CACHE_UNKNOWN = 2,
};

uint16_t bp_index_write_cache_max_capacity(const bp_settings_t *settings);
void bp_index_write_cache_init(bp_index_write_cache_t *cache, const bp_settings_t *settings,
                               uint32_t cycle);
uint32_t bp_index_write_cache_check(const bp_index_write_cache_t *cache);
void bp_index_write_cache_destroy(bp_index_write_cache_t *cache);
void bp_index_write_cache_reset(bp_index_write_cache_t *cache);
bool bp_index_write_cache_fits(const bp_index_write_cache_t *cache, uint32_t n);
bool bp_index_write_cache_is_full(const bp_index_write_cache_t *cache);
uint16_t bp_index_write_cache_get_count(const bp_index_write_cache_t *cache);
uint16_t bp_index_write_cache_get_new_count(const bp_index_write_cache_t *cache);
uint16_t bp_index_write_cache_get_deleted_count(const bp_index_write_cache_t *cache);
// The first new / deleted entry (each run contiguous), null when none.
const bp_cycle_entry_t *bp_index_write_cache_get_new(const bp_index_write_cache_t *cache);
const bp_cycle_entry_t *bp_index_write_cache_get_deleted(const bp_index_write_cache_t *cache);
bool bp_index_write_cache_is_deleted(const bp_index_write_cache_t *cache, uint32_t cluster,
                                     uint64_t prefix);
void bp_index_write_cache_add(bp_index_write_cache_t *cache, uint32_t cluster, uint64_t prefix);
void bp_index_write_cache_delete(bp_index_write_cache_t *cache, uint32_t cluster,
                                 uint64_t prefix);
error_stack_t *bp_index_write_cache_match(bp_index_write_cache_t *cache, log_t *log,
                                          uint64_t prefix, const uint8_t *hash,
                                          bp_index_match_fn match, void *argument,
                                          bp_statistics_t *statistics,
                                          bp_index_write_cache_status_t *status,
                                          uint32_t *cluster);
