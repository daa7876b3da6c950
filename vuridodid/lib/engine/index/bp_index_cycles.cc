// The blocklet index under cycle locks (see bp_index.h): locking the cycle
// of a hash, lookups, inserts and deletes, stale entries, check-out and
// check-in, and the entry-count rule that splits or sifts a cycle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/index/bp_index_internal.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// bp_index_lock_cycle retries at once up to this attempt and sleeps after it: 1 ms after attempt
// 10000, 2 ms after 10001, and kLongestBackOffMs from attempt 10009 on.
const uint32_t kProblemAttempts = 10000;
const uint32_t kLongestBackOffMs = 10;
// Counted in waits, not clock time: bp_index_attach_bucket adds 1000 per wait, so 60 waits that
// leave the pool empty end in the error.
const uint64_t kBucketWaitMs = 60000;

void locked(const bp_cycle_lock_t *lock) {
  RS_ASSERT(bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
}

bp_cycle_cache_t *cycle_of(bp_cycle_lock_t *lock) { return bp_cycle_lock_get_cycle(lock); }
const bp_cycle_env_t *env_of(bp_index_t *x) { return bp_index_cache_env(x->cache); }

// Spreads threads over the stripes in the order they first read the tree.
std::atomic<uint32_t> next_stripe{0};
// This thread holds every stripe (a cycle it adds may read the tree).
thread_local bool tree_writer = false;

// Tries the cycle that owns prefix; the thread's stripe is held while the
// cycle is only tried, so the tree cannot move under the answer.
bool try_lock_prefix(bp_index_t *x, uint64_t prefix, bp_cycle_lock_t *lock) {
  // A tree writer holds every stripe, so a try during a split fails here instead of waiting. False
  // can therefore mean a busy tree as well as a busy cycle.
  mutex_t *stripe = bp_index_reader_stripe(x);
  if (!rs_mutex_trylock(stripe)) return false;
  uint32_t k = bp_index_tree_find_cycle(x->files.tree, prefix);
  bp_cycle_cache_t *e = bp_index_cache_try_lock_cycle(x->cache, k);
  // Released only after the cycle was tried: a split needs this stripe too, so k still owns prefix
  // at the moment its cycle is locked.
  rs_mutex_unlock(stripe);
  if (e == nullptr) return false;
  bp_cycle_lock_init(lock, e);
  return true;
}

// Copies the cycle's own count into the tree, whose counts the threshold test reads. The caller
// holds the cycle and must not hold the index object mutex, which is taken here.
void set_tree_count(bp_index_t *x, log_t *log, bp_cycle_cache_t *e) {
  rs_mutex_guard h(x->mutex);
  bp_index_tree_set_entries(x->files.tree, log, bp_cycle_cache_get_number(e), bp_cycle_cache_get_entry_count(e));
}

error_stack_t *delete_prefix(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, uint64_t prefix, uint32_t cluster) {
  error_stack_t *e = bp_index_attach_bucket(x, log, lock);
  if (e == nullptr) e = bp_cycle_cache_delete(env_of(x), cycle_of(lock), cluster, prefix, lock->bucket, true);
  // Done on failure too, so that the tree follows whatever count the cycle reports after a delete
  // that did not complete.
  set_tree_count(x, log, cycle_of(lock));
  return e;
}

// Sifts a checked-out image down to the threshold, checks it in and
// writes it; entered and left with the index object mutex held.
error_stack_t *sift(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, bp_cycle_t *image) {
  uint32_t k = bp_cycle_get_number(image);
  // Read before the mutex is released below, since the tree may be used only under that mutex or a
  // stripe. Sifting, check-in and the disk write then run with just the cycle locked, and other
  // cycles can go on changing their counts.
  uint64_t threshold = bp_index_tree_get_split_threshold(x->files.tree, k);
  rs_mutex_unlock(x->mutex);
  bool any = false;
  while (bp_cycle_count_entries(image) > threshold) {
    bool real = false;
    uint64_t removed = bp_cycle_sift(image, log, x->files.settings, &x->files.random, &real);
    any = any || removed != 0;
    // A pass that removes nothing would repeat for ever, so the loop ends here even when the image
    // is still above the threshold.
    if (removed == 0) break;
  }
  // The state is set with the first sift that removed something, so later sifts find it set and do
  // not log the notice again.
  if (any && bp_states_get(x->files.states, BP_STATES_HAS_SIFTED_INDEX) == 0) {
    bp_states_set(x->files.states, BP_STATES_HAS_SIFTED_INDEX, 1);
    BP_LOG(log, LOG_LEVEL_NOTICE, "Maximum index size reached. Index cycles will now be sifted.");
  }
  error_stack_t *e = bp_cycle_cache_check_in(env_of(x), cycle_of(lock), image);
  if (e == nullptr) e = bp_cycle_cache_flush(env_of(x), cycle_of(lock), nullptr);
  // Taken again because the guard in entry_count_rule releases this mutex when it returns; the
  // tree's count below needs it as well.
  rs_mutex_lock(x->mutex);
  bp_index_tree_set_entries(x->files.tree, log, k, bp_cycle_cache_get_entry_count(cycle_of(lock)));
  return e;
}

// The index object mutex is held throughout; lock requests wait from the
// tree's change until the new cycle is cached and written.
error_stack_t *split(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, bp_cycle_t *image) {
  uint32_t j = 0;
  // Stripes are taken with the index object mutex already held. The order is cycle, index object
  // mutex, stripes; a thread that waits for that mutex while it holds a stripe would deadlock with
  // this one.
  bp_index_lock_tree_writes(x);
  error_stack_t *e = bp_index_split_image(&x->files, log, image, &j);
  bp_index_unlock_tree_writes(x);
  // Runs even when the split failed: bp_index_unlock_cycle asserts that the cycle is no longer
  // checked out. Lookups that already find k in the changed tree wait for its cycle lock, which
  // the caller still holds.
  error_stack_t *in = bp_cycle_cache_check_in(env_of(x), cycle_of(lock), image);
  return es_merge(e, in);
}

// After an insert or add into the locked cycle.
error_stack_t *entry_count_rule(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock) {
  // Chooses what happens to a cycle that has grown: nothing at or below its threshold, a sift when
  // the index is full, a split when the tree allows one, else a sift with a warning. An error from
  // here reaches the caller of the insert although the entry is already in the cycle.
  bp_cycle_cache_t *c = cycle_of(lock);
  uint32_t k = bp_cycle_cache_get_number(c);
  bp_index_tree_t *tree = x->files.tree;
  rs_mutex_guard h(x->mutex);
  bp_index_tree_set_entries(tree, log, k, bp_cycle_cache_get_entry_count(c));
  // The usual way out. The count was stored just before, so the test sees the entry that was just
  // added.
  if (!bp_index_tree_over_threshold(tree, k) || !bp_cycle_cache_may_restructure(c)) return nullptr;
  bp_cycle_t *image = nullptr;
  error_stack_t *e = bp_cycle_cache_check_out(env_of(x), c, &image);
  if (e != nullptr) return e;
  // While the index is incomplete, the count a Hybrid cycle reports is replaced by the one counted
  // in the loaded image. This can bring the cycle back under its threshold, which is why the test
  // is made a second time below.
  if (!bp_index_is_complete_locked(x) && bp_cycle_cache_get_mode(c) == BP_CYCLE_MODE_HYBRID)
    bp_index_tree_set_entries(tree, log, k, bp_cycle_count_entries(image));
  if (!bp_index_tree_over_threshold(tree, k)) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "Aborted attempt to sift/split cycle. Loaded index cycle needlessly.");
    return bp_cycle_cache_check_in(env_of(x), c, image);
  }
  // Asked before the split, because a split adds a cycle and a full index has to shrink this one
  // instead.
  if (bp_index_is_full_locked(x)) return sift(x, log, lock, image);
  if (bp_index_tree_can_split(tree, k, x->sampling)) return split(x, log, lock, image);
  BP_LOG(log, LOG_LEVEL_WARNING, "Index cycle too deep. Index is either unbalanced or nearly full.");
  return sift(x, log, lock, image);
}

}  // namespace

// The tree's stripes.
mutex_t *bp_index_reader_stripe(bp_index_t *x) {
  // Drawn once per thread, at its first call, and kept for the thread's life. Threads whose draws
  // differ by a multiple of BP_INDEX_TREE_STRIPES share a stripe. Relaxed order is enough, as the
  // counter only hands out numbers and guards no other data.
  thread_local uint32_t mine = next_stripe.fetch_add(1, std::memory_order_relaxed) % BP_INDEX_TREE_STRIPES;
  return &x->stripes[mine].mutex;
}

// Shuts out tree readers, each of which holds a single stripe. Writers take the stripes in
// ascending order, so two of them meet at stripe 0 and cannot block each other halfway.
void bp_index_lock_tree_writes(bp_index_t *x) {
  for (uint32_t i = 0; i < BP_INDEX_TREE_STRIPES; i++) rs_mutex_lock(&x->stripes[i].mutex);
  // Tells code that this thread runs in the meantime that it has its own stripe already; see
  // bp_index_holds_tree_writes.
  tree_writer = true;
}

void bp_index_unlock_tree_writes(bp_index_t *x) {
  tree_writer = false;
  // The test comes before the decrement, so the unsigned index runs from BP_INDEX_TREE_STRIPES - 1
  // down to 0 and the body never sees a wrapped value.
  for (uint32_t i = BP_INDEX_TREE_STRIPES; i-- > 0;) rs_mutex_unlock(&x->stripes[i].mutex);
}

bool bp_index_holds_tree_writes(void) { return tree_writer; }

// Buckets.
error_stack_t *bp_index_attach_bucket(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock) {
  // Cheap to call before every cycle operation: a lock keeps its first bucket until it is
  // unlocked. Success does not promise a bucket, since lock->bucket stays null in modes that need
  // none.
  if (lock->bucket != nullptr || !bp_cycle_cache_needs_bucket(cycle_of(lock))) return nullptr;
  rs_mutex_guard h(x->bucket_mutex);
  uint64_t waited = 0;
  while (x->free_buckets.empty()) {
    // Every bucket is held by another lock: wait for one to come back.
    if (waited == 0) BP_LOG(log, LOG_LEVEL_WARNING, "Index ran out of buckets.");
    if (waited >= kBucketWaitMs) return es_new(10009, "Index ran out of buckets.");
    // The wait gives up bucket_mutex, so bp_index_return_bucket can get in. The loop then looks at
    // the pool again, because another thread may have taken the returned bucket first.
    condition_timed_wait(x->bucket_free, 1000);
    waited += 1000;
  }
  bp_cycle_bucket_t *b = x->free_buckets.back();
  x->free_buckets.pop_back();
  // The bucket may still hold what its last user read into it.
  memset(b, 0, BP_CYCLE_BUCKET_SIZE);
  bp_cycle_lock_set_bucket(lock, b);
  return nullptr;
}

void bp_index_return_bucket(bp_index_t *x, bp_cycle_lock_t *lock) {
  if (lock->bucket == nullptr) return;
  rs_mutex_guard h(x->bucket_mutex);
  x->free_buckets.push_back(lock->bucket);
  // Cleared so that a second return does nothing; otherwise one bucket would enter the pool twice
  // and serve two locks at once.
  lock->bucket = nullptr;
  condition_signal(x->bucket_free);
}

// Locking.
void bp_index_lock_cycle(bp_index_t *x, log_t *log, const uint8_t *hash, bp_cycle_lock_t *lock) {
  // Finds the cycle in the tree, waits for it, then checks that it still owns the prefix, and
  // starts over if it does not. It returns only with the cycle locked and has no error result.
  bp_index_check(x);
  RS_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  uint64_t prefix = bp_cycle_lock_prefix(hash);
  for (uint32_t attempt = 1;; attempt++) {
    uint32_t k = 0;
    uint64_t generation = 0;
    const bp_index_tree_t *tree = nullptr;
    {
      // Held only while the tree is read. Waiting for the cycle with the stripe would hold up a
      // tree writer, and through it every other lookup.
      rs_mutex_guard h(bp_index_reader_stripe(x));
      tree = x->files.tree;
      k = bp_index_tree_find_cycle(tree, prefix);
      generation = bp_index_tree_generation(tree);
    }
    // The bucket's cache miss overlaps the cycle lock and the lookup's set-up.
    bp_index_cache_prefetch(x->cache, k, prefix);
    bp_cycle_cache_t *e = bp_index_cache_lock_cycle(x->cache, k);
    // A cycle's share of the prefixes changes only under its own lock (a
    // split or merge) or while nothing else locks (load, resize): with the
    // tree as it was at the look-up, k still owns the prefix, and the index
    // object mutex is not needed a second time.
    bool owns = bp_index_tree_generation(tree) == generation;
    // A new generation does not mean that this prefix moved: another cycle may have been split. So
    // the tree is asked before the lock is given up. The stripe is already released here, as
    // taking the mutex with it would break the lock order.
    if (!owns) {
      rs_mutex_guard h(x->mutex);
      owns = bp_index_tree_owns(x->files.tree, k, prefix);
    }
    if (owns) {
      bp_cycle_lock_init(lock, e);
      return;
    }
    // A split or merge moved the hash in between: never keep a cycle that
    // does not own it. After many attempts, back off (boundedly) so the
    // thread that is changing the tree gets on.
    bp_index_cache_unlock_cycle(x->cache, e);
    // Equality, not a range, so one call logs this at most once however long it goes on.
    if (attempt == kProblemAttempts) BP_LOG(log, LOG_LEVEL_DEBUG, "The index tree cycle map is causing problems.");
    if (attempt >= kProblemAttempts)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kLongestBackOffMs, attempt - kProblemAttempts + 1)));
  }
}

bool bp_index_try_lock_cycle(bp_index_t *x, const uint8_t *hash, bp_cycle_lock_t *lock) {
  bp_index_check(x);
  RS_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  // False covers a busy stripe and a busy cycle alike and leaves the lock object unlocked, so it
  // must not go to bp_index_unlock_cycle.
  return try_lock_prefix(x, bp_cycle_lock_prefix(hash), lock);
}

void bp_index_lock_cycle_number(bp_index_t *x, uint32_t k, bp_cycle_lock_t *lock) {
  bp_index_check(x);
  RS_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  // No tree look-up and no ownership check: the caller names the cycle, and which prefixes it owns
  // is for the caller to know.
  bp_cycle_lock_init(lock, bp_index_cache_lock_cycle(x->cache, k));
}

bool bp_index_try_lock_cycle_number(bp_index_t *x, uint32_t k, bp_cycle_lock_t *lock) {
  bp_index_check(x);
  RS_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  bp_cycle_cache_t *e = bp_index_cache_try_lock_cycle(x->cache, k);
  if (e == nullptr) return false;
  bp_cycle_lock_init(lock, e);
  return true;
}

void bp_index_unlock_cycle(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock) {
  bp_index_check(x);
  locked(lock);
  RS_ASSERT(!bp_cycle_cache_is_checked_out(cycle_of(lock)), "Cycle is still checked out.");
  // The cycle is released before the stale entries are handled, since one whose prefix falls into
  // this same cycle could not be locked while it is held here.
  bp_index_cache_unlock_cycle(x->cache, cycle_of(lock));
  if (lock->stale != nullptr && !lock->stale->empty()) {
    uint64_t deleted = 0;
    for (const bp_cycle_entry_t &s : *lock->stale) {
      bp_cycle_lock_t other{};
      // The owner is only tried. An entry whose cycle or stripe is busy is passed over, so
      // unlocking does not wait for another cycle.
      if (!try_lock_prefix(x, s.prefix, &other)) continue;
      // Unlocking has no error result, so a failed delete is dropped.
      es_free(delete_prefix(x, log, &other, s.prefix, s.cluster));
      deleted++;
      bp_index_unlock_cycle(x, log, &other);
    }
    if (deleted != 0) {
      BP_LOG(log, LOG_LEVEL_DEBUG, "Deleted %lu stale index entries referencing cluster %u et. al.",
             static_cast<unsigned long>(deleted), lock->stale->front().cluster);
    }
  }
  // Kept until now, as the deletes above attach buckets to their own lock object and leave this
  // one alone. Clearing the lock comes last, since the steps before it still read its fields.
  bp_index_return_bucket(x, lock);
  bp_cycle_lock_clear(lock);
}

// Lookups and changes.
namespace {

// What every lookup does first: the prefix into the lock's context, and a
// bucket when the cycle's mode reads buckets.
error_stack_t *start_lookup(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, const uint8_t *hash,
                            bp_index_match_fn match, uint64_t *prefix) {
  locked(lock);
  RS_ASSERT(match != nullptr, "Missing match function.");
  *prefix = bp_cycle_lock_prefix(hash);
  // The context stays in the lock after the lookup, and bp_index_insert_locked hands it on, so an
  // insert under the same lock can use what the lookup left there.
  lock->context.prefix = *prefix;
  return bp_index_attach_bucket(x, log, lock);
}

}  // namespace

// The whole lookup in one call, within the budget. bp_index_match and bp_index_match_on_disk do it
// in two steps, memory first. The results are set before anything can fail, so an error leaves
// found false and cluster 0.
error_stack_t *bp_index_match_budgeted(bp_index_t *x, log_t *log, const bp_cycle_budget_t *budget,
                                       bp_cycle_lock_t *lock, const uint8_t *hash, bp_index_match_fn match,
                                       void *argument, bool *found, uint32_t *cluster) {
  *found = false;
  *cluster = 0;
  uint64_t prefix = 0;
  error_stack_t *e = start_lookup(x, log, lock, hash, match, &prefix);
  if (e != nullptr) return e;
  return bp_cycle_cache_lookup(env_of(x), cycle_of(lock), budget, hash, prefix, match, argument, found, cluster,
                               &lock->context, lock->bucket);
}

// The status starts as unknown, so a bucket that could not be attached does not read as a miss. A
// following bp_index_match_on_disk under the same lock finds the bucket already attached.
error_stack_t *bp_index_match(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, const uint8_t *hash,
                              bp_index_match_fn match, void *argument, uint32_t *status, uint32_t *cluster) {
  *status = BP_CYCLE_LOOKUP_UNKNOWN;
  *cluster = 0;
  uint64_t prefix = 0;
  error_stack_t *e = start_lookup(x, log, lock, hash, match, &prefix);
  if (e != nullptr) return e;
  return bp_cycle_cache_lookup_in_memory(env_of(x), cycle_of(lock), hash, prefix, match, argument, status, cluster,
                                         &lock->context, lock->bucket);
}

error_stack_t *bp_index_match_on_disk(bp_index_t *x, log_t *log, const bp_cycle_budget_t *budget,
                                      bp_cycle_lock_t *lock, const uint8_t *hash, bp_index_match_fn match,
                                      void *argument, bool *found, uint32_t *cluster) {
  *found = false;
  *cluster = 0;
  uint64_t prefix = 0;
  error_stack_t *e = start_lookup(x, log, lock, hash, match, &prefix);
  if (e != nullptr) return e;
  return bp_cycle_cache_lookup_on_disk(env_of(x), cycle_of(lock), budget, hash, prefix, match, argument, found,
                                       cluster, &lock->context, lock->bucket);
}

error_stack_t *bp_index_insert_locked(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, uint32_t cluster,
                                      const uint8_t *hash) {
  locked(lock);
  // A stale entry is still in the index and waits to be deleted at the unlock. Inserting the same
  // hash and cluster therefore only takes it off that list, and the count rule has nothing to do.
  if (bp_cycle_lock_has_stale(lock, hash, cluster)) {
    bp_cycle_lock_remove_stale(lock, hash, cluster);
    return nullptr;
  }
  error_stack_t *e = bp_index_attach_bucket(x, log, lock);
  if (e == nullptr) {
    e = bp_cycle_cache_insert_at(env_of(x), cycle_of(lock), &lock->context, cluster, bp_cycle_lock_prefix(hash),
                                 lock->bucket);
  }
  return e != nullptr ? e : entry_count_rule(x, log, lock);
}

// Unlike bp_index_insert_locked this needs no earlier lookup: it neither consults the stale list
// nor uses the lock's context.
error_stack_t *bp_index_add_entry_locked(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, uint32_t cluster,
                                         const uint8_t *hash) {
  locked(lock);
  error_stack_t *e = bp_index_attach_bucket(x, log, lock);
  if (e == nullptr) e = bp_cycle_cache_insert(env_of(x), cycle_of(lock), cluster, bp_cycle_lock_prefix(hash), lock->bucket);
  return e != nullptr ? e : entry_count_rule(x, log, lock);
}

error_stack_t *bp_index_delete_entry_locked(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, const uint8_t *hash,
                                            uint32_t cluster) {
  locked(lock);
  return delete_prefix(x, log, lock, bp_cycle_lock_prefix(hash), cluster);
}

// The image must be checked in before bp_index_unlock_cycle, which asserts it. Changes made to it
// reach the tree's count at the check-in or through bp_index_recount_locked.
error_stack_t *bp_index_check_out_cycle(bp_index_t *x, log_t *, bp_cycle_lock_t *lock, bp_cycle_t **image) {
  locked(lock);
  return bp_cycle_cache_check_out(env_of(x), cycle_of(lock), image);
}

error_stack_t *bp_index_check_in_cycle(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, bp_cycle_t *image) {
  locked(lock);
  error_stack_t *e = bp_cycle_cache_check_in(env_of(x), cycle_of(lock), image);
  set_tree_count(x, log, cycle_of(lock));
  return e;
}

error_stack_t *bp_index_load_cycle_locked(bp_index_t *x, log_t *, bp_cycle_lock_t *lock, const bp_cycle_t *image) {
  locked(lock);
  // While the cycle is checked out its image is in a caller's hands, so loading it now is refused.
  RS_ASSERT(!bp_cycle_cache_is_checked_out(cycle_of(lock)), "Cycle is checked out.");
  return bp_cycle_cache_ensure_loaded(env_of(x), cycle_of(lock), image);
}

void bp_index_recount_locked(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, bp_cycle_t *image) {
  locked(lock);
  // With another cycle's image the tree would get a count for a cycle that this thread has not
  // locked.
  RS_ASSERT(bp_cycle_get_number(image) == bp_cycle_lock_get_cycle_number(lock), "Lock/cycle mismatch.");
  rs_mutex_guard h(x->mutex);
  bp_index_tree_set_entries(x->files.tree, log, bp_cycle_get_number(image), bp_cycle_count_entries(image));
}

error_stack_t *bp_index_repair_cycle_locked(bp_index_t *x, log_t *log, bp_cycle_lock_t *lock, uint32_t limit,
                                            bool *changed) {
  locked(lock);
  *changed = false;
  bp_cycle_t *image = nullptr;
  error_stack_t *e = bp_cycle_cache_check_out(env_of(x), cycle_of(lock), &image);
  if (e != nullptr) return e;
  {
    // The mutex covers only the work on the tree; check-out and check-in rely on the cycle lock.
    // The image is checked in whether or not the repair changed it.
    rs_mutex_guard h(x->mutex);
    *changed = bp_index_tree_repair_cycle(x->files.tree, log, image, bp_index_is_complete_locked(x), limit);
  }
  return bp_cycle_cache_check_in(env_of(x), cycle_of(lock), image);
}
