// The table of cycle modes and what the modes share (see bp_cycle_mode.h).
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode_internal.h"

// Finds the operations table for a mode number and holds the steps that modes can share: searching
// buckets in memory, inserting by lookup and then insert_at, loading pending changes, and reading
// or writing a cycle image. The shared insert and the in-memory answer call back through the table
// they are given, so each mode supplies its own lookup. Errors go back to the caller as they are.
const bp_cycle_mode_ops_t *bp_cycle_mode_ops(uint32_t mode) {
  // Indexed by mode number, so the order must follow the mode constants; a new mode needs its
  // entry at the matching place.
  static const bp_cycle_mode_ops_t *const kModes[BP_CYCLE_MODE_COUNT] = {
      &bp_disk_cycle_ops, &bp_hybrid_cycle_ops, &bp_memory_cycle_ops, &bp_compact_cycle_ops,
      &bp_extended_cycle_ops};
  return mode < BP_CYCLE_MODE_COUNT ? kModes[mode] : nullptr;
}

// Probes from the home bucket onward and leaves in context the bucket where it stopped, which a
// following insert uses. A null match skips the comparison, so the call just finds that place.
error_stack_t *bp_cycle_mode_search(const bp_cycle_env_t *env, bp_cycle_bucket_t *buckets, uint32_t count,
                                    const uint8_t *hash, uint64_t prefix, bp_index_match_fn match, void *argument,
                                    bool *matched, uint32_t *cluster, bp_cycle_lookup_context_t *context) {
  *matched = false;
  *cluster = 0;
  uint32_t home = bp_cycle_home_bucket_of(count, prefix);
  uint32_t i = home;
  // Counting the visits ends the search after one round when every bucket is full.
  for (uint32_t visited = 0; visited < count; visited++) {
    context->bucket = i;
    bp_cycle_bucket_t *b = bp_cycle_mode_bucket(buckets, i);
    uint32_t n = bp_cycle_bucket_entry_count(b);
    // Several entries may share a prefix, so after a refused candidate the scan goes on at k + 1.
    for (uint32_t k = bp_cycle_bucket_find_prefix(b, prefix, 0); match != nullptr && k < n;
         k = bp_cycle_bucket_find_prefix(b, prefix, k + 1)) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(b, k);
      bool found = false;
      // An equal prefix is only a candidate; the callback decides whether the cluster really holds
      // the hash.
      error_stack_t *err = match(argument, env->log, hash, e.cluster, &found);
      if (err != nullptr) return err;
      if (!found) continue;
      *matched = true;
      *cluster = e.cluster;
      // Sift method 6 keeps each bucket in least-recently-used order.
      if (bp_settings_get(env->settings, BP_SETTING_INDEX_SIFT_METHOD) == 6) bp_cycle_bucket_move_to_back(b, k);
      return nullptr;
    }
    // Entries spill into the next bucket only when one is full, so room here proves that nothing
    // lies further on. With a full home bucket and 10 of 42 entries in the next, the search stops
    // at that second bucket.
    if (n < BP_CYCLE_BUCKET_ENTRIES) return nullptr;
    i = bp_cycle_next_bucket_of(count, i);
  }
  // No bucket has room and nothing matched, so the context points back to the home bucket.
  context->bucket = home;
  return nullptr;
}

// For modes whose memory lookup is already complete: there is nothing more to find, so it reports
// no match without any I/O.
error_stack_t *bp_cycle_mode_no_disk_lookup(const bp_cycle_env_t *, bp_cycle_slot_t *, const bp_cycle_budget_t *,
                                            const uint8_t *, uint64_t, bp_index_match_fn, void *, bool *matched,
                                            uint32_t *cluster, bp_cycle_lookup_context_t *, bp_cycle_bucket_t *) {
  *matched = false;
  *cluster = 0;
  return nullptr;
}

// Turns a full lookup into the in-memory answer, so the state is never UNKNOWN. On error the state
// may read ABSENT, so the error must be tested first.
error_stack_t *bp_cycle_mode_answer(const bp_cycle_mode_ops_t *ops, const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                                    const uint8_t *hash, uint64_t prefix, bp_index_match_fn match, void *argument,
                                    uint32_t *state, uint32_t *cluster, bp_cycle_lookup_context_t *context,
                                    bp_cycle_bucket_t *bucket) {
  bool matched = false;
  error_stack_t *e = ops->lookup(env, slot, nullptr, hash, prefix, match, argument, &matched, cluster, context, bucket);
  *state = matched ? BP_CYCLE_LOOKUP_FOUND : BP_CYCLE_LOOKUP_ABSENT;
  return e;
}

error_stack_t *bp_cycle_mode_insert(const bp_cycle_mode_ops_t *ops, const bp_cycle_env_t *env, bp_cycle_slot_t *slot,
                                    uint32_t cluster, uint64_t prefix, bp_cycle_bucket_t *bucket, bool in_memory) {
  bp_cycle_lookup_context_t context{prefix, 0};
  bool matched = false;
  uint32_t found = 0;
  // With no hash and no match callback, this lookup serves only to fill the context for insert_at.
  error_stack_t *e = ops->lookup(env, slot, nullptr, nullptr, prefix, nullptr, nullptr, &matched, &found, &context,
                                 bucket);
  // A mode that passes in_memory promises a lookup that cannot fail; for the others the error is
  // returned before anything is inserted.
  RS_ASSERT(e == nullptr || !in_memory, "An error shouldn't occur here!");
  if (e != nullptr) return e;
  return ops->insert_at(env, slot, &context, cluster, prefix, bucket);
}

error_stack_t *bp_cycle_mode_load_pending(const bp_cycle_env_t *env, uint32_t number, bp_disk_cache_cycle_t *record) {
  // Without a disk cache nothing can be pending, so the caller gets a record created with size
  // argument 0.
  if (env->disk_cache == nullptr) {
    bp_disk_cache_cycle_create(record, 0);
    return nullptr;
  }
  bp_index_disk_cache_cycle_t expect{};
  env->expect(env->expect_context, number, &expect);
  return bp_index_disk_cache_load_cycle(env->disk_cache, env->log, number, expect, true, record);
}

error_stack_t *bp_cycle_mode_write(const bp_cycle_env_t *env, bp_cycle_t *image) {
  error_stack_t *e = bp_cycle_write(env->data, env->log, env->statistics, image);
  // The cycle is retired from the disk cache only after its write succeeded; after a failed write
  // its pending entries must stay there.
  if (e != nullptr || env->disk_cache == nullptr) return e;
  return bp_index_disk_cache_retire_cycle(env->disk_cache, env->log, bp_cycle_get_number(image));
}

// On success the caller owns the new image and frees it with bp_cycle_free; the given image is
// copied, not taken.
error_stack_t *bp_cycle_mode_image(const bp_cycle_env_t *env, uint32_t number, const bp_cycle_t *image,
                                   bp_cycle_t **out) {
  *out = bp_cycle_create(env->settings, number, 0, 0);
  if (image != nullptr) {
    bp_cycle_copy(*out, image);
    return nullptr;
  }
  // Without an image to copy, the cycle is read from the data array; a failed read frees the new
  // image and leaves the output null.
  error_stack_t *e = bp_cycle_read(env->data, env->log, env->statistics, env->settings, *out, number);
  if (e != nullptr) {
    bp_cycle_free(*out);
    *out = nullptr;
  }
  return e;
}
