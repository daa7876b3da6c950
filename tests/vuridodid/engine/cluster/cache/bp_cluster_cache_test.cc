// The cluster cache over the real body tree, header log and cluster table:
// clusters written through the I/O queue and read back by a fresh cache,
// the check-out flags, numbers without a header (holes, and bodies a stop
// left without one: rebuilt, or made new when they hold nothing), both budgets
// under eviction with a std::map model of every cluster's blocklets,
// run-time shrinking, the header log's read thread taking cached headers
// from the cache, sixteen threads on shared clusters, holders of every body
// loading one more, a failed write at every write of a flush never losing
// a cluster silently, and writes ahead of a checked-out cluster's flush
// leaving the body that flush alone writes (and, stopped before it, the
// cluster as last flushed).
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/text/rope.h"
#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string text(error_stack_t *e) { return cache_test_text(e); }

using repo = cache_repo;

TEST(ClusterCache, ClustersWrittenAtCloseReadBackByAFreshCache) {
  repo r(16, 4);
  r.open();
  EXPECT_FALSE(bp_cluster_cache_is_open(r.cache));
  r.fill(1, 3, 5);
  EXPECT_TRUE(bp_cluster_cache_is_open(r.cache));
  EXPECT_EQ(r.stat(BP_STAT_STORED_CLUSTER_NEW), 3);
  EXPECT_FALSE(bp_cluster_cache_is_quiescent(r.cache, 2));  // modified, unwritten
  EXPECT_EQ(r.check_all(), "");
  r.close();
  r.open();
  EXPECT_EQ(bp_cluster_cache_get_highest_cluster(r.cache, nullptr), 3u);
  EXPECT_EQ(r.check_all(), "");
  // A header-only change (a reference count) is written and read back too.
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 2, 0, &c)), "");
  bp_cluster_increment_reference_count(r.w.statistics, nullptr, c, 1, 4);
  ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  ASSERT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {2})), "");
  EXPECT_TRUE(bp_cluster_cache_is_quiescent(r.cache, 2));
  r.close();
  r.open();
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 2, 0, &c)), "");
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, 1, &info);
  EXPECT_EQ(info.reference_count, 5u);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_EQ(r.check_all(), "");
}

// Blocklets of incomplete clusters come through the blocklet cache in
// gap-merged range reads and equal the model's bytes; the cluster stays
// incomplete, repeated reads are hits, and the charge leaves with the
// cluster.
TEST(ClusterCache, BlockletReadsOfIncompleteClustersMatchTheModel) {
  repo r(16, 2);
  r.written_for_reads(3, 8192);
  r.open();
  std::mt19937 rng(7);
  int64_t requests = 0;
  for (int round = 0; round < 30; round++) {
    const uint32_t n = 1 + rng() % 3;
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, 0, &c)), "");
    ASSERT_FALSE(bp_cluster_is_complete(c));
    const std::vector<uint32_t> &seeds = r.model[n];
    std::vector<uint32_t> picks;
    for (uint32_t i = 0; i < seeds.size(); i++)
      if (rng() % 3 == 0) picks.push_back(i);
    std::vector<std::vector<uint8_t>> got(picks.size(), std::vector<uint8_t>(9000));
    std::vector<bp_cluster_read_request_t> q(picks.size());
    for (size_t k = 0; k < picks.size(); k++) q[k] = {got[k].data(), got[k].size(), picks[k], 0, 0, 0};
    ASSERT_EQ(text(bp_cluster_cache_read_blocklets(r.cache, nullptr, c, ~uint64_t{0}, nullptr, q.data(),
                                                   static_cast<uint32_t>(q.size()))), "");
    requests += static_cast<int64_t>(q.size());
    for (size_t k = 0; k < picks.size(); k++) {
      std::vector<uint8_t> want = r.data(seeds[picks[k]]);
      ASSERT_EQ(q[k].length, want.size()) << n << " " << picks[k];
      EXPECT_EQ(memcmp(got[k].data(), want.data(), want.size()), 0) << n << " " << picks[k];
    }
    EXPECT_FALSE(bp_cluster_is_complete(c));
    EXPECT_LE(bp_cluster_cache_body_bytes(r.cache), uint64_t{2} << 20);
    ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  }
  EXPECT_EQ(r.stat(BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS), requests);
  EXPECT_GT(r.stat(BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS), 0);
  EXPECT_LT(r.stat(BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS), requests);
  EXPECT_GT(bp_cluster_cache_body_bytes(r.cache), 0u);
  // A blocklet past the table is code 6; a full load drops the pieces'
  // charge for one body charge.
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 2, 0, &c)), "");
  std::vector<uint8_t> buffer(9000);
  bp_cluster_read_request_t bad{buffer.data(), buffer.size(), 12, 0, 0, 0};
  EXPECT_EQ(text(bp_cluster_cache_read_blocklets(r.cache, nullptr, c, ~uint64_t{0}, nullptr, &bad, 1)).substr(0, 2), "6 ");
  ASSERT_EQ(text(bp_cluster_cache_load_body(r.cache, nullptr, c)), "");
  ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_EQ(text(bp_cluster_cache_evict_clean(r.cache, nullptr)), "");
  EXPECT_EQ(bp_cluster_cache_body_bytes(r.cache), 0u);
  EXPECT_EQ(r.check_all(), "");
}

// A body budget that holds one range at a time: the next range cannot be
// charged beside the cluster's own pieces without blocking, so they are
// dropped and the read goes on; every blocklet still equals the model.
TEST(ClusterCache, BlockletReadsWithinABudgetOfOneRange) {
  repo r(16, 2);
  r.written_for_reads(1, 0);
  r.w.set(BP_SETTING_CLUSTER_BODY_CACHE_SIZE, 24576);
  r.open();
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 1, 0, &c)), "");
  const std::vector<uint32_t> &seeds = r.model[1];
  for (uint32_t i = 0; i < seeds.size(); i++) {
    std::vector<uint8_t> want = r.data(seeds[i]), got(9000);
    bp_cluster_read_request_t q{got.data(), got.size(), i, 0, 0, 0};
    ASSERT_EQ(text(bp_cluster_cache_read_blocklets(r.cache, nullptr, c, ~uint64_t{0}, nullptr, &q, 1)), "") << i;
    ASSERT_EQ(q.length, want.size()) << i;
    EXPECT_EQ(memcmp(got.data(), want.data(), want.size()), 0) << i;
    EXPECT_LE(bp_cluster_cache_body_bytes(r.cache), 24576u) << i;
  }
  ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
}

TEST(ClusterCache, CheckOutFlagsAndAClusterWithoutAHeader) {
  repo r(16, 4);
  r.written_without_2(3);
  bp_cluster_t *c = nullptr, *d = nullptr;
  // Cache only: an uncached cluster is not read.
  const int64_t reads = r.stat(BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL);
  EXPECT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 1, BP_CLUSTER_CACHE_ONLY, &c)), "");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(r.stat(BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL), reads);
  // Try: a checked-out cluster gives neither cluster nor error.
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 1, 0, &c)), "");
  EXPECT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 1, BP_CLUSTER_CACHE_TRY, &d)), "");
  EXPECT_EQ(d, nullptr);
  EXPECT_FALSE(bp_cluster_cache_is_quiescent(r.cache, 1));
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_TRUE(bp_cluster_cache_is_quiescent(r.cache, 1));
  // Re-read: the cached copy is dropped and read again.
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 1, BP_CLUSTER_CACHE_REREAD, &c)), "");
  EXPECT_EQ(r.stat(BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL), reads + 2);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  // Number 2 lies below the highest but was never written (a stopped run
  // handed it out): after the reopen it is a hole, no cluster, and a
  // check-out makes it new and empty, as for a number skipped in this run.
  EXPECT_TRUE(bp_cluster_cache_cluster_exists(r.cache, nullptr, 1));
  EXPECT_FALSE(bp_cluster_cache_cluster_exists(r.cache, nullptr, 2));
  EXPECT_TRUE(bp_cluster_cache_cluster_exists(r.cache, nullptr, 3));
  EXPECT_FALSE(bp_cluster_cache_cluster_exists(r.cache, nullptr, 4));
  EXPECT_EQ(bp_cluster_cache_get_cluster_total(r.cache, nullptr), 2u);
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 2, 0, &c)), "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 0u);
  EXPECT_TRUE(bp_cluster_cache_cluster_exists(r.cache, nullptr, 2));
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
}

// A stop between a cluster's body write and its header append leaves a
// number with a body and no header entry (here: the header log put back as
// it was before cluster 3 was written). A body that holds blocklets gives
// its header back, rebuilt. One that holds none (made and never written,
// torn inside its first blocklet, or of full length and all zeros, as a
// power cut leaves it) holds nothing anything can need: the number is no
// cluster, a check-out makes it new over no old bytes, and what is written
// there reads back.
TEST(ClusterCache, ABodyWithoutAHeaderIsRebuiltOrMadeNewAgain) {
  enum shape { WHOLE, EMPTY, TORN, ZEROS };
  for (shape s : {WHOLE, EMPTY, TORN, ZEROS}) {
    SCOPED_TRACE(s);
    repo r(16, 4);
    r.open();
    r.fill(1, 2, 2);
    r.close();
    const std::string saved = r.dir.path() + "/saved/";
    std::filesystem::create_directories(saved);
    for (const auto &f : std::filesystem::directory_iterator(r.folder))
      if (f.path().filename().string().rfind("cluster_header", 0) == 0)
        std::filesystem::copy(f.path(), saved + f.path().filename().string(),
                              std::filesystem::copy_options::recursive);
    r.open();
    r.fill(3, 3, 2);
    r.close();
    for (const auto &f : std::filesystem::directory_iterator(saved))
      std::filesystem::copy(f.path(), r.folder + f.path().filename().string(),
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    bp_cluster_body_tree_t *tree = nullptr;
    ASSERT_EQ(text(bp_cluster_body_tree_open(&tree, nullptr, r.w.statistics, r.folder.c_str(), r.w.settings)), "");
    rope_t *path = bp_cluster_body_tree_path_text(tree, 3);
    const std::string body = rope_str(path);
    rope_destroy(path);
    ASSERT_EQ(text(bp_cluster_body_tree_close(tree, nullptr, false)), "");
    const auto length = std::filesystem::file_size(body);
    ASSERT_GT(length, 64u);
    if (s == EMPTY || s == TORN) std::filesystem::resize_file(body, s == EMPTY ? 0 : 40);
    if (s == ZEROS) {
      std::filesystem::resize_file(body, 0);
      std::filesystem::resize_file(body, length);
    }
    r.open();
    bp_cluster_t *c = nullptr;
    if (s == WHOLE) {
      EXPECT_TRUE(bp_cluster_cache_cluster_exists(r.cache, nullptr, 3));
      EXPECT_EQ(r.check_all(), "");
      continue;
    }
    EXPECT_FALSE(bp_cluster_cache_cluster_exists(r.cache, nullptr, 3));
    EXPECT_EQ(bp_cluster_cache_get_highest_cluster(r.cache, nullptr), 3u);
    ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 3, BP_CLUSTER_CACHE_BODY, &c)), "");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bp_cluster_get_blocklet_count(c), 0u);
    r.model[3].clear();
    EXPECT_TRUE(r.add(c, 3999));
    ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
    r.reopen();
    EXPECT_EQ(r.check_all(), "");
    EXPECT_EQ(bp_cluster_cache_get_cluster_total(r.cache, nullptr), 3u);
  }
}

// A budget that grants one header read: the second uncached cluster is
// refused while the header cache has room, and read (and charged) once
// it is full.
TEST(ClusterCache, BudgetedCheckOutReadsOnlyWhatTheBudgetGrants) {
  repo r(2, 2);
  r.written_without_2(4);
  bp_blob_budget_t *budget = bp_blob_budget_create(1 << 20, 1, -1, 1u << BP_BLOB_BUDGET_CLUSTER_HEADER_READS);
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_check_out_budgeted(r.cache, nullptr, budget, 1, 0, &c)), "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  ASSERT_EQ(bp_cluster_cache_capacity(r.cache), 2u);
  EXPECT_FALSE(bp_blob_budget_allowed(budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS));
  const int64_t reads = r.stat(BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL);
  ASSERT_EQ(text(bp_cluster_cache_check_out_budgeted(r.cache, nullptr, budget, 3, 0, &c)), "");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(r.stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ), 1);
  EXPECT_EQ(r.stat(BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL), reads);
  EXPECT_TRUE(bp_cluster_cache_is_quiescent(r.cache, 3));
  // A hit costs nothing; without a budget 3 is read and fills the cache.
  ASSERT_EQ(text(bp_cluster_cache_check_out_budgeted(r.cache, nullptr, budget, 1, 0, &c)), "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 3, 0, &c)), "");
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  // 2 was never written: a hole, which no caller reads.
  EXPECT_FALSE(bp_cluster_cache_cluster_exists(r.cache, nullptr, 2));
  ASSERT_EQ(text(bp_cluster_cache_check_out_budgeted(r.cache, nullptr, budget, 4, BP_CLUSTER_CACHE_BODY, &c)), "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(bp_cluster_get_number(c), 4u);
  EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_EQ(r.stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ), 1);
  EXPECT_EQ(r.stat(BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL), reads + 2);
  bp_blob_budget_destroy(budget);
  EXPECT_EQ(r.check_all(), "");
}

TEST(ClusterCache, BudgetsHoldUnderEvictionAndShrinkAtRunTime) {
  repo r(6, 2);
  r.open();
  std::mt19937 rng(7);
  uint64_t most_bodies = 0, most_headers = 0;
  // 40 clusters through a cache of 6 headers and 2 bodies, each touched
  // again at random with a body or only its header.
  for (uint32_t round = 0; round < 200; round++) {
    const uint32_t n = round < 40 ? round + 1 : 1 + rng() % 40;
    const uint32_t flags = rng() % 2 == 0 ? uint32_t{BP_CLUSTER_CACHE_BODY} : 0u;
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, round < 40 ? uint32_t{BP_CLUSTER_CACHE_BODY} : flags, &c)), "");
    if (bp_cluster_is_complete(c) && r.model[n].size() < 6) {
      ASSERT_TRUE(r.add(c, n * 1000 + round));
    }
    ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
    most_bodies = std::max(most_bodies, bp_cluster_cache_body_bytes(r.cache));
    most_headers = std::max(most_headers, bp_cluster_cache_get_counts(r.cache, nullptr, nullptr));
  }
  EXPECT_LE(most_bodies, 2u << 20);
  EXPECT_LE(most_headers, 6u);
  EXPECT_EQ(r.check_all(), "");
  // Shrinking the header budget evicts at once.
  bp_settings_set(r.w.settings, BP_SETTING_CLUSTER_HEADER_CACHE_SIZE, static_cast<int64_t>(bp_cluster_footprint(r.w.settings, r.w.states) * 2));
  ASSERT_EQ(text(bp_cluster_cache_update_size(r.cache, nullptr)), "");
  EXPECT_EQ(bp_cluster_cache_get_counts(r.cache, nullptr, nullptr), 2u);
  EXPECT_EQ(bp_cluster_cache_capacity(r.cache), 2u);
  EXPECT_EQ(r.check_all(), "");
  r.close();
  r.open();
  EXPECT_EQ(r.check_all(), "");
}

// Sixteen threads check out eight shared clusters, raise a reference count
// and check them in, flushing now and then; every raise is counted once.
// A small header log wraps under twelve hot clusters while 40 cold ones sit
// in the cache: the read thread serialises the cold ones from memory, so
// fewer entries are read than moved, and every cluster reads back whole
// after a reopen.
TEST(ClusterCache, HeaderLogMovesCachedHeadersFromTheCache) {
  repo r(64, 4);
  // The small header-log settings in this repository's entry size: a log
  // of 96 entries, low below 32, critical below 16.
  const int64_t l = static_cast<int64_t>(bp_cluster_header_log_entry_size(r.w.settings, r.w.states));
  for (auto [id, entries] : std::vector<std::pair<uint32_t, int64_t>>{{BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 32},
                                                                     {BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 16},
                                                                     {BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 64},
                                                                     {BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 32},
                                                                     {BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 8},
                                                                     {BP_SETTING_RETRIEVE_MAX_GAP_SIZE, 2}})
    r.w.set(id, entries * l);
  r.open();
  r.fill(1, 40, 1);
  std::vector<uint32_t> all, hot;
  for (uint32_t n = 1; n <= 40; n++) all.push_back(n);
  for (uint32_t n = 41; n <= 52; n++) hot.push_back(n);
  ASSERT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, all)), "");
  for (uint32_t round = 0; r.stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT) < 3; round++) {
    ASSERT_LT(round, 100u);
    for (uint32_t n : hot) {
      bp_cluster_t *c = nullptr;
      ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c)), "");
      ASSERT_TRUE(r.add(c, n * 1000 + round));
      ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
    }
    ASSERT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, hot)), "");
  }
  const int64_t moved = r.stat(BP_STAT_CLUSTER_HEADER_REWRITE_COUNT);
  const int64_t reread = r.stat(BP_STAT_CLUSTER_HEADER_REREAD_COUNT);
  printf("moved %lld, read from the file %lld\n", (long long)moved, (long long)reread);
  EXPECT_GT(moved, 0);
  EXPECT_LT(reread, moved);
  r.close();
  r.open();
  EXPECT_EQ(r.check_all(), "");
}

TEST(ClusterCache, SixteenThreadsOnSharedClusters) {
  repo r(4, 2);
  r.open();
  r.fill(1, 8, 2);
  const int kThreads = 16, kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::vector<std::atomic<uint32_t>> raised(9);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; i++) {
        const uint32_t n = 1 + rng() % 8;
        bp_cluster_t *c = nullptr;
        const uint32_t flags = rng() % 3 == 0 ? uint32_t{BP_CLUSTER_CACHE_BODY} : 0u;
        if (bp_cluster_cache_check_out(r.cache, nullptr, n, flags, &c) != nullptr || c == nullptr) {
          failures++;
          continue;
        }
        bp_cluster_increment_reference_count(nullptr, nullptr, c, 0, 1);
        raised[n]++;
        if (bp_cluster_cache_check_in(r.cache, nullptr, c) != nullptr) failures++;
        if (i % 10 == 0 && bp_cluster_cache_flush_clusters(r.cache, nullptr, {n}) != nullptr) failures++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  r.close();
  r.open();
  for (uint32_t n = 1; n <= 8; n++) {
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, n, 0, &c)), "");
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, 0, &info);
    EXPECT_EQ(info.reference_count, 1u + raised[n].load()) << n;
    EXPECT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  }
  EXPECT_EQ(r.check_all(), "");
}

// A cache of two bodies: two threads each hold one cluster with its body
// and load a second. Neither body can be dropped while its holder waits, so
// the cache goes over its size rather than leaving both waiting for ever;
// it is back within its size once they check in.
TEST(ClusterCache, HoldersOfEveryBodyLoadingAnotherBothGoOn) {
  repo r(8, 2);
  r.open();
  r.fill(1, 5, 2);
  r.reopen();
  std::atomic<int> holding{0}, done{0}, failures{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      bp_cluster_t *first = nullptr, *second = nullptr;
      if (bp_cluster_cache_check_out(r.cache, nullptr, 1 + t, BP_CLUSTER_CACHE_BODY, &first) != nullptr) failures++;
      holding++;
      while (holding.load() < 2) std::this_thread::yield();
      if (bp_cluster_cache_check_out(r.cache, nullptr, 3 + t, BP_CLUSTER_CACHE_BODY, &second) != nullptr) failures++;
      if (second != nullptr && !bp_cluster_is_complete(second)) failures++;
      for (bp_cluster_t *c : {second, first})
        if (c != nullptr && bp_cluster_cache_check_in(r.cache, nullptr, c) != nullptr) failures++;
      done++;
    });
  }
  for (int waited = 0; done.load() < 2; waited++) {
    if (waited == 300) {
      ADD_FAILURE() << "the two check-outs still wait after 30 s";
      std::_Exit(1);  // the threads cannot be joined
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 5, BP_CLUSTER_CACHE_BODY, &c)), "");
  ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
  EXPECT_LE(bp_cluster_cache_body_bytes(r.cache), 2u << 20);
  EXPECT_EQ(r.check_all(), "");
}

// An EIO at every write of a flush of four clusters: the flush reports it
// or the data is on disk; after the error a second flush writes it all.
TEST(ClusterCache, AFailedWriteIsLatchedAndNeverLostSilently) {
  uint64_t writes = 0;
  {
    repo r(16, 8);
    r.open();
    r.fill(1, 4, 3);
    fault_files count(fault_plan{});
    ASSERT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {1, 2, 3, 4})), "");
    writes = count.counts().writes;
  }
  ASSERT_GT(writes, 4u);
  int reported = 0;
  for (uint64_t n = 1; n <= writes; n++) {
    repo r(16, 8);
    r.open();
    r.fill(1, 4, 3);
    fault_plan plan;
    plan.mode = FAULT_FAIL;
    plan.n = n;
    std::string first;
    {
      fault_files faults(plan);
      first = text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {1, 2, 3, 4}));
      if (!first.empty()) first += " " + text(bp_cluster_cache_flush_queue(r.cache, nullptr));
    }
    if (!first.empty()) reported++;
    EXPECT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {1, 2, 3, 4})), "") << fault_plan_text(plan);
    r.close();
    r.open();
    EXPECT_EQ(r.check_all(), "") << fault_plan_text(plan) << " first flush: " << first;
  }
  std::printf("failed writes %lu, reported at the first flush %d\n", static_cast<unsigned long>(writes), reported);
}

// Writes into body files fail with EIO from the N-th on while broken.
struct broken_bodies {
  static std::atomic<uint64_t> seen, from;
  static std::atomic<bool> broken;
  static const file_syscalls_t *real;
  static ssize_t write(int fd, const void *bytes, size_t n) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t k = readlink(link, path, sizeof path - 1);
    if (k > 0 && broken && std::string(path, k).find("/cluster_bodies/") != std::string::npos && ++seen >= from) {
      errno = EIO;
      return -1;
    }
    return real->write(fd, bytes, n);
  }
};
std::atomic<uint64_t> broken_bodies::seen{0}, broken_bodies::from{0};
std::atomic<bool> broken_bodies::broken{false};
const file_syscalls_t *broken_bodies::real = nullptr;

// An EIO from the N-th body write on stays latched in the queue: the flush
// reports it, the data waits, and once the disk heals a flush writes it.
TEST(ClusterCache, AnEioAtTheNthBodyWriteSurfacesAtFlush) {
  for (uint64_t n = 1; n <= 4; n++) {
    repo r(16, 8);
    r.open();
    r.fill(1, 4, 3);
    broken_bodies::real = file_syscalls();
    static file_syscalls_t table;
    table = *broken_bodies::real;
    table.write = broken_bodies::write;
    broken_bodies::seen = 0;
    broken_bodies::from = n;
    broken_bodies::broken = true;
    file_set_syscalls(&table);
    const std::string first = text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {1, 2, 3, 4}));
    EXPECT_NE(first, "") << n;
    EXPECT_NE(text(bp_cluster_cache_flush_queue(r.cache, nullptr)), "") << n;
    EXPECT_TRUE(bp_cluster_cache_queue_pending(r.cache));
    broken_bodies::broken = false;
    EXPECT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {1, 2, 3, 4})), "") << n;
    file_set_syscalls(nullptr);
    EXPECT_GE(broken_bodies::seen.load(), n);
    r.close();
    r.open();
    EXPECT_EQ(r.check_all(), "") << n << " " << first;
  }
}

}  // namespace

namespace {

std::vector<uint8_t> body_bytes(cache_repo &r, uint32_t n) {
  bp_cluster_body_tree_t *tree = nullptr;
  EXPECT_EQ(text(bp_cluster_body_tree_open(&tree, nullptr, r.w.statistics, r.folder.c_str(), r.w.settings)), "");
  if (tree == nullptr) return {};
  rope_t *path = bp_cluster_body_tree_path_text(tree, n);
  const std::string file = rope_str(path);
  rope_destroy(path);
  EXPECT_EQ(text(bp_cluster_body_tree_close(tree, nullptr, false)), "");
  return bp_read_bytes(file);
}

}  // namespace

// Cluster 1 flushed with two blocklets, then checked out for a few more
// with writes ahead after some of them (min_bytes each case's), checked in
// and flushed: its body file is byte for byte the one of a twin flushed
// without them (one cache at a time), and it reads back. A copy of the
// folder taken after every write ahead (a stop before the flush: the body
// is ahead of its header) opens with cluster 1 holding what was flushed and
// no more than was added, as the model has them.
TEST(ClusterCache, WritesAheadLeaveTheBodyTheFlushAloneWrites) {
  struct step_case {
    const char *name;
    std::vector<uint32_t> adds;  // blocklets added before each write ahead
    uint64_t min_bytes;
    int64_t writes;  // body writes the writes ahead queue
  };
  const step_case cases[] = {
      {"one", {5}, 4096, 1},
      {"several", {3, 4, 2, 6}, 4096, 4},
      {"below the minimum", {3, 1}, 1 << 20, 0},
      {"nothing new", {4, 0}, 1, 1},
  };
  for (const step_case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> want;
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(ahead ? "written ahead" : "twin");
      repo r(16, 4);  // one at a time: each clears the test's scratch folder
      auto copy_of = [&](int i) { return r.dir.path() + "-copy" + std::to_string(i) + "/"; };
      r.w.set(BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE, 4096);
      r.open();
      r.fill(1, 1, 2);
      ASSERT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {1})), "");
      const std::vector<uint32_t> flushed = r.model[1];
      uint32_t seed = 5000;
      bp_cluster_t *c = nullptr;
      ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 1, BP_CLUSTER_CACHE_BODY, &c)), "");
      const int64_t before = r.stat(BP_STAT_CLUSTER_BODY_WRITE_COUNT);
      int copies = 0;
      std::vector<std::vector<uint32_t>> at_copy;  // cluster 1's blocklets at each copy
      for (uint32_t adds : k.adds) {
        for (uint32_t i = 0; i < adds; i++) ASSERT_TRUE(r.add(c, seed++));
        if (!ahead) continue;
        ASSERT_EQ(text(bp_cluster_cache_write_ahead(r.cache, nullptr, c, k.min_bytes)), "");
        ASSERT_EQ(text(bp_cluster_cache_flush_queue(r.cache, nullptr)), "");
        copies++;
        std::filesystem::copy(r.folder, copy_of(copies), std::filesystem::copy_options::recursive);
        at_copy.push_back(r.model[1]);
      }
      if (ahead) {
        EXPECT_EQ(r.stat(BP_STAT_CLUSTER_BODY_WRITE_COUNT) - before, k.writes);
      }
      // More after the last write ahead: the flush goes on from it.
      ASSERT_TRUE(r.add(c, seed));
      ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
      ASSERT_EQ(text(bp_cluster_cache_flush_clusters(r.cache, nullptr, {1})), "");
      r.reopen();
      EXPECT_EQ(r.check_all(), "");
      r.close();
      if (!ahead) {
        want = body_bytes(r, 1);
        ASSERT_FALSE(want.empty());
      } else {
        EXPECT_TRUE(body_bytes(r, 1) == want);
      }
      // Each copy opened in the repository's place: cluster 1 holds what was
      // flushed and, rebuilt from the body ahead of its header, at most the
      // blocklets added by the copy, each equal to the model's.
      const std::string folder = r.folder;
      const auto model = r.model;
      for (int i = 1; i <= copies; i++) {
        SCOPED_TRACE(i);
        r.folder = copy_of(i);
        r.open();
        ASSERT_EQ(text(bp_cluster_cache_check_out(r.cache, nullptr, 1, BP_CLUSTER_CACHE_BODY, &c)), "");
        const uint32_t count = bp_cluster_get_blocklet_count(c);
        ASSERT_EQ(text(bp_cluster_cache_check_in(r.cache, nullptr, c)), "");
        const std::vector<uint32_t> &then = at_copy[i - 1];
        EXPECT_GE(count, flushed.size());
        EXPECT_LE(count, then.size());
        r.model[1].assign(then.begin(), then.begin() + std::min<size_t>(count, then.size()));
        EXPECT_EQ(r.check_all(), "");
        r.close();
        std::filesystem::remove_all(copy_of(i));
      }
      r.folder = folder;
      r.model = model;
    }
  }
}
