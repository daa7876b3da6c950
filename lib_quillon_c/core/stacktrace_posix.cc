// Stack traces through the C library's backtrace and the dynamic linker.
#include "lib_quillon_c/core/stacktrace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdarg>
#include <cstdlib>

#include "lib_quillon_c/low/low_log.h"

namespace {

void emit(FILE *stream, int level, stacktrace_callback_t callback, void *user,
          const char *format, ...) __attribute__((format(printf, 5, 6)));

void emit(FILE *stream, int level, stacktrace_callback_t callback, void *user,
          const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  low_log_write(nullptr, level, line);
  if (stream) fprintf(stream, "%s\n", line);
  if (callback) callback(user, "%s", line);
}

}  // namespace

__attribute__((noinline)) void stacktrace_capture(stacktrace_t *trace) {
  int n = backtrace(trace->frames, STACKTRACE_MAX_FRAMES);
  trace->count = n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t stacktrace_count(const stacktrace_t *trace) { return trace->count; }

void stacktrace_dmp(const stacktrace_t *trace, FILE *stream, int level,
                    stacktrace_callback_t callback, void *user) {
  char **symbols = trace->count ? backtrace_symbols(trace->frames, static_cast<int>(trace->count))
                                : nullptr;
  Dl_info info;
  if (trace->count && dladdr(trace->frames[0], &info) && info.dli_fbase)
    emit(stream, level, callback, user, "stacktrace_dmp(base): 0x%lx",
         reinterpret_cast<unsigned long>(info.dli_fbase));
  if (!symbols) {
    emit(stream, level, callback, user, "Stacktrace data unavailable.");
    return;
  }
  for (uint32_t i = 0; i < trace->count; ++i)
    emit(stream, level, callback, user, "stacktrace_dmp(%lu): %s",
         static_cast<unsigned long>(i + 1), symbols[i]);
  free(symbols);
}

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
