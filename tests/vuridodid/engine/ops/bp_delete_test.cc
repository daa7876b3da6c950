// BLOB deletion over a real store against a model of BLOB and blocklet
// references: partial, exact and whole deletes, with and without deferred
// reclaim, in random order; the refusals that must change nothing; and
// deleting everything down to empty statistics and an empty index.
#include "vuridodid/lib/engine/ops/bp_delete.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/ops/delete_test_util.h"
#include "vuridodid/lib/engine/ops/bp_compact_cluster.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const bool kStarted = bp_test_start_library();

// Compacts every cluster a pool blocklet went to (what a deferred delete
// leaves for later).
void compact_all(delete_world &w) {
  std::set<uint32_t> clusters;
  for (const delete_blocklet &b : w.blocklets)
    if (b.cluster != 0) clusters.insert(b.cluster);
  for (uint32_t x : clusters) {
    uint64_t reclaimed = 0;
    EXPECT_EQ(store_text(bp_compact_cluster(w.s.v(), w.view(), x, &reclaimed, nullptr)), "");
  }
}

TEST(Delete, AgainstTheModel) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/");
  w.open();
  for (int i = 0; i < 14; ++i) w.put(1 + static_cast<uint32_t>(w.rng() % 9), 1 + static_cast<uint32_t>(w.rng() % 3));
  w.check(true);
  bool deferred = false;
  for (int round = 0; !w.blobs.empty(); ++round) {
    SCOPED_TRACE(round);
    const size_t i = w.rng() % w.blobs.size();
    const bool defer = w.rng() % 3 == 0;
    // 0: every reference; else a number up to the BLOB's count.
    const uint32_t n = w.rng() % 3 == 0 ? 0 : 1 + static_cast<uint32_t>(w.rng() % w.blobs[i].references);
    ASSERT_EQ(w.remove(i, n, defer), "");
    deferred = deferred || defer;
    w.check(!deferred);
    if (round % 4 == 3) {
      compact_all(w);
      deferred = false;
      w.check(true);
    }
    if (round == 5) {  // the store survives a clean close as the model says
      const int64_t bytes = bp_statistics_get(w.s.world().statistics, BP_STAT_DATA_BYTES);
      w.close();
      w.open();
      EXPECT_EQ(bp_statistics_get(w.s.world().statistics, BP_STAT_DATA_BYTES), bytes);
      w.check(!deferred);
    }
  }
  compact_all(w);
  w.check(true);
  // Everything gone: no data left counted, nothing left in the index.
  EXPECT_EQ(bp_statistics_get(w.s.world().statistics, BP_STAT_DATA_BYTES), 0);
  EXPECT_EQ(bp_statistics_get(w.s.world().statistics, BP_STAT_DATA_BLOCKLETS), 0);
  EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index), 0u);
  w.close();
}

// What must be refused and change nothing: more references than the BLOB
// has (8), a tag not stored (5), compaction switched off without deferred
// reclaim (17; with it the delete runs), reference counting off (7), a tag
// another holder has locked and no wait (10019).
TEST(Delete, RefusalsChangeNothing) {
  ASSERT_TRUE(kStarted);
  struct {
    const char *name;
    int code;
  } const cases[] = {{"too many", 8}, {"not stored", 5},  {"compact disabled", 17}, {"deferred while disabled", 0},
                     {"no counting", 7}, {"busy", 10019}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bp_scratch_dir dir;
    delete_world w(dir.path() + "/", 12);
    w.open();
    w.put(6, 2);
    w.put(4, 1);
    const std::string name = c.name;
    bp_delete_request_t r = w.request(w.blobs[0], 1, false);
    bool locked = false;
    if (name == "too many") r.references = 3;
    if (name == "not stored") r.tag.bytes[0] ^= 0xFF;
    if (name == "compact disabled") bp_states_set(w.s.world().states, BP_STATES_COMPACT_DISABLED, 1);
    if (name == "deferred while disabled") {
      bp_states_set(w.s.world().states, BP_STATES_COMPACT_DISABLED, 1);
      r.defer_reclaim = 1;
    }
    if (name == "no counting") bp_settings_set(w.s.world().settings, BP_SETTING_REFERENCE_COUNTING, 0);
    if (name == "busy") {
      r.wait = 0;
      ASSERT_EQ(store_text(bp_blob_tree_lock_tag(w.s.v()->blob_tree, r.tag.bytes, BP_BLOB_LOCK_READ)), "");
      locked = true;
    }
    error_stack_t *e = bp_delete_blob(w.t, nullptr, &r, nullptr);
    EXPECT_EQ(es_code_or_zero(e), c.code) << store_text(es_copy(e));
    es_free(e);
    if (locked) bp_blob_tree_unlock_tag(w.s.v()->blob_tree, r.tag.bytes, BP_BLOB_LOCK_READ);
    if (c.code == 0) w.blobs[0].references -= 1;
    bp_settings_set(w.s.world().settings, BP_SETTING_REFERENCE_COUNTING, 1);
    bp_states_set(w.s.world().states, BP_STATES_COMPACT_DISABLED, 0);
    w.check(true);
    // The delete's operation is over whatever happened: the next one runs.
    ASSERT_EQ(w.remove(1, 0, false), "");
    w.check(true);
    w.close();
  }
}

// "Deleting ..." is logged only while the Vuridodid's mode flag is set.
TEST(Delete, TheDeletingLineFollowsTheModeFlag) {
  ASSERT_TRUE(kStarted);
  for (const int32_t flag : {0, 1}) {
    SCOPED_TRACE(flag);
    bp_scratch_dir dir;
    delete_world w(dir.path() + "/", 12);
    w.open();
    w.put(3, 2);
    w.put(3, 1);
    w.s.v()->mode_flag = flag;
    bp_captured_log log;
    bp_delete_request_t one = w.request(w.blobs[0], 1, false), all = w.request(w.blobs[1], 0, false);
    EXPECT_EQ(store_text(bp_delete_blob(w.t, log.log(), &one, nullptr)), "");
    EXPECT_EQ(store_text(bp_delete_blob_all(w.t, log.log(), &all, nullptr)), "");
    EXPECT_EQ(log.has("Deleting 1 BLOB "), flag != 0) << log.text();
    EXPECT_EQ(log.has("Deleting all BLOB "), flag != 0) << log.text();
    w.s.v()->mode_flag = 0;
    w.close();
  }
}

}  // namespace
