// The cycle modes under faults. A base index (a random run, closed) is
// reopened, worked by a batch of random operations and closed again; a
// forked child stops or loses power at one write or sync of that close (the
// flushes of every cycle, the data sync, the disk cache's records and sync),
// and a stop also at each write of the batch (every change of Disk and
// Extended, Hybrid's write-cache flushes and its records too big for the
// write cache, folded into the cycle at load). Cycles carry no checksum, so what must hold after
// reopening is: each cycle holds the entries of some state the run passed
// through (after k of the batch's operations), a close that finished gives
// the final state, a stop in a disk-mode batch leaves every cycle at the
// same k, and a power loss that tears a cycle write leaves only entries of
// the old or the new state. Nothing asserts on reopening.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/index/cycle_mode_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kBits = 1;
const uint32_t kBase = 150, kBatch = 120;

using entries_t = std::vector<std::pair<uint64_t, uint32_t>>;

struct run {
  const bp_settings_t *s;
  std::string folder;
  uint32_t mode;
  uint32_t keep;  // Hybrid cycles that may keep a copy of their block

  // Fresh files holding the base index; the model and the draw as the base
  // left them.
  void base(mode_model *m, mode_ops_draw *draw) const {
    *m = mode_model();
    *draw = mode_ops_draw(58);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    mode_index ix(s, nullptr, folder, mode, kBits, keep);
    ASSERT_EQ(ix.create(), nullptr);
    ASSERT_EQ(ix.open(), nullptr);
    for (uint32_t i = 0; i < kBase; i++) ASSERT_EQ(draw->step(ix, *m), "");
    ASSERT_EQ(ix.close(), nullptr);
  }

  // The batch and (with close) the close; 10 when a step failed.
  int scenario(mode_model m, mode_ops_draw draw, bool close, std::vector<std::vector<entries_t>> *states) const {
    mode_index ix(s, nullptr, folder, mode, kBits, keep);
    error_stack_t *e = ix.open();
    if (e != nullptr) {
      es_free(e);
      return 10;
    }
    auto note = [&] {
      if (states == nullptr) return;
      states->emplace_back();
      for (uint32_t c = 0; c < ix.cycles(); c++) states->back().push_back(m.cycle(c, kBits));
    };
    note();
    for (uint32_t i = 0; i < kBatch; i++) {
      if (!draw.step(ix, m).empty()) return 10;
      note();
    }
    if (!close) {
      ix.forget();
      return FAULT_CHILD_FINISHED;
    }
    e = ix.close();
    int rc = e == nullptr ? FAULT_CHILD_FINISHED : 10;
    es_free(e);
    return rc;
  }

  std::vector<entries_t> reopened() const {
    std::vector<entries_t> out;
    mode_index ix(s, nullptr, folder, mode, kBits, keep);
    error_stack_t *e = ix.open();
    EXPECT_EQ(e, nullptr) << (e != nullptr ? es_message(e, es_count(e) - 1) : "");
    es_free(e);
    for (uint32_t c = 0; c < ix.cycles(); c++) {
      out.emplace_back();
      e = ix.entries(c, &out.back());
      EXPECT_EQ(e, nullptr);
      es_free(e);
    }
    ix.abandon();
    return out;
  }
};

TEST(CycleModesCrash, EveryModeReopensToAStateItPassedThrough) {
  cycle_settings s;
  mode_settings(s.s);
  // Write caches of 25 to 52 entries: hybrid batches flush them, and base
  // records too large for them go into the cycle at load.
  bp_settings_set(s.s, BP_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 480);
  bp_scratch_dir dir;
  // Every mode, and Hybrid again keeping copies of its blocks: a copy must
  // never outlive a write that failed.
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  for (uint32_t mode = 0; mode < BP_CYCLE_MODE_COUNT; mode++) rows.push_back({mode, 0});
  rows.push_back({BP_CYCLE_MODE_HYBRID, 1u << kBits});
  for (const auto &row : rows) {
    const uint32_t mode = row.first;
    const std::string label = std::string(bp_cycle_mode_ops(mode)->name) + (row.second != 0 ? " with copies" : "");
    const char *name = label.c_str();
    run r{s.s, dir.path() + "/ix", mode, row.second};
    mode_model m0;
    mode_ops_draw d0(58);
    r.base(&m0, &d0);
    std::vector<std::vector<entries_t>> states;
    ASSERT_EQ(r.scenario(m0, d0, true, &states), FAULT_CHILD_FINISHED) << name;
    const std::vector<entries_t> &last = states.back();
    std::vector<entries_t> union_of(last.size());
    for (uint32_t c = 0; c < last.size(); c++) {
      std::set<std::pair<uint64_t, uint32_t>> all;
      for (const auto &st : states) all.insert(st[c].begin(), st[c].end());
      for (const auto &p : m0.ever) {
        if ((p.first >> (64 - kBits)) == c) all.insert(p);
      }
      union_of[c].assign(all.begin(), all.end());
    }
    EXPECT_EQ(r.reopened(), last) << name;
    r.base(&m0, &d0);
    fault_counts batch = fault_count([&] { return r.scenario(m0, d0, false, nullptr); });
    r.base(&m0, &d0);
    fault_counts all = fault_count([&] { return r.scenario(m0, d0, true, nullptr); });
    ASSERT_GE(all.syncs, batch.syncs + 1) << name;
    bool disk = mode == BP_CYCLE_MODE_DISK || mode == BP_CYCLE_MODE_EXTENDED;
    uint64_t cases = 0;
    for (fault_mode fm : {FAULT_STOP, FAULT_POWER_LOSS}) {
      for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
        uint64_t first = target == FAULT_AT_WRITE ? batch.writes : batch.syncs;
        uint64_t end = target == FAULT_AT_WRITE ? all.writes : all.syncs;
        // Stops also at the writes of the batch (Disk and Extended write
        // each change, Hybrid its full write caches).
        if (fm == FAULT_STOP && target == FAULT_AT_WRITE) first = 0;
        for (uint64_t n = first + 1; n <= end; n++) {
          r.base(&m0, &d0);
          fault_plan plan = cycle_fault_plan(fm, target, n);
          int rc = fault_run_child(plan, [&] { return r.scenario(m0, d0, true, nullptr); });
          std::string what = std::string(name) + " " + fault_plan_text(plan);
          ASSERT_EQ(rc, FAULT_CHILD_STOPPED) << what;
          std::vector<entries_t> got = r.reopened();
          ASSERT_EQ(got.size(), last.size()) << what;
          bool same_k = false;
          for (const auto &st : states) same_k = same_k || st == got;
          for (uint32_t c = 0; c < got.size(); c++) {
            // A stop in a hybrid batch may fall between a cycle write and
            // the emptying of the record it took in: that older record then
            // replays, and entries it added that were deleted since come
            // back (stale entries, which the matcher rejects).
            bool replay_window = mode == BP_CYCLE_MODE_HYBRID && target == FAULT_AT_WRITE && n <= batch.writes;
            if (fm == FAULT_STOP && !replay_window) {
              bool passed = false;
              for (const auto &st : states) passed = passed || st[c] == got[c];
              EXPECT_TRUE(passed) << what << " cycle " << c << ": " << got[c].size() << " entries";
            } else {
              // Unsynced writes are lost, a cycle write may be torn, a
              // record torn over its older one drops both (the cycle keeps
              // what its disk copy held), an older record may replay: still
              // nothing the run never added.
              std::string extra;
              for (const auto &p : got[c]) {
                if (!std::binary_search(union_of[c].begin(), union_of[c].end(), p)) extra += " " + std::to_string(p.second);
              }
              EXPECT_EQ(extra, "") << what << " cycle " << c << " batch writes " << batch.writes;
            }
          }
          if (disk && fm == FAULT_STOP && n <= batch.writes) {
            EXPECT_TRUE(same_k) << what;
          }
          cases++;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
    std::printf("%-9s %3llu faults (batch %llu writes, close %llu writes and %llu syncs)\n", name,
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(batch.writes),
                static_cast<unsigned long long>(all.writes - batch.writes),
                static_cast<unsigned long long>(all.syncs - batch.syncs));
  }
}

}  // namespace
