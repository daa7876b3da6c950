// The cluster table's run write-back under stops: a script of flag changes
// over four runs with a small cache (evictions) and a 1% dirty threshold
// (write-backs mid-script), cut by flushes, syncs and a close, is stopped
// (or loses power) at every write, sync and rename in a forked child
// (every 8th write and sync unless ORVIK_FULL=1). A std::vector model
// replays the script; after each stop the reopened table's every run must
// equal the run as it stood at some point from the last flush, sync or
// close up to the change in flight, never a mix, never older; a Corrupt
// mark is on disk once its change returned; a power-loss torn run comes
// back as the run in flight up to the tear and the run it replaced after,
// logged. The counts the reopened table answers
// best runs from agree with the bits read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/cluster/crash_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t R = 3968;  // clusters per run at the default 512-byte records
const uint32_t kRuns = 4;
const uint32_t kTop = kRuns * R;

enum step_kind { CHANGE, FLUSH, SYNC, CLOSE };

struct step {
  step_kind kind;
  uint32_t cluster;
  uint8_t mask;
  bool value;
};

// Changes cluster in bursts on one run (so the 1% threshold is reached),
// a flush, a sync, more changes, a sync, changes and the close's flush.
std::vector<step> script() {
  std::vector<step> out;
  std::mt19937 rng(71);
  auto next = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
  const uint8_t masks[] = {BP_CLUSTER_FLAGS_SKIP_REUSE, BP_CLUSTER_FLAGS_SKIPPED_COMPACTION,
                           BP_CLUSTER_FLAGS_SKIP_REUSE | BP_CLUSTER_FLAGS_VERIFIED};
  auto changes = [&](int bursts) {
    for (int b = 0; b < bursts; b++) {
      const uint32_t run = rng() % kRuns;
      const uint8_t mask = masks[rng() % 3];
      for (int i = 0; i < 50; i++)
        out.push_back({CHANGE, run * R + 1 + next(R), mask, next(3) != 0});
      // Now and then a Corrupt mark, written at once.
      if (b % 4 == 3) out.push_back({CHANGE, 1 + next(kTop), BP_CLUSTER_FLAGS_CORRUPT, next(2) == 0});
    }
  };
  changes(8);
  out.push_back({FLUSH, 0, 0, false});
  changes(8);
  out.push_back({SYNC, 0, 0, false});
  changes(8);
  out.push_back({SYNC, 0, 0, false});
  changes(6);
  out.push_back({CLOSE, 0, 0, false});
  return out;
}

struct world {
  cluster_world w;
  std::string dir = cluster_test_scratch("table_crash");
  std::string base = dir + "/base", work = dir + "/work", done = dir + "/done.txt";
  world() {
    w.set(BP_SETTING_CLUSTER_TABLE_CACHE_SIZE, 6 * (R / 8));
    w.set(BP_SETTING_CLUSTER_TABLE_FLUSH_PERCENT, 1);
    fs::remove_all(dir);
    fs::create_directories(base);
    bp_cluster_table_t *t = nullptr;
    EXPECT_EQ(cluster_test_text(bp_cluster_table_open(&t, w.statistics, w.log.log(), base.c_str(), w.settings,
                                                      w.states, false, 0)),
              "");
    // Every cluster's flags known (all clear), as after their headers.
    EXPECT_EQ(cluster_test_text(bp_cluster_table_set_flag_range(t, 1, kTop, 0x3F, false, BP_CLUSTER_TABLE_QUIET)), "");
    EXPECT_EQ(cluster_test_text(bp_cluster_table_close(t)), "");
  }
  ~world() { fs::remove_all(dir); }
  void fresh() {
    fs::remove_all(work);
    fs::copy(base, work, fs::copy_options::recursive);
    fs::remove(done);
  }
};

// The child: the script, writing the index of every step it finished to
// the side file (plain stdio, outside the faulting layer).
int run(world &x, const std::vector<step> &steps) {
  std::ofstream done(x.done, std::ios::trunc);
  bp_cluster_table_t *t = nullptr;
  if (bp_cluster_table_open(&t, x.w.statistics, x.w.log.log(), x.work.c_str(), x.w.settings, x.w.states, true,
                            kTop) != nullptr)
    return 20;
  for (size_t i = 0; i < steps.size(); i++) {
    const step &s = steps[i];
    error_stack_t *e = nullptr;
    switch (s.kind) {
      case CHANGE: e = bp_cluster_table_set_flag(t, s.cluster, s.mask, s.value, BP_CLUSTER_TABLE_QUIET); break;
      case FLUSH: e = bp_cluster_table_flush(t); break;
      case SYNC: e = bp_cluster_table_sync(t); break;
      case CLOSE: e = bp_cluster_table_close(t); break;
    }
    if (e != nullptr) return 21;
    done << i << std::endl;
  }
  return FAULT_CHILD_FINISHED;
}

int flag_index(uint8_t bit) {
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++)
    if (bp_cluster_table_flag(f) == bit) return static_cast<int>(f);
  return -1;
}

using run_bits = std::vector<bool>;

// What the reopened table must hold after a child that finished steps
// [0, finished) and stopped in step `finished`: for every flag and run the
// states the run may be in.
struct allowed {
  std::vector<std::set<run_bits>> states;  // [flag * kRuns + run]
};

allowed states_between(const std::vector<step> &steps, size_t finished) {
  // The floor: the last finished step that put every run on disk. A flush
  // syncs the runs it wrote before it writes their counts valid, so a
  // flush or close holds against a power loss as a sync does.
  size_t floor = 0;  // steps before the floor index are all covered
  for (size_t i = 0; i < finished; i++) {
    const step_kind k = steps[i].kind;
    if (k == SYNC || k == FLUSH || k == CLOSE) floor = i + 1;
  }
  std::vector<run_bits> now(BP_CLUSTER_TABLE_FLAG_COUNT * kRuns, run_bits(R, false));
  allowed a;
  a.states.resize(now.size());
  const int corrupt = flag_index(BP_CLUSTER_FLAGS_CORRUPT);
  auto take = [&](size_t slot) { a.states[slot].insert(now[slot]); };
  const size_t last = std::min(finished + 1, steps.size());
  for (size_t i = 0; i <= last; i++) {
    if (i == floor)
      for (size_t slot = 0; slot < now.size(); slot++) take(slot);
    if (i == last) break;
    const step &s = steps[i];
    if (s.kind != CHANGE) continue;
    const uint32_t run = (s.cluster - 1) / R, bit = (s.cluster - 1) % R;
    for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
      if (!(s.mask & bp_cluster_table_flag(f))) continue;
      const size_t slot = f * kRuns + run;
      now[slot][bit] = s.value;
      if (i < floor) continue;
      // A finished Corrupt mark is flushed at once.
      if (static_cast<int>(f) == corrupt && s.value && i < finished) a.states[slot].clear();
      take(slot);
    }
  }
  return a;
}

// Whether got is one state's first bytes and another's rest (a run written
// over another and torn at a byte).
bool torn_between(const std::set<run_bits> &states, const run_bits &got) {
  for (const run_bits &brought : states)
    for (const run_bits &left : states)
      for (uint32_t cut = 0; cut <= R; cut += 8) {
        bool same = true;
        for (uint32_t i = 0; same && i < R; i++) same = got[i] == (i < cut ? brought[i] : left[i]);
        if (same) return true;
      }
  return false;
}

void check_reopen(world &x, const std::vector<step> &steps, bool power, const std::string &what) {
  SCOPED_TRACE(what);
  size_t finished = 0;
  {
    std::ifstream in(x.done);
    for (size_t i; in >> i;) finished = i + 1;
  }
  const allowed a = states_between(steps, finished);
  const size_t repaired_before = x.w.log.count("repaired");
  bp_cluster_table_t *t = nullptr;
  ASSERT_EQ(cluster_test_text(bp_cluster_table_open(&t, x.w.statistics, x.w.log.log(), x.work.c_str(), x.w.settings,
                                                    x.w.states, true, kTop)),
            "");
  // Best runs come from the counts file (rebuilt if the stop left it
  // stale) before any run is read.
  uint32_t best_first = 0, best_count = 0;
  ASSERT_EQ(cluster_test_text(bp_cluster_table_find_best_run(t, nullptr, BP_CLUSTER_FLAGS_SKIP_REUSE, true,
                                                             &best_first, &best_count)),
            "");
  std::vector<run_bits> got(BP_CLUSTER_TABLE_FLAG_COUNT * kRuns, run_bits(R, false));
  for (uint32_t c = 1; c <= kTop; c++) {
    uint8_t flags = 0;
    ASSERT_EQ(cluster_test_text(bp_cluster_table_get_flags(t, c, &flags)), "") << c;
    for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++)
      got[f * kRuns + (c - 1) / R][(c - 1) % R] = (flags & bp_cluster_table_flag(f)) != 0;
  }
  const bool repaired = x.w.log.count("repaired") > repaired_before;
  uint32_t want_first = 0, want_count = 0;
  for (uint32_t r = 0; r < kRuns; r++) {
    uint32_t n = 0;
    for (bool b : got[flag_index(BP_CLUSTER_FLAGS_SKIP_REUSE) * kRuns + r]) n += b;
    if (n > want_count) want_first = r * R + 1, want_count = n;
  }
  if (want_count != 0) {
    EXPECT_EQ(best_first, want_first);
    EXPECT_EQ(best_count, want_count);
  }
  for (uint32_t f = 0; f < BP_CLUSTER_TABLE_FLAG_COUNT; f++) {
    for (uint32_t r = 0; r < kRuns; r++) {
      const size_t slot = f * kRuns + r;
      if (a.states[slot].count(got[slot])) continue;
      // Power loss tears a write: the run fails its MD5 and keeps what it
      // holds, logged: the bytes the write reached from the run in flight,
      // the rest from the run it replaced, never the whole run forgotten.
      if (power && repaired && torn_between(a.states[slot], got[slot])) continue;
      uint32_t set = 0;
      for (bool b : got[slot]) set += b;
      ADD_FAILURE() << "flag " << bp_cluster_table_file_name(bp_cluster_table_flag(f)) << " run " << r
                    << ": " << set << " bits set, not a state from the last flush to the stop (finished "
                    << finished << " steps)";
    }
  }
  ASSERT_EQ(cluster_test_text(bp_cluster_table_close(t)), "");
}

// A Corrupt mark's run write torn by a power cut 200 bytes in (1600
// clusters): the reopened run holds the new mark, and the marks on disk
// before it, on both sides of the tear; no other cluster counts as corrupt
// (the whole run refilled would mark all 3968).
TEST(BpClusterTableCrash, ATornRunKeepsWhatTheWriteDidNotReach) {
  world x;
  const uint32_t before[] = {20, 3500}, mark = 10;
  auto prepare = [&] {
    x.fresh();
    bp_cluster_table_t *t = nullptr;
    ASSERT_EQ(cluster_test_text(bp_cluster_table_open(&t, x.w.statistics, x.w.log.log(), x.work.c_str(), x.w.settings,
                                                      x.w.states, true, kTop)),
              "");
    for (uint32_t c : before)
      ASSERT_EQ(cluster_test_text(bp_cluster_table_set_flag(t, c, BP_CLUSTER_FLAGS_CORRUPT, true, BP_CLUSTER_TABLE_QUIET)), "");
    ASSERT_EQ(cluster_test_text(bp_cluster_table_close(t)), "");
  };
  prepare();
  auto scenario = [&] {
    bp_cluster_table_t *t = nullptr;
    if (bp_cluster_table_open(&t, x.w.statistics, x.w.log.log(), x.work.c_str(), x.w.settings, x.w.states, true,
                              kTop) != nullptr)
      return 20;
    error_stack_t *e = bp_cluster_table_set_flag(t, mark, BP_CLUSTER_FLAGS_CORRUPT, true, BP_CLUSTER_TABLE_QUIET);
    const int rc = e == nullptr ? FAULT_CHILD_FINISHED : 21;
    es_free(e);
    return rc;  // no close: the mark's own write is the last
  };
  const fault_counts counted = fault_count(scenario);
  ASSERT_GT(counted.writes, 0u);
  size_t torn = 0;
  for (uint64_t n = 1; n <= counted.writes; n++) {
    SCOPED_TRACE("power loss at write " + std::to_string(n));
    fault_plan p;
    p.mode = FAULT_POWER_LOSS;
    p.target = FAULT_AT_WRITE;
    p.n = n;
    p.torn_bytes = 200;
    prepare();
    const size_t repaired = x.w.log.count("run 0 repaired with the bits it holds");
    ASSERT_EQ(fault_run_child(p, scenario), FAULT_CHILD_STOPPED);
    bp_cluster_table_t *t = nullptr;
    ASSERT_EQ(cluster_test_text(bp_cluster_table_open(&t, x.w.statistics, x.w.log.log(), x.work.c_str(), x.w.settings,
                                                      x.w.states, true, kTop)),
              "");
    std::vector<uint32_t> corrupt;
    for (uint32_t c = 1; c <= R; c++) {
      bool set = false;
      ASSERT_EQ(cluster_test_text(bp_cluster_table_get_flag(t, c, BP_CLUSTER_FLAGS_CORRUPT, false, &set)), "");
      if (set) corrupt.push_back(c);
    }
    ASSERT_EQ(cluster_test_text(bp_cluster_table_close(t)), "");
    const bool was_torn = x.w.log.count("run 0 repaired with the bits it holds") > repaired;
    torn += was_torn;
    // Torn, the mark is in the bytes the write reached; else it may not
    // have been written yet.
    if (was_torn || corrupt.size() == 3) {
      EXPECT_EQ(corrupt, (std::vector<uint32_t>{mark, 20, 3500})) << corrupt.size() << " clusters marked corrupt";
    } else {
      EXPECT_EQ(corrupt, (std::vector<uint32_t>{20, 3500})) << corrupt.size() << " clusters marked corrupt";
    }
  }
  EXPECT_EQ(torn, 1u);  // the mark's own run write
}

TEST(BpClusterTableCrash, EveryRunIsAStateSinceTheLastFlush) {
  world x;
  const std::vector<step> steps = script();
  const int runs = crash_test_every_point(
      8, 200,  // inside a 512-byte record
      [&] { x.fresh(); }, [&] { return run(x, steps); },
      [&](bool power, const std::string &what) { check_reopen(x, steps, power, what); }, x.work);
  EXPECT_GT(runs, 10);
  RecordProperty("stops", runs);
}

}  // namespace
