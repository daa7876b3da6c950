// Reading, setting and searching the cluster table's flags: single clusters,
// ranges, the first set, the best run, pins, eviction, flush, sync and sizes.
// Part of the cluster table (see bp_cluster_table.h).
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

#include "vuridodid/lib/engine/cluster/store/bp_cluster_table_internal.h"

using namespace bp_cluster_table_internal;  // the pieces' shared helpers

// Answers and changes the flags of clusters by turning cluster numbers into runs and working on
// the cached runs under the table's mutex. Single reads go through read_flags and changes through
// set_one, both of which expect the mutex to be held, while the searches first use per-run set
// counts and load a run only when its count cannot decide. Changes stay in the cache until a
// threshold, an eviction or a flush writes them; sync flushes first and then syncs the bitmaps.
// Operations over several clusters stop at the first error and leave the earlier clusters changed.
error_stack_t *bp_cluster_table_get_flag(bp_cluster_table_t *t, uint32_t cluster, uint8_t mask, bool all_of, bool *set) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  uint32_t a = 0;
  error_stack_t *es = read_flags(t, cluster, mask, all_of, false, &a);
  RS_ASSERT(a <= 1, "Unexpected non-Boolean result returned.");
  *set = es == nullptr && a == 1;
  return es;
}

// With the cheap argument true, read_flags answers from cached runs and per-run counts and has no
// path that loads a run, so an error stack here would break its contract. The result 2 means the
// caller must use get_flag for a definite answer.
uint32_t bp_cluster_table_test_flags_cached(bp_cluster_table_t *t, uint32_t cluster, uint8_t mask, bool all_of) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  uint32_t a = 0;
  error_stack_t *es = read_flags(t, cluster, mask, all_of, true, &a);
  RS_ASSERT(es == nullptr, "Unexpected error stack.");
  es_free(es);
  return a;
}

// Asks for one flag at a time, because read_flags gives a single yes or no for a whole mask. On an
// error the flags gathered so far stay in the output, so use it only after a null result.
error_stack_t *bp_cluster_table_get_flags(bp_cluster_table_t *t, uint32_t cluster, uint8_t *flags) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  *flags = 0;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    uint32_t a = 0;
    error_stack_t *es = read_flags(t, cluster, kFlags[f].bit, false, false, &a);
    if (es != nullptr) return es;
    if (a == 1) *flags |= kFlags[f].bit;
  }
  return nullptr;
}

error_stack_t *bp_cluster_table_set_flag(bp_cluster_table_t *t, uint32_t cluster, uint8_t mask, bool value,
                                         uint32_t mode) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  return set_one(t, cluster, mask, value, mode);
}

// Splits the masked flags into those to set and those to clear; with values 0x05 and mask 0x07,
// 0x05 is set and 0x02 cleared. The sets go first, and if they fail the clears are not tried.
error_stack_t *bp_cluster_table_set_flags(bp_cluster_table_t *t, uint32_t cluster, uint8_t values, uint8_t mask,
                                          uint32_t mode) {
  bp_cluster_table_check(t);
  check_mask(mask);
  rs_mutex_guard lock(t->mutex);
  error_stack_t *es = nullptr;
  if (values & mask) es = set_one(t, cluster, values & mask, true, mode);
  if (es == nullptr && (mask & ~values)) es = set_one(t, cluster, mask & ~values, false, mode);
  cover(t, cluster);
  return es;
}

error_stack_t *bp_cluster_table_set_flag_range(bp_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t mask,
                                               bool value, uint32_t mode) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  // The open end is resolved under the mutex. Covering first beforehand raises the cluster count
  // to at least first, so the range holds at least one cluster even when first lies beyond the old
  // count.
  if (last == 0xFFFFFFFFu) {
    RS_ASSERT(first != 0, "Invalid cluster range %u-%u.", first, last);
    cover(t, first);
    last = t->cluster_count;
  }
  RS_ASSERT(first != 0 && last >= first, "Invalid cluster range %u-%u.", first, last);
  cover(t, last);
  // The 64-bit counter lets the loop end when last is the highest 32-bit number, where a 32-bit
  // one would wrap to 0. On an error the clusters before c keep their new value.
  for (uint64_t c = first; c <= last; c++) {
    error_stack_t *es = set_one(t, static_cast<uint32_t>(c), mask, value, mode);
    if (es != nullptr) return es;
  }
  return nullptr;
}

error_stack_t *bp_cluster_table_set_flag_range_count(bp_cluster_table_t *t, uint64_t first, int64_t count,
                                                     uint32_t flag, uint32_t value, uint32_t mode) {
  RS_ASSERT(first != 0 && first <= 0xFFFFFFFFull && count != 0, "Invalid cluster range.");
  // A positive count gives an inclusive end: first 10 and count 5 give last 14. The sum cannot
  // wrap in 64 bits, as first is at most 32 bits wide and count is below 2^63, so the range check
  // after it sees the true value.
  const uint64_t last = count < 0 ? 0xFFFFFFFFull : first + static_cast<uint64_t>(count) - 1;
  RS_ASSERT(last <= 0xFFFFFFFFull, "Invalid cluster range.");
  return bp_cluster_table_set_flag_range(t, static_cast<uint32_t>(first), static_cast<uint32_t>(last),
                                         static_cast<uint8_t>(flag), value != 0, mode == 0 ? BP_CLUSTER_TABLE_QUIET : mode);
}

// Reads and changes under one hold of the mutex, so no other caller can alter the flag in between.
// The changed output is raised before set_one runs, so it can be true along with an error; check
// the error stack first.
error_stack_t *bp_cluster_table_update_flag(bp_cluster_table_t *t, uint32_t cluster, uint8_t mask, bool value,
                                            bool *changed) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  *changed = false;
  uint32_t a = 0;
  error_stack_t *es = read_flags(t, cluster, mask, true, false, &a);
  RS_ASSERT(a != 2, "Unexpected 'maybe' result returned.");
  if (es != nullptr || (a == 1) == value) return es;
  *changed = true;
  return set_one(t, cluster, mask, value, BP_CLUSTER_TABLE_QUIET);
}

// Walks the clusters after b up to the end of the flag's last run on disk, which can lie beyond
// the cluster count: 3 runs of 3968 end at 11904. The changed output adds up over the clusters and
// keeps what was reached before an error.
error_stack_t *bp_cluster_table_clear_flag_above(bp_cluster_table_t *t, uint32_t b, uint8_t flag, bool *changed) {
  bp_cluster_table_check(t);
  *changed = false;
  uint64_t top = 0;
  {
    // The mutex is held just for reading the run count, since update_flag takes it again for each
    // cluster. Other threads may therefore change flags between two steps of the loop.
    rs_mutex_guard lock(t->mutex);
    top = runs_on_disk(t, index_of(flag)) * t->run;
  }
  RS_ASSERT(top <= 0xFFFFFFFFull, "Disk bitmap too big.");
  if (top == 0 || b == 0xFFFFFFFFu) return nullptr;
  for (uint64_t c = static_cast<uint64_t>(b) + 1; c <= top; c++) {
    bool one = false;
    error_stack_t *es = bp_cluster_table_update_flag(t, static_cast<uint32_t>(c), flag, false, &one);
    if (es != nullptr) return es;
    *changed |= one;
  }
  return nullptr;
}

// Goes run by run in rising order and, within a run, takes the lowest hit over the masked flags,
// so the first run with a hit holds the answer. Running out of runs leaves 0 in the output, which
// is no valid cluster.
error_stack_t *bp_cluster_table_find_first(bp_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t mask,
                                           bool value, uint32_t *cluster) {
  bp_cluster_table_check(t);
  check_mask(mask);
  RS_ASSERT(first != 0 && last >= first, "Invalid cluster range %u-%u.", first, last);
  rs_mutex_guard lock(t->mutex);
  *cluster = 0;
  const uint32_t a = run_first(t, first), z = run_first(t, last);
  for (uint64_t s = a; s <= z; s += t->run) {
    // The first and last runs are searched in part, the ones between in full. With runs of 3968,
    // first 4000 falls in the run starting at 3969 and start is 31, because 3969 + 31 = 4000.
    const uint32_t start = s == a ? (first - 1) % t->run : 0;
    const uint32_t end = s == z ? (last - 1) % t->run : t->run - 1;
    uint64_t best = UINT64_MAX;
    for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
      if (!(mask & kFlags[f].bit)) continue;
      entry_t *e = cached(t, f, static_cast<uint32_t>(s));
      if (e == nullptr) {
        const uint64_t n = disk_count(t, f, static_cast<uint32_t>(s));
        // A set bit can exist only if the count is above 0, a clear bit only if it is below the
        // run length. Otherwise e stays null and the run is passed over without a disk read.
        if (value ? n > 0 : n < t->run) {
          error_stack_t *es = load_run(t, f, static_cast<uint32_t>(s), &e);
          if (es != nullptr) return es;
        }
      }
      if (e == nullptr || (value ? e->set_count == 0 : e->set_count == t->run)) continue;
      uint64_t bit = 0;
      // The entry is used up before the next flag's run is loaded. That matters because a load may
      // evict and free this very entry.
      if (rs_bitmap_find_in_range(e->bits, value ? 1 : 0, start, end - start + 1, &bit) && bit < best) best = bit;
    }
    if (best != UINT64_MAX) {
      RS_ASSERT(s + best <= last, "Cluster out of range.");
      *cluster = static_cast<uint32_t>(s + best);
      return nullptr;
    }
  }
  return nullptr;
}

// Compares the runs on disk by what count_in_run reports, which for runs untouched by the excluded
// ranges needs no bits. The whole search holds the mutex, so the counts belong to one state of the
// table.
error_stack_t *bp_cluster_table_find_best_run(bp_cluster_table_t *t, const range_list_t *excluded, uint8_t flag,
                                              bool value, uint32_t *first_cluster, uint32_t *count) {
  bp_cluster_table_check(t);
  const uint32_t f = index_of(flag);
  rs_mutex_guard lock(t->mutex);
  *first_cluster = 0;
  *count = 0;
  const uint64_t runs = runs_on_disk(t, f);
  if (runs == 0) {
    *first_cluster = 1;
    *count = value ? 0 : t->run;
    return nullptr;
  }
  uint64_t best = 0;
  for (uint64_t i = 0; i < runs; i++) {
    const uint32_t s = static_cast<uint32_t>(i * t->run + 1);
    uint64_t n = 0;
    error_stack_t *es = count_in_run(t, f, s, value, excluded, &n);
    if (es != nullptr) return es;
    RS_ASSERT(n <= 0xFFFFFFFEull, "Too many bits for 1 flag.");
    // The test for 0 takes the first run even when its count is 0, so the caller gets a run number
    // in every successful case. The strict comparison keeps the lower run on a tie.
    if (*first_cluster == 0 || n > best) {
      best = n;
      *first_cluster = s;
    }
  }
  *count = static_cast<uint32_t>(best);
  return nullptr;
}

// Loads each run that the range touches and stores the pinned value in its entry; 0 lifts the pin.
// Eviction passes over pinned entries, so pinning more runs than the cache holds makes a later
// load fail. An error partway leaves the earlier runs pinned.
error_stack_t *bp_cluster_table_pin_runs(bp_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t flag,
                                         uint32_t pinned) {
  bp_cluster_table_check(t);
  RS_ASSERT(first != 0 && last >= first, "Invalid cluster range %u-%u.", first, last);
  const uint32_t f = index_of(flag);
  rs_mutex_guard lock(t->mutex);
  for (uint64_t s = run_first(t, first); s <= last; s += t->run) {
    entry_t *e = nullptr;
    error_stack_t *es = get_run(t, f, static_cast<uint32_t>(s), &e);
    if (es != nullptr) return es;
    e->pinned = pinned;
  }
  return nullptr;
}

// Frees cache room without any disk write. Dirty entries must stay, as their changes exist nowhere
// else yet, and pinned ones stay because a caller asked for that.
void bp_cluster_table_evict_clean(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  cache_iterator_t *it = rs_cache_iterator_create(t->cache, CACHE_ITERATE_HEAD);
  for (void *item; (item = rs_cache_iterator_next(it)) != nullptr;) {
    entry_t *e = *static_cast<entry_t **>(item);
    if (e->pinned || e->dirty) continue;
    uint8_t key[5];
    // The key is built from the entry before it is freed, and the item leaves the cache first so
    // that no lookup can find a freed entry.
    key_of(e->flag, e->first, key);
    rs_cache_remove(t->cache, key);
    free_entry(e);
  }
  rs_cache_iterator_destroy(it);
}

// A failure with one flag does not stop the others: each open bitmap gets its flush and the errors
// are merged into one stack.
error_stack_t *bp_cluster_table_flush(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  error_stack_t *es = nullptr;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++)
    if (t->bitmaps[f] != nullptr) es = es_merge(es, flush_flag(t, f));
  if (es != nullptr) es_add(es, "Error flushing cluster table.");
  return es;
}

// The flush has to come first, since syncing the bitmaps alone would leave out changes still held
// in cached runs. It takes and releases the mutex itself, so the lock here comes after it. The
// sync is attempted even if the flush failed, and both errors are returned.
error_stack_t *bp_cluster_table_sync(bp_cluster_table_t *t) {
  error_stack_t *es = bp_cluster_table_flush(t);
  rs_mutex_guard lock(t->mutex);
  error_stack_t *s = nullptr;
  for (disk_bitmap_t *b : t->bitmaps) s = es_merge(s, bp_disk_bitmap_sync(t->statistics, t->log, b));
  if (s != nullptr) es_add(s, "Error syncing cluster table.");
  return es_merge(es, s);
}

// The two results rebuild the cluster as first + index. With runs of 3968, cluster 5000 gives
// first 3969 and index 1031.
void bp_cluster_table_run_position(const bp_cluster_table_t *t, uint32_t cluster, uint32_t *first, uint32_t *index) {
  bp_cluster_table_check(t);
  check_cluster(cluster);
  *first = run_first(t, cluster);
  *index = (cluster - 1) % t->run;
}

uint32_t bp_cluster_table_run_length(const bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  return t->run;
}

// Reads the count without the mutex, so the value may be out of date by the time it is used. The
// count is the highest cluster touched, not the number of clusters with flags.
uint32_t bp_cluster_table_get_cluster_count(const bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  return t->cluster_count;
}

bool bp_cluster_table_needs_verify(const bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  return t->verify_needed;
}

// Clearing quiet_corrections lets set_one log stale flags again in CORRECT mode.
void bp_cluster_table_clear_verify_flags(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  t->verify_needed = false;
  t->quiet_corrections = false;
}

// Counts the bitmap records and 8 bytes for each of their runs. The cached runs are not part of
// this sum; cached_bytes reports those.
uint64_t bp_cluster_table_memory_size(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  uint64_t n = 0;
  for (disk_bitmap_t *b : t->bitmaps) n += sizeof(*b) + rs_disk_bitmap_run_count(b) * 8;
  return n;
}

uint64_t bp_cluster_table_cached_bytes(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  // One bit per cluster: a run of 3968 clusters counts as 496 bytes. Entry records and cache
  // overhead are left out.
  return rs_cache_count(t->cache) * (t->run / 8);
}

uint64_t bp_cluster_table_disk_size(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  uint64_t bytes = 0;
  for (disk_bitmap_t *b : t->bitmaps)
    if (b != nullptr) bytes += rs_disk_bitmap_disk_size(b);
  return bytes;
}

// Clusters 5 and 9 give "Dumping cluster table flags for clusters 5, 9."; the last number gets the
// full stop instead of a comma. Text that does not fit in size is cut off by snprintf, which still
// ends it with a zero byte.
void bp_cluster_table_dump_header_text(const uint32_t *clusters, uint32_t count, char *text, uint64_t size) {
  std::string s;
  if (clusters == nullptr || count == 0) {
    s = "Dumping cluster table flags for each cluster.";
  } else {
    s = count >= 2 ? "Dumping cluster table flags for clusters" : "Dumping cluster table flags for cluster";
    for (uint32_t i = 0; i < count; i++) s += " " + std::to_string(clusters[i]) + (i + 1 < count ? "," : ".");
  }
  snprintf(text, size, "%s", s.c_str());
}
