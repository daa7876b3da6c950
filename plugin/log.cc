// The platform-free half of the plug-in log (see log.h): level names and the
// level, the caller's place of each line, the five writers with their host
// forwarding, the library's log callback and the assertion printer.  Files,
// streams, locks and rotation are the platform half's (log_int.h).
//
// The caller's place is kept per thread, so a line never shows the place
// of another thread's call.
#include "plugin/log.h"

#include <cinttypes>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "plugin/log_int.h"

namespace {

const char *const kLevelNames[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING",
                                   "NOTICE",    "INFO",  "DEBUG",    "TRACE"};

std::atomic<int> logLevel{-1};

// Place of the call being logged, pushed by ostLogAt and taken by the
// writer; a small stack so that a log call made while evaluating another
// call's arguments (or from inside the size check) does not steal its place.
struct Place {
  const char *file;
  unsigned long line;
};
thread_local Place placeStack[8];
thread_local int placeDepth;

Place takePlace() {
  if (placeDepth <= 0) return {"?", 0};
  return placeStack[--placeDepth];
}

// Level names are taken in any letter case (ASCII only: no locale).
bool sameName(const char *a, const char *b) {
  for (;; ++a, ++b) {
    char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 'a' + 'A') : *a;
    if (x != *b) return false;
    if (!x) return true;
  }
}

// Offers the message to the host's log.
void hostForward(PgnSession *session, int hostLevel, const char *fmt, va_list ap) {
  if (!session || !session->log) return;
  char text[512];
  size_t room = kOstHostTextBytes < sizeof text ? kOstHostTextBytes : sizeof text;
  vsnprintf(text, room, fmt, ap);
  if (text[0] || kOstHostGetsEmpty) session->log(session->log_arg, text, hostLevel);
}

void logWrite(int level, const char *word, int hostLevel, FILE *stream, PgnSession *session,
              const char *fmt, va_list ap) {
  Place place = takePlace();
  // TRACE lines (host level 0) are never offered.
  if (hostLevel) {
    va_list copy;
    va_copy(copy, ap);
    hostForward(session, hostLevel, fmt, copy);
    va_end(copy);
  }
  if (ostGetLogLevel() < level || !stream) return;
  ostLogEmit(stream, word, place.file, place.line, fmt, ap);
}

}  // namespace

// ---- levels ----------------------------------------------------------------

int ostSetLogLevel(int level) { return logLevel.exchange(level); }

int ostGetLogLevel() {
  int level = logLevel.load();
  return level < 0 ? OST_LOG_ERROR : level;
}

int ostLogLevelFromName(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < static_cast<int>(sizeof kLevelNames / sizeof kLevelNames[0]); ++i)
    if (sameName(name, kLevelNames[i])) return i;
  return -1;
}

bool ostLogSizeCheckDue(unsigned long *counter) {
  unsigned long c = *counter;
  *counter = (c % 10 == 0) ? 1 : c + 1;
  return c % 10 == 0;
}

// ---- writers ---------------------------------------------------------------

OstLogWriter ostLogAt(const char *file, unsigned long line, OstLogWriter writer) {
  Place place = {file ? ostLogPlaceName(file) : "?", line};
  if (placeDepth < static_cast<int>(sizeof placeStack / sizeof placeStack[0]))
    placeStack[placeDepth++] = place;
  else
    placeStack[placeDepth - 1] = place;
  checkLogSize();
  return writer;
}

#define OST_DEFINE_WRITER(name, level, word, hostLevel)                 \
  void name(FILE *stream, PgnSession *session, const char *fmt, ...) {  \
    va_list ap;                                                         \
    va_start(ap, fmt);                                                  \
    logWrite(level, word, hostLevel, stream, session, fmt, ap);         \
    va_end(ap);                                                         \
  }

OST_DEFINE_WRITER(ostLogError, OST_LOG_ERROR, "ERROR", PGN_HOST_LOG_ERROR)
OST_DEFINE_WRITER(ostLogWarn, OST_LOG_WARNING, "WARN", PGN_HOST_LOG_WARN)
OST_DEFINE_WRITER(ostLogInfo, OST_LOG_INFO, "INFO", PGN_HOST_LOG_INFO)
OST_DEFINE_WRITER(ostLogDebug, OST_LOG_DEBUG, "DEBUG", PGN_HOST_LOG_DEBUG)
OST_DEFINE_WRITER(ostLogTrace, OST_LOG_TRACE, "TRACE", 0)

void ostLogCallback(void *session, int level, const char *file, int line, const char *fmt, ...) {
  char text[1024];
  int n = snprintf(text, sizeof text, "%s:%" PRIu64 " ", file ? file : "?",
                   static_cast<uint64_t>(line));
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
  // Written without the size check or the log's locks: a lock may be what
  // failed.
  FILE *stream = ostLogStream();
  auto put = [&](const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    if (stream) ostLogPutLine(stream, "ERROR", "log.cc", static_cast<uint64_t>(__LINE__), f, ap);
    va_end(ap);
  };
  put("******** An assertion failed! ********\n");
  put("*** In %s at %s:%d\n", func ? func : "?", file ? file : "?", line);
  if (fmt) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    put("*** %s\n", text);
  }
  abort();
}
