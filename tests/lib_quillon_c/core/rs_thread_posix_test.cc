// POSIX threads: the kernel thread name, priorities within the scheduling
// policy's range, once-only initialisation and the blocked signals.
#include "lib_quillon_c/core/rs_thread_posix.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <thread>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Checks what the kernel and the pthread library report about threads made by the package: name,
// scheduling priority and signal mask. The fixture holds the package initialised around the tests
// that create threads through it; the once and signal tests do without it. Thread bodies pass
// results back through their argument, which is read after the join.
class RsThreadPosixTest : public ::testing::Test {
 protected:
  void SetUp() override { rs_thread_package_init(); }
  void TearDown() override { rs_thread_package_finalise(); }
};

// prctl reads the name of the calling thread, so the new thread has to ask for itself.
void name_body(void *argument) { prctl(PR_GET_NAME, static_cast<char *>(argument), 0, 0, 0); }

TEST_F(RsThreadPosixTest, NamesReachTheKernel) {
  for (const char *name : {"abcdefghijklmnopqrst", "reader_7"}) {
    // The kernel writes at most 16 bytes including the terminator, which is why a name of 20
    // characters comes back as 15.
    char kernel_name[17] = {};
    thread_t *t = rs_thread_create(name_body, kernel_name, "%s", name);
    ASSERT_NE(t, nullptr);
    rs_thread_join(t);
    EXPECT_EQ(std::string(kernel_name), std::string(name).substr(0, 15));
  }
}

// Keeps the thread alive while the test changes its priority.
void waiting_body(void *argument) {
  auto *go = static_cast<std::atomic<bool> *>(argument);
  while (!go->load()) sched_yield();
}

TEST_F(RsThreadPosixTest, PriorityWithinThePolicyRange) {
  std::atomic<bool> go{false};
  thread_t *t = rs_thread_create(waiting_body, &go, "prio");
  pthread_t id = static_cast<pthread_t>(rs_thread_id(t));
  struct sched_param p = {};
  p.sched_priority = 1;
  // Real-time scheduling usually needs a privilege; where it is refused, the priority checks are
  // skipped and the test still passes.
  if (pthread_setschedparam(id, SCHED_RR, &p) == 0) {
    int low = sched_get_priority_min(SCHED_RR), high = sched_get_priority_max(SCHED_RR);
    // Priorities 0, 1 and 2 map to the lowest, middle and highest value of the policy; for a range
    // of 1 to 99 the middle is 50.
    const int expected[] = {low, (low + high) / 2, high};
    for (uint32_t priority = 0; priority < 3; priority++) {
      rs_thread_set_priority(t, priority);
      int policy = 0;
      pthread_getschedparam(id, &policy, &p);
      EXPECT_EQ(p.sched_priority, expected[priority]);
    }
    if (low == 1 && high == 99) {
      rs_thread_set_priority(t, 1);
      int policy = 0;
      pthread_getschedparam(id, &policy, &p);
      EXPECT_EQ(p.sched_priority, 50);
    }
  }
  // Must come before the join, or the thread would never end.
  go = true;
  rs_thread_join(t);
}

TEST(RsThreadOnceTest, RunsOnceAndRefusesNull) {
  core_capture capture;
  static int calls = 0;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  rs_thread_once(&once, [] { calls++; });
  rs_thread_once(&once, [] { calls++; });
  EXPECT_EQ(calls, 1);
  rs_thread_once(nullptr, [] {});
  EXPECT_TRUE(capture.asserted("NULL"));
}

TEST(RsThreadSignalsTest, BlockSignalsLeavesSigprof) {
  // Uses a separate thread because the mask belongs to a thread, and the test's own must stay as
  // it is.
  std::thread([] {
    rs_thread_block_signals();
    sigset_t now;
    // With a null set, nothing is changed and the current mask is just read.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGINT));
    EXPECT_TRUE(sigismember(&now, SIGTERM));
    EXPECT_FALSE(sigismember(&now, SIGPROF));
  }).join();
}

}  // namespace
