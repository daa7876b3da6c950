// Shared mutexes: readers share, a waiting writer keeps new readers out,
// try-locks, kinds and names, and no lost wake-ups under contention.
#include "lib_quillon_c/core/mutex_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Drives a shared mutex through its states from several threads. Attempts that must be refused
// mostly run in a short-lived second thread that is joined at once, so their result is known
// before the main thread goes on. Each successful lock or try-lock needs its own unlock, and the
// same unlock call serves shared and exclusive holders. The last test reads the record's magic
// fields to see how misuse is caught.
TEST(MutexSharedTest, ReadersShareWritersExclude) {
  mutex_shared_t *m = mutex_shared_create("shared test", 0);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(mutex_shared_name(m), "shared test");
  mutex_shared_lock(m, MUTEX_SHARED_SHARED);
  EXPECT_TRUE(mutex_shared_trylock(m, MUTEX_SHARED_SHARED));
  EXPECT_FALSE(mutex_shared_trylock(m, MUTEX_SHARED_EXCLUSIVE));
  mutex_shared_unlock(m);
  mutex_shared_unlock(m);
  EXPECT_TRUE(mutex_shared_trylock(m, MUTEX_SHARED_EXCLUSIVE));
  std::thread([m] {
    EXPECT_FALSE(mutex_shared_trylock(m, MUTEX_SHARED_SHARED));
    EXPECT_FALSE(mutex_shared_trylock(m, MUTEX_SHARED_EXCLUSIVE));
  }).join();
  mutex_shared_unlock(m);
  mutex_shared_destroy(m);
}

TEST(MutexSharedTest, WaitingWriterKeepsNewReadersOut) {
  mutex_shared_t *m = mutex_shared_create("writer preference", 0);
  std::atomic<int> stage{0};
  mutex_shared_lock(m, MUTEX_SHARED_SHARED);  // a reader holds it
  std::thread writer([&] {
    // Set before the lock call, so stage 1 says only that the writer is about to queue. That is
    // why the loop below polls instead of trying once.
    stage = 1;
    mutex_shared_lock(m, MUTEX_SHARED_EXCLUSIVE);
    stage = 2;
    mutex_shared_unlock(m);
  });
  while (stage.load() != 1) std::this_thread::yield();
  // Give the writer time to queue; from then on new readers must wait.
  bool refused = false;
  // Tries for about a second at most, 200 times 5 ms. A reader that still gets in unlocks at once,
  // and joining each thread makes the plain bool safe to read here.
  for (int i = 0; i < 200 && !refused; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread([&] {
      if (mutex_shared_trylock(m, MUTEX_SHARED_SHARED))
        mutex_shared_unlock(m);
      else
        refused = true;
    }).join();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(stage.load(), 1);
  // The writer can't pass until this read lock is gone, so the unlock must come before the join or
  // both threads wait for ever.
  mutex_shared_unlock(m);
  writer.join();
  EXPECT_EQ(stage.load(), 2);
  mutex_shared_destroy(m);
}

TEST(MutexSharedTest, ContentionLosesNoWakeUpsOrUpdates) {
  mutex_shared_t *m = mutex_shared_create("contention", 0);
  const int kThreads = 8, kRounds = 2000;
  uint64_t counter = 0;  // written only under the exclusive lock
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // 2000 is a multiple of 4, so whatever its offset t, each thread makes exactly 500 writes
        // and 1500 reads. Eight threads give the 4000 and 12000 expected below.
        if ((i + t) % 4 == 0) {
          mutex_shared_lock(m, MUTEX_SHARED_EXCLUSIVE);
          counter++;
          mutex_shared_unlock(m);
        } else {
          mutex_shared_lock(m, MUTEX_SHARED_SHARED);
          if (counter <= uint64_t(kThreads) * kRounds) reads++;
          mutex_shared_unlock(m);
        }
      }
    });
  }
  for (auto &t : threads) t.join();  // a lost wake-up hangs here (ctest time-out)
  EXPECT_EQ(counter, uint64_t(kThreads) * kRounds / 4);
  EXPECT_EQ(reads.load(), uint64_t(kThreads) * kRounds * 3 / 4);
  mutex_shared_destroy(m);
}

TEST(MutexSharedTest, KindsAndChecks) {
  EXPECT_STREQ(mutex_shared_state_name(MUTEX_SHARED_UNLOCKED), "unlocked");
  EXPECT_STREQ(mutex_shared_state_name(MUTEX_SHARED_SHARED), "lock shared");
  EXPECT_STREQ(mutex_shared_state_name(MUTEX_SHARED_EXCLUSIVE), "lock exclusive");
  core_capture capture;
  mutex_shared_state_name(7);
  EXPECT_TRUE(capture.asserted("Unknown lock type 7."));
  mutex_shared_t embedded;
  ASSERT_TRUE(mutex_shared_init(&embedded, "embedded"));
  mutex_shared_lock(&embedded, MUTEX_SHARED_UNLOCKED);
  EXPECT_TRUE(capture.asserted("Trying to lock shared mutex \"embedded\" with unlocked."));
  // Finalising overwrites both magic numbers, which is how the later check recognises a dead
  // mutex. The record is a local variable, so its memory can still be read here.
  mutex_shared_finalise(&embedded);
  EXPECT_EQ(embedded.magic1, MUTEX_SHARED_MAGIC1_FREED);
  EXPECT_EQ(embedded.magic2, MUTEX_SHARED_MAGIC2_FREED);
  capture.clear();
  mutex_shared_check(&embedded);
  EXPECT_TRUE(capture.asserted("Magic1 is wrong."));
  mutex_shared_check(nullptr);
  EXPECT_TRUE(capture.asserted("mutex_shared is NULL."));
  mutex_shared_init(nullptr, "x");
  EXPECT_TRUE(capture.asserted("NULL shared mutex object."));
}

}  // namespace
