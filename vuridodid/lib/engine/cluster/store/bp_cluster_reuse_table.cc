// bp_cluster_reuse_table: the choice of new cluster numbers (see the
// header). Invariants: next_unused only grows until it wraps to 0 at the
// highest allowed number; every number at or above it is reusable; the
// current run's flag-1 run is pinned in the cluster table's cache.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_reuse_table.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_range_list.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

// Chooses the number for each new cluster and keeps between calls what the choice needs: the first
// never-used number, the current run and a cursor in it. bp_cluster_reuse_table_next_cluster goes
// through walk, which steps on from the cursor and turns to choose_run when the run gives nothing
// more; choose_run moves pin and cursor through set_run. With reuse on, choosing does not mark a
// number as taken: it can be returned again until set_reusable records it or the caller excludes
// it. The helpers take no lock and count on the mutex being held.
struct bp_cluster_reuse_table_t {
  uint32_t magic1;
  bp_cluster_table_t *table;  // null: reuse off
  mutex_t *mutex;
  uint32_t highest;
  uint32_t next_unused;
  // First cluster number of the run; 0 while none is chosen.
  uint32_t current_run;
  // Where the next walk starts; 0 once scan has found everything up to highest taken.
  uint32_t cursor;
  uint32_t threshold;
  bp_statistics_t *statistics;
  log_t *log;
  uint32_t magic2;
};

namespace {

constexpr uint8_t kReuse = BP_CLUSTER_FLAGS_SKIP_REUSE;
enum : uint32_t { kNo = 0, kYes = 1, kUnknown = 2 };

// 0 is not a cluster number, so it marks the end: with highest 10, 9 gives 10 and 10 gives 0.
uint32_t next(const bp_cluster_reuse_table_t *r, uint32_t c) { return c < r->highest ? c + 1 : 0; }

bool excluded(const range_list_t *l, uint32_t c) { return l != nullptr && rs_range_list_contains(l, c, c); }

error_stack_t *full(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_VD_FULL, "Internal reference: #%s.", reference);
  es_add(e, "Cluster reuse table reached cluster limit.");
  es_add(e, "Vuridodid is full.");
  return e;
}

// 1 reusable, 0 not available, 2 unknown (cheap: the run is not cached).
error_stack_t *query(bp_cluster_reuse_table_t *r, uint32_t c, bool cheap, uint32_t *v) {
  *v = kNo;
  if (c == 0 || c > r->highest) return nullptr;
  // Decided before the table is asked: a never-used number counts as reusable whatever its flag
  // says.
  if (r->next_unused != 0 && c >= r->next_unused) {
    *v = kYes;
    return nullptr;
  }
  if (r->table == nullptr) return nullptr;
  if (cheap) {
    // The flag means skip reuse, so the answer is inverted: 1 (set) is not available, 2 is a run
    // that is not cached, and the rest is reusable.
    const uint32_t a = bp_cluster_table_test_flags_cached(r->table, c, kReuse, false);
    *v = a == 2 ? kUnknown : a == 1 ? kNo : kYes;
    return nullptr;
  }
  bool set = false;
  error_stack_t *e = bp_cluster_table_get_flag(r->table, c, kReuse, false, &set);
  *v = set ? kNo : kYes;
  // With an error the value in v means nothing, so callers look at the error first.
  return e;
}

// Makes c and all below it count as used. With next_unused 101 and c 105 it becomes 106, and 101
// to 104 are from then on judged by their flags. A c of 0 changes nothing.
void past(bp_cluster_reuse_table_t *r, uint32_t c) {
  if (r->next_unused != 0 && c >= r->next_unused) r->next_unused = next(r, c);
}

// Finds the first reusable number from b upward with cached flags only. On an error or an uncached
// run it gives back b as the place to go on from, so the result is not proof that the number is
// reusable. 0 means nothing is left up to highest.
uint32_t scan(bp_cluster_reuse_table_t *r, uint32_t b) {
  for (uint32_t c = b; c != 0; c = next(r, c)) {
    uint32_t v = kNo;
    error_stack_t *e = query(r, c, true, &v);
    if (e != nullptr) {
      es_free(e);
      return b;
    }
    if (v == kYes) return c;
    if (v == kUnknown) return b;
  }
  return 0;
}

error_stack_t *set_run(bp_cluster_reuse_table_t *r, uint32_t a) {
  if (a != r->current_run) {
    if (r->current_run != 0) {
      error_stack_t *e = bp_cluster_table_pin_runs(r->table, r->current_run, r->current_run, kReuse, 0);
      if (e != nullptr) return e;
    }
    if (a != 0) {
      error_stack_t *e = bp_cluster_table_pin_runs(r->table, a, a, kReuse, 1);
      if (e != nullptr) return e;
    }
  }
  // The cursor is set after the pin, because scan learns nothing from a run that is not cached.
  // With a 0, as at close, both fields end as 0.
  r->current_run = a;
  r->cursor = scan(r, a);
  return nullptr;
}

// Takes the best run outside l if it has at least threshold reusable clusters. Otherwise the run
// holding next_unused is preferred, and a thinner run serves only when no never-used number is
// left. With threshold 1984 and a best count of 500, next_unused 9001 leads to the run of 9001,
// while next_unused 0 leads to the best run.
error_stack_t *choose_run(bp_cluster_reuse_table_t *r, const range_list_t *l) {
  range_list_t *copy = l != nullptr ? rs_range_list_duplicate(l) : rs_range_list_create();
  // Never-used numbers do not count as reusable clusters of a run.
  if (r->next_unused != 0) rs_range_list_add(copy, r->next_unused, 0xFFFFFFFFu);
  uint32_t best = 0, count = 0;
  error_stack_t *e = bp_cluster_table_find_best_run(r->table, copy, kReuse, false, &best, &count);
  rs_range_list_destroy(copy);
  if (e != nullptr) return e;
  uint32_t run = best;
  if (count < r->threshold) {
    if (r->next_unused != 0) {
      uint32_t index = 0;
      bp_cluster_table_run_position(r->table, r->next_unused, &run, &index);
    } else if (count == 0) {
      return full("EE0315DF");
    }
  }
  RS_ASSERT(run != 0, "No place found, but no error returned.");
  if (run != r->current_run) return set_run(r, run);
  // The same run keeps its pin, and the search goes on from the cursor instead of the run's start.
  r->cursor = scan(r, r->cursor);
  return nullptr;
}

// Reuse on. Mutex held.
error_stack_t *walk(bp_cluster_reuse_table_t *r, const range_list_t *l, uint32_t *out) {
  *out = 0;
  if (r->current_run == 0) {
    error_stack_t *e = choose_run(r, l);
    if (e != nullptr) return e;
  }
  uint32_t a = r->cursor;
  bool searched = false;
  bool ended = a == 0;
  while (!ended) {
    if (!excluded(l, a)) {
      // find_first has already found this number's flag clear, so it is not asked for again.
      if (searched) {
        *out = a;
        return nullptr;
      }
      uint32_t v = kNo;
      error_stack_t *e = query(r, a, true, &v);
      if (e != nullptr) return e;
      if (v == kYes) {
        *out = a;
        return nullptr;
      }
      // The flags here are not cached, so the current run is done and a new choice is due.
      if (v == kUnknown) break;
      // The cursor passes only numbers seen taken. An excluded number holds it in place, since a
      // later call may no longer exclude that number.
      if (a == r->cursor) r->cursor = next(r, a);
    }
    if (a >= r->highest) break;
    a++;
    searched = false;
    // Without a never-used number there is no upper bound for find_first, so the walk tests number
    // by number.
    if (r->next_unused == 0) continue;
    // Stepping up into the never-used numbers ends the walk: choose_run first weighs them against
    // the runs with reusable clusters.
    if (a >= r->next_unused) break;
    uint32_t found = 0;
    error_stack_t *e = bp_cluster_table_find_first(r->table, a, r->next_unused, kReuse, false, &found);
    if (e != nullptr) return e;
    if (found == 0 || found >= r->next_unused) break;
    a = found;
    searched = true;
  }
  error_stack_t *e = choose_run(r, l);
  if (e != nullptr) return e;
  for (uint32_t b = r->cursor;; b = next(r, b)) {
    // Everything from the cursor to highest is taken or excluded; the 0 makes the caller report
    // that the store is full.
    if (b == 0) {
      *out = 0;
      return nullptr;
    }
    if (excluded(l, b)) continue;
    uint32_t v = kNo;
    e = query(r, b, true, &v);
    if (e != nullptr) return e;
    if (v != kNo) {
      *out = b;
      return nullptr;
    }
  }
}

}  // namespace

void bp_cluster_reuse_table_check(const bp_cluster_reuse_table_t *r) {
  RS_ASSERT(r != nullptr, "Cluster reuse table is NULL.");
  if (r == nullptr) return;
  RS_ASSERT(r->magic1 == BP_CLUSTER_REUSE_TABLE_MAGIC1, "MAG1.");
  RS_ASSERT(r->magic2 == BP_CLUSTER_REUSE_TABLE_MAGIC2, "MAG2.");
}

error_stack_t *bp_cluster_reuse_table_open(bp_cluster_reuse_table_t **table, bp_cluster_table_t *cluster_table,
                                           bp_statistics_t *statistics, log_t *log, const bp_settings_t *settings) {
  RS_ASSERT(table != nullptr, "pp_table should not be NULL!");
  *table = nullptr;
  mutex_t *mutex = nullptr;
  error_stack_t *e = bp_mutex_create(log, &mutex, BP_CLUSTER_REUSE_TABLE_LOCK_LEVEL, "cluster reuse table mutex");
  if (e != nullptr) return e;
  auto *r = new bp_cluster_reuse_table_t();
  r->magic1 = BP_CLUSTER_REUSE_TABLE_MAGIC1;
  r->magic2 = BP_CLUSTER_REUSE_TABLE_MAGIC2;
  r->mutex = mutex;
  const int64_t maximum = bp_settings_get(settings, BP_SETTING_MAX_CLUSTER_COUNT);
  // A negative setting, or one above 32 bits, becomes the highest 32-bit number.
  r->highest = maximum < 0 || maximum > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(maximum);
  const uint32_t count = bp_cluster_table_get_cluster_count(cluster_table);
  // With highest 1000, a count of 100 starts at 101 and a count of 1000 gives 0, no never-used
  // number.
  r->next_unused = count < r->highest ? count + 1 : 0;
  r->threshold = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_REUSE_THRESHOLD));
  r->statistics = statistics;
  r->log = log;
  if (bp_settings_get(settings, BP_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS) != 0) r->table = cluster_table;
  *table = r;
  return nullptr;
}

error_stack_t *bp_cluster_reuse_table_close(bp_cluster_reuse_table_t *r) {
  bp_cluster_reuse_table_check(r);
  error_stack_t *e = nullptr;
  {
    rs_mutex_guard lock(r->mutex);
    // Unpinning goes through the cluster table, so that table must still be open here. The lock's
    // scope ends before the mutex is destroyed.
    if (r->table != nullptr) e = set_run(r, 0);
  }
  rs_mutex_destroy(r->mutex);
  r->magic1 = BP_CLUSTER_REUSE_TABLE_MAGIC1_DEAD;
  r->magic2 = BP_CLUSTER_REUSE_TABLE_MAGIC2_DEAD;
  delete r;
  return e;
}

error_stack_t *bp_cluster_reuse_table_set_reusable(bp_cluster_reuse_table_t *r, uint32_t c, bool reusable,
                                                   uint32_t mode) {
  bp_cluster_reuse_table_check(r);
  rs_mutex_guard lock(r->mutex);
  error_stack_t *e = nullptr;
  if (r->table != nullptr) {
    e = bp_cluster_table_set_flag(r->table, c, kReuse, !reusable, mode);
    // The walk only goes upward, so a number freed below the cursor would be passed over unless
    // the cursor returns to it.
    if (reusable && r->current_run != 0 && c >= r->current_run && c < r->cursor) r->cursor = c;
  }
  // Done for both values of reusable and after an error too: a number once recorded no longer
  // counts as never used.
  past(r, c);
  return e;
}

error_stack_t *bp_cluster_reuse_table_correct(bp_cluster_reuse_table_t *r, uint32_t c, bool reusable) {
  bp_cluster_reuse_table_check(r);
  rs_mutex_guard lock(r->mutex);
  error_stack_t *e = nullptr;
  if (r->table != nullptr) {
    uint32_t v = kNo;
    // Not the cheap query: the flag is fetched even when its run is not cached, so the answer
    // cannot be unknown.
    e = query(r, c, false, &v);
    RS_ASSERT(v != kUnknown, "Invalid result.");
    if (e == nullptr && (v == kYes) != reusable) {
      BP_LOG(r->log, LOG_LEVEL_DEBUG,
             v == kYes ? "Cluster reuse table cluster %lu, incorrectly recorded as reusable, correcting..."
                       : "Cluster reuse table cluster %lu, incorrectly recorded as not reusable, correcting...",
             static_cast<unsigned long>(c));
      e = bp_cluster_table_set_flag(r->table, c, kReuse, !reusable, BP_CLUSTER_TABLE_QUIET);
      if (reusable && r->current_run != 0 && c >= r->current_run && c < r->cursor) r->cursor = c;
    }
  }
  past(r, c);
  return e;
}

error_stack_t *bp_cluster_reuse_table_next_cluster(bp_cluster_reuse_table_t *r, const range_list_t *l,
                                                   uint32_t *cluster) {
  bp_cluster_reuse_table_check(r);
  rs_mutex_guard lock(r->mutex);
  *cluster = 0;
  uint32_t x = 0;
  error_stack_t *e = nullptr;
  if (r->table == nullptr) {
    // With reuse off the numbers simply count up. Excluded ranges are not skipped here, only
    // asserted against.
    x = r->next_unused;
    if (x != 0) {
      RS_ASSERT(!excluded(l, x), "Next unused cluster is excluded.");
      r->next_unused = next(r, x);
    }
  } else {
    e = walk(r, l, &x);
    RS_ASSERT(e == nullptr || x == 0, "Invalid return.");
    if (e == nullptr) past(r, x);
  }
  if (e != nullptr) return e;
  if (x == 0) return full("E857EFF4");
  *cluster = x;
  return nullptr;
}

uint32_t bp_cluster_reuse_table_next_unused(bp_cluster_reuse_table_t *r) {
  bp_cluster_reuse_table_check(r);
  rs_mutex_guard lock(r->mutex);
  return r->next_unused;
}
