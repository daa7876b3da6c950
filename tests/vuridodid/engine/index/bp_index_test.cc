// The blocklet index on one thread: roll-overs keep every entry in every
// mode and log their texts once per step, also through the library's
// memory-reclaim hook; stale entries; sampling and the frequency states;
// the size policy at load; the bucket pool running out.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "vuridodid/engine/index/index_test_util.h"
#include <atomic>
#include <thread>

#include "lib_quillon_c/core/mem_thin.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/engine/index/bp_index_cache.h"
#include "vuridodid/lib/engine/index/bp_index_internal.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

uint64_t mix(uint64_t *x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TEST(Index, RollOversKeepEveryEntry) {
  for (uint32_t mode : {2u, 3u, 1u}) {
    SCOPED_TRACE(mode);
    index_settings cs(mode);
    bp_scratch_dir dir;
    index_fixture x(cs.s, dir.path(), mode);
    ASSERT_EQ(x.open(), nullptr);
    std::map<uint64_t, std::set<uint32_t>> model;
    uint64_t rng = 5;
    auto check = [&](const char *when) {
      int wrong = 0;
      for (const auto &kv : model) wrong += x.clusters(kv.first) != kv.second;
      EXPECT_EQ(wrong, 0) << when;
    };
    for (int round = 0; round < 4; round++) {
      for (int i = 0; i < 700; i++) {
        uint64_t p = mix(&rng);
        auto c = static_cast<uint32_t>(i + 1 + round * 1000);
        ASSERT_EQ(x.insert(p, c), nullptr);
        model[p].insert(c);
      }
      check("before the roll-over");
      bp_index_roll_cache_mode(x.index);
      check("after the roll-over");
    }
  }
}

// The library's memory-reclaim hook asks the engine table, which asks the
// index: each call rolls one cycle, the Part's texts appear once per step,
// and a thread looking entries up meanwhile gets every answer right.
TEST(Index, RollOverThroughTheReclaimHook) {
  index_settings cs(2);
  bp_scratch_dir dir;
  bp_captured_log log;
  index_fixture x(cs.s, dir.path(), 2, log.log());
  ASSERT_EQ(x.open(), nullptr);
  std::map<uint64_t, std::set<uint32_t>> model;
  uint64_t rng = 9;
  for (int i = 0; i < 6000; i++) {
    uint64_t p = mix(&rng);
    ASSERT_EQ(x.insert(p, static_cast<uint32_t>(i + 1)), nullptr);
    model[p].insert(static_cast<uint32_t>(i + 1));
  }
  uint32_t cycles = bp_index_get_cycle_count(x.index);
  ASSERT_GT(cycles, 2u);
  ASSERT_EQ(bp_library_initialise(), nullptr);
  bp_vuridodid_t *v = bp_vuridodid_create((dir.path() + "/").c_str());
  v->engine = bp_engine_table();
  v->index = x.index;
  bp_vuridodid_registry_add(bp_vuridodid_registry(), v);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, looked{0};
  std::thread reader([&] {
    while (!done) {
      for (const auto &kv : model) {
        wrong += x.clusters(kv.first) != kv.second;
        looked++;
        if (done) break;
      }
    }
  });
  while (looked < 50) std::this_thread::yield();
  uint64_t rolls = 0;
  for (uint32_t i = 0; i < 2 * cycles + 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    mem_root_bank()->status = MEM_STATUS_LIMIT;  // as right after a refused allocation
    rolls += bp_vuridodid_registry_reclaim_hook();
  }
  done = true;
  reader.join();
  EXPECT_EQ(rolls, 2u * cycles);  // every Memory cycle to Hybrid, then every one to Disk
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(looked.load(), 0);
  EXPECT_EQ(v->engine->index_get_mode_cycle_count(x.index, 0), cycles);
  EXPECT_EQ(v->engine->index_get_cache_mode(x.index), 0);
  x.clusters(1);  // the next lock posts what is pending
  const char *head = "Running low on memory. Rolling index cache mode from ";
  EXPECT_EQ(log.count(std::string(head) + "memory to hybrid mode. Encountered self-imposed limit ("), 1u) << log.text();
  EXPECT_EQ(log.count(std::string(head) + "hybrid to disk mode. Encountered self-imposed limit ("), 1u) << log.text();
  bp_vuridodid_registry_remove(bp_vuridodid_registry(), v);
  v->engine = nullptr;
  v->index = nullptr;
  bp_vuridodid_destroy(v);
  bp_library_finalise();
  for (const auto &kv : model) ASSERT_EQ(x.clusters(kv.first), kv.second);
}

// The whole chain under a memory limit: an index growing past the limit has
// its allocations refused, the allocator's reclaim reaches the index through
// the library's hook and rolls Memory cycles to Hybrid until the growth
// fits, the limit holds, and every entry is still found.
TEST(Index, AGrowingIndexRollsOverAtTheMemoryLimit) {
  index_settings cs(2);
  bp_settings_set(cs.s, BP_SETTING_INDEX_CYCLE_SIZE, (512 << 10) + 512);
  bp_scratch_dir dir;
  bp_captured_log log;
  index_fixture x(cs.s, dir.path(), 2, log.log());
  ASSERT_EQ(x.open(), nullptr);
  const uint64_t cycle = bp_cycle_size(cs.s);
  ASSERT_EQ(bp_index_resize(x.index, log.log(), 40 * cycle), nullptr);
  std::map<uint64_t, std::set<uint32_t>> model;
  uint64_t rng = 11;
  for (uint32_t i = 1; i <= 20000; i++) {
    uint64_t p = mix(&rng);
    ASSERT_EQ(x.insert(p, i), nullptr);
    model[p].insert(i);
  }
  const uint32_t before = bp_index_get_cycle_count(x.index);
  ASSERT_EQ(bp_library_initialise(), nullptr);
  bp_vuridodid_t *v = bp_vuridodid_create((dir.path() + "/").c_str());
  v->engine = bp_engine_table();
  v->index = x.index;
  bp_vuridodid_registry_add(bp_vuridodid_registry(), v);
  const uint64_t limit = mem_thin_get_limit();
  // Room for 8 cycles more, not for the 30 more the resize asks.
  mem_thin_set_limit(mem_bank_in_use(mem_root_bank()) + 8 * cycle);
  error_stack_t *e = bp_index_resize(x.index, log.log(), 70 * cycle);
  const uint64_t in_use = mem_bank_in_use(mem_root_bank());
  const uint64_t capped = mem_thin_get_limit();
  mem_thin_set_limit(limit);
  EXPECT_EQ(e, nullptr) << es_text(e, 2);
  es_free(e);
  EXPECT_LE(in_use, capped);
  EXPECT_EQ(bp_index_get_cycle_count(x.index), 70u);
  // As far as the growth needs and no further: not the whole 32 MiB of
  // cycles that a rolled cycle's freed pages shared.
  const uint64_t rolled = v->engine->index_get_mode_cycle_count(x.index, 1);
  EXPECT_GE(rolled, 70u - before - 8u);
  EXPECT_LE(rolled, 70u - before);
  EXPECT_EQ(v->engine->index_get_mode_cycle_count(x.index, 2), 70u - rolled);
  x.clusters(1);  // the next lock posts what is pending
  EXPECT_EQ(log.count("Running low on memory. Rolling index cache mode from memory to hybrid mode. "
                      "Encountered self-imposed limit ("),
            1u)
      << log.text();
  bp_vuridodid_registry_remove(bp_vuridodid_registry(), v);
  v->engine = nullptr;
  v->index = nullptr;
  bp_vuridodid_destroy(v);
  bp_library_finalise();
  int wrong = 0;
  for (const auto &kv : model) wrong += x.clusters(kv.first) != kv.second;
  EXPECT_EQ(wrong, 0);
}

// Stale entries: one the matcher found wrong is deleted at unlock, unless
// the same pair is inserted again under the lock, which revives it.
TEST(Index, StaleEntriesAndSampling) {
  index_settings cs(0);
  bp_settings_set(cs.s, BP_SETTING_BLOCKLET_INDEX_FREQUENCY, 4);
  bp_scratch_dir dir;
  bp_captured_log log;
  index_fixture x(cs.s, dir.path(), 0, log.log());
  bp_states_set(x.states, BP_STATES_MIN_INDEX_FREQUENCY, 1);
  bp_states_set(x.states, BP_STATES_MAX_INDEX_FREQUENCY, 1);
  ASSERT_EQ(x.open(), nullptr);
  EXPECT_EQ(bp_states_get(x.states, BP_STATES_MIN_INDEX_FREQUENCY), 1u);
  EXPECT_EQ(bp_states_get(x.states, BP_STATES_MAX_INDEX_FREQUENCY), 4u);
  EXPECT_FALSE(bp_index_is_complete(x.index));
  index_hash kept(0x1111), gone(0x2222);
  EXPECT_FALSE(bp_index_is_excluded_hash(x.index, kept.bytes));
  index_hash excluded(uint64_t{1} << 32);
  EXPECT_TRUE(bp_index_is_excluded_hash(x.index, excluded.bytes));
  ASSERT_EQ(x.insert(0x1111, 5), nullptr);
  ASSERT_EQ(x.insert(0x2222, 6), nullptr);
  uint64_t before = bp_index_get_entry_count(x.index);
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(x.index, log.log(), kept.bytes, &lock);
  std::set<uint32_t> seen;
  bool found = false;
  uint32_t c = 0;
  ASSERT_EQ(bp_index_match_budgeted(x.index, log.log(), nullptr, &lock, kept.bytes, index_collect, &seen, &found, &c), nullptr);
  bp_cycle_lock_add_stale(&lock, kept.bytes, 5);
  ASSERT_EQ(bp_index_insert_locked(x.index, log.log(), &lock, 5, kept.bytes), nullptr);  // revived
  EXPECT_EQ(bp_index_get_entry_count(x.index), before);
  bp_cycle_lock_add_stale(&lock, gone.bytes, 6);
  bp_index_unlock_cycle(x.index, log.log(), &lock);
  EXPECT_EQ(log.count("Deleted 1 stale index entries referencing cluster 6 et. al."), 1u) << log.text();
  EXPECT_EQ(x.clusters(0x1111), std::set<uint32_t>{5});
  EXPECT_EQ(x.clusters(0x2222), std::set<uint32_t>{});
  EXPECT_EQ(bp_index_get_entry_count(x.index), before - 1);
}

// When the pool's 1500 buckets are all held, the next lock on a disk-based
// cycle waits for one (and says so) instead of failing or growing the pool.
TEST(Index, BucketPoolWaitsWhenEmpty) {
  index_settings cs(0);
  bp_scratch_dir dir;
  bp_captured_log log;
  index_fixture x(cs.s, dir.path(), 0, log.log());
  ASSERT_EQ(x.open(), nullptr);
  bp_cycle_lock_t cycle{};
  bp_index_lock_cycle_number(x.index, 0, &cycle);
  // Records naming the locked (Disk) cycle stand for 1500 other holders.
  std::vector<bp_cycle_lock_t> holders(BP_INDEX_BUCKETS);
  for (bp_cycle_lock_t &h : holders) {
    bp_cycle_lock_init(&h, cycle.cycle);
    ASSERT_EQ(bp_index_attach_bucket(x.index, log.log(), &h), nullptr);
  }
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    bp_cycle_lock_t late{};
    bp_cycle_lock_init(&late, cycle.cycle);
    EXPECT_EQ(bp_index_attach_bucket(x.index, log.log(), &late), nullptr);
    got = true;
    bp_index_return_bucket(x.index, &late);
    bp_cycle_lock_clear(&late);
  });
  // Whenever the waiter gets this far, it cannot have a bucket yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  bp_index_return_bucket(x.index, &holders[0]);
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(log.count("Index ran out of buckets."), 1u) << log.text();
  for (bp_cycle_lock_t &h : holders) {
    bp_index_return_bucket(x.index, &h);
    bp_cycle_lock_clear(&h);
  }
  bp_index_unlock_cycle(x.index, log.log(), &cycle);
}

// The size policy at load resizes a loaded index through the cache: growth
// adds cycle entries, a shrink (after the reorder) removes them, and every
// entry stays reachable in the mode the index runs in.
TEST(Index, SizePolicyResizesALoadedIndex) {
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    index_settings cs(mode);
    bp_scratch_dir dir;
    bp_captured_log log;
    index_fixture x(cs.s, dir.path(), mode, log.log());
    ASSERT_EQ(x.open(), nullptr);
    std::map<uint64_t, std::set<uint32_t>> model;
    uint64_t rng = 21;
    for (int i = 0; i < 2000; i++) {
      uint64_t p = mix(&rng);
      ASSERT_EQ(x.insert(p, static_cast<uint32_t>(i + 1)), nullptr);
      model[p].insert(static_cast<uint32_t>(i + 1));
    }
    ASSERT_EQ(x.close(), nullptr);
    uint64_t cycle = bp_cycle_size(cs.s);
    for (uint64_t cycles : {7u, 3u}) {
      bp_settings_set(cs.s, BP_SETTING_INDEX_MIN_SIZE, static_cast<int64_t>(cycles * cycle));
      bp_settings_set(cs.s, BP_SETTING_INDEX_MAX_SIZE, static_cast<int64_t>(cycles * cycle));
      ASSERT_EQ(x.open(), nullptr);
      EXPECT_EQ(bp_index_get_cycle_count(x.index), cycles);
      EXPECT_EQ(bp_index_get_mode_cycle_count(x.index, mode), cycles);
      EXPECT_TRUE(bp_index_is_loaded(x.index));
      int wrong = 0;
      for (const auto &kv : model) wrong += x.clusters(kv.first) != kv.second;
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(bp_index_get_entry_count(x.index), 2000u);
      ASSERT_EQ(x.close(), nullptr);
    }
    // Sizes in the notation the settings use: the largest binary unit
    // dividing the size exactly.
    auto exact = [](uint64_t v) {
      const char *units = "KMGTP";
      int k = -1;
      while (k < 4 && v % (uint64_t{1024} << (10 * (k + 1))) == 0) k++;
      return k < 0 ? std::to_string(v) : std::to_string(v >> (10 * (k + 1))) + units[k];
    };
    EXPECT_TRUE(log.has(" to " + exact(7 * cycle) + ".\n")) << log.text();
    EXPECT_TRUE(log.has("Shrinking index from " + exact(7 * cycle) + " to " + exact(3 * cycle) + ".\n"))
        << log.text();
    EXPECT_TRUE(log.has("Growing index from ")) << log.text();
    EXPECT_FALSE(log.has(" bytes.")) << log.text();
  }
}

// An index grown and then emptied by deletes goes back at its next load to
// the cycles a new one is made with, and to a new one's disk use; one that
// still holds an entry keeps its size; inserts go on after.
TEST(Index, AnEmptiedIndexShrinksToANewOnesSizeAtLoad) {
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    index_settings cs(mode);
    const uint64_t cycle = bp_cycle_size(cs.s);
    bp_settings_set(cs.s, BP_SETTING_INDEX_MIN_SIZE, static_cast<int64_t>(2 * cycle));
    bp_scratch_dir dir;
    bp_captured_log log;
    index_fixture x(cs.s, dir.path(), mode, log.log());
    ASSERT_EQ(x.open(), nullptr);
    ASSERT_EQ(x.close(), nullptr);
    const std::string data = dir.path() + "/index_data.dat";
    bool ok = false;
    const std::string du = "du -k '" + data + "' | cut -f1";
    const std::string fresh = bp_test_run(du, &ok);
    // Grown to seven cycles (as a store's index grows with its entries).
    bp_settings_set(cs.s, BP_SETTING_INDEX_MIN_SIZE, static_cast<int64_t>(7 * cycle));
    ASSERT_EQ(x.open(), nullptr);
    bp_settings_set(cs.s, BP_SETTING_INDEX_MIN_SIZE, static_cast<int64_t>(2 * cycle));
    std::vector<uint64_t> prefixes;
    uint64_t rng = 66;
    for (int i = 0; i < 400; i++) {
      prefixes.push_back(mix(&rng));
      ASSERT_EQ(x.insert(prefixes.back(), 7), nullptr);
    }
    const uint32_t grown = bp_index_get_cycle_count(x.index);
    ASSERT_EQ(grown, 7u);
    for (size_t i = 0; i < prefixes.size(); i++) {
      if (i == 0) continue;  // one entry stays for the first reopen
      ASSERT_EQ(x.remove(prefixes[i], 7), nullptr);
    }
    ASSERT_EQ(x.close(), nullptr);
    ASSERT_EQ(x.open(), nullptr);
    EXPECT_EQ(bp_index_get_cycle_count(x.index), grown);
    EXPECT_EQ(x.clusters(prefixes[0]), std::set<uint32_t>{7});
    ASSERT_EQ(x.remove(prefixes[0], 7), nullptr);
    ASSERT_EQ(x.close(), nullptr);
    ASSERT_EQ(x.open(), nullptr);
    EXPECT_EQ(bp_index_get_cycle_count(x.index), 2u);
    EXPECT_EQ(bp_index_get_entry_count(x.index), 0u);
    EXPECT_TRUE(log.has("Shrinking index from")) << log.text();
    ASSERT_EQ(x.insert(prefixes[1], 8), nullptr);
    EXPECT_EQ(x.clusters(prefixes[1]), std::set<uint32_t>{8});
    ASSERT_EQ(x.close(), nullptr);
    EXPECT_EQ(bp_test_run(du, &ok), fresh);
  }
}

// An index opened without its cycles loaded: a waiter returns once
// another thread has loaded them, and lookups see what was there.
TEST(Index, WaitLoadedReturnsOnceCyclesAreLoaded) {
  index_settings cs(2);
  bp_scratch_dir dir;
  index_fixture x(cs.s, dir.path(), 2);
  ASSERT_EQ(x.open(), nullptr);
  ASSERT_EQ(x.insert(0x4242, 9), nullptr);
  ASSERT_EQ(x.close(), nullptr);
  ASSERT_EQ(x.open(false), nullptr);
  EXPECT_FALSE(bp_index_is_loaded(x.index));
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_EQ(bp_index_wait_loaded(x.index), nullptr);
    waited = true;
  });
  ASSERT_EQ(bp_index_load_cycles(x.index, nullptr), nullptr);
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(bp_index_wait_loaded(x.index), nullptr);
  EXPECT_EQ(x.clusters(0x4242), std::set<uint32_t>{9});
}

}  // namespace
