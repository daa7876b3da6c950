// The states files under faults: rounds of sequence numbers and sub-tree
// ids, each saved (the primary, then its copy; the first round also backed
// up), with a fail, stop or power loss at every write, sync and rename in
// turn (counted first). The first save replaces the primary, later ones
// rewrite both files in place, the primary first. Then the primary alone
// gives the save that was under way or the one before it (in fail mode,
// where later saves retry, the last one), never the defaults, or fails to
// load only when the fault tore its own in-place write, when the copy
// holds the one before; the copy alone gives one of the same two and
// never a newer one than the primary, and fails to load only when the
// fault hit its own write, when the primary already holds the new save.
// The load gives the primary, else the copy: states 13 and 31 never go
// back. A load that restores the primary from the copy survives the same
// faults.
#include "vuridodid/lib/engine/state/bp_states.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/state/states_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kRounds = 3;

// What round r (from 1) does to the table.
void mutate(bp_states_t *t, uint32_t r) {
  for (int i = 0; i < 5; i++) bp_states_next_blob_sequence_number(t);
  bp_states_next_sub_tree_id(t);
  bp_states_set(t, BP_STATES_MASTER_JOURNAL_COUNT, r);
  bp_states_set(t, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0x1000u * r + 7);
}

// The table after every round: [0] the saved base, [r] after round r.
std::vector<std::vector<uint64_t>> snapshots() {
  std::vector<std::vector<uint64_t>> s;
  states_table t;
  s.push_back(t.values());
  for (uint32_t r = 1; r <= kRounds; r++) {
    mutate(t.get(), r);
    s.push_back(t.values());
  }
  return s;
}

// rounds rounds from the saved base; 10 when any save or the backup failed.
int scenario(const states_dir &dir, uint32_t rounds) {
  bp_states_t *t = nullptr;
  error_stack_t *e = bp_states_create(&t);
  if (e == nullptr) e = bp_states_load(t, nullptr, nullptr, dir.primary().c_str(), false);
  if (e != nullptr) return 20;
  int rc = FAULT_CHILD_FINISHED;
  for (uint32_t r = 1; r <= rounds; r++) {
    mutate(t, r);
    if (states_code(bp_states_save(t, nullptr, nullptr, dir.primary().c_str(), false)) != 0) rc = 10;
    if (r == 1 && states_code(bp_states_backup(nullptr, nullptr, dir.primary().c_str())) != 0) rc = 10;
  }
  bp_states_destroy(t);
  return rc;
}

uint64_t of(const fault_counts &c, fault_target target) {
  return target == FAULT_AT_WRITE ? c.writes : target == FAULT_AT_SYNC ? c.syncs : c.renames;
}

// The base: both files hold the fresh table.
void reset(const states_dir &dir) {
  for (const std::string &p : {dir.primary(), dir.copy()}) {
    std::filesystem::remove(p);
    std::filesystem::remove(p + ".tmp");
  }
  states_table t;
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), true), nullptr);
  ASSERT_EQ(bp_states_backup(nullptr, nullptr, dir.primary().c_str()), nullptr);
}

// Which snapshot the values are, -1 for none.
int which(const std::vector<std::vector<uint64_t>> &s, const std::vector<uint64_t> &got) {
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == got) return static_cast<int>(i);
  return -1;
}

// Which snapshot the file alone holds (no fall-back), -1 when it does not load.
int loaded(const std::vector<std::vector<uint64_t>> &s, const std::string &path) {
  states_table t;
  if (states_code(bp_states_load(t.get(), nullptr, nullptr, path.c_str(), true)) != 0) return -1;
  return which(s, t.values());
}

TEST(BpStatesCrash, SavesAndBackupsSurviveEveryFault) {
  states_dir dir;
  const std::vector<std::vector<uint64_t>> s = snapshots();
  // Events before the end of each round, to tell which round a fault hit.
  std::vector<fault_counts> done;
  for (uint32_t r = 0; r <= kRounds; r++) {
    reset(dir);
    done.push_back(fault_count([&] { return scenario(dir, r); }));
  }
  ASSERT_GE(done[kRounds].writes, 2 * kRounds + 1);
  ASSERT_GE(done[kRounds].syncs, kRounds + 1);
  // The first save's replace and the backup's; later saves rename nothing.
  ASSERT_EQ(done[kRounds].renames, 2u);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC, FAULT_AT_RENAME}) {
    for (uint64_t n = 1; n <= of(done[kRounds], target); n++) {
      // Rounds finished before the faulting event.
      uint32_t finished = 0;
      while (finished < kRounds && of(done[finished + 1], target) < n) finished++;
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.error = n % 2 ? EIO : ENOSPC;
        reset(dir);
        int rc = fault_run_child(p, [&] { return scenario(dir, kRounds); });
        std::string what = fault_plan_text(p);
        ASSERT_GE(rc, 0) << what << ": the scenario died";
        EXPECT_EQ(rc, mode == FAULT_FAIL ? 10 : FAULT_CHILD_STOPPED) << what;

        // Each file alone: one of the two is always whole, and each fails
        // only for a fault in its own write.
        const int primary = loaded(s, dir.primary());
        const int copy = loaded(s, dir.copy());
        // The save under way and the one before it.
        int oldest = static_cast<int>(finished), newest = oldest + 1;
        if (mode == FAULT_FAIL) {
          // Later rounds save again; only a fault in the last round's save
          // leaves the one before.
          newest = kRounds;
          oldest = finished + 1 == kRounds ? kRounds - 1 : kRounds;
        }
        EXPECT_TRUE(primary == oldest || primary == newest || (primary == -1 && copy == oldest))
            << what << ": snapshot " << primary << ", copy " << copy << ", " << finished << " rounds finished";
        EXPECT_TRUE(copy == oldest || copy == newest || (copy == -1 && primary == newest))
            << what << ": copy snapshot " << copy << ", primary " << primary;
        if (primary >= 0) {
          EXPECT_LE(copy, primary) << what << ": the copy is newer";
        }
        // The load answers the primary, else the copy: states 13 and 31
        // never go back.
        states_table t;
        ASSERT_EQ(states_code(bp_states_load(t.get(), nullptr, nullptr, dir.primary().c_str(), false)), 0) << what;
        std::vector<uint64_t> v = t.values();
        EXPECT_EQ(which(s, v), primary >= 0 ? primary : copy) << what;
        EXPECT_GE(v[BP_STATES_LAST_BLOB_SEQUENCE_NUMBER], s[oldest][BP_STATES_LAST_BLOB_SEQUENCE_NUMBER]) << what;
        EXPECT_GE(v[BP_STATES_BLOB_TREE_SUB_TREE_COUNT], s[oldest][BP_STATES_BLOB_TREE_SUB_TREE_COUNT]) << what;
        // With the primary lost, a whole copy stands in.
        if (copy >= 0) {
          std::filesystem::remove(dir.primary());
          states_table from_copy;
          ASSERT_EQ(states_code(bp_states_load(from_copy.get(), nullptr, nullptr, dir.primary().c_str(), false)), 0)
              << what << ": the copy";
          EXPECT_EQ(which(s, from_copy.values()), copy) << what;
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A damaged primary and a good copy: the load restores the primary under
// every fault and still gives the copy's values; a reload finds them too.
TEST(BpStatesCrash, RestoringThePrimarySurvivesEveryFault) {
  states_dir dir;
  std::vector<uint64_t> want;
  {
    states_table t;
    mutate(t.get(), 1);
    want = t.values();
    ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), true), nullptr);
    ASSERT_EQ(bp_states_backup(nullptr, nullptr, dir.primary().c_str()), nullptr);
  }
  std::vector<uint8_t> damaged = bp_read_bytes(dir.primary());
  damaged[10] ^= 1;
  auto load = [&] {
    states_table t;
    int code = states_code(bp_states_load(t.get(), nullptr, nullptr, dir.primary().c_str(), false));
    return code == 0 && t.values() == want ? FAULT_CHILD_FINISHED : 30;
  };
  bp_write_bytes(dir.primary(), damaged);
  fault_counts total = fault_count(load);
  ASSERT_EQ(total.renames, 1u);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC, FAULT_AT_RENAME}) {
    for (uint64_t n = 1; n <= of(total, target); n++) {
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        bp_write_bytes(dir.primary(), damaged);
        std::filesystem::remove(dir.primary() + ".tmp");
        int rc = fault_run_child(p, load);
        // A failed restore is dropped: the load still answers the copy's values.
        EXPECT_EQ(rc, mode == FAULT_FAIL ? FAULT_CHILD_FINISHED : FAULT_CHILD_STOPPED) << fault_plan_text(p);
        EXPECT_EQ(load(), FAULT_CHILD_FINISHED) << fault_plan_text(p);
      }
    }
  }
}

}  // namespace
