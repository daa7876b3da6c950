// The index cache's mode table and roll-over on cycles that are never
// loaded (no disk needed): the order Memory or Compact -> Hybrid -> Disk,
// busy cycles skipped, IndexSweepCount_ 0, the messages once per step on
// the next lock or add, pauses taken without the cache mutex, the shared
// pool mutexes of cycles 3 and 5003; and the cycle lock record.
#include "vuridodid/lib/engine/index/bp_index_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/support/files_assert_catch.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Most tests drive a real index cache through a fixture that owns its settings, captured log and
// cycles. A roll-over is forced by planting an allocation status and calling the roll function;
// the outcome is read back as a string of cycle counts per mode. Log text appears at a later lock
// or add, so tests touch a cycle before reading the log. The pause between passes is a replaceable
// callback, which lets tests count pauses or hold a roll-over in one.
const bool kStarted = bp_test_start_library();

// A roll-over as the memory service starts it: right after an allocation
// failed for this reason (the next success clears it again).
bool roll(bp_index_cache_t *c, uint32_t reason) {
  mem_root_bank()->status = reason;
  return bp_index_cache_roll_mode(c);
}

// The destructor body destroys the cache before the members go, so the settings and log it was
// given outlive it.
struct cache {
  cycle_settings cs;
  bp_captured_log log;
  bp_index_cache_t *c = nullptr;
  std::atomic<int> sleeps{0};
  cache(uint32_t mode, uint32_t cycles, int64_t sweeps = 2) {
    rs_thread_package_init();
    bp_settings_set(cs.s, BP_SETTING_INDEX_SWEEP_COUNT, sweeps);
    bp_cycle_env_t env{log.log(), cs.s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    es_free(bp_index_cache_create(env, mode, &c));
    // The callback counts the pause and returns at once, so roll-overs take no real waiting time.
    // The lambda captures nothing and gets the fixture through the self pointer.
    bp_index_cache_set_sleep(c, {[](void *self, uint32_t) { static_cast<cache *>(self)->sleeps++; }, this});
    for (uint32_t k = 0; k < cycles; k++) es_free(bp_index_cache_add_cycle(c, 0, 100, false, nullptr));
  }
  ~cache() { bp_index_cache_destroy(c); }
  // One number for each mode 0 to 4, then a slash and the mode new cycles get: "01100/1" is one
  // cycle in mode 1, one in mode 2, and new cycles joining in mode 1. Counts above 9 would blur
  // the columns, so it suits small caches.
  std::string counts() {
    std::string out;
    for (uint32_t m = 0; m < 5; m++) out += std::to_string(bp_index_cache_get_mode_cycle_count(c, m));
    return out + "/" + std::to_string(bp_index_cache_get_mode(c));
  }
  void touch() { bp_index_cache_unlock_cycle(c, bp_index_cache_lock_cycle(c, 0)); }
};

TEST(IndexCache, RollOverOrder) {
  // Two cycles start in the row's mode. From mode 2 the first roll moves one cycle to mode 1, the
  // second the other, and the next two take them to mode 0 one at a time. The last repeated
  // "20000/0" shows that a roll with nothing left to move changes nothing; mode 4 does not roll at
  // all.
  struct row {
    uint32_t mode;
    std::vector<std::string> after;  // counts per mode / new-cycle mode, after each roll
  } rows[] = {
      {2, {"01100/1", "02000/1", "11000/0", "20000/0", "20000/0"}},
      {3, {"01010/1", "02000/1", "11000/0", "20000/0"}},
      {1, {"11000/0", "20000/0", "20000/0"}},
      {0, {"20000/0"}},
      {4, {"00002/4"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.mode);
    cache x(r.mode, 2);
    for (const std::string &want : r.after) {
      roll(x.c, MEM_STATUS_LIMIT);
      EXPECT_EQ(x.counts(), want);
    }
    // The second lock must add no further messages, so the counts below stay at one despite
    // several rolls.
    x.touch();
    x.touch();
    // Modes 2 and 3 pass through both steps, mode 1 through the second alone, and modes 0 and 4
    // through neither.
    bool memory = r.mode == 2 || r.mode == 3, hybrid = r.mode >= 1 && r.mode <= 3;
    EXPECT_EQ(x.log.count("Rolling index cache mode from memory to hybrid mode. Encountered self-imposed limit"),
              memory ? 1u : 0u)
        << x.log.text();
    EXPECT_EQ(x.log.count("Rolling index cache mode from hybrid to disk mode."), hybrid ? 1u : 0u) << x.log.text();
  }
}

TEST(IndexCache, BusyCyclesAndSweepCountZero) {
  {
    cache x(2, 2);
    bp_cycle_cache_t *a = bp_index_cache_lock_cycle(x.c, 0);
    bp_cycle_cache_t *b = bp_index_cache_lock_cycle(x.c, 1);
    EXPECT_FALSE(roll(x.c, MEM_STATUS_MACHINE));
    EXPECT_EQ(x.counts(), "00200/0");  // every pass skipped both; new cycles are Disk at once
    EXPECT_EQ(x.sleeps.load(), 6);  // two passes each for Memory, Hybrid, and Disk (Memory cycles remain)
    bp_index_cache_unlock_cycle(x.c, a);
    bp_index_cache_unlock_cycle(x.c, b);
    es_free(bp_index_cache_add_cycle(x.c, 0, 100, false, nullptr));
    x.touch();
    // Twice because the roll-over took two steps, memory to hybrid and hybrid to disk, and each
    // message carries the reason.
    EXPECT_EQ(x.log.count("Malloc() call failed. ZAVO is within its memory budget but the machine has run out of memory."), 2u);
    EXPECT_EQ(x.counts(), "10200/0");
  }
  {
    // With no sweeps there are no passes and no pauses: the two cycles keep mode 2 although
    // nothing holds them, and just the mode for new cycles drops to 0.
    cache x(2, 2, 0);
    EXPECT_FALSE(bp_index_cache_roll_mode(x.c));
    EXPECT_EQ(x.counts(), "00200/0");
    EXPECT_EQ(x.sleeps.load(), 0);
  }
}

TEST(IndexCache, MessagesByReason) {
  struct row {
    uint32_t status;
    // A null text means that nothing at all may be logged.
    const char *text;
  } rows[] = {
      {MEM_STATUS_LIMIT, "Encountered self-imposed limit ("},
      {MEM_STATUS_MACHINE, "Malloc() call failed."},
      {0x1234u, "Unknown reason."},
      {MEM_STATUS_OK, nullptr},
  };
  for (const row &r : rows) {
    bp_captured_log log;
    bp_index_log_roll_over(log.log(), "memory", "hybrid", r.status);
    if (r.text == nullptr) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_TRUE(log.has(std::string("Running low on memory. Rolling index cache mode from memory to hybrid mode. ") + r.text))
          << log.text();
    }
  }
}

// The pauses between passes leave the cache mutex free: a lock request
// goes through while a roll-over waits on a busy cycle.
TEST(IndexCache, LocksGoOnDuringTheRollOverPauses) {
  cache x(2, 3);
  bp_settings_set(x.cs.s, BP_SETTING_INDEX_SWEEP_COUNT, 10);
  struct flags {
    std::atomic<bool> pausing{false}, release{false};
  } f;
  // Holds the roll-over inside its first pause until release is set; release stays true, so later
  // pauses return at once.
  bp_index_cache_set_sleep(x.c, {[](void *p, uint32_t) {
                                   auto *g = static_cast<flags *>(p);
                                   g->pausing = true;
                                   while (!g->release) std::this_thread::yield();
                                 },
                                 &f});
  bp_cycle_cache_t *held[3];
  // All three cycles must be held, since a free one could be rolled without a pause and the wait
  // on pausing might never end.
  for (uint32_t k = 0; k < 3; k++) held[k] = bp_index_cache_lock_cycle(x.c, k);
  std::thread roller([&] { bp_index_cache_roll_mode(x.c); });
  while (!f.pausing) std::this_thread::yield();
  bp_index_cache_unlock_cycle(x.c, held[2]);
  bp_cycle_cache_t *again = bp_index_cache_lock_cycle(x.c, 2);  // would wait forever under the mutex
  EXPECT_NE(again, nullptr);
  bp_index_cache_unlock_cycle(x.c, again);
  // Must come before the join, or the roller would spin in its pause and the join would never
  // return.
  f.release = true;
  roller.join();
  for (uint32_t k = 0; k < 2; k++) bp_index_cache_unlock_cycle(x.c, held[k]);
}

TEST(IndexCache, NamesakesShareTheirMutex) {
  // 5004 cycles make 5003 the highest number, exactly 5000 above cycle 3.
  cache x(0, 5004);
  bp_cycle_cache_t *three = bp_index_cache_lock_cycle(x.c, 3);
  EXPECT_EQ(bp_index_cache_try_lock_cycle(x.c, 5003), nullptr);
  // The expression is 4, a neighbour that does not share cycle 3's mutex and so can be locked
  // meanwhile.
  bp_cycle_cache_t *four = bp_index_cache_try_lock_cycle(x.c, 5004 - 1 - 4999);
  EXPECT_NE(four, nullptr);
  bp_index_cache_unlock_cycle(x.c, four);
  bp_index_cache_unlock_cycle(x.c, three);
  bp_cycle_cache_t *namesake = bp_index_cache_try_lock_cycle(x.c, 5003);
  ASSERT_NE(namesake, nullptr);
  // Sharing a mutex must not mix up the entries: the lock returns cycle 5003, not 3.
  EXPECT_EQ(bp_cycle_cache_get_number(namesake), 5003u);
  bp_index_cache_unlock_cycle(x.c, namesake);
}

TEST(CycleLock, RecordAndStaleEntries) {
  bp_cycle_lock_t zero{};
  EXPECT_FALSE(bp_cycle_lock_is_locked(&zero));
  bp_cycle_cache_t *entry = bp_cycle_cache_create(0, 7, 0, 10);
  bp_cycle_lock_t lock{};
  bp_cycle_lock_init(&lock, entry);
  EXPECT_TRUE(bp_cycle_lock_is_locked(&lock));
  EXPECT_EQ(bp_cycle_lock_get_cycle_number(&lock), 7u);
  uint8_t hash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The first eight hash bytes are read with the lowest first, so byte 1 ends up lowest and the
  // ninth byte, 9, plays no part.
  EXPECT_EQ(bp_cycle_lock_prefix(hash), 0x0807060504030201ull);
  // The expected message is 37 characters long; the cut drops whatever follows it. An empty record
  // and a missing entry assert with different texts, the second checked further down.
  EXPECT_EQ(files_assertion_text([&] { bp_cycle_lock_remove_stale(&lock, hash, 5); }).substr(0, 37),
            "Cycle lock contains no stale entries.");
  bp_cycle_lock_add_stale(&lock, hash, 5);
  bp_cycle_lock_add_stale(&lock, hash, 5);
  // Same hash, other number: a stale entry is matched on both, so removing 5 must leave 6.
  bp_cycle_lock_add_stale(&lock, hash, 6);
  EXPECT_FALSE(bp_cycle_lock_has_stale(&lock, hash, 4));
  bp_cycle_lock_remove_stale(&lock, hash, 5);  // every equal record goes
  EXPECT_FALSE(bp_cycle_lock_has_stale(&lock, hash, 5));
  EXPECT_TRUE(bp_cycle_lock_has_stale(&lock, hash, 6));
  EXPECT_NE(files_assertion_text([&] { bp_cycle_lock_remove_stale(&lock, hash, 5); }).find("does not contain stale entry"),
            std::string::npos);
  // A non-null pointer is enough to check the set-once rule, so no bucket is built.
  bp_cycle_bucket_t *bucket = reinterpret_cast<bp_cycle_bucket_t *>(&zero);
  bp_cycle_lock_set_bucket(&lock, bucket);
  EXPECT_NE(files_assertion_text([&] { bp_cycle_lock_set_bucket(&lock, bucket); }).find("can only be set once"),
            std::string::npos);
  bp_cycle_lock_clear(&lock);
  EXPECT_FALSE(bp_cycle_lock_is_locked(&lock));
  // The entry was created directly and belongs to no cache, so the test frees it, after the lock
  // record that refers to it is cleared.
  bp_cycle_cache_destroy(nullptr, entry);
}

}  // namespace
