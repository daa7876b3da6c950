// bp_cycle_cache: one index cycle's entry in the index cache: its number,
// entry count, split threshold and cache mode, the mode's in-memory state,
// and the loaded and checked-out flags; every operation on the cycle is
// sent to its mode's table (bp_cycle_mode.h) from here, loading the mode's
// state first when it is not loaded. Also the cycle iterator, which hands
// out the cycles of a range through a large read buffer.
//
// Callers may rely on: while a cycle is checked out, flush, release,
// finalise and set_mode are fatal, so a mode change never tears the state
// under a caller's image; a failed load leaves the entry not loaded and the
// operation that needed it returns the error. No lock: the caller holds
// the cycle (cycle lock, or the index cache's roll-over with the pool mutex).
#pragma once

#include <atomic>
#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

struct buffered_disk_array_t;
struct error_stack_t;

enum : uint32_t {
  BP_CYCLE_CACHE_MAGIC1 = 0xD7790156u,
  BP_CYCLE_CACHE_MAGIC2 = 0xC213DB4Du,
  BP_CYCLE_CACHE_FREED1 = 0x2886FEA9u,
  BP_CYCLE_CACHE_FREED2 = 0x3DEC24B2u,
};

struct bp_cycle_cache_t {
  uint32_t magic1;
  bp_cycle_slot_t slot;  // number, entry count, split threshold, mode data
  uint8_t checked_out;
  uint32_t mode;
  uint8_t loaded;
  // The resident buckets of a loaded Memory or Compact cycle, their count
  // and the bytes of a bucket a scan reads, for a prefetch before the cycle
  // is locked; a hint only (it may name memory already freed), so it is
  // read without the lock.
  std::atomic<const uint8_t *> hint_buckets;
  std::atomic<uint32_t> hint_count;
  std::atomic<uint32_t> hint_bytes;
  uint32_t magic2;
};

bp_cycle_cache_t *bp_cycle_cache_create(uint32_t mode, uint32_t number, uint64_t entries,
                                        uint64_t threshold);
void bp_cycle_cache_init(bp_cycle_cache_t *c, uint32_t mode, uint32_t number, uint64_t entries,
                         uint64_t threshold);
void bp_cycle_cache_destroy(const bp_cycle_env_t *env, bp_cycle_cache_t *c);
void bp_cycle_cache_finalise(const bp_cycle_env_t *env, bp_cycle_cache_t *c);
void bp_cycle_cache_release(const bp_cycle_env_t *env, bp_cycle_cache_t *c);
void bp_cycle_cache_unload(const bp_cycle_env_t *env, bp_cycle_cache_t *c);
void bp_cycle_cache_set_mode(const bp_cycle_env_t *env, bp_cycle_cache_t *c, uint32_t mode);
void bp_cycle_cache_check(const bp_cycle_cache_t *c);

uint32_t bp_cycle_cache_get_number(const bp_cycle_cache_t *c);
bool bp_cycle_cache_is_checked_out(const bp_cycle_cache_t *c);
bool bp_cycle_cache_is_loaded(const bp_cycle_cache_t *c);
uint64_t bp_cycle_cache_get_entry_count(const bp_cycle_cache_t *c);
uint32_t bp_cycle_cache_get_mode(const bp_cycle_cache_t *c);
// Starts fetching the home bucket of prefix into the cache when the cycle
// is resident (Memory or Compact); needs no lock, reads nothing.
void bp_cycle_cache_prefetch(const bp_cycle_cache_t *c, uint64_t prefix);
// Whether the cycle's mode keeps its buckets on disk (a lock needs a bucket).
bool bp_cycle_cache_needs_bucket(const bp_cycle_cache_t *c);
void bp_cycle_cache_add_memory(const bp_cycle_env_t *env, const bp_cycle_cache_t *c,
                               bp_cycle_memory_t *memory);
// Whether a split or sift may run now: always, except for a loaded Hybrid
// cycle whose write cache is neither full nor nearly empty.
bool bp_cycle_cache_may_restructure(const bp_cycle_cache_t *c);

error_stack_t *bp_cycle_cache_load(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                   const bp_cycle_t *image);
error_stack_t *bp_cycle_cache_ensure_loaded(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                            const bp_cycle_t *image);

error_stack_t *bp_cycle_cache_lookup(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                     const bp_cycle_budget_t *budget, const uint8_t *hash,
                                     uint64_t prefix, bp_index_match_fn match, void *argument,
                                     bool *matched, uint32_t *cluster,
                                     bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket);
error_stack_t *bp_cycle_cache_lookup_in_memory(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                               const uint8_t *hash, uint64_t prefix,
                                               bp_index_match_fn match, void *argument,
                                               uint32_t *state, uint32_t *cluster,
                                               bp_cycle_lookup_context_t *context,
                                               bp_cycle_bucket_t *bucket);
error_stack_t *bp_cycle_cache_lookup_on_disk(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                             const bp_cycle_budget_t *budget, const uint8_t *hash,
                                             uint64_t prefix, bp_index_match_fn match,
                                             void *argument, bool *matched, uint32_t *cluster,
                                             bp_cycle_lookup_context_t *context,
                                             bp_cycle_bucket_t *bucket);
error_stack_t *bp_cycle_cache_insert_at(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                        bp_cycle_lookup_context_t *context, uint32_t cluster,
                                        uint64_t prefix, bp_cycle_bucket_t *bucket);
error_stack_t *bp_cycle_cache_insert(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                     uint32_t cluster, uint64_t prefix, bp_cycle_bucket_t *bucket);
error_stack_t *bp_cycle_cache_delete(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                     uint32_t cluster, uint64_t prefix, bp_cycle_bucket_t *bucket,
                                     bool warn);

error_stack_t *bp_cycle_cache_check_out(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                        bp_cycle_t **out);
// Takes image back, also on error.
error_stack_t *bp_cycle_cache_check_in(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                       bp_cycle_t *image);
error_stack_t *bp_cycle_cache_flush(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                    bp_index_disk_cache_t *disk_cache);
error_stack_t *bp_cycle_cache_flush_into(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                         bp_cycle_t *buffer);

// The cycle iterator over cycles first .. first + count - 1, per_load
// cycles read at a time through the data array's buffered view. The image
// handed out stays valid until the next call or the end.
struct bp_cycle_iterator_t;
bp_cycle_iterator_t *bp_cycle_iterator_create(buffered_disk_array_t *view, log_t *log,
                                              bp_statistics_t *statistics,
                                              const bp_settings_t *settings, uint32_t per_load,
                                              uint32_t first, uint32_t count);
// *out null: the iteration is over.
error_stack_t *bp_cycle_iterator_next(bp_cycle_iterator_t *it, bp_cycle_t **out);
void bp_cycle_iterator_destroy(bp_cycle_iterator_t *it);
