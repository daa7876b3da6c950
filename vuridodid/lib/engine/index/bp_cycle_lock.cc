// The cycle lock record (see bp_cycle_lock.h).
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"

#include <algorithm>

#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/engine/index/bp_cycle_cache.h"

namespace {

// Manages the record through which a caller works on one index cycle: init ties it to a cache
// entry, a bucket can be attached, stale entries are collected or withdrawn, and clear ends its
// use. The accessors assert on both magics, which init sets and clear replaces. Stale entries are
// stored as prefix and cluster, not as whole hashes, so two hashes with the same first 8 bytes and
// the same cluster count as one entry.
bool same(const bp_cycle_entry_t &e, uint64_t prefix, uint32_t cluster) {
  return e.prefix == prefix && e.cluster == cluster;
}

}  // namespace

uint64_t bp_cycle_lock_prefix(const uint8_t *hash) {
  uint64_t p = 0;
  // Runs from byte 7 down so that hash[0] ends lowest, whatever the host's byte order: bytes 01 02
  // and six zeros give 0x0201, or 513.
  for (int i = 7; i >= 0; i--) p = (p << 8) | hash[i];
  return p;
}

// Must not be used on a locked record, whose stale list would lose its only pointer.
void bp_cycle_lock_init(bp_cycle_lock_t *lock, bp_cycle_cache_t *cycle) {
  RS_ASSERT(cycle != nullptr, "Cycle cache must not be NULL.");
  lock->magic1 = BP_CYCLE_LOCK_MAGIC1;
  lock->cycle = cycle;
  lock->context = {0, 0};
  lock->stale = nullptr;
  lock->bucket = nullptr;
  lock->magic2 = BP_CYCLE_LOCK_MAGIC2;
}

// Accepts a null or zero-filled record and answers false, where bp_cycle_lock_check would assert.
bool bp_cycle_lock_is_locked(const bp_cycle_lock_t *lock) {
  return lock != nullptr && lock->magic1 == BP_CYCLE_LOCK_MAGIC1 && lock->magic2 == BP_CYCLE_LOCK_MAGIC2 &&
         lock->cycle != nullptr;
}

void bp_cycle_lock_check(const bp_cycle_lock_t *lock) {
  RS_ASSERT(lock != nullptr, "Cycle lock is NULL.");
  RS_ASSERT(lock->magic1 == BP_CYCLE_LOCK_MAGIC1, "Cycle lock mag1.");
  RS_ASSERT(lock->magic2 == BP_CYCLE_LOCK_MAGIC2, "Cycle lock mag2.");
}

// Neither unlocks the cycle nor returns the bucket to its pool, so the caller must fetch both
// pointers before they are wiped here.
void bp_cycle_lock_clear(bp_cycle_lock_t *lock) {
  RS_ASSERT(bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
  lock->magic1 = BP_CYCLE_LOCK_CLEARED1;
  delete lock->stale;
  lock->stale = nullptr;
  lock->cycle = nullptr;
  lock->bucket = nullptr;
  lock->magic2 = BP_CYCLE_LOCK_CLEARED2;
  RS_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
}

bp_cycle_cache_t *bp_cycle_lock_get_cycle(const bp_cycle_lock_t *lock) {
  bp_cycle_lock_check(lock);
  return lock->cycle;
}

uint32_t bp_cycle_lock_get_cycle_number(const bp_cycle_lock_t *lock) {
  return bp_cycle_cache_get_number(bp_cycle_lock_get_cycle(lock));
}

bp_cycle_lookup_context_t *bp_cycle_lock_get_context(bp_cycle_lock_t *lock) {
  bp_cycle_lock_check(lock);
  return &lock->context;
}

void bp_cycle_lock_set_bucket(bp_cycle_lock_t *lock, bp_cycle_bucket_t *bucket) {
  bp_cycle_lock_check(lock);
  RS_ASSERT(lock->bucket == nullptr, "Cycle lock bucket can only be set once.");
  lock->bucket = bucket;
}

bp_cycle_bucket_t *bp_cycle_lock_get_bucket(const bp_cycle_lock_t *lock) {
  bp_cycle_lock_check(lock);
  return lock->bucket;
}

// Null means that nothing was ever added; after removals the list may also be empty. It belongs to
// the record and dies at clear.
const std::vector<bp_cycle_entry_t> *bp_cycle_lock_get_stale(const bp_cycle_lock_t *lock) {
  bp_cycle_lock_check(lock);
  return lock->stale;
}

void bp_cycle_lock_add_stale(bp_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster) {
  bp_cycle_lock_check(lock);
  if (lock->stale == nullptr) lock->stale = new std::vector<bp_cycle_entry_t>();
  // Duplicates are kept; bp_cycle_lock_remove_stale drops all equal copies at once.
  lock->stale->push_back({bp_cycle_lock_prefix(hash), cluster});
}

bool bp_cycle_lock_has_stale(const bp_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster) {
  bp_cycle_lock_check(lock);
  if (lock->stale == nullptr) return false;
  uint64_t prefix = bp_cycle_lock_prefix(hash);
  return std::any_of(lock->stale->begin(), lock->stale->end(),
                     [&](const bp_cycle_entry_t &e) { return same(e, prefix, cluster); });
}

void bp_cycle_lock_remove_stale(bp_cycle_lock_t *lock, const uint8_t *hash, uint32_t cluster) {
  bp_cycle_lock_check(lock);
  RS_ASSERT(lock->stale != nullptr, "Cycle lock contains no stale entries.");
  uint64_t prefix = bp_cycle_lock_prefix(hash);
  auto &v = *lock->stale;
  // The matches are squeezed out and the new end returned, so an unchanged end means that no entry
  // matched.
  auto end = std::remove_if(v.begin(), v.end(), [&](const bp_cycle_entry_t &e) { return same(e, prefix, cluster); });
  RS_ASSERT(end != v.end(), "Cycle lock does not contain stale entry.");
  v.erase(end, v.end());
}
