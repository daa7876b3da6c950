// Named mutexes: names and their ownership, try-lock across threads, mutual
// exclusion, the package count and misuse reported as assertions.
#include "lib_quillon_c/core/rs_mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Takes named mutexes through creation, locking and release, on one thread and on several. The
// amount in use in the root bank is compared before and after, so a mutex or name that is not
// freed shows up. A formatted or handed-over name is freed by the mutex, while a borrowed one
// stays the caller's, which the pointer comparison proves. An unmatched package finalise is
// captured as an assertion, but destroying a held mutex or locking a finalised one aborts and so
// needs a death test.
TEST(RsMutexTest, NamesAndOwnership) {
  uint64_t start = mem_bank_in_use(mem_root_bank());
  mutex_t *m = rs_mutex_create_printf(MUTEX_LEVEL_PACKAGE, "pool %d", 7);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(rs_mutex_name(m), "pool 7");
  EXPECT_TRUE(rs_mutex_is_valid(m));
  rs_mutex_destroy(m);  // frees the owned name too
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), start);

  static const char borrowed[] = "borrowed";
  m = rs_mutex_create(borrowed, 0, 0);
  EXPECT_EQ(rs_mutex_name(m), borrowed);
  rs_mutex_destroy(m);
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), start);

  mutex_t embedded{};
  EXPECT_FALSE(rs_mutex_is_valid(&embedded));
  EXPECT_TRUE(rs_mutex_init_named(&embedded, mem_strdup("first"), 1, 0));
  EXPECT_TRUE(rs_mutex_init(&embedded, "second", 0));  // frees "first"
  EXPECT_STREQ(rs_mutex_name(&embedded), "second");
  rs_mutex_finalise(&embedded);
  EXPECT_FALSE(rs_mutex_is_valid(&embedded));
  EXPECT_EQ(embedded.magic1, MUTEX_MAGIC1_FREED);
  EXPECT_EQ(embedded.magic2, MUTEX_MAGIC2_FREED);
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), start);
}

TEST(RsMutexTest, TryLockAcrossThreads) {
  mutex_t *m = rs_mutex_create("try", 0, 0);
  rs_mutex_lock(m);
  // Starts as true, so the false expected below must come from the try-lock.
  bool other = true;
  // Joining at once makes it correct to read the result without further locking.
  std::thread([&] { other = rs_mutex_trylock(m); }).join();
  EXPECT_FALSE(other);
  EXPECT_FALSE(rs_mutex_trylock(m));  // held by this thread: not taken, no report
  rs_mutex_unlock(m);
  std::thread([&] {
    other = rs_mutex_trylock(m);
    // The thread that took the mutex has to release it, before it ends and before the mutex is
    // destroyed.
    if (other) rs_mutex_unlock(m);
  }).join();
  EXPECT_TRUE(other);
  rs_mutex_destroy(m);
}

TEST(RsMutexTest, MutualExclusion) {
  mutex_t *m = rs_mutex_create("counter", 0, 0);
  // A plain variable: without the mutex, increments would be lost and the total would miss 4 *
  // 20000.
  long counter = 0;
  std::thread threads[4];
  for (auto &t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 20000; ++i) {
        rs_mutex_guard guard(m);
        ++counter;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  rs_mutex_destroy(m);
}

TEST(RsMutexTest, PackageCount) {
  core_capture capture;
  EXPECT_TRUE(rs_mutex_package_init());
  rs_mutex_package_finalise();
  EXPECT_TRUE(capture.asserts().empty());
  // One finalise more than there were inits.
  rs_mutex_package_finalise();
  EXPECT_TRUE(capture.asserted("Mutex pkg init unmatched with finalise."));
}

TEST(RsMutexTest, DumpShowsTheName) {
  mutex_t *m = rs_mutex_create("dumped", 0, 0);
  // The buffer already holds text, which shows that the dump appends instead of overwriting.
  char text[64] = "mutex\n";
  rs_mutex_dump(m, text, sizeof text);
  EXPECT_STREQ(text, "mutex\n   \"dumped\"\n");
  rs_mutex_destroy(m);
}

// On Linux, error 16 is EBUSY, given for a mutex that is still locked.
TEST(RsMutexDeathTest, DestroyingAHeldMutexAborts) {
  EXPECT_DEATH(
      {
        mutex_t *m = rs_mutex_create("held one", 0, 0);
        rs_mutex_lock(m);
        rs_mutex_destroy(m);
      },
      "Error destroying \"held one\"\nErrno was 16.\nError destroying mutex.");
}

TEST(RsMutexDeathTest, LockingAFinalisedMutexAborts) {
  EXPECT_DEATH(
      {
        mutex_t m;
        rs_mutex_init(&m, "gone", 0);
        rs_mutex_finalise(&m);
        rs_mutex_lock(&m);
      },
      "Error locking mutex gone \\(errno=22\\).");
}

}  // namespace
