// The cluster cache index against a std::set of (prefix, cluster) pairs:
// learning (all blocklets, or only referenced ones), forgetting a whole
// cluster or its unreferenced blocklets while other clusters keep a shared
// prefix, one hit counted per lookup that finds any, the limit (logged
// once, the rest unindexed) and resizing that never drops below what is
// held.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/cache/bp_blocklet_map.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"

namespace {

const bool kStarted = bp_test_start_library();

using pairs = std::set<std::pair<uint64_t, uint32_t>>;

std::vector<uint8_t> hash_of(uint64_t prefix) {
  std::vector<uint8_t> h(16, 0x5C);
  en_store_le64(h.data(), prefix);
  return h;
}

struct header_deleter {
  void operator()(bp_cluster_header_t *h) const { bp_cluster_header_destroy(h); }
};
using header_ptr = std::unique_ptr<bp_cluster_header_t, header_deleter>;

// A header of cluster number with one blocklet per (prefix, references).
header_ptr header(cluster_world &w, uint32_t number, const std::vector<std::pair<uint64_t, uint32_t>> &blocklets) {
  header_ptr h(bp_cluster_header_init(number, w.settings, w.states));
  bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(h.get());
  uint32_t offset = 0;
  for (const auto &b : blocklets) {
    bp_cluster_blocklets_append(t, b.second, 100, 100, offset, 104, 0, hash_of(b.first).data());
    offset += 104;
  }
  return h;
}

std::vector<uint32_t> lookup(bp_cluster_cache_index_t *x, bp_statistics_t *s, uint64_t prefix) {
  bp_blocklet_hash_t hash;
  std::vector<uint8_t> bytes = hash_of(prefix);
  bp_blocklet_hash_init(&hash, bytes.data(), 16);
  std::vector<uint32_t> v;
  const uint32_t found = bp_cluster_cache_index_lookup(x, s, &hash, &v);
  EXPECT_EQ(found, v.size());
  std::sort(v.begin(), v.end());
  return v;
}

bp_cluster_cache_index_t *make(cluster_world &w, uint64_t capacity) {
  bp_cluster_cache_index_t *x = nullptr;
  EXPECT_EQ(bp_cluster_cache_index_create(w.settings, w.states, w.log.log(), capacity, &x), nullptr);
  return x;
}

TEST(BpClusterCacheIndex, FollowsLearnAndForgetLikeASet) {
  cluster_world w;
  bp_cluster_cache_index_t *x = make(w, 4);
  // Prefix 7 is in both clusters; cluster 2 holds an unreferenced one.
  header_ptr a = header(w, 1, {{7, 1}, {8, 3}, {9, 1}});
  header_ptr b = header(w, 2, {{7, 2}, {10, 0}, {11, 1}});
  bp_cluster_cache_index_learn_all(x, a.get(), false);
  bp_cluster_cache_index_learn_all(x, b.get(), false);
  pairs model{{7, 1}, {8, 1}, {9, 1}, {7, 2}, {11, 2}};
  EXPECT_EQ(bp_cluster_cache_index_count(x), model.size());
  const int64_t hits = bp_statistics_get(w.statistics, BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT);
  EXPECT_EQ(lookup(x, w.statistics, 7), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(lookup(x, w.statistics, 10), (std::vector<uint32_t>{}));
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), hits + 1);

  // With all, the unreferenced one joins; forgetting it takes only it.
  bp_cluster_cache_index_learn(x, b.get(), 1, 1, true);
  EXPECT_EQ(lookup(x, nullptr, 10), (std::vector<uint32_t>{2}));
  bp_cluster_cache_index_forget_unreferenced(x, b.get());
  EXPECT_EQ(lookup(x, nullptr, 10), (std::vector<uint32_t>{}));
  EXPECT_EQ(bp_cluster_cache_index_count(x), model.size());

  // A range past the end stops at the last blocklet.
  bp_cluster_cache_index_learn(x, a.get(), 2, 50, false);
  EXPECT_EQ(bp_cluster_cache_index_count(x), model.size());

  bp_cluster_cache_index_forget_all(x, a.get());
  EXPECT_EQ(lookup(x, nullptr, 7), (std::vector<uint32_t>{2}));
  EXPECT_EQ(lookup(x, nullptr, 8), (std::vector<uint32_t>{}));
  EXPECT_EQ(bp_cluster_cache_index_count(x), 2u);
  EXPECT_FALSE(bp_cluster_cache_index_is_full(x));
  bp_cluster_cache_index_destroy(x);
}

TEST(BpClusterCacheIndex, LimitLeavesTheRestUnindexedAndLogsOnce) {
  cluster_world w;
  const uint64_t per = bp_cluster_blocklets_capacity(w.settings, w.states);
  bp_cluster_cache_index_t *x = make(w, 1);
  EXPECT_EQ(bp_cluster_cache_index_limit(x), per);
  EXPECT_EQ(bp_cluster_cache_index_memory(x),
            bp_blocklet_map_memory_for(per) + 48);
  EXPECT_LE(bp_cluster_cache_index_memory(x), bp_cluster_cache_index_cluster_memory(w.settings, w.states) + 48);
  std::vector<std::pair<uint64_t, uint32_t>> many;
  for (uint64_t i = 0; i < per; i++) many.push_back({1000 + i * 0x9E3779B97F4A7C15ull, 1});
  header_ptr a = header(w, 3, many);
  header_ptr b = header(w, 4, {{1, 1}, {2, 1}});
  bp_cluster_cache_index_learn_all(x, a.get(), false);
  EXPECT_FALSE(bp_cluster_cache_index_is_full(x));
  bp_cluster_cache_index_learn_all(x, b.get(), false);
  bp_cluster_cache_index_learn_all(x, b.get(), false);
  EXPECT_TRUE(bp_cluster_cache_index_is_full(x));
  EXPECT_EQ(w.log.count("Cluster cache index is full."), 1u);
  EXPECT_EQ(bp_cluster_cache_index_count(x), per);
  EXPECT_EQ(lookup(x, nullptr, 1), (std::vector<uint32_t>{}));
  EXPECT_EQ(lookup(x, nullptr, many.back().first), (std::vector<uint32_t>{3}));

  // Resizing below what is held keeps the limit at the count.
  ASSERT_EQ(bp_cluster_cache_index_resize(x, w.settings, w.states, 0), nullptr);
  EXPECT_EQ(bp_cluster_cache_index_limit(x), per);
  EXPECT_EQ(lookup(x, nullptr, many.front().first), (std::vector<uint32_t>{3}));
  ASSERT_EQ(bp_cluster_cache_index_resize(x, w.settings, w.states, 2), nullptr);
  EXPECT_EQ(bp_cluster_cache_index_limit(x), 2 * per);
  bp_cluster_cache_index_learn_all(x, b.get(), false);
  EXPECT_EQ(lookup(x, nullptr, 2), (std::vector<uint32_t>{4}));
  EXPECT_EQ(bp_cluster_cache_index_count(x), per + 2);
  EXPECT_TRUE(bp_cluster_cache_index_is_full(x));  // stays set
  bp_cluster_cache_index_destroy(x);
}

}  // namespace
