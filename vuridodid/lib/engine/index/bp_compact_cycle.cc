// The Compact cycle mode (see bp_compact_cycle.h).
#include "vuridodid/lib/engine/index/bp_compact_cycle.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode_internal.h"
#include "vuridodid/lib/engine/index/bp_disk_cache_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_pages.h"

namespace {

// Keeps the entries of one index cycle in memory in a bucket array that is rebuilt larger or
// smaller as their number changes, and expands it into a full cycle image when the disk copy is
// written. load builds the record from the cycle's image plus its pending changes and stores it in
// slot->data, where the other table functions find it until unload frees it. Inserts pass through
// growth_checked_insert and removals through remove; both may call bp_compact_cycle_resize, which
// replaces the array, so bucket numbers and pointers taken before it no longer hold. The record's
// entry_count drives the thresholds, while the slot keeps its own count.
const uint32_t kFull = BP_CYCLE_BUCKET_ENTRIES;
const int32_t kInvalidArgument = 8;

// The slot must be loaded: the check asserts on a null record, so a call after unload stops here
// instead of reading freed buckets.
bp_compact_cycle_t *record_of(const bp_cycle_slot_t *slot) {
  auto *r = static_cast<bp_compact_cycle_t *>(slot->data);
  bp_compact_cycle_check(r);
  return r;
}

bp_cycle_bucket_t *bucket(bp_compact_cycle_t *r, uint32_t i) {
  RS_ASSERT(i < r->bucket_count, "Requested bucket larger than current number of buckets");
  return bp_cycle_mode_bucket(r->buckets, i);
}

// Buckets on their own 512-byte boundaries, as in a full cycle image: a
// lookup's home bucket is then eight cache lines on one page, not nine
// lines that may straddle two.
bp_cycle_bucket_t *new_array(uint32_t m, const char *failure) {
  // Widened to 64 bits before multiplying, so that a large m cannot wrap. The zero fill below is
  // what makes each bucket empty, since the count is part of the bucket.
  uint64_t bytes = uint64_t{m} * BP_CYCLE_BUCKET_SIZE;
  void *a = bp_index_pages_alloc_try(bytes);
  RS_ASSERT(a != nullptr, "%s", failure);
  std::memset(a, 0, bytes);
  return static_cast<bp_cycle_bucket_t *>(a);
}

// Keeps the thresholds in step with the bucket count but allocates nothing: the caller must pair
// it with an array of the same m buckets.
void set_size(bp_compact_cycle_t *r, uint32_t m) {
  r->bucket_count = m;
  bp_compact_cycle_thresholds(m, r->target, r->tolerance, &r->grow_threshold, &r->shrink_threshold);
}

// Declared ahead because it and growth_checked_insert call each other.
void probing_insert(bp_compact_cycle_t *r, log_t *log, uint32_t cluster, uint64_t prefix);

// Appends to bucket i, or resizes first and probes when the count has
// reached the grow threshold.
void growth_checked_insert(bp_compact_cycle_t *r, log_t *log, uint32_t i, uint32_t cluster, uint64_t prefix) {
  RS_ASSERT(r->entry_count < r->full_capacity, "Entry count too high");
  if (r->entry_count >= r->grow_threshold) {
    // A resize changes m and with it the home buckets, so i means nothing afterwards and the entry
    // has to probe again from its new home. The nested call finds the count below the threshold
    // and places the entry, so the recursion ends there.
    bp_compact_cycle_resize(r, log);
    if (r->entry_count < r->grow_threshold) {
      probing_insert(r, log, cluster, prefix);
      return;
    }
  }
  bp_cycle_bucket_place(bucket(r, i), log, cluster, prefix);
  r->entry_count++;
}

void probing_insert(bp_compact_cycle_t *r, log_t *log, uint32_t cluster, uint64_t prefix) {
  RS_ASSERT(cluster != 0, "Cluster none.");
  uint32_t home = bp_cycle_home_bucket_of(r->bucket_count, prefix);
  uint32_t i = home;
  for (uint32_t visited = 0; visited < r->bucket_count; visited++) {
    if (!bp_cycle_bucket_is_full(bucket(r, i))) {
      growth_checked_insert(r, log, i, cluster, prefix);
      return;
    }
    i = bp_cycle_next_bucket_of(r->bucket_count, i);
  }
  // With all buckets full the count has normally reached the grow threshold, so this call resizes
  // and probes again rather than placing the entry in its home bucket.
  growth_checked_insert(r, log, home, cluster, prefix);
}

// Re-inserts every entry of buckets (count of them) by probing.
void insert_all(bp_compact_cycle_t *r, log_t *log, bp_cycle_bucket_t *buckets, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    const bp_cycle_bucket_t *b = bp_cycle_mode_bucket(buckets, i);
    for (uint32_t k = 0; k < bp_cycle_bucket_entry_count(b); k++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(b, k);
      // A zero cluster inside the count marks a cleared slot; the rest of that bucket is skipped,
      // because probing_insert asserts on cluster 0.
      if (e.cluster == 0) break;
      probing_insert(r, log, e.cluster, e.prefix);
    }
  }
}

// Backward shift after a removal from the full bucket hole: pulls back the
// first entry of each following full run whose probe path crosses the hole.
void shift_back(bp_compact_cycle_t *r, log_t *log, uint32_t hole) {
  uint32_t m = r->bucket_count;
  // g is the bucket that currently has the free slot. It starts at the hole and moves to each
  // bucket an entry is pulled out of.
  uint32_t g = hole;
  for (uint32_t f = bp_cycle_next_bucket_of(m, hole); f != hole; f = bp_cycle_next_bucket_of(m, f)) {
    bp_cycle_bucket_t *b = bucket(r, f);
    // Read before any removal below: it tells whether entries could have overflowed past f, which
    // the bucket's state afterwards no longer shows.
    bool full = bp_cycle_bucket_is_full(b);
    uint32_t lo = bp_cycle_next_bucket_of(m, g);
    for (uint32_t k = 0; k < bp_cycle_bucket_entry_count(b); k++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(b, k);
      // An entry whose home lies in lo..f never probes through g and stays. With m = 10, g = 8 and
      // f = 0, homes 9 and 0 stay, while an entry with home 8 or 7 moves into bucket 8.
      if (misc_in_cyclic_range(bp_cycle_home_bucket_of(m, e.prefix), lo, f)) continue;
      // The removal has already lowered the count, so this insert should stay below the grow
      // threshold. A resize here would free the array that b points into and renumber g, f and
      // hole.
      uint32_t before = r->bucket_count;
      growth_checked_insert(r, log, g, e.cluster, e.prefix);
      RS_ASSERT(r->bucket_count == before, "Bucket count changed during a shift.");
      RS_ASSERT(bp_cycle_bucket_remove(b, log, e.cluster, e.prefix, true), "Overflow entry disappeared!");
      // growth_checked_insert counted the entry a second time; a move must leave the total
      // unchanged.
      r->entry_count--;
      g = f;
      break;
    }
    // No probe path continues past a bucket that was not full, so no later entry can depend on the
    // gap.
    if (!full) break;
  }
}

void free_record(bp_compact_cycle_t *r) {
  bp_index_pages_free(r->buckets);
  delete r;
}

error_stack_t *load(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_t *given) {
  auto target = static_cast<uint32_t>(bp_settings_get(env->settings, BP_SETTING_INDEX_COMPACT_TARGET));
  auto tolerance = static_cast<uint32_t>(bp_settings_get(env->settings, BP_SETTING_INDEX_COMPACT_TOLERANCE));
  // The grow threshold must stay within the buckets' capacity.
  if (target + tolerance > 100) return es_new(kInvalidArgument, "Target fullness greater than 100%%");
  bp_cycle_t *image = nullptr;
  // A failure here leaves nothing to free. From this point on the image belongs to load and is
  // freed on both paths below.
  error_stack_t *e = bp_cycle_mode_image(env, slot->number, given, &image);
  if (e != nullptr) return e;
  auto *r = new bp_compact_cycle_t{};
  r->number = slot->number;
  r->full_capacity = kFull * bp_cycle_get_bucket_count(image);
  r->target = static_cast<uint8_t>(target);
  r->tolerance = static_cast<uint8_t>(tolerance);
  // Sized from the entries on disk, before the pending changes are applied. If those add many
  // entries, the fill below grows the array through the ordinary insert path.
  set_size(r, bp_compact_cycle_buckets_for(bp_cycle_count_entries(image), target));
  r->buckets = new_array(r->bucket_count, "Bucket array is NULL!");
  bp_disk_cache_cycle_t pending;
  e = bp_cycle_mode_load_pending(env, slot->number, &pending);
  if (e == nullptr) {
    // The pending changes must reach the image before the counts are taken and the record is
    // filled, or the memory copy would lack them.
    bp_disk_cache_cycle_apply_to_cycle(&pending, env->log, image);
    bp_disk_cache_cycle_finalise(&pending);
    slot->entry_count = bp_cycle_count_entries(image);
    bp_compact_cycle_fill(r, env->log, image);
    // Set only on success, so a failed load leaves no half-built record in the slot.
    slot->data = r;
  } else {
    free_record(r);
  }
  bp_cycle_free(image);
  return e;
}

error_stack_t *lookup(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_budget_t *, const uint8_t *hash,
                      uint64_t prefix, bp_index_match_fn match, void *argument, bool *matched, uint32_t *cluster,
                      bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *) {
  // Searches the compact array with its own bucket count. The bucket recorded in the context is
  // therefore a compact bucket number, the kind insert_at expects.
  bp_compact_cycle_t *r = record_of(slot);
  return bp_cycle_mode_search(env, r->buckets, r->bucket_count, hash, prefix, match, argument, matched, cluster,
                              context);
}

error_stack_t *lookup_in_memory(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const uint8_t *hash,
                                uint64_t prefix, bp_index_match_fn match, void *argument, uint32_t *state,
                                uint32_t *cluster, bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket) {
  return bp_cycle_mode_answer(&bp_compact_cycle_ops, env, slot, hash, prefix, match, argument, state, cluster, context, bucket);
}

error_stack_t *insert_at(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_lookup_context_t *context,
                         uint32_t cluster, uint64_t prefix, bp_cycle_bucket_t *) {
  RS_ASSERT(cluster != 0, "Cluster none.");
  // context->bucket must come from a lookup in the present array: after a resize the same number
  // names a different bucket.
  growth_checked_insert(record_of(slot), env->log, context->bucket, cluster, prefix);
  slot->entry_count++;
  return nullptr;
}

error_stack_t *insert(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                      bp_cycle_bucket_t *bucket) {
  return bp_cycle_mode_insert(&bp_compact_cycle_ops, env, slot, cluster, prefix, bucket, true);
}

error_stack_t *remove(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                      bp_cycle_bucket_t *, bool warn) {
  RS_ASSERT(cluster != 0, "Cluster none.");
  bp_compact_cycle_t *r = record_of(slot);
  uint32_t i = bp_cycle_home_bucket_of(r->bucket_count, prefix);
  for (uint32_t visited = 0; visited < r->bucket_count; visited++) {
    bp_cycle_bucket_t *b = bucket(r, i);
    // Taken before the removal, which always leaves the bucket with room. Only a bucket that was
    // full can have entries that overflowed past it.
    bool full = bp_cycle_bucket_is_full(b);
    if (bp_cycle_bucket_remove(b, env->log, cluster, prefix, false)) {
      r->entry_count--;
      if (full) shift_back(r, env->log, i);
      // Shrinking comes after the shift, because the shift works with bucket numbers of the
      // current array.
      if (r->entry_count < r->shrink_threshold) bp_compact_cycle_resize(r, env->log);
      // The slot's count is kept apart from the record's; the test stops it from wrapping below
      // zero.
      if (slot->entry_count > 0) slot->entry_count--;
      return nullptr;
    }
    if (!full) break;
    i = bp_cycle_next_bucket_of(r->bucket_count, i);
  }
  // A missing entry is not an error: the caller gets success either way, with a log line if it
  // asked for one.
  if (warn) BP_LOG(env->log, LOG_LEVEL_WARNING, "Error deleting cycle entry, entry is missing.");
  return nullptr;
}

error_stack_t *check_out(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t **out) {
  *out = bp_cycle_create(env->settings, slot->number, 0, 0);
  // The new image passes to the caller. It gets number and mask from the record, so the zeros
  // given to the create above do not last.
  bp_compact_cycle_expand(record_of(slot), *out, env->settings, nullptr);
  return nullptr;
}

error_stack_t *check_in(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *image) {
  bp_compact_cycle_t *r = record_of(slot);
  // The image replaces the entries in memory completely, and is written afterwards. If the write
  // fails, memory already holds the new entries; the image is freed in both cases, so the caller
  // must not use it again.
  bp_index_pages_free(r->buckets);
  set_size(r, bp_compact_cycle_buckets_for(bp_cycle_count_entries(image), r->target));
  r->buckets = new_array(r->bucket_count, "Bucket array is NULL!");
  bp_compact_cycle_fill(r, env->log, image);
  error_stack_t *e = bp_cycle_mode_write(env, image);
  slot->entry_count = bp_cycle_count_entries(image);
  bp_cycle_free(image);
  return e;
}

error_stack_t *flush_into(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *buffer) {
  RS_ASSERT(buffer != nullptr, "Cycle is NULL");
  // Whatever the buffer held is lost, as the expansion resets it. The buffer must be large enough
  // for a full cycle and stays the caller's.
  bp_compact_cycle_expand(record_of(slot), buffer, env->settings, env->log);
  return bp_cycle_mode_write(env, buffer);
}

error_stack_t *flush(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_index_disk_cache_t *) {
  bp_cycle_t *image = bp_cycle_create(env->settings, slot->number, 0, 0);
  error_stack_t *e = flush_into(env, slot, image);
  bp_cycle_free(image);
  return e;
}

// Frees without writing: changes made since the last flush or check-in survive only if the caller
// saved them first.
void unload(const bp_cycle_env_t *, bp_cycle_slot_t *slot) {
  free_record(record_of(slot));
  slot->data = nullptr;
}

void add_memory(const bp_cycle_env_t *, const bp_cycle_slot_t *slot, bp_cycle_memory_t *m) {
  // An unloaded slot adds nothing. It must be tested first, because record_of asserts on null.
  if (slot->data == nullptr) return;
  uint64_t bytes = uint64_t{BP_CYCLE_BUCKET_SIZE} * record_of(slot)->bucket_count + sizeof(bp_compact_cycle_t);
  m->total += bytes;
  m->memory_cycles += bytes;
}

}  // namespace

uint32_t bp_compact_cycle_buckets_for(uint64_t n, uint32_t target) {
  auto entries = static_cast<double>(n);
  // Adds the free share on top of n: 3800 entries at target 90 give (3800 + 380) / 42 = 99.5,
  // hence 100 buckets. No entries still give one bucket, so the modulo for a home bucket never
  // divides by zero.
  double m = std::ceil((entries + entries / 100 * (100 - double(target))) / kFull);
  return m < 1 ? 1 : static_cast<uint32_t>(m);
}

void bp_compact_cycle_thresholds(uint32_t m, uint32_t target, uint32_t tolerance, uint32_t *grow, uint32_t *shrink) {
  // One percent of the entries m buckets can hold. For m = 100, target 90 and tolerance 5 it is
  // 42, so the array grows at 95 * 42 = 3990 and shrinks below 85 * 42 = 3570. Tolerance must not
  // exceed target, as a negative double has no defined conversion to unsigned.
  double c = double(m) * kFull / 100;
  *grow = static_cast<uint32_t>(std::ceil((double(target) + tolerance) * c));
  *shrink = static_cast<uint32_t>(std::ceil((double(target) - tolerance) * c));
}

void bp_compact_cycle_check(const bp_compact_cycle_t *r) {
  RS_ASSERT(r != nullptr, "Compact Cycle is NULL");
  RS_ASSERT(r->buckets != nullptr, "Bucket array is NULL!");
  RS_ASSERT(r->entry_count <= r->full_capacity, "Entry count too high");
  RS_ASSERT(r->bucket_count != 0, "Bucket count is zero.");
}

uint32_t bp_compact_cycle_expand(const bp_compact_cycle_t *r, bp_cycle_t *image, const bp_settings_t *settings,
                                 log_t *log) {
  RS_ASSERT(r != nullptr, "Compact Cycle is NULL");
  RS_ASSERT(image != nullptr, "Cycle is NULL");
  RS_ASSERT(r->entry_count <= r->full_capacity, "Entry count too high");
  bp_cycle_reset(image, settings, r->number, r->mask_bits, r->mask);
  for (uint32_t i = 0; i < r->bucket_count; i++) {
    const bp_cycle_bucket_t *b = bp_cycle_mode_bucket(r->buckets, i);
    for (uint32_t k = 0; k < bp_cycle_bucket_entry_count(b); k++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(b, k);
      // Each entry is probed anew because its home depends on the bucket count: low prefix bits of
      // 1000 belong in bucket 0 of 100 but in bucket 111 of 127.
      bp_cycle_insert(image, log, e.cluster, e.prefix);
    }
  }
  return r->bucket_count;
}

void bp_compact_cycle_fill(bp_compact_cycle_t *r, log_t *log, const bp_cycle_t *image) {
  RS_ASSERT(r != nullptr, "Cycle is NULL");
  // The count must be zero first, since each insert raises it and compares it with the thresholds.
  // r->buckets must already be an empty array of bucket_count buckets.
  r->entry_count = 0;
  r->mask_bits = bp_cycle_get_mask_bits(image);
  r->mask = bp_cycle_get_mask(image);
  // An image's buckets have the compact layout, so they re-insert alike.
  insert_all(r, log, bp_cycle_get_bucket(const_cast<bp_cycle_t *>(image), 0), bp_cycle_get_bucket_count(image));
}

void bp_compact_cycle_resize(bp_compact_cycle_t *r, log_t *log) {
  RS_ASSERT(r->buckets != nullptr, "Bucket array is NULL");
  RS_ASSERT(r->entry_count < r->full_capacity, "Entry count too high");
  uint32_t m = bp_compact_cycle_buckets_for(r->entry_count, r->target);
  // Rounding can give the same size although a threshold was crossed: at target 90, 39 entries
  // still need ceil(42.9 / 42) = 2 buckets. The rebuild is then skipped.
  if (m == r->bucket_count) {
    set_size(r, m);
    return;
  }
  bp_cycle_bucket_t *old = r->buckets;
  uint32_t old_count = r->bucket_count;
  r->buckets = new_array(m, "New bucket array is NULL");
  set_size(r, m);
  // New array, new thresholds and a zero count must all be in place before the re-insertion, which
  // uses the normal insert path. The old array is its source and is freed last.
  r->entry_count = 0;
  insert_all(r, log, old, old_count);
  bp_index_pages_free(old);
}

// The initialisers are positional, so their order must follow the members of bp_cycle_mode_ops_t.
const bp_cycle_mode_ops_t bp_compact_cycle_ops = {
    BP_CYCLE_MODE_COMPACT, "Compact", load,      lookup,   lookup_in_memory, bp_cycle_mode_no_disk_lookup,
    insert_at,             insert,    remove,    check_out, check_in,        flush,
    flush_into,            unload,    add_memory};
