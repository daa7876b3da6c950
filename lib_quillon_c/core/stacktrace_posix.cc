// Stack traces through the C library's backtrace and the dynamic linker:
// capture and the dump of the frames (see stacktrace.h).
#include "lib_quillon_c/core/stacktrace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "lib_quillon_c/core/stacktrace_platform.h"

// Collects the calling thread's return addresses with backtrace and later turns them into text,
// one emitted line per frame. stacktrace_capture must fill a trace before stacktrace_dmp reads it,
// since count tells how many frames are valid; it is 0 when nothing was captured.
__attribute__((noinline)) void stacktrace_capture(stacktrace_t *trace) {
  int n = backtrace(trace->frames, STACKTRACE_MAX_FRAMES);
  trace->count = n > 0 ? static_cast<uint32_t>(n) : 0;
}

void stacktrace_dmp(const stacktrace_t *trace, FILE *stream, int level,
                    stacktrace_callback_t callback, void *user) {
  char **symbols = trace->count ? backtrace_symbols(trace->frames, static_cast<int>(trace->count))
                                : nullptr;
  Dl_info info;
  if (trace->count && dladdr(trace->frames[0], &info) && info.dli_fbase)
    stacktrace_emit(stream, level, callback, user, "stacktrace_dmp(base): 0x%lx",
                    reinterpret_cast<unsigned long>(info.dli_fbase));
  // Null here means either an empty trace or that backtrace_symbols could not allocate its result.
  if (!symbols) {
    stacktrace_emit(stream, level, callback, user, "Stacktrace data unavailable.");
    return;
  }
  for (uint32_t i = 0; i < trace->count; ++i)
    stacktrace_emit(stream, level, callback, user, "stacktrace_dmp(%lu): %s",
                    static_cast<unsigned long>(i + 1), symbols[i]);
  // backtrace_symbols returns the array and its strings as one block, so this single free releases
  // both.
  free(symbols);
}
