// The engine table's cluster-cache members called against a real cache:
// the lazy open behind them, the highest cluster and table they answer,
// the memory report words they add to (and the index's words they leave
// alone), and a run-time shrink through update_size.
#include <gtest/gtest.h>

#include <random>

#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string text(error_stack_t *e) { return cache_test_text(e); }

TEST(ClusterCacheEngineTable, MembersAnswerFromTheCache) {
  ASSERT_TRUE(kStarted);
  const bp_vuridodid_engine_t *t = bp_engine_table();
  ASSERT_NE(t->cluster_cache_get_table, nullptr);
  ASSERT_NE(t->cluster_cache_get_highest_cluster, nullptr);
  ASSERT_NE(t->cluster_cache_queue_pending, nullptr);
  ASSERT_NE(t->cluster_cache_update_size, nullptr);
  ASSERT_NE(t->cluster_cache_get_statistics, nullptr);

  cluster_world w;
  bp_scratch_dir dir;
  const std::string folder = dir.path() + "/";
  cache_test_prepare(&w, folder, 8, 2);
  const uint64_t footprint = bp_cluster_footprint(w.settings, w.states);
  bp_cluster_cache_t *cache = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_create(&cache, w.log.log(), w.statistics, w.states, folder.c_str(), w.settings, false)), "");

  // Not open yet: the members open it as the direct calls would.
  EXPECT_FALSE(t->cluster_cache_queue_pending(cache));
  EXPECT_EQ(t->cluster_cache_get_highest_cluster(cache), 0u);
  EXPECT_TRUE(bp_cluster_cache_is_open(cache));
  bp_cluster_table_t *table = t->cluster_cache_get_table(cache);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, bp_cluster_cache_get_table(cache, nullptr));

  std::mt19937 r(7);
  for (uint32_t n = 1; n <= 6; n++) {
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(text(bp_cluster_cache_check_out(cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c)), "");
    std::vector<uint8_t> d(5000);
    for (auto &b : d) b = static_cast<uint8_t>(r() % 5);
    bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    ASSERT_TRUE(bp_cluster_add_blocklet(c, w.statistics, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
    ASSERT_EQ(text(bp_cluster_cache_check_in(cache, nullptr, c)), "");
  }
  EXPECT_EQ(t->cluster_cache_get_highest_cluster(cache), 6u);
  ASSERT_EQ(text(bp_cluster_cache_flush_modified(cache, nullptr)), "");
  ASSERT_EQ(text(bp_cluster_cache_flush_queue(cache, nullptr)), "");
  EXPECT_FALSE(t->cluster_cache_queue_pending(cache));

  // The report is added to, never overwritten; the index's words stay.
  bp_memory_report_t record{};
  for (uint64_t &word : record.word) word = 1;
  t->cluster_cache_get_statistics(cache, &record);
  for (int i = 0; i <= 6; i++) EXPECT_EQ(record.word[i], 1u) << i;
  const uint64_t cached = bp_cluster_cache_get_counts(cache, nullptr, nullptr);
  EXPECT_EQ(cached, 6u);
  EXPECT_GT(record.word[BP_MEMORY_REPORT_CLUSTER_POOL], 1u);
  EXPECT_GE(record.word[BP_MEMORY_REPORT_CLUSTER_HEADERS], 1 + cached * footprint);
  EXPECT_LE(record.word[BP_MEMORY_REPORT_CLUSTER_HEADERS], 1 + 2 * 8 * footprint);
  EXPECT_GE(record.word[BP_MEMORY_REPORT_CLUSTER_BODIES], 1 + bp_cluster_cache_body_bytes(cache));
  // Flushed: nothing queued; what stays is written bodies' buffers kept as
  // spares, each a whole body's.
  EXPECT_EQ((record.word[BP_MEMORY_REPORT_CLUSTER_QUEUE] - 1) % bp_cluster_body_capacity(w.settings), 0u);
  EXPECT_GT(record.word[BP_MEMORY_REPORT_CLUSTER_HEADER_LOG], 1u);
  bp_memory_report_t twice = record;
  t->cluster_cache_get_statistics(cache, &twice);
  EXPECT_EQ(twice.word[BP_MEMORY_REPORT_CLUSTER_POOL] - 1, 2 * (record.word[BP_MEMORY_REPORT_CLUSTER_POOL] - 1));

  // A smaller header budget shrinks the cache through the member.
  bp_settings_set(w.settings, BP_SETTING_CLUSTER_HEADER_CACHE_SIZE, static_cast<int64_t>(footprint * 3));
  ASSERT_EQ(text(t->cluster_cache_update_size(cache, nullptr)), "");
  EXPECT_EQ(bp_cluster_cache_get_counts(cache, nullptr, nullptr), 3u);
  bp_memory_report_t shrunk{};
  t->cluster_cache_get_statistics(cache, &shrunk);
  EXPECT_LT(shrunk.word[BP_MEMORY_REPORT_CLUSTER_HEADERS], record.word[BP_MEMORY_REPORT_CLUSTER_HEADERS] - 1);
  EXPECT_EQ(text(bp_cluster_cache_close(cache, w.log.log())), "");
}

}  // namespace
