// bp_cycle_lock: the caller's handle on one index cycle it holds
// exclusively: the locked cycle cache entry, the lookup context of the last
// lookup (which the insert after it reads), the stale entries found while
// matching (deleted from the index at unlock unless an insert revives them)
// and one 512-byte bucket from the index's pool for the disk-based modes.
//
// Callers may rely on: a zero-filled or cleared record tests unlocked; only
// the index fills (init) and clears a record; the record owns no mutex
// (the cycle's mutex is the index cache's). One thread uses a record.
#pragma once

#include <cstdint>
#include <vector>

#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

struct bp_cycle_cache_t;

enum : uint32_t {
  BP_CYCLE_LOCK_MAGIC1 = 0x9EA1ED42u,
  BP_CYCLE_LOCK_MAGIC2 = 0xE2CA258Bu,
  BP_CYCLE_LOCK_CLEARED1 = 0x615E12BDu,
  BP_CYCLE_LOCK_CLEARED2 = 0x1D35DA74u,
};

struct bp_cycle_lock_t {
  uint32_t magic1;
  bp_cycle_cache_t *cycle;
  bp_cycle_lookup_context_t context;
  std::vector<bp_cycle_entry_t> *stale;  // made on the first addition
  bp_cycle_bucket_t *bucket;             // from the index's pool
  uint32_t magic2;
};

// The index's prefix of a hash: its first 8 bytes, little-endian.
uint64_t bp_cycle_lock_prefix(const uint8_t *hash);

void bp_cycle_lock_init(bp_cycle_lock_t *lock, bp_cycle_cache_t *cycle);
bool bp_cycle_lock_is_locked(const bp_cycle_lock_t *lock);
void bp_cycle_lock_check(const bp_cycle_lock_t *lock);
void bp_cycle_lock_clear(bp_cycle_lock_t *lock);
bp_cycle_cache_t *bp_cycle_lock_get_cycle(const bp_cycle_lock_t *lock);
uint32_t bp_cycle_lock_get_cycle_number(const bp_cycle_lock_t *lock);
bp_cycle_lookup_context_t *bp_cycle_lock_get_context(bp_cycle_lock_t *lock);
void bp_cycle_lock_set_bucket(bp_cycle_lock_t *lock, bp_cycle_bucket_t *bucket);
bp_cycle_bucket_t *bp_cycle_lock_get_bucket(const bp_cycle_lock_t *lock);
const std::vector<bp_cycle_entry_t> *bp_cycle_lock_get_stale(const bp_cycle_lock_t *lock);
void bp_cycle_lock_add_stale(bp_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster);
bool bp_cycle_lock_has_stale(const bp_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster);
void bp_cycle_lock_remove_stale(bp_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster);
