// The index phases over a real store (delete_world indexes every stored
// blocklet): entries pointing past the last cluster or at a cluster that
// lacks the hash are cleared and the rest kept; links the index lost are
// put back (and a pending resume stops at a cluster whose first link is
// there); an empty index is repopulated whole and a non-empty one refused;
// the candidate lists follow the flags and the skipped-dedupe rule; the
// cycle verify leaves a sound index as it is.
#include "vuridodid/lib/engine/maint/bp_verify_index.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "vuridodid/engine/ops/delete_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const bool kStarted = bp_test_start_library();

// Whether the index holds hash -> number.
bool names(delete_world &w, const bp_blocklet_hash_t &h, uint32_t number) {
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(w.s.v()->index, nullptr, h.bytes, &lock);
  bool found = false;
  EXPECT_EQ(store_text(bp_blocklet_matcher_find_hash(w.s.v(), w.view(), nullptr, number, &h, &lock, &found)), "");
  bp_index_unlock_cycle(w.s.v()->index, nullptr, &lock);
  return found;
}

void add_entry(delete_world &w, const bp_blocklet_hash_t &h, uint32_t number) {
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(w.s.v()->index, nullptr, h.bytes, &lock);
  EXPECT_EQ(store_text(bp_index_add_entry_locked(w.s.v()->index, nullptr, &lock, number, h.bytes)), "");
  bp_index_unlock_cycle(w.s.v()->index, nullptr, &lock);
}

void drop_entry(delete_world &w, const bp_blocklet_hash_t &h, uint32_t number) {
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(w.s.v()->index, nullptr, h.bytes, &lock);
  EXPECT_EQ(store_text(bp_index_delete_entry_locked(w.s.v()->index, nullptr, &lock, h.bytes, number)), "");
  bp_index_unlock_cycle(w.s.v()->index, nullptr, &lock);
}

bp_blocklet_hash_t random_hash(std::mt19937_64 &rng) {
  std::vector<uint8_t> d(64);
  for (auto &x : d) x = static_cast<uint8_t>(rng());
  return cluster_test_md5(d.data(), d.size());
}

// The stored pool blocklets.
std::vector<int> stored(const delete_world &w) {
  std::vector<int> out;
  for (size_t i = 0; i < w.blocklets.size(); ++i)
    if (w.blocklets[i].cluster != 0) out.push_back(static_cast<int>(i));
  return out;
}

void populate(delete_world &w) {
  for (int i = 0; i < 8; ++i) w.put(1 + static_cast<uint32_t>(w.rng() % 6), 1);
}

// Small cycles (some 70 entries split one), so that every cycle names
// most of the clusters; before the store opens.
void small_cycles(delete_world &w) {
  bp_settings_t *s = w.s.world().settings;
  bp_settings_set(s, BP_SETTING_INDEX_CYCLE_SIZE, 512 + 512 * 31);
  bp_settings_set(s, BP_SETTING_INDEX_MIN_SIZE, 2 * 16384);
  bp_settings_set(s, BP_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 5);
  bp_settings_set(s, BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 6);
}

// A store of a few BLOBs, open, with its sound index's entry count.
struct populated {
  explicit populated(uint64_t seed) : w(dir.path() + "/", 30, seed) {
    w.open();
    populate(w);
    sound = bp_index_get_entry_count(w.s.v()->index);
  }
  bp_scratch_dir dir;
  delete_world w;
  uint64_t sound = 0;
};

TEST(VerifyIndex, EntryLinksClearBadEntriesAndKeepTheRest) {
  ASSERT_TRUE(kStarted);
  populated p(221);
  delete_world &w = p.w;
  const uint64_t sound = p.sound;
  const uint32_t count = bp_cluster_view_get_cluster_count(w.view(), nullptr);
  const std::vector<int> kept = stored(w);
  ASSERT_FALSE(kept.empty());
  std::mt19937_64 rng(3);
  // Bad: past the last cluster; a hash no cluster holds; a stored hash
  // under a second, wrong number past the end.
  struct bad {
    bp_blocklet_hash_t h;
    uint32_t number;
  };
  std::vector<bad> bads = {{random_hash(rng), count + 1}, {random_hash(rng), count + 50}, {random_hash(rng), 1},
                           {w.blocklets[static_cast<size_t>(kept[0])].h, count + 3}};
  for (const bad &b : bads) add_entry(w, b.h, b.number);
  ASSERT_EQ(bp_index_get_entry_count(w.s.v()->index), sound + bads.size());
  EXPECT_EQ(store_text(bp_verify_index_entry_links(w.s.v(), w.s.log(), w.view(), nullptr)), "");
  EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index), sound);
  for (const bad &b : bads) EXPECT_FALSE(names(w, b.h, b.number)) << b.number;
  for (int i : kept) EXPECT_TRUE(w.indexed(w.blocklets[static_cast<size_t>(i)])) << "blocklet " << i;
  // Sound now: nothing more goes.
  EXPECT_EQ(store_text(bp_verify_index_entry_links(w.s.v(), w.s.log(), w.view(), nullptr)), "");
  EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index), sound);
  w.check(false);
  w.close();
}

// With more clusters than the header cache holds, the entry links pass
// reads each cluster's header once, not once a cycle (every cycle names
// nearly every cluster) nor once an entry; a bad entry in any window of
// clusters is still cleared.
TEST(VerifyIndex, EntryLinksReadEachClusterOnceWhateverTheCacheHolds) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/", 1600, 229);
  small_cycles(w);
  w.open();
  for (int i = 0; i < 60; ++i) w.put(25, 1);
  bp_vuridodid_t *v = w.s.v();
  const uint64_t clusters = bp_cluster_view_get_cluster_count(w.view(), nullptr);
  const uint64_t entries = bp_index_get_entry_count(v->index);
  const uint64_t cycles = bp_index_get_cycle_count(v->index);
  ASSERT_GT(clusters, 4u);
  // Else the count below could not tell the two walks apart.
  ASSERT_GT(entries, 2 * cycles * clusters) << clusters << " clusters, " << cycles << " cycles";
  bp_settings_set(v->settings, BP_SETTING_CLUSTER_HEADER_CACHE_SIZE,
                  static_cast<int64_t>(2 * bp_cluster_footprint(v->settings, v->states)));
  ASSERT_EQ(store_text(bp_cluster_cache_update_size(v->cluster_cache, nullptr)), "");
  ASSERT_LE(bp_cluster_cache_capacity(v->cluster_cache), 2u);
  std::mt19937_64 rng(5);
  const std::vector<int> kept = stored(w);
  ASSERT_FALSE(kept.empty());
  const bp_blocklet_hash_t last = w.blocklets[static_cast<size_t>(kept.back())].h;
  const std::vector<std::pair<bp_blocklet_hash_t, uint32_t>> bads = {
      {random_hash(rng), 1}, {random_hash(rng), static_cast<uint32_t>(clusters)},
      {random_hash(rng), static_cast<uint32_t>(clusters / 2)}, {last, static_cast<uint32_t>(clusters + 7)}};
  for (const auto &b : bads) add_entry(w, b.first, b.second);
  bp_statistics_t *statistics = w.s.world().statistics;
  const int64_t before = bp_statistics_get(statistics, BP_STAT_CLUSTER_HEADER_READ_COUNT);
  EXPECT_EQ(store_text(bp_verify_index_entry_links(v, w.s.log(), w.view(), nullptr)), "");
  const int64_t reads = bp_statistics_get(statistics, BP_STAT_CLUSTER_HEADER_READ_COUNT) - before;
  EXPECT_LE(static_cast<uint64_t>(reads), clusters) << entries << " entries, " << cycles << " cycles";
  EXPECT_EQ(bp_index_get_entry_count(v->index), entries);
  for (const auto &b : bads) EXPECT_FALSE(names(w, b.first, b.second)) << b.second;
  w.check(false);
  w.close();
}

// The links pass checks a window of clusters a cycle at a time: over an
// index of many small cycles, links lost from several clusters and cycles
// all come back, and nothing else is added; in one window, and in windows
// of a few dozen blocklets that end inside clusters' runs.
TEST(VerifyIndex, HeaderLinksPutBackLinksLostAcrossCycles) {
  ASSERT_TRUE(kStarted);
  const uint64_t whole = bp_verify_link_window;
  for (uint64_t window : {whole, uint64_t{37}}) {
    SCOPED_TRACE(window);
    bp_verify_link_window = window;
    bp_scratch_dir dir;
    delete_world w(dir.path() + "/", 600, 233);
    small_cycles(w);
    w.open();
    for (int i = 0; i < 60; ++i) w.put(1 + static_cast<uint32_t>(w.rng() % 25), 1);
    bp_vuridodid_t *v = w.s.v();
    const uint64_t entries = bp_index_get_entry_count(v->index);
    ASSERT_GT(bp_index_get_cycle_count(v->index), 4u);
    const std::vector<int> kept = stored(w);
    ASSERT_GT(kept.size(), 40u);
    std::vector<const delete_blocklet *> lost;
    for (size_t i = 0; i < kept.size(); i += kept.size() / 7)
      lost.push_back(&w.blocklets[static_cast<size_t>(kept[i])]);
    for (const delete_blocklet *b : lost) drop_entry(w, b->h, b->cluster);
    ASSERT_EQ(bp_index_get_entry_count(v->index), entries - lost.size());
    EXPECT_EQ(store_text(bp_verify_cluster_header_links(v, w.s.log(), w.view(), nullptr)), "");
    for (const delete_blocklet *b : lost) EXPECT_TRUE(names(w, b->h, b->cluster)) << "cluster " << b->cluster;
    EXPECT_EQ(bp_index_get_entry_count(v->index), entries);
    w.check(false);
    w.close();
  }
  bp_verify_link_window = whole;
}

TEST(VerifyIndex, HeaderLinksPutBackWhatTheIndexLost) {
  ASSERT_TRUE(kStarted);
  struct {
    bool resume_pending;  // BP_STATES_REPOPULATE_INDEX_CLUSTER set
    bool first_kept;      // the cluster's first candidate still indexed
    bool restored;        // the dropped links come back
  } const cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
  for (const auto &t : cases) {
    SCOPED_TRACE(std::string(t.resume_pending ? "resume pending" : "no resume") +
                 (t.first_kept ? ", first link kept" : ", first link dropped"));
    populated p(77);
    delete_world &w = p.w;
    const uint64_t sound = p.sound;
    // Every stored blocklet's link dropped, or all but the cluster's first.
    std::vector<int> dropped;
    for (int i : stored(w)) {
      const delete_blocklet &b = w.blocklets[static_cast<size_t>(i)];
      bp_cluster_t *c = nullptr;
      ASSERT_EQ(store_text(bp_cluster_view_check_out(w.view(), nullptr, b.cluster, 0, &c)), "");
      const bool first = bp_cluster_find_blocklet(c, &b.h) == 0;
      ASSERT_EQ(store_text(bp_cluster_view_check_in(w.view(), nullptr, c)), "");
      if (first && t.first_kept) continue;
      drop_entry(w, b.h, b.cluster);
      dropped.push_back(i);
    }
    ASSERT_FALSE(dropped.empty());
    bp_states_set(w.s.world().states, BP_STATES_REPOPULATE_INDEX_CLUSTER, t.resume_pending ? 5 : 0);
    EXPECT_EQ(store_text(bp_verify_cluster_header_links(w.s.v(), w.s.log(), w.view(), nullptr)), "");
    EXPECT_EQ(bp_states_get(w.s.world().states, BP_STATES_REPOPULATE_INDEX_CLUSTER), 0u);
    for (int i : dropped)
      EXPECT_EQ(w.indexed(w.blocklets[static_cast<size_t>(i)]), t.restored) << "blocklet " << i;
    EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index) == sound, t.restored);
    // Nothing is left to fix.
    if (t.restored) {
      bool fixed = true;
      EXPECT_EQ(store_text(bp_verify_cluster_header_links_one(w.s.v(), w.s.log(), w.view(),
                                                              w.blocklets[static_cast<size_t>(dropped[0])].cluster,
                                                              false, &fixed)),
                "");
      EXPECT_FALSE(fixed);
    }
    w.close();
  }
}

// A cancelled links pass fails with 10017; a pending resume then names the
// cluster it reached, and without one nothing is kept.
TEST(VerifyIndex, ACancelledLinksPassKeepsWhereItWas) {
  ASSERT_TRUE(kStarted);
  for (const uint64_t pending : {uint64_t{0}, uint64_t{5}}) {
    SCOPED_TRACE("pending " + std::to_string(pending));
    populated p(31);
    delete_world &w = p.w;
    observe_t *observe = nullptr;
    ASSERT_EQ(rs_observe_create(&observe), nullptr);
    rs_observe_value(observe, "Cancel Transaction", "TRUE", 0);
    bp_states_set(w.s.world().states, BP_STATES_REPOPULATE_INDEX_CLUSTER, pending);
    const std::string text = store_text(bp_verify_cluster_header_links(w.s.v(), w.s.log(), w.view(), observe));
    EXPECT_EQ(text.rfind("10017 ", 0), 0u) << text;
    const uint64_t reached = bp_states_get(w.s.world().states, BP_STATES_REPOPULATE_INDEX_CLUSTER);
    if (pending == 0) {
      EXPECT_EQ(reached, 0u);
    } else {
      EXPECT_NE(reached, pending);
      EXPECT_GE(reached, 1u);
      EXPECT_LE(reached, bp_cluster_view_get_cluster_count(w.view(), nullptr));
    }
    rs_observe_destroy(observe);
    w.close();
  }
}

TEST(VerifyIndex, RepopulateOnlyAnEmptyIndex) {
  ASSERT_TRUE(kStarted);
  populated p(12);
  delete_world &w = p.w;
  const uint64_t sound = p.sound;
  const std::string refused = store_text(bp_verify_repopulate_index(w.s.v(), w.s.log(), w.view(), nullptr));
  EXPECT_EQ(refused, "7 This operation can only repopulate an empty index.");
  EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index), sound);
  for (int i : stored(w)) drop_entry(w, w.blocklets[static_cast<size_t>(i)].h, w.blocklets[static_cast<size_t>(i)].cluster);
  ASSERT_EQ(bp_index_get_entry_count(w.s.v()->index), 0u);
  bp_states_t *states = w.s.world().states;
  bp_states_set(states, BP_STATES_HAS_SIFTED_INDEX, 1);
  bp_states_set(states, BP_STATES_MIN_INDEX_FREQUENCY, 9);
  bp_states_set(states, BP_STATES_MAX_INDEX_FREQUENCY, 9);
  EXPECT_EQ(store_text(bp_verify_repopulate_index(w.s.v(), w.s.log(), w.view(), nullptr)), "");
  EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index), sound);
  const auto frequency = static_cast<uint64_t>(bp_settings_get(w.s.world().settings, BP_SETTING_BLOCKLET_INDEX_FREQUENCY));
  EXPECT_EQ(bp_states_get(states, BP_STATES_HAS_SIFTED_INDEX), 0u);
  EXPECT_EQ(bp_states_get(states, BP_STATES_MIN_INDEX_FREQUENCY), frequency);
  EXPECT_EQ(bp_states_get(states, BP_STATES_MAX_INDEX_FREQUENCY), frequency);
  w.check(false);
  w.close();
}

TEST(VerifyIndex, CandidatesFollowTheFlags) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/", 8, 4);
  w.open();
  bp_cluster_t *c = bp_cluster_init(3, true, w.s.world().settings, w.s.world().states);
  struct {
    uint32_t flags;
    bool listed, listed_all, marked_after;  // in the list without and with all; NOT_INDEXED after all
  } const rows[] = {
      {0, true, true, false},
      {BP_CLUSTER_BLOCKLET_NOT_INDEXED, false, true, false},  // decided afresh with all: indexable
      {BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE, true, false, true},
      {BP_CLUSTER_BLOCKLET_RECONSTRUCTED | BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE, false, false, true},
      {BP_CLUSTER_BLOCKLET_RECONSTRUCTED, true, true, false},
  };
  std::mt19937_64 rng(8);
  std::vector<bp_blocklet_hash_t> hashes;
  for (const auto &r : rows) {
    std::vector<uint8_t> d(300);
    for (auto &x : d) x = static_cast<uint8_t>(rng());
    hashes.push_back(cluster_test_md5(d.data(), d.size()));
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &hashes.back(), r.flags, 1,
                                        nullptr));
  }
  auto listed = [&](const std::vector<bp_blocklet_hash_t> &list, size_t i) {
    for (const auto &h : list)
      if (memcmp(h.bytes, hashes[i].bytes, h.width) == 0) return true;
    return false;
  };
  const std::vector<bp_blocklet_hash_t> plain = bp_verify_index_candidates(w.s.v(), c, false);
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(listed(plain, i), rows[i].listed) << "row " << i;
  const std::vector<bp_blocklet_hash_t> all = bp_verify_index_candidates(w.s.v(), c, true);
  for (size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(listed(all, i), rows[i].listed_all) << "row " << i;
    bp_cluster_blocklet_info_t info{};
    bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(i), &info);
    EXPECT_EQ((info.flags & BP_CLUSTER_BLOCKLET_NOT_INDEXED) != 0, rows[i].marked_after) << "row " << i;
  }
  bp_cluster_destroy(c);
  w.close();
}

// A sound index stays as it is; an entry past the last cluster and a
// repeated entry are dropped by the cycle repair.
TEST(VerifyIndex, CycleVerifyRepairsWhatTheTreeRefuses) {
  ASSERT_TRUE(kStarted);
  populated p(5);
  delete_world &w = p.w;
  const uint64_t sound = p.sound;
  EXPECT_EQ(store_text(bp_verify_index(w.s.v(), w.s.log(), w.view(), nullptr)), "");
  EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index), sound);
  const std::vector<int> kept = stored(w);
  const delete_blocklet &b = w.blocklets[static_cast<size_t>(kept[0])];
  add_entry(w, b.h, b.cluster);
  add_entry(w, b.h, bp_cluster_view_get_cluster_count(w.view(), nullptr) + 7);
  ASSERT_EQ(bp_index_get_entry_count(w.s.v()->index), sound + 2);
  EXPECT_EQ(store_text(bp_verify_index(w.s.v(), w.s.log(), w.view(), nullptr)), "");
  EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index), sound);
  EXPECT_TRUE(bp_verify_cluster_header_links_wanted(w.s.v(), w.s.log()));
  w.check(false);
  w.close();
}

}  // namespace
