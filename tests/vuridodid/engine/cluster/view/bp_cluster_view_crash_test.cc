// The cluster view's flush with the session journal under stops: three
// commits, each putting blocklets into the clusters the view hands out
// (some kept for filling, some returned) with room for four headers and
// two bodies, then the view's flush and the journal's synced commit, are
// stopped (or lose power) at every write, sync and rename in a forked child
// (every 5th write and sync unless ORVIK_FULL=1). A std::map model of each
// cluster's blocklets (numbers as the child got them) is checked after
// each stop against the reopened cache and the master journal's pending
// clusters: what a finished commit flushed is all there and whole; a
// cluster the journal does not list open holds everything put into it; one
// it lists may hold any prefix of its later blocklets, an unreadable one
// found as such, never wrong data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/engine/cluster/crash_test_util.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kCommits = 3, kPerCommit = 5;

// Incompressible, so that the bodies are what they hold.
std::vector<uint8_t> data_of(uint32_t seed) {
  std::vector<uint8_t> d(20 * 1024 + seed * 256);
  std::mt19937 r(seed);
  for (auto &b : d) b = static_cast<uint8_t>(r());
  return d;
}

struct world {
  cluster_world w;
  bp_scratch_dir dir;
  std::string root = dir.path() + "/work/", log = dir.path() + "/done.txt";
  std::string states_path = root + "admin/states.dat";
  // An empty store; the states as it left them (the child's changes to
  // states die with it, as unsaved states do).
  void fresh() {
    fs::remove_all(root);
    fs::remove(log);
    fs::create_directories(root + "admin");
    cluster_test_states_free(w.states);
    w.states = cluster_test_states_new();
    cache_test_prepare(&w, root, 4, 2);
    bp_master_journal_t *master = nullptr;
    EXPECT_EQ(cache_test_text(bp_master_journal_open(nullptr, root.c_str(), w.settings, w.statistics, w.states,
                                                     states_path.c_str(), nullptr, &master)),
              "");
    EXPECT_EQ(cache_test_text(bp_master_journal_close(master, nullptr)), "");
  }
};

// The child: the commits, writing "a <cluster> <seed>" for every blocklet
// added and "f" for every finished commit to the side file (plain stdio,
// outside the faulting layer). Nothing is closed.
int run(world &x) {
  std::ofstream out(x.log, std::ios::trunc);
  bp_master_journal_t *master = nullptr;
  bp_cluster_cache_t *cache = nullptr;
  bp_session_journal_t *journal = nullptr;
  bp_cluster_view_t *view = nullptr;
  if (bp_master_journal_open(nullptr, x.root.c_str(), x.w.settings, x.w.statistics, x.w.states, x.states_path.c_str(),
                             nullptr, &master) != nullptr)
    return 20;
  if (bp_cluster_cache_create(&cache, nullptr, x.w.statistics, x.w.states, x.root.c_str(), x.w.settings, true) !=
      nullptr)
    return 21;
  if (bp_session_journal_create(x.w.settings, nullptr, cache, master, &journal) != nullptr) return 22;
  if (bp_cluster_view_create(&view, nullptr, cache, x.w.settings, x.w.statistics, x.w.states, journal) != nullptr)
    return 23;
  uint32_t retries = 0;
  for (uint32_t k = 0; k < kCommits; k++) {
    for (uint32_t i = 0; i < kPerCommit; i++) {
      const uint32_t seed = 1 + k * kPerCommit + i;
      const std::vector<uint8_t> d = data_of(seed);
      const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
      bp_cluster_t *c = nullptr;
      bool matched = false;
      if (bp_cluster_view_allocate_cluster(view, nullptr, &h, false, &c, &matched) != nullptr) return 24;
      const bool added = bp_cluster_add_blocklet(c, x.w.statistics, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr);
      if (added) out << "a " << bp_cluster_get_number(c) << " " << seed << std::endl;
      // Every third cluster is not filled further; the rest stay open
      // for the next blocklet (a full one is handed out no more).
      error_stack_t *e = i % 3 == 2 || !added ? bp_cluster_view_return_cluster(view, nullptr, c)
                                              : bp_cluster_view_check_in(view, nullptr, c);
      if (e != nullptr) return 25;
      if (!added && ++retries > 4) return 28;
      if (!added) i--;  // again, into the next cluster
    }
    if (bp_cluster_view_flush(view, nullptr) != nullptr) return 26;
    if (bp_session_journal_commit(journal, nullptr, true) != nullptr) return 27;
    out << "f" << std::endl;
  }
  return FAULT_CHILD_FINISHED;
}

struct cluster_model {
  std::vector<uint32_t> seeds;  // in order of addition
  uint32_t flushed = 0;         // how many a finished commit flushed
};

void check_reopen(world &x, const std::string &what) {
  SCOPED_TRACE(what);
  std::map<uint32_t, cluster_model> model;
  {
    std::ifstream in(x.log);
    for (std::string kind; in >> kind;) {
      if (kind == "f") {
        for (auto &m : model) m.second.flushed = static_cast<uint32_t>(m.second.seeds.size());
        continue;
      }
      uint32_t number = 0, seed = 0;
      in >> number >> seed;
      model[number].seeds.push_back(seed);
    }
  }
  bp_master_journal_t *master = nullptr;
  ASSERT_EQ(cache_test_text(bp_master_journal_open(nullptr, x.root.c_str(), x.w.settings, x.w.statistics, x.w.states,
                                                   x.states_path.c_str(), nullptr, &master)),
            "");
  const std::vector<uint32_t> pending = bp_master_journal_pending_clusters(master);
  bp_cluster_cache_t *cache = nullptr;
  ASSERT_EQ(cache_test_text(bp_cluster_cache_create(&cache, nullptr, x.w.statistics, x.w.states, x.root.c_str(),
                                                    x.w.settings, true)),
            "");
  for (const auto &m : model) {
    const uint32_t c = m.first;
    const cluster_model &want = m.second;
    const bool open = std::count(pending.begin(), pending.end(), c) != 0;
    SCOPED_TRACE("cluster " + std::to_string(c) + (open ? " (open)" : " (closed)") + ", " +
                 std::to_string(want.flushed) + " of " + std::to_string(want.seeds.size()) + " flushed");
    bp_cluster_t *cl = nullptr;
    const std::string e = cache_test_text(bp_cluster_cache_check_out(cache, nullptr, c, BP_CLUSTER_CACHE_BODY, &cl));
    if (cl == nullptr) {
      EXPECT_TRUE(open && want.flushed == 0) << "lost: " << e;
      continue;
    }
    const uint32_t n = bp_cluster_get_blocklet_count(cl);
    EXPECT_GE(n, want.flushed) << "flushed blocklets lost";
    EXPECT_LE(n, want.seeds.size());
    if (!open) {
      EXPECT_EQ(n, want.seeds.size()) << "closed in the journal, yet blocklets lost";
    }
    for (uint32_t i = 0; i < n && i < want.seeds.size(); i++) {
      const std::vector<uint8_t> d = data_of(want.seeds[i]);
      std::vector<uint8_t> got(d.size() + 16);
      uint32_t length = 0;
      error_stack_t *v = bp_cluster_verify_blocklet(cl, nullptr, nullptr, i, got.data(), got.size(), &length);
      if (v != nullptr && open && i >= want.flushed) {
        es_free(v);  // in flight and listed for checking: found, not wrong
        continue;
      }
      EXPECT_EQ(cache_test_text(v), "") << "blocklet " << i;
      EXPECT_TRUE(length == d.size() && std::equal(d.begin(), d.end(), got.begin())) << "blocklet " << i << " torn";
    }
    EXPECT_EQ(cache_test_text(bp_cluster_cache_check_in(cache, nullptr, cl)), "");
  }
  EXPECT_EQ(cache_test_text(bp_cluster_cache_close(cache, nullptr)), "");
  EXPECT_EQ(cache_test_text(bp_master_journal_close(master, nullptr)), "");
}

TEST(BpClusterViewCrash, CommitsKeepWhatTheyFlushedAndTheJournalListsTheRest) {
  world x;
  const int runs = crash_test_every_point(
      5, 8192,  // direct writes tear at sector boundaries
      [&] { x.fresh(); }, [&] { return run(x); },
      [&](bool, const std::string &what) { check_reopen(x, what); }, x.root);
  EXPECT_GT(runs, 10);
  RecordProperty("stops", runs);
}

}  // namespace
