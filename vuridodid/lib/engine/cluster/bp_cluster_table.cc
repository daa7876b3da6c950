// bp_cluster_table: per-cluster flags in six disk bitmaps with a run cache
// (see the header). Invariants: a cached entry's set count is the number of
// set bits in its run; a run whose dirty count is not 0 has changes the disk
// lacks; the cluster count covers every cluster an operation touched.
#include "vuridodid/lib/engine/cluster/bp_cluster_table.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_bitmap.h"
#include "lib_quillon_c/store/rs_cache.h"
#include "lib_quillon_c/store/rs_disk_bitmap.h"
#include "lib_quillon_c/store/rs_range_list.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_flags.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// One row of the flag table. The rest of the code handles a flag by its row index f, and the row
// turns that index into the mask bit and the file name.
struct flag_row {
  uint8_t bit;
  const char *file;
  // What a run that the file does not hold yet reads as. With true, a cluster beyond the end of
  // the file counts as set for that flag.
  bool fill;
};

// Row order matters. Row 0 is the file that the upgrade from settings version 112 or lower renames
// "fat" to, and the one that fit_sizes leaves short when cluster reuse is off. Moving that row
// would apply both rules to another flag.
const flag_row kFlags[BP_CLUSTER_TABLE_FLAG_COUNT] = {
    {BP_CLUSTER_FLAGS_SKIP_REUSE, "reuse", false},
    {BP_CLUSTER_FLAGS_SKIPPED_COMPACTION, "compact", false},
    {BP_CLUSTER_FLAGS_SKIPPED_COMPRESSION, "compress", false},
    {BP_CLUSTER_FLAGS_SKIPPED_DEDUPE, "dedupe", false},
    {BP_CLUSTER_FLAGS_CORRUPT, "corrupt", true},
    {BP_CLUSTER_FLAGS_VERIFIED, "verified", false},
};

// One run of one flag held in memory. The cache stores a pointer to it, so taking an item out of
// the cache does not free the entry; whoever removes it must call free_entry.
struct entry_t {
  uint8_t flag;  // index into kFlags
  // Number of the run's first cluster, so bit i of the run stands for cluster first + i.
  uint32_t first;
  rs_bitmap_t *bits;
  uint32_t set_count;
  // Changes since the last successful write, not distinct bits: setting and then clearing the same
  // bit adds 2.
  uint32_t dirty;
  // Not 0 while the entry may not be evicted. It is a plain value, not a count of holders.
  uint32_t pinned;
};

}  // namespace

// The open table. The mutex covers the cache, its entries and the disk bitmaps; the static helpers
// that touch them expect it to be held and do not take it themselves. The statistics and log are
// borrowed and outlive the table.
struct bp_cluster_table_t {
  uint32_t magic1;
  // Set at open when an upgrade or the saved state asks for a verify, and cleared by
  // bp_cluster_table_clear_verify_flags.
  bool verify_needed;
  // While true, corrected bits are still changed but no warning is logged for them.
  bool quiet_corrections;
  mutex_t *mutex;
  bp_statistics_t *statistics;
  log_t *log;
  disk_bitmap_t *bitmaps[BP_CLUSTER_TABLE_FLAG_COUNT];
  cache_t *cache;
  uint32_t run;  // R
  // Number of changes at which a run is written without waiting for a flush.
  uint32_t dirty_threshold;
  // Highest cluster number known. After open it changes only in cover, so it never goes down.
  uint32_t cluster_count;
  uint32_t magic2;
};

// A walk over the clusters that have one or more of the masked flags set. It borrows the table,
// which must stay open for as long as the iterator is used.
struct bp_cluster_table_iterator_t {
  uint32_t magic1;
  bp_cluster_table_t *table;
  uint8_t mask;
  // Last cluster handed out, or 0 before the first; the next search starts one above it.
  uint32_t last;
  uint32_t returned;
  uint32_t magic2;
};

namespace {

// The dead values are the bitwise complements of the live ones. They are written just before the
// iterator is freed, so that the check can catch some uses after destroy.
enum : uint32_t {
  kIteratorMagic1 = 0xDD57FE69u,
  kIteratorMagic2 = 0xE845520Au,
  kIteratorMagic1Dead = 0x22A80196u,
  kIteratorMagic2Dead = 0x17BAADF5u,
};

const char *display(uint32_t f) { return bp_cluster_flags_name(kFlags[f].bit); }

// Needs exactly one flag bit. A mask with two bits equals no row and ends in the failure below.
uint32_t index_of(uint8_t bit) {
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++)
    if (kFlags[f].bit == bit) return f;
  RS_FAIL("Invalid flag.");
  return 0;
}

// Bits 6 and 7 belong to no flag and are refused. An empty mask is refused too, because a test
// over no flags has no useful answer.
void check_mask(uint8_t mask) {
  RS_ASSERT((mask & 0xC0) == 0, "Unknown cluster flags.");
  RS_ASSERT(mask != 0, "Invalid flags.");
}

// Cluster numbers start at 1. Zero would wrap around in the "cluster - 1" sums that find the run
// and the bit.
void check_cluster(uint32_t cluster) { RS_ASSERT(cluster != 0, "Invalid cluster number."); }

// Drops trailing slashes first, so "/data//" gives "/data/cluster_table".
std::string table_dir(const char *repository) {
  std::string d = repository;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/cluster_table";
}

std::string bitmap_path(const char *repository, uint32_t f) { return table_dir(repository) + "/" + kFlags[f].file; }

// The cache key is the flag bit followed by the four bytes of the run's first cluster. Its 5 bytes
// must match the key size given to rs_cache_create.
void key_of(uint32_t f, uint32_t first, uint8_t key[5]) {
  key[0] = kFlags[f].bit;
  memcpy(key + 1, &first, 4);  // little-endian hosts only build this tree
}

// Rounds down to the start of the run. With a run of 4096, cluster 4096 gives 4096 * (4095 / 4096)
// + 1 = 1, and cluster 4097 gives 4097.
uint32_t run_first(const bp_cluster_table_t *t, uint32_t cluster) { return t->run * ((cluster - 1) / t->run) + 1; }
uint64_t run_index(const bp_cluster_table_t *t, uint32_t first) { return (first - 1) / t->run; }

// Looks only in memory and returns null when the run is not cached. The pointer holds until the
// next load_run, which may evict and free the entry unless it is pinned.
entry_t *cached(bp_cluster_table_t *t, uint32_t f, uint32_t first) {
  uint8_t key[5];
  key_of(f, first, key);
  void *item = rs_cache_lookup(t->cache, key);
  return item == nullptr ? nullptr : *static_cast<entry_t **>(item);
}

// Set bits of the run on disk (its count from the counts file).
uint64_t disk_count(const bp_cluster_table_t *t, uint32_t f, uint32_t first) {
  const uint64_t i = run_index(t, first);
  // A run past the end of the file is counted from the fill value: every bit set, or none.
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

// Writes the run if it has changes. On failure the dirty count stays as it was, so the changes
// remain in memory and a later write tries them again.
error_stack_t *write_run(bp_cluster_table_t *t, entry_t *e) {
  if (e->dirty == 0) return nullptr;
  uint64_t growth = 0;
  error_stack_t *es = bp_disk_bitmap_put(t->statistics, t->log, t->bitmaps[e->flag], e->bits, run_index(t, e->first), &growth);
  if (es != nullptr) {
    es_add(es, "Cluster table run write failed for \"%s\".", display(e->flag));
    return es;
  }
  // Cleared only after the put has succeeded; clearing it earlier would let eviction drop changes
  // that the disk never received.
  e->dirty = 0;
  if (growth != 0) bp_statistics_add(t->statistics, t->log, BP_STAT_DISK, static_cast<int64_t>(growth));
  bp_statistics_add(t->statistics, t->log, BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT, 1);
  return nullptr;
}

// Reads a run into the cache, evicting the least recently used unpinned
// entry that can be written when the cache is full.
error_stack_t *load_run(bp_cluster_table_t *t, uint32_t f, uint32_t first, entry_t **out) {
  *out = nullptr;
  // Until the insert below succeeds this function owns the entry, so each failure path has to free
  // it.
  auto *e = new entry_t{static_cast<uint8_t>(f), first, rs_bitmap_create(t->run), 0, 0, 0};
  uint64_t growth = 0;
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
  // When there is room the insert is all that is needed. Otherwise one entry has to leave first,
  // and if none can, the run just read is thrown away and an error returned.
  if (!rs_cache_insert_if_room(t->cache, key, &e)) {
    error_stack_t *kept = nullptr;
    uint64_t pinned = 0;
    bool evicted = false;
    // Walks from the tail of the LRU order, so the entry unused for longest is tried first.
    cache_iterator_t *it = rs_cache_iterator_create(t->cache, CACHE_ITERATE_TAIL);
    for (void *item; !evicted && (item = rs_cache_iterator_next(it)) != nullptr;) {
      entry_t *victim = *static_cast<entry_t **>(item);
      if (victim->pinned) {
        pinned++;
        continue;
      }
      es_free(kept);
      // A dirty victim is written before it is dropped. If that write fails, it stays cached with
      // its changes and the next candidate is tried; only the latest such error is kept.
      kept = write_run(t, victim);
      if (kept != nullptr) continue;
      uint8_t vkey[5];
      key_of(victim->flag, victim->first, vkey);
      // Removed from the cache before it is freed, so the cache never holds a pointer to a dead
      // entry. The loop stops on evicted without asking the iterator for another item.
      rs_cache_remove(t->cache, vkey);
      free_entry(victim);
      evicted = true;
    }
    rs_cache_iterator_destroy(it);
    if (!evicted) {
      RS_ASSERT(pinned < rs_cache_count(t->cache) || kept != nullptr, "Cache full of pinned entries.");
      free_entry(e);
      if (kept == nullptr) kept = es_new(ES_CODE_VD_IO, "Cache full of pinned entries.");
      es_add(kept, "Cluster table run read failed for \"%s\".", display(f));
      return kept;
    }
    // Write errors of victims passed over on the way are dropped here. Those entries are still
    // dirty, so the next flush tries them again and reports what fails then.
    es_free(kept);
    // Must succeed: the mutex is held and one entry has just left the cache.
    RS_ASSERT(rs_cache_insert_if_room(t->cache, key, &e) != 0, "Failed to cache entry twice.");
  }
  *out = e;
  return nullptr;
}

// The lookup used by set_one and pin_runs, which need the entry itself. The query paths call
// cached and load_run directly, so they do not add to the read and hit counts.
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

void cover(bp_cluster_table_t *t, uint32_t cluster) {
  if (cluster > t->cluster_count) t->cluster_count = cluster;
}

// Walks the whole cache but writes only this flag's entries. One failed write does not stop the
// others; the errors are merged. The bitmap itself is flushed only when every write succeeded.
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
  // Raised before any bit changes, so the count covers the cluster even if a run cannot be read or
  // written below.
  cover(t, n);
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    if (!(mask & kFlags[f].bit)) continue;
    entry_t *e = nullptr;
    // The entry is fetched and used up within one pass of the loop, because fetching the next
    // flag's run may evict it.
    error_stack_t *es = get_run(t, f, run_first(t, n), &e);
    if (es != nullptr) return es;
    // The mode decides only whether a warning is logged; the bit is changed either way. Under
    // AUTO, clearing the corrupt flag is quiet and every other change counts as a correction.
    uint32_t m = mode;
    if (m == BP_CLUSTER_TABLE_AUTO)
      m = kFlags[f].bit == BP_CLUSTER_FLAGS_CORRUPT && !v ? BP_CLUSTER_TABLE_QUIET : BP_CLUSTER_TABLE_CORRECT;
    const uint32_t bit = (n - 1) % t->run;
    // A bit that already has the value is left alone, so it logs nothing and does not make the run
    // dirty.
    if (rs_bitmap_test(e->bits, bit) == v) continue;
    if (m == BP_CLUSTER_TABLE_CORRECT && !t->quiet_corrections)
      BP_LOG(t->log, LOG_LEVEL_WARNING,
             "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. Correcting. "
             "Internal reference #%s.",
             n, display(f), v ? "clear" : "set", "CC8A629C");
    if (v) {
      // The bit is known to be clear here, so a set count equal to the run length would mean that
      // count and bits disagree.
      RS_ASSERT(e->set_count < t->run, "Too many set bits.");
      rs_bitmap_set(e->bits, bit);
      e->set_count++;
    } else {
      RS_ASSERT(e->set_count > 0, "Too many unset bits.");
      rs_bitmap_clear(e->bits, bit);
      e->set_count--;
    }
    // Counts the change and writes the run once the threshold is reached, which limits how many
    // changes wait in memory. If the write fails, the bit stays changed in the cache and the error
    // goes to the caller.
    if (++e->dirty >= t->dirty_threshold) {
      es = write_run(t, e);
      if (es != nullptr) return es;
    }
  }
  // Setting the corrupt flag is flushed at once instead of waiting for the threshold. This happens
  // even when the bit was already set, since that earlier change may not have been written yet.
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
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    if (!(mask & kFlags[f].bit)) continue;
    // A cached entry is asked first, because it may hold changes that the disk counts do not show
    // yet.
    entry_t *e = cached(t, f, first);
    bool set = false;
    if (e == nullptr && cheap) {
      // A run whose count on disk (or fill, for one not yet on disk) has
      // no bit or every bit set answers without being read.
      const uint64_t n = disk_count(t, f, first);
      if (n == 0 || n == t->run) {
        set = n != 0;
      } else {
        *answer = 2;
        continue;
      }
    } else if (e == nullptr) {
      // A run with no set bits on disk answers "clear" without being read. A run not on disk is
      // loaded only if its fill is true.
      if (on_disk(t, f, first) ? disk_count(t, f, first) != 0 : kFlags[f].fill) {
        error_stack_t *es = load_run(t, f, first, &e);
        if (es != nullptr) return es;
        set = rs_bitmap_test(e->bits, (n - 1) % t->run);
      }
    } else {
      // A set count of 0 answers without testing the bit.
      set = e->set_count != 0 && rs_bitmap_test(e->bits, (n - 1) % t->run);
    }
    // For "any of", the first set flag answers 1, even after a 2. For "all of", the first clear
    // flag answers 0. A 2 survives otherwise: with one flag unknown and the next set, "all of"
    // stays at 2, because only a 0 is raised to 1.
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
    // Puts the cursor at the range at or after the run's first cluster. The run is touched only if
    // that range starts no later than the run's last cluster.
    rs_range_list_find(excluded, first, &cursor);
    touched = rs_range_list_next(excluded, &cursor, &a, &b) && a <= last;
  }
  entry_t *e = cached(t, f, first);
  if (!touched) {
    // With no excluded cluster in the run, the count alone answers. For a run of 4096 with 10 bits
    // set, that is 10 for set and 4096 - 10 = 4086 for clear, with no bits read.
    const uint64_t set = e != nullptr ? e->set_count : disk_count(t, f, first);
    *count = value ? set : t->run - set;
    return nullptr;
  }
  if (e == nullptr) {
    error_stack_t *es = load_run(t, f, first, &e);
    if (es != nullptr) return es;
  }
  rbtree_node_t *cursor = nullptr;
  rs_range_list_find(excluded, first, &cursor);
  uint32_t a = 0, b = 0;
  bool more = rs_range_list_next(excluded, &cursor, &a, &b) != 0;
  // Clusters and ranges are both in rising order, so one pass is enough: ranges that end before c
  // are skipped, and c is left out if the current range has begun. The 64-bit counter lets the
  // loop end even when last is the largest 32-bit number.
  for (uint64_t c = first; c <= last; c++) {
    while (more && b < c) more = rs_range_list_next(excluded, &cursor, &a, &b) != 0;
    if (more && a <= c) continue;
    if (rs_bitmap_test(e->bits, c - first) == value) (*count)++;
  }
  return nullptr;
}

uint64_t runs_on_disk(const bp_cluster_table_t *t, uint32_t f) { return rs_disk_bitmap_run_count(t->bitmaps[f]); }

// Opens the bitmaps in row order. If one fails, those already open are closed and their slots set
// to null, so the caller has no bitmaps left to close.
error_stack_t *open_bitmaps(bp_cluster_table_t *t, const char *repository, bool silent) {
  bool made = false;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    bool created = false, torn = false;
    const std::string path = bitmap_path(repository, f);
    error_stack_t *es = bp_disk_bitmap_open(t->statistics, t->log, &t->bitmaps[f], path.c_str(), t->run,
                                            kFlags[f].fill, false, &created, &torn);
    if (es != nullptr) {
      es_add(es, "Cluster table open failed for \"%s\".", display(f));
      for (uint32_t g = 0; g < f; g++) {
        es_free(bp_disk_bitmap_close(t->statistics, t->log, t->bitmaps[g]));
        t->bitmaps[g] = nullptr;
      }
      return es;
    }
    if (created) {
      made = true;
      bp_statistics_add(t->statistics, t->log, BP_STAT_DISK, static_cast<int64_t>(rs_disk_bitmap_disk_size(t->bitmaps[f])));
      // Silent mutes only this message, for opens where new files are expected after an upgrade.
      // Torn meta data is logged regardless.
      if (!silent) BP_LOG(t->log, LOG_LEVEL_WARNING, "Cluster table file(s) for \"%s\" missing, recreated.", display(f));
    }
    if (torn) BP_LOG(t->log, LOG_LEVEL_WARNING, "Cluster table meta data corrupt, recreating...");
  }
  // Files made again: their names last before the open returns.
  error_stack_t *es = made ? bp_dir_sync(t->statistics, t->log, true, table_dir(repository).c_str()) : nullptr;
  if (es != nullptr) {
    for (disk_bitmap_t *&b : t->bitmaps) {
      es_free(bp_disk_bitmap_close(t->statistics, t->log, b));
      b = nullptr;
    }
  }
  return es;
}

// Cuts or grows every bitmap to the runs the cluster count needs.
error_stack_t *fit_sizes(bp_cluster_table_t *t, bp_settings_t *settings, bool silent) {
  // Runs needed, rounded up. With a run of 4096, 4096 clusters need 4095 / 4096 + 1 = 1 run and
  // 4097 need 2. Zero clusters need none, and are handled apart because the subtraction would
  // wrap.
  const uint64_t want = t->cluster_count == 0 ? 0 : (t->cluster_count - 1ull) / t->run + 1;
  const bool reuse_on = bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS) != 0;
  int64_t change = 0;
  error_stack_t *es = nullptr;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT && es == nullptr; f++) {
    const uint64_t have = runs_on_disk(t, f);
    if (have > want) {
      BP_LOG(t->log, LOG_LEVEL_WARNING, "Cluster table data file too large for flag \"%s\", correcting...", display(f));
      int64_t c = 0;
      es = bp_disk_bitmap_truncate(t->statistics, t->log, t->bitmaps[f], want, &c);
      change += c;
    } else if (have < want && (f != 0 || reuse_on)) {
      if (!silent)
        BP_LOG(t->log, LOG_LEVEL_WARNING, "Cluster table data file too small for flag \"%s\", correcting...", display(f));
      rs_bitmap_t *run = rs_bitmap_create(t->run);
      uint64_t growth = 0;
      // Reading the last run needed is what makes the file grow; the bits read are thrown away.
      // Here want is above have and so at least 1, which keeps want - 1 from wrapping.
      es = bp_disk_bitmap_get(t->statistics, t->log, t->bitmaps[f], run, want - 1, &growth);
      rs_bitmap_destroy(run);
      change += static_cast<int64_t>(growth);
      bp_statistics_add(t->statistics, t->log, BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
    }
  }
  if (change != 0) bp_statistics_add(t->statistics, t->log, BP_STAT_DISK, change);
  return es;
}

// The settings-version upgrades; what they leave to note.
struct upgrade_notes {
  // The settings were at version 116 or lower. This asks for a verify, mutes the correction
  // warnings and mutes the messages about new or short files.
  bool old_table = false;
  // Asks for a verify but leaves the warnings on.
  bool verify = false;
  // Like verified_new, this only mutes the messages about new or short files during the open.
  bool renamed = false;
  bool verified_new = false;
};

// Each step compares against v, read once at the start, so one open runs all the steps an old
// table needs. Settings at 112, for example, pass through the rename and every version test after
// it. A null states is allowed; the steps then record nothing there.
error_stack_t *upgrade(bp_cluster_table_t *t, const char *repository, bp_settings_t *settings,
                       bp_states_t *states, upgrade_notes *u) {
  // The version the settings were loaded with: once raised, an upgrade is not run again.
  const uint64_t v = bp_settings_get_version(settings);
  log_t *log = t->log;
  if (v <= 112) {
    BP_LOG(log, LOG_LEVEL_NOTICE, "Upgrading cluster fat table to cluster reuse table.");
    error_stack_t *es = bp_path_create(t->statistics, log, true, table_dir(repository).c_str(), FT_K_DIRECTORY, 0777);
    // An existing directory is what the step wants, so this error is dropped. The directory has to
    // be there before the rename, which moves the file inside it.
    if (es != nullptr && es_get_code(es) == ES_CODE_LOCATION_EXISTS) {
      es_free(es);
      es = nullptr;
    }
    bool moved = false;
    if (es == nullptr)
      es = rs_disk_bitmap_rename((table_dir(repository) + "/fat").c_str(), bitmap_path(repository, 0).c_str(),
                                 nullptr, log, false, &moved);
    if (es != nullptr) return es;
    u->renamed = moved;
    bp_settings_upgrade_version(settings, log, 113);
  }
  if (v <= 116) {
    BP_LOG(log, LOG_LEVEL_INFORMATION,
           "Upgrading settings major version from %" PRIu64 ", an automatic cluster table verify will be run. Internal reference #%s.",
           v, "6D0B6227");
    bp_settings_upgrade_version(settings, log, 117);
    u->old_table = true;
  }
  if (v <= 118) {
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Upgrading settings major version from %" PRIu64 "%s. Internal reference #A89EC742.", v,
           v >= 110 ? ", an automatic cluster table verify will be run" : "");
    bp_settings_upgrade_version(settings, log, 119);
    // Only tables from version 110 on need the verify from this step; older ones just have the
    // version raised.
    u->verify |= v >= 110;
  }
  struct state_upgrade {
    uint32_t state;
    uint64_t below;
    uint64_t version;
    const char *again, *first;
  } const steps[] = {
      {BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 119, 120, "310C553B", "656C2D28"},
      {BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 116, 117, "B1083D0E", "168C5704"},
  };
  for (const state_upgrade &s : steps) {
    // A state still at 1 means that a verify begun after an earlier upgrade did not finish, so it
    // is asked for again whatever the version is.
    if (states != nullptr && bp_states_get(states, s.state) == 1) {
      BP_LOG(log, LOG_LEVEL_INFORMATION,
             "A background cluster table verify did not complete, an automatic cluster table verify will be run. Internal reference #%s.",
             s.again);
      u->verify = true;
    } else if (v <= s.below) {
      BP_LOG(log, LOG_LEVEL_INFORMATION,
             "Upgrading settings major version from %" PRIu64 ", an automatic cluster table verify will be run. Internal reference #%s.",
             v, s.first);
      // Recorded before the version is raised. The other way round, a stop between the two would
      // leave a raised version with no sign that the verify is still due.
      if (states != nullptr) bp_states_set(states, s.state, 1);
      bp_settings_upgrade_version(settings, log, s.version);
      u->verify = true;
    }
  }
  if (v <= 121) {
    BP_LOG(log, LOG_LEVEL_NOTICE, "Upgrade cluster table to include \"Verified\" table.");
    bp_settings_upgrade_version(settings, log, 122);
    u->verified_new = true;
  }
  return nullptr;
}

}  // namespace

void bp_cluster_table_check(const bp_cluster_table_t *t) {
  RS_ASSERT(t != nullptr, "NULL.");
  if (t == nullptr) return;
  RS_ASSERT(t->magic1 == BP_CLUSTER_TABLE_MAGIC1, "Mag1.");
  RS_ASSERT(t->magic2 == BP_CLUSTER_TABLE_MAGIC2, "Mag2.");
}

uint8_t bp_cluster_table_flag(uint32_t index) {
  RS_ASSERT(index < BP_CLUSTER_TABLE_FLAG_COUNT, "Invalid flag.");
  return kFlags[index].bit;
}

const char *bp_cluster_table_file_name(uint8_t flag) { return kFlags[index_of(flag)].file; }

// Order of work: mutex, upgrade, sizes worked out from the settings, directory, bitmaps, cache,
// then the optional size check. The caller gets a table only on full success; on any error *table
// stays null and what was built is released.
error_stack_t *bp_cluster_table_open(bp_cluster_table_t **table, bp_statistics_t *statistics, log_t *log,
                                     const char *repository, bp_settings_t *settings, bp_states_t *states,
                                     bool check_sizes, uint32_t cluster_count) {
  RS_ASSERT(table != nullptr, "pp_table should not be NULL!");
  RS_ASSERT(repository != nullptr, "p_directory should not be NULL!");
  *table = nullptr;
  auto *t = new bp_cluster_table_t();
  t->magic1 = BP_CLUSTER_TABLE_MAGIC1;
  t->magic2 = BP_CLUSTER_TABLE_MAGIC2;
  t->statistics = statistics;
  t->log = log;
  error_stack_t *es = bp_mutex_create(log, &t->mutex, BP_CLUSTER_TABLE_LOCK_LEVEL, "cluster table mutex");
  if (es != nullptr) {
    delete t;
    return es;
  }
  upgrade_notes u;
  es = upgrade(t, repository, settings, states, &u);
  // Without a states table the verify counts as done, so only the upgrade can ask for one.
  const uint64_t s = states != nullptr ? bp_states_get(states, BP_STATES_CLUSTER_TABLE_VERIFY) : BP_STATES_CLUSTER_TABLE_VERIFY_DONE;
  t->verify_needed = u.old_table || u.verify || s != BP_STATES_CLUSTER_TABLE_VERIFY_DONE;
  t->quiet_corrections = u.old_table || s == BP_CLUSTER_TABLE_VERIFY_TRIGGERED;
  const bool silent = u.old_table || u.renamed || u.verified_new;
  const int64_t block = bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_BLOCK_SIZE);
  const uint64_t bits = rs_disk_bitmap_bits_per_record(static_cast<uint32_t>(block));
  RS_ASSERT(bits <= 0xFFFFFFFFull && bits > 0, "Bitmap run length too long.");
  t->run = static_cast<uint32_t>(bits);
  const int64_t percent = bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_FLUSH_PERCENT);
  // The percentage of the run, rounded up. For a run of 32768 bits and 10 percent it is (327680 +
  // 99) / 100 = 3277. Rounding up keeps small percentages from giving 0; only a setting of 0 trips
  // the assert.
  t->dirty_threshold = static_cast<uint32_t>((static_cast<uint64_t>(t->run) * percent + 99) / 100);
  RS_ASSERT(t->dirty_threshold != 0, "Dirty flush threshold too low.");
  // How many runs fit in the cache: its bytes divided by the bytes of one run. A run of 32768 bits
  // takes 4096 bytes, so a cache of 1 MiB holds 256.
  const uint64_t runs = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_CACHE_SIZE)) / (t->run / 8);
  RS_ASSERT(runs >= 2, "Cluster table cache too small.");
  if (es == nullptr) {
    es = bp_path_create(statistics, log, true, table_dir(repository).c_str(), FT_K_DIRECTORY, 0777);
    if (es != nullptr && es_get_code(es) == ES_CODE_LOCATION_EXISTS) {
      es_free(es);
      es = nullptr;
    } else if (es != nullptr) {
      es_set_code(es, ES_CODE_INTERNAL);
      es_add(es, "Internal reference #69790B0B.");
      es_add(es, "Error creating cluster table directory \"%s\".", table_dir(repository).c_str());
    }
  }
  if (es == nullptr) es = open_bitmaps(t, repository, silent);
  if (es == nullptr) {
    t->cache = rs_cache_create(runs, 5, sizeof(entry_t *), CACHE_AGING_LRU);
    t->cluster_count = cluster_count;
    if (check_sizes) {
      es = fit_sizes(t, settings, silent);
      if (es != nullptr) {
        es_add(es, "Error creating cluster table.");
        // Everything is built by now, so the full close releases it, mutex and struct included.
        // That is why this path returns at once instead of reaching the smaller cleanup below.
        es_free(bp_cluster_table_close(t));
        return es;
      }
    }
  }
  // Reached only by failures before the cache exists. open_bitmaps has closed its own bitmaps by
  // then, so just the mutex and the struct are left.
  if (es != nullptr) {
    rs_mutex_destroy(t->mutex);
    delete t;
    return es;
  }
  *table = t;
  return nullptr;
}

// The table is gone after this call even when an error is returned, so the caller must not use it
// or close it again.
error_stack_t *bp_cluster_table_close(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  // Has to come first, since the changes still in the cache need open bitmaps to be written to.
  error_stack_t *es = bp_cluster_table_flush(t);
  for (disk_bitmap_t *&b : t->bitmaps) {
    es = es_merge(es, bp_disk_bitmap_close(t->statistics, t->log, b));
    b = nullptr;
  }
  if (t->cache != nullptr) {
    cache_iterator_t *it = rs_cache_iterator_create(t->cache, CACHE_ITERATE_HEAD);
    // Frees the entries before the cache, which holds only pointers to them. Dirty and pinned
    // entries go too.
    for (void *item; (item = rs_cache_iterator_next(it)) != nullptr;) free_entry(*static_cast<entry_t **>(item));
    rs_cache_iterator_destroy(it);
    rs_cache_destroy(t->cache);
  }
  rs_mutex_destroy(t->mutex);
  t->magic1 = BP_CLUSTER_TABLE_MAGIC1_DEAD;
  t->magic2 = BP_CLUSTER_TABLE_MAGIC2_DEAD;
  delete t;
  if (es != nullptr) es_add(es, "Error destroying cluster table.");
  return es;
}

// Makes the directory, accepting one that exists, and then one file per flag. It stops at the
// first error and leaves the files made so far in place. It does not open the table.
error_stack_t *bp_cluster_table_create(bp_statistics_t *statistics, log_t *log, const char *repository) {
  error_stack_t *es = bp_path_create(statistics, log, true, table_dir(repository).c_str(), FT_K_DIRECTORY, 0777);
  if (es != nullptr && es_get_code(es) == ES_CODE_LOCATION_EXISTS) {
    es_free(es);
    es = nullptr;
  }
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT && es == nullptr; f++) {
    const std::string path = bitmap_path(repository, f);
    uint64_t size = 0;
    es = bp_disk_bitmap_create(statistics, log, path.c_str(), &size);
    if (es != nullptr) es_add(es, "Error creating cluster table file \"%s\".", path.c_str());
    else bp_statistics_add(statistics, log, BP_STAT_DISK, static_cast<int64_t>(size));
  }
  // The files' names and their folder's last.
  if (es == nullptr) es = bp_dir_sync(statistics, log, true, table_dir(repository).c_str());
  if (es == nullptr) es = bp_dir_sync_parent(statistics, log, true, table_dir(repository).c_str());
  return es;
}

// Tries every file even after one fails and returns the errors merged. The directory itself is
// left.
error_stack_t *bp_cluster_table_delete(const char *repository) {
  error_stack_t *es = nullptr;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    const std::string path = bitmap_path(repository, f);
    error_stack_t *e = bp_disk_bitmap_delete(path.c_str());
    if (e != nullptr) es_add(e, "Error deleting cluster table file \"%s\".", path.c_str());
    es = es_merge(es, e);
  }
  return es;
}

// One bitmap file is enough for the answer to be true. A directory that cannot be queried, or a
// path that is not a directory, gives false without an error; only a failed query of a bitmap file
// is reported.
error_stack_t *bp_cluster_table_exists(const char *repository, bool *exists) {
  *exists = false;
  for (const std::string &dir : {std::string(repository), table_dir(repository)}) {
    ft_k kind = 0;
    error_stack_t *es = bp_file_query_kind(nullptr, nullptr, dir.c_str(), true, &kind);
    if (es != nullptr) {
      es_free(es);
      return nullptr;  // not there
    }
    if (kind != FT_K_DIRECTORY) return nullptr;
  }
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT && !*exists; f++) {
    bool one = false;
    error_stack_t *es = rs_disk_bitmap_exists(bitmap_path(repository, f).c_str(), nullptr, nullptr, &one);
    if (es != nullptr) {
      es_add(es, "Error determining the existence of a cluster table at \"%s\".", repository);
      return es;
    }
    *exists = one;
  }
  return nullptr;
}

// With all_of every masked flag must be set, otherwise one is enough. This may read a run from
// disk and evict another. On error *set is false.
error_stack_t *bp_cluster_table_get_flag(bp_cluster_table_t *t, uint32_t cluster, uint8_t mask, bool all_of, bool *set) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  uint32_t a = 0;
  error_stack_t *es = read_flags(t, cluster, mask, all_of, false, &a);
  RS_ASSERT(a <= 1, "Unexpected non-Boolean result returned.");
  *set = es == nullptr && a == 1;
  return es;
}

// Answers 0, 1 or 2 without reading a run: 2 means that neither the cache nor the counts on disk
// could decide. The cheap path loads nothing, so it has no error to return.
uint32_t bp_cluster_table_test_flags_cached(bp_cluster_table_t *t, uint32_t cluster, uint8_t mask, bool all_of) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  uint32_t a = 0;
  error_stack_t *es = read_flags(t, cluster, mask, all_of, true, &a);
  RS_ASSERT(es == nullptr, "Unexpected error stack.");
  es_free(es);
  return a;
}

// Asks for the flags one at a time, since a single call with the full mask would only say whether
// one is set. After an error *flags holds just those found before it.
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

// Masked flags named in values are set and the rest of the mask is cleared; flags outside the mask
// stay untouched. The sets come first, and if they fail the clears are not tried.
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
  // The largest number stands for "up to the last known cluster". First is covered beforehand, so
  // last cannot end up below it even when first lies past the old end.
  if (last == 0xFFFFFFFFu) {
    RS_ASSERT(first != 0, "Invalid cluster range %u-%u.", first, last);
    cover(t, first);
    last = t->cluster_count;
  }
  RS_ASSERT(first != 0 && last >= first, "Invalid cluster range %u-%u.", first, last);
  cover(t, last);
  // The mutex is held for the whole range. A failure stops here and leaves the clusters before c
  // changed. The 64-bit counter cannot wrap at the top of the range.
  for (uint64_t c = first; c <= last; c++) {
    error_stack_t *es = set_one(t, static_cast<uint32_t>(c), mask, value, mode);
    if (es != nullptr) return es;
  }
  return nullptr;
}

error_stack_t *bp_cluster_table_set_flag_range_count(bp_cluster_table_t *t, uint64_t first, int64_t count,
                                                     uint32_t flag, uint32_t value, uint32_t mode) {
  RS_ASSERT(first != 0 && first <= 0xFFFFFFFFull && count != 0, "Invalid cluster range.");
  // A negative count means "to the end" and becomes the marker that the range call knows.
  // Otherwise first 10 with count 5 gives last 14. A sum past 32 bits fails the next assert.
  const uint64_t last = count < 0 ? 0xFFFFFFFFull : first + static_cast<uint64_t>(count) - 1;
  RS_ASSERT(last <= 0xFFFFFFFFull, "Invalid cluster range.");
  // Mode 0 is turned into quiet here, so these callers get no correction warnings unless they ask
  // for them.
  return bp_cluster_table_set_flag_range(t, static_cast<uint32_t>(first), static_cast<uint32_t>(last),
                                         static_cast<uint8_t>(flag), value != 0, mode == 0 ? BP_CLUSTER_TABLE_QUIET : mode);
}

// Reads and writes under one hold of the mutex, so no other thread can change the flag between the
// two. A mask of several flags counts as set only when all of them are.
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

// Clears the flag on each cluster above b up to the end of the last run on disk, which can lie
// beyond the cluster count. *changed becomes true once one flag needed clearing.
error_stack_t *bp_cluster_table_clear_flag_above(bp_cluster_table_t *t, uint32_t b, uint8_t flag, bool *changed) {
  bp_cluster_table_check(t);
  *changed = false;
  uint64_t top = 0;
  {
    // The lock ends with this block because bp_cluster_table_update_flag takes the mutex itself
    // for each cluster. Other threads can therefore run between the steps of the loop.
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

// Finds the lowest cluster in the range where at least one masked flag equals value, or 0 when
// there is none. For value false that means one flag being clear, not all of them.
error_stack_t *bp_cluster_table_find_first(bp_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t mask,
                                           bool value, uint32_t *cluster) {
  bp_cluster_table_check(t);
  check_mask(mask);
  RS_ASSERT(first != 0 && last >= first, "Invalid cluster range %u-%u.", first, last);
  rs_mutex_guard lock(t->mutex);
  *cluster = 0;
  const uint32_t a = run_first(t, first), z = run_first(t, last);
  for (uint64_t s = a; s <= z; s += t->run) {
    // Only the first and last runs are cut to the range. With a run of 4096 and clusters 4090 to
    // 8200, the bits searched are 4089-4095 in the first run, 0-4095 in the second and 0-7 in the
    // third.
    const uint32_t start = s == a ? (first - 1) % t->run : 0;
    const uint32_t end = s == z ? (last - 1) % t->run : t->run - 1;
    uint64_t best = UINT64_MAX;
    for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
      if (!(mask & kFlags[f].bit)) continue;
      entry_t *e = cached(t, f, static_cast<uint32_t>(s));
      if (e == nullptr) {
        const uint64_t n = disk_count(t, f, static_cast<uint32_t>(s));
        // A run is read only if its count on disk allows a match. Otherwise e stays null and the
        // flag is passed over.
        if (value ? n > 0 : n < t->run) {
          error_stack_t *es = load_run(t, f, static_cast<uint32_t>(s), &e);
          if (es != nullptr) return es;
        }
      }
      if (e == nullptr || (value ? e->set_count == 0 : e->set_count == t->run)) continue;
      uint64_t bit = 0;
      // Each flag gives its own first hit, and the lowest one wins. Stopping at the first flag
      // that hits could return a later cluster than another flag would.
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

// Counts, for every run on disk, the clusters outside the excluded ranges whose flag equals value,
// and returns the run with the most. Nothing is reserved; the caller gets the run's first cluster
// and its count.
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
    // The first run is always taken, so *first_cluster is not 0 even if nothing matches. After
    // that only a larger count wins, so the earliest of equal runs is kept.
    if (*first_cluster == 0 || n > best) {
      best = n;
      *first_cluster = s;
    }
  }
  *count = static_cast<uint32_t>(best);
  return nullptr;
}

// Loads each run that the range touches and stores the given value in it; 0 makes the runs
// evictable again. Whole runs are pinned, even where the range covers only part of one. After an
// error the runs handled before it keep the new value.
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

void bp_cluster_table_evict_clean(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  cache_iterator_t *it = rs_cache_iterator_create(t->cache, CACHE_ITERATE_HEAD);
  for (void *item; (item = rs_cache_iterator_next(it)) != nullptr;) {
    entry_t *e = *static_cast<entry_t **>(item);
    // Dirty entries stay because dropping them would lose their changes, and pinned ones stay
    // because their user asked for that.
    if (e->pinned || e->dirty) continue;
    uint8_t key[5];
    key_of(e->flag, e->first, key);
    rs_cache_remove(t->cache, key);
    free_entry(e);
  }
  rs_cache_iterator_destroy(it);
}

// Writes every flag's changed runs and flushes its bitmap. One flag's failure does not stop the
// rest, and the errors come back merged.
error_stack_t *bp_cluster_table_flush(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  error_stack_t *es = nullptr;
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++)
    if (t->bitmaps[f] != nullptr) es = es_merge(es, flush_flag(t, f));
  if (es != nullptr) es_add(es, "Error flushing cluster table.");
  return es;
}

error_stack_t *bp_cluster_table_sync(bp_cluster_table_t *t) {
  // Called before the lock is taken, because flush locks the same mutex. The bitmaps are synced
  // even if the flush failed, so that what did get written still lasts.
  error_stack_t *es = bp_cluster_table_flush(t);
  rs_mutex_guard lock(t->mutex);
  error_stack_t *s = nullptr;
  for (disk_bitmap_t *b : t->bitmaps) s = es_merge(s, bp_disk_bitmap_sync(t->statistics, t->log, b));
  if (s != nullptr) es_add(s, "Error syncing cluster table.");
  return es_merge(es, s);
}

// Splits a cluster number into its run and its bit. With a run of 4096, cluster 5000 gives first
// 4097 and index 4999 % 4096 = 903.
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

uint32_t bp_cluster_table_get_cluster_count(const bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  return t->cluster_count;
}

bool bp_cluster_table_needs_verify(const bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  return t->verify_needed;
}

void bp_cluster_table_clear_verify_flags(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  t->verify_needed = false;
  t->quiet_corrections = false;
}

// The bitmap structs plus 8 bytes for each run on disk. Cached runs are not included;
// bp_cluster_table_cached_bytes reports those.
uint64_t bp_cluster_table_memory_size(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
  uint64_t n = 0;
  for (disk_bitmap_t *b : t->bitmaps) n += sizeof(*b) + rs_disk_bitmap_run_count(b) * 8;
  return n;
}

// Counts only the bits of the cached runs, at one byte for 8 clusters, without the entry structs
// or the cache's own memory.
uint64_t bp_cluster_table_cached_bytes(bp_cluster_table_t *t) {
  bp_cluster_table_check(t);
  rs_mutex_guard lock(t->mutex);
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

// Clusters 3 and 7 give "Dumping cluster table flags for clusters 3, 7.", while a null or empty
// list gives the text for all clusters. Text that does not fit in size is cut short.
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

void bp_cluster_table_iterator_check(const bp_cluster_table_iterator_t *i) {
  RS_ASSERT(i != nullptr, "NULL.");
  if (i == nullptr) return;
  RS_ASSERT(i->magic1 == kIteratorMagic1, "Mag1.");
  RS_ASSERT(i->magic2 == kIteratorMagic2, "Mag2.");
}

// Unlike the other calls this accepts a mask of 0, which makes an iterator that returns nothing.
bp_cluster_table_iterator_t *bp_cluster_table_iterator_create(bp_cluster_table_t *t, uint8_t mask) {
  bp_cluster_table_check(t);
  RS_ASSERT((mask & 0xC0) == 0, "Unknown cluster flags.");
  return new bp_cluster_table_iterator_t{kIteratorMagic1, t, mask, 0, 0, kIteratorMagic2};
}

error_stack_t *bp_cluster_table_iterator_next(bp_cluster_table_iterator_t *i, uint32_t *cluster) {
  bp_cluster_table_iterator_check(i);
  *cluster = 0;
  // Read again on each call, so clusters added during the walk are found as well.
  const uint32_t top = bp_cluster_table_get_cluster_count(i->table);
  if (i->mask == 0 || i->last >= top) return nullptr;
  error_stack_t *es = bp_cluster_table_find_first(i->table, i->last + 1, top, i->mask, true, cluster);
  // The position moves only on a hit. After an error the next call starts from the same place, and
  // at the end *cluster stays 0 with no error.
  if (es == nullptr && *cluster != 0) {
    i->last = *cluster;
    i->returned++;
  }
  return es;
}

// Total matches for the walk: those already returned plus those still ahead. The position does not
// move, so it can be called at any point.
error_stack_t *bp_cluster_table_iterator_count(bp_cluster_table_iterator_t *i, uint32_t *count) {
  bp_cluster_table_iterator_check(i);
  *count = i->returned;
  bp_cluster_table_t *t = i->table;
  const uint32_t top = bp_cluster_table_get_cluster_count(t);
  if (i->mask == 0 || i->last >= top) return nullptr;
  rs_mutex_guard lock(t->mutex);
  // Run by run: a flag whose run is full on disk makes every cluster match.
  for (uint64_t s = run_first(t, i->last + 1); s <= top; s += t->run) {
    const uint64_t lo = std::max<uint64_t>(s, i->last + 1), hi = std::min<uint64_t>(s + t->run - 1, top);
    // Collects the flags' bits in a bitmap of its own. A cluster with two masked flags is then
    // counted once, and it does not matter if a later load evicts an earlier flag's entry.
    rs_bitmap_t *any = rs_bitmap_create(t->run);
    bool all = false;
    for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT && !all; f++) {
      if (!(i->mask & kFlags[f].bit)) continue;
      entry_t *e = cached(t, f, static_cast<uint32_t>(s));
      const uint64_t n = e != nullptr ? e->set_count : on_disk(t, f, static_cast<uint32_t>(s)) ? disk_count(t, f, static_cast<uint32_t>(s)) : 0;
      if (n == t->run) all = true;
      if (n == 0 || all) continue;
      if (e == nullptr) {
        error_stack_t *es = load_run(t, f, static_cast<uint32_t>(s), &e);
        if (es != nullptr) {
          rs_bitmap_destroy(any);
          return es;
        }
      }
      rs_bitmap_or(any, e->bits);
    }
    // Only bits between the position and the cluster count are counted. With a run of 4096, last
    // at 4100 and a top of 5000, the run starts at 4097, lo is 4101 and hi is 5000, so 900 bits
    // are looked at from index 4.
    const uint64_t add = all ? hi - lo + 1 : rs_bitmap_count_range(any, lo - s, hi - lo + 1);
    rs_bitmap_destroy(any);
    RS_ASSERT(*count + add <= top, "Error counting clusters.");
    *count += static_cast<uint32_t>(add);
  }
  return nullptr;
}

// Frees the iterator only; the table stays open and belongs to the caller.
void bp_cluster_table_iterator_destroy(bp_cluster_table_iterator_t *i) {
  bp_cluster_table_iterator_check(i);
  i->magic1 = kIteratorMagic1Dead;
  i->magic2 = kIteratorMagic2Dead;
  delete i;
}
