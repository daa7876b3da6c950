// POSIX shadow files: "/tmp/dm/shadow/<pid><name>", private to this user
// and never reached through a link.
#include "lib/dm_shadow.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "lib/dm.h"
#include "lib/lib_util.h"
#include "lib/stdmsg.h"

namespace {

// Set once the reaper is destroyed (at exit or unload): whatever is
// discarded later is deleted at once.
std::atomic<bool> g_reaper_gone{false};

// Deletes discarded shadow files on a thread of its own, which ends when
// there is nothing left to delete; files still queued at exit (or when the
// library is unloaded) are deleted before the process goes on.  A child
// forked meanwhile has no such thread and none of the parent's queue.
class reaper {
 public:
  reaper() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }
  ~reaper() {
    g_reaper_gone = true;
    settle();
    std::lock_guard<std::mutex> g(mu_);
    if (worker_.joinable()) worker_.join();
  }
  void add(std::string path) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(path));
    if (running_) return;
    if (worker_.joinable()) worker_.join();  // finished: it cleared running_
    running_ = true;
    worker_ = std::thread(&reaper::run, this);
  }
  void settle() {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [this] { return !running_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!queue_.empty()) {
      std::string p = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      file_io_delete(p.c_str());
      l.lock();
    }
    running_ = false;
    idle_.notify_all();
  }
  static void before_fork();
  static void after_fork_parent();
  static void after_fork_child();

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::thread worker_;
  bool running_ = false;
};

reaper &the_reaper() {
  static reaper r;
  return r;
}

void reaper::before_fork() {
  if (!g_reaper_gone) the_reaper().mu_.lock();
}
void reaper::after_fork_parent() {
  if (!g_reaper_gone) the_reaper().mu_.unlock();
}
void reaper::after_fork_child() {
  if (g_reaper_gone) return;
  reaper &r = the_reaper();
  new (&r.worker_) std::thread();  // the parent's thread: not joinable here
  new (&r.idle_) std::condition_variable();
  r.queue_.clear();
  r.running_ = false;
  r.mu_.unlock();
}

}  // namespace

// "/tmp/dm/shadow/<pid><name>"; false when it does not fit.
bool dm_shadow_path(const char *name, char *path, size_t len) {
  int n = snprintf(path, len, "%s/%lu%s", DM_SHADOW_DIR, (unsigned long)getpid(), name);
  return n > 0 && (size_t)n < len;
}

// "/tmp/dm" and "/tmp/dm/shadow" exist as real directories of ours with no
// access for others (made so when we own them).
bool dm_shadow_dir_ok(void) {
  static const char *const dirs[] = {"/tmp/dm", DM_SHADOW_DIR};
  for (const char *d : dirs) {
    if (mkdir(d, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(d, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      SM_ERROR("%s: %s is not a private directory of this user\n", "dm_open", d);
      return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(d, 0700) != 0) return false;
  }
  return true;
}

// Opens the shadow file: created new and private, or (left by a failed open)
// reopened when it is a regular file of ours; never through a link.
file_io_t *dm_open_shadow(const char *path, int *rc) {
  file_io_t *f = file_io_open(path, 0, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, rc);
  if (f == nullptr && errno == EEXIST) f = file_io_open(path, 0, O_RDWR | O_NOFOLLOW, rc);
  if (f == nullptr) return nullptr;
  if (!S_ISREG(f->st.st_mode) || f->st.st_uid != geteuid() || f->st.st_nlink != 1 ||
      fchmod(f->fd, 0600) != 0) {
    file_io_close(f);
    *rc = FILE_ERR_OPEN;
    errno = EPERM;
    return nullptr;
  }
  f->st.st_mode = (f->st.st_mode & ~07777) | 0600;
  return f;
}

void dm_rmdir_shadow(const char *path) {
  char p[DM_NAME_SZ];
  bounded_strcpy(p, path, sizeof p);
  const size_t root = strlen(DM_SHADOW_DIR);
  for (;;) {
    char *slash = strrchr(p, '/');
    if (slash == nullptr) return;
    *slash = '\0';
    if (strlen(p) <= root || strncmp(p, DM_SHADOW_DIR, root) != 0) return;
    if (rmdir(p) != 0) return;
  }
}

bool dm_shadow_mkdir(const char *dir) { return mkdir(dir, 0700) == 0 || errno == EEXIST; }

// The file leaves its name for one in the shadow root that no shadow path
// can have (those begin with the process id's digits), then the reaper
// deletes it.
int dm_shadow_discard(const char *path) {
  static std::atomic<unsigned> seq{0};
  char gone[128];
  int n =
      snprintf(gone, sizeof gone, "%s/.gone-%lu-%u", DM_SHADOW_DIR, (unsigned long)getpid(), seq++);
  if (g_reaper_gone || n <= 0 || (size_t)n >= sizeof gone || rename(path, gone) != 0)
    return file_io_delete(path);
  the_reaper().add(gone);
  return 0;
}

void dm_shadow_settle(void) {
  if (!g_reaper_gone) the_reaper().settle();
}
