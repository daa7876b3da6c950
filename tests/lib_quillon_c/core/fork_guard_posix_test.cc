// The fork guard with real forks (child processes): a guarded lock that
// another thread holds when the process forks is free in the child, where an
// unguarded or removed one stays locked for ever; error stacks work in
// children forked while another thread makes them; two guarded locks taken
// oldest-inside by a busy thread never deadlock a fork.
#include "lib_quillon_c/core/fork_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_mutex.h"

namespace {

// The child's exit status, or -1 when it had not ended within 10 s (it is
// killed then).
int child_status(pid_t pid) {
  for (int i = 0; i < 100000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(100);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Forks while another thread holds m; the child exits 0 when it could take
// m, 1 when m was still locked.
int fork_while_held(mutex_t *m) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    rs_mutex_lock(m);
    held = true;
    usleep(200000);
    rs_mutex_unlock(m);
  });
  while (!held) usleep(1000);
  pid_t pid = fork();
  if (pid == 0) {
    bool free_in_child = rs_mutex_trylock(m);
    _exit(free_in_child ? 0 : 1);
  }
  holder.join();
  // The parent's lock works as before.
  rs_mutex_lock(m);
  rs_mutex_unlock(m);
  return pid < 0 ? -2 : child_status(pid);
}

}  // namespace

TEST(ForkGuard, ALockHeldAtForkIsFreeInTheChildOnlyWhenGuarded) {
  struct Case {
    const char *name;
    bool add, remove;
    int child;  // 0: the child took the lock; 1: it found it locked
  } cases[] = {
      {"guarded", true, false, 0},
      {"never guarded", false, false, 1},
      {"guarded, then removed", true, true, 1},
  };
  for (const Case &c : cases) {
    mutex_t *m = rs_mutex_create("fork guard test", 0, MUTEX_LEVEL_PACKAGE);
    ASSERT_NE(m, nullptr);
    if (c.add) fork_guard_add(m);
    if (c.remove) fork_guard_remove(m);
    EXPECT_EQ(fork_while_held(m), c.child) << c.name;
    fork_guard_remove(m);
    rs_mutex_destroy(m);
  }
}

TEST(ForkGuard, ChildrenMakeErrorStacksWhileAThreadDoes) {
  es_free(es_new(ES_CODE_EINVAL, "start"));  // the pool and its guard exist
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) es_free(es_new(ES_CODE_EINVAL, "busy %d", 1));
  });
  for (int i = 0; i < 100; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      error_stack_t *e = es_new(ES_CODE_EINVAL, "in the child");
      es_free(e);
      _exit(e != nullptr ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(child_status(pid), 0) << "fork " << i;
  }
  stop = true;
  busy.join();
}

TEST(ForkGuard, LocksTakenOldestInsideNeverDeadlockAFork) {
  mutex_t *older = rs_mutex_create("fork guard older", 0, MUTEX_LEVEL_PACKAGE);
  mutex_t *newer = rs_mutex_create("fork guard newer", 0, MUTEX_LEVEL_PACKAGE);
  fork_guard_add(older);
  fork_guard_add(newer);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      rs_mutex_lock(newer);
      rs_mutex_lock(older);
      rs_mutex_unlock(older);
      rs_mutex_unlock(newer);
    }
  });
  auto forks = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      pid_t pid = fork();
      if (pid == 0) _exit(rs_mutex_trylock(older) && rs_mutex_trylock(newer) ? 0 : 1);
      if (pid < 0 || child_status(pid) != 0) return false;
    }
    return true;
  });
  if (forks.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a fork deadlocked against the busy thread";
    std::_Exit(1);
  }
  EXPECT_TRUE(forks.get());
  stop = true;
  busy.join();
  fork_guard_remove(newer);
  fork_guard_remove(older);
  rs_mutex_destroy(newer);
  rs_mutex_destroy(older);
}
