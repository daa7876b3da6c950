// The run cache of the cluster table: runs of R clusters per flag loaded
// from and written back to the disk bitmaps, their set and dirty counts,
// fill values, and reading and setting one cluster's flags.
// Part of the cluster table (see bp_cluster_table.h).
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

#include "vuridodid/lib/engine/cluster/store/bp_cluster_table_internal.h"

using namespace bp_cluster_table_internal;  // the pieces' shared helpers

namespace bp_cluster_table_internal {

// Moves runs of flag bits between the disk bitmaps and the cache and keeps each entry's set and
// dirty counts in step with its bits. A read first tries the cache, then the per-run count on
// disk, and loads the bits only if neither settles it; a change always works on a cached run.
// Loading may write back and free another entry to make room, so no entry pointer may be kept
// across a load. The last column of this table is the value a run not yet on disk stands for.
const flag_row kFlags[BP_CLUSTER_TABLE_FLAG_COUNT] = {
    {BP_CLUSTER_FLAGS_SKIP_REUSE, "reuse", false},
    {BP_CLUSTER_FLAGS_SKIPPED_COMPACTION, "compact", false},
    {BP_CLUSTER_FLAGS_SKIPPED_COMPRESSION, "compress", false},
    {BP_CLUSTER_FLAGS_SKIPPED_DEDUPE, "dedupe", false},
    {BP_CLUSTER_FLAGS_CORRUPT, "corrupt", true},
    {BP_CLUSTER_FLAGS_VERIFIED, "verified", false},
};

}  // namespace bp_cluster_table_internal

namespace bp_cluster_table_internal {

const char *display(uint32_t f) { return bp_cluster_flags_name(kFlags[f].bit); }

// Takes exactly one flag bit; a mask of several flags matches no row and ends in the failure
// below.
uint32_t index_of(uint8_t bit) {
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++)
    if (kFlags[f].bit == bit) return f;
  RS_FAIL("Invalid flag.");
  return 0;
}

// Only the low six bits can name flags, so masks from 0x01 to 0x3F pass.
void check_mask(uint8_t mask) {
  RS_ASSERT((mask & 0xC0) == 0, "Unknown cluster flags.");
  RS_ASSERT(mask != 0, "Invalid flags.");
}

void check_cluster(uint32_t cluster) { RS_ASSERT(cluster != 0, "Invalid cluster number."); }

// Strips trailing slashes but keeps at least one character: "/data/repo//" gives
// "/data/repo/cluster_table".
std::string table_dir(const char *repository) {
  std::string d = repository;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/cluster_table";
}

std::string bitmap_path(const char *repository, uint32_t f) { return table_dir(repository) + "/" + kFlags[f].file; }

// The key is the flag's bit followed by the run's first cluster, so the same run of two flags has
// two entries. The bit is used here, not the index that the entry stores.
void key_of(uint32_t f, uint32_t first, uint8_t key[5]) {
  key[0] = kFlags[f].bit;
  memcpy(key + 1, &first, 4);  // little-endian hosts only build this tree
}

// Clusters count from 1, so 1 is taken off before the division and added back after. With runs of
// 3968, cluster 3968 belongs to run 1 and cluster 3969 starts the next. Cluster 0 would wrap
// around, so callers check for it first.
uint32_t run_first(const bp_cluster_table_t *t, uint32_t cluster) { return t->run * ((cluster - 1) / t->run) + 1; }

}  // namespace bp_cluster_table_internal

namespace {

uint64_t run_index(const bp_cluster_table_t *t, uint32_t first) { return (first - 1) / t->run; }

}  // namespace

namespace bp_cluster_table_internal {

entry_t *cached(bp_cluster_table_t *t, uint32_t f, uint32_t first) {
  uint8_t key[5];
  key_of(f, first, key);
  void *item = rs_cache_lookup(t->cache, key);
  return item == nullptr ? nullptr : *static_cast<entry_t **>(item);
}

// Set bits of the run on disk (its count from the counts file).
uint64_t disk_count(const bp_cluster_table_t *t, uint32_t f, uint32_t first) {
  const uint64_t i = run_index(t, first);
  // A run past the end of the disk bitmap counts as if it held its fill value throughout: the full
  // run length for a flag filled with 1, else 0.
  if (i >= rs_disk_bitmap_run_count(t->bitmaps[f])) return kFlags[f].fill ? t->run : 0;
  const uint64_t n = rs_disk_bitmap_run_set_count(t->bitmaps[f], i);
  RS_ASSERT(n <= 0xFFFFFFFEull, "Unexpected cluster count.");
  return n;
}

// Whether a run exists on disk; one that does not reads as its fill value.
bool on_disk(const bp_cluster_table_t *t, uint32_t f, uint32_t first) {
  return run_index(t, first) < rs_disk_bitmap_run_count(t->bitmaps[f]);
}

void free_entry(entry_t *e) {
  rs_bitmap_destroy(e->bits);
  delete e;
}

}  // namespace bp_cluster_table_internal

namespace {

// Does nothing for an unchanged entry, so callers may pass any entry. It neither removes nor frees
// the entry.
error_stack_t *write_run(bp_cluster_table_t *t, entry_t *e) {
  if (e->dirty == 0) return nullptr;
  uint64_t growth = 0;
  error_stack_t *es = bp_disk_bitmap_put(t->statistics, t->log, t->bitmaps[e->flag], e->bits, run_index(t, e->first), &growth);
  if (es != nullptr) {
    es_add(es, "Cluster table run write failed for \"%s\".", display(e->flag));
    return es;
  }
  // Reset only after the write succeeded. After a failure the entry remains dirty, so evict_clean
  // keeps it and a later flush tries again.
  e->dirty = 0;
  if (growth != 0) bp_statistics_add(t->statistics, t->log, BP_STAT_DISK, static_cast<int64_t>(growth));
  bp_statistics_add(t->statistics, t->log, BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT, 1);
  return nullptr;
}

}  // namespace

namespace bp_cluster_table_internal {

// Reads a run into the cache, evicting the least recently used unpinned
// entry that can be written when the cache is full.
error_stack_t *load_run(bp_cluster_table_t *t, uint32_t f, uint32_t first, entry_t **out) {
  *out = nullptr;
  auto *e = new entry_t{static_cast<uint8_t>(f), first, rs_bitmap_create(t->run), 0, 0, 0};
  uint64_t growth = 0;
  // The bits are read before room is made in the cache, so a failed read costs no other entry its
  // place. Reading can also grow the files, which is why growth is added to the disk statistic
  // here too.
  error_stack_t *es = bp_disk_bitmap_get(t->statistics, t->log, t->bitmaps[f], e->bits, run_index(t, first), &growth);
  if (es != nullptr) {
    free_entry(e);
    es_add(es, "Cluster table run read failed for \"%s\".", display(f));
    return es;
  }
  if (growth != 0) bp_statistics_add(t->statistics, t->log, BP_STAT_DISK, static_cast<int64_t>(growth));
  bp_statistics_add(t->statistics, t->log, BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
  // The bits just read, not the counts file, give the count: they agree
  // after a valid open, and the bits are what later changes count from.
  e->set_count = static_cast<uint32_t>(rs_bitmap_count(e->bits));
  uint8_t key[5];
  key_of(f, first, key);
  // The cache refuses the entry when it is full. One unpinned entry, looked for from the tail, is
  // then written back and dropped, after which the insertion is repeated.
  if (!rs_cache_insert_if_room(t->cache, key, &e)) {
    error_stack_t *kept = nullptr;
    uint64_t pinned = 0;
    bool evicted = false;
    cache_iterator_t *it = rs_cache_iterator_create(t->cache, CACHE_ITERATE_TAIL);
    for (void *item; !evicted && (item = rs_cache_iterator_next(it)) != nullptr;) {
      entry_t *victim = *static_cast<entry_t **>(item);
      if (victim->pinned) {
        pinned++;
        continue;
      }
      es_free(kept);
      kept = write_run(t, victim);
      // An entry that could not be written holds the only copy of its changes, so it stays and the
      // next one is tried. Only the latest write error is kept.
      if (kept != nullptr) continue;
      uint8_t vkey[5];
      key_of(victim->flag, victim->first, vkey);
      rs_cache_remove(t->cache, vkey);
      free_entry(victim);
      evicted = true;
    }
    rs_cache_iterator_destroy(it);
    // Nothing could be dropped: the new entry is freed and the caller gets the last write error,
    // or a new one if all entries were pinned.
    if (!evicted) {
      RS_ASSERT(pinned < rs_cache_count(t->cache) || kept != nullptr, "Cache full of pinned entries.");
      free_entry(e);
      if (kept == nullptr) kept = es_new(ES_CODE_VD_IO, "Cache full of pinned entries.");
      es_add(kept, "Cluster table run read failed for \"%s\".", display(f));
      return kept;
    }
    // An earlier failed write does not matter to this load once another entry made room; the
    // failed entry is still cached and dirty.
    es_free(kept);
    RS_ASSERT(rs_cache_insert_if_room(t->cache, key, &e) != 0, "Failed to cache entry twice.");
  }
  *out = e;
  return nullptr;
}

// Counts a read, and a hit if the run was cached. Callers that use cached and load_run directly do
// not appear in these two statistics.
error_stack_t *get_run(bp_cluster_table_t *t, uint32_t f, uint32_t first, entry_t **out) {
  bp_statistics_add(t->statistics, t->log, BP_STAT_CLUSTER_TABLE_READ_COUNT, 1);
  *out = cached(t, f, first);
  if (*out != nullptr) {
    bp_statistics_add(t->statistics, t->log, BP_STAT_CLUSTER_TABLE_HIT_COUNT, 1);
    RS_ASSERT((*out)->flag == f && (*out)->first == first, "Invalid entry loaded.");
    return nullptr;
  }
  return load_run(t, f, first, out);
}

// The count only rises here; clearing flags does not lower it.
void cover(bp_cluster_table_t *t, uint32_t cluster) {
  if (cluster > t->cluster_count) t->cluster_count = cluster;
}

// Writes all dirty runs of one flag, going on after a failure so that as many as possible reach
// the disk. The bitmap itself is flushed only if every run was written.
error_stack_t *flush_flag(bp_cluster_table_t *t, uint32_t f) {
  error_stack_t *es = nullptr;
  cache_iterator_t *it = rs_cache_iterator_create(t->cache, CACHE_ITERATE_HEAD);
  for (void *item; (item = rs_cache_iterator_next(it)) != nullptr;) {
    entry_t *e = *static_cast<entry_t **>(item);
    if (e->flag == f) es = es_merge(es, write_run(t, e));
  }
  rs_cache_iterator_destroy(it);
  if (es == nullptr) {
    es = bp_disk_bitmap_flush(t->statistics, t->log, t->bitmaps[f]);
    if (es == nullptr) bp_statistics_add(t->statistics, t->log, BP_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT, 1);
  }
  return es;
}

// One cluster's masked flags to v. Mutex held.
error_stack_t *set_one(bp_cluster_table_t *t, uint32_t n, uint8_t mask, bool v, uint32_t mode) {
  check_cluster(n);
  check_mask(mask);
  cover(t, n);
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    if (!(mask & kFlags[f].bit)) continue;
    entry_t *e = nullptr;
    error_stack_t *es = get_run(t, f, run_first(t, n), &e);
    if (es != nullptr) return es;
    uint32_t m = mode;
    // Decided per flag, since one mask can hold Corrupt and others: clearing both Corrupt and
    // Verified logs a correction for Verified only.
    if (m == BP_CLUSTER_TABLE_AUTO)
      m = kFlags[f].bit == BP_CLUSTER_FLAGS_CORRUPT && !v ? BP_CLUSTER_TABLE_QUIET : BP_CLUSTER_TABLE_CORRECT;
    const uint32_t bit = (n - 1) % t->run;
    // An unchanged bit is skipped before the logging and counting, so repeating a change causes no
    // warning and no dirty run.
    if (rs_bitmap_test(e->bits, bit) == v) continue;
    if (m == BP_CLUSTER_TABLE_CORRECT && !t->quiet_corrections)
      BP_LOG(t->log, LOG_LEVEL_WARNING,
             "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. Correcting. "
             "Internal reference #%s.",
             n, display(f), v ? "clear" : "set", "CC8A629C");
    if (v) {
      RS_ASSERT(e->set_count < t->run, "Too many set bits.");
      rs_bitmap_set(e->bits, bit);
      e->set_count++;
    } else {
      RS_ASSERT(e->set_count > 0, "Too many unset bits.");
      rs_bitmap_clear(e->bits, bit);
      e->set_count--;
    }
    // If this write fails, the bit stays changed in the cache and the dirty count stays at or
    // above the threshold, so the run's next change tries the write again.
    if (++e->dirty >= t->dirty_threshold) {
      es = write_run(t, e);
      if (es != nullptr) return es;
    }
  }
  // Runs even when the bit was already set, so repeating a Corrupt mark after a failed flush tries
  // to get it to disk again.
  if (v && (mask & BP_CLUSTER_FLAGS_CORRUPT)) return flush_flag(t, index_of(BP_CLUSTER_FLAGS_CORRUPT));
  return nullptr;
}

// 0, 1 or 2 (maybe, only when cheap). Mutex held.
error_stack_t *read_flags(bp_cluster_table_t *t, uint32_t n, uint8_t mask, bool all_of, bool cheap,
                          uint32_t *answer) {
  check_cluster(n);
  check_mask(mask);
  *answer = 0;
  const uint32_t first = run_first(t, n);
  // Without all_of the first set flag ends the loop with 1; with all_of the first clear flag ends
  // it with 0. A 2 is provisional: a later flag can still settle the answer, otherwise it stands,
  // since a set flag under all_of raises only a 0 to 1.
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    if (!(mask & kFlags[f].bit)) continue;
    entry_t *e = cached(t, f, first);
    bool set = false;
    if (e == nullptr && cheap) {
      // A run whose count on disk (or fill, for one not yet on disk) has
      // no bit or every bit set answers without being read.
      const uint64_t n = disk_count(t, f, first);
      // With runs of 3968, a count of 0 means clear and 3968 means set for every cluster in the
      // run. A count such as 17 leaves the asked cluster open.
      if (n == 0 || n == t->run) {
        set = n != 0;
      } else {
        *answer = 2;
        continue;
      }
    } else if (e == nullptr) {
      // A run with no set bit on disk answers "clear" without a read, and so does a missing run
      // whose fill is 0. Otherwise the bits are loaded.
      if (on_disk(t, f, first) ? disk_count(t, f, first) != 0 : kFlags[f].fill) {
        error_stack_t *es = load_run(t, f, first, &e);
        if (es != nullptr) return es;
        set = rs_bitmap_test(e->bits, (n - 1) % t->run);
      }
    } else {
      set = e->set_count != 0 && rs_bitmap_test(e->bits, (n - 1) % t->run);
    }
    if (!all_of) {
      if (set) {
        *answer = 1;
        return nullptr;
      }
    } else if (!set) {
      *answer = 0;
      return nullptr;
    } else if (*answer == 0) {
      *answer = 1;
    }
  }
  RS_ASSERT(cheap || *answer != 2, "Maybe generated when not operating cheaply.");
  return nullptr;
}

// Clusters of run first whose flag equals value, outside the ranges.
error_stack_t *count_in_run(bp_cluster_table_t *t, uint32_t f, uint32_t first, bool value,
                            const range_list_t *excluded, uint64_t *count) {
  *count = 0;
  const uint32_t last = first + (t->run - 1);
  bool touched = false;
  if (excluded != nullptr) {
    rbtree_node_t *cursor = nullptr;
    uint32_t a = 0, b = 0;
    rs_range_list_find(excluded, first, &cursor);
    // True if the next range from the cursor begins within the run. If not, the run's total alone
    // gives the answer: 100 set bits of 3968 mean 3868 clear ones, with nothing loaded.
    touched = rs_range_list_next(excluded, &cursor, &a, &b) && a <= last;
  }
  entry_t *e = cached(t, f, first);
  if (!touched) {
    const uint64_t set = e != nullptr ? e->set_count : disk_count(t, f, first);
    *count = value ? set : t->run - set;
    return nullptr;
  }
  if (e == nullptr) {
    error_stack_t *es = load_run(t, f, first, &e);
    if (es != nullptr) return es;
  }
  rbtree_node_t *cursor = nullptr;
  // The cursor was moved by the check above, so the search starts afresh for the walk.
  rs_range_list_find(excluded, first, &cursor);
  uint32_t a = 0, b = 0;
  bool more = rs_range_list_next(excluded, &cursor, &a, &b) != 0;
  // Steps through the clusters and the ranges together: ranges that end before c are passed, and c
  // is skipped if the current one has begun. With the range 10 to 20, clusters 10 to 20 are left
  // out and counting resumes at 21.
  for (uint64_t c = first; c <= last; c++) {
    while (more && b < c) more = rs_range_list_next(excluded, &cursor, &a, &b) != 0;
    if (more && a <= c) continue;
    if (rs_bitmap_test(e->bits, c - first) == value) (*count)++;
  }
  return nullptr;
}

uint64_t runs_on_disk(const bp_cluster_table_t *t, uint32_t f) { return rs_disk_bitmap_run_count(t->bitmaps[f]); }

}  // namespace bp_cluster_table_internal
