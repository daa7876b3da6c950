// Stack traces: the dump's lines and its forms; capturing and printing the
// frames is in stacktrace_posix.cc and its Windows form.
#include "lib_quillon_c/core/stacktrace.h"

#include <cstdarg>
#include <cstdio>

#include "lib_quillon_c/core/stacktrace_platform.h"
#include "lib_quillon_c/low/low_log.h"

// Formats each line of a trace dump once and hands the same text to the low-level log, then to an
// optional stream and an optional callback. stacktrace_emit packs its arguments for
// stacktrace_print_line, and the short dump forms fix some arguments of stacktrace_dmp, which
// produces the lines. A line longer than 2599 characters is cut to fit the buffer.
void stacktrace_print_line(FILE *stream, int level, stacktrace_callback_t callback, void *user,
                           const char *format, va_list args) {
  char line[2600];
  vsnprintf(line, sizeof line, format, args);
  low_log_write(nullptr, level, line);
  if (stream) fprintf(stream, "%s\n", line);
  // The finished line goes out as an argument of "%s", so a percent sign in a symbol name is not
  // read as a format.
  if (callback) callback(user, "%s", line);
}

void stacktrace_emit(FILE *stream, int level, stacktrace_callback_t callback, void *user,
                     const char *format, ...) {
  va_list args;
  va_start(args, format);
  stacktrace_print_line(stream, level, callback, user, format, args);
  va_end(args);
}

uint32_t stacktrace_count(const stacktrace_t *trace) { return trace->count; }

void stacktrace_dmp_callback(const stacktrace_t *trace, stacktrace_callback_t callback, void *user) {
  stacktrace_dmp(trace, nullptr, 3, callback, user);
}

void stacktrace_dmp_log(const stacktrace_t *trace, int level) {
  stacktrace_dmp(trace, nullptr, level, nullptr, nullptr);
}

void stacktrace_dmp_file(const stacktrace_t *trace, FILE *stream) {
  stacktrace_dmp(trace, stream, 6, nullptr, nullptr);
}

void stacktrace_log(const stacktrace_t *trace, int level) { stacktrace_dmp_log(trace, level); }
