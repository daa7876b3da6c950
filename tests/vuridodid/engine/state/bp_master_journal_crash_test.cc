// The master journal under faults. A run finds a pending journal (clusters
// 5 and 6) and a damaged one, opens (quarantining it), recovers, acquires
// three journals, has two sessions open clusters, releases both with keep
// (the second merging into the first) and closes; a fail, stop or power
// loss meets every write, sync, rename and unlink of it in turn. The next
// open then never fails, and every open the run had made durable (and, until
// recovery began, the pending ones) is reported pending, or the set is
// dirty so that the integrity checker scans in full.
#include "vuridodid/lib/engine/state/bp_master_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/state/master_journal_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

void prepare(master_world &w) {
  w.write_journal("0000.dat", {5, 6});
  w.write_journal("0001.dat", {8});
  std::vector<uint8_t> bytes = bp_read_bytes(w.journal("0001.dat"));
  bytes[700] ^= 4;
  bp_write_bytes(w.journal("0001.dat"), bytes);
  bp_states_set(w.states(), BP_STATES_MASTER_JOURNAL_COUNT, 2);
  ASSERT_EQ(journal_error_text(bp_states_save(w.states(), nullptr, nullptr, w.states_path().c_str(), true)), "ok");
}

// The run; each step that succeeds writes its letter to fd.
int run(master_world &w, int fd) {
  auto mark = [fd](char c) {
    if (fd >= 0 && write(fd, &c, 1) != 1) _exit(90);
  };
  auto ok = [](error_stack_t *e) {
    bool good = e == nullptr;
    es_free(e);
    return good;
  };
  bp_master_journal_t *m = nullptr;
  if (!ok(w.open(&m))) return 3;
  mark('r');
  if (ok(bp_master_journal_recover(m, nullptr))) mark('R');
  bp_journal_t *j[3] = {nullptr, nullptr, nullptr};
  for (bp_journal_t *&x : j) ok(bp_master_journal_acquire(m, nullptr, &x));
  if (j[0] != nullptr && ok(bp_journal_add_cluster_opens(j[0], nullptr, {10, 11}))) mark('A');
  if (j[1] != nullptr && ok(bp_journal_add_cluster_opens(j[1], nullptr, {20}))) mark('B');
  for (bp_journal_t *x : j) {
    if (x != nullptr) ok(bp_master_journal_release(m, nullptr, x, true));
  }
  if (ok(bp_master_journal_close(m, nullptr))) mark('C');
  return 0;
}

bool contains(const std::vector<uint32_t> &have, const std::vector<uint32_t> &want) {
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

TEST(BpMasterJournalCrash, EveryFaultLeavesOpensReportedOrTheSetDirty) {
  fault_counts n;
  {
    master_world w;
    prepare(w);
    n = fault_count([&] { return run(w, -1); });
  }
  ASSERT_GT(n.writes, 10u);
  ASSERT_GT(n.syncs, 5u);
  ASSERT_GE(n.renames, 1u);  // the quarantine's move (the states file is rewritten in place)
  struct target_count {
    fault_target target;
    uint64_t count;
  } targets[] = {{FAULT_AT_WRITE, n.writes}, {FAULT_AT_SYNC, n.syncs}, {FAULT_AT_RENAME, n.renames},
                 {FAULT_AT_UNLINK, n.unlinks}};
  int runs = 0;
  for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
    for (const target_count &t : targets) {
      for (uint64_t k = 1; k <= t.count; k++) {
        fault_plan p;
        p.mode = mode;
        p.target = t.target;
        p.n = k;
        SCOPED_TRACE(fault_plan_text(p));
        master_world w;
        prepare(w);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int rc = fault_run_child(p, [&] {
          close(fds[0]);
          return run(w, fds[1]);
        });
        close(fds[1]);
        std::string marks;
        char c;
        while (read(fds[0], &c, 1) == 1) marks += c;
        close(fds[0]);
        runs++;
        ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == FAULT_CHILD_FINISHED || rc == 3) << rc;

        // The next run, with the states file as it was left.
        es_free(bp_states_load(w.states(), nullptr, nullptr, w.states_path().c_str(), true));
        bp_master_journal_t *m = nullptr;
        ASSERT_EQ(journal_error_text(w.open(&m)), "ok") << marks;
        bool dirty = bp_master_journal_is_dirty(m);
        std::vector<uint32_t> pending = bp_master_journal_pending_clusters(m);
        if (marks.find('r') == std::string::npos) {
          EXPECT_TRUE(dirty || contains(pending, {5, 6})) << marks;
        }
        if (marks.find('A') != std::string::npos) {
          EXPECT_TRUE(dirty || contains(pending, {10, 11})) << marks;
        }
        if (marks.find('B') != std::string::npos) {
          EXPECT_TRUE(dirty || contains(pending, {20})) << marks;
        }
        if (marks.find('C') != std::string::npos && mode != FAULT_FAIL) {
          // A finished run that the fault did not touch is clean.
          EXPECT_FALSE(dirty) << marks;
        }
        ASSERT_EQ(journal_error_text(bp_master_journal_recover(m, nullptr)), "ok");
        EXPECT_TRUE(bp_master_journal_is_empty(m));
        EXPECT_FALSE(bp_master_journal_is_dirty(m));
        ASSERT_EQ(journal_error_text(bp_master_journal_close(m, nullptr)), "ok");
      }
    }
  }
  EXPECT_GT(runs, 50);
}

}  // namespace
