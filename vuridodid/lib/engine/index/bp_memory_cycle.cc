// The Memory cycle mode: the whole cycle image stays resident and is the
// authoritative copy; it reaches disk only at check-in and flush, so the
// disk cache's pending changes folded in at load are on disk only after the
// next of those. Lookups read nothing.
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode_internal.h"
#include "vuridodid/lib/engine/index/bp_disk_cache_cycle.h"

namespace {

// The assertion catches any use before load or after unload. add_memory, which may meet an
// unloaded slot, tests the pointer itself.
bp_cycle_t *resident(const bp_cycle_slot_t *slot) {
  RS_ASSERT(slot->data != nullptr, "Not loaded.");
  return static_cast<bp_cycle_t *>(slot->data);
}

bp_cycle_bucket_t *buckets_of(bp_cycle_t *c) { return bp_cycle_get_bucket(c, 0); }

// Builds the image first, then folds in the pending changes, and sets slot->data last, so a load
// that fails halfway leaves the slot's data untouched. Until then the image belongs to this
// function, which frees it if the pending changes cannot be read.
error_stack_t *load(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_t *image) {
  bp_cycle_t *c = nullptr;
  error_stack_t *e = bp_cycle_mode_image(env, slot->number, image, &c);
  if (e != nullptr) return e;
  bp_disk_cache_cycle_t pending;
  e = bp_cycle_mode_load_pending(env, slot->number, &pending);
  if (e != nullptr) {
    bp_cycle_free(c);
    return e;
  }
  bp_disk_cache_cycle_apply_to_cycle(&pending, env->log, c);
  bp_disk_cache_cycle_finalise(&pending);
  // Counted after the pending changes are applied, so the count covers them too.
  slot->entry_count = bp_cycle_count_entries(c);
  slot->data = c;
  return nullptr;
}

// The budget and the spare bucket go unused, as the buckets are already in memory.
error_stack_t *lookup(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_budget_t *, const uint8_t *hash,
                      uint64_t prefix, bp_index_match_fn match, void *argument, bool *matched, uint32_t *cluster,
                      bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *) {
  bp_cycle_t *c = resident(slot);
  return bp_cycle_mode_search(env, buckets_of(c), bp_cycle_get_bucket_count(c), hash, prefix, match, argument,
                              matched, cluster, context);
}

error_stack_t *lookup_in_memory(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const uint8_t *hash,
                                uint64_t prefix, bp_index_match_fn match, void *argument, uint32_t *state,
                                uint32_t *cluster, bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket) {
  return bp_cycle_mode_answer(&bp_memory_cycle_ops, env, slot, hash, prefix, match, argument, state, cluster, context, bucket);
}

// Places the entry in the bucket whose number the context carries, so the context must come from a
// lookup of this same cycle.
error_stack_t *insert_at(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_lookup_context_t *context,
                         uint32_t cluster, uint64_t prefix, bp_cycle_bucket_t *) {
  bp_cycle_t *c = resident(slot);
  RS_ASSERT(context->bucket < bp_cycle_get_bucket_count(c), "Bucket number too high.");
  bp_cycle_bucket_place(bp_cycle_get_bucket(c, context->bucket), env->log, cluster, prefix);
  slot->entry_count++;
  return nullptr;
}

error_stack_t *insert(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                      bp_cycle_bucket_t *bucket) {
  return bp_cycle_mode_insert(&bp_memory_cycle_ops, env, slot, cluster, prefix, bucket, true);
}

// The count drops only when an entry was really deleted, and the test against zero keeps it from
// going below zero.
error_stack_t *remove(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                      bp_cycle_bucket_t *, bool warn) {
  if (bp_cycle_delete(resident(slot), env->log, cluster, prefix, warn) && slot->entry_count > 0) slot->entry_count--;
  return nullptr;
}

// Hands out the resident image itself, not a copy: what the holder changes is seen by lookups at
// once, and check_in accepts only this same pointer.
error_stack_t *check_out(const bp_cycle_env_t *, bp_cycle_slot_t *slot, bp_cycle_t **out) {
  *out = resident(slot);
  return nullptr;
}

error_stack_t *check_in(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *image) {
  RS_ASSERT(image == resident(slot), "Attempting to put wrong index cycle.");
  // The holder may have changed entries directly in the image, past insert_at and remove, so the
  // count is taken afresh.
  slot->entry_count = bp_cycle_count_entries(image);
  return bp_cycle_mode_write(env, image);
}

error_stack_t *flush(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_index_disk_cache_t *) {
  return bp_cycle_mode_write(env, resident(slot));
}

error_stack_t *flush_into(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *) {
  return bp_cycle_mode_write(env, resident(slot));
}

// Frees the image without writing it, so changes made since the last check_in or flush are lost
// unless the caller flushes first.
void unload(const bp_cycle_env_t *, bp_cycle_slot_t *slot) {
  bp_cycle_free(resident(slot));
  slot->data = nullptr;
}

void add_memory(const bp_cycle_env_t *env, const bp_cycle_slot_t *slot, bp_cycle_memory_t *m) {
  if (slot->data == nullptr) return;
  uint64_t size = bp_cycle_size(env->settings);
  // A loaded cycle is charged at the full size the settings give, however few entries it holds.
  m->total += size;
  m->memory_cycles += size;
}

}  // namespace

const bp_cycle_mode_ops_t bp_memory_cycle_ops = {
    BP_CYCLE_MODE_MEMORY, "Memory", load,      lookup,   lookup_in_memory, bp_cycle_mode_no_disk_lookup,
    insert_at,            insert,   remove,    check_out, check_in,        flush,
    flush_into,           unload,   add_memory};
