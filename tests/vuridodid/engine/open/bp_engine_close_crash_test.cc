// A clean close writes the states and statistics files after every other
// part has closed, and gives up the lock file only after them: the file
// operations of a close, recorded in order, end with those two files and
// the lock file's removal; and a stop at every write and every sync of a
// close leaves a store that reopens, recovers when the lock file is still
// there, and never looks clean with the states or statistics of before.
#include "vuridodid/lib/engine/bp_engine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/support/bp_test_util.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kMarkState = BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG;
const uint64_t kMark = 0x5EED5EEDu;
const int64_t kMarkBytes = 777777;

std::string code_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

void create(const std::string &root) {
  bp_settings_t *s = bp_settings_create();
  ASSERT_EQ(code_text(bp_settings_apply_predefined("small", s)), "");
  ASSERT_EQ(code_text(bp_engine_create(root.c_str(), s, nullptr)), "");
  bp_settings_destroy(s);
}

// Opens the store and changes a state and a statistic the close must save.
bp_vuridodid_t *open_marked(const std::string &root) {
  bp_vuridodid_t *v = nullptr;
  if (bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v) != nullptr) return nullptr;
  bp_states_set(v->states, kMarkState, kMark);
  bp_statistics_add(v->statistics, nullptr, BP_STAT_INPUT_BYTES, kMarkBytes);
  return v;
}

void fresh_copy(const std::string &from, const std::string &to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// --- a recording file layer ----------------------------------------------------

struct event_t {
  std::string op, path;
};
std::mutex g_events_mutex;
std::vector<event_t> g_events;
const file_syscalls_t *g_system = nullptr;

std::string path_of(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? "?" : std::string(buffer, static_cast<size_t>(n));
}
void note(const char *op, const std::string &path) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  g_events.push_back({op, path});
}
ssize_t rec_write(int fd, const void *bytes, size_t n) {
  note("write", path_of(fd));
  return g_system->write(fd, bytes, n);
}
ssize_t rec_pread(int fd, void *buffer, size_t n, off_t offset) { return g_system->pread(fd, buffer, n, offset); }
int rec_fdatasync(int fd) {
  note("sync", path_of(fd));
  return g_system->fdatasync(fd);
}
int rec_ftruncate(int fd, off_t length) {
  note("truncate", path_of(fd));
  return g_system->ftruncate(fd, length);
}
int rec_rename(const char *from, const char *to) {
  note("rename", to);
  return g_system->rename(from, to);
}
int rec_unlink(const char *path) {
  note("unlink", path);
  return g_system->unlink(path);
}
ssize_t rec_read(int fd, void *buffer, size_t n) {
  return g_system->read != nullptr ? g_system->read(fd, buffer, n) : ::read(fd, buffer, n);
}
const file_syscalls_t kRecorder = {rec_write,  rec_pread,  rec_fdatasync, rec_ftruncate,
                                   rec_rename, rec_unlink, rec_read};

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(EngineClose, StatesAndStatisticsAreWrittenLastThenTheLockGoes) {
  bp_scratch_dir dir;
  const std::string root = fs::weakly_canonical(dir.path()).string() + "/store/";
  create(root);
  bp_vuridodid_t *v = open_marked(root);
  ASSERT_NE(v, nullptr);
  g_events.clear();
  g_system = file_set_syscalls(&kRecorder);
  error_stack_t *e = bp_vuridodid_close(v, true, nullptr);
  file_set_syscalls(g_system);
  ASSERT_EQ(code_text(e), "");
  auto is_admin = [&](const std::string &p) {
    return starts_with(p, root + "admin/states") || starts_with(p, root + "admin/statistics") ||
           starts_with(p, root + "backup/") || p == root + "admin";
  };
  size_t first = g_events.size();
  for (size_t i = 0; i < g_events.size() && first == g_events.size(); i++)
    if (is_admin(g_events[i].path)) first = i;
  ASSERT_LT(first, g_events.size()) << "no states or statistics written";
  ASSERT_GT(first, 0u) << "nothing else was closed before them";
  bool states = false, statistics = false;
  for (size_t i = first; i + 1 < g_events.size(); i++) {
    const event_t &x = g_events[i];
    EXPECT_TRUE(is_admin(x.path)) << i << ": " << x.op << " " << x.path;
    states = states || starts_with(x.path, root + "admin/states");
    statistics = statistics || starts_with(x.path, root + "admin/statistics");
  }
  EXPECT_TRUE(states);
  EXPECT_TRUE(statistics);
  EXPECT_EQ(g_events.back().op, "unlink");
  EXPECT_EQ(g_events.back().path, root + "admin/file_lock.txt");
}

// --- a stop at every write and sync of a close ----------------------------------

// The child: opens, marks, closes under the plan; the stop ends it with
// FAULT_CHILD_STOPPED.
int close_child(const std::string &root, const fault_plan &plan) {
  pid_t child = fork();
  if (child == 0) {
    bp_vuridodid_t *v = open_marked(root);
    if (v == nullptr) _exit(1);
    int rc = 0;
    {
      fault_files faults(plan);
      error_stack_t *e = bp_vuridodid_close(v, true, nullptr);
      rc = e == nullptr ? 0 : 2;
      es_free(e);
    }
    _exit(rc);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(EngineClose, AStopAtEveryWriteAndSyncOfACloseReopens) {
  bp_scratch_dir dir;
  const std::string base = dir.path() + "/base/", work = dir.path() + "/work/";
  create(base);
  // The close's writes and syncs, counted once.
  fresh_copy(base, work);
  fault_counts counts;
  {
    bp_vuridodid_t *v = open_marked(work);
    ASSERT_NE(v, nullptr);
    fault_files faults(fault_plan{});
    ASSERT_EQ(code_text(bp_vuridodid_close(v, true, nullptr)), "");
    counts = faults.counts();
  }
  ASSERT_GT(counts.writes, 0u);
  ASSERT_GT(counts.syncs, 0u);
  uint64_t stopped = 0, unclean = 0;
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    const uint64_t total = target == FAULT_AT_WRITE ? counts.writes : counts.syncs;
    for (uint64_t n = 1; n <= total; n++) {
      fault_plan plan;
      plan.mode = FAULT_STOP;
      plan.target = target;
      plan.n = n;
      SCOPED_TRACE(fault_plan_text(plan));
      fresh_copy(base, work);
      const int rc = close_child(work, plan);
      ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == FAULT_CHILD_FINISHED) << rc;
      stopped += rc == FAULT_CHILD_STOPPED;
      const bool lock_left = fs::exists(work + "admin/file_lock.txt");
      // A stop anywhere in the writes and syncs of a close leaves the lock
      // file, so the next open recovers; a close that ran to its end is clean.
      EXPECT_EQ(lock_left, rc == FAULT_CHILD_STOPPED);
      bp_vuridodid_t *v = nullptr;
      ASSERT_EQ(code_text(bp_engine_open(work.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v)), "");
      EXPECT_EQ(bp_engine_found_unclean(v), lock_left);
      unclean += lock_left;
      if (!lock_left) {
        EXPECT_EQ(bp_states_get(v->states, kMarkState), kMark);
        EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_INPUT_BYTES), kMarkBytes);
      }
      EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
      ASSERT_EQ(code_text(bp_vuridodid_close(v, true, nullptr)), "");
    }
  }
  EXPECT_GT(stopped, 0u);
  EXPECT_GT(unclean, 0u);
  std::printf("close: %llu writes, %llu syncs; %llu stops, %llu left the lock file\n",
              static_cast<unsigned long long>(counts.writes), static_cast<unsigned long long>(counts.syncs),
              static_cast<unsigned long long>(stopped), static_cast<unsigned long long>(unclean));
}

}  // namespace
