// The batched compaction over a real store against the reference model of
// delete_world: after deferred deletes every flagged cluster is compacted,
// in batches of every size, in the caller's thread or by workers, and no
// referenced blocklet goes; deleting everything and compacting leaves no
// data counted and an empty index. Also: one compaction at a time, a run
// as a transaction's compaction through the engine table, and a worker
// that cannot start fails the start.
#include "vuridodid/lib/engine/maint/bp_compact.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "vuridodid/engine/ops/delete_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

// Stores BLOBs and deletes about half of them with reclaim deferred.
void deferred_deletes(delete_world &w, int blobs) {
  for (int i = 0; i < blobs; ++i) w.put(1 + static_cast<uint32_t>(w.rng() % 8), 1);
  for (int i = 0; i < blobs / 2; ++i) ASSERT_EQ(w.remove(w.rng() % w.blobs.size(), 0, true), "");
}

// A run in batches of batch; the context's totals.
bp_compact_stats_t run(delete_world &w, uint32_t batch) {
  bp_compact_context_t *c = nullptr;
  bp_compact_stats_t stats{};
  EXPECT_EQ(store_text(bp_compact_start(w.t, 1, &c, nullptr)), "");
  if (c == nullptr) return stats;
  uint32_t remaining = 0;
  bp_compact_get_remaining(c, &remaining);
  const uint32_t expected = remaining;
  bool done = false;
  for (int guard = 0; !done && guard < 10000; ++guard) EXPECT_EQ(store_text(bp_compact_run(c, batch, &done)), "");
  bp_compact_get_stats(c, &stats);
  EXPECT_EQ(stats.compacted, expected);
  EXPECT_EQ(stats.remaining, 0u);
  EXPECT_EQ(store_text(bp_compact_finish(c)), "");
  return stats;
}

TEST(Compact, BatchesAndWorkersAgainstTheModel) {
  ASSERT_TRUE(kStarted);
  struct {
    uint32_t threads, batch;
  } const cases[] = {{1, 100}, {4, 1}, {4, 3}};
  for (const auto &t : cases) {
    SCOPED_TRACE(std::to_string(t.threads) + " threads, batch " + std::to_string(t.batch));
    bp_scratch_dir dir;
    delete_world w(dir.path() + "/", 40, 100 + t.threads * 7 + t.batch);
    bp_settings_set(w.s.world().settings, BP_SETTING_COMPACT_THREAD_COUNT, t.threads);
    w.open();
    deferred_deletes(w, 12);
    w.check(false);
    const bp_compact_stats_t first = run(w, t.batch);
    EXPECT_GT(first.compacted, 0u);
    EXPECT_GT(first.reclaimed, 0u);
    w.check(true);
    // Nothing is left flagged: a second run takes nothing.
    const bp_compact_stats_t second = run(w, t.batch);
    EXPECT_EQ(second.compacted, 0u);
    EXPECT_EQ(second.reclaimed, 0u);
    while (!w.blobs.empty()) ASSERT_EQ(w.remove(0, 0, true), "");
    bool interrupted = true;
    EXPECT_EQ(store_text(bp_compact_vuridodid(w.t, &interrupted, nullptr)), "");
    EXPECT_FALSE(interrupted);
    w.check(true);
    EXPECT_EQ(bp_statistics_get(w.s.world().statistics, BP_STAT_DATA_BYTES), 0);
    EXPECT_EQ(bp_statistics_get(w.s.world().statistics, BP_STAT_DATA_BLOCKLETS), 0);
    EXPECT_EQ(bp_index_get_entry_count(w.s.v()->index), 0u);
    w.close();
  }
}

TEST(Compact, OneAtATime) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/", 12);
  w.open();
  bp_transaction_t *other = nullptr;
  ASSERT_EQ(store_text(bp_transaction_create(w.s.v(), nullptr, &other)), "");
  bp_compact_context_t *c = nullptr, *d = nullptr;
  ASSERT_EQ(store_text(bp_compact_start(w.t, 1, &c, nullptr)), "");
  EXPECT_NE(store_text(bp_compact_start(other, 1, &d, nullptr)), "");
  EXPECT_EQ(d, nullptr);
  bool done = false;
  EXPECT_EQ(store_text(bp_compact_run(c, 10, &done)), "");
  EXPECT_TRUE(done);  // nothing flagged
  EXPECT_EQ(store_text(bp_compact_finish(c)), "");
  ASSERT_EQ(store_text(bp_compact_start(other, 1, &d, nullptr)), "");
  EXPECT_EQ(store_text(bp_compact_finish(d)), "");
  EXPECT_EQ(store_text(bp_transaction_destroy(other, nullptr)), "");
  w.close();
}

// Through the engine table's members, as a transaction's compaction runs:
// the run is the transaction's until it finishes, one at a time.
TEST(Compact, AsTheTransactionsCompaction) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/", 24);
  w.open();
  bp_vuridodid_engine_t table = *w.s.v()->engine;
  bp_compact_fill_engine_table(&table);
  const bp_vuridodid_engine_t *was = w.s.v()->engine;
  w.s.v()->engine = &table;
  deferred_deletes(w, 8);
  ASSERT_EQ(store_text(bp_transaction_start_compaction(w.t, nullptr)), "");
  auto *c = static_cast<bp_compact_context_t *>(bp_transaction_get_compaction(w.t));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(store_text(bp_transaction_start_compaction(w.t, nullptr)), "");
  bool done = false;
  for (int guard = 0; !done && guard < 1000; ++guard) EXPECT_EQ(store_text(bp_compact_run(c, 2, &done)), "");
  EXPECT_GT(bp_compact_get_compacted(c), 0u);
  EXPECT_EQ(store_text(bp_transaction_finish_compaction(w.t)), "");
  EXPECT_EQ(bp_transaction_get_compaction(w.t), nullptr);
  EXPECT_FALSE(bp_transaction_in_operation(w.t));
  w.check(true);
  w.s.v()->engine = was;
  w.close();
}

std::atomic<int> g_starts{0};
thread_t *third_refused(void (*body)(void *), void *argument) {
  if (++g_starts == 3) return nullptr;
  return rs_thread_create(body, argument, "compact_cluster");
}

// With four workers asked for and the third refused, the start fails and
// leaves nothing behind: the operation is over, the flagged clusters stay
// flagged for a run that has all its workers.
TEST(Compact, AWorkerThatCannotStartFailsTheStart) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  delete_world w(dir.path() + "/", 24);
  bp_settings_set(w.s.world().settings, BP_SETTING_COMPACT_THREAD_COUNT, 4);
  w.open();
  deferred_deletes(w, 8);
  bp_compact_set_thread_starter(third_refused);
  bp_compact_context_t *c = nullptr;
  error_stack_t *e = bp_compact_start(w.t, 1, &c, nullptr);
  bp_compact_set_thread_starter(nullptr);
  EXPECT_NE(e, nullptr);
  es_free(e);
  EXPECT_EQ(c, nullptr);
  EXPECT_FALSE(bp_transaction_in_operation(w.t));
  w.check(false);
  const bp_compact_stats_t stats = run(w, 5);
  EXPECT_GT(stats.compacted, 0u);
  w.check(true);
  w.close();
}

}  // namespace
