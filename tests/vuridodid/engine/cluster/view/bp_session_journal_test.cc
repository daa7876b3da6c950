// The session journal's rules over a real master journal and cluster cache,
// with a stop at every write of a transaction (in a forked child): what the
// next open finds pending is exactly what the rules leave open. An opening
// that returned is pending until the step that journals its closing ends; a
// cluster found closed reads back whole; a BLOB found closed leaves no
// cluster opened before its closing pending; nothing never opened appears.
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "lib_quillon_c/core/errstack.h"
#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/engine/cluster/header_log_test_util.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/state/bp_journal.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string text(error_stack_t *e) { return cache_test_text(e); }

struct world {
  cluster_world w;
  bp_scratch_dir dir;
  std::string root = dir.path() + "/";
  world() {
    cache_test_prepare(&w, root, 16, 8);
    header_log_small_settings(&w);
    std::filesystem::create_directories(root + "admin");
    std::filesystem::create_directories(root + "journal");
  }
  error_stack_t *open_master(bp_master_journal_t **m) {
    return bp_master_journal_open(w.log.log(), root.c_str(), w.settings, w.statistics, w.states,
                                  (root + "admin/states.dat").c_str(), nullptr, m);
  }
};

std::vector<uint8_t> data_of(uint32_t n) { return std::vector<uint8_t>(4000 + n, static_cast<uint8_t>(n)); }

bp_blob_tag_t tag_of(const bp_settings_t *s, char name) {
  bp_blob_tag_t t;
  std::vector<uint8_t> bytes(bp_settings_get_tag_width(s), static_cast<uint8_t>(name));
  bp_blob_tag_init(&t, bytes.data(), bytes.size());
  return t;
}

// One step of a transaction. Each key (cluster number, or a BLOB's letter
// as 'A'..) lists the step whose end makes its opening durable and the step
// whose end journals its closing.
struct step {
  const char *what;
  std::function<error_stack_t *(bp_session_journal_t *, bp_cluster_cache_t *, const bp_settings_t *)> run;
};

error_stack_t *fill(bp_cluster_cache_t *cache, uint32_t n, const bp_settings_t *) {
  bp_cluster_t *c = nullptr;
  error_stack_t *e = bp_cluster_cache_check_out(cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c);
  if (e != nullptr) return e;
  std::vector<uint8_t> d = data_of(n);
  bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
  bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr);
  return bp_cluster_cache_check_in(cache, nullptr, c);
}

const std::vector<step> &script() {
  static const std::vector<step> steps = {
      {"open clusters 1 2", [](auto *j, auto *, auto *) { return bp_session_journal_open_clusters(j, nullptr, {1, 2}); }},
      {"fill 1 2", [](auto *, auto *c, auto *s) { error_stack_t *e = fill(c, 1, s); return e ? e : fill(c, 2, s); }},
      {"open blob A", [](auto *j, auto *, auto *s) { bp_blob_tag_t t = tag_of(s, 'A'); return bp_session_journal_open_blob(j, nullptr, &t); }},
      {"close clusters 1 2", [](auto *j, auto *, auto *) { return bp_session_journal_close_clusters(j, nullptr, {1, 2}); }},
      // 1 and 2 are still unwritten: neither they nor A may close here.
      {"close blob A", [](auto *j, auto *, auto *s) { bp_blob_tag_t t = tag_of(s, 'A'); return bp_session_journal_close_blob(j, nullptr, &t); }},
      {"commit", [](auto *j, auto *, auto *) { return bp_session_journal_commit(j, nullptr, true); }},
      {"open cluster 3", [](auto *j, auto *, auto *) { return bp_session_journal_open_clusters(j, nullptr, {3}); }},
      {"fill 3", [](auto *, auto *c, auto *s) { return fill(c, 3, s); }},
      {"open blob B", [](auto *j, auto *, auto *s) { bp_blob_tag_t t = tag_of(s, 'B'); return bp_session_journal_open_blob(j, nullptr, &t); }},
      {"close blob B", [](auto *j, auto *, auto *s) { bp_blob_tag_t t = tag_of(s, 'B'); return bp_session_journal_close_blob(j, nullptr, &t); }},
      {"close cluster 3", [](auto *j, auto *, auto *) { return bp_session_journal_close_cluster(j, nullptr, 3); }},
      {"flush 3", [](auto *j, auto *c, auto *) {
         error_stack_t *e = bp_cluster_cache_flush_clusters(c, nullptr, {3});
         if (e == nullptr) bp_session_journal_clusters_flushed(j, {3});
         return e;
       }},
      {"commit", [](auto *j, auto *, auto *) { return bp_session_journal_commit(j, nullptr, true); }},
  };
  return steps;
}

// Key: opening durable after step `opened`, closing journalled after step
// `closed` (1-based step numbers).
struct key_rule {
  uint32_t cluster;  // 0 for a BLOB
  char blob;
  int opened, closed;
};
const std::vector<key_rule> kRules = {{1, 0, 1, 6}, {2, 0, 1, 6}, {0, 'A', 3, 6}, {3, 0, 7, 13}, {0, 'B', 9, 13}};

// Runs the script, writing each finished step's number to progress.
int transaction(world &x, const std::string &progress) {
  bp_master_journal_t *master = nullptr;
  if (x.open_master(&master) != nullptr) return 20;
  bp_cluster_cache_t *cache = nullptr;
  if (bp_cluster_cache_create(&cache, nullptr, x.w.statistics, x.w.states, x.root.c_str(), x.w.settings, true) != nullptr) return 21;
  bp_session_journal_t *j = nullptr;
  if (bp_session_journal_create(x.w.settings, nullptr, cache, master, &j) != nullptr) return 22;
  int k = 0;
  for (const step &s : script()) {
    error_stack_t *e = s.run(j, cache, x.w.settings);
    if (e != nullptr) {
      es_free(e);
      return 30 + k;
    }
    k++;
    std::ofstream(progress, std::ios::trunc) << k;
  }
  if (bp_session_journal_destroy(j, nullptr) != nullptr) return 50;
  if (bp_cluster_cache_close(cache, nullptr) != nullptr) return 51;
  if (bp_master_journal_close(master, nullptr) != nullptr) return 52;
  return 0;
}

// What the next open finds against the rules, after `done` steps ended.
// A journal torn by the stop marks the set dirty: recovery then scans
// everything instead of believing the journal (*full_scan).
std::string check(world &x, int done, bool *full_scan = nullptr) {
  bp_master_journal_t *master = nullptr;
  std::string e = text(x.open_master(&master));
  if (!e.empty()) return "master open: " + e;
  if (bp_master_journal_is_dirty(master)) {
    if (full_scan != nullptr) *full_scan = true;
    es_free(bp_master_journal_close(master, nullptr));
    return "";
  }
  std::vector<uint32_t> clusters = bp_master_journal_pending_clusters(master);
  std::set<uint32_t> pc(clusters.begin(), clusters.end());
  std::set<char> pb;
  for (const bp_blob_tag_t &t : bp_master_journal_pending_blobs(master)) pb.insert(static_cast<char>(bp_blob_tag_get_bytes(&t)[0]));
  std::string out;
  bp_cluster_cache_t *cache = nullptr;
  e = text(bp_cluster_cache_create(&cache, nullptr, x.w.statistics, x.w.states, x.root.c_str(), x.w.settings, false));
  if (!e.empty()) out = "cache: " + e;
  for (const key_rule &r : kRules) {
    const std::string name = r.cluster != 0 ? "cluster " + std::to_string(r.cluster) : std::string("blob ") + r.blob;
    const bool pending = r.cluster != 0 ? pc.count(r.cluster) != 0 : pb.count(r.blob) != 0;
    // While its closing step runs, a key may go once its data is on disk.
    if (done >= r.opened && done < r.closed - 1 && !pending) out += name + " lost its opening; ";
    if (done < r.opened - 1 && pending) out += name + " pending before its opening; ";
    if (done >= r.closed && pending) out += name + " pending after its closing; ";
    if (pending || done < r.opened) continue;
    if (r.cluster != 0 && cache != nullptr) {
      bp_cluster_t *c = nullptr;
      e = text(bp_cluster_cache_check_out(cache, nullptr, r.cluster, BP_CLUSTER_CACHE_BODY, &c));
      std::vector<uint8_t> want = data_of(r.cluster), got(want.size() + 16);
      uint32_t length = 0;
      if (e.empty() && (bp_cluster_get_blocklet_count(c) != 1 ||
                        bp_cluster_verify_blocklet(c, nullptr, nullptr, 0, got.data(), got.size(), &length) != nullptr ||
                        length != want.size() || memcmp(got.data(), want.data(), length) != 0))
        e = "content";
      if (c != nullptr) es_free(bp_cluster_cache_check_in(cache, nullptr, c));
      if (!e.empty()) out += name + " closed but not on disk (" + e + "); ";
    }
    if (r.blob != 0)
      for (const key_rule &older : kRules)
        if (older.cluster != 0 && older.opened <= r.closed && pc.count(older.cluster) != 0 && done >= older.opened)
          out += std::string("blob ") + r.blob + " closed before cluster " + std::to_string(older.cluster) + "; ";
  }
  for (uint32_t c : pc)
    if (c > 3) out += "phantom cluster " + std::to_string(c) + "; ";
  if (cache != nullptr) es_free(bp_cluster_cache_close(cache, nullptr));
  es_free(bp_master_journal_close(master, nullptr));
  return out;
}

TEST(SessionJournal, TheRulesHoldAtAStopAtEveryWrite) {
  fault_counts counts;
  {
    world x;
    const std::string progress = x.root + "progress";
    counts = fault_count([&] { return transaction(x, progress); });
    int done = 0;
    std::ifstream(progress) >> done;
    ASSERT_EQ(done, static_cast<int>(script().size()));
    EXPECT_EQ(check(x, done), "");
  }
  ASSERT_GT(counts.writes, 5u);
  int scans = 0;
  for (uint64_t n = 1; n <= counts.writes; n++) {
    world x;
    const std::string progress = x.root + "progress";
    fault_plan plan;
    plan.mode = FAULT_STOP;
    plan.n = n;
    const int status = fault_run_child(plan, [&] { return transaction(x, progress); });
    ASSERT_TRUE(status == FAULT_CHILD_STOPPED || status == FAULT_CHILD_FINISHED) << status << " " << fault_plan_text(plan);
    int done = 0;
    std::ifstream(progress) >> done;
    bool full_scan = false;
    EXPECT_EQ(check(x, done, &full_scan), "") << fault_plan_text(plan) << " after step " << done;
    scans += full_scan ? 1 : 0;
  }
  std::printf("stops at %lu writes, %d of them left a torn journal and a full scan\n",
              static_cast<unsigned long>(counts.writes), scans);
}

// Rules without faults: a closed cluster still modified holds its closing
// and the BLOB's back; a closed key opened again writes nothing new.
// A transaction that only reads opens nothing and so takes no journal
// file: on a full disk (every write failing with ENOSPC) it starts, commits
// and ends with no write at all; its first opening takes the journal.
TEST(SessionJournal, ATransactionThatOpensNothingWritesNothing) {
  world x;
  bp_master_journal_t *master = nullptr;
  ASSERT_EQ(text(x.open_master(&master)), "");
  // The master journal's own journal busy, as a backup's would be: a
  // second transaction needs a journal file of its own.
  bp_session_journal_t *busy = nullptr;
  ASSERT_EQ(text(bp_session_journal_create(x.w.settings, nullptr, nullptr, master, &busy)), "");
  bp_blob_tag_t b = tag_of(x.w.settings, 'B');
  ASSERT_EQ(text(bp_session_journal_open_blob(busy, nullptr, &b)), "");
  bp_session_journal_t *j = nullptr;
  {
    fault_plan full;
    full.mode = FAULT_FAIL;
    full.n = 1;
    full.error = ENOSPC;
    fault_files faults(full);
    ASSERT_EQ(text(bp_session_journal_create(x.w.settings, nullptr, nullptr, master, &j)), "");
    EXPECT_EQ(text(bp_session_journal_commit(j, nullptr, true)), "");
    EXPECT_EQ(text(bp_session_journal_destroy(j, nullptr)), "");
    EXPECT_EQ(faults.counts().writes, 0u);
    EXPECT_FALSE(faults.fired());
  }
  ASSERT_EQ(text(bp_session_journal_create(x.w.settings, nullptr, nullptr, master, &j)), "");
  bp_blob_tag_t a = tag_of(x.w.settings, 'A');
  ASSERT_EQ(text(bp_session_journal_open_blob(j, nullptr, &a)), "");
  ASSERT_EQ(text(bp_session_journal_close_blob(j, nullptr, &a)), "");
  ASSERT_EQ(text(bp_session_journal_commit(j, nullptr, true)), "");
  EXPECT_EQ(text(bp_session_journal_destroy(j, nullptr)), "");
  ASSERT_EQ(text(bp_session_journal_close_blob(busy, nullptr, &b)), "");
  ASSERT_EQ(text(bp_session_journal_commit(busy, nullptr, true)), "");
  EXPECT_EQ(text(bp_session_journal_destroy(busy, nullptr)), "");
  bp_blob_tag_finalise(&a);
  bp_blob_tag_finalise(&b);
  EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
}

// The keys the journal files hold open on disk (read from copies, so the
// live journals stay untouched): clusters by number, BLOBs by letter.
std::string journalled(world &x) {
  std::set<std::string> keys;
  const std::string copy = x.root + "copy.dat";
  for (const auto &f : std::filesystem::directory_iterator(x.root + "journal")) {
    std::filesystem::copy_file(f.path(), copy, std::filesystem::copy_options::overwrite_existing);
    bp_journal_t *journal = nullptr;
    error_stack_t *e = bp_journal_load(copy.c_str(), nullptr, x.w.settings, x.w.statistics, false, &journal);
    if (e != nullptr) return f.path().filename().string() + ": " + text(e);
    for (uint32_t c : bp_journal_list_clusters(journal)) keys.insert(std::to_string(c));
    std::vector<bp_blob_tag_t> blobs = bp_journal_list_blobs(journal);
    for (bp_blob_tag_t &t : blobs) {
      keys.insert(std::string(1, static_cast<char>(bp_blob_tag_get_bytes(&t)[0])));
      bp_blob_tag_finalise(&t);
    }
    es_free(bp_journal_close(journal, nullptr, true));
  }
  std::filesystem::remove(copy);
  std::string out;
  for (const std::string &k : keys) out += (out.empty() ? "" : " ") + k;
  return out;
}

TEST(SessionJournal, ClosingsWaitForTheirData) {
  world x;
  bp_master_journal_t *master = nullptr;
  ASSERT_EQ(text(x.open_master(&master)), "");
  bp_cluster_cache_t *cache = nullptr;
  ASSERT_EQ(text(bp_cluster_cache_create(&cache, nullptr, x.w.statistics, x.w.states, x.root.c_str(), x.w.settings, true)), "");
  bp_session_journal_t *j = nullptr;
  ASSERT_EQ(text(bp_session_journal_create(x.w.settings, nullptr, cache, master, &j)), "");
  bp_blob_tag_t a = tag_of(x.w.settings, 'A');
  ASSERT_EQ(text(bp_session_journal_open_clusters(j, nullptr, {5})), "");
  ASSERT_EQ(text(fill(cache, 5, x.w.settings)), "");
  ASSERT_EQ(text(bp_session_journal_open_blob(j, nullptr, &a)), "");
  ASSERT_EQ(text(bp_session_journal_close_cluster(j, nullptr, 5)), "");
  ASSERT_EQ(text(bp_session_journal_open_clusters(j, nullptr, {5})), "");  // reopened: nothing written
  ASSERT_EQ(text(bp_session_journal_close_cluster(j, nullptr, 5)), "");
  ASSERT_EQ(text(bp_session_journal_open_clusters(j, nullptr, {8})), "");  // never filled
  ASSERT_EQ(text(bp_session_journal_close_cluster(j, nullptr, 8)), "");
  EXPECT_EQ(bp_session_journal_open_count(j), 1u);
  ASSERT_EQ(text(bp_session_journal_close_blob(j, nullptr, &a)), "");
  EXPECT_EQ(bp_session_journal_open_count(j), 0u);
  EXPECT_EQ(journalled(x), "5 8 A");  // closings wait for a write
  // Cluster 5 is modified in the cache: its closing and A's wait. The next
  // opening writes the closings that may go: 8's, not theirs.
  EXPECT_FALSE(bp_cluster_cache_is_quiescent(cache, 5));
  ASSERT_EQ(text(bp_session_journal_open_clusters(j, nullptr, {6})), "");
  EXPECT_EQ(journalled(x), "5 6 A");
  ASSERT_EQ(text(bp_session_journal_close_cluster(j, nullptr, 6)), "");
  // The commit writes 5 out, then its closing and A's.
  ASSERT_EQ(text(bp_session_journal_commit(j, nullptr, true)), "");
  EXPECT_TRUE(bp_cluster_cache_is_quiescent(cache, 5));
  EXPECT_EQ(journalled(x), "");
  EXPECT_EQ(text(bp_session_journal_destroy(j, nullptr)), "");
  EXPECT_TRUE(bp_master_journal_pending_clusters(master).empty());
  EXPECT_TRUE(bp_master_journal_pending_blobs(master).empty());
  EXPECT_EQ(text(bp_cluster_cache_close(cache, nullptr)), "");
  EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
}

}  // namespace
