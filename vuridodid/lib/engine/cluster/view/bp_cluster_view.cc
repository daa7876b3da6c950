// bp_cluster_view: allocation of fill clusters, the modified set, flush.
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"


#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_allocator.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"

// Hands out clusters to be filled, remembers which clusters were modified and flushes them.
// bp_cluster_view_allocate_cluster tries the clusters it already holds, then asks the allocator
// for batches, and opens new numbers in the session journal before the caller gets one. Check-in
// records modified clusters, and bp_cluster_view_flush takes that set, releases the held clusters,
// writes through the cache and then tells the journal. The mutex covers only the modified set, its
// flag and its limit. Most other functions check the view and pass the call on to the cache.
struct bp_cluster_view_t {
  uint32_t magic1;
  bp_cluster_cache_t *cache;
  bp_statistics_t *statistics;
  bp_session_journal_t *journal;
  // The size of modified_set at which record_modified prunes it; it can grow but is not lowered
  // again.
  uint64_t limit;
  std::mutex mutex;  // the modified set and flag
  std::unordered_set<uint32_t> modified_set;
  uint64_t batch;
  std::vector<uint32_t> allocated;  // journalled, not used up
  // The cluster last handed out for filling, or the one the allocator has just offered as such; 0
  // for none. fillable judges it by a looser test than the others.
  uint32_t fill = 0;
  // Turned off only by a flush that ends without error. While it is false modified_set must be
  // empty, which bp_cluster_view_flush asserts.
  bool modified = false;
  bool thin_indexing;
  uint32_t magic2;
};

namespace {

// What try_candidates found: kSuccess can take the new blocklet, kMatch already holds it,
// kCollision has an entry with the same hash key and stays held for other blocklets, and
// kNotUsable is given back.
enum outcome_t { kSuccess, kMatch, kNotUsable, kCollision, kError };

// The current fill cluster may be used until it is full; another cluster must pass
// bp_cluster_has_room. This lets a cluster already being filled go on where a fresh candidate
// would be turned down.
bool fillable(const bp_cluster_view_t *v, const bp_cluster_t *c) {
  if (bp_cluster_get_number(c) != v->fill) return bp_cluster_has_room(c);
  return !bp_cluster_is_full(c) && !bp_cluster_has_damage(c);
}

void record_modified(bp_cluster_view_t *v, uint32_t n) {
  std::lock_guard<std::mutex> lk(v->mutex);
  // At the limit, clusters the cache calls quiescent are dropped first. Only if that frees no
  // place does the limit double: with 1000 entries at limit 1000 and none quiescent it becomes
  // 2000. Doubling keeps the full scan from running at each insert.
  if (v->modified_set.size() >= v->limit) {
    for (auto it = v->modified_set.begin(); it != v->modified_set.end();)
      it = bp_cluster_cache_is_quiescent(v->cache, *it) ? v->modified_set.erase(it) : std::next(it);
    if (v->modified_set.size() >= v->limit) v->limit *= 2;
  }
  v->modified_set.insert(n);
  v->modified = true;
}

void remove_number(std::vector<uint32_t> *from, uint32_t n) {
  // Removes each occurrence of n and does nothing when n is absent.
  from->erase(std::remove(from->begin(), from->end(), n), from->end());
}

// Gives an allocated cluster back: its body written and dropped, not
// reusable, the number to the allocator, checked in; closed in the journal
// when it had been journalled.
error_stack_t *return_allocated(bp_cluster_view_t *v, log_t *log, bp_cluster_t *c, std::vector<uint32_t> *unjournalled) {
  bp_cluster_allocator_t *allocator = bp_cluster_cache_get_allocator(v->cache, log);
  RS_ASSERT(allocator != nullptr, "Cluster allocator must be created at this point.");
  // The number and the modified state are read before the check-in below, after which the cluster
  // is no longer this caller's to read.
  const uint32_t n = bp_cluster_get_number(c);
  const bool was_modified = bp_cluster_is_modified(c);
  // Errors are merged from here on rather than returned at once, so a failed write does not keep
  // the cluster checked out or its number in the lists.
  error_stack_t *e = bp_cluster_is_complete(c) ? bp_cluster_cache_release_body(v->cache, log, c) : nullptr;
  e = es_merge(e, bp_cluster_allocator_set_reusable(allocator, n, false, BP_CLUSTER_TABLE_QUIET));
  bp_cluster_allocator_give_back(allocator, n, false);
  if (v->fill == n) v->fill = 0;
  e = es_merge(e, bp_cluster_cache_check_in(v->cache, log, c));
  if (was_modified) record_modified(v, n);
  // A number is in exactly one place: in allocated once its journal is open, else in the caller's
  // unjournalled list. Only the first kind has a journal to close.
  if (std::find(v->allocated.begin(), v->allocated.end(), n) != v->allocated.end()) {
    e = es_merge(e, bp_session_journal_close_cluster(v->journal, log, n));
    remove_number(&v->allocated, n);
  } else {
    RS_ASSERT(unjournalled != nullptr, "Expected unjournaled array not to be NULL at this point.");
    RS_ASSERT(std::find(unjournalled->begin(), unjournalled->end(), n) != unjournalled->end(),
              "Cluster should belong in one of the arrays.");
    remove_number(unjournalled, n);
  }
  return e;
}

// Tries the candidates from index on; a not-usable one is returned and
// leaves `from` (and the unjournalled list).
error_stack_t *try_candidates(bp_cluster_view_t *v, log_t *log, const bp_blocklet_hash_t *hash, bool thin,
                              std::vector<uint32_t> *from, std::vector<uint32_t> *unjournalled,
                              bp_cluster_t **out, bool *matched) {
  // The index moves on only past a collision. A candidate given back is erased from the list,
  // which brings the next one to the same index: from 7, 8, 9 at index 0, giving back 7 leaves 8
  // at index 0.
  size_t i = 0;
  while (i < from->size()) {
    const uint32_t n = (*from)[i];
    bp_cluster_t *c = nullptr;
    outcome_t result = kNotUsable;
    error_stack_t *e = bp_cluster_cache_check_out(v->cache, log, n, v->thin_indexing ? 0x08u : 0u, &c);
    if (e == nullptr) {
      RS_ASSERT(c != nullptr, "Cluster should not be NULL.");
      // In thin mode a cluster that already holds the full hash wins even when it has no room
      // left, since nothing needs to be added to it.
      if (thin && !bp_cluster_has_damage(c) && bp_cluster_find_blocklet(c, hash) >= 0) {
        e = bp_cluster_cache_load_body(v->cache, log, c);
        // Damage is looked at again because loading the body can bring it to light, after the test
        // above was passed on the header alone.
        if (e == nullptr) result = bp_cluster_has_damage(c) ? kNotUsable : kMatch;
      } else if (!fillable(v, c)) {
        result = kNotUsable;
      } else if (bp_cluster_find_blocklet_by_prefix(c, bp_blocklet_hash_key(hash)) >= 0) {
        // Only the key part of the hash is compared, so a different blocklet with the same key
        // also counts. Outside thin mode an exact duplicate ends up here too, and the blocklet
        // goes to another cluster.
        result = kCollision;
      } else {
        e = bp_cluster_cache_load_body(v->cache, log, c);
        if (e == nullptr) result = fillable(v, c) ? kSuccess : kNotUsable;
      }
    }
    if (e != nullptr) {
      // The check-in's own error is dropped so that the caller sees the one that stopped the walk.
      if (c != nullptr) es_free(bp_cluster_cache_check_in(v->cache, log, c));
      bp_statistics_add(v->statistics, log, BP_STAT_CHECKOUT_THIN_ERROR, 1);
      return e;
    }
    switch (result) {
      case kSuccess:
      case kMatch:
        bp_statistics_add(v->statistics, log, result == kMatch ? BP_STAT_CHECKOUT_THIN_MATCH : BP_STAT_CHECKOUT_THIN_SUCCESS, 1);
        RS_ASSERT(result != kMatch || !bp_cluster_has_damage(c), "Cluster is corrupt!");
        *matched = result == kMatch;
        *out = c;
        return nullptr;
      case kCollision:
        bp_statistics_add(v->statistics, log, BP_STAT_CHECKOUT_THIN_COLLISION, 1);
        // The cluster is checked in but not given back: it stays in allocated or in the
        // unjournalled list and can serve a later blocklet.
        e = bp_cluster_cache_check_in(v->cache, log, c);
        if (e != nullptr) return e;
        i++;
        break;
      default: {
        bp_statistics_add(v->statistics, log, BP_STAT_CHECKOUT_THIN_NOT_THIN, 1);
        // Taken before return_allocated, which may itself shorten the list behind `from`. If
        // nothing was removed by either call the index moves on, so the loop cannot stay on one
        // number.
        const size_t before = from->size();
        e = return_allocated(v, log, c, unjournalled);
        if (e != nullptr) return e;
        remove_number(from, n);
        if (from->size() == before) i++;
        break;
      }
    }
  }
  return nullptr;
}

}  // namespace

void bp_cluster_view_check(const bp_cluster_view_t *view) {
  RS_ASSERT(view != nullptr, "Cluster view is NULL.");
  RS_ASSERT(view->magic1 == BP_CLUSTER_VIEW_MAGIC1, "Magic1.");
  RS_ASSERT(view->magic2 == BP_CLUSTER_VIEW_MAGIC2, "Magic2.");
}

error_stack_t *bp_cluster_view_create(bp_cluster_view_t **out, log_t *, bp_cluster_cache_t *cache,
                                      const bp_settings_t *settings, bp_statistics_t *statistics,
                                      bp_states_t *states, bp_session_journal_t *journal) {
  auto *v = new bp_cluster_view_t;
  v->magic1 = BP_CLUSTER_VIEW_MAGIC1;
  v->magic2 = BP_CLUSTER_VIEW_MAGIC2;
  v->cache = cache;
  v->statistics = statistics;
  v->journal = journal;
  // At least 1000: a header capacity of 300 gives 1000, one of 800 gives 1600. The capacity is
  // widened to 64 bits before it is doubled.
  v->limit = std::max<uint64_t>(1000, 2 * uint64_t{bp_cluster_cache_header_capacity(settings, states)});
  v->modified_set.reserve(1000);
  // The setting is raised to at least 1 while still signed. Cast first, a value of -1 would become
  // a huge batch count.
  v->batch = static_cast<uint64_t>(std::max<int64_t>(1, bp_settings_get(settings, BP_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT)));
  v->allocated.reserve(2 * v->batch);
  v->thin_indexing = bp_settings_get(settings, BP_SETTING_STORE_COMPACT_CLUSTERS) == 1;
  *out = v;
  return nullptr;
}

void bp_cluster_view_destroy(bp_cluster_view_t *v) {
  bp_cluster_view_check(v);
  // Held clusters have open journals, so they must have gone back through
  // bp_cluster_view_release_allocated or bp_cluster_view_return_cluster before this.
  RS_ASSERT(v->allocated.empty(), "Clusters are still allocated.");
  v->magic1 = BP_CLUSTER_VIEW_MAGIC1_DEAD;
  v->magic2 = BP_CLUSTER_VIEW_MAGIC2_DEAD;
  delete v;
}

error_stack_t *bp_cluster_view_check_out(bp_cluster_view_t *v, log_t *log, uint32_t number, uint32_t flags,
                                         bp_cluster_t **out) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_check_out(v->cache, log, number, flags, out);
}

error_stack_t *bp_cluster_view_load_body(bp_cluster_view_t *v, log_t *log, bp_cluster_t *cluster) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_load_body(v->cache, log, cluster);
}

// Clusters changed by a caller must come back through here and not directly through the cache, or
// their numbers would be missing from the set that bp_cluster_view_flush writes. The state is read
// before the check-in, and the number is recorded even when the check-in fails.
error_stack_t *bp_cluster_view_check_in(bp_cluster_view_t *v, log_t *log, bp_cluster_t *cluster) {
  bp_cluster_view_check(v);
  const bool modified = bp_cluster_is_modified(cluster);
  const uint32_t n = bp_cluster_get_number(cluster);
  error_stack_t *e = bp_cluster_cache_check_in(v->cache, log, cluster);
  if (modified) record_modified(v, n);
  return e;
}

error_stack_t *bp_cluster_view_check_out_budgeted(bp_cluster_view_t *v, log_t *log, bp_blob_budget_t *budget,
                                                  uint32_t number, uint32_t flags, bp_cluster_t **out) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_check_out_budgeted(v->cache, log, budget, number, flags, out);
}

error_stack_t *bp_cluster_view_read_blocklets(bp_cluster_view_t *v, log_t *log, bp_cluster_t *cluster,
                                              uint64_t must_decompress, bp_cluster_context_t *context,
                                              bp_cluster_read_request_t *requests, uint32_t count) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_read_blocklets(v->cache, log, cluster, must_decompress, context, requests, count);
}

error_stack_t *bp_cluster_view_read_blocklets_shared(bp_cluster_view_t *v, log_t *log, bp_cluster_t *cluster,
                                                     uint64_t must_decompress, bp_cluster_context_t *context,
                                                     bp_cluster_read_request_t *requests, uint32_t count) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_read_blocklets_shared(v->cache, log, cluster, must_decompress, context, requests,
                                                count);
}

error_stack_t *bp_cluster_view_open_cache(bp_cluster_view_t *v, log_t *log) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_open(v->cache, log);
}

error_stack_t *bp_cluster_view_verify_cluster(bp_cluster_view_t *v, log_t *log, bp_cluster_context_t *output,
                                              bp_cluster_t *cluster, bool decompress, bool *corrupt) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_verify_cluster(v->cache, log, output, cluster, decompress, corrupt);
}

error_stack_t *bp_cluster_view_compact(bp_cluster_view_t *v, log_t *log, bp_cluster_t *cluster, uint64_t *freed) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_compact(v->cache, log, cluster, freed);
}

error_stack_t *bp_cluster_view_delete_temp_body(bp_cluster_view_t *v, log_t *log, uint32_t number) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_delete_temp_body(v->cache, log, number);
}

uint64_t bp_cluster_view_get_metadata_disk_size(bp_cluster_view_t *v, log_t *log) {
  bp_cluster_view_check(v);
  bp_cluster_table_t *table = bp_cluster_cache_get_table(v->cache, log);
  bp_cluster_header_log_t *header_log = bp_cluster_cache_get_header_log(v->cache, log);
  // Gives 0 rather than a partial sum when only one of the two can be had.
  if (table == nullptr || header_log == nullptr) return 0;
  return bp_cluster_table_disk_size(table) + bp_cluster_header_log_disk_size(header_log);
}

uint64_t bp_cluster_view_index_entries(bp_cluster_view_t *v) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_index_entries(v->cache);
}

uint32_t bp_cluster_view_index_lookup(bp_cluster_view_t *v, const bp_blocklet_hash_t *hash,
                                      std::vector<uint32_t> *numbers) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_lookup_index(v->cache, hash, numbers);
}

uint64_t bp_cluster_view_get_counts(bp_cluster_view_t *v, uint64_t *pool_count, bool *index_full) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_get_counts(v->cache, pool_count, index_full);
}

void bp_cluster_view_get_statistics(bp_cluster_view_t *v, log_t *log, bp_memory_report_t *record) {
  bp_cluster_view_check(v);
  bp_cluster_cache_get_statistics(v->cache, log, record);
}

uint32_t bp_cluster_view_get_cluster_count(bp_cluster_view_t *v, log_t *log) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_get_highest_cluster(v->cache, log);
}

bool bp_cluster_view_cluster_exists(bp_cluster_view_t *v, log_t *log, uint32_t number) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_cluster_exists(v->cache, log, number);
}

uint32_t bp_cluster_view_get_cluster_total(bp_cluster_view_t *v, log_t *log) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_get_cluster_total(v->cache, log);
}

error_stack_t *bp_cluster_view_get_table_flag(bp_cluster_view_t *v, log_t *log, uint32_t number, uint8_t mask,
                                              bool all_of, bool *set) {
  bp_cluster_view_check(v);
  *set = false;
  bp_cluster_table_t *table = bp_cluster_cache_get_table(v->cache, log);
  if (table == nullptr) return es_new(ES_CODE_INTERNAL, "The cluster table cannot be had.");
  return bp_cluster_table_get_flag(table, number, mask, all_of, set);
}

uint32_t bp_cluster_view_header_index_lookup(bp_cluster_view_t *v, log_t *log, uint32_t number) {
  bp_cluster_view_check(v);
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(v->cache, log);
  return chl == nullptr ? 0 : bp_cluster_header_log_index_lookup(chl, number);
}

// Brings the cluster table in line with the flags in the cluster's header, which is taken as the
// truth. The reusable state goes through the allocator and the other four flags directly to the
// table. The first error ends the work, with earlier corrections kept.
error_stack_t *bp_cluster_view_reconcile_flags(bp_cluster_view_t *v, log_t *log, bp_cluster_t *cluster) {
  bp_cluster_view_check(v);
  bp_cluster_allocator_t *allocator = bp_cluster_cache_get_allocator(v->cache, log);
  RS_ASSERT(allocator != nullptr, "Cluster allocator must be created at this point.");
  bp_cluster_table_t *table = bp_cluster_cache_get_table(v->cache, log);
  if (allocator == nullptr || table == nullptr) return es_new(ES_CODE_INTERNAL, "The cluster store cannot be had.");
  const uint32_t n = bp_cluster_get_number(cluster);
  const uint8_t header = bp_cluster_flags(cluster);
  error_stack_t *e =
      bp_cluster_allocator_check_reusable(allocator, n, (header & BP_CLUSTER_FLAGS_SKIP_REUSE) == 0);
  if (e != nullptr) return e;
  for (uint8_t flag : {BP_CLUSTER_FLAGS_SKIPPED_COMPACTION, BP_CLUSTER_FLAGS_SKIPPED_COMPRESSION,
                       BP_CLUSTER_FLAGS_SKIPPED_DEDUPE, BP_CLUSTER_FLAGS_CORRUPT}) {
    const bool want = (header & flag) != 0;
    bool set = false;
    e = bp_cluster_table_get_flag(table, n, flag, true, &set);
    // A flag that already agrees costs no table write. The message names the table's old state, so
    // a flag the header has set is reported as "clear".
    if (e == nullptr && set != want) {
      e = bp_cluster_table_set_flag(table, n, flag, want, BP_CLUSTER_TABLE_QUIET);
      if (e == nullptr)
        BP_LOG(log, LOG_LEVEL_DEBUG,
               "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. Correcting. "
               "Internal reference #%s.",
               n, bp_cluster_flags_name(flag), want ? "clear" : "set", "7916F0E2");
    }
    if (e != nullptr) return e;
  }
  return nullptr;
}

bp_cluster_cache_t *bp_cluster_view_get_cache(bp_cluster_view_t *v) {
  bp_cluster_view_check(v);
  return v->cache;
}

// Gives back either an error or a checked-out cluster, with matched telling whether it already
// holds the blocklet. Example: nothing is held and the allocator offers fill 7 with 8 and 9. If 7
// is not usable it is given back, if 8 collides it is kept, and if 9 succeeds it is returned. Then
// 8 and 9 are opened in the journal and moved to allocated, and fill becomes 9.
error_stack_t *bp_cluster_view_allocate_cluster(bp_cluster_view_t *v, log_t *log, const bp_blocklet_hash_t *hash,
                                                bool thin, bp_cluster_t **out, bool *matched) {
  bp_cluster_view_check(v);
  *out = nullptr;
  *matched = false;
  error_stack_t *e = nullptr;
  if (!v->allocated.empty()) {
    // A copy is walked because return_allocated erases numbers from allocated during the walk.
    std::vector<uint32_t> walk = v->allocated;
    e = try_candidates(v, log, hash, thin, &walk, nullptr, out, matched);
    if (e != nullptr || *out != nullptr) {
      if (*out != nullptr) v->fill = bp_cluster_get_number(*out);
      return e;
    }
  }
  bp_cluster_allocator_t *allocator = bp_cluster_cache_get_allocator(v->cache, log);
  RS_ASSERT(allocator != nullptr, "Cluster allocator must be created at this point.");
  std::vector<uint32_t> unjournalled;
  // Batches are asked for until a candidate fits or something fails. Collided clusters of earlier
  // batches pile up in unjournalled and are journalled together with the last one.
  while (e == nullptr && *out == nullptr) {
    array_t *numbers = array_new(sizeof(uint32_t));
    uint32_t fill = 0;
    e = bp_cluster_allocator_allocate(allocator, static_cast<uint32_t>(v->batch), &fill, numbers);
    if (e == nullptr) {
      std::vector<uint32_t> batch;
      for (uint64_t i = 0; i < array_count(numbers); i++) batch.push_back(*static_cast<uint32_t *>(array_get(numbers, i)));
      RS_ASSERT(!batch.empty(), "Cluster allocator did not allocate us any clusters.");
      // The fill cluster is handed out with the batch and tried first; left
      // out of it, it would never be journalled nor given back.
      if (fill != 0) {
        v->fill = fill;
        batch.insert(batch.begin(), fill);
      }
      // The batch is recorded before it is tried, since return_allocated asserts that a number it
      // gives back is in one of the lists.
      unjournalled.insert(unjournalled.end(), batch.begin(), batch.end());
      e = try_candidates(v, log, hash, thin, &batch, &unjournalled, out, matched);
    }
    array_free(numbers);
  }
  // The journal is opened before the numbers enter allocated, so each held number has a journal to
  // close later. It also comes before the caller can add anything to the cluster.
  if (e == nullptr && !unjournalled.empty()) {
    e = bp_session_journal_open_clusters(v->journal, log, unjournalled);
    if (e == nullptr) v->allocated.insert(v->allocated.end(), unjournalled.begin(), unjournalled.end());
  }
  if (e != nullptr) {
    array_t *back = array_new(sizeof(uint32_t));
    for (uint32_t n : unjournalled) array_append(back, &n);
    bp_cluster_allocator_release(allocator, v->fill, back, true);
    array_free(back);
    v->fill = 0;
    // There is a cluster here when a candidate was found but opening the journals failed; it must
    // be checked in, because the caller gets no pointer to it.
    if (*out != nullptr) es_free(bp_cluster_cache_check_in(v->cache, log, *out));
    *out = nullptr;
    return e;
  }
  RS_ASSERT(*out != nullptr, "No cluster returned.");
  v->fill = bp_cluster_get_number(*out);
  return nullptr;
}

error_stack_t *bp_cluster_view_return_cluster(bp_cluster_view_t *v, log_t *log, bp_cluster_t *cluster) {
  bp_cluster_view_check(v);
  // The null list means the cluster must be one of those in allocated; any other number fails the
  // assertion in return_allocated.
  return return_allocated(v, log, cluster, nullptr);
}

error_stack_t *bp_cluster_view_release_allocated(bp_cluster_view_t *v, log_t *log) {
  bp_cluster_view_check(v);
  if (v->allocated.empty()) return nullptr;
  bp_cluster_allocator_t *allocator = bp_cluster_cache_get_allocator(v->cache, log);
  RS_ASSERT(allocator != nullptr, "Cluster allocator must be created at this point.");
  array_t *back = array_new(sizeof(uint32_t));
  // The fill cluster is passed to the allocator as its own argument, so it is left out of the
  // list. With 5, 6, 7 held and fill 6 the list is 5, 7, while the journal below closes all three.
  for (uint32_t n : v->allocated)
    if (n != v->fill) array_append(back, &n);
  bp_cluster_allocator_release(allocator, v->fill, back, true);
  array_free(back);
  v->fill = 0;
  error_stack_t *e = bp_session_journal_close_clusters(v->journal, log, v->allocated);
  // Emptied even when closing the journals failed, since the allocator already has the numbers
  // back.
  v->allocated.clear();
  return e;
}

error_stack_t *bp_cluster_view_flush(bp_cluster_view_t *v, log_t *log) {
  bp_cluster_view_check(v);
  std::vector<uint32_t> numbers;
  {
    std::lock_guard<std::mutex> lk(v->mutex);
    // With nothing modified the flush ends here and does not release the held clusters.
    if (!v->modified) {
      RS_ASSERT(v->modified_set.empty(), "There should be no unmodified clusters.");
      return nullptr;
    }
    // The set is copied and emptied under the lock, and the lock is dropped before the writing, so
    // check-ins are not held up by disk work and can record new numbers meanwhile.
    numbers.assign(v->modified_set.begin(), v->modified_set.end());
    v->modified_set.clear();
  }
  // An unordered set has no useful order; sorting hands the cache the clusters by ascending
  // number.
  std::sort(numbers.begin(), numbers.end());
  error_stack_t *e = bp_cluster_view_release_allocated(v, log);
  error_stack_t *f = bp_cluster_cache_flush_clusters(v->cache, log, numbers);
  // The journal hears of the clusters only once the cache has flushed them without error. Told
  // earlier, it could count as flushed what is not yet written.
  if (f == nullptr) bp_session_journal_clusters_flushed(v->journal, numbers);
  e = es_merge(e, f);
  if (e == nullptr) {
    std::lock_guard<std::mutex> lk(v->mutex);
    v->modified = false;
  }
  return e;
}

uint64_t bp_cluster_view_allocated_count(bp_cluster_view_t *v) {
  bp_cluster_view_check(v);
  // Read without the mutex, which does not cover allocated, so this must not run at the same time
  // as a call that allocates, returns or releases clusters.
  return v->allocated.size();
}

uint64_t bp_cluster_view_modified_count(bp_cluster_view_t *v) {
  bp_cluster_view_check(v);
  std::lock_guard<std::mutex> lk(v->mutex);
  return v->modified_set.size();
}

uint64_t bp_cluster_view_modified_limit(bp_cluster_view_t *v) {
  bp_cluster_view_check(v);
  std::lock_guard<std::mutex> lk(v->mutex);
  return v->limit;
}
