// The stop table of the cluster crash tests: a scenario run in a forked
// child that stops, and one that loses power, at every `every`-th write
// and sync (each one with ORVIK_FULL=1; power losses at other points than
// the stops) and at every rename, each followed by the caller's check of
// what reached the files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "lib_quillon_c/support/fault_file_test_util.h"

// prepare: puts the files as the scenario starts from (in this process);
// check(power, what): examines them after the child; durable_root: where a
// power loss also drops the directory entries not synced (none when empty).
// Returns the points run; stops at the first fatal failure.
inline int crash_test_every_point(uint64_t every, int64_t torn_bytes, const std::function<void()> &prepare,
                                  const std::function<int()> &scenario,
                                  const std::function<void(bool, const std::string &)> &check,
                                  const std::string &durable_root = "") {
  prepare();
  const fault_counts all = fault_count(scenario);
  const char *env = getenv("ORVIK_FULL");
  const bool full = env != nullptr && std::string(env) == "1";
  int runs = 0;
  for (fault_mode mode : {FAULT_STOP, FAULT_POWER_LOSS}) {
    for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC, FAULT_AT_RENAME}) {
      const uint64_t to = target == FAULT_AT_WRITE ? all.writes : target == FAULT_AT_SYNC ? all.syncs : all.renames;
      const uint64_t step = full || target == FAULT_AT_RENAME ? 1 : every;
      for (uint64_t n = 1 + (mode == FAULT_POWER_LOSS ? step / 2 : 0); n <= to; n += step) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.torn_bytes = torn_bytes;
        p.durable_root = durable_root;
        prepare();
        const int rc = fault_run_child(p, scenario);
        // The cluster queue's threads may write a little more or less
        // from run to run: past the last call the child just finishes.
        EXPECT_TRUE(rc == FAULT_CHILD_STOPPED || (rc == FAULT_CHILD_FINISHED && n + 3 > to))
            << fault_plan_text(p) << " " << rc;
        if (::testing::Test::HasFailure()) return runs;
        check(mode == FAULT_POWER_LOSS, fault_plan_text(p));
        if (::testing::Test::HasFatalFailure()) return runs;
        runs++;
      }
    }
  }
  // The whole scenario, finished.
  prepare();
  fault_plan none;
  EXPECT_EQ(fault_run_child(none, scenario), FAULT_CHILD_FINISHED);
  if (!::testing::Test::HasFailure()) check(false, "finished");
  return runs;
}
