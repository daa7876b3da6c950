// The cluster cache's flush under stops: a script of blocklet additions to
// old and new clusters with room for three headers and two bodies (so
// evictions write clusters between flushes), cut by a flush of every
// modified cluster (only queued), a wait for the queue (written, not
// synced), a flush of listed clusters and the close, is stopped (or loses
// power) at every write, sync and rename in a forked child (every 6th
// write and sync unless ORVIK_FULL=1). A std::map model of each cluster's
// blocklets replays the script; after each stop the reopened cache must
// give every cluster a prefix of its blocklets at least as long as at its
// last flush (for a power loss, the last synced one) and no longer than
// the addition in flight, each blocklet whole: after a stop or a power
// loss (which also drops the directory entries not synced) every blocklet
// a header names reads, since a synced header's body is synced before it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/engine/cluster/crash_test_util.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();

enum step_kind { ADD, FLUSH_MODIFIED, FLUSH_QUEUE, FLUSH_LISTED, CLOSE };

struct step {
  step_kind kind;
  uint32_t cluster;                // ADD
  std::vector<uint32_t> clusters;  // FLUSH_LISTED
};

// Clusters 1-4 hold two blocklets each before the script; 5-7 are new.
const uint32_t kOld = 4, kLast = 7;

std::vector<step> script() {
  std::vector<step> out;
  auto add = [&](std::vector<uint32_t> clusters) {
    for (uint32_t c : clusters) out.push_back({ADD, c, {}});
  };
  add({1, 2, 5, 1, 3, 5});
  out.push_back({FLUSH_MODIFIED, 0, {}});  // only queued
  add({3});
  out.push_back({FLUSH_QUEUE, 0, {}});  // written, the header log not synced
  add({4, 5, 6, 2, 6, 3});
  out.push_back({FLUSH_LISTED, 0, {5, 6, 3}});
  add({1, 7, 4, 7, 2});
  out.push_back({CLOSE, 0, {}});
  return out;
}

// The seed of cluster c's i-th blocklet.
uint32_t seed_of(uint32_t c, uint32_t i) { return c * 1000 + i; }

struct world {
  cluster_world w;
  bp_scratch_dir dir;
  std::string work = dir.path() + "/work/", done = dir.path() + "/done.txt";
  // Clusters 1-4 with two blocklets each, closed; the states as they left
  // them (the child's changes to states die with it, as unsaved states do).
  void fresh() {
    fs::remove_all(work);
    fs::remove(done);
    fs::create_directories(work);
    cluster_test_states_free(w.states);
    w.states = cluster_test_states_new();
    cache_test_prepare(&w, work, 3, 2);
    bp_cluster_cache_t *cache = nullptr;
    EXPECT_EQ(cache_test_text(bp_cluster_cache_create(&cache, nullptr, w.statistics, w.states, work.c_str(), w.settings, false)), "");
    for (uint32_t c = 1; c <= kOld; c++)
      for (uint32_t i = 0; i < 2; i++) EXPECT_TRUE(add(cache, c, i));
    EXPECT_EQ(cache_test_text(bp_cluster_cache_close(cache, nullptr)), "");
  }
  bool add(bp_cluster_cache_t *cache, uint32_t c, uint32_t i) {
    bp_cluster_t *cl = nullptr;
    if (bp_cluster_cache_check_out(cache, nullptr, c, BP_CLUSTER_CACHE_BODY, &cl) != nullptr) return false;
    const std::vector<uint8_t> d = cache_repo::data(seed_of(c, i));
    const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    const bool added = bp_cluster_add_blocklet(cl, w.statistics, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr);
    return bp_cluster_cache_check_in(cache, nullptr, cl) == nullptr && added;
  }
};

// The child: the script, writing the index of every step it finished to
// the side file (plain stdio, outside the faulting layer).
int run(world &x, const std::vector<step> &steps) {
  std::ofstream done(x.done, std::ios::trunc);
  bp_cluster_cache_t *cache = nullptr;
  if (bp_cluster_cache_create(&cache, nullptr, x.w.statistics, x.w.states, x.work.c_str(), x.w.settings, true) != nullptr)
    return 20;
  std::map<uint32_t, uint32_t> count;
  for (uint32_t c = 1; c <= kOld; c++) count[c] = 2;
  for (size_t i = 0; i < steps.size(); i++) {
    const step &s = steps[i];
    error_stack_t *e = nullptr;
    switch (s.kind) {
      case ADD:
        if (!x.add(cache, s.cluster, count[s.cluster]++)) return 21;
        break;
      case FLUSH_MODIFIED: e = bp_cluster_cache_flush_modified(cache, nullptr); break;
      case FLUSH_QUEUE: e = bp_cluster_cache_flush_queue(cache, nullptr); break;
      case FLUSH_LISTED: e = bp_cluster_cache_flush_clusters(cache, nullptr, s.clusters); break;
      case CLOSE: e = bp_cluster_cache_close(cache, nullptr); break;
    }
    if (e != nullptr) return 22;
    done << i << std::endl;
  }
  return FAULT_CHILD_FINISHED;
}

struct bounds {
  uint32_t floor = 0;  // blocklets flushed before the stop
  uint32_t most = 0;   // blocklets up to the step in flight
};

std::map<uint32_t, bounds> bounds_after(const std::vector<step> &steps, size_t finished, bool power) {
  std::map<uint32_t, uint32_t> count, queued;  // queued: as the last flush of the modified ones found them
  std::map<uint32_t, bounds> out;
  for (uint32_t c = 1; c <= kOld; c++) count[c] = out[c].floor = 2;
  const size_t last = std::min(finished + 1, steps.size());
  for (size_t i = 0; i < last; i++) {
    const step &s = steps[i];
    if (s.kind == ADD) count[s.cluster]++;
    if (i >= finished) continue;
    if (s.kind == FLUSH_MODIFIED) queued = count;
    // The queue's wait writes what was queued; an addition since stays in the cache.
    if (s.kind == FLUSH_QUEUE && !power)
      for (auto &c : queued) out[c.first].floor = std::max(out[c.first].floor, c.second);
    if (s.kind == CLOSE)
      for (auto &c : count) out[c.first].floor = c.second;
    if (s.kind == FLUSH_LISTED)
      for (uint32_t c : s.clusters) out[c].floor = count[c];
  }
  for (auto &c : count) out[c.first].most = c.second;
  return out;
}

void check_reopen(world &x, const std::vector<step> &steps, bool power, const std::string &what) {
  SCOPED_TRACE(what);
  size_t finished = 0;
  {
    std::ifstream in(x.done);
    for (size_t i; in >> i;) finished = i + 1;
  }
  const std::map<uint32_t, bounds> b = bounds_after(steps, finished, power);
  bp_cluster_cache_t *cache = nullptr;
  ASSERT_EQ(cache_test_text(bp_cluster_cache_create(&cache, nullptr, x.w.statistics, x.w.states, x.work.c_str(),
                                                    x.w.settings, true)),
            "");
  for (uint32_t c = 1; c <= kLast; c++) {
    const bounds want = b.count(c) ? b.at(c) : bounds{};
    bp_cluster_t *cl = nullptr;
    const std::string e = cache_test_text(bp_cluster_cache_check_out(cache, nullptr, c, BP_CLUSTER_CACHE_BODY, &cl));
    if (cl == nullptr) {
      // Only a cluster with nothing flushed may be missing.
      EXPECT_EQ(want.floor, 0u) << "cluster " << c << ": " << e;
      continue;
    }
    const uint32_t n = bp_cluster_get_blocklet_count(cl);
    EXPECT_GE(n, want.floor) << "cluster " << c << " lost flushed blocklets";
    EXPECT_LE(n, want.most) << "cluster " << c;
    for (uint32_t i = 0; i < n; i++) {
      const std::vector<uint8_t> d = cache_repo::data(seed_of(c, i));
      std::vector<uint8_t> got(d.size() + 16);
      uint32_t length = 0;
      error_stack_t *v = bp_cluster_verify_blocklet(cl, nullptr, nullptr, i, got.data(), got.size(), &length);
      EXPECT_EQ(cache_test_text(v), "") << "cluster " << c << " blocklet " << i;
      EXPECT_TRUE(length == d.size() && std::equal(d.begin(), d.end(), got.begin()))
          << "cluster " << c << " blocklet " << i << " torn";
    }
    EXPECT_EQ(cache_test_text(bp_cluster_cache_check_in(cache, nullptr, cl)), "");
  }
  EXPECT_EQ(cache_test_text(bp_cluster_cache_close(cache, nullptr)), "");
}

TEST(BpClusterCacheCrash, EveryClusterKeepsWhatWasFlushedAndNothingTorn) {
  world x;
  const std::vector<step> steps = script();
  const int runs = crash_test_every_point(
      10, 8192,  // direct writes tear at sector boundaries
      [&] { x.fresh(); }, [&] { return run(x, steps); },
      [&](bool power, const std::string &what) { check_reopen(x, steps, power, what); }, x.work);
  EXPECT_GT(runs, 10);
  RecordProperty("stops", runs);
}

}  // namespace
