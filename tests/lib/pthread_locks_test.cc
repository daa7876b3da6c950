// Lock wrappers: normal use, and misuse aborts with the assertion.
#include "lib/pthread_locks.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(PthreadLocks, MutexAndCondition) {
  ost_mutex_t m;
  ost_cond_t c;
  ost_mutex_init(&m);
  ost_cond_init(&c, &m);
  bool ready = false;
  std::thread t([&] {
    ost_mutex_lock(&m);
    ready = true;
    ost_cond_signal(&c);
    ost_mutex_unlock(&m);
  });
  ost_mutex_lock(&m);
  while (!ready) ost_cond_wait(&c, &m);
  ost_mutex_unlock(&m);
  t.join();
  ost_cond_broadcast(&c);
  ost_cond_destroy(&c);
  ost_mutex_destroy(&m);
}

TEST(PthreadLocksDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ost_mutex_t m;
        ost_mutex_init(&m);
        ost_mutex_lock(&m);
        ost_mutex_lock(&m);  // relock by the owner
      },
      "err == 0.*pthread_locks");
  EXPECT_DEATH(
      {
        ost_mutex_t m;
        ost_mutex_init(&m);
        ost_mutex_unlock(&m);  // unlock of a mutex nobody holds
      },
      "err == 0");
}

}  // namespace
