// A stop at every write and every sync (every third write and every
// other sync unless ORVIK_FULL=1) of one delete with deferred reclaim, the
// compaction of its clusters and the commit (in a forked child), then the
// next open: every BLOB not
// deleted reads back equal, and no blocklet a live BLOB references has
// lost a reference or its data (a cut delete may leave references
// undropped, never the other way round). The reopened store verifies the
// clusters the journals left open at their first check-out, as the
// engine's open will; without that a stop between a compacted cluster's
// header and body writes leaves its blocklets unreadable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "lib_quillon_c/core/errstack.h"
#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/ops/delete_test_util.h"
#include "vuridodid/lib/engine/ops/bp_compact_cluster.h"

namespace {

const bool kStarted = bp_test_start_library();

struct crash_world : delete_copies {
  crash_world()
      : delete_copies(16, [](delete_world &w) {
          for (int i = 0; i < 4; ++i) w.put(5, 1);
        }) {}
};

// The child: delete BLOB 0 (reclaim deferred), compact the clusters it
// touched, commit; the store is left open as it is.
int scenario(crash_world &x) {
  auto w = x.reopen().release();
  w->open();
  if (::testing::Test::HasFatalFailure()) return 20;
  if (!w->remove(0, 0, true).empty()) return 21;
  std::set<uint32_t> clusters;
  for (const delete_blocklet &b : w->blocklets)
    if (b.cluster != 0) clusters.insert(b.cluster);
  for (uint32_t n : clusters) {
    uint64_t reclaimed = 0;
    if (!store_text(bp_compact_cluster(w->s.v(), w->view(), n, &reclaimed, nullptr)).empty()) return 22;
  }
  if (!store_text(bp_transaction_destroy(w->t, nullptr)).empty()) return 23;
  return 0;
}

TEST(DeleteCrash, StopAtEveryWriteAndSync) {
  ASSERT_TRUE(kStarted);
  crash_world x;
  x.fresh();
  const fault_counts all = fault_count([&] { return scenario(x); });
  ASSERT_GT(all.writes, 0u);
  const bool full = std::getenv("ORVIK_FULL") != nullptr;
  std::vector<fault_plan> plans;
  auto plan_at = [](fault_target target, uint64_t n) {
    fault_plan p;
    p.mode = FAULT_STOP;
    p.target = target;
    p.n = n;
    return p;
  };
  for (uint64_t n = 1; n <= all.writes; n += full ? 1 : 3) plans.push_back(plan_at(FAULT_AT_WRITE, n));
  for (uint64_t n = 1; n <= all.syncs; n += full ? 1 : 2) plans.push_back(plan_at(FAULT_AT_SYNC, n));
  for (const fault_plan &plan : plans) {
    SCOPED_TRACE(fault_plan_text(plan));
    x.fresh();
    const int status = fault_run_child(plan, [&] { return scenario(x); });
    ASSERT_TRUE(status == FAULT_CHILD_STOPPED || status == FAULT_CHILD_FINISHED) << status;
    auto w = x.reopen();
    w->open();
    // BLOB 0 may be gone or still there; the others must be whole.
    w->blobs.erase(w->blobs.begin());
    w->check(false, true);
    w->close();
    if (HasFailure()) break;
  }
  std::printf("%zu stops over %llu writes and %llu syncs\n", plans.size(),
              static_cast<unsigned long long>(all.writes), static_cast<unsigned long long>(all.syncs));
}

}  // namespace
