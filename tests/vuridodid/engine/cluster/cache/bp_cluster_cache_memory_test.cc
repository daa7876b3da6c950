// The cluster cache's memory at a size far past both budgets: clusters
// made, filled and checked in one after another (each eviction writes
// through the queue), then every one checked out again with its body. The
// process's resident memory may grow by the header budget, the body budget,
// the queue's bound and a stated slack, no more. 1500 clusters by default,
// 10^5 with ORVIK_FULL=1. Resident memory means nothing under a sanitizer,
// so this runs in the normal build only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"

namespace {

const bool kStarted = bp_test_start_library();

uint64_t resident_bytes() {
  uint64_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(ClusterCacheMemory, ResidentMemoryStaysWithinTheBudgets) {
  const char *full = std::getenv("ORVIK_FULL");
  const uint32_t clusters = full != nullptr && std::string(full) == "1" ? 100000 : 1500;
  cluster_world w;
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/";
  // Bodies padded to 4 KiB blocks: 10^5 of them take under 1 GiB of disk.
  w.set(BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE, 4096);
  cache_test_prepare(&w, root, 500, 8);
  const uint64_t header_budget = static_cast<uint64_t>(bp_settings_get(w.settings, BP_SETTING_CLUSTER_HEADER_CACHE_SIZE));
  const uint64_t body_budget = static_cast<uint64_t>(bp_settings_get(w.settings, BP_SETTING_CLUSTER_BODY_CACHE_SIZE));
  const uint64_t queue_bound = static_cast<uint64_t>(bp_settings_get(w.settings, BP_SETTING_CLUSTER_QUEUE_SIZE));
  const uint64_t slack = 64ull << 20;
  const uint64_t before = resident_bytes();
  bp_cluster_cache_t *cache = nullptr;
  ASSERT_EQ(cache_test_text(bp_cluster_cache_create(&cache, nullptr, w.statistics, w.states, root.c_str(), w.settings, true)), "");
  uint64_t most = before;
  std::vector<uint8_t> d(6000);
  for (uint32_t n = 1; n <= clusters; n++) {
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(cache_test_text(bp_cluster_cache_check_out(cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c)), "");
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>((n * 131 + i * 7) >> 3);
    bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
    ASSERT_EQ(cache_test_text(bp_cluster_cache_check_in(cache, nullptr, c)), "");
    if (n % 100 == 0) most = std::max(most, resident_bytes());
  }
  for (uint32_t n = 1; n <= clusters; n += 7) {
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(cache_test_text(bp_cluster_cache_check_out(cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c)), "");
    EXPECT_EQ(bp_cluster_get_blocklet_count(c), 1u);
    ASSERT_EQ(cache_test_text(bp_cluster_cache_check_in(cache, nullptr, c)), "");
    if (n % 100 == 1) most = std::max(most, resident_bytes());
  }
  EXPECT_LE(bp_cluster_cache_get_counts(cache, nullptr, nullptr), 500u);
  const uint64_t growth = most - before;
  std::printf("clusters %u: resident growth %.1f MiB; header budget %.1f MiB + body budget %.1f MiB + queue %.1f MiB + slack %.1f MiB\n",
              clusters, growth / 1048576.0, header_budget / 1048576.0, body_budget / 1048576.0, queue_bound / 1048576.0,
              slack / 1048576.0);
  EXPECT_LE(growth, header_budget + body_budget + queue_bound + slack);
  // A smaller header budget at run time shrinks the cache at once.
  bp_settings_set(w.settings, BP_SETTING_CLUSTER_HEADER_CACHE_SIZE, static_cast<int64_t>(header_budget / 10));
  ASSERT_EQ(cache_test_text(bp_cluster_cache_update_size(cache, nullptr)), "");
  EXPECT_LE(bp_cluster_cache_get_counts(cache, nullptr, nullptr), 50u);
  EXPECT_EQ(cache_test_text(bp_cluster_cache_close(cache, nullptr)), "");
}

}  // namespace
