// A stop at every write (every other one unless ORVIK_FULL=1) and every
// sync of a transaction's commit and of the whole-store flush after it (in
// a forked child), then the next open:
// the lock file left behind says the stop was unclean, and integrity
// counts it, sets state 1, takes a new tag and lists exactly the clusters
// the journals left open; every other cluster the transaction wrote reads
// back whole. A verify then ends checking, and after a clean close the
// next open checks nothing. A run that finished without closing is
// unclean too; one that closed cleanly is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/ops/store_test_util.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

const bool kStarted = bp_test_start_library();

std::vector<uint8_t> data_of(uint32_t n) { return std::vector<uint8_t>(6000 + 100 * n, static_cast<uint8_t>(0x30 + n)); }
constexpr uint32_t kBlocklets = 3;

struct crash_world {
  bp_scratch_dir dir;
  std::string base = dir.path() + "/base/";
  std::string work = dir.path() + "/work/";
  std::string numbers = dir.path() + "/numbers.txt";  // the clusters the child wrote to
  crash_world() {
    std::filesystem::create_directories(base);
    test_store s(base);
    s.create();
    s.open();
    EXPECT_EQ(s.close(true), "");
  }
  void fresh() {
    std::filesystem::remove_all(work);
    std::filesystem::copy(base, work, std::filesystem::copy_options::recursive);
  }
};

// The child's run: a transaction writes kBlocklets blocklets (each into the
// cluster the view hands out, indexed), commits, then the whole store is
// flushed; the store is not closed (the child ends with the store and the
// transaction as they are). Up to the commit when `until_commit`.
int run(const crash_world &x, bool until_commit) {
  auto *s = new test_store(x.work);
  s->open();
  if (::testing::Test::HasFatalFailure()) return 20;
  bp_vuridodid_t *v = s->v();
  bp_transaction_t *t = nullptr;
  if (bp_transaction_create(v, nullptr, &t) != nullptr) return 21;
  if (bp_transaction_start_operation(t, nullptr, 1, 0, BP_TRANSACTION_WAIT) != nullptr) return 22;
  std::ofstream numbers(x.numbers, std::ios::trunc);
  for (uint32_t n = 0; n < kBlocklets; n++) {
    std::vector<uint8_t> d = data_of(n);
    bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    bp_cluster_t *c = nullptr;
    bool matched = false;
    if (bp_cluster_view_allocate_cluster(bp_transaction_get_cluster_view(t), nullptr, &h, false, &c, &matched) != nullptr)
      return 23;
    if (!bp_cluster_add_blocklet(c, v->statistics, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr)) return 24;
    uint32_t number = bp_cluster_get_number(c);
    numbers << number << "\n";
    if (bp_cluster_view_return_cluster(bp_transaction_get_cluster_view(t), nullptr, c) != nullptr) return 25;
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(v->index, nullptr, h.bytes, &lock);
    // The insert goes where the lookup that found nothing ended.
    bool found = false;
    uint32_t at = 0;
    error_stack_t *e = bp_index_match_budgeted(
        v->index, nullptr, nullptr, &lock, h.bytes,
        [](void *, log_t *, const uint8_t *, uint32_t, bool *hit) -> error_stack_t * {
          *hit = false;
          return nullptr;
        },
        nullptr, &found, &at);
    if (e == nullptr) e = bp_index_insert_locked(v->index, nullptr, &lock, number, h.bytes);
    bp_index_unlock_cycle(v->index, nullptr, &lock);
    if (e != nullptr) return 26;
  }
  numbers.close();
  bp_transaction_finish_operation(t);
  if (until_commit) return 0;
  if (bp_transaction_destroy(t, nullptr) != nullptr) return 27;
  if (bp_flush(v, BP_FLUSH_ALL, 0, nullptr, 0) != nullptr) return 28;
  return 0;  // no close: the lock file stays
}

std::vector<uint32_t> read_numbers(const std::string &path) {
  std::vector<uint32_t> out;
  std::ifstream in(path);
  for (uint32_t n; in >> n;) out.push_back(n);
  return out;
}

// The next open after the child; what integrity makes of it. With
// `after_verify`, also the open after a verify and a clean close.
void check_reopen(crash_world &x, const std::string &what, bool after_verify) {
  SCOPED_TRACE(what);
  std::vector<uint32_t> written = read_numbers(x.numbers);
  std::vector<uint32_t> listed;
  uint32_t tag = 0;
  {
    bp_captured_log log;
    test_store s(x.work, log.log());
    bool unclean = false;
    s.open(&unclean);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(unclean);
    bp_vuridodid_t *v = s.v();
    bp_integrity_t *g = v->integrity;
    EXPECT_TRUE(log.has("The Vuridodid was uncleanly shut down."));
    EXPECT_TRUE(bp_integrity_is_checking(g));
    EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 1u);
    EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
    // The base store's tag was 0 and the child's clean open took none.
    tag = bp_integrity_get_tag(g);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(bp_states_get(v->states, BP_STATES_INTEGRITY_TAG), 1u);
    if (g->check_all == 0) {
      ASSERT_NE(g->clusters, nullptr);
      listed = *g->clusters;
      std::vector<uint32_t> pending = bp_master_journal_pending_clusters(v->master_journal);
      std::sort(pending.begin(), pending.end());
      pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
      EXPECT_EQ(listed, pending);
    }
    for (uint32_t i = 0; i < written.size(); i++) {
      uint32_t number = written[i];
      bool open = g->check_all != 0 || std::count(listed.begin(), listed.end(), number) != 0;
      bp_cluster_t *c = nullptr;
      error_stack_t *e = bp_cluster_cache_check_out(v->cluster_cache, nullptr, number, BP_CLUSTER_CACHE_BODY, &c);
      if (!open) {
        // Closed in the journal: its write reached the disk.
        ASSERT_EQ(store_text(e), "") << number;
      }
      if (c == nullptr) {
        es_free(e);
        continue;
      }
      std::vector<uint8_t> d = data_of(i);
      bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
      if (!open) {
        EXPECT_GE(bp_cluster_find_blocklet(c, &h), 0) << number;
      }
      if (open && bp_cluster_get_integrity_tag(c) == tag) {
        // No logged header of it survived: the header was made in this
        // run, rebuilt from the body (whose scan checked every blocklet it
        // kept) or empty, and so it counts as stamped.
        EXPECT_FALSE(bp_integrity_check_cluster(g, c)) << number;
      } else {
        EXPECT_EQ(bp_integrity_check_cluster(g, c), open) << number;
      }
      bp_integrity_stamp_cluster(g, c);
      EXPECT_EQ(bp_integrity_check_cluster(g, c), g->check_all != 0) << number;
      EXPECT_EQ(store_text(bp_cluster_cache_check_in(v->cluster_cache, nullptr, c)), "");
    }
    // A completed verify ends the suspicion; the clean close keeps that.
    EXPECT_EQ(store_text(bp_integrity_verify_complete(g, nullptr)), "");
    EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
    EXPECT_EQ(s.close(true), "");
  }
  if (!after_verify) return;
  bp_captured_log log;
  test_store s(x.work, log.log());
  bool unclean = true;
  s.open(&unclean);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_FALSE(unclean);
  EXPECT_FALSE(bp_integrity_is_checking(s.v()->integrity));
  EXPECT_EQ(bp_integrity_get_tag(s.v()->integrity), tag);
  EXPECT_FALSE(log.has("uncleanly")) << log.text();
  EXPECT_EQ(s.close(true), "");
}

TEST(IntegrityCrash, StopAtEveryWriteAndSyncOfTheCommitAndFlush) {
  crash_world x;
  auto setup = [&] {
    x.fresh();
    return run(x, true);
  };
  auto whole = [&] {
    x.fresh();
    return run(x, false);
  };
  fault_counts before = fault_count(setup), all = fault_count(whole);
  ASSERT_GT(all.writes, before.writes);
  ASSERT_GT(all.syncs, before.syncs);
  const char *env = getenv("ORVIK_FULL");
  const bool full = env != nullptr && std::string(env) == "1";
  uint64_t runs = 0;
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t from = target == FAULT_AT_WRITE ? before.writes : before.syncs;
    uint64_t to = target == FAULT_AT_WRITE ? all.writes : all.syncs;
    // Every other write unless ORVIK_FULL=1 (CI time); every sync.
    uint64_t step = target == FAULT_AT_WRITE && !full ? 2 : 1;
    for (uint64_t n = from + 1; n <= to; n += step) {
      fault_plan plan;
      plan.mode = FAULT_STOP;
      plan.target = target;
      plan.n = n;
      // The cluster queue's threads may write a little more or less from
      // run to run: past the last call the child just finishes.
      int status = fault_run_child(plan, whole);
      ASSERT_TRUE(status == FAULT_CHILD_STOPPED || (status == FAULT_CHILD_FINISHED && n + 3 > to))
          << fault_plan_text(plan) << " " << status;
      // The open after the verify is the same every time: once per target, or always in full.
      check_reopen(x, fault_plan_text(plan), n == from + 1 || full);
      if (::testing::Test::HasFatalFailure()) return;
      runs++;
    }
  }
  // Finished without a close: unclean all the same, nothing left open.
  fault_plan none;
  none.mode = FAULT_COUNT;
  ASSERT_EQ(fault_run_child(none, whole), FAULT_CHILD_FINISHED);
  check_reopen(x, "finished, not closed", true);
  EXPECT_GT(runs, 0u);
  RecordProperty("stops", static_cast<int>(runs));
}

// A clean close after an unclean stop, without a verify: the next open
// still suspects the store (state 1) and says so.
TEST(IntegrityCrash, UncleanInThePastUntilAVerify) {
  crash_world x;
  x.fresh();
  fault_plan none;
  none.mode = FAULT_COUNT;
  ASSERT_EQ(fault_run_child(none, [&] { return run(x, false); }), FAULT_CHILD_FINISHED);
  for (int round = 0; round < 2; round++) {
    bp_captured_log log;
    test_store s(x.work, log.log());
    bool unclean = false;
    s.open(&unclean);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(unclean, round == 0);
    EXPECT_TRUE(bp_integrity_is_checking(s.v()->integrity));
    EXPECT_TRUE(log.has(round == 0 ? "The Vuridodid was uncleanly shut down."
                                   : "The Vuridodid has been shut down uncleanly in the past and verify"))
        << log.text();
    EXPECT_EQ(bp_integrity_get_tag(s.v()->integrity), static_cast<uint32_t>(round + 1));
    EXPECT_EQ(s.close(true), "");
  }
}

}  // namespace
