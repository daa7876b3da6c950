// Vuridodid runtime wrappers with a second process: a full disk (a small
// tmpfs in a private mount namespace, so root) and a lock file held by a
// second process; and the copy and truncate under the fault-injecting file
// layer, whose helper forks its children.
#include "vuridodid/lib/base/bp_wrap.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/pid_file.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "tests/support/needs.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"
#include "bp_wrap_fixture.h"

namespace {

const bool kStarted = bp_test_start_library();

// A small full tmpfs: a Vuridodid file reports 10014, any other file 10015.
TEST(BpWrapRoot, FullDiskInMountNamespace) {
  bp_scratch_dir dir;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(78);
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) _exit(79);
    std::vector<char> big(1 << 20, 'x');
    int result = 0;
    for (bool vuridodid_file : {true, false}) {
      error_stack_t *e = bp_file_write_whole(nullptr, nullptr, vuridodid_file, (dir.path() + "/big").c_str(),
                                             FILE_BINARY, big.data(), big.size(), nullptr);
      int32_t want = vuridodid_file ? 10014 : 10015;
      if (e == nullptr || es_get_code(e) != want) result = vuridodid_file ? 1 : 2;
      es_free(e);
    }
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) ORVIK_MISSING("a mount namespace (needs root)");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A lock file held by a running second process: 10002 naming its id.
TEST_F(Wrap, LockFileHeldBySecondProcess) {
  std::string path = dir_.file("lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int state = -1;
    uint32_t pid = 0;
    file_t *lock = nullptr;
    error_stack_t *e = pid_file_lock(path.c_str(), nullptr, &state, &pid, &lock);
    char c = e == nullptr && state == PID_FILE_OURS ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  file_t *lock = nullptr;
  error_stack_t *e = bp_pid_file_lock(s_, true, path.c_str(), nullptr, &lock);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10002);
  EXPECT_EQ(lock, nullptr);
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("process ID of " + std::to_string(child) + "."),
            std::string::npos)
      << es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  EXPECT_EQ(stat(BP_STAT_OPEN_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_READ_BYTES), 50);
  EXPECT_EQ(stat(BP_STAT_WRITE_COUNT), 0);
  // The holder is gone: the lock is ours now, then released.
  ASSERT_EQ(bp_pid_file_lock(s_, true, path.c_str(), nullptr, &lock), nullptr);
  EXPECT_EQ(stat(BP_STAT_WRITE_BYTES), 50);
  ASSERT_EQ(bp_pid_file_unlock(s_, true, lock, nullptr), nullptr);
  EXPECT_EQ(stat(BP_STAT_DELETE_COUNT), 1);
}

// A copy and a truncate reach the disk through the file layer and are
// synced before they return: counted by the fault layer, and its failed
// write or sync fails the call.
TEST_F(Wrap, CopyAndTruncateAreSyncedThroughTheFileLayer) {
  const std::string from = dir_.file("from"), to = dir_.file("to");
  std::ofstream(from) << std::string(3 << 19, 'x');  // 1.5 MiB: two writes of the copy
  struct op_case {
    const char *name;
    std::function<error_stack_t *()> call;
    uint64_t writes, syncs;
  };
  const op_case cases[] = {
      {"copy", [&] { return bp_file_copy(s_, nullptr, true, from.c_str(), to.c_str()); }, 2, 1},
      {"truncate", [&] { return bp_file_truncate(s_, nullptr, true, to.c_str(), 10); }, 0, 1},
  };
  for (const op_case &c : cases) {
    SCOPED_TRACE(c.name);
    fault_counts counted;
    {
      fault_files faults(fault_plan{});
      error_stack_t *e = c.call();
      EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
      es_free(e);
      counted = faults.counts();
    }
    EXPECT_EQ(counted.writes, c.writes);
    EXPECT_EQ(counted.syncs, c.syncs);
    for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
      if ((target == FAULT_AT_WRITE ? c.writes : c.syncs) == 0) continue;
      fault_plan plan;
      plan.mode = FAULT_FAIL;
      plan.target = target;
      plan.n = 1;
      fault_files faults(plan);
      error_stack_t *e = c.call();
      EXPECT_NE(e, nullptr) << "target " << target;
      EXPECT_TRUE(faults.fired());
      es_free(e);
    }
  }
  uint64_t size = 0, allocated = 0;
  int exists = 0;
  ASSERT_EQ(bp_file_sizes(nullptr, true, to.c_str(), &size, &allocated, &exists), nullptr);
  EXPECT_EQ(size, 10u);
}

}  // namespace
