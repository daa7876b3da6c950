// Cluster iterators against std containers: array walks with the cluster
// count at creation, table walks against a std::map of flags over several
// runs of the real cluster table, the header-log forms over a real header
// log, and the recovery form over a master journal with and without a
// crash left behind, and over a cache whose holes it passes over.
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "vuridodid/engine/cluster/header_log_test_util.h"
#include "vuridodid/engine/cluster/cache_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/engine/state/master_journal_test_util.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string text(error_stack_t *e) { return cluster_test_text(e); }

array_t *array_of(const std::vector<uint32_t> &v) {
  array_t *a = array_new(sizeof(uint32_t));
  if (!v.empty()) array_append_n(a, v.data(), v.size());
  return a;
}

// Every cluster the walk gives, then two more calls past the end.
std::vector<uint32_t> walk(bp_cluster_iterator_t *it) {
  std::vector<uint32_t> out;
  for (;;) {
    uint32_t c = 99;
    EXPECT_EQ(text(bp_cluster_iterator_next(it, &c)), "");
    if (c == 0) break;
    out.push_back(c);
    if (out.size() > 1000000) break;
  }
  for (int i = 0; i < 2; ++i) {
    uint32_t c = 99;
    EXPECT_EQ(text(bp_cluster_iterator_next(it, &c)), "");
    EXPECT_EQ(c, 0u) << "past the end";
  }
  return out;
}

TEST(BpClusterIterator, ArrayWalksStopAtTheCountAtCreation) {
  struct {
    std::vector<uint32_t> clusters;
    uint32_t cluster_count;
    std::vector<uint32_t> walked;
  } cases[] = {
      {{5, 9, 7}, 10, {5, 9, 7}},
      {{5, 9, 7}, 9, {5, 9, 7}},
      {{5, 9, 7}, 8, {5}},  // 7 is never given: 9 ended the walk
      {{}, 10, {}},
      {{12}, 0, {}},
      {{3, 0, 4}, 10, {3}},  // 0 is the end
  };
  for (const auto &c : cases) {
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_array(c.cluster_count, array_of(c.clusters));
    ASSERT_NE(it, nullptr);
    bp_cluster_iterator_check(it, CHECK_DEEP);
    EXPECT_FALSE(bp_cluster_iterator_is_header_log(it));
    uint32_t count = 99;
    EXPECT_EQ(text(bp_cluster_iterator_count(it, &count)), "");
    EXPECT_EQ(count, c.clusters.size());
    EXPECT_EQ(walk(it), c.walked) << c.cluster_count;
    // The count stays the array's length after a walk that stopped early.
    EXPECT_EQ(text(bp_cluster_iterator_count(it, &count)), "");
    EXPECT_EQ(count, c.clusters.size());
    bp_cluster_iterator_destroy(it);
  }
}

TEST(BpClusterIterator, RandomArraysAgreeWithAVectorModel) {
  std::mt19937 rng(66);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint32_t> v(rng() % 50);
    for (uint32_t &c : v) c = 1 + rng() % 1000;
    uint32_t limit = rng() % 1100;
    std::vector<uint32_t> model;
    for (uint32_t c : v) {
      if (c > limit) break;
      model.push_back(c);
    }
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_array(limit, array_of(v));
    EXPECT_EQ(walk(it), model);
    bp_cluster_iterator_destroy(it);
  }
}

TEST(BpClusterIterator, MisuseIsAnAssertion) {
  core_capture capture;
  array_t *wide = array_new(sizeof(uint64_t));
  EXPECT_EQ(bp_cluster_iterator_create_array(10, wide), nullptr);
  EXPECT_TRUE(capture.asserted("Not an array of cluster numbers."));
  array_free(wide);  // still the caller's

  bp_cluster_iterator_t *it = bp_cluster_iterator_create_array(10, array_of({1}));
  capture.clear();
  EXPECT_EQ(text(bp_cluster_iterator_count(it, nullptr)), "");
  EXPECT_TRUE(capture.asserted("Count pointer is NULL"));
  bp_cluster_iterator_check(nullptr, CHECK_QUICK);
  EXPECT_TRUE(capture.asserted("Cluster_Iterator is NULL."));
  bp_cluster_iterator_destroy(it);
}

TEST(BpClusterIterator, TableWalksAgreeWithAMapModel) {
  const uint32_t R = 3968;  // clusters per run at the default record size
  bp_scratch_dir dir;
  cluster_world w;
  w.set(BP_SETTING_CLUSTER_TABLE_CACHE_SIZE, 2 * (R / 8));  // two runs cached of three
  bp_cluster_table_t *t = nullptr;
  ASSERT_EQ(text(bp_cluster_table_open(&t, w.statistics, w.log.log(), dir.path().c_str(), w.settings, w.states, false, 0)), "");
  const uint32_t top = 3 * R;
  std::map<uint32_t, uint8_t> model;
  for (uint32_t c = 1; c <= top; ++c) {
    ASSERT_EQ(text(bp_cluster_table_set_flags(t, c, 0, 0x3F, BP_CLUSTER_TABLE_QUIET)), "");
    model[c] = 0;
  }
  std::mt19937 rng(66);
  for (int i = 0; i < 3000; ++i) {
    uint32_t c = 1 + rng() % top;
    uint8_t bit = static_cast<uint8_t>(1u << (rng() % 6));
    ASSERT_EQ(text(bp_cluster_table_set_flag(t, c, bit, true, BP_CLUSTER_TABLE_QUIET)), "");
    model[c] |= bit;
  }
  for (uint8_t mask : {1, 2, 16 | 32, 0x3F, 4}) {
    std::vector<uint32_t> expected;
    for (const auto &[c, flags] : model)
      if ((flags & mask) != 0) expected.push_back(c);
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_table(t, mask);
    bp_cluster_iterator_check(it, CHECK_DEEP);
    EXPECT_FALSE(bp_cluster_iterator_is_header_log(it));
    uint32_t count = 0;
    EXPECT_EQ(text(bp_cluster_iterator_count(it, &count)), "");
    EXPECT_EQ(count, expected.size()) << int(mask);
    EXPECT_EQ(walk(it), expected) << int(mask);
    bp_cluster_iterator_destroy(it);
  }
  EXPECT_EQ(text(bp_cluster_table_close(t)), "");
}

// A flushed header log with clusters 2, 6, 9 and 2 again logged in that
// order, so 2's first entry is dead.
struct logged {
  cluster_world w;
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  bp_cluster_header_log_t *chl = nullptr;
  logged() {
    EXPECT_EQ(text(bp_cluster_header_log_open(nullptr, w.log.log(), w.settings, w.states, w.statistics, folder.c_str(), &chl)), "");
    uint64_t version = 0;
    for (const std::vector<uint32_t> &batch : {std::vector<uint32_t>{2, 6}, {9}, {2}}) {
      std::vector<std::vector<uint8_t>> buffers;
      for (uint32_t c : batch) buffers.push_back(header_log_buffer(&w, c, ++version));
      EXPECT_EQ(text(header_log_append(chl, &buffers, batch)), "");
    }
    EXPECT_EQ(text(bp_cluster_header_log_flush(chl, false)), "");
  }
  ~logged() { EXPECT_EQ(text(bp_cluster_header_log_close(chl)), ""); }
};

TEST(BpClusterIterator, HeaderLogWalksGoInLogOrder) {
  logged l;
  struct {
    uint32_t cluster_count;
    bool include_all;
    bool is_header_log;
    uint32_t count;
    std::vector<uint32_t> walked;
  } cases[] = {
      {9, false, true, 9, {6, 9, 2}},
      {9, true, false, 9, {6, 9, 2, 1, 3, 4, 5, 7, 8}},
      {12, true, false, 12, {6, 9, 2, 1, 3, 4, 5, 7, 8, 10, 11, 12}},
  };
  for (const auto &c : cases) {
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_header_log(l.chl, c.cluster_count, c.include_all);
    bp_cluster_iterator_check(it, CHECK_DEEP);
    EXPECT_EQ(bp_cluster_iterator_is_header_log(it), c.is_header_log);
    uint32_t count = 0;
    EXPECT_EQ(text(bp_cluster_iterator_count(it, &count)), "");
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(walk(it), c.walked) << c.cluster_count << c.include_all;
    bp_cluster_iterator_destroy(it);
  }
}

TEST(BpClusterIterator, RecoveryTakesTheOpenClustersOrTheWholeLog) {
  logged l;
  {
    // A clean set: nothing to recheck.
    master_world m;
    bp_master_journal_t *master = nullptr;
    ASSERT_EQ(text(m.open(&master)), "");
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_recovery(nullptr, l.chl, 9, master);
    EXPECT_FALSE(bp_cluster_iterator_is_header_log(it));
    EXPECT_EQ(walk(it), std::vector<uint32_t>{});
    bp_cluster_iterator_destroy(it);
    EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
  }
  {
    // Two journals a crash left behind: their opens, sorted, each once.
    master_world m;
    m.write_journal("0000.dat", {9, 4, 9});
    m.write_journal("0001.dat", {4, 12, 1});
    bp_master_journal_t *master = nullptr;
    ASSERT_EQ(text(m.open(&master)), "");
    ASSERT_FALSE(bp_master_journal_is_dirty(master));
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_recovery(nullptr, l.chl, 20, master);
    EXPECT_FALSE(bp_cluster_iterator_is_header_log(it));
    uint32_t count = 0;
    EXPECT_EQ(text(bp_cluster_iterator_count(it, &count)), "");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(walk(it), (std::vector<uint32_t>{1, 4, 9, 12}));
    bp_cluster_iterator_destroy(it);
    EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
  }
  {
    // The journal directory was lost: the pending lists cannot be trusted.
    master_world m(false);
    bp_master_journal_t *master = nullptr;
    ASSERT_EQ(text(m.open(&master)), "");
    ASSERT_TRUE(bp_master_journal_is_dirty(master));
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_recovery(nullptr, l.chl, 9, master);
    EXPECT_TRUE(bp_cluster_iterator_is_header_log(it));
    EXPECT_EQ(walk(it), (std::vector<uint32_t>{6, 9, 2}));
    bp_cluster_iterator_destroy(it);
    EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
  }
}

// 2 was handed out and never written (a hole after the reopen) and 5 was
// never handed out: with the cache, only 1, 3 and 4 are walked.
TEST(BpClusterIterator, RecoveryPassesOverTheCachesHoles) {
  cache_repo r(16, 4);
  r.written_without_2(4);
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(r.cache, nullptr);
  ASSERT_NE(chl, nullptr);
  master_world m;
  m.write_journal("0000.dat", {3, 2, 1});
  m.write_journal("0001.dat", {4, 2, 5});
  bp_master_journal_t *master = nullptr;
  ASSERT_EQ(text(m.open(&master)), "");
  bp_cluster_iterator_t *it = bp_cluster_iterator_create_recovery(r.cache, chl, 5, master);
  EXPECT_EQ(walk(it), (std::vector<uint32_t>{1, 3, 4}));
  bp_cluster_iterator_destroy(it);
  EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
}

}  // namespace
