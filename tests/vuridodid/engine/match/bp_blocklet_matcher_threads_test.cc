// Eight transactions on threads, each with its own view, matching and
// storing through shared cycle locks and cluster locks: blocklets all of
// them hold are found by each; each thread's own blocklets are absent,
// stored, entered under the lock and then found by everyone. Run under
// TSan as well.
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "vuridodid/engine/match/matcher_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

struct item {
  std::vector<uint8_t> data;
  bp_blocklet_hash_t hash;
  uint32_t cluster = 0;
};

std::vector<item> make_items(uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  std::vector<item> out(static_cast<size_t>(n));
  for (item &it : out) {
    it.data.resize(200 + rng() % 1500);
    for (auto &b : it.data) b = static_cast<uint8_t>(rng());
    it.hash = cluster_test_md5(it.data.data(), it.data.size());
  }
  return out;
}

// The in-memory index form under the hash's cycle lock; the cluster
// number that holds it, 0 when none.
uint32_t find(matcher_store &s, bp_cluster_view_t *view, const item &it) {
  const bp_parsed_blocklet_t p = matcher_parsed(it.data, it.hash);
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(s.index, nullptr, it.hash.bytes, &lock);
  bp_cluster_t *c = nullptr;
  uint32_t k = 0, state = 9;
  bool collision = false, unavailable = false;
  EXPECT_EQ(matcher_text(bp_blocklet_matcher_match_index_data(s.vd, view, nullptr, nullptr, &p, true, &lock, &state,
                                                              &c, &k, &collision, &unavailable)), "");
  const uint32_t n = c != nullptr && state == 0 ? bp_cluster_get_number(c) : 0;
  if (c != nullptr) {
    EXPECT_EQ(matcher_text(bp_cluster_view_check_in(view, nullptr, c)), "");
  }
  bp_index_unlock_cycle(s.index, nullptr, &lock);
  return n;
}

TEST(BlockletMatcherThreads, TransactionsMatchAndStoreSideBySide) {
  matcher_store s;
  std::vector<item> shared = make_items(1, 40);
  for (item &it : shared) it.cluster = s.store(it.data, it.hash);
  ASSERT_EQ(matcher_text(bp_cluster_view_flush(s.view(), nullptr)), "");

  const int kThreads = 8;
  std::vector<std::vector<item>> own;
  for (int t = 0; t < kThreads; t++) own.push_back(make_items(100 + static_cast<uint64_t>(t), 30));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      matcher_view v(&s.w, s.cache, s.master);
      std::vector<item> &mine = own[static_cast<size_t>(t)];
      for (size_t i = 0; i < mine.size(); i++) {
        EXPECT_EQ(find(s, v.view, mine[i]), 0u);
        mine[i].cluster = s.store(&v, mine[i].data, mine[i].hash);
        EXPECT_NE(mine[i].cluster, 0u);
        // Interleave reads of what everybody holds.
        const item &other = shared[(i * 7 + static_cast<size_t>(t)) % shared.size()];
        EXPECT_EQ(find(s, v.view, other), other.cluster);
      }
      EXPECT_EQ(matcher_text(bp_cluster_view_flush(v.view, nullptr)), "");
    });
  }
  for (std::thread &th : threads) th.join();
  for (const std::vector<item> &mine : own)
    for (const item &it : mine) EXPECT_EQ(find(s, s.view(), it), it.cluster);
  for (const item &it : shared) EXPECT_EQ(find(s, s.view(), it), it.cluster);
}

}  // namespace
