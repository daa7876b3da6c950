// Compaction of one cluster over a real index, cluster cache and view,
// against a model of which stored blocklets are still referenced: the
// unreferenced ones leave the body and the index, the referenced ones stay
// indexed and read back equal; the refusals change nothing.
#include "vuridodid/lib/engine/ops/bp_compact_cluster.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/match/matcher_test_util.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

namespace {

const bool kStarted = bp_test_start_library();

struct blocklet {
  std::vector<uint8_t> d;
  bp_blocklet_hash_t h;
  uint32_t x;
  bool referenced;
};

// Stores n random blocklets and drops the only reference of every one the
// mask picks; the store's bodies are written before and after.
std::vector<blocklet> fill(matcher_store &s, std::mt19937_64 &rng, int n, uint32_t drop_one_in) {
  std::vector<blocklet> out;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> d(200 + rng() % (n > 20 ? 16000 : 3000));
    for (auto &b : d) b = static_cast<uint8_t>(rng());
    const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    const uint32_t x = s.store(d, h);
    out.push_back({d, h, x, rng() % drop_one_in != 0});
  }
  s.commit();
  for (const blocklet &b : out) {
    if (b.referenced) continue;
    bp_cluster_t *c = nullptr;
    EXPECT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, b.x, 0, &c)), "");
    const int64_t k = bp_cluster_find_blocklet(c, &b.h);
    EXPECT_GE(k, 0);
    EXPECT_EQ(bp_cluster_decrement_reference_count(nullptr, c, s.w.statistics, static_cast<uint32_t>(k), 1, nullptr),
              0u);
    s.give_back(&c);
  }
  s.commit();
  return out;
}

bool indexed(matcher_store &s, const blocklet &b) {
  bp_cycle_lock_t lock{};
  const matcher_unlock unlock_on_exit{s.index, &lock};
  bp_index_lock_cycle(s.index, nullptr, b.h.bytes, &lock);
  bool found = false;
  EXPECT_EQ(matcher_text(bp_blocklet_matcher_find_hash(s.vd, s.view(), nullptr, b.x, &b.h, &lock, &found)), "");
  bp_index_unlock_cycle(s.index, nullptr, &lock);
  return found;
}

// Every blocklet as the model says: referenced ones indexed and equal,
// the rest gone from the index and from their cluster's table.
void check(matcher_store &s, const std::vector<blocklet> &all, bool compacted) {
  for (const blocklet &b : all) {
    SCOPED_TRACE(b.x);
    EXPECT_EQ(indexed(s, b), b.referenced || !compacted);
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, b.x, 0, &c)), "");
    const int64_t k = bp_cluster_find_blocklet(c, &b.h);
    if (b.referenced) {
      ASSERT_GE(k, 0);
      EXPECT_TRUE(s.read(c, static_cast<uint32_t>(k)) == b.d);
    } else {
      EXPECT_EQ(k < 0, compacted);
    }
    s.give_back(&c);
  }
}

TEST(CompactCluster, DropsTheUnreferencedFromBodyAndIndexKeepsTheRest) {
  ASSERT_TRUE(kStarted);
  matcher_store s;
  std::mt19937_64 rng(66);
  const std::vector<blocklet> all = fill(s, rng, 160, 2);
  std::map<uint32_t, uint64_t> dropped;  // cluster -> bytes of data it should give back
  for (const blocklet &b : all) dropped[b.x] += b.referenced ? 0 : b.d.size();
  ASSERT_GT(dropped.size(), 1u);
  check(s, all, false);
  for (const auto &[x, bytes] : dropped) {
    SCOPED_TRACE(x);
    uint64_t reclaimed = 99;
    ASSERT_EQ(matcher_text(bp_compact_cluster(s.vd, s.view(), x, &reclaimed, nullptr)), "");
    if (bytes == 0) {
      EXPECT_EQ(reclaimed, 0u);
    } else {
      EXPECT_GE(reclaimed, bytes);  // random data do not compress
    }
    // A second pass finds nothing left to give back.
    ASSERT_EQ(matcher_text(bp_compact_cluster(s.vd, s.view(), x, &reclaimed, nullptr)), "");
    EXPECT_EQ(reclaimed, 0u);
  }
  s.commit();
  check(s, all, true);
}

// What leaves a cluster alone: compaction switched off (code 17), a
// number no cluster has, a cluster another holder has checked out.
TEST(CompactCluster, RefusalsChangeNothing) {
  ASSERT_TRUE(kStarted);
  struct {
    const char *name;
    int code;
  } const cases[] = {{"disabled", 17}, {"missing", 0}, {"busy", 0}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    matcher_store s;
    std::mt19937_64 rng(7);
    const std::vector<blocklet> all = fill(s, rng, 12, 2);
    const uint32_t x = all[0].x;
    uint32_t number = x;
    bp_cluster_t *held = nullptr;
    if (std::string(t.name) == "disabled") bp_states_set(s.w.states, BP_STATES_COMPACT_DISABLED, 1);
    if (std::string(t.name) == "missing") number = 100000;
    if (std::string(t.name) == "busy") {
      ASSERT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, x, 0, &held)), "");
    }
    uint64_t reclaimed = 99;
    error_stack_t *e = bp_compact_cluster(s.vd, s.view(), number, &reclaimed, nullptr);
    EXPECT_EQ(es_code_or_zero(e), t.code);
    es_free(e);
    EXPECT_EQ(reclaimed, 0u);
    s.give_back(&held);
    bp_states_set(s.w.states, BP_STATES_COMPACT_DISABLED, 0);
    check(s, all, false);
  }
}

}  // namespace
