// stacktrace_platform: what the platform halves of the stack trace
// (stacktrace_posix.cc, and the Windows form) share: the way a dump's line
// goes out.  Internal to stacktrace.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "lib_quillon_c/core/stacktrace.h"

// One formatted line of a dump: to the log at the level (no source name),
// then to the stream with a newline when one is given, then to the
// callback when one is given.
void stacktrace_print_line(FILE *stream, int level, stacktrace_callback_t callback, void *user,
                           const char *format, va_list args);
void stacktrace_emit(FILE *stream, int level, stacktrace_callback_t callback, void *user,
                     const char *format, ...) __attribute__((format(printf, 5, 6)));
