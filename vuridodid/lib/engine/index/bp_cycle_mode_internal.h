// What the cycle-mode files share; not for other callers.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

extern const bp_cycle_mode_ops_t bp_disk_cycle_ops;
extern const bp_cycle_mode_ops_t bp_extended_cycle_ops;
extern const bp_cycle_mode_ops_t bp_hybrid_cycle_ops;
extern const bp_cycle_mode_ops_t bp_memory_cycle_ops;
extern const bp_cycle_mode_ops_t bp_compact_cycle_ops;

// The in-memory search over count contiguous buckets from the home bucket
// of prefix: the match function is asked for each candidate (none: nothing
// matches); a bucket that is not full ends the search. context names the
// bucket where a new entry for prefix belongs (the home bucket when every
// bucket was full). With sift method 6 a match moves to the back of its
// bucket. No statistics.
error_stack_t *bp_cycle_mode_search(const bp_cycle_env_t *env, bp_cycle_bucket_t *buckets,
                                    uint32_t count, const uint8_t *hash, uint64_t prefix,
                                    bp_index_match_fn match, void *argument, bool *matched,
                                    uint32_t *cluster, bp_cycle_lookup_context_t *context);

// The second-stage lookup of modes whose first stage already answered:
// not matched, no search.
error_stack_t *bp_cycle_mode_no_disk_lookup(const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                                            const bp_cycle_budget_t *budget, const uint8_t *hash,
                                            uint64_t prefix, bp_index_match_fn match,
                                            void *argument, bool *matched, uint32_t *cluster,
                                            bp_cycle_lookup_context_t *context,
                                            bp_cycle_bucket_t *bucket);

// What modes whose lookup is complete answer in memory: ops->lookup
// without a budget, FOUND when matched, else ABSENT.
error_stack_t *bp_cycle_mode_answer(const bp_cycle_mode_ops_t *ops, const bp_cycle_env_t *env,
                                    bp_cycle_slot_t *slot, const uint8_t *hash, uint64_t prefix,
                                    bp_index_match_fn match, void *argument, uint32_t *state,
                                    uint32_t *cluster, bp_cycle_lookup_context_t *context,
                                    bp_cycle_bucket_t *bucket);

// An insert without a lookup: ops->lookup with neither budget nor match
// function finds the bucket, then ops->insert_at. A lookup error is
// returned, or fatal for modes that cannot have one (in_memory).
error_stack_t *bp_cycle_mode_insert(const bp_cycle_mode_ops_t *ops, const bp_cycle_env_t *env,
                                    bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                                    bp_cycle_bucket_t *bucket, bool in_memory);

// Bucket i of a run of contiguous 512-byte buckets.
inline bp_cycle_bucket_t *bp_cycle_mode_bucket(bp_cycle_bucket_t *buckets, uint32_t i) {
  return reinterpret_cast<bp_cycle_bucket_t *>(reinterpret_cast<uint8_t *>(buckets) +
                                               uint64_t{BP_CYCLE_BUCKET_SIZE} * i);
}

// The cycle's pending changes from the environment's disk cache (an empty
// record without one), left valid there: they stay in the file until the
// cycle is written with them (bp_cycle_mode_write) or a hybrid write cache
// holding them is saved over them, so a stop in between loses nothing. The
// caller finalises the record.
error_stack_t *bp_cycle_mode_load_pending(const bp_cycle_env_t *env, uint32_t number,
                                          bp_disk_cache_cycle_t *record);

// Writes a whole cycle, then retires its disk cache record, which the
// image now holds.
error_stack_t *bp_cycle_mode_write(const bp_cycle_env_t *env, bp_cycle_t *image);

// A new image of cycle number: a copy of image, or read from disk (freed
// again on error).
error_stack_t *bp_cycle_mode_image(const bp_cycle_env_t *env, uint32_t number,
                                   const bp_cycle_t *image, bp_cycle_t **out);
