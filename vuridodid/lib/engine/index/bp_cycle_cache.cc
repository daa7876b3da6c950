// The cycle cache entry and the cycle iterator (see bp_cycle_cache.h).
#include "vuridodid/lib/engine/index/bp_cycle_cache.h"

#include <algorithm>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/engine/index/bp_compact_cycle.h"
#include "vuridodid/lib/engine/index/bp_hybrid_cycle.h"

namespace {

// Sends each operation on a cached index cycle to the operations table of the entry's mode, and
// keeps the loaded and checked-out flags and the prefetch hint in step. Lookups, inserts, deletes
// and check-out load the mode's state on demand, while flush and release do nothing for an entry
// that is not loaded. Loads, inserts, deletes and check-ins end by publishing the hint again,
// which prefetch reads without the lock. Between check-out and check-in, flush, release and a
// change of mode assert. The iterator at the end uses no cache entry and reads a range of cycles
// through its own buffer.
const bp_cycle_mode_ops_t *ops_of(const bp_cycle_cache_t *c) {
  const bp_cycle_mode_ops_t *ops = bp_cycle_mode_ops(c->mode);
  RS_ASSERT(ops != nullptr, "Unknown index cache mode.");
  return ops;
}

// Every operation loads the mode's state first.
error_stack_t *loaded(const bp_cycle_env_t *env, bp_cycle_cache_t *c) {
  // Comes before the flag is read, so a null, finalised or overwritten entry asserts here.
  bp_cycle_cache_check(c);
  // On failure the loaded flag stays 0, so the next operation tries the load again.
  return c->loaded ? nullptr : bp_cycle_cache_load(env, c, nullptr);
}

// Guards release, flush, flush_into and ensure_loaded, which must not drop, save or load the state
// while a caller holds the image. Finalise, destroy and a real mode change reach it through
// release.
void not_checked_out(const bp_cycle_cache_t *c) {
  RS_ASSERT(!c->checked_out, "Cycle is checked out.");
}

// After anything that may load, unload or move the resident buckets; the
// caller holds the cycle.
void refresh_hint(bp_cycle_cache_t *c) {
  // These values stay for an unloaded entry and for the other modes; prefetch takes them as
  // nothing to fetch.
  const uint8_t *buckets = nullptr;
  uint32_t count = 0;
  // The count byte and the entries a scan reads: a full cycle's bucket
  // holds about half its 42 entries at the split threshold, so its first
  // half; a Compact bucket is kept near IndexCompactTarget_ full, so all
  // of it.
  uint32_t bytes = BP_CYCLE_BUCKET_SIZE / 2;
  if (c->loaded && c->slot.data != nullptr && c->mode == BP_CYCLE_MODE_MEMORY) {
    auto *image = static_cast<bp_cycle_t *>(c->slot.data);
    // The address of bucket 0 is enough, since prefetch finds the others by multiplying by the
    // bucket size.
    buckets = reinterpret_cast<const uint8_t *>(bp_cycle_get_bucket(image, 0));
    count = bp_cycle_get_bucket_count(image);
  } else if (c->loaded && c->slot.data != nullptr && c->mode == BP_CYCLE_MODE_COMPACT) {
    auto *r = static_cast<const bp_compact_cycle_t *>(c->slot.data);
    buckets = reinterpret_cast<const uint8_t *>(r->buckets);
    count = r->bucket_count;
    bytes = BP_CYCLE_BUCKET_SIZE;
  }
  // Size and count go out before the pointer. Its release store pairs with the acquire load in
  // prefetch, so a reader that sees the new address does not pair it with an older count, which
  // could aim past the last bucket.
  c->hint_bytes.store(bytes, std::memory_order_relaxed);
  c->hint_count.store(count, std::memory_order_relaxed);
  c->hint_buckets.store(buckets, std::memory_order_release);
}

// What a mutating operation returns, with the hint refreshed.
error_stack_t *refreshed(bp_cycle_cache_t *c, error_stack_t *e) {
  // The operation ran when the argument e was evaluated, so the slot is read after it. An error
  // refreshes too, because a failed insert may still have loaded the state.
  refresh_hint(c);
  return e;
}

}  // namespace

// Overwrites every field and frees nothing, so an entry with loaded state must be finalised first,
// as set_mode does. The mode is not tested here; an unknown one asserts at the first load.
void bp_cycle_cache_init(bp_cycle_cache_t *c, uint32_t mode, uint32_t number, uint64_t entries,
                         uint64_t threshold) {
  c->magic1 = BP_CYCLE_CACHE_MAGIC1;
  c->slot = {number, entries, threshold, nullptr};
  c->checked_out = 0;
  c->mode = mode;
  c->loaded = 0;
  c->hint_buckets.store(nullptr, std::memory_order_relaxed);
  c->hint_count.store(0, std::memory_order_relaxed);
  c->hint_bytes.store(0, std::memory_order_relaxed);
  c->magic2 = BP_CYCLE_CACHE_MAGIC2;
}

bp_cycle_cache_t *bp_cycle_cache_create(uint32_t mode, uint32_t number, uint64_t entries, uint64_t threshold) {
  auto *c = new bp_cycle_cache_t;
  bp_cycle_cache_init(c, mode, number, entries, threshold);
  return c;
}

// One magic is the first field and the other the last, so an overrun from either side can show.
// Finalise replaces both, which makes later use of the entry assert.
void bp_cycle_cache_check(const bp_cycle_cache_t *c) {
  RS_ASSERT(c != nullptr, "Cycle cache is NULL.");
  RS_ASSERT(c->magic1 == BP_CYCLE_CACHE_MAGIC1, "Cycle cache mag1.");
  RS_ASSERT(c->magic2 == BP_CYCLE_CACHE_MAGIC2, "Cycle cache mag2.");
}

// Release is the guarded way in: it tests for a checked-out image and skips an unloaded entry,
// while this asserts that the state is loaded.
void bp_cycle_cache_unload(const bp_cycle_env_t *env, bp_cycle_cache_t *c) {
  bp_cycle_cache_check(c);
  RS_ASSERT(c->loaded, "Not loaded.");
  const bp_cycle_mode_ops_t *ops = bp_cycle_mode_ops(c->mode);
  RS_ASSERT(ops != nullptr, "Unknown cache mode.");
  // The hint goes before the buckets do, so a later prefetch finds null. One that has already read
  // the pointer may still aim at freed memory, which a prefetch instruction tolerates without a
  // fault.
  c->hint_buckets.store(nullptr, std::memory_order_release);
  ops->unload(env, &c->slot);
  c->slot.data = nullptr;
  c->loaded = 0;
}

// The entry stays usable afterwards, since the next operation that needs the state loads it again.
// No flush is called here.
void bp_cycle_cache_release(const bp_cycle_env_t *env, bp_cycle_cache_t *c) {
  bp_cycle_cache_check(c);
  not_checked_out(c);
  if (c->loaded) bp_cycle_cache_unload(env, c);
}

// Leaves the memory of the entry itself allocated, which lets set_mode initialise it again in
// place while pointers to it stay valid; destroy also deletes it.
void bp_cycle_cache_finalise(const bp_cycle_env_t *env, bp_cycle_cache_t *c) {
  bp_cycle_cache_release(env, c);
  c->magic1 = BP_CYCLE_CACHE_FREED1;
  c->magic2 = BP_CYCLE_CACHE_FREED2;
}

void bp_cycle_cache_destroy(const bp_cycle_env_t *env, bp_cycle_cache_t *c) {
  bp_cycle_cache_finalise(env, c);
  delete c;
}

// A change of mode only drops the old state; the new mode's state is loaded by the next operation
// that needs it. Asking for the current mode keeps what is loaded.
void bp_cycle_cache_set_mode(const bp_cycle_env_t *env, bp_cycle_cache_t *c, uint32_t mode) {
  bp_cycle_cache_check(c);
  if (c->mode == mode) return;
  // Init rewrites the slot, so the number, entry count and threshold are saved first. The copied
  // data pointer is not used again, as finalise unloads what it named.
  bp_cycle_slot_t keep = c->slot;
  bp_cycle_cache_finalise(env, c);
  bp_cycle_cache_init(c, mode, keep.number, keep.entry_count, keep.split_threshold);
}

uint32_t bp_cycle_cache_get_number(const bp_cycle_cache_t *c) {
  bp_cycle_cache_check(c);
  return c->slot.number;
}
// These getters read the field without checking the magics, so c must be a live entry.
bool bp_cycle_cache_is_checked_out(const bp_cycle_cache_t *c) { return c->checked_out != 0; }
bool bp_cycle_cache_is_loaded(const bp_cycle_cache_t *c) { return c->loaded != 0; }
uint64_t bp_cycle_cache_get_entry_count(const bp_cycle_cache_t *c) { return c->slot.entry_count; }
uint32_t bp_cycle_cache_get_mode(const bp_cycle_cache_t *c) { return c->mode; }

void bp_cycle_cache_prefetch(const bp_cycle_cache_t *c, uint64_t prefix) {
  const uint8_t *buckets = c->hint_buckets.load(std::memory_order_acquire);
  uint32_t count = c->hint_count.load(std::memory_order_relaxed);
  if (buckets == nullptr || count == 0) return;
  uint32_t bytes = c->hint_bytes.load(std::memory_order_relaxed);
  // The 64-bit factor keeps the offset from wrapping: with 512-byte buckets a 32-bit product would
  // wrap at bucket 8388608.
  const uint8_t *home = buckets + uint64_t{BP_CYCLE_BUCKET_SIZE} * bp_cycle_home_bucket_of(count, prefix);
  // One fetch for each 64-byte step: 4 for the 256 bytes of a Memory bucket, 8 for the 512 of a
  // Compact one.
  for (uint32_t line = 0; line < bytes; line += 64) __builtin_prefetch(home + line);
}

bool bp_cycle_cache_needs_bucket(const bp_cycle_cache_t *c) {
  return c->mode == BP_CYCLE_MODE_DISK || c->mode == BP_CYCLE_MODE_HYBRID || c->mode == BP_CYCLE_MODE_EXTENDED;
}

bool bp_cycle_cache_may_restructure(const bp_cycle_cache_t *c) {
  // The loaded test must come before the Hybrid call, which is given the slot of a loaded state.
  // An unloaded Hybrid cycle answers true.
  return c->mode != BP_CYCLE_MODE_HYBRID || !c->loaded || bp_hybrid_cycle_may_restructure(&c->slot);
}

// Adds to the totals, so the caller clears them before the first entry. An unloaded entry counts
// for its own struct alone.
void bp_cycle_cache_add_memory(const bp_cycle_env_t *env, const bp_cycle_cache_t *c, bp_cycle_memory_t *memory) {
  memory->total += sizeof(bp_cycle_cache_t);
  if (c->loaded) ops_of(c)->add_memory(env, &c->slot, memory);
}

error_stack_t *bp_cycle_cache_load(const bp_cycle_env_t *env, bp_cycle_cache_t *c, const bp_cycle_t *image) {
  bp_cycle_cache_check(c);
  RS_ASSERT(!c->loaded, "Already loaded.");
  const bp_cycle_mode_ops_t *ops = bp_cycle_mode_ops(c->mode);
  RS_ASSERT(ops != nullptr, "Unknown cache mode.");
  error_stack_t *e = ops->load(env, &c->slot, image);
  // Set before the refresh, which publishes no buckets for an entry that is not marked loaded.
  if (e == nullptr) c->loaded = 1;
  return refreshed(c, e);
}

// Unlike the load inside the other operations, this can pass on an image the caller already has.
// The image is ignored when the state is loaded.
error_stack_t *bp_cycle_cache_ensure_loaded(const bp_cycle_env_t *env, bp_cycle_cache_t *c, const bp_cycle_t *image) {
  bp_cycle_cache_check(c);
  not_checked_out(c);
  return c->loaded ? nullptr : bp_cycle_cache_load(env, c, image);
}

error_stack_t *bp_cycle_cache_lookup(const bp_cycle_env_t *env, bp_cycle_cache_t *c, const bp_cycle_budget_t *budget,
                                     const uint8_t *hash, uint64_t prefix, bp_index_match_fn match, void *argument,
                                     bool *matched, uint32_t *cluster, bp_cycle_lookup_context_t *context,
                                     bp_cycle_bucket_t *bucket) {
  *matched = false;
  *cluster = 0;
  // The outputs are already cleared, so a failed load leaves a defined "no match" beside the
  // error.
  error_stack_t *e = loaded(env, c);
  if (e != nullptr) return e;
  return ops_of(c)->lookup(env, &c->slot, budget, hash, prefix, match, argument, matched, cluster, context, bucket);
}

error_stack_t *bp_cycle_cache_lookup_in_memory(const bp_cycle_env_t *env, bp_cycle_cache_t *c, const uint8_t *hash,
                                               uint64_t prefix, bp_index_match_fn match, void *argument,
                                               uint32_t *state, uint32_t *cluster,
                                               bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket) {
  *state = BP_CYCLE_LOOKUP_UNKNOWN;
  *cluster = 0;
  // A failed load leaves the state UNKNOWN, not ABSENT, so it cannot pass for a proof that the
  // hash is missing.
  error_stack_t *e = loaded(env, c);
  if (e != nullptr) return e;
  return ops_of(c)->lookup_in_memory(env, &c->slot, hash, prefix, match, argument, state, cluster, context, bucket);
}

error_stack_t *bp_cycle_cache_lookup_on_disk(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                             const bp_cycle_budget_t *budget, const uint8_t *hash, uint64_t prefix,
                                             bp_index_match_fn match, void *argument, bool *matched,
                                             uint32_t *cluster, bp_cycle_lookup_context_t *context,
                                             bp_cycle_bucket_t *bucket) {
  *matched = false;
  *cluster = 0;
  // State that was unloaded since the in-memory step is loaded again here.
  error_stack_t *e = loaded(env, c);
  if (e != nullptr) return e;
  return ops_of(c)->lookup_on_disk(env, &c->slot, budget, hash, prefix, match, argument, matched, cluster, context,
                                   bucket);
}

error_stack_t *bp_cycle_cache_insert_at(const bp_cycle_env_t *env, bp_cycle_cache_t *c,
                                        bp_cycle_lookup_context_t *context, uint32_t cluster, uint64_t prefix,
                                        bp_cycle_bucket_t *bucket) {
  // The context must come from a lookup of the same prefix, since it tells the mode where the new
  // entry goes.
  RS_ASSERT(context->prefix == prefix, "Context does not match blocklet.");
  error_stack_t *e = loaded(env, c);
  if (e == nullptr) e = ops_of(c)->insert_at(env, &c->slot, context, cluster, prefix, bucket);
  // A context serves one insert, even a failed one, because the buckets may have changed. A second
  // insert with the same non-zero prefix asserts above.
  context->prefix = 0;
  return refreshed(c, e);
}

error_stack_t *bp_cycle_cache_insert(const bp_cycle_env_t *env, bp_cycle_cache_t *c, uint32_t cluster,
                                     uint64_t prefix, bp_cycle_bucket_t *bucket) {
  error_stack_t *e = loaded(env, c);
  return refreshed(c, e != nullptr ? e : ops_of(c)->insert(env, &c->slot, cluster, prefix, bucket));
}

error_stack_t *bp_cycle_cache_delete(const bp_cycle_env_t *env, bp_cycle_cache_t *c, uint32_t cluster,
                                     uint64_t prefix, bp_cycle_bucket_t *bucket, bool warn) {
  error_stack_t *e = loaded(env, c);
  // The table calls this remove because delete is a C++ keyword. After a failed load the mode is
  // not called.
  return refreshed(c, e != nullptr ? e : ops_of(c)->remove(env, &c->slot, cluster, prefix, bucket, warn));
}

error_stack_t *bp_cycle_cache_check_out(const bp_cycle_env_t *env, bp_cycle_cache_t *c, bp_cycle_t **out) {
  bp_cycle_cache_check(c);
  RS_ASSERT(!c->checked_out, "Cycle is already checked out.");
  *out = nullptr;
  error_stack_t *e = loaded(env, c);
  if (e == nullptr) e = ops_of(c)->check_out(env, &c->slot, out);
  // Set on success alone, so a failed check-out needs no check-in. After a successful one, flush
  // and release assert until the image comes back.
  if (e == nullptr) c->checked_out = 1;
  return e;
}

error_stack_t *bp_cycle_cache_check_in(const bp_cycle_env_t *env, bp_cycle_cache_t *c, bp_cycle_t *image) {
  bp_cycle_cache_check(c);
  RS_ASSERT(bp_cycle_get_number(image) == c->slot.number, "The cycle cache is caching a different cycle!");
  RS_ASSERT(c->checked_out, "Cycle is not checked out.");
  error_stack_t *e = nullptr;
  // The entry can have been unloaded while the image was out; its state is then rebuilt from the
  // image before the mode takes it back.
  if (!c->loaded) {
    e = bp_cycle_cache_load(env, c, image);
    if (e != nullptr) {
      c->checked_out = 0;
      // The mode has not been handed the image on this path, so it is freed here to keep the
      // promise that check-in always takes it.
      bp_cycle_free(image);
      return e;
    }
  }
  e = refreshed(c, ops_of(c)->check_in(env, &c->slot, image));
  // Cleared on error too, as the caller no longer has an image to return and later flushes would
  // assert.
  c->checked_out = 0;
  return e;
}

error_stack_t *bp_cycle_cache_flush(const bp_cycle_env_t *env, bp_cycle_cache_t *c, bp_index_disk_cache_t *disk_cache) {
  bp_cycle_cache_check(c);
  not_checked_out(c);
  return c->loaded ? ops_of(c)->flush(env, &c->slot, disk_cache) : nullptr;
}

error_stack_t *bp_cycle_cache_flush_into(const bp_cycle_env_t *env, bp_cycle_cache_t *c, bp_cycle_t *buffer) {
  bp_cycle_cache_check(c);
  not_checked_out(c);
  // An unloaded entry returns null with the buffer untouched, so success alone does not mean that
  // the buffer was filled.
  return c->loaded ? ops_of(c)->flush_into(env, &c->slot, buffer) : nullptr;
}

// The iterator.
struct bp_cycle_iterator_t {
  uint32_t magic1;
  // The iterator borrows the view, log, statistics and settings, which must outlive it; it frees
  // only the buffer.
  buffered_disk_array_t *view;
  log_t *log;
  bp_statistics_t *statistics;
  const bp_settings_t *settings;
  bp_cycle_buffer_t *buffer;
  // The buffer holds cycles base to base + loaded - 1, of which the first consumed were handed
  // out; end is one past the last cycle. With first 10, count 5 and per_load 2 the reads cover
  // 10-11, 12-13 and 14.
  uint32_t base, consumed, loaded, per_load, end;
  uint32_t magic2;
};

namespace {
const uint32_t kIteratorMagic1 = 0x957E838Bu, kIteratorMagic2 = 0xA903EF04u;
const uint32_t kIteratorFreed1 = 0x6A817C74u, kIteratorFreed2 = 0x56FC10FBu;

void check_iterator(const bp_cycle_iterator_t *it) {
  RS_ASSERT(it != nullptr, "Cycle iterator pointer is null.");
  RS_ASSERT(it->magic1 == kIteratorMagic1, "Cycle iterator mag1.");
  RS_ASSERT(it->magic2 == kIteratorMagic2, "Cycle iterator mag2.");
}
}  // namespace

// Reads nothing yet. A count of 0 makes end equal to first, so the first call to next reports the
// end.
bp_cycle_iterator_t *bp_cycle_iterator_create(buffered_disk_array_t *view, log_t *log, bp_statistics_t *statistics,
                                              const bp_settings_t *settings, uint32_t per_load, uint32_t first,
                                              uint32_t count) {
  RS_ASSERT(per_load != 0, "Load buffer must hold at least one cycle.");
  auto *it = new bp_cycle_iterator_t{kIteratorMagic1, view, log, statistics, settings, nullptr, first, 0, 0,
                                     per_load, first + count, kIteratorMagic2};
  return it;
}

error_stack_t *bp_cycle_iterator_next(bp_cycle_iterator_t *it, bp_cycle_t **out) {
  check_iterator(it);
  RS_ASSERT(out != nullptr, "Cycle buffer pointer is null.");
  *out = nullptr;
  // The window moves on when a further cycle is asked for, so the last image of a read stays valid
  // until then.
  if (it->loaded != 0 && it->consumed == it->loaded) {
    it->base += it->consumed;
    it->loaded = it->consumed = 0;
  }
  if (it->base >= it->end) return nullptr;
  if (it->loaded == 0) {
    uint32_t n = std::min(it->per_load, it->end - it->base);
    // Made at the first read, which is the largest: later reads are as long or, at the end of the
    // range, shorter, so the buffer fits them all.
    if (it->buffer == nullptr) {
      error_stack_t *e = bp_cycle_buffer_create("cycle iterator", it->log, it->settings, n, &it->buffer);
      if (e != nullptr) return e;
    }
    error_stack_t *e = bp_cycle_read_range(it->view, it->log, it->statistics, it->settings, it->buffer, it->base, n);
    if (e != nullptr) return e;
    // Set after a successful read, so a call after an error tries the same range again.
    it->loaded = n;
    it->consumed = 0;
  }
  *out = bp_cycle_buffer_get(it->buffer, it->consumed++);
  return nullptr;
}

// May be called before the range is finished. Images handed out die with the buffer, which is null
// if nothing was read.
void bp_cycle_iterator_destroy(bp_cycle_iterator_t *it) {
  check_iterator(it);
  if (it->buffer != nullptr) bp_cycle_buffer_destroy(it->buffer);
  it->magic1 = kIteratorFreed1;
  it->magic2 = kIteratorFreed2;
  delete it;
}
