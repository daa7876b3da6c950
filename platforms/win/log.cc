// The plug-in's file log on Windows: numbered files "libstspiOrvikN.log" in
// the Windows directory forming a ring of LOG_FILE_LIMIT+1 files, an index
// file "libstspiOrvikIndex.txt" naming the current one, rotation by size
// under the named index mutex (so every process sharing the directory
// rotates the same ring), and forwarding of every line but TRACE to the
// host's callback (at most 254 characters).  Same interface as the POSIX
// log (plugin/log.h).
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
#include "plugin/ost_conf.h"

namespace {

const char *const kLevelNames[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING",
                                   "NOTICE",    "INFO",  "DEBUG",    "TRACE"};
std::atomic<int> logLevel{-1};
std::atomic<FILE *> curStream{nullptr};
FILE *prevStream = nullptr;
unsigned lineCounter = 0;
const char *placeFile = "\\?";
unsigned long placeLine = 0;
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

void forward(PgnSession *session, int severity, const char *fmt, va_list ap) {
  if (!session || !session->log)
    return;
  char text[255];
  vsnprintf(text, sizeof text, fmt, ap);
  text[sizeof text - 1] = 0;
  session->log(session->log_arg, text, severity);
}

void write_line(int need, const char *tag, int severity, FILE *stream, PgnSession *session,
                const char *fmt, va_list ap) {
  if (severity) {
    va_list copy;
    va_copy(copy, ap);
    forward(session, severity, fmt, copy);
    va_end(copy);
  }
  int level = logLevel.load();
  bool pass = level < 0 ? need == OST_LOG_ERROR : level >= need;
  if (!pass || !stream)
    return;
  char stamp[40];
  ostLogTimestamp(stamp);
  fprintf(stream, "%s\t - %s %ld %ld %s:%lu ", tag, stamp, static_cast<long>(GetCurrentProcessId()),
          static_cast<long>(GetCurrentThreadId()), placeFile, placeLine);
  vfprintf(stream, fmt, ap);
  fflush(stream);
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

int ostSetLogLevel(int level) { return logLevel.exchange(level); }
int ostGetLogLevel() {
  int level = logLevel.load();
  return level < 0 ? OST_LOG_ERROR : level;
}
int ostLogLevelFromName(const char *name) {
  if (!name)
    return -1;
  for (int i = 0; i < 9; i++)
    if (_stricmp(name, kLevelNames[i]) == 0)
      return i;
  return -1;
}

FILE *ostLogStream() { return curStream.load(); }

OstLogWriter ostLogAt(const char *file, unsigned long line, OstLogWriter writer) {
  const char *bs = file ? strrchr(file, '\\') : nullptr;
  const char *fs = file ? strrchr(file, '/') : nullptr;
  const char *sep = bs > fs ? bs : fs;
  placeFile = sep ? sep : (file ? file : "?");
  placeLine = line;
  checkLogSize();
  return writer;
}

#define WIN_WRITER(name, need, tag, severity)                          \
  void name(FILE *stream, PgnSession *session, const char *fmt, ...) { \
    va_list ap;                                                        \
    va_start(ap, fmt);                                                 \
    write_line(need, tag, severity, stream, session, fmt, ap);         \
    va_end(ap);                                                        \
  }
WIN_WRITER(ostLogError, OST_LOG_ERROR, "ERROR", PGN_HOST_LOG_ERROR)
WIN_WRITER(ostLogWarn, OST_LOG_WARNING, "WARN", PGN_HOST_LOG_WARN)
WIN_WRITER(ostLogInfo, OST_LOG_INFO, "INFO", PGN_HOST_LOG_INFO)
WIN_WRITER(ostLogDebug, OST_LOG_DEBUG, "DEBUG", PGN_HOST_LOG_DEBUG)
WIN_WRITER(ostLogTrace, OST_LOG_TRACE, "TRACE", 0)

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
  if (lineCounter % 10 != 0) {
    lineCounter++;
    unlock_log();
    return;
  }
  lineCounter = 1;
  unlock_log();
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

void ostLogCallback(void *session, int level, const char *file, int line, const char *fmt, ...) {
  char text[1024];
  int n = snprintf(text, sizeof text, "%s:%d ", file ? file : "?", line);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof text) {  // else the place alone fills it
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
  }
  OstLogWriter writer = level <= 3   ? ostLogError
                        : level == 4 ? ostLogWarn
                        : level <= 6 ? ostLogInfo
                        : level == 8 ? ostLogTrace
                                     : ostLogDebug;
  OST_LOG_WITH(writer, static_cast<PgnSession *>(session), "%s", text);
}

void ostAssertFail(const char *file, const char *func, int line, const char *fmt, ...) {
  FILE *stream = curStream.load();
  if (stream) {
    char text[1024] = "";
    if (fmt) {
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(text, sizeof text, fmt, ap);
      va_end(ap);
    }
    fprintf(stream, "ERROR\t - ******** An assertion failed! ********\n");
    fprintf(stream, "ERROR\t - *** In %s at %s:%d\n*** %s\n", func ? func : "?", file ? file : "?",
            line, text);
    fflush(stream);
  }
  abort();
}
