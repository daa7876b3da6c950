// Condition variables: timed waits that wake on a signal and that time out
// within their bound, broadcast, and checks (the POSIX deadline arithmetic
// is in condition_posix_test.cc).
#include "lib_quillon_c/core/condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

TEST(ConditionTest, TimedWaitTimesOut) {
  mutex_t *m = rs_mutex_create("timeout", 0, 0);
  condition_t *c = condition_create(m);
  rs_mutex_lock(m);
  auto start = clock_type::now();
  EXPECT_FALSE(condition_timed_wait(c, 0));
  EXPECT_LT(elapsed_ms(start), 1000);
  start = clock_type::now();
  EXPECT_FALSE(condition_timed_wait(c, 200));
  long took = elapsed_ms(start);
  // The lower bound sits a little under the 200 ms asked for, which allows for clock rounding; the
  // upper one is wide so that a busy machine passes.
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 5000);
  rs_mutex_unlock(m);
  condition_destroy(c);
  rs_mutex_destroy(m);
}

TEST(ConditionTest, TimedWaitWakesOnSignal) {
  mutex_t *m = rs_mutex_create("wake", 0, 0);
  condition_t *c = condition_create(m);
  bool ready = false, woken = false;
  rs_mutex_lock(m);
  // The mutex is held when the thread starts, so ready can change only after the wait below has
  // released it. The signal therefore cannot come before the wait, and woken is set at least once.
  std::thread signaller([&] {
    rs_mutex_lock(m);
    ready = true;
    condition_signal(c);
    rs_mutex_unlock(m);
  });
  auto start = clock_type::now();
  while (!ready) woken = condition_timed_wait(c, 30000);
  EXPECT_TRUE(woken);
  // Well under the 30000 ms timeout, so it was not the timeout that ended the wait.
  EXPECT_LT(elapsed_ms(start), 20000);
  rs_mutex_unlock(m);
  signaller.join();
  condition_destroy(c);
  rs_mutex_destroy(m);
}

TEST(ConditionTest, BroadcastWakesEveryWaiter) {
  mutex_t m;
  condition_t c;
  ASSERT_TRUE(rs_mutex_init(&m, "broadcast", 0));
  ASSERT_TRUE(condition_init(&c, &m));
  int waiting = 0, woken = 0;
  bool go = false;
  std::thread waiters[3];
  for (auto &t : waiters)
    t = std::thread([&] {
      rs_mutex_lock(&m);
      ++waiting;
      while (!go) condition_wait(&c);
      ++woken;
      rs_mutex_unlock(&m);
    });
  for (;;) {
    rs_mutex_lock(&m);
    // Waiters count themselves under the mutex and release it only by waiting, so reading 3 here
    // means that all three have entered condition_wait and the broadcast cannot come too early.
    bool all = waiting == 3;
    if (all) {
      go = true;
      condition_broadcast(&c);
    }
    rs_mutex_unlock(&m);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  condition_finalise(&c);
  rs_mutex_finalise(&m);
}

TEST(ConditionTest, FinalisedConditionFailsItsCheck) {
  mutex_t *m = rs_mutex_create("check", 0, 0);
  condition_t *c = condition_create(m);
  condition_finalise(c);
  EXPECT_EQ(c->magic1, CONDITION_MAGIC1_FREED);
  EXPECT_EQ(c->magic2, CONDITION_MAGIC2_FREED);
  {
    core_capture capture;
    condition_check(c);
    EXPECT_TRUE(capture.asserted("Mag1 failed."));
    // The check tests magic1 first, so its value is put back to let the second call reach magic2.
    c->magic1 = CONDITION_MAGIC1;
    condition_check(c);
    EXPECT_TRUE(capture.asserted("Mag2 failed."));
    condition_check(nullptr);
    EXPECT_TRUE(capture.asserted("Thread cond is NULL!"));
  }
  // Only the memory is left to release, since the condition was finalised above.
  mem_free(c);
  rs_mutex_destroy(m);
}

}  // namespace
