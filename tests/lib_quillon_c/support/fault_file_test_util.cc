// Fault-injecting file layer for tests.
#include "lib_quillon_c/support/fault_file_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/io/file.h"

namespace {

struct durable_copy {
  int fd;                      // a duplicate, so restoring needs no path
  std::vector<char> content;   // the file as of its last sync
};

const int kTargets = FAULT_AT_UNLINK + 1;

// The plan, the system's table and the bad file are set before the layer is
// installed and only read while it is; the counts are shared by every
// thread; the durable copies are the power-loss mode's, under its lock.
struct state_t {
  fault_plan plan;
  std::atomic<uint64_t> counted[kTargets];
  std::atomic<bool> fired{false};
  const file_syscalls_t *system = nullptr;
  std::mutex serial;  // power-loss mode: one call at a time
  std::map<std::pair<dev_t, ino_t>, durable_copy> copies;
  std::pair<dev_t, ino_t> bad_file = {0, 0};
  // Power-loss mode under durable_root: each directory's names as of its
  // last sync, by its real path.
  std::string root;
  std::map<std::string, std::set<std::string>> listings;
  // Files unlinked under the root since their directory's last sync, by
  // real path: their durable bytes, for the power loss to put back.
  std::map<std::string, std::vector<char>> unlinked;
} g;

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

bool is_directory(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void record_tree(const std::string &dir) {
  std::set<std::string> &names = g.listings[dir] = names_in(dir);
  for (const std::string &name : names)
    if (is_directory(dir + "/" + name)) record_tree(dir + "/" + name);
}

// A synced directory under the root: what it holds now is durable.
void record_synced(int fd) {
  struct stat st;
  if (g.root.empty() || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  char path[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
  if (n <= 0) return;
  const std::string dir(path, static_cast<size_t>(n));
  if (dir != g.root && dir.compare(0, g.root.size() + 1, g.root + "/") != 0) return;
  g.listings[dir] = names_in(dir);
  for (auto it = g.unlinked.begin(); it != g.unlinked.end();)
    it = it->first.compare(0, dir.size() + 1, dir + "/") == 0 && it->first.find('/', dir.size() + 1) == std::string::npos
             ? g.unlinked.erase(it)
             : std::next(it);
}

// Names a directory gained since its last sync go, and so on down.
void drop_unsynced_names(const std::string &dir) {
  auto it = g.listings.find(dir);
  const std::set<std::string> none;
  const std::set<std::string> &durable = it == g.listings.end() ? none : it->second;
  for (const std::string &name : names_in(dir)) {
    const std::string path = dir + "/" + name;
    std::error_code ec;
    if (durable.count(name) == 0)
      std::filesystem::remove_all(path, ec);
    else if (is_directory(path))
      drop_unsynced_names(path);
  }
}

// Power-loss mode runs every call under the lock, so that its bookkeeping
// and the call itself are one step and nothing lands once power is gone.
std::unique_lock<std::mutex> one_at_a_time() {
  if (g.plan.mode == FAULT_POWER_LOSS) return std::unique_lock<std::mutex>(g.serial);
  return std::unique_lock<std::mutex>();
}

bool key_of(int fd, std::pair<dev_t, ino_t> *key) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *key = {st.st_dev, st.st_ino};
  return true;
}

// Before a file's first change since its last sync, keep what is durable.
// It is read through a descriptor of its own: the writer's may be open for
// writing only (appends).
void remember(int fd) {
  std::pair<dev_t, ino_t> key;
  if (!key_of(fd, &key) || g.copies.count(key)) return;
  durable_copy copy;
  struct stat st;
  fstat(fd, &st);
  copy.content.resize(static_cast<size_t>(st.st_size));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int reader = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  size_t done = 0;
  while (reader >= 0 && done < copy.content.size()) {
    ssize_t n = g.system->pread(reader, copy.content.data() + done, copy.content.size() - done,
                                static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (reader >= 0) close(reader);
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

// An unlink under the root: the file's durable bytes (its copy's, if it
// changed since its last sync) are kept until its directory is synced.
void keep_unlinked(const char *path) {
  const std::string p = path;
  const size_t at = p.find_last_of('/');
  const std::string dir = at == std::string::npos ? "." : at == 0 ? "/" : p.substr(0, at);
  char *real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return;
  const std::string parent = real;
  free(real);
  if (parent != g.root && parent.compare(0, g.root.size() + 1, g.root + "/") != 0) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::pair<dev_t, ino_t> key;
  std::vector<char> bytes;
  if (key_of(fd, &key)) {
    auto copy = g.copies.find(key);
    if (copy != g.copies.end()) {
      bytes = copy->second.content;
    } else {
      char buffer[65536];
      for (ssize_t n; (n = g.system->pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    g.unlinked[parent + "/" + p.substr(at == std::string::npos ? 0 : at + 1)] = std::move(bytes);
  }
  close(fd);
}

// Names a directory had at its last sync and lost to an unlink since come
// back with their durable bytes.
void bring_back_unlinked() {
  for (const auto &entry : g.unlinked) {
    const size_t at = entry.first.find_last_of('/');
    const std::string dir = entry.first.substr(0, at), name = entry.first.substr(at + 1);
    auto listing = g.listings.find(dir);
    struct stat st;
    if (listing == g.listings.end() || listing->second.count(name) == 0 || !is_directory(dir) ||
        lstat(entry.first.c_str(), &st) == 0)
      continue;
    const int fd = open(entry.first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) _exit(93);
    for (size_t done = 0; done < entry.second.size();) {
      const ssize_t n = pwrite(fd, entry.second.data() + done, entry.second.size() - done, static_cast<off_t>(done));
      if (n <= 0) _exit(94);
      done += static_cast<size_t>(n);
    }
    fsync(fd);
    close(fd);
  }
}

// Power is lost: every file goes back to its durable content.
void lose_power() {
  for (auto &entry : g.copies) {
    durable_copy &c = entry.second;
    if (ftruncate(c.fd, 0) != 0) _exit(90);
    // A file opened for direct I/O takes the restore from an unaligned
    // buffer only once the flag is off (nothing writes after this).
    const int flags = fcntl(c.fd, F_GETFL);
    if (flags >= 0 && (flags & O_DIRECT) != 0) fcntl(c.fd, F_SETFL, flags & ~O_DIRECT);
    size_t done = 0;
    while (done < c.content.size()) {
      ssize_t n = pwrite(c.fd, c.content.data() + done, c.content.size() - done,
                         static_cast<off_t>(done));
      if (n <= 0) _exit(91);
      done += static_cast<size_t>(n);
    }
    fsync(c.fd);
  }
  if (!g.root.empty()) {
    drop_unsynced_names(g.root);
    bring_back_unlinked();
  }
}

[[noreturn]] void stop_here() { _exit(FAULT_CHILD_STOPPED); }

// Counts a call at target.  The planned one fails (true, errno set: the
// caller returns -1) or never returns: stop mode stops there, power-loss
// mode first runs power_loss (which drops what was never synced).
template <typename F>
bool fails_here(fault_target target, F power_loss) {
  uint64_t index = g.counted[target].fetch_add(1) + 1;
  if (g.plan.target != target || index != g.plan.n) return false;
  switch (g.plan.mode) {
    case FAULT_COUNT:
      return false;
    case FAULT_FAIL:
      g.fired = true;
      errno = g.plan.error;
      return true;
    case FAULT_STOP:
      stop_here();
    case FAULT_POWER_LOSS:
      power_loss();
      stop_here();
  }
  return false;
}

ssize_t fault_write(int fd, const void *bytes, size_t n) {
  auto lock = one_at_a_time();
  if (g.plan.mode == FAULT_POWER_LOSS) remember(fd);
  bool failed = fails_here(FAULT_AT_WRITE, [&] {
    off_t at = lseek(fd, 0, SEEK_CUR);
    lose_power();
    size_t torn = g.plan.torn_bytes < 0 ? n / 2 : static_cast<size_t>(g.plan.torn_bytes);
    if (torn > n) torn = n;
    if (torn > 0 && pwrite(fd, bytes, torn, at) < 0) _exit(92);
    fsync(fd);
  });
  return failed ? -1 : g.system->write(fd, bytes, n);
}

int fault_fdatasync(int fd) {
  auto lock = one_at_a_time();
  if (fails_here(FAULT_AT_SYNC, lose_power)) return -1;
  int rc = g.system->fdatasync(fd);
  if (rc == 0 && g.plan.mode == FAULT_POWER_LOSS) {
    forget(fd);
    record_synced(fd);
  }
  return rc;
}

int fault_ftruncate(int fd, off_t length) {
  auto lock = one_at_a_time();
  if (g.plan.mode == FAULT_POWER_LOSS) remember(fd);
  return g.system->ftruncate(fd, length);
}

// Power loss at a rename is not modelled: it stops there like FAULT_STOP.
int fault_rename(const char *from, const char *to) {
  auto lock = one_at_a_time();
  if (fails_here(FAULT_AT_RENAME, [] {})) return -1;
  return g.system->rename(from, to);
}

// Power lost at an unlink drops every unsynced write, as at a sync; a file
// unlinked before still gets its durable content back (through the copy's
// descriptor) and stays unlinked, unless under the durable root its
// directory was not synced since.
int fault_unlink(const char *path) {
  auto lock = one_at_a_time();
  if (fails_here(FAULT_AT_UNLINK, lose_power)) return -1;
  if (!g.root.empty()) keep_unlinked(path);
  return g.system->unlink(path);
}

ssize_t fault_pread(int fd, void *buffer, size_t n, off_t offset) {
  // Under the lock too: a read racing the power loss's restore would see a
  // file cut short and fail the scenario before it stops.
  auto lock = one_at_a_time();
  uint64_t at = static_cast<uint64_t>(offset);
  std::pair<dev_t, ino_t> key;
  if (g.plan.bad_length != 0 && n > 0 && at < g.plan.bad_offset + g.plan.bad_length &&
      g.plan.bad_offset < at + n && key_of(fd, &key) && key == g.bad_file) {
    errno = EIO;
    return -1;
  }
  return g.system->pread(fd, buffer, n, offset);
}

const file_syscalls_t kFaultCalls = {fault_write,     fault_pread,  fault_fdatasync,
                                     fault_ftruncate, fault_rename, fault_unlink, nullptr};

}  // namespace

fault_files::fault_files(const fault_plan &plan) {
  g.plan = plan;
  for (auto &c : g.counted) c = 0;
  g.fired = false;
  g.copies.clear();
  g.bad_file = {0, 0};
  struct stat st;
  if (!plan.bad_file.empty() && stat(plan.bad_file.c_str(), &st) == 0) g.bad_file = {st.st_dev, st.st_ino};
  g.root.clear();
  g.listings.clear();
  g.unlinked.clear();
  char *root = plan.mode == FAULT_POWER_LOSS && !plan.durable_root.empty()
                   ? realpath(plan.durable_root.c_str(), nullptr)
                   : nullptr;
  if (root != nullptr) {
    g.root = root;
    free(root);
    record_tree(g.root);
  }
  g.system = file_set_syscalls(&kFaultCalls);
}

fault_files::~fault_files() {
  file_set_syscalls(g.system);
  for (auto &entry : g.copies) close(entry.second.fd);
  g.copies.clear();
  g.root.clear();
  g.listings.clear();
  g.unlinked.clear();
}

fault_counts fault_files::counts() const {
  fault_counts c;
  c.writes = g.counted[FAULT_AT_WRITE];
  c.syncs = g.counted[FAULT_AT_SYNC];
  c.renames = g.counted[FAULT_AT_RENAME];
  c.unlinks = g.counted[FAULT_AT_UNLINK];
  return c;
}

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
  static const char *const targets[] = {" at write ", " at sync ", " at rename ", " at unlink "};
  text += targets[plan.target];
  text += std::to_string(plan.n);
  if (plan.mode == FAULT_FAIL) text += plan.error == ENOSPC ? " (ENOSPC)" : " (EIO)";
  return text;
}
