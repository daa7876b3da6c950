// The Hybrid cycle mode (see bp_hybrid_cycle.h).
#include "vuridodid/lib/engine/index/bp_hybrid_cycle.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode_internal.h"
#include "vuridodid/lib/engine/index/bp_cycle_writer.h"
#include "vuridodid/lib/engine/index/bp_disk_cache_cycle.h"
#include "vuridodid/lib/engine/index/bp_disk_cycle.h"

namespace {

// Merges pending changes into index blocks lazily. Inserts and removals only append to the slot's
// write cache; once it is full, flush_to_disk folds it into an image of the block and writes that,
// in the background when it can. A lookup goes from the bitmap to the write cache to the block,
// stopping at the first definite answer. The record hangs off slot->data from load to unload, and
// slot->entry_count is kept in step by each path. Code that reads or writes the block must call
// settle first, unless the record already knows what the block holds.
enum : uint32_t {
  kStatBitmapTests = 34,
  kStatBitmapHits = 35,
  // destroy stores these over the magics, so a stale pointer that still sees the old bytes fails
  // bp_hybrid_cycle_check.
  kFreed1 = 0x2AEA5389u,
  kFreed2 = 0x187ADCE3u,
};

bp_hybrid_cycle_t *record_of(const bp_cycle_slot_t *slot) {
  auto *h = static_cast<bp_hybrid_cycle_t *>(slot->data);
  bp_hybrid_cycle_check(h);
  return h;
}

// Gives back the copy of the block, if any, and its place in the allowance.
void forget_disk(const bp_cycle_env_t *env, bp_hybrid_cycle_t *h) {
  // Cleared before the early return, because a blank block is known without an image and holds no
  // place in the allowance.
  h->disk_blank = 0;
  if (h->disk_image == nullptr) return;
  bp_cycle_free(h->disk_image);
  h->disk_image = nullptr;
  // env->keep is not null here: disk_image is set only after take_place succeeded, and that
  // refuses a null keep. Relaxed order is enough because the counter guards no other data.
  env->keep->used.fetch_sub(1, std::memory_order_relaxed);
}

// Waits for the background write of the block, if any; a failed one
// leaves the block unknown.
error_stack_t *settle(const bp_cycle_env_t *env, bp_hybrid_cycle_t *h) {
  if (h->job == nullptr) return nullptr;
  error_stack_t *e = bp_cycle_writer_wait(env->writer, h->job);
  // Cleared on success and on failure alike, so an error is reported to one caller only and the
  // job is not waited for twice.
  h->job = nullptr;
  if (e != nullptr) forget_disk(env, h);
  return e;
}

// A place in the allowance for a copy of the block.
bool take_place(const bp_cycle_env_t *env) {
  if (env->keep == nullptr) return false;
  uint32_t used = env->keep->used.load(std::memory_order_relaxed);
  // A failed exchange reloads used, so the limit is tested again against the fresh count. With a
  // limit of 2 and one place taken, two threads may both read 1; one stores 2, the other then sees
  // 2 and gets false.
  while (used < env->keep->limit) {
    if (env->keep->used.compare_exchange_weak(used, used + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// The block now holds image (read from it, or written from it). take: image
// itself when the record may keep it instead of a copy (null: copy).
// Returns whether it kept take.
bool learn_disk(const bp_cycle_env_t *env, const bp_cycle_slot_t *slot, bp_hybrid_cycle_t *h,
                const bp_cycle_t *image, bp_cycle_t *take) {
  // Giving up the old copy first keeps a record to at most one place, and lets it reuse that place
  // when the allowance is full.
  forget_disk(env, h);
  // An image that fails this test leaves the block unknown, so later users read the block itself.
  if (!bp_cycle_reads_back(image, env->settings, slot->number)) return false;
  // A blank image can be rebuilt by bp_cycle_reset from its mask alone, so it is remembered even
  // when the allowance is used up.
  if (bp_cycle_is_blank(image)) {
    h->disk_blank = 1;
    h->disk_mask_bits = bp_cycle_get_mask_bits(image);
    h->disk_mask = bp_cycle_get_mask(image);
    return false;
  }
  if (!take_place(env)) return false;
  h->disk_image = take;
  // Without take the caller goes on owning image, so the record makes its own copy. With take the
  // record becomes the owner, and the true result tells the caller not to free it.
  if (take == nullptr) {
    h->disk_image = bp_cycle_create(env->settings, slot->number, 0, 0);
    bp_cycle_copy(h->disk_image, image);
  }
  return take != nullptr;
}

// The block's bytes into image: from what is known of them, else read.
error_stack_t *read_disk(const bp_cycle_env_t *env, const bp_cycle_slot_t *slot, const bp_hybrid_cycle_t *h,
                         bp_cycle_t *image) {
  // Needs no settle when the copy or the blank flag is set, since both describe the block as it
  // will be after any queued write. The last resort reads the file, so callers settle beforehand.
  if (h->disk_image != nullptr) {
    bp_cycle_copy(image, h->disk_image);
    return nullptr;
  }
  if (h->disk_blank) {
    bp_cycle_reset(image, env->settings, slot->number, h->disk_mask_bits, h->disk_mask);
    return nullptr;
  }
  return bp_cycle_read(env->data, env->log, env->statistics, env->settings, image, slot->number);
}

// A failed write leaves the block unknown. take as for learn_disk.
error_stack_t *write_disk(const bp_cycle_env_t *env, const bp_cycle_slot_t *slot, bp_hybrid_cycle_t *h,
                          bp_cycle_t *image, bp_cycle_t *take, bool *kept) {
  *kept = false;
  forget_disk(env, h);
  // On failure *kept stays false, so the image remains the caller's to free.
  error_stack_t *e = bp_cycle_mode_write(env, image);
  if (e == nullptr) *kept = learn_disk(env, slot, h, image, take);
  return e;
}

void destroy(const bp_cycle_env_t *env, bp_hybrid_cycle_t *h) {
  // The queued write has to end before the record goes. Nothing can be returned from here, so its
  // error is logged, using the last message on the stack, and freed.
  error_stack_t *e = settle(env, h);
  if (e != nullptr) {
    BP_LOG(env->log, LOG_LEVEL_ERROR, "Index cycle write failed in the background: %s", es_message(e, es_count(e) - 1));
    es_free(e);
  }
  forget_disk(env, h);
  h->magic1 = kFreed1;
  if (h->has_bitmap) bp_index_bitmap_finalise(&h->bitmap);
  bp_index_write_cache_destroy(&h->write_cache);
  h->magic2 = kFreed2;
  delete h;
}

// Pending deletions first, so a pair deleted and added again is kept.
void apply_write_cache(bp_hybrid_cycle_t *h, log_t *log, bp_cycle_slot_t *slot, bp_cycle_t *image) {
  // Empties the write cache into image, after which image is the sole holder of those changes
  // until it is written. The count is taken afresh from the image because remove lowers
  // entry_count without knowing whether the entry was there.
  bp_index_write_cache_t *w = &h->write_cache;
  if (bp_index_write_cache_get_count(w) == 0) return;
  bp_cycle_delete_entries(image, log, bp_index_write_cache_get_deleted(w), bp_index_write_cache_get_deleted_count(w),
                          false);
  bp_cycle_insert_entries(image, log, bp_index_write_cache_get_new(w), bp_index_write_cache_get_new_count(w));
  bp_index_write_cache_reset(w);
  slot->entry_count = bp_cycle_count_entries(image);
}

// Into the caller's image (or a new one when null). background: the write
// may go to the environment's writer (only with a new image, and when what
// the block will hold is known, so nothing reads it meanwhile).
error_stack_t *flush_to_disk(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *buffer,
                             bool background) {
  bp_hybrid_cycle_t *h = record_of(slot);
  // Done even when nothing is pending, so that the error of an earlier background write surfaces
  // here.
  error_stack_t *e = settle(env, h);
  // With nothing pending the block is neither read nor written, and a caller's buffer is left
  // untouched.
  if (e != nullptr || bp_index_write_cache_get_count(&h->write_cache) == 0) return e;
  bp_cycle_t *image = buffer;
  if (image == nullptr) image = bp_cycle_create(env->settings, slot->number, 0, 0);
  // If the read fails, the pending changes stay in the write cache and a later flush can try
  // again.
  e = read_disk(env, slot, h, image);
  bool kept = false;
  if (e == nullptr) {
    // Read before apply_write_cache, which resets the write cache and so its deletion count.
    bool deletions = bp_index_write_cache_get_deleted_count(&h->write_cache) != 0;
    apply_write_cache(h, env->log, slot, image);
    // Deletions leave bits the bitmap can only lose by a rebuild.
    if (deletions && h->has_bitmap && buffer == nullptr) bp_index_bitmap_rebuild(&h->bitmap, env->log, image);
    if (background && buffer == nullptr && env->writer != nullptr) {
      // Learnt before the image is handed over, and as a copy, because the writer needs image
      // while lookups search the record's own. If the allowance is full and the image is not
      // blank, the block stays unknown and the code falls through to the write below, which is
      // done in this thread.
      learn_disk(env, slot, h, image, nullptr);
      if (h->disk_image != nullptr || h->disk_blank) {
        // This function neither uses nor frees image after the submit. The record keeps the job so
        // that settle can find it.
        h->job = bp_cycle_writer_submit(env->writer, env, image);
        return nullptr;
      }
    }
    // An image made here may become the record's copy without another copy being made; a caller's
    // buffer may not, since the caller goes on using it.
    e = write_disk(env, slot, h, image, buffer == nullptr ? image : nullptr, &kept);
  }
  if (buffer == nullptr && !kept) bp_cycle_free(image);
  return e;
}

// Sets up the record from the block and from any changes the disk cache saved for this cycle. The
// block image is given, which is never changed, or own, which is read here and freed at the end.
error_stack_t *build(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_hybrid_cycle_t *h, const bp_cycle_t *given) {
  bp_cycle_t *own = nullptr;
  error_stack_t *e = nullptr;
  if (given == nullptr) {
    // Nothing has been allocated when this fails, so it can return at once; load then destroys the
    // record.
    e = bp_cycle_mode_image(env, slot->number, nullptr, &own);
    if (e != nullptr) return e;
  }
  bp_disk_cache_cycle_t pending;
  e = bp_cycle_mode_load_pending(env, slot->number, &pending);
  if (e != nullptr) {
    bp_cycle_free(own);
    return e;
  }
  // The block holds what was read, or (from the index's loaders, and from
  // a check-in, which writes it next) the image given.
  learn_disk(env, slot, h, own != nullptr ? own : given, nullptr);
  // Counted in 64 bits and compared before the cast below. A total of 32767 goes to the write
  // cache if it fits, 32768 goes into the image, and 0 takes neither branch.
  uint64_t total = bp_disk_cache_cycle_get_count(&pending);
  // More than the write cache takes (and so anything past its 16-bit
  // counts) goes into the image, written at once.
  if (total != 0 && total <= 32767 && bp_index_write_cache_fits(&h->write_cache, static_cast<uint32_t>(total))) {
    bp_disk_cache_cycle_apply_to_write_cache(&pending, own != nullptr ? own : given, &h->write_cache);
  } else if (total != 0) {
    // given belongs to the caller and is const, so the changes go into a copy of it.
    if (own == nullptr) e = bp_cycle_mode_image(env, slot->number, given, &own);
    if (e == nullptr) {
      bp_disk_cache_cycle_apply_to_cycle(&pending, env->log, own);
      bool kept = false;
      e = write_disk(env, slot, h, own, nullptr, &kept);
    }
  }
  bp_disk_cache_cycle_finalise(&pending);
  const bp_cycle_t *image = own != nullptr ? own : given;
  // From here image and the write cache together describe the cycle. If the changes went into the
  // image, the write cache is empty and adds nothing below.
  if (e == nullptr) {
    const bp_index_write_cache_t *w = &h->write_cache;
    if (h->has_bitmap) {
      // The bitmap must cover pending additions as well, or lookup_in_memory would answer absent
      // for them. Pending deletions keep their bits, which costs a search but gives no wrong
      // answer.
      bp_index_bitmap_rebuild(&h->bitmap, env->log, image);
      const bp_cycle_entry_t *added = bp_index_write_cache_get_new(w);
      for (uint32_t i = 0; i < bp_index_write_cache_get_new_count(w); i++) bp_index_bitmap_set(&h->bitmap, added[i].prefix);
    }
    // Signed, because more deletions may be pending than there are entries to take away. An image
    // of 10 entries with 2 additions and 15 deletions gives -3, which is stored as 0.
    int64_t n = static_cast<int64_t>(bp_cycle_count_entries(image)) + bp_index_write_cache_get_new_count(w) -
                bp_index_write_cache_get_deleted_count(w);
    slot->entry_count = n < 0 ? 0 : static_cast<uint64_t>(n);
  }
  bp_cycle_free(own);
  return e;
}

error_stack_t *load(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_t *image) {
  // The braces zero the record. learn_disk reads disk_image and destroy reads job, so both must be
  // null before build runs.
  auto *h = new bp_hybrid_cycle_t{};
  h->magic1 = BP_HYBRID_CYCLE_MAGIC1;
  h->magic2 = BP_HYBRID_CYCLE_MAGIC2;
  h->has_bitmap = bp_settings_get(env->settings, BP_SETTING_BITMAP_SIZE) > 0;
  if (h->has_bitmap) bp_index_bitmap_create(&h->bitmap, env->settings, slot->split_threshold);
  bp_index_write_cache_init(&h->write_cache, env->settings, slot->number);
  error_stack_t *e = build(env, slot, h, image);
  // slot->data is set only after success, so a failed load leaves no pointer to the destroyed
  // record.
  if (e != nullptr) {
    destroy(env, h);
    return e;
  }
  slot->data = h;
  return nullptr;
}

// Disk candidates that have a pending deletion are not there any more.
struct skip_deleted {
  bp_index_match_fn match;
  void *argument;
  const bp_index_write_cache_t *write_cache;
  uint64_t prefix;
};

error_stack_t *match_unless_deleted(void *argument, log_t *log, const uint8_t *hash, uint32_t cluster, bool *found) {
  auto *s = static_cast<skip_deleted *>(argument);
  *found = false;
  // Answering not found without an error refuses this cluster only, so the search can go on to
  // others with the same prefix.
  if (bp_index_write_cache_is_deleted(s->write_cache, cluster, s->prefix)) return nullptr;
  return s->match(s->argument, log, hash, cluster, found);
}

error_stack_t *lookup_on_disk(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_budget_t *budget,
                              const uint8_t *hash, uint64_t prefix, bp_index_match_fn match, void *argument,
                              bool *matched, uint32_t *cluster, bp_cycle_lookup_context_t *context,
                              bp_cycle_bucket_t *bucket) {
  bp_hybrid_cycle_t *h = record_of(slot);
  // Lives on this stack frame, so the filter is valid only during the lookup call below.
  skip_deleted s{match, argument, &h->write_cache, prefix};
  // A null match is passed on unwrapped, since match_unless_deleted would call it.
  bool filter = match != nullptr && bp_index_write_cache_get_deleted_count(&h->write_cache) != 0;
  // Also covers a write still in the background, because flush_to_disk queues one only when the
  // block is known. So no settle is needed here, and the read further down is not reached while a
  // job is pending. For a blank block disk_image is null.
  if (h->disk_image != nullptr || h->disk_blank) {
    return bp_disk_cycle_lookup_copy(h->disk_image, env->log, env->settings, env->statistics, budget, hash, prefix,
                                     filter ? match_unless_deleted : match, filter ? &s : argument, matched, cluster,
                                     context, bucket);
  }
  return bp_disk_cycle_lookup(env->data, env->log, env->settings, env->statistics, budget, slot->number, hash, prefix,
                              filter ? match_unless_deleted : match, filter ? &s : argument, matched, cluster, context,
                              bucket);
}

// A pending deletion of the prefix does not answer absent: the prefix may
// have other clusters on disk.
error_stack_t *lookup_in_memory(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const uint8_t *hash,
                                uint64_t prefix, bp_index_match_fn match, void *argument, uint32_t *state,
                                uint32_t *cluster, bp_cycle_lookup_context_t *, bp_cycle_bucket_t *) {
  bp_hybrid_cycle_t *h = record_of(slot);
  *state = BP_CYCLE_LOOKUP_UNKNOWN;
  *cluster = 0;
  if (h->has_bitmap) {
    // A clear bit proves the prefix is absent; a set bit may belong to other prefixes, so the
    // search continues.
    bool maybe = bp_index_bitmap_test(&h->bitmap, prefix);
    if (env->statistics != nullptr) {
      bp_statistics_add(env->statistics, env->log, kStatBitmapTests, 1);
      if (maybe) bp_statistics_add(env->statistics, env->log, kStatBitmapHits, 1);
    }
    if (!maybe) {
      *state = BP_CYCLE_LOOKUP_ABSENT;
      return nullptr;
    }
  }
  // Without a match function a pending addition cannot be confirmed, so the state stays unknown
  // and the block decides.
  if (match == nullptr) return nullptr;
  bp_index_write_cache_status_t status = BP_INDEX_WRITE_CACHE_UNKNOWN;
  uint32_t found = 0;
  error_stack_t *e = bp_index_write_cache_match(&h->write_cache, env->log, prefix, hash, match, argument,
                                                env->statistics, &status, &found);
  // Any other status leaves the state unknown, which sends lookup on to the block.
  if (e == nullptr && status == BP_INDEX_WRITE_CACHE_FOUND) {
    *state = BP_CYCLE_LOOKUP_FOUND;
    *cluster = found;
  }
  return e;
}

error_stack_t *lookup(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_budget_t *budget,
                      const uint8_t *hash, uint64_t prefix, bp_index_match_fn match, void *argument, bool *matched,
                      uint32_t *cluster, bp_cycle_lookup_context_t *, bp_cycle_bucket_t *bucket) {
  uint32_t state = BP_CYCLE_LOOKUP_UNKNOWN;
  bp_cycle_lookup_context_t own{prefix, 0};
  error_stack_t *e = lookup_in_memory(env, slot, hash, prefix, match, argument, &state, cluster, &own, bucket);
  *matched = state == BP_CYCLE_LOOKUP_FOUND;
  // Found and absent are both final here; only unknown costs a search of the block.
  if (e != nullptr || state != BP_CYCLE_LOOKUP_UNKNOWN) return e;
  return lookup_on_disk(env, slot, budget, hash, prefix, match, argument, matched, cluster, &own, bucket);
}

error_stack_t *insert(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                      bp_cycle_bucket_t *) {
  bp_hybrid_cycle_t *h = record_of(slot);
  // Making room comes first. If the flush fails, neither the bitmap, the write cache nor the count
  // has been touched.
  if (bp_index_write_cache_is_full(&h->write_cache)) {
    error_stack_t *e = flush_to_disk(env, slot, nullptr, true);
    if (e != nullptr) return e;
  }
  // Set after the flush, which may rebuild the bitmap from an image without this prefix. Setting
  // it earlier could lose the bit and make the new entry look absent.
  if (h->has_bitmap) bp_index_bitmap_set(&h->bitmap, prefix);
  bp_index_write_cache_add(&h->write_cache, cluster, prefix);
  slot->entry_count++;
  return nullptr;
}

error_stack_t *insert_at(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_lookup_context_t *,
                         uint32_t cluster, uint64_t prefix, bp_cycle_bucket_t *bucket) {
  // The position found by a lookup is of no use, since additions go to the write cache and not to
  // a bucket.
  return insert(env, slot, cluster, prefix, bucket);
}

error_stack_t *remove(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                      bp_cycle_bucket_t *, bool) {
  bp_hybrid_cycle_t *h = record_of(slot);
  // A deletion takes room in the write cache too, so it can force the same merge as an insert.
  if (bp_index_write_cache_is_full(&h->write_cache)) {
    error_stack_t *e = flush_to_disk(env, slot, nullptr, true);
    if (e != nullptr) return e;
  }
  // The bitmap keeps its bits, because other prefixes may share them; they go at the next rebuild.
  bp_index_write_cache_delete(&h->write_cache, cluster, prefix);
  if (slot->entry_count > 0) slot->entry_count--;
  return nullptr;
}

error_stack_t *check_out(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t **out) {
  bp_hybrid_cycle_t *h = record_of(slot);
  *out = nullptr;
  // read_disk may go to the file, so a queued write has to finish first.
  error_stack_t *e = settle(env, h);
  if (e != nullptr) return e;
  *out = bp_cycle_create(env->settings, slot->number, 0, 0);
  e = read_disk(env, slot, h, *out);
  if (e != nullptr) {
    bp_cycle_free(*out);
    *out = nullptr;
    return e;
  }
  // This moves the pending changes out of the record. The caller owns the image and must check it
  // in, or those changes are lost.
  apply_write_cache(h, env->log, slot, *out);
  return nullptr;
}

// Takes ownership of image whatever the outcome: it becomes the record's copy or is freed before
// returning.
error_stack_t *check_in(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *image) {
  bp_hybrid_cycle_t *h = record_of(slot);
  // The image may have been changed while it was out, so the bitmap and the count are both taken
  // from it again.
  if (h->has_bitmap) bp_index_bitmap_rebuild(&h->bitmap, env->log, image);
  slot->entry_count = bp_cycle_count_entries(image);
  bool kept = false;
  error_stack_t *e = settle(env, h);
  if (e == nullptr) e = write_disk(env, slot, h, image, image, &kept);
  if (!kept) bp_cycle_free(image);
  return e;
}

error_stack_t *flush(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_index_disk_cache_t *disk_cache) {
  bp_hybrid_cycle_t *h = record_of(slot);
  // Needed for the disk cache path, which does not go through flush_to_disk and would otherwise
  // return without the background write's error.
  error_stack_t *e = settle(env, h);
  if (e != nullptr) return e;
  if (disk_cache != nullptr && bp_index_disk_cache_can_hold(disk_cache, bp_index_write_cache_get_count(&h->write_cache))) {
    return bp_index_disk_cache_save_write_cache(disk_cache, env->log, slot->number, &h->write_cache);
  }
  // Written in this thread, so the caller learns the result of the write from the return value.
  return flush_to_disk(env, slot, nullptr, false);
}

error_stack_t *flush_into(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *buffer) {
  RS_ASSERT(buffer != nullptr, "Cycle is NULL!");
  // With a buffer the bitmap is not rebuilt, so bits of deleted entries stay set and only cause
  // extra searches.
  return flush_to_disk(env, slot, buffer, false);
}

void unload(const bp_cycle_env_t *env, bp_cycle_slot_t *slot) {
  // Pending changes are dropped and not written, so callers flush first, as bp_index_resize does.
  destroy(env, record_of(slot));
  slot->data = nullptr;
}

void add_memory(const bp_cycle_env_t *env, const bp_cycle_slot_t *slot, bp_cycle_memory_t *m) {
  if (slot->data == nullptr) return;
  bp_hybrid_cycle_t *h = record_of(slot);
  // Counts the capacity and not the entries in use. The copy of the block and the record itself
  // appear only in the total.
  uint64_t cache = uint64_t{h->write_cache.capacity} * sizeof(bp_cycle_entry_t);
  uint64_t bitmap = h->has_bitmap ? bp_index_bitmap_memory(&h->bitmap) : 0;
  uint64_t copy = h->disk_image != nullptr ? bp_cycle_size(env->settings) : 0;
  m->total += cache + bitmap + copy + sizeof *h;
  m->write_cache += cache;
  m->bitmap += bitmap;
}

}  // namespace

void bp_hybrid_cycle_check(const bp_hybrid_cycle_t *h) {
  RS_ASSERT(h != nullptr, "Hybrid cycle is NULL.");
  RS_ASSERT(h->magic1 == BP_HYBRID_CYCLE_MAGIC1, "Hybrid cycle mag1.");
  RS_ASSERT(h->magic2 == BP_HYBRID_CYCLE_MAGIC2, "Hybrid cycle mag2.");
}

bool bp_hybrid_cycle_may_restructure(const bp_cycle_slot_t *slot) {
  // The slot must be loaded, since record_of asserts on a null record.
  const bp_index_write_cache_t *w = &record_of(slot)->write_cache;
  return bp_index_write_cache_is_full(w) || bp_index_write_cache_get_new_count(w) < 2;
}

// The entries go by position. lookup and lookup_on_disk have the same signature, so swapping them
// would compile and skip the in-memory step.
const bp_cycle_mode_ops_t bp_hybrid_cycle_ops = {
    BP_CYCLE_MODE_HYBRID, "Hybrid", load,      lookup,    lookup_in_memory, lookup_on_disk, insert_at, insert,
    remove,               check_out, check_in, flush,     flush_into,       unload,         add_memory};
