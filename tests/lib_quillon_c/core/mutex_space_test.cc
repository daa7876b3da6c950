// Mutex spaces: many keys locked and freed, the sweep on the 100th unlock
// keeps held keys, shared spaces, try-locks, misuse, and threads contending
// on a few keys.
#include "lib_quillon_c/core/mutex_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Exercises a table of locks addressed by the bytes of a key, such as this two-field one. Locking
// a key gives it a record, and unlocking leaves that record in the table until a sweep on every
// 100th unlock returns the idle ones to a spare list. The tests follow this through the key count
// and the spare count. A key's size is fixed when the space is created, and lock and unlock must
// be given the same key bytes and kind.
struct key_t_ {
  uint32_t id;
  uint32_t salt;
};

TEST(MutexSpaceTest, ManyKeysLockAndAllGoBackToThePool) {
  uint64_t start = mem_bank_in_use(mem_root_bank());
  mutex_space_t *s = mutex_space_create("many", sizeof(key_t_), 16, MUTEX_LEVEL_PACKAGE, 0);
  ASSERT_NE(s, nullptr);
  // The space starts with 100 records more than the 16 asked for.
  EXPECT_EQ(mutex_space_spare_count(s), 116u);
  // Twenty threads hold fifty keys each at the same time (more than the
  // pool: new records are made); the main thread then finds them all taken.
  const uint32_t kThreads = 20, kPerThread = 50, kKeys = kThreads * kPerThread;
  std::atomic<uint32_t> holding{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread; i++) {
        // The ranges do not overlap, thread 2 for example taking 100 to 149, so no thread waits
        // for another while it holds its fifty keys.
        key_t_ k = {t * kPerThread + i, 0xABCDu};
        mutex_space_lock(s, MUTEX_SHARED_EXCLUSIVE, &k);
      }
      holding++;
      while (!release.load()) std::this_thread::yield();
      for (uint32_t i = 0; i < kPerThread; i++) {
        key_t_ k = {t * kPerThread + i, 0xABCDu};
        mutex_space_unlock(s, MUTEX_SHARED_EXCLUSIVE, &k);
      }
    });
  }
  while (holding.load() != kThreads) std::this_thread::yield();
  // Exact, because every key is held at this moment and a sweep can't remove a held one.
  EXPECT_EQ(mutex_space_key_count(s), kKeys);
  for (uint32_t i = 0; i < kKeys; i++) {
    key_t_ k = {i, 0xABCDu};
    EXPECT_FALSE(mutex_space_trylock(s, MUTEX_SHARED_EXCLUSIVE, &k));  // still held
  }
  release = true;
  for (auto &t : threads) t.join();
  // A sweep leaves records whose last unlock was still finishing; more
  // unlocks of one key bring the next sweep, which finds them all idle.
  key_t_ dummy = {kKeys + 1, 0};
  bool empty = false;
  // Two sweep periods of unlocks are sure to contain a sweep, whatever the unlock count was when
  // the loop began.
  for (unsigned i = 0; i < 2 * MUTEX_SPACE_SWEEP_PERIOD && !empty; i++) {
    mutex_space_lock(s, MUTEX_SHARED_EXCLUSIVE, &dummy);
    mutex_space_unlock(s, MUTEX_SHARED_EXCLUSIVE, &dummy);
    empty = mutex_space_key_count(s) == 0;
  }
  EXPECT_TRUE(empty);
  // The 116 first spares could not serve 1000 keys held at once, so the missing records were made
  // on the way. They stay as spares instead of being freed.
  EXPECT_EQ(mutex_space_spare_count(s), uint64_t(kKeys));
  mutex_space_destroy(s);
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), start);
}

TEST(MutexSpaceTest, SweepKeepsAKeyThatIsHeld) {
  mutex_space_t *s = mutex_space_create("sweep", 4, 8, MUTEX_LEVEL_PACKAGE, 0);
  uint32_t held = 999999;
  mutex_space_lock(s, 0, &held);
  // 99 idle records and the held one make the 100 counted below. Key 5 is then reused for the
  // 100th unlock, so it adds no record, and the sweep leaves only the held key.
  for (uint32_t i = 0; i < 99; i++) {
    mutex_space_lock(s, 0, &i);
    mutex_space_unlock(s, 0, &i);
  }
  EXPECT_EQ(mutex_space_key_count(s), 100u);  // no sweep before the 100th unlock
  uint32_t other = 5;
  mutex_space_lock(s, 0, &other);
  mutex_space_unlock(s, 0, &other);  // the 100th
  EXPECT_EQ(mutex_space_key_count(s), 1u);
  EXPECT_FALSE(mutex_space_trylock(s, 0, &held));
  mutex_space_unlock(s, 0, &held);
  EXPECT_TRUE(mutex_space_trylock(s, 0, &held));
  mutex_space_unlock(s, 0, &held);
  mutex_space_destroy(s);
}

TEST(MutexSpaceTest, SharedSpaceSharesReaders) {
  mutex_space_t *s = mutex_space_create("shared", 8, 4, MUTEX_LEVEL_PACKAGE, 1);
  uint64_t key = 42;
  mutex_space_lock(s, MUTEX_SHARED_SHARED, &key);
  // The main thread keeps its shared hold meanwhile, so a second reader gets in but a writer does
  // not.
  std::thread([&] {
    EXPECT_TRUE(mutex_space_trylock(s, MUTEX_SHARED_SHARED, &key));
    mutex_space_unlock(s, MUTEX_SHARED_SHARED, &key);
    EXPECT_FALSE(mutex_space_trylock(s, MUTEX_SHARED_EXCLUSIVE, &key));
  }).join();
  mutex_space_unlock(s, MUTEX_SHARED_SHARED, &key);
  EXPECT_TRUE(mutex_space_trylock(s, MUTEX_SHARED_EXCLUSIVE, &key));
  mutex_space_unlock(s, MUTEX_SHARED_EXCLUSIVE, &key);
  EXPECT_TRUE(mutex_space_reserve(s, 500));
  EXPECT_GE(mutex_space_spare_count(s), 500u);
  mutex_space_destroy(s);
}

TEST(MutexSpaceTest, BadKindAndKeySizeAssert) {
  core_capture capture;
  // An unknown kind asserts but still yields a working plain space, which must be destroyed. A key
  // size below 4 yields null, with nothing to destroy.
  mutex_space_t *s = mutex_space_create("kind", 4, 4, 0, 2);
  EXPECT_TRUE(capture.asserted("Unknown mutex space kind."));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, MUTEX_SPACE_PLAIN);
  uint32_t k = 1;
  mutex_space_lock(s, 0, &k);
  mutex_space_unlock(s, 0, &k);
  mutex_space_destroy(s);
  EXPECT_EQ(mutex_space_create("short", 3, 4, 0, 0), nullptr);
  EXPECT_TRUE(capture.asserted("Lockname_size must be at least 4."));
}

TEST(MutexSpaceTest, ThreadsContendingOnFewKeys) {
  mutex_space_t *s = mutex_space_create("contend", 4, 4, MUTEX_LEVEL_PACKAGE, 0);
  const int kThreads = 6, kRounds = 3000, kKeys = 3;
  // Plain integers, each guarded only by the lock of its own key. If two threads held one key
  // together, increments could be lost and the sum would fall short of 6 * 3000 = 18000.
  uint64_t counters[kKeys] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        uint32_t key = static_cast<uint32_t>((i + t) % kKeys);
        mutex_space_lock(s, 0, &key);
        counters[key]++;
        mutex_space_unlock(s, 0, &key);
      }
    });
  }
  for (auto &t : threads) t.join();
  uint64_t total = 0;
  for (uint64_t c : counters) total += c;
  EXPECT_EQ(total, uint64_t(kThreads) * kRounds);
  mutex_space_destroy(s);
}

}  // namespace
