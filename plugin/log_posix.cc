// The POSIX half of the plug-in's rotating file log (see log.h and
// log_int.h): the fixed directory, the streams, the lock file and rotation.
//
// Rotation protocol between processes: the lock file's existence orders
// rotations; the index file holds the current number.  The process that
// finds the current file full advances the number, deletes the file after
// the new one (so one empty slot stays ahead of the writer) and moves the
// link.  Other processes find the new number in the index on their next
// check and follow without deleting anything.
#include "plugin/log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "plugin/log_int.h"
#include "plugin/ost_conf.h"
#include "plugin/pgn_mutex.h"

namespace {

const char kLogDir[] = "/var/log/ostlog/client/";
const char kLogStem[] = "ost_client";
const char kLogExt[] = ".log";

// The lock is polled at this interval; a holder rotates in milliseconds.
const useconds_t kLockPollMicros = 50 * 1000;
// A lock whose holder is gone is taken over once it is this old, any lock
// once it is kStaleSecs old, and nobody waits longer than kGiveUpSecs.
const time_t kDeadHolderSecs = 1;
const time_t kStaleSecs = 10;
const time_t kGiveUpSecs = 30;

std::atomic<FILE *> curStream{nullptr};
std::atomic<FILE *> prevStream{nullptr};
// Writers hold it shared while they write; a switch holds it alone while it
// closes a stream, so no line goes to a stream being closed.
PgnRwLock streamLock = PGN_RWLOCK_INIT;

PgnMutex logMutex = PGN_MUTEX_INIT;
unsigned long lineCounter;  // guarded by logMutex
char indexPath[256];        // built once, guarded by logMutex

void lockLogMutex(const char *func) {
  if (pgnMutexLock(&logMutex) != 0) ostAssertFail(__FILE__, func, __LINE__, "log mutex lock");
}
void unlockLogMutex(const char *func) {
  if (pgnMutexUnlock(&logMutex) != 0)
    ostAssertFail(__FILE__, func, __LINE__, "log mutex unlock");
}

void logFilePath(char *buf, size_t size, unsigned n) {
  snprintf(buf, size, "%s%s%u%s", kLogDir, kLogStem, n, kLogExt);
}
void linkPath(char *buf, size_t size) {
  snprintf(buf, size, "%s%s%s", kLogDir, kLogStem, kLogExt);
}
void lockPath(char *buf, size_t size) { snprintf(buf, size, "%s.lock", kLogDir); }

// Opens log file n for appending without following a planted link.
FILE *openLogNumber(unsigned n) {
  char path[256];
  logFilePath(path, sizeof path, n);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "a");
  if (!f) close(fd);
  return f;
}

long streamSize(FILE *f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

// The index holds a decimal number followed by blanks or nothing.  Anything
// else (empty, garbage, overflow) is reported as -1: the caller starts a
// fresh index.
long parseIndex(int fd) {
  char buf[32];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char *p = buf;
  if (*p < '0' || *p > '9') return -1;
  unsigned long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 0x7fffffffUL) return -1;
  }
  for (; *p; ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t') return -1;
  return static_cast<long>(v);
}

int writeIndex(int fd, const char *fmt, unsigned n) {
  char buf[32];
  int len = snprintf(buf, sizeof buf, fmt, n);
  if (pwrite(fd, buf, static_cast<size_t>(len), 0) != len) return -1;
  if (ftruncate(fd, len) != 0) return -1;
  return 0;
}

int remakeLink(unsigned n) {
  char link[256], target[256];
  linkPath(link, sizeof link);
  logFilePath(target, sizeof target, n);
  if (unlink(link) != 0 && errno != ENOENT) return -1;
  return symlink(target, link);
}

// Makes every directory of the log path (0755, never world-writable).
int makeLogDirs() {
  char path[sizeof kLogDir];
  memcpy(path, kLogDir, sizeof kLogDir);
  for (char *p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST) return -1;
    *p = '/';
  }
  return 0;
}

void formatTime(char *buf, size_t size) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  size_t n = strftime(buf, size, "%Y%m%d %H:%M:%S.", &tm);
  snprintf(buf + n, size - n, "%03d", static_cast<int>(tv.tv_usec / 1000));
}

void formatProcessTag(char *buf, size_t size) {
  if (kPgnMultiThreaded)
    snprintf(buf, size, "%lu:%lu", static_cast<unsigned long>(getpid()),
             static_cast<unsigned long>(syscall(SYS_gettid)));
  else
    snprintf(buf, size, "%lu", static_cast<unsigned long>(getpid()));
}

// Replaces the current stream; the old one stays open as the previous
// stream until the next switch, for writers still holding it.
void switchStream(FILE *next) {
  if (pgnWriteLock(&streamLock) != 0) OST_ASSERT_FAIL("stream lock");
  FILE *old = prevStream.exchange(curStream.exchange(next));
  if (old) fclose(old);
  pgnRwUnlock(&streamLock);
}

// Size of the current file, -1 without one; the stream cannot be closed
// while it is looked at.
long currentSize() {
  if (pgnReadLock(&streamLock) != 0) return -1;
  FILE *cur = curStream.load();
  long size = cur ? streamSize(cur) : -1;
  pgnRwUnlock(&streamLock);
  return size;
}

// Stale when the holder is gone (and the lock not brand new) or when the
// lock is older than any rotation takes.
bool lockIsStale(const char *path, time_t now) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;  // gone: just retry
  time_t age = now - st.st_mtime;
  if (age >= kStaleSecs) return true;
  if (age < kDeadHolderSecs) return false;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[24];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  long pid = strtol(buf, nullptr, 10);
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

// ---- what the platform-free half needs -------------------------------------

const size_t kOstHostTextBytes = 512;
const bool kOstHostGetsEmpty = false;

const char *ostLogPlaceName(const char *file) {
  const char *slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

// One line: prefix, message, flush, as one unit on the stream.
void ostLogPutLine(FILE *stream, const char *word, const char *file, unsigned long line,
                   const char *fmt, va_list ap) {
  char stamp[40], tag[32];
  formatTime(stamp, sizeof stamp);
  formatProcessTag(tag, sizeof tag);
  flockfile(stream);
  fprintf(stream, "%s\t - %s %s %s:%lu ", word, stamp, tag, file, line);
  vfprintf(stream, fmt, ap);
  fflush(stream);
  funlockfile(stream);
}

void ostLogEmit(FILE *stream, const char *word, const char *file, unsigned long line,
                const char *fmt, va_list ap) {
  if (pgnReadLock(&streamLock) != 0) return;
  // The stream the caller fetched may have been closed by rotations since;
  // then the line goes to the current one.
  FILE *cur = curStream.load();
  if (stream != cur && stream != prevStream.load()) stream = cur;
  if (stream) ostLogPutLine(stream, word, file, line, fmt, ap);
  pgnRwUnlock(&streamLock);
}

FILE *ostLogStream() { return curStream.load(); }

// ---- files -----------------------------------------------------------------

const char *getIndexFile() {
  lockLogMutex("getIndexFile");
  if (!indexPath[0]) snprintf(indexPath, sizeof indexPath, "%sINDEX", kLogDir);
  unlockLogMutex("getIndexFile");
  return indexPath;
}

int ostLogLock() {
  char path[256];
  lockPath(path, sizeof path);
  const time_t start = time(nullptr);
  for (;;) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The holder's pid lets a waiter see that the holder is gone.
      char pid[24];
      int n = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
      ssize_t w = write(fd, pid, static_cast<size_t>(n));
      (void)w;
      close(fd);
      return 0;
    }
    if (errno != EEXIST) return -1;
    time_t now = time(nullptr);
    if (lockIsStale(path, now)) {
      unlink(path);
      continue;
    }
    if (now - start >= kGiveUpSecs) return -1;
    usleep(kLockPollMicros);
  }
}

int ostLogUnlock() {
  char path[256];
  lockPath(path, sizeof path);
  return unlink(path) == 0 ? 0 : -1;
}

FILE *ostOpenLogFile() {
  if (makeLogDirs() != 0) return nullptr;
  const char *index = getIndexFile();

  int fd = open(index, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    long n = parseIndex(fd);
    close(fd);
    if (n >= 0) {
      FILE *f = openLogNumber(static_cast<unsigned>(n));
      if (f) switchStream(f);
      return f;
    }
    // A damaged index is replaced by a fresh one below.
  } else if (errno != ENOENT) {
    return nullptr;
  }

  fd = open(index, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  if (ostLogLock() != 0) {
    int e = errno;
    close(fd);
    errno = e ? e : EBUSY;
    return nullptr;
  }
  FILE *f = nullptr;
  int err = 0;
  if (writeIndex(fd, "%u", 0) != 0 || !(f = openLogNumber(0)) || remakeLink(0) != 0) err = errno;
  if (ostLogUnlock() != 0 && !err) err = errno;
  close(fd);
  if (err) {
    if (f) fclose(f);
    errno = err;
    return nullptr;
  }
  switchStream(f);
  return f;
}

void ostCloseLogFile() {
  if (pgnWriteLock(&streamLock) != 0) OST_ASSERT_FAIL("stream lock");
  FILE *cur = curStream.exchange(nullptr);
  FILE *prev = prevStream.exchange(nullptr);
  if (cur) fclose(cur);
  if (prev) fclose(prev);
  pgnRwUnlock(&streamLock);
}

void checkLogSize() {
  lockLogMutex("checkLogSize");
  bool due = ostLogSizeCheckDue(&lineCounter);
  unlockLogMutex("checkLogSize");
  if (!due) return;

  const long limit = static_cast<long>(ostSettings.LOG_LIMIT);
  if (currentSize() < limit) return;
  if (ostLogLock() != 0) return;
  // Another thread of this process may have switched meanwhile.
  if (currentSize() < limit) {
    ostLogUnlock();
    return;
  }

  int fd = open(getIndexFile(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ostLogUnlock();
    return;
  }
  const unsigned files = ostSettings.LOG_FILE_LIMIT + 1;
  long parsed = parseIndex(fd);
  bool rewrite = parsed < 0;  // damaged: start a fresh index at 0
  unsigned n = parsed < 0 ? 0 : static_cast<unsigned>(parsed);
  bool advanced = false;
  // Every file full: after one lap the next file is emptied, so the loop
  // ends within two laps; the bound only guards against failing removals.
  for (unsigned i = 0; i <= 2 * files + 1; ++i) {
    FILE *f = openLogNumber(n);
    long size = f ? streamSize(f) : -1;
    if (size < 0) {
      if (f) fclose(f);
      break;
    }
    if (size < limit) {
      if (rewrite && writeIndex(fd, "%u ", n) != 0) {
        fclose(f);
        break;
      }
      switchStream(f);
      if (advanced) {
        char next[256];
        logFilePath(next, sizeof next, (n + 1) % files);
        unlink(next);
        remakeLink(n);
      }
      break;
    }
    fclose(f);
    n = (n + 1) % files;
    advanced = true;
    if (writeIndex(fd, "%u ", n) != 0) break;
    rewrite = false;
    if (i > ostSettings.LOG_FILE_LIMIT) {
      char path[256];
      logFilePath(path, sizeof path, n);
      unlink(path);
    }
  }
  close(fd);
  ostLogUnlock();
}
