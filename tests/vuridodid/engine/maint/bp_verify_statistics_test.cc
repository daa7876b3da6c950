// Statistics verification: the reconciliation against a model of its rule
// (std containers over random counters), the per-cluster contributions of
// blocklets in every state, and the Statistics pass on a real store, whose
// corrected counters agree with an independent recount in Python from the
// store's files (store_recount.py: the header log's newest images, the
// BLOB headers of the sub-trees and the files' sizes).
#include "vuridodid/lib/engine/maint/bp_verify_statistics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/ops/delete_test_util.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"

namespace {

const bool kStarted = bp_test_start_library();

std::vector<uint32_t> reconciled_ids() {
  uint32_t n = 0;
  const uint32_t *ids = bp_verify_reconciled_statistics(&n);
  return std::vector<uint32_t>(ids, ids + n);
}

TEST(VerifyStatistics, TheReconciledCounters) {
  const std::vector<uint32_t> ids = reconciled_ids();
  ASSERT_EQ(ids.size(), 285u);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 285u);
  EXPECT_EQ(ids[0], uint32_t{BP_STAT_INPUT_BYTES});
  EXPECT_EQ(ids[27], uint32_t{BP_STAT_DISK});
  EXPECT_EQ(ids[33], uint32_t{BP_STAT_FRAGMENTATION});
  EXPECT_EQ(ids[284], uint32_t{BP_STAT_BLOB_SIZE} + 21);
}

// computed = max0(computed) + max0(live) - max0(snapshot), clipped at 0;
// the live counters take the computed ones only when one differs, and no
// other counter moves.
TEST(VerifyStatistics, ReconciliationAgainstItsModel) {
  const std::vector<uint32_t> ids = reconciled_ids();
  const std::set<uint32_t> reconciled(ids.begin(), ids.end());
  std::mt19937_64 rng(222);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bp_statistics_t *snapshot = nullptr, *live = nullptr, *computed = nullptr;
    bp_statistics_create(&snapshot);
    bp_statistics_create(&live);
    bp_statistics_create(&computed);
    std::map<uint32_t, int64_t> s, l, c;
    // Round 0: every counter agrees (nothing changes); else a few differ,
    // some by a store during the run (live moved as far as snapshot to
    // computed), some below 0.
    for (uint32_t id = 0; id < BP_STAT_COUNT; ++id) {
      const int64_t base = static_cast<int64_t>(rng() % 1000);
      s[id] = l[id] = c[id] = base;
      if (round > 0 && rng() % 4 == 0) {
        switch (rng() % 4) {
          case 0: c[id] = base + static_cast<int64_t>(rng() % 50); break;
          case 1: l[id] = base + 7; c[id] = base; break;  // a store during the run
          case 2: c[id] = base / 2; break;
          default: s[id] = base + 2000; break;  // would go below 0
        }
      }
      bp_statistics_set(snapshot, nullptr, id, s[id]);
      bp_statistics_set(live, nullptr, id, l[id]);
      bp_statistics_set(computed, nullptr, id, c[id]);
    }
    std::map<uint32_t, int64_t> want_live = l;
    uint64_t want_wrong = 0;
    std::map<uint32_t, int64_t> derived;
    for (uint32_t id : ids) derived[id] = std::max<int64_t>(0, c[id] + l[id] - s[id]);
    for (uint32_t id : ids) want_wrong += derived[id] != l[id] ? 1 : 0;
    if (want_wrong > 0)
      for (uint32_t id : ids) want_live[id] = derived[id];
    EXPECT_EQ(bp_verify_reconcile_statistics(nullptr, snapshot, live, computed), want_wrong);
    if (round == 0) {
      EXPECT_EQ(want_wrong, 0u);
    }
    for (uint32_t id = 0; id < BP_STAT_COUNT; ++id) {
      EXPECT_EQ(bp_statistics_get(live, id), want_live[id]) << "statistic " << id;
      if (reconciled.count(id) == 0) {
        EXPECT_EQ(bp_statistics_get(computed, id), c[id]) << "statistic " << id;
      }
    }
    bp_statistics_destroy(snapshot);
    bp_statistics_destroy(live);
    bp_statistics_destroy(computed);
  }
}

// One cluster's contribution for blocklets in every state.
TEST(VerifyStatistics, ClusterContributions) {
  ASSERT_TRUE(kStarted);
  cluster_world w;
  w.set(BP_SETTING_BLOCKLET_TENURE_THRESHOLD, 4);
  bp_cluster_t *c = bp_cluster_init(9, true, w.settings, w.states);
  struct {
    uint32_t length, count, flags;
  } const blocklets[] = {
      {100, 0, 0},                                   // unreferenced: deleted
      {200, 4, BP_CLUSTER_BLOCKLET_META_DATA},       // at tenure: data and tenure, not filtered
      {300, 2, BP_CLUSTER_BLOCKLET_META_DATA},       // filtered twice
      {400, 1, BP_CLUSTER_BLOCKLET_DUPLICATED},      // a copy elsewhere
      {500, 3, BP_CLUSTER_BLOCKLET_BUDGET_LIMITED},  // limited
  };
  std::mt19937_64 rng(5);
  for (const auto &b : blocklets) {
    std::vector<uint8_t> d(b.length);
    for (auto &x : d) x = static_cast<uint8_t>(rng());
    const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, b.flags, b.count,
                                        nullptr));
  }
  bp_cluster_set_stored_length(c, 4096);
  bp_statistics_t *s = nullptr;
  bp_statistics_create(&s);
  bp_verify_add_cluster_statistics(c, nullptr, w.settings, s);
  // Random data does not compress: every element is its data and 4 bytes.
  const std::map<uint32_t, int64_t> want = {
      {BP_STAT_DELETED_BLOCKLETS, 1},      {BP_STAT_DELETED_BYTES, 104},      {BP_STAT_DELETED_CLUSTERS, 1},
      {BP_STAT_TENURE_BLOCKLETS, 1},       {BP_STAT_TENURE_BYTES, 200},       {BP_STAT_FILTERED_BLOCKLETS, 2},
      {BP_STAT_FILTERED_BYTES, 600},       {BP_STAT_DUPLICATE_BLOCKLETS, 1},  {BP_STAT_DUPLICATE_BYTES, 400},
      {BP_STAT_DATA_BLOCKLETS, 4},         {BP_STAT_DATA_BYTES, 1400},        {BP_STAT_BUDGET_LIMITED_BLOCKLETS, 1},
      {BP_STAT_BUDGET_LIMITED_BYTES, 500}, {BP_STAT_DISK, 4096},
      {BP_STAT_SERIALISED_PRE_DATA_BYTES, 1416}, {BP_STAT_SERIALISED_POST_DATA_BYTES, 1416},
  };
  for (uint32_t id = 0; id < BP_STAT_COUNT; ++id) {
    const auto it = want.find(id);
    EXPECT_EQ(bp_statistics_get(s, id), it == want.end() ? 0 : it->second) << "statistic " << id;
  }
  bp_statistics_destroy(s);
  bp_cluster_destroy(c);
}

std::map<uint32_t, int64_t> python_recount(const std::string &root, const cluster_world &w, uint64_t tag_width) {
  auto g = [&](uint32_t id) { return std::to_string(bp_settings_get(w.settings, id)); };
  const std::string here = __FILE__;
  std::string command = "python3 " + here.substr(0, here.rfind('/') + 1) + "store_recount.py " + root +
                        " entry=" + std::to_string(bp_cluster_header_log_entry_size(w.settings, w.states)) +
                        " files=" + g(BP_SETTING_CLUSTER_HEADER_FILE_COUNT) +
                        " run=" + g(BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN) +
                        " max=" + g(BP_SETTING_MAXIMUM_BLOCKLET_LENGTH) + " mean=" + g(BP_SETTING_MEAN_BLOCKLET_LENGTH) +
                        " body=" + g(BP_SETTING_CLUSTER_BODY_SIZE) + " compression=" + g(BP_SETTING_COMPRESSION_FUNCTION) +
                        " round=" + g(BP_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE) + " hash=16" +
                        " tenure=" + std::to_string(bp_cluster_header_tenure_threshold(w.settings)) +
                        " blob_tenure=" + g(BP_SETTING_BLOB_TENURE_THRESHOLD) + " tag=" + std::to_string(tag_width) +
                        " settings=" + std::to_string(bp_settings_serialised_size(w.settings));
  bool ok = false;
  const std::string out = bp_test_run(command + " 2>&1", &ok);
  EXPECT_TRUE(ok) << out;
  std::map<uint32_t, int64_t> values;
  std::istringstream lines(out);
  std::string word;
  uint32_t id = 0;
  long long value = 0;
  while (lines >> word >> id >> value)
    if (word == "stat") values[id] = value;
  return values;
}

// Stores, partial and whole deletes (reclaim deferred, so unreferenced
// blocklets stay), then the live counters damaged; the pass puts them
// right, and a recount from the closed store's files agrees.
TEST(VerifyStatistics, PassAgreesWithAnIndependentRecount) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/";
  delete_world w(root, 30, 222);
  w.open();
  for (int i = 0; i < 10; ++i) w.put(1 + static_cast<uint32_t>(w.rng() % 6), 1 + static_cast<uint32_t>(w.rng() % 3));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(w.remove(w.rng() % w.blobs.size(), 0, true), "");
  for (size_t i = 0; i < w.blobs.size(); ++i)
    if (w.blobs[i].references > 1) {
      ASSERT_EQ(w.remove(i, 1, true), "");
      break;
    }
  // Reopened, so that the files hold what the pass sees (a close drops
  // the journals and appends to the header log).
  w.close();
  w.open();
  bp_statistics_t *live = w.s.world().statistics;
  const int64_t data_bytes = bp_statistics_get(live, BP_STAT_DATA_BYTES);
  bp_statistics_set(live, nullptr, BP_STAT_DATA_BYTES, data_bytes + 12345);
  bp_statistics_set(live, nullptr, BP_STAT_INPUT_BLOBS, 0);
  bp_statistics_set(live, nullptr, BP_STAT_DELETED_CLUSTERS, 77);
  const int64_t untouched = bp_statistics_get(live, 11) + 5;
  bp_statistics_set(live, nullptr, 11, untouched);
  ASSERT_EQ(store_text(bp_verify_statistics_pass(w.s.v(), w.s.log(), w.view(), nullptr)), "");
  std::map<uint32_t, int64_t> after;
  for (uint32_t id : reconciled_ids()) after[id] = bp_statistics_get(live, id);
  EXPECT_EQ(bp_statistics_get(live, 11), untouched);
  const uint64_t tag_width = bp_blob_tree_tag_width(w.s.v()->blob_tree);
  // A second pass over sound counters changes nothing.
  ASSERT_EQ(store_text(bp_verify_statistics_pass(w.s.v(), w.s.log(), w.view(), nullptr)), "");
  for (uint32_t id : reconciled_ids()) EXPECT_EQ(bp_statistics_get(live, id), after[id]) << "statistic " << id;
  w.close();
  const std::map<uint32_t, int64_t> python = python_recount(root, w.s.world(), tag_width);
  EXPECT_GE(python.size(), 30u);
  for (const auto &[id, value] : python) EXPECT_EQ(after[id], value) << "statistic " << id;
  EXPECT_GT(after[BP_STAT_DELETED_BLOCKLETS], 0);
  EXPECT_GT(after[BP_STAT_INPUT_BLOBS], 0);
}

}  // namespace
