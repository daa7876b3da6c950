// The reference recount over a real store against the reference model of
// delete_world: damaged counts (high, low, lost, orphaned) come back to
// the model's in one batch or many, with one thread or several; a BLOB
// whose blocklet list is corrupt leaves what it references counted and
// indexed, the suspect states set and compaction refused; a worker that
// cannot start fails the run; bad cluster lists are refused before any
// work.
#include "vuridodid/lib/engine/maint/bp_verify_references.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/engine/ops/delete_test_util.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/ops/bp_compact_cluster.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const bool kStarted = bp_test_start_library();

const uint32_t kSuspect[] = {BP_STATES_REFERENCE_COUNTS_SUSPECT, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT,
                             BP_STATES_COMPACT_DISABLED};

void set_suspect(delete_world &w) {
  for (uint32_t s : kSuspect) bp_states_set(w.s.world().states, s, 1);
}
bool any_suspect(delete_world &w) {
  for (uint32_t s : kSuspect)
    if (bp_states_get(w.s.world().states, s) != 0) return true;
  return false;
}

// The stored count of pool blocklet i (whatever override a suspect store puts on it).
uint32_t stored_count(delete_world &w, int i) {
  const delete_blocklet &b = w.blocklets[static_cast<size_t>(i)];
  bp_cluster_t *c = nullptr;
  EXPECT_EQ(store_text(bp_cluster_view_check_out(w.view(), nullptr, b.cluster, 0, &c)), "");
  if (c == nullptr) return 0xFFFFFFFFu;
  const int64_t k = bp_cluster_find_blocklet(c, &b.h);
  const uint32_t n = k < 0 ? 0xFFFFFFFFu
                           : bp_cluster_blocklets_get_stored_reference_count(bp_cluster_get_blocklets(c),
                                                                             static_cast<uint32_t>(k));
  EXPECT_EQ(store_text(bp_cluster_view_check_in(w.view(), nullptr, c)), "");
  return n;
}

void set_count(delete_world &w, int i, uint32_t value) {
  const delete_blocklet &b = w.blocklets[static_cast<size_t>(i)];
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(store_text(bp_cluster_view_check_out(w.view(), nullptr, b.cluster, 0, &c)), "");
  const int64_t k = bp_cluster_find_blocklet(c, &b.h);
  ASSERT_GE(k, 0);
  bp_cluster_set_reference_count(w.s.world().statistics, nullptr, c, static_cast<uint32_t>(k), value);
  ASSERT_EQ(store_text(bp_cluster_view_check_in(w.view(), nullptr, c)), "");
}

std::string recount(delete_world &w, bool skip_unindex, const array_t *clusters = nullptr) {
  return store_text(bp_verify_references_run(w.s.v(), nullptr, w.view(), skip_unindex, nullptr, clusters));
}

// BLOBs stored and a few deleted with reclaim deferred, so that some stored
// blocklets are at 0 while they stay in their clusters.
void populate(delete_world &w) {
  for (int i = 0; i < 10; ++i) w.put(1 + static_cast<uint32_t>(w.rng() % 7), 1 + static_cast<uint32_t>(w.rng() % 2));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(w.remove(w.rng() % w.blobs.size(), 0, true), "");
}

TEST(VerifyReferences, DamagedCountsComeBackInEveryBatchShape) {
  ASSERT_TRUE(kStarted);
  struct {
    uint32_t threads;
    int64_t budget;  // ReferenceCountVerifyCacheSize: 1 byte gives one cluster per batch
    bool skip_unindex;
    uint32_t tenure;  // BlockletTenureThreshold_ (0: the default)
  } const cases[] = {{1, 1ll << 30, false, 0}, {3, 1, false, 0}, {2, 40000, true, 0}, {2, 1ll << 30, false, 1}};
  for (const auto &t : cases) {
    SCOPED_TRACE(std::to_string(t.threads) + " threads, budget " + std::to_string(t.budget) +
                 (t.skip_unindex ? ", skip unindex" : "") + ", tenure " + std::to_string(t.tenure));
    bp_scratch_dir dir;
    delete_world w(dir.path() + "/", 40, 500 + t.threads);
    bp_settings_set(w.s.world().settings, BP_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT, t.threads);
    bp_settings_set(w.s.world().settings, BP_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE, t.budget);
    if (t.tenure != 0) bp_settings_set(w.s.world().settings, BP_SETTING_BLOCKLET_TENURE_THRESHOLD, t.tenure);
    w.open();
    populate(w);
    // Counts saturate at the tenure threshold.
    std::map<int, uint32_t> want = w.expected();
    const std::map<int, uint32_t> referenced = want;
    if (t.tenure != 0)
      for (auto &[i, n] : want) n = std::min(n, t.tenure);
    // One of each damage: too high, too low, lost (0 while referenced) and
    // an orphan (counted while nothing references it).
    int high = -1, low = -1, lost = -1, orphan = -1;
    for (const auto &[i, n] : referenced) {
      if (n >= 2 && low < 0) {
        low = i;
      } else if (n >= 1 && high < 0) {
        high = i;
      } else if (n >= 1 && lost < 0) {
        lost = i;
      } else if (n == 0 && orphan < 0) {
        orphan = i;
      }
    }
    ASSERT_GE(high, 0);
    ASSERT_GE(low, 0);
    ASSERT_GE(lost, 0);
    ASSERT_GE(orphan, 0);
    set_count(w, high, want.at(high) + 3);
    set_count(w, low, referenced.at(low) - 1);
    set_count(w, lost, 0);
    set_count(w, orphan, 5);
    set_suspect(w);
    EXPECT_EQ(recount(w, t.skip_unindex), "");
    EXPECT_FALSE(any_suspect(w));
    for (const auto &[i, n] : want) EXPECT_EQ(stored_count(w, i), n) << "blocklet " << i;
    // The orphan left the index unless asked not to; everything referenced is still there.
    EXPECT_EQ(w.indexed(w.blocklets[static_cast<size_t>(orphan)]), t.skip_unindex);
    for (const auto &[i, n] : want)
      if (n > 0) {
        EXPECT_TRUE(w.indexed(w.blocklets[static_cast<size_t>(i)])) << "blocklet " << i;
      }
    for (const delete_blob &b : w.blobs) w.read_back(b);
    // A second run finds nothing to change.
    EXPECT_EQ(recount(w, t.skip_unindex), "");
    for (const auto &[i, n] : want) EXPECT_EQ(stored_count(w, i), n) << "blocklet " << i;
    w.close();
  }
}

// A BLOB whose header names one blocklet more than its list holds: reading
// the last one is code 6, as a corrupt list is. Its references are on the
// clusters (the blocklets it really names are counted by hand).
void put_corrupt(delete_world &w, const std::vector<int> &listed, int hidden) {
  delete_blob b;
  b.tag.assign(bp_blob_tree_tag_width(w.s.v()->blob_tree), 0xC5);
  bp_blob_tree_t *tree = w.s.v()->blob_tree;
  ASSERT_EQ(store_text(bp_transaction_start_operation(w.t, nullptr, 1, 0, BP_TRANSACTION_WAIT)), "");
  bp_blob_t *o = nullptr;
  ASSERT_EQ(store_text(bp_blob_tree_create_blob(tree, nullptr, 0, false, &o)), "");
  uint64_t offset = 0;
  for (int i : listed) {
    const delete_blocklet &x = w.blocklets[static_cast<size_t>(i)];
    const auto n = static_cast<uint32_t>(x.d.size());
    ASSERT_EQ(store_text(bp_blob_add_blocklet(o, offset, x.cluster, 0, x.h.bytes, x.h.width, n, n, 0, nullptr)), "");
    offset += n;
  }
  const auto n = static_cast<uint32_t>(w.blocklets[static_cast<size_t>(hidden)].d.size());
  bp_blob_header_note_blocklet(o->header, offset, 0, n, n);
  bp_blob_header_set_length(o->header, offset + n);
  ASSERT_EQ(store_text(bp_blob_save(o, nullptr)), "");
  ASSERT_EQ(store_text(bp_blob_lock(o, nullptr, BP_BLOB_LOCK_WRITE)), "");
  bp_blob_set_flag(o, nullptr, BP_BLOB_FLAG_PARTIAL, false);
  bp_blob_set_tag(o, b.tag.data());
  bp_blob_set_reference_counts(o, nullptr, 1, 1);
  ASSERT_EQ(store_text(bp_blob_tree_store_blob(tree, w.view(), false, o, BP_BLOB_LOCK_WRITE, nullptr)), "");
  bp_blob_destroy(o);
  ASSERT_EQ(store_text(bp_cluster_view_flush(w.view(), nullptr)), "");
  bp_transaction_finish_operation(w.t);
  std::vector<int> all = listed;
  all.push_back(hidden);
  for (int i : all) set_count(w, i, stored_count(w, i) + 1);
}

TEST(VerifyReferences, CorruptBlockletListKeepsWhatItReferences) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/", 24, 71);
  w.open();
  for (int i = 0; i < 4; ++i) w.put(4, 1);
  // hidden: a blocklet only the corrupt BLOB references (its other BLOB
  // deleted with reclaim deferred, so it stays in its cluster at 0).
  int hidden = -1;
  for (int tries = 0; hidden < 0 && tries < 20; ++tries) {
    w.put(1, 1);
    const int i = w.blobs.back().blocklets[0];
    if (w.expected().at(i) == 1) hidden = i;
  }
  ASSERT_GE(hidden, 0);
  ASSERT_EQ(w.remove(w.blobs.size() - 1, 0, true), "");
  ASSERT_EQ(stored_count(w, hidden), 0u);
  const std::vector<int> listed = w.blobs[0].blocklets;
  put_corrupt(w, listed, hidden);
  ASSERT_EQ(stored_count(w, hidden), 1u);
  // A high count elsewhere: with the list unreadable it is only a bound,
  // so it stays as it is.
  const int high = w.blobs[1].blocklets[0];
  const uint32_t raised = stored_count(w, high) + 2;
  set_count(w, high, raised);
  set_suspect(w);
  const std::string text = recount(w, false);
  EXPECT_NE(text.find("corrupt blocklet lists"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("6 ", 0), 0u) << text;
  // Reported, the states kept, nothing referenced lost.
  for (uint32_t s : kSuspect) EXPECT_EQ(bp_states_get(w.s.world().states, s), 1u) << "state " << s;
  EXPECT_EQ(stored_count(w, hidden), 1u);
  EXPECT_TRUE(w.indexed(w.blocklets[static_cast<size_t>(hidden)]));
  EXPECT_EQ(stored_count(w, high), raised);
  // Compaction refuses while the counts are suspect; the blocklet stays.
  uint64_t reclaimed = 0;
  const std::string compacted = store_text(
      bp_compact_cluster(w.s.v(), w.view(), w.blocklets[static_cast<size_t>(hidden)].cluster, &reclaimed, nullptr));
  EXPECT_EQ(reclaimed, 0u);
  EXPECT_EQ(stored_count(w, hidden), 1u) << compacted;
  for (const delete_blob &b : w.blobs) w.read_back(b);
  w.close();
}

std::atomic<int> g_refused_at{0};
std::atomic<int> g_started{0};

thread_t *refusing_starter(void (*body)(void *), void *argument, const char *name) {
  if (++g_started == g_refused_at.load()) return nullptr;
  return rs_thread_create(body, argument, "%s", name);
}

TEST(VerifyReferences, AWorkerThatCannotStartFailsTheRun) {
  ASSERT_TRUE(kStarted);
  struct {
    int refused;  // the n-th thread started in the run
    const char *text;
  } const cases[] = {{2, "Error creating thread to calculate blocklet references 2."},
                     {4, "Error creating thread to update blocklet references 1."}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.text);
    bp_scratch_dir dir;
    delete_world w(dir.path() + "/", 24, 90);
    bp_settings_set(w.s.world().settings, BP_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT, 3);
    w.open();
    populate(w);
    const std::map<int, uint32_t> want = w.expected();
    const int damaged = want.begin()->first;
    set_count(w, damaged, want.begin()->second + 4);
    set_suspect(w);
    g_started = 0;
    g_refused_at = t.refused;
    bp_verify_references_set_thread_starter(refusing_starter);
    const std::string text = recount(w, false);
    bp_verify_references_set_thread_starter(nullptr);
    EXPECT_NE(text.find(t.text), std::string::npos) << text;
    EXPECT_TRUE(any_suspect(w));
    // Nothing partial was taken as complete: the next run repairs.
    EXPECT_EQ(recount(w, false), "");
    EXPECT_FALSE(any_suspect(w));
    EXPECT_EQ(stored_count(w, damaged), want.begin()->second);
    w.close();
  }
}

// A cancelled transaction stops the run with 10017; the states stay.
TEST(VerifyReferences, ACancelledRunKeepsTheStates) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/", 24, 91);
  w.open();
  populate(w);
  observe_t *observe = nullptr;
  ASSERT_EQ(rs_observe_create(&observe), nullptr);
  rs_observe_value(observe, "Cancel Transaction", "TRUE", 0);
  set_suspect(w);
  const std::string text = store_text(bp_verify_references_run(w.s.v(), nullptr, w.view(), false, observe, nullptr));
  EXPECT_EQ(text.rfind("10017 ", 0), 0u) << text;
  EXPECT_TRUE(any_suspect(w));
  rs_observe_destroy(observe);
  w.check(false);
  w.close();
}

TEST(VerifyReferences, ClusterListsAndAnEmptyStore) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/", 16, 7);
  w.open();
  // Empty: no batch runs, the states are cleared.
  set_suspect(w);
  EXPECT_EQ(recount(w, false), "");
  EXPECT_FALSE(any_suspect(w));
  w.put(3, 1);
  const uint32_t count = bp_cluster_view_get_cluster_count(w.view(), nullptr);
  struct {
    std::vector<uint32_t> clusters;
    std::string text;
  } const cases[] = {
      {{0, 1}, "0 is not a valid cluster number. Cluster numbers start at 1."},
      {{1, count + 1}, "Cluster number " + std::to_string(count + 1) + " doesn't exist."},
      {{count}, ""},
      {{}, ""},
  };
  for (const auto &t : cases) {
    array_t *a = array_new(sizeof(uint32_t));
    for (uint32_t n : t.clusters) array_append(a, &n);
    set_suspect(w);
    const std::string text = recount(w, false, a);
    array_free(a);
    if (t.text.empty()) {
      EXPECT_EQ(text, "");
      EXPECT_FALSE(any_suspect(w));
    } else {
      EXPECT_EQ(text.rfind("8 ", 0), 0u) << text;
      EXPECT_NE(text.find(t.text), std::string::npos) << text;
      EXPECT_TRUE(any_suspect(w));
    }
  }
  w.check(false);
  w.close();
}

}  // namespace
