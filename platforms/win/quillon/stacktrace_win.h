// Windows stack traces: the resolver that turns a return address into a
// source file, line and symbol name. The default one asks the debugging-help
// library (loaded on first use, with the process's symbols); tests install a
// stand-in, as wine's library rarely knows a cross-built program's symbols.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "lib_quillon_c/core/stacktrace.h"

struct stacktrace_resolver_t {
  // True with the three results filled when the address is known.
  bool (*resolve)(void *address, char *file, size_t file_size, unsigned long *line,
                  char *symbol, size_t symbol_size);
};

// Null restores the debugging-help resolver; returns the one in use before.
const stacktrace_resolver_t *stacktrace_set_resolver(const stacktrace_resolver_t *resolver);

// One formatted line of a dump: to the event log at the level (no source
// name), then to the stream with a newline when one is given, then to the
// callback when one is given.
void stacktrace_print_line(FILE *stream, int level, stacktrace_callback_t callback, void *user,
                           const char *format, va_list args);
