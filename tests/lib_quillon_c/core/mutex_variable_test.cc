// Mutex variables: arithmetic bounds, waits woken by other threads, timed
// waits, and the record checks.
#include "lib_quillon_c/core/mutex_variable.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Tests a counter that threads can change and wait on. Add and increment return the value from
// before the change, so 5 plus 3 returns 5 and the next increment returns 8. An operation that
// would leave the unsigned 64-bit range asserts instead of wrapping. The later tests pair waiting
// threads with changes made by another thread, and a wake-up that is lost shows as a hang.
TEST(MutexVariableTest, ArithmeticAndLimits) {
  mutex_variable_t *v = mutex_variable_create(5, "arith");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(mutex_variable_add(v, 3), 5u);
  EXPECT_EQ(mutex_variable_increment(v), 8u);
  mutex_variable_subtract(v, 4);
  mutex_variable_decrement(v);
  EXPECT_EQ(mutex_variable_get(v), 4u);

  core_capture capture;
  mutex_variable_set(v, ~0ull);
  // Adding 0 at the maximum is still in range and must not assert; adding 1 is the first step too
  // far.
  mutex_variable_add(v, 0);
  EXPECT_TRUE(capture.asserts().empty());
  mutex_variable_add(v, 1);
  EXPECT_TRUE(capture.asserted("Addition would result in value greater than UWIDE_MAX"));
  EXPECT_EQ(mutex_variable_get(v), ~0ull);
  mutex_variable_set(v, 2);
  mutex_variable_subtract(v, 3);
  EXPECT_TRUE(capture.asserted("mutex_variable_subtract: Subtraction would result in negative value"));
  mutex_variable_set(v, 0);
  mutex_variable_decrement(v);
  EXPECT_TRUE(capture.asserted("mutex_variable_decrement: Attempted decrement when zero"));
  EXPECT_EQ(mutex_variable_get(v), 0u);
  mutex_variable_destroy(v);
  capture.clear();
  mutex_variable_check(nullptr);
  EXPECT_TRUE(capture.asserted("mutex_variable_check: NULL"));
}

TEST(MutexVariableTest, WaitersSeeTheirBound) {
  mutex_variable_t *v = mutex_variable_create(0, "waits");
  std::vector<std::thread> waiters;
  waiters.emplace_back([v] { mutex_variable_wait_at_least(v, 3); });
  waiters.emplace_back([v] { mutex_variable_wait_above(v, 3); });
  waiters.emplace_back([v] { mutex_variable_wait_equal(v, 4); });
  waiters.emplace_back([v] { EXPECT_TRUE(mutex_variable_timed_wait_at_least(-1, v, 4)); });
  // The value stops at 4, which meets all four conditions, and it isn't changed until every waiter
  // has joined. The wait for exactly 4 therefore can't miss its moment.
  for (int i = 0; i < 4; i++) mutex_variable_increment(v);
  for (auto &w : waiters) w.join();
  std::thread below([v] { mutex_variable_wait_below(v, 1); });
  mutex_variable_set(v, 0);
  below.join();
  mutex_variable_destroy(v);
}

TEST(MutexVariableTest, TimedWaits) {
  mutex_variable_t *v = mutex_variable_create(1, "timed");
  EXPECT_FALSE(mutex_variable_timed_wait_equal(20, v, 2));
  EXPECT_TRUE(mutex_variable_timed_wait_below(0, v, 2));  // already holds
  std::thread setter([v] { mutex_variable_set(v, 9); });
  // Passes whether the setter runs before or during the wait, since a condition that already holds
  // returns true.
  EXPECT_TRUE(mutex_variable_timed_wait_above(10000, v, 8));
  setter.join();
  mutex_variable_destroy(v);
}

TEST(MutexVariableTest, ProducerConsumerLosesNoWakeUps) {
  mutex_variable_t *v = mutex_variable_create(0, "handoff");
  const uint64_t kRounds = 5000;
  std::thread consumer([v] {
    for (uint64_t i = 0; i < kRounds; i++) {
      // This is the only thread that decrements, so the value can't fall back to 0 between the
      // wait and the decrement. In the same way the single producer never raises it above 4.
      mutex_variable_wait_at_least(v, 1);
      mutex_variable_decrement(v);
    }
  });
  for (uint64_t i = 0; i < kRounds; i++) {
    mutex_variable_wait_below(v, 4);
    mutex_variable_increment(v);
  }
  consumer.join();
  EXPECT_EQ(mutex_variable_get(v), 0u);
  mutex_variable_destroy(v);
}

}  // namespace
