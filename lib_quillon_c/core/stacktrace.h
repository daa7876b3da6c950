// Stack traces: capture of up to 32 return addresses of the caller and their
// dump as text lines ("stacktrace_dmp(base): 0x..", "stacktrace_dmp(n): sym").
// Each line goes to the low-level log at a level, and optionally to a stream
// and to a callback.
#pragma once

#include <cstdint>
#include <cstdio>

enum { STACKTRACE_MAX_FRAMES = 32 };

struct stacktrace_t {
  void *frames[STACKTRACE_MAX_FRAMES];
  uint32_t count;
};

// Called once per line with the user value, a format and its arguments.
typedef void (*stacktrace_callback_t)(void *user, const char *format, ...);

void stacktrace_capture(stacktrace_t *trace);
uint32_t stacktrace_count(const stacktrace_t *trace);

// Writes the trace: to the low-level log at level (no identifier), to the
// stream when not null (each line followed by a newline) and to the callback
// when not null.
void stacktrace_dmp(const stacktrace_t *trace, FILE *stream, int level,
                    stacktrace_callback_t callback, void *user);
void stacktrace_dmp_callback(const stacktrace_t *trace, stacktrace_callback_t callback, void *user);
void stacktrace_dmp_log(const stacktrace_t *trace, int level);
void stacktrace_dmp_file(const stacktrace_t *trace, FILE *stream);
// Same as stacktrace_dmp_log.
void stacktrace_log(const stacktrace_t *trace, int level);
