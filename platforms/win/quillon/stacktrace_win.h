// Windows stack traces: the resolver that turns a return address into a
// source file, line and symbol name. The default one asks the debugging-help
// library (loaded on first use, with the process's symbols); tests install a
// stand-in, as wine's library rarely knows a cross-built program's symbols.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "lib_quillon_c/core/stacktrace.h"
#include "lib_quillon_c/core/stacktrace_platform.h"  // stacktrace_print_line

struct stacktrace_resolver_t {
  // True with the three results filled when the address is known.
  bool (*resolve)(void *address, char *file, size_t file_size, unsigned long *line,
                  char *symbol, size_t symbol_size);
};

// Null restores the debugging-help resolver; returns the one in use before.
const stacktrace_resolver_t *stacktrace_set_resolver(const stacktrace_resolver_t *resolver);
