// The Disk and Extended cycle modes (see bp_disk_cycle.h).
#include "vuridodid/lib/engine/index/bp_disk_cycle.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode_internal.h"
#include "vuridodid/lib/engine/index/bp_disk_cache_cycle.h"

namespace {

// Serves a cycle straight from its block, holding no state between calls. Lookups run through
// search, which probes from the home bucket and leaves the final bucket in the caller's buffer;
// insert_at changes that buffer and writes it back, so buffer and context must stay untouched in
// between. Load, check_in and deletes from a full home bucket work on whole images instead. The
// two tables at the end share these functions and differ only in their staged lookups.
enum : uint32_t {
  kStatFound = 79,
  kStatNotFound = 80,
  kStatOverflow = 81,
  kStatFull = 82,
  kStatError = 83,
};

void count(bp_statistics_t *s, log_t *log, uint32_t id) {
  if (s != nullptr) bp_statistics_add(s, log, id, 1);
}

error_stack_t *lookup(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_budget_t *budget,
                      const uint8_t *hash, uint64_t prefix, bp_index_match_fn match, void *argument, bool *matched,
                      uint32_t *cluster, bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket) {
  return bp_disk_cycle_lookup(env->data, env->log, env->settings, env->statistics, budget, slot->number, hash, prefix,
                              match, argument, matched, cluster, context, bucket);
}

// Goes back through the Extended table's own lookup, which searches the disk, so the answer is
// FOUND or ABSENT and a second stage has nothing left to do.
error_stack_t *lookup_unbudgeted(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const uint8_t *hash,
                                 uint64_t prefix, bp_index_match_fn match, void *argument, uint32_t *state,
                                 uint32_t *cluster, bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket) {
  return bp_cycle_mode_answer(&bp_extended_cycle_ops, env, slot, hash, prefix, match, argument, state, cluster,
                              context, bucket);
}

// Disk mode answers nothing from memory.
error_stack_t *lookup_nothing(const bp_cycle_env_t *, bp_cycle_slot_t *, const uint8_t *, uint64_t,
                              bp_index_match_fn, void *, uint32_t *state, uint32_t *cluster,
                              bp_cycle_lookup_context_t *, bp_cycle_bucket_t *) {
  *state = BP_CYCLE_LOOKUP_UNKNOWN;
  *cluster = 0;
  // Context and bucket are left unset, so an insert_at may follow only after the second stage has
  // filled them.
  return nullptr;
}

// Folds the disk cache's pending changes into the disk copy.
error_stack_t *load(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_t *image) {
  bp_disk_cache_cycle_t pending;
  error_stack_t *e = bp_cycle_mode_load_pending(env, slot->number, &pending);
  if (e != nullptr) return e;
  // With nothing pending, load neither reads nor writes the cycle and ignores image.
  if (bp_disk_cache_cycle_get_count(&pending) != 0) {
    bp_cycle_t *work = nullptr;
    // Works on a private image, because the caller's is only read; with a null image the block
    // comes from disk.
    e = bp_cycle_mode_image(env, slot->number, image, &work);
    if (e == nullptr) {
      bp_disk_cache_cycle_apply_to_cycle(&pending, env->log, work);
      e = bp_cycle_mode_write(env, work);
      bp_cycle_free(work);
    }
  }
  bp_disk_cache_cycle_finalise(&pending);
  return e;
}

// The buffer is written to the bucket that context names, so both must come from the same lookup.
// If home bucket 5 is full and the next one has room, the lookup leaves that next bucket in both,
// and only its 512 bytes are written.
error_stack_t *insert_at(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, const bp_cycle_lookup_context_t *context,
                         uint32_t cluster, uint64_t prefix, bp_cycle_bucket_t *bucket) {
  bp_cycle_bucket_place(bucket, env->log, cluster, prefix);
  error_stack_t *e = bp_cycle_write_bucket(env->data, env->log, env->statistics, bucket, slot->number, context->bucket);
  // Counted only after the write succeeds, so a failed insert leaves the count as it was.
  if (e == nullptr) slot->entry_count++;
  return e;
}

// Extended uses this too: naming the Disk table is harmless, since both tables hold the same
// lookup and insert_at. Passing false lets a read error reach the caller.
error_stack_t *insert(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                      bp_cycle_bucket_t *bucket) {
  return bp_cycle_mode_insert(&bp_disk_cycle_ops, env, slot, cluster, prefix, bucket, false);
}

// A delete from a full home bucket may pull entries back from the buckets
// after it, so only then is the whole cycle read and rewritten.
error_stack_t *remove(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, uint32_t cluster, uint64_t prefix,
                      bp_cycle_bucket_t *bucket, bool warn) {
  RS_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
  uint32_t home = bp_cycle_home_bucket(env->settings, prefix);
  error_stack_t *e = bp_cycle_read_bucket(env->data, env->log, env->statistics, nullptr, bucket, slot->number, home);
  if (e != nullptr) return e;
  // A home bucket with room never sent an entry of this prefix further on, so the entry is here or
  // nowhere and one bucket is enough.
  if (!bp_cycle_bucket_is_full(bucket)) {
    // A missing entry is no error: nothing is written and the count stays.
    if (!bp_cycle_bucket_remove(bucket, env->log, cluster, prefix, warn)) return nullptr;
    e = bp_cycle_write_bucket(env->data, env->log, env->statistics, bucket, slot->number, home);
  } else {
    bp_cycle_t *work = nullptr;
    e = bp_cycle_mode_image(env, slot->number, nullptr, &work);
    if (e != nullptr) return e;
    bool deleted = bp_cycle_delete(work, env->log, cluster, prefix, warn);
    if (deleted) e = bp_cycle_mode_write(env, work);
    bp_cycle_free(work);
    // Leaves before the count is lowered, since nothing was removed.
    if (!deleted) return nullptr;
  }
  // The count is unsigned, so the test for zero keeps it from wrapping round to a huge value.
  if (e == nullptr && slot->entry_count > 0) slot->entry_count--;
  return e;
}

error_stack_t *check_out(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t **out) {
  return bp_cycle_mode_image(env, slot->number, nullptr, out);
}

error_stack_t *check_in(const bp_cycle_env_t *env, bp_cycle_slot_t *slot, bp_cycle_t *image) {
  error_stack_t *e = bp_cycle_mode_write(env, image);
  // Must come before the free, as the recount walks the image.
  slot->entry_count = bp_cycle_count_entries(image);
  bp_cycle_free(image);
  return e;
}

// Inserts and deletes have already written their buckets when they return, so there is nothing to
// flush, free or report here.
error_stack_t *flush(const bp_cycle_env_t *, bp_cycle_slot_t *, bp_index_disk_cache_t *) { return nullptr; }
error_stack_t *flush_into(const bp_cycle_env_t *, bp_cycle_slot_t *, bp_cycle_t *) { return nullptr; }
void unload(const bp_cycle_env_t *, bp_cycle_slot_t *) {}
void add_memory(const bp_cycle_env_t *, const bp_cycle_slot_t *, bp_cycle_memory_t *) {}

// Where the buckets come from: the disk, or a copy of the block (a blank
// one when image is null).
struct bucket_source {
  disk_array_t *data;
  uint32_t number;
  // A flag of its own, because a null image already means a blank block and cannot also mean
  // reading from disk. When set, data and number are not used.
  bool copy;
  const bp_cycle_t *image;
};

error_stack_t *fetch(const bucket_source &from, log_t *log, bp_statistics_t *statistics,
                     const bp_cycle_budget_t *budget, bp_cycle_bucket_t *bucket, uint32_t i) {
  if (!from.copy) return bp_cycle_read_bucket(from.data, log, statistics, budget, bucket, from.number, i);
  // Charged by hand because no bucket read happens here to do it; a lookup in a copy must use up
  // the budget just as one on disk does.
  if (budget != nullptr) budget->count_bucket_read(budget->context);
  if (from.image == nullptr) {
    memset(bucket, 0, BP_CYCLE_BUCKET_SIZE);
  } else {
    memcpy(bucket, bp_cycle_get_bucket_const(from.image, i), BP_CYCLE_BUCKET_SIZE);
  }
  return nullptr;
}

// Probes bucket by bucket until a match, an error or a bucket with room. If the home bucket is
// full and the next has room, a failed lookup fetches two buckets and counts one overflow and one
// not-found.
error_stack_t *search(const bucket_source &from, log_t *log, const bp_settings_t *settings,
                      bp_statistics_t *statistics, const bp_cycle_budget_t *budget, const uint8_t *hash,
                      uint64_t prefix, bp_index_match_fn match, void *argument, bool *matched, uint32_t *cluster,
                      bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket) {
  RS_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
  *matched = false;
  *cluster = 0;
  uint32_t buckets = bp_cycle_bucket_count(settings);
  uint32_t home = bp_cycle_home_bucket_of(buckets, prefix);
  uint32_t b = home;
  for (uint32_t visited = 0; visited < buckets; visited++) {
    error_stack_t *e = fetch(from, log, statistics, budget, bucket, b);
    // Set before the error test, so context names the bucket being probed on every way out of the
    // loop.
    context->bucket = b;
    if (e != nullptr) {
      count(statistics, log, kStatError);
      return e;
    }
    uint32_t n = bp_cycle_bucket_entry_count(bucket);
    // Without a match function the entries are skipped, and the search only finds where a new
    // entry belongs.
    for (uint32_t k = 0; match != nullptr && k < n; k++) {
      bp_cycle_entry_t entry = bp_cycle_bucket_entry(bucket, k);
      // Different hashes can share a prefix, so equality only makes a candidate; match decides,
      // and a rejected one lets the scan go on.
      if (entry.prefix != prefix) continue;
      bool found = false;
      e = match(argument, log, hash, entry.cluster, &found);
      if (e != nullptr) {
        count(statistics, log, kStatError);
        return e;
      }
      if (!found) continue;
      *matched = true;
      *cluster = entry.cluster;
      count(statistics, log, kStatFound);
      return nullptr;
    }
    // An insert would have used this free place before going further, so no later bucket can hold
    // the prefix. The buffer and context are now ready for insert_at.
    if (n < BP_CYCLE_BUCKET_ENTRIES) {
      count(statistics, log, kStatNotFound);
      return nullptr;
    }
    // Counted for each full bucket passed, also when all are full: with 4 full buckets the lookup
    // counts 4 overflows and 1 full, and fetches 5 times.
    count(statistics, log, kStatOverflow);
    b = bp_cycle_next_bucket_of(buckets, b);
  }
  context->bucket = home;
  count(statistics, log, kStatFull);
  // The buffer still holds the last bucket probed; fetching the home bucket again makes it agree
  // with context, which a following insert_at relies on.
  return fetch(from, log, statistics, budget, bucket, home);
}

}  // namespace

error_stack_t *bp_disk_cycle_lookup(disk_array_t *data, log_t *log, const bp_settings_t *settings,
                                    bp_statistics_t *statistics, const bp_cycle_budget_t *budget, uint32_t number,
                                    const uint8_t *hash, uint64_t prefix, bp_index_match_fn match, void *argument,
                                    bool *matched, uint32_t *cluster, bp_cycle_lookup_context_t *context,
                                    bp_cycle_bucket_t *bucket) {
  return search(bucket_source{data, number, false, nullptr}, log, settings, statistics, budget, hash, prefix, match,
                argument, matched, cluster, context, bucket);
}

error_stack_t *bp_disk_cycle_lookup_copy(const bp_cycle_t *image, log_t *log, const bp_settings_t *settings,
                                         bp_statistics_t *statistics, const bp_cycle_budget_t *budget,
                                         const uint8_t *hash, uint64_t prefix, bp_index_match_fn match,
                                         void *argument, bool *matched, uint32_t *cluster,
                                         bp_cycle_lookup_context_t *context, bp_cycle_bucket_t *bucket) {
  // The null data array and number 0 are never reached, since the copy flag keeps fetch away from
  // the disk.
  return search(bucket_source{nullptr, 0, true, image}, log, settings, statistics, budget, hash, prefix, match,
                argument, matched, cluster, context, bucket);
}

// Entries are positional and must follow the field order of bp_cycle_mode_ops_t. The same lookup
// stands twice: as the complete lookup and as the second stage after lookup_nothing's unknown
// answer.
const bp_cycle_mode_ops_t bp_disk_cycle_ops = {
    BP_CYCLE_MODE_DISK, "Disk", load,       lookup,     lookup_nothing, lookup, insert_at, insert,
    remove,             check_out, check_in, flush, flush_into,     unload, add_memory};

// The second stage does no search, because lookup_unbudgeted has already followed the whole probe
// on disk.
const bp_cycle_mode_ops_t bp_extended_cycle_ops = {
    BP_CYCLE_MODE_EXTENDED, "Extended", load,  lookup,     lookup_unbudgeted, bp_cycle_mode_no_disk_lookup, insert_at, insert,
    remove,                 check_out,  check_in, flush, flush_into,        unload, add_memory};
