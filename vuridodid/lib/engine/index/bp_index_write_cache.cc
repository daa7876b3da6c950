// The index write cache (see bp_index_write_cache.h).
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"

namespace {

// Holds a cycle's pending changes in one fixed array: new entries grow up from slot 0 and deleted
// ones grow down from the end. A reset starts the next round but leaves the last round's new
// entries in their slots, where lookups still find them until they are overwritten or removed. A
// lookup tries new and previous entries first, then the deleted ones. Adding and deleting each
// need a free slot, so callers ask whether the cache is full beforehand.
const uint32_t kFreed1 = 0x2CFF55E5u;
const uint32_t kFreed2 = 0x4C06FBE8u;
const uint32_t kStatWriteCacheHits = 28;

uint64_t setting_slots(const bp_settings_t *settings) {
  return static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE)) / 12;
}

bp_cycle_entry_t &slot(bp_index_write_cache_t *c, uint32_t i) {
  RS_ASSERT(i < c->capacity, "Entry number too high.");
  return c->slots[i];
}
const bp_cycle_entry_t &slot(const bp_index_write_cache_t *c, uint32_t i) {
  RS_ASSERT(i < c->capacity, "Entry number too high.");
  return c->slots[i];
}

bool equal(const bp_cycle_entry_t &e, uint32_t cluster, uint64_t prefix) {
  return e.cluster == cluster && e.prefix == prefix;
}

// How many slots from 0 up may hold findable entries, including those of the round before. The
// deleted list cuts it short: with capacity 100, 5 deleted, 98 previous and 10 new, it is 95.
uint32_t scan_region(const bp_index_write_cache_t *c) {
  return std::min<uint32_t>(c->capacity - c->deleted_count, std::max(c->previous_new_count, c->new_count));
}

// Deleted entry j.
const bp_cycle_entry_t &deleted(const bp_index_write_cache_t *c, uint32_t j) {
  // The latest deletion is at j = 0, since the list grows downwards.
  return slot(c, c->capacity - c->deleted_count + j);
}

void check_add(const bp_index_write_cache_t *c, uint32_t cluster) {
  RS_ASSERT(cluster != 0, "Can't add BP_CLUSTER_NONE.");
  RS_ASSERT(c->new_count + c->deleted_count < c->capacity, "Cache is already full.");
}

}  // namespace

uint16_t bp_index_write_cache_max_capacity(const bp_settings_t *settings) {
  return static_cast<uint16_t>(setting_slots(settings) * 4 / 3);
}

// Capacity varies with the cycle number through the draw, so caches need not fill in step. With
// 300 slots in the setting, base is 200, and a draw of 50 gives 249 against a maximum of 400.
void bp_index_write_cache_init(bp_index_write_cache_t *c, const bp_settings_t *settings, uint32_t cycle) {
  uint64_t base = setting_slots(settings) * 2 / 3;
  uint64_t capacity = base - 1 + bp_index_seeded_draw(uint64_t{cycle} + 1, base + 1);
  RS_ASSERT(capacity <= bp_index_write_cache_max_capacity(settings), "Out of sync.");
  c->magic1 = BP_INDEX_WRITE_CACHE_MAGIC1;
  c->capacity = static_cast<uint16_t>(capacity);
  c->new_count = c->deleted_count = c->previous_new_count = 0;
  // The trailing parentheses zero the slots, and cluster 0 marks a slot as empty. At least one
  // slot is allocated even for capacity 0.
  c->slots = new bp_cycle_entry_t[capacity == 0 ? 1 : capacity]();
  c->magic2 = BP_INDEX_WRITE_CACHE_MAGIC2;
}

uint32_t bp_index_write_cache_check(const bp_index_write_cache_t *c) {
  RS_ASSERT(c != nullptr, "Index write cache is NULL.");
  RS_ASSERT(c->magic1 == BP_INDEX_WRITE_CACHE_MAGIC1, "Index write cache mag1.");
  RS_ASSERT(c->new_count + c->deleted_count <= c->capacity, "Index write Cache is overfull.");
  RS_ASSERT(c->magic2 == BP_INDEX_WRITE_CACHE_MAGIC2, "Index write cache mag2.");
  return uint32_t{c->new_count} + c->deleted_count;
}

// The changed magic values make a later check of the same struct assert.
void bp_index_write_cache_destroy(bp_index_write_cache_t *c) {
  bp_index_write_cache_check(c);
  delete[] c->slots;
  c->slots = nullptr;
  c->magic1 = kFreed1;
  c->magic2 = kFreed2;
}

// Slots are not cleared: the new entries become the previous region. Deleted records are
// forgotten, so they must have been applied by now.
void bp_index_write_cache_reset(bp_index_write_cache_t *c) {
  bp_index_write_cache_check(c);
  c->previous_new_count = c->new_count;
  c->new_count = 0;
  c->deleted_count = 0;
}

bool bp_index_write_cache_fits(const bp_index_write_cache_t *c, uint32_t n) {
  // Strictly less, so one slot stays spare: at capacity 100, a count of 99 is full by this test
  // although check_add would still let one in.
  return bp_index_write_cache_check(c) + n < c->capacity;
}

bool bp_index_write_cache_is_full(const bp_index_write_cache_t *c) { return !bp_index_write_cache_fits(c, 1); }

uint16_t bp_index_write_cache_get_count(const bp_index_write_cache_t *c) {
  return static_cast<uint16_t>(bp_index_write_cache_check(c));
}
uint16_t bp_index_write_cache_get_new_count(const bp_index_write_cache_t *c) {
  bp_index_write_cache_check(c);
  return c->new_count;
}
uint16_t bp_index_write_cache_get_deleted_count(const bp_index_write_cache_t *c) {
  bp_index_write_cache_check(c);
  return c->deleted_count;
}

const bp_cycle_entry_t *bp_index_write_cache_get_new(const bp_index_write_cache_t *c) {
  bp_index_write_cache_check(c);
  return c->new_count == 0 ? nullptr : &slot(c, 0);
}

// Points at deleted_count adjacent entries inside the cache, newest first; later changes to the
// cache can alter them.
const bp_cycle_entry_t *bp_index_write_cache_get_deleted(const bp_index_write_cache_t *c) {
  bp_index_write_cache_check(c);
  return c->deleted_count == 0 ? nullptr : &deleted(c, 0);
}

bool bp_index_write_cache_is_deleted(const bp_index_write_cache_t *c, uint32_t cluster, uint64_t prefix) {
  bp_index_write_cache_check(c);
  for (uint32_t j = 0; j < c->deleted_count; j++) {
    if (equal(deleted(c, j), cluster, prefix)) return true;
  }
  return false;
}

void bp_index_write_cache_add(bp_index_write_cache_t *c, uint32_t cluster, uint64_t prefix) {
  bp_index_write_cache_check(c);
  check_add(c, cluster);
  // May overwrite an entry of the previous region, which lookups here then no longer find.
  bp_cycle_entry_t &e = slot(c, c->new_count);
  e.prefix = prefix;
  e.cluster = cluster;
  c->new_count++;
}

void bp_index_write_cache_delete(bp_index_write_cache_t *c, uint32_t cluster, uint64_t prefix) {
  bp_index_write_cache_check(c);
  check_add(c, cluster);
  uint32_t region = scan_region(c);
  bool found = false;
  for (uint32_t i = 0; i < region && !found; i++) {
    if (!equal(slot(c, i), cluster, prefix)) continue;
    found = true;
    if (i < c->new_count) {
      uint32_t last = c->new_count - 1u;
      // The last new entry fills the hole, keeping the new ones contiguous; their order is not
      // kept.
      if (i != last) slot(c, i) = slot(c, last);
      // Zeroed because this slot may now fall in the previous region, where the scan would find
      // the old pair again.
      slot(c, last) = bp_cycle_entry_t{0, 0};
      c->new_count--;
    } else {
      slot(c, i) = bp_cycle_entry_t{0, 0};
    }
  }
  // Recorded even when another cluster of the prefix is already deleted:
  // the pair may be on disk (written out, or pending and on disk too), and
  // skipping it would leave it there.
  // The pair is recorded as deleted even when it was found, and even when
  // another cluster of the prefix is deleted already: a slot of the
  // previous region, or a pending pair, may be on disk too, and skipping
  // the record there brought a deleted entry back at the next write.
  if (bp_index_write_cache_is_deleted(c, cluster, prefix)) return;
  // Counted first, so the slot just below the list is used: with capacity 100 and 2 already
  // deleted, the third goes to slot 97.
  c->deleted_count++;
  bp_cycle_entry_t &e = slot(c, c->capacity - c->deleted_count);
  e.prefix = prefix;
  e.cluster = cluster;
}

// Several clusters may share a prefix, so match decides on the full hash and a miss moves on to
// the next entry. With no answer, status stays UNKNOWN and cluster is not written; an error from
// match is passed on at once.
error_stack_t *bp_index_write_cache_match(bp_index_write_cache_t *c, log_t *log, uint64_t prefix, const uint8_t *hash,
                                          bp_index_match_fn match, void *argument, bp_statistics_t *statistics,
                                          bp_index_write_cache_status_t *status, uint32_t *cluster) {
  bp_index_write_cache_check(c);
  *status = BP_INDEX_WRITE_CACHE_UNKNOWN;
  uint32_t region = scan_region(c);
  for (uint32_t i = 0; i < region; i++) {
    const bp_cycle_entry_t e = slot(c, i);
    // Cleared slots have prefix 0, so the cluster test keeps them from matching a real prefix of
    // 0.
    if (e.prefix != prefix || e.cluster == 0) continue;
    bool found = false;
    error_stack_t *err = match(argument, log, hash, e.cluster, &found);
    if (err != nullptr) return err;
    if (found) {
      *status = BP_INDEX_WRITE_CACHE_FOUND;
      *cluster = e.cluster;
      if (statistics != nullptr) bp_statistics_add(statistics, log, kStatWriteCacheHits, 1);
      return nullptr;
    }
  }
  for (uint32_t j = 0; j < c->deleted_count; j++) {
    // Compares the prefix alone, without calling match, and is reached only when no new or
    // previous entry matched.
    if (deleted(c, j).prefix != prefix) continue;
    *status = BP_INDEX_WRITE_CACHE_DELETED;
    *cluster = 0;
    if (statistics != nullptr) bp_statistics_add(statistics, log, kStatWriteCacheHits, 1);
    break;
  }
  return nullptr;
}
