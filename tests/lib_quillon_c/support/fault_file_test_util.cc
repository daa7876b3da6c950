// Fault-injecting file layer for tests.
#include "lib_quillon_c/support/fault_file_test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "lib_quillon_c/io/file.h"

namespace {

struct durable_copy {
  int fd;                      // a duplicate, so restoring needs no path
  std::vector<char> content;   // the file as of its last sync
};

struct state_t {
  fault_plan plan;
  fault_counts counts;
  bool fired = false;
  const file_syscalls_t *system = nullptr;
  std::map<std::pair<dev_t, ino_t>, durable_copy> copies;  // power-loss mode
  std::pair<dev_t, ino_t> bad_file = {0, 0};
} g;

bool key_of(int fd, std::pair<dev_t, ino_t> *key) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *key = {st.st_dev, st.st_ino};
  return true;
}

// Before a file's first change since its last sync, keep what is durable.
void remember(int fd) {
  std::pair<dev_t, ino_t> key;
  if (!key_of(fd, &key) || g.copies.count(key)) return;
  durable_copy copy;
  struct stat st;
  fstat(fd, &st);
  copy.content.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < copy.content.size()) {
    ssize_t n = g.system->pread(fd, copy.content.data() + done, copy.content.size() - done,
                                static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  copy.content.resize(done);
  copy.fd = dup(fd);
  g.copies.emplace(key, std::move(copy));
}

void forget(int fd) {
  std::pair<dev_t, ino_t> key;
  if (!key_of(fd, &key)) return;
  auto it = g.copies.find(key);
  if (it == g.copies.end()) return;
  close(it->second.fd);
  g.copies.erase(it);
}

// Power is lost: every file goes back to its durable content.
void lose_power() {
  for (auto &entry : g.copies) {
    durable_copy &c = entry.second;
    if (ftruncate(c.fd, 0) != 0) _exit(90);
    size_t done = 0;
    while (done < c.content.size()) {
      ssize_t n = pwrite(c.fd, c.content.data() + done, c.content.size() - done,
                         static_cast<off_t>(done));
      if (n <= 0) _exit(91);
      done += static_cast<size_t>(n);
    }
    fsync(c.fd);
  }
}

[[noreturn]] void stop_here() { _exit(FAULT_CHILD_STOPPED); }

ssize_t fault_write(int fd, const void *bytes, size_t n) {
  uint64_t index = ++g.counts.writes;
  bool here = g.plan.target == FAULT_AT_WRITE && index == g.plan.n;
  switch (g.plan.mode) {
    case FAULT_COUNT:
      break;
    case FAULT_FAIL:
      if (here) {
        g.fired = true;
        errno = g.plan.error;
        return -1;
      }
      break;
    case FAULT_STOP:
      if (here) stop_here();
      break;
    case FAULT_POWER_LOSS:
      remember(fd);
      if (here) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        lose_power();
        size_t torn = g.plan.torn_bytes < 0 ? n / 2 : static_cast<size_t>(g.plan.torn_bytes);
        if (torn > n) torn = n;
        if (torn > 0 && pwrite(fd, bytes, torn, at) < 0) _exit(92);
        fsync(fd);
        stop_here();
      }
      break;
  }
  return g.system->write(fd, bytes, n);
}

int fault_fdatasync(int fd) {
  uint64_t index = ++g.counts.syncs;
  bool here = g.plan.target == FAULT_AT_SYNC && index == g.plan.n;
  switch (g.plan.mode) {
    case FAULT_COUNT:
      break;
    case FAULT_FAIL:
      if (here) {
        g.fired = true;
        errno = g.plan.error;
        return -1;
      }
      break;
    case FAULT_STOP:
      if (here) stop_here();
      break;
    case FAULT_POWER_LOSS:
      if (here) {
        lose_power();
        stop_here();
      }
      break;
  }
  int rc = g.system->fdatasync(fd);
  if (rc == 0 && g.plan.mode == FAULT_POWER_LOSS) forget(fd);
  return rc;
}

int fault_ftruncate(int fd, off_t length) {
  if (g.plan.mode == FAULT_POWER_LOSS) remember(fd);
  return g.system->ftruncate(fd, length);
}

// Power loss at a rename is not modelled: it stops there like FAULT_STOP.
int fault_rename(const char *from, const char *to) {
  uint64_t index = ++g.counts.renames;
  bool here = g.plan.target == FAULT_AT_RENAME && index == g.plan.n;
  if (here && g.plan.mode == FAULT_FAIL) {
    g.fired = true;
    errno = g.plan.error;
    return -1;
  }
  if (here && (g.plan.mode == FAULT_STOP || g.plan.mode == FAULT_POWER_LOSS)) stop_here();
  return g.system->rename(from, to);
}

ssize_t fault_pread(int fd, void *buffer, size_t n, off_t offset) {
  uint64_t at = static_cast<uint64_t>(offset);
  std::pair<dev_t, ino_t> key;
  if (g.plan.bad_length != 0 && n > 0 && at < g.plan.bad_offset + g.plan.bad_length &&
      g.plan.bad_offset < at + n && key_of(fd, &key) && key == g.bad_file) {
    errno = EIO;
    return -1;
  }
  return g.system->pread(fd, buffer, n, offset);
}

const file_syscalls_t kFaultCalls = {fault_write, fault_pread, fault_fdatasync, fault_ftruncate,
                                    fault_rename};

}  // namespace

fault_files::fault_files(const fault_plan &plan) {
  g.plan = plan;
  g.counts = fault_counts();
  g.fired = false;
  g.copies.clear();
  g.bad_file = {0, 0};
  struct stat st;
  if (!plan.bad_file.empty() && stat(plan.bad_file.c_str(), &st) == 0) g.bad_file = {st.st_dev, st.st_ino};
  g.system = file_set_syscalls(&kFaultCalls);
}

fault_files::~fault_files() {
  file_set_syscalls(g.system);
  for (auto &entry : g.copies) close(entry.second.fd);
  g.copies.clear();
}

fault_counts fault_files::counts() const { return g.counts; }
bool fault_files::fired() const { return g.fired; }

int fault_run_child(const fault_plan &plan, const std::function<int()> &scenario) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    int rc;
    {
      fault_files faults(plan);
      rc = scenario();
    }
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

fault_counts fault_count(const std::function<int()> &scenario) {
  int pipe_fds[2];
  fault_counts counts;
  if (pipe(pipe_fds) != 0) return counts;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    fault_plan plan;
    plan.mode = FAULT_COUNT;
    fault_files faults(plan);
    scenario();
    fault_counts c = faults.counts();
    ssize_t w = write(pipe_fds[1], &c, sizeof c);
    _exit(w == static_cast<ssize_t>(sizeof c) ? 0 : 1);
  }
  close(pipe_fds[1]);
  ssize_t r = read(pipe_fds[0], &counts, sizeof counts);
  if (r != static_cast<ssize_t>(sizeof counts)) counts = fault_counts();
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return counts;
}

std::string fault_plan_text(const fault_plan &plan) {
  static const char *const modes[] = {"count", "fail", "stop", "power loss"};
  std::string text = modes[plan.mode];
  static const char *const targets[] = {" at write ", " at sync ", " at rename "};
  text += targets[plan.target];
  text += std::to_string(plan.n);
  if (plan.mode == FAULT_FAIL) text += plan.error == ENOSPC ? " (ENOSPC)" : " (EIO)";
  return text;
}
