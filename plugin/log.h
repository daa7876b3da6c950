// The plug-in's file log: one text log in "/var/log/ostlog/client/" shared
// by every process of the host, as numbered files that rotate by size, with
// an index file naming the current number, a link to the current file and a
// lock file that orders rotations between processes.  Every line is also
// offered to the host's log through the host session's callback.
//
// Callers log through the macros below, which tag each line with the
// caller's file and line:  OST_ERROR(session, "x=%d\n", x);
// A null session is fine (nothing goes to the host).  Any thread may log;
// the place is kept per thread, so a line never shows another thread's.
// Messages carry their own trailing newline.
//
// The levels, writers and places are one platform-free half (log.cc); the
// files and their rotation are the platform's (log_posix.cc, and
// platforms/win/log.cc on Windows).
#ifndef PLUGIN_LOG_H
#define PLUGIN_LOG_H

#include <stdio.h>

#include "plugin/stspi_api.h"

// Plug-in log levels; a writer writes to the file when the level is at
// least its own.
enum {
  OST_LOG_EMERGENCY = 0,
  OST_LOG_ALERT = 1,
  OST_LOG_CRITICAL = 2,
  OST_LOG_ERROR = 3,
  OST_LOG_WARNING = 4,
  OST_LOG_NOTICE = 5,
  OST_LOG_INFO = 6,
  OST_LOG_DEBUG = 7,
  OST_LOG_TRACE = 8,
};

typedef void (*OstLogWriter)(FILE *stream, PgnSession *session, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Front end of every log call: remembers the caller's place for the line,
// runs the size check (which may rotate) and hands back the writer.
OstLogWriter ostLogAt(const char *file, unsigned long line, OstLogWriter writer);

// The stream lines go to now, or null when the file log is off.
FILE *ostLogStream();

void ostLogError(FILE *stream, PgnSession *session, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ostLogWarn(FILE *stream, PgnSession *session, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ostLogInfo(FILE *stream, PgnSession *session, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ostLogDebug(FILE *stream, PgnSession *session, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ostLogTrace(FILE *stream, PgnSession *session, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define OST_LOG_WITH(writer, session, ...) \
  ostLogAt(__FILE__, __LINE__, writer)(ostLogStream(), (session), __VA_ARGS__)
#define OST_ERROR(session, ...) OST_LOG_WITH(ostLogError, session, __VA_ARGS__)
#define OST_WARN(session, ...) OST_LOG_WITH(ostLogWarn, session, __VA_ARGS__)
#define OST_INFO(session, ...) OST_LOG_WITH(ostLogInfo, session, __VA_ARGS__)
#define OST_DEBUG(session, ...) OST_LOG_WITH(ostLogDebug, session, __VA_ARGS__)
#define OST_TRACE(session, ...) OST_LOG_WITH(ostLogTrace, session, __VA_ARGS__)

// Opens (creating what is missing) the directory, index, current log file
// and link; makes the result the current stream.  Null with errno set on
// failure.  Called once by the first initialisation.
FILE *ostOpenLogFile();
// Closes the log streams; later lines reach only the host.
void ostCloseLogFile();

// Level: -1 is unset, which reads as OST_LOG_ERROR.
int ostSetLogLevel(int level);  // returns the previous level
int ostGetLogLevel();
int ostLogLevelFromName(const char *name);  // any letter case; -1 for an unknown name

const char *getIndexFile();
// Cross-process rotation lock (the lock file's existence): 0 or -1.  A lock
// left by a dead or stuck holder is taken over after a bounded wait.
int ostLogLock();
int ostLogUnlock();

// Runs before every line; checks the size every tenth line and rotates.
void checkLogSize();

// The log function handed to the data-mover and message-interface sessions:
// the cookie is the host session (or null), the level a library level.
void ostLogCallback(void *session, int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Writes the assertion lines to the log and aborts.
[[noreturn]] void ostAssertFail(const char *file, const char *func, int line, const char *fmt,
                                ...) __attribute__((format(printf, 4, 5)));
#define OST_ASSERT_FAIL(...) ostAssertFail(__FILE__, __func__, __LINE__, __VA_ARGS__)

#endif  // PLUGIN_LOG_H
