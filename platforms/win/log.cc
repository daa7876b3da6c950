// The plug-in's file log on Windows: numbered files "libstspiOrvikN.log" in
// the Windows directory forming a ring of LOG_FILE_LIMIT+1 files, an index
// file "libstspiOrvikIndex.txt" naming the current one, rotation by size
// under the named index mutex (so every process sharing the directory
// rotates the same ring), and forwarding of every line but TRACE to the
// host's callback (at most 254 characters).  The Windows half of the log
// (see plugin/log.h and plugin/log_int.h); levels, writers and the caller's
// place are the platform-free half's (plugin/log.cc).
#include "plugin/log.h"

#include <errno.h>
#include <process.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "platforms/win/sys_win.h"
#include "platforms/win/win_log.h"
#include "plugin/log_int.h"
#include "plugin/ost_conf.h"

namespace {

std::atomic<FILE *> curStream{nullptr};
FILE *prevStream = nullptr;
unsigned long lineCounter = 0;
char logDir[260], configPath[300], indexPath[300];

void lock_log() { _sys_lock_mutex(sysLogMutex, -1); }
void unlock_log() {
  if (sysLogMutex)
    ReleaseMutex(sysLogMutex);
}

// Builds the three paths once, under the log handle of the init mutex.
void build_paths() {
  if (logDir[0])
    return;
  const char *w = getenv("WINDIR");
  snprintf(logDir, sizeof logDir, "%s\\", w ? w : ".");
  snprintf(configPath, sizeof configPath, "%s%s.ini", logDir, SYS_LOG_BASE_NAME);
  snprintf(indexPath, sizeof indexPath, "%s\\%sIndex.txt", logDir, SYS_LOG_BASE_NAME);
}

long stream_size(FILE *f) {
  struct _stat64 st;
  if (!f || _fstat64(_fileno(f), &st) != 0)
    return -1;
  return static_cast<long>(st.st_size);
}

FILE *open_log(long n) {
  char path[1024];
  ostLogFilePath(path, n);
  return fopen(path, "a");
}
void delete_log(long n) {
  char path[1024];
  ostLogFilePath(path, n);
  remove(path);
}

}  // namespace

const char *ostLogDir() {
  lock_log();
  build_paths();
  unlock_log();
  return logDir;
}
const char *ostConfigPath() {
  ostLogDir();
  return configPath;
}
const char *getIndexFile() {
  ostLogDir();
  return indexPath;
}

void ostLogFilePath(char *buf, long n) {
  const char *dir = ostLogDir();
  if (n < 0)
    snprintf(buf, 1024, "%s%s.log", dir, SYS_LOG_BASE_NAME);
  else
    snprintf(buf, 1024, "%s%s%u.log", dir, SYS_LOG_BASE_NAME, static_cast<unsigned>(n));
}

char *ostLogTimestamp(char *buf) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  snprintf(buf, 40, "%04u%02u%02u %02u:%02u:%02u.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
           st.wMinute, st.wSecond, static_cast<int>(st.wMilliseconds));
  return buf;
}

const size_t kOstHostTextBytes = 255;
const bool kOstHostGetsEmpty = true;

// From the last separator on, the separator included.
const char *ostLogPlaceName(const char *file) {
  const char *bs = strrchr(file, '\\');
  const char *fs = strrchr(file, '/');
  const char *sep = bs > fs ? bs : fs;
  return sep ? sep : file;
}

void ostLogPutLine(FILE *stream, const char *word, const char *file, unsigned long line,
                   const char *fmt, va_list ap) {
  char stamp[40];
  ostLogTimestamp(stamp);
  fprintf(stream, "%s\t - %s %ld %ld %s:%lu ", word, stamp, static_cast<long>(GetCurrentProcessId()),
          static_cast<long>(GetCurrentThreadId()), file, line);
  vfprintf(stream, fmt, ap);
  fflush(stream);
}

// Writers take the stream without a lock: the previous one stays open until
// the next rotation.
void ostLogEmit(FILE *stream, const char *word, const char *file, unsigned long line,
                const char *fmt, va_list ap) {
  ostLogPutLine(stream, word, file, line, fmt, ap);
}

FILE *ostLogStream() { return curStream.load(); }

int ostLogLock() {
  if (_sys_lock_mutex(sysIndexMutex, sysIniConfig.log_timeout_ms) != 0) {
    OST_ERROR(nullptr, "Failed to lock log index mutex, Errno: %d", errno);
    return -1;
  }
  return 0;
}
int ostLogUnlock() { return sysIndexMutex && ReleaseMutex(sysIndexMutex) ? 0 : -1; }

FILE *ostOpenLogFile() {
  prevStream = nullptr;
  FILE *log = nullptr;
  FILE *idx = fopen(getIndexFile(), "r+");
  if (idx) {
    unsigned long long n = 0;
    if (fscanf(idx, "%llu", &n) != 1)
      n = 0;
    log = open_log(n > 0x7fffffffULL ? -1 : static_cast<long>(n));
  } else {
    idx = fopen(getIndexFile(), "w");
    if (!idx)
      return nullptr;
    if (ostLogLock() != 0) {
      fclose(idx);
      return nullptr;
    }
    fprintf(idx, "%u", 0u);
    log = open_log(0);
    if (log)
      delete_log(-1);
    ostLogUnlock();
  }
  fclose(idx);
  curStream.store(log);
  return log;
}

void ostCloseLogFile() {}  // the Windows form keeps the stream after the last terminate

void checkLogSize() {
  lock_log();
  bool due = ostLogSizeCheckDue(&lineCounter);
  unlock_log();
  if (!due)
    return;
  FILE *cur = curStream.load();
  const long limit = static_cast<long>(ostSettings.LOG_LIMIT);
  if (!cur || cur == stderr)
    return;
  long size = stream_size(cur);
  if (size < 0 || size < limit)
    return;
  if (ostLogLock() != 0)
    return;
  size = stream_size(cur);
  if (size >= 0 && size < limit) {
    ostLogUnlock();
    return;
  }
  const unsigned ring = ostSettings.LOG_FILE_LIMIT + 1;
  FILE *idx = nullptr;
  unsigned n = 0;
  bool advanced = false;
  for (unsigned i = 0;; i++) {
    if (!idx) {
      idx = fopen(getIndexFile(), "r+");
      if (!idx || fscanf(idx, "%u", &n) != 1)
        break;
    }
    FILE *f = open_log(n);
    if (!f)
      break;
    long fsize = stream_size(f);
    if (fsize < 0) {
      fclose(f);
      break;
    }
    if (fsize < limit) {
      if (prevStream)
        fclose(prevStream);
      prevStream = curStream.exchange(f);
      fclose(idx);
      idx = nullptr;
      if (advanced) {
        delete_log((n + 1) % ring);
        delete_log(-1);
      }
      break;
    }
    fclose(f);
    n = (n + 1) % ring;
    advanced = true;
    if (fseek(idx, 0, SEEK_SET) != 0)
      break;
    fprintf(idx, "%u ", n);
    fflush(idx);
    if (i > ostSettings.LOG_FILE_LIMIT)
      delete_log(n);
  }
  if (idx)
    fclose(idx);
  ostLogUnlock();
}
