// bp_cluster_cache_query: what the cache answers without changing it:
// quiescence, counts, accessors of what it owns (opening lazily), the
// memory report, the engine table's members, the cache index and the
// sizing rules.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_blocklet_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_allocator.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache_index.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_creator.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_entry.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_pool.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_preallocator.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/state/bp_states.h"

// Answers questions about the cluster cache and hands out the parts it owns. Its plain counters
// are read under the cache mutex, while accessors that take a log go through opened(), which opens
// the cache first and turns a failed open into a logged null. The engine table gets thin wrappers
// over the same functions, so code that holds only the table sees the same answers. The sizing
// rules at the end work from settings and states alone and need no cache object.
bool bp_cluster_cache_is_quiescent(bp_cluster_cache_t *cache, uint32_t number) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  // A closed cache counts as quiescent, and the return comes before the queue is touched.
  if (!cache->open) return true;
  // Three kinds of work rule a cluster out: it is locked, it is changed in memory, or it waits in
  // the write queue. The queue is asked even when no entry is found, since a cluster may be queued
  // without being cached.
  if (bp_ccache_is_locked(cache, number)) return false;
  bp_ccache_entry_t *x = bp_ccache_find(cache, number);
  if (x != nullptr && bp_cluster_is_modified(x->cluster)) return false;
  return !bp_cluster_queue_has_cluster(cache->queue, number);
}

// A closed cache answers false before its queue is used, so asking never opens the cache.
bool bp_cluster_cache_queue_pending(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  if (!bp_cluster_cache_is_open(cache)) return false;
  return bp_cluster_queue_entry_count(cache->queue) != 0;
}

// Either output pointer may be null when the caller does not want that figure. A closed cache
// gives 0 for both counts, and a cache without an index reports the index as not full.
uint64_t bp_cluster_cache_get_counts(bp_cluster_cache_t *cache, uint64_t *pool_count, bool *index_full) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  if (pool_count != nullptr) *pool_count = cache->open ? bp_cluster_pool_count(cache->pool) : 0;
  if (index_full != nullptr) *index_full = cache->index != nullptr && bp_cluster_cache_index_is_full(cache->index);
  return cache->open ? cache->entries.size() : 0;
}

uint64_t bp_cluster_cache_body_bytes(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return cache->body_bytes;
}

uint64_t bp_cluster_cache_capacity(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return cache->capacity;
}

namespace {
// The member pointer picks which owned part to return, and it is read only after the open has
// succeeded. T has to be a pointer type, because null is the one sign of failure a caller gets.
template <typename T>
T opened(bp_cluster_cache_t *cache, log_t *log, T bp_cluster_cache_t::*member) {
  error_stack_t *e = bp_cluster_cache_open(cache, log);
  if (e != nullptr) {
    bp_error_log_stack(log, e);
    // The error ends here: it is logged, then freed, and callers have nothing to release.
    es_free(e);
    return nullptr;
  }
  return cache->*member;
}
}  // namespace

bp_cluster_allocator_t *bp_cluster_cache_get_allocator(bp_cluster_cache_t *cache, log_t *log) {
  return opened(cache, log, &bp_cluster_cache_t::allocator);
}
bp_cluster_header_log_t *bp_cluster_cache_get_header_log(bp_cluster_cache_t *cache, log_t *log) {
  return opened(cache, log, &bp_cluster_cache_t::header_log);
}
bp_cluster_body_tree_t *bp_cluster_cache_get_body_tree(bp_cluster_cache_t *cache, log_t *log) {
  return opened(cache, log, &bp_cluster_cache_t::tree);
}
bp_cluster_table_t *bp_cluster_cache_get_table(bp_cluster_cache_t *cache, log_t *log) {
  return opened(cache, log, &bp_cluster_cache_t::table);
}
// Takes no log and opens nothing: the pointer is returned as it stands, even while the cache is
// closed.
quarantine_t *bp_cluster_cache_get_quarantine(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  return cache->quarantine;
}
// A result of 0 also stands for a failed open, so a caller that must tell the two apart has to
// look elsewhere.
uint32_t bp_cluster_cache_get_highest_cluster(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_creator_t *creator = opened(cache, log, &bp_cluster_cache_t::creator);
  return creator == nullptr ? 0 : bp_cluster_creator_get_highest(creator);
}
bool bp_cluster_cache_cluster_exists(bp_cluster_cache_t *cache, log_t *log, uint32_t number) {
  bp_cluster_creator_t *creator = opened(cache, log, &bp_cluster_cache_t::creator);
  // Zero is refused by itself because the creator calls it not new, being neither above the
  // highest number nor a hole, and it would pass for a cluster. With highest 5 and hole 3, number
  // 4 exists while 3 and 6 do not.
  return creator != nullptr && number != 0 && !bp_cluster_creator_is_new(creator, number);
}
// Counts clusters, not numbers: with highest 5 and one hole the total is 4. A failed open gives 0.
uint32_t bp_cluster_cache_get_cluster_total(bp_cluster_cache_t *cache, log_t *log) {
  bp_cluster_creator_t *creator = opened(cache, log, &bp_cluster_cache_t::creator);
  return creator == nullptr ? 0 : bp_cluster_creator_get_count(creator);
}

// Adds to the words of the record instead of setting them, so the caller must start from a cleared
// record or one it means to add to. When the cache cannot be opened the record is left as it was.
void bp_cluster_cache_get_statistics(bp_cluster_cache_t *cache, log_t *log, bp_memory_report_t *record) {
  if (opened(cache, log, &bp_cluster_cache_t::pool) == nullptr) return;
  uint64_t *w = record->word;
  {
    bp_ccache_lock_t lk(cache->mutex);
    // The open finished before this lock was taken, so another thread may have closed the cache in
    // between.
    if (!cache->open) return;
    w[BP_MEMORY_REPORT_CLUSTER_POOL] += bp_cluster_pool_memory(cache->pool);
    // A cached header is charged what the capacity rule charges it.
    w[BP_MEMORY_REPORT_CLUSTER_HEADERS] +=
        cache->entries.size() * (bp_cluster_footprint(cache->settings, cache->states) + sizeof(bp_ccache_entry_t));
    if (cache->index != nullptr) w[BP_MEMORY_REPORT_CLUSTER_CACHE_INDEX] += bp_cluster_cache_index_memory(cache->index);
    // Besides the body bytes, each item of the body order is charged three pointers of
    // bookkeeping: with 8-byte pointers, 100 items add 2400 bytes.
    w[BP_MEMORY_REPORT_CLUSTER_BODIES] += cache->body_bytes + cache->body_order.size() * 3 * sizeof(void *);
  }
  // From here the cache mutex is no longer held, so these figures may belong to a slightly later
  // moment than those above.
  bp_cluster_header_log_get_statistics(cache->header_log, record);
  w[BP_MEMORY_REPORT_CLUSTER_QUEUE] +=
      bp_cluster_queue_queued_bytes(cache->queue) + bp_cluster_queue_spare_bytes(cache->queue);
  w[BP_MEMORY_REPORT_CLUSTER_TABLE] += bp_cluster_table_cached_bytes(cache->table);
}

namespace {
// The table's members have no log to hand: the cache's own is used.
bp_cluster_table_t *engine_table(bp_cluster_cache_t *c) { return bp_cluster_cache_get_table(c, c->log); }
uint64_t engine_highest(bp_cluster_cache_t *c) { return bp_cluster_cache_get_highest_cluster(c, c->log); }
void engine_statistics(bp_cluster_cache_t *c, bp_memory_report_t *r) { bp_cluster_cache_get_statistics(c, c->log, r); }
}  // namespace

// Sets these five members and leaves the rest of the table alone. The pending test goes in
// directly, as it takes no log.
void bp_cluster_cache_fill_engine_table(bp_vuridodid_engine_t *table) {
  table->cluster_cache_get_table = engine_table;
  table->cluster_cache_get_highest_cluster = engine_highest;
  table->cluster_cache_queue_pending = bp_cluster_cache_queue_pending;
  table->cluster_cache_update_size = bp_cluster_cache_update_size;
  table->cluster_cache_get_statistics = engine_statistics;
}

// Returns 0 both for an empty index and for a cache that keeps none.
uint64_t bp_cluster_cache_index_entries(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return cache->index == nullptr ? 0 : bp_cluster_cache_index_count(cache->index);
}

uint32_t bp_cluster_cache_lookup_index(bp_cluster_cache_t *cache, const bp_blocklet_hash_t *hash,
                                       std::vector<uint32_t> *numbers) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  // Without an index the answer is 0 and numbers is not touched. The mutex stays held through the
  // lookup, so the index cannot change under it by way of code that takes the same mutex.
  return cache->index == nullptr ? 0 : bp_cluster_cache_index_lookup(cache->index, cache->statistics, hash, numbers);
}

uint32_t bp_cluster_cache_header_capacity(const bp_settings_t *settings, bp_states_t *states) {
  uint64_t one = bp_cluster_footprint(settings, states);
  // The index's share is added to the cost of each header, so the size setting covers both. With
  // 4000 bytes for the header, 96 for the index and a setting of 1000000, the capacity is 1000000
  // / 4096 = 244.
  if (bp_cluster_cache_index_wanted(settings)) one += bp_cluster_cache_index_cluster_memory(settings, states);
  const uint64_t size = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_CACHE_SIZE));
  const uint64_t capacity = one == 0 ? 1 : size / one;
  // At least one header fits however small the setting, and the quotient is capped before it is
  // narrowed to 32 bits.
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(capacity, UINT32_MAX)));
}

bool bp_cluster_cache_index_wanted(const bp_settings_t *settings) {
  const int64_t mode = bp_settings_get(settings, BP_SETTING_INDEX_CACHE_MODE);
  // Modes 0 and 1 want the index whatever the frequency; with another mode the frequency must be
  // above 1.
  return mode == 0 || mode == 1 || bp_settings_get(settings, BP_SETTING_BLOCKLET_INDEX_FREQUENCY) > 1;
}

uint64_t bp_cluster_cache_body_slots(const bp_settings_t *settings, uint64_t *remainder) {
  const uint64_t limit = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_BODY_CACHE_SIZE));
  const uint64_t one = std::max<uint64_t>(1, static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_BODY_SIZE)));
  if (remainder != nullptr) *remainder = limit % one;
  // A limit of 100 with bodies of 30 gives 3 slots and remainder 10. A limit of 20 still gives 1
  // slot, with remainder 20. A body size of 0 is taken as 1 to keep the division defined.
  return std::max<uint64_t>(1, limit / one);
}

// Both sides are reduced to whether they equal 1, so a state of 0 and a setting of 2 count as the
// same.
bool bp_cluster_cache_compact_setting_changed(const bp_settings_t *settings, bp_states_t *states) {
  const bool state = bp_states_get(states, BP_STATES_STORE_COMPACT_CLUSTERS) == 1;
  const bool setting = bp_settings_get(settings, BP_SETTING_STORE_COMPACT_CLUSTERS) == 1;
  return state != setting;
}
