// The cluster cache index (see bp_cluster_cache_index.h). Invariant: the
// map's entry count never passes the limit, and the map is sized for the
// limit, so its walks always meet an empty slot.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache_index.h"

#include <algorithm>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/cache/bp_blocklet_map.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"

// Finds, from a blocklet's hash prefix, the clusters that may hold it, by keeping pairs of prefix
// and cluster number in one map. Learning walks a cluster's header table and puts pairs until the
// limit is reached; forgetting walks the same kind of table and removes them, so both depend on
// what the header lists at that moment. Lookup reads the map alone and needs no header. Map, limit
// and full indicator share one mutex, which create and destroy do not take: no other call may
// overlap them.
struct bp_cluster_cache_index_t {
  uint32_t magic1;
  log_t *log;
  mutex_t *mutex;
  uint64_t limit;
  bp_blocklet_map_t *map;
  // Set when a learn first meets the limit. Neither forgetting nor a resize clears it, so the
  // warning is logged once in the index's lifetime.
  uint8_t full;
  uint32_t magic2;
};

namespace {

// Size of the index record itself with 8-byte pointers: magic2 sits at offset 44 after the padding
// behind full, so the record ends at 48.
const uint64_t kRecord = 48;

uint64_t per_cluster(const bp_settings_t *settings, bp_states_t *states) {
  return bp_cluster_blocklets_capacity(settings, states);
}

// Calls each with the prefix and reference count of every blocklet in the range, until it returns
// false.
template <typename Each>
void each_blocklet(const bp_cluster_header_t *cluster, uint32_t first, uint32_t count, Each each) {
  const bp_cluster_blocklets_t *table = bp_cluster_header_get_blocklets(cluster);
  uint32_t n = bp_cluster_blocklets_get_count(table);
  // Clamps the range without computing a sum that could wrap. With n = 10, first 3 and count 4 end
  // at 7; first 8 and count 5 end at 10, since 8 > 10 - 5. A first past n gives an empty walk.
  uint32_t end = count > n || first > n - count ? n : first + count;
  for (uint32_t i = first; i < end; i++) {
    if (!each(bp_cluster_blocklets_get_hash_prefix(table, i), bp_cluster_blocklets_get_reference_count(table, i)))
      return;
  }
}

}  // namespace

void bp_cluster_cache_index_check(const bp_cluster_cache_index_t *x) {
  RS_ASSERT(x != nullptr, "Cluster cache index is NULL.");
  RS_ASSERT(x->magic1 == BP_CLUSTER_CACHE_INDEX_MAGIC1, "Cluster cache index mag1.");
  RS_ASSERT(x->magic2 == BP_CLUSTER_CACHE_INDEX_MAGIC2, "Cluster cache index mag2.");
}

uint64_t bp_cluster_cache_index_cluster_memory(const bp_settings_t *settings, bp_states_t *states) {
  return bp_blocklet_map_memory_for(per_cluster(settings, states));
}

error_stack_t *bp_cluster_cache_index_create(const bp_settings_t *settings, bp_states_t *states, log_t *log,
                                             uint64_t capacity, bp_cluster_cache_index_t **out) {
  *out = nullptr;
  // The parentheses zero the record, so the failure path below can tell by a null mutex that its
  // creation failed.
  auto *x = new bp_cluster_cache_index_t();
  x->magic1 = BP_CLUSTER_CACHE_INDEX_MAGIC1;
  x->magic2 = BP_CLUSTER_CACHE_INDEX_MAGIC2;
  x->log = log;
  x->limit = capacity * per_cluster(settings, states);
  error_stack_t *e = bp_mutex_create(log, &x->mutex, BP_CLUSTER_CACHE_INDEX_MUTEX_LEVEL, "cluster cache index mutex");
  if (e == nullptr) e = bp_blocklet_map_create(x->limit, log, &x->map);
  if (e != nullptr) {
    if (x->mutex != nullptr) rs_mutex_destroy(x->mutex);
    delete x;
    return e;
  }
  // A capacity of 0 gives a limit of 0, yet the map may still take memory, so the bound allows at
  // least one cluster's share.
  RS_ASSERT(bp_blocklet_map_memory(x->map) <= std::max<uint64_t>(capacity, 1) * bp_cluster_cache_index_cluster_memory(settings, states),
            "Cluster cache index uses more memory than predicted.");
  *out = x;
  return nullptr;
}

void bp_cluster_cache_index_destroy(bp_cluster_cache_index_t *x) {
  bp_cluster_cache_index_check(x);
  bp_blocklet_map_destroy(x->map);
  rs_mutex_destroy(x->mutex);
  x->magic1 = BP_CLUSTER_CACHE_INDEX_MAGIC1_DEAD;
  x->magic2 = BP_CLUSTER_CACHE_INDEX_MAGIC2_DEAD;
  delete x;
}

error_stack_t *bp_cluster_cache_index_resize(bp_cluster_cache_index_t *x, const bp_settings_t *settings,
                                             bp_states_t *states, uint64_t capacity) {
  bp_cluster_cache_index_check(x);
  rs_mutex_guard guard(x->mutex);
  // Shrinking drops no entries: with room for 1000 wanted and 1500 held, the limit becomes 1500,
  // and learning adds nothing until some are forgotten.
  uint64_t limit = std::max(capacity * per_cluster(settings, states), bp_blocklet_map_get_count(x->map));
  error_stack_t *e = bp_blocklet_map_resize(x->map, limit, x->log);
  // Moved only after the map was resized, so a failure keeps the old limit.
  if (e == nullptr) x->limit = limit;
  return e;
}

void bp_cluster_cache_index_learn(bp_cluster_cache_index_t *x, const bp_cluster_header_t *cluster, uint32_t first,
                                  uint32_t count, bool all) {
  bp_cluster_cache_index_check(x);
  uint32_t number = bp_cluster_header_get_number(cluster);
  RS_ASSERT(number != 0, "Bad cluster number.");
  rs_mutex_guard guard(x->mutex);
  each_blocklet(cluster, first, count, [&](uint64_t prefix, uint32_t references) {
    // Tested before every put, so a cluster may end up partly indexed: pairs already put stay, the
    // rest are left out.
    if (bp_blocklet_map_get_count(x->map) >= x->limit) {
      if (x->full == 0) BP_LOG(x->log, LOG_LEVEL_WARNING, "Cluster cache index is full.");
      x->full = 1;
      return false;
    }
    if (all || references != 0) bp_blocklet_map_put(x->map, prefix, number);
    return true;
  });
}

void bp_cluster_cache_index_learn_all(bp_cluster_cache_index_t *x, const bp_cluster_header_t *cluster, bool all) {
  bp_cluster_cache_index_learn(x, cluster, 0, UINT32_MAX, all);
}

// Also asks for the removal of blocklets that were never learned, as the walk cannot tell which
// were left out. Call it while the header still lists what was learned, or the pairs of vanished
// blocklets stay behind.
void bp_cluster_cache_index_forget_all(bp_cluster_cache_index_t *x, const bp_cluster_header_t *cluster) {
  bp_cluster_cache_index_check(x);
  uint32_t number = bp_cluster_header_get_number(cluster);
  RS_ASSERT(number != 0, "Bad cluster number.");
  rs_mutex_guard guard(x->mutex);
  each_blocklet(cluster, 0, UINT32_MAX, [&](uint64_t prefix, uint32_t) {
    bp_blocklet_map_remove(x->map, prefix, number);
    return true;
  });
}

void bp_cluster_cache_index_forget_unreferenced(bp_cluster_cache_index_t *x, const bp_cluster_header_t *cluster) {
  bp_cluster_cache_index_check(x);
  uint32_t number = bp_cluster_header_get_number(cluster);
  RS_ASSERT(number != 0, "Bad cluster number.");
  rs_mutex_guard guard(x->mutex);
  each_blocklet(cluster, 0, UINT32_MAX, [&](uint64_t prefix, uint32_t references) {
    if (references == 0) bp_blocklet_map_remove(x->map, prefix, number);
    return true;
  });
}

// Matches on the prefix alone, so the numbers are candidates whose full hashes are still to be
// compared.
uint32_t bp_cluster_cache_index_lookup(bp_cluster_cache_index_t *x, bp_statistics_t *statistics,
                                       const bp_blocklet_hash_t *hash, std::vector<uint32_t> *numbers) {
  bp_cluster_cache_index_check(x);
  uint64_t prefix = bp_blocklet_hash_key(hash);
  uint32_t found;
  {
    rs_mutex_guard guard(x->mutex);
    found = bp_blocklet_map_lookup(x->map, prefix, numbers);
  }
  // Counted after the inner scope has released the mutex; one hit however many clusters were
  // found.
  if (found != 0 && statistics != nullptr) bp_statistics_add(statistics, x->log, BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT, 1);
  return found;
}

uint64_t bp_cluster_cache_index_count(bp_cluster_cache_index_t *x) {
  bp_cluster_cache_index_check(x);
  rs_mutex_guard guard(x->mutex);
  return bp_blocklet_map_get_count(x->map);
}

uint64_t bp_cluster_cache_index_limit(bp_cluster_cache_index_t *x) {
  bp_cluster_cache_index_check(x);
  rs_mutex_guard guard(x->mutex);
  return x->limit;
}

bool bp_cluster_cache_index_is_full(bp_cluster_cache_index_t *x) {
  bp_cluster_cache_index_check(x);
  rs_mutex_guard guard(x->mutex);
  return x->full != 0;
}

uint64_t bp_cluster_cache_index_memory(bp_cluster_cache_index_t *x) {
  bp_cluster_cache_index_check(x);
  rs_mutex_guard guard(x->mutex);
  return bp_blocklet_map_memory(x->map) + kRecord;
}
