// Inside the plug-in log: what its platform-free half (plugin/log.cc: levels,
// the caller's place, writers, host forwarding, the library callback and the
// assertion printer) and its platform half (plugin/log_posix.cc or
// platforms/win/log.cc: paths, streams, locks and rotation) give each other.
// Not for callers of the log; they use plugin/log.h.
#ifndef PLUGIN_LOG_INT_H
#define PLUGIN_LOG_INT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "plugin/log.h"

// ---- given by the platform half --------------------------------------------

// The name a line shows for the caller's source path (a part of it).
const char *ostLogPlaceName(const char *file);

// Room for the text offered to the host's callback (its NUL included), and
// whether a text that formats to nothing is offered too.
extern const size_t kOstHostTextBytes;
extern const bool kOstHostGetsEmpty;

// One line, prefix and message, then a flush; no lock of the log's own.
void ostLogPutLine(FILE *stream, const char *word, const char *file, unsigned long line,
                   const char *fmt, va_list ap);

// A writer's line to the stream its caller fetched, which rotations may
// have replaced meanwhile.
void ostLogEmit(FILE *stream, const char *word, const char *file, unsigned long line,
                const char *fmt, va_list ap);

// ---- given by the platform-free half ---------------------------------------

// Advances the line counter of the size check: true on every tenth call,
// the first one included.  The caller holds its log mutex.
bool ostLogSizeCheckDue(unsigned long *counter);

#endif  // PLUGIN_LOG_INT_H
