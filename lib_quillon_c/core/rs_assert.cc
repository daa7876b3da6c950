// Assertion reporter: builds the report on the caller's stack, filters it to
// printable text and hands it to the installed handler.
#include "lib_quillon_c/core/rs_assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_quillon_c/core/stacktrace.h"

namespace {

// Turns a failed check into one bounded text and passes it to the current handler.
// rs_assertion_failed_va formats the message, and rs_assertion_append adds each part, filtered, to
// a report that lives on the stack. g_reentry is set around the handler call; finding it already
// set means a check failed inside a handler, and the default handler, which aborts, takes over.
std::atomic<rs_assertion_handler_t> g_handler{rs_assertion_default_handler};
std::atomic<bool> g_reentry{false};

const char kTruncationMarker[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
// Characters that may be copied before the marker must take their place.
constexpr size_t kReportCopyLimit = RS_ASSERTION_TEXT_SIZE - 1 - (sizeof kTruncationMarker - 1);

// Tabs, carriage returns and the bytes of non-ASCII characters are dropped, not replaced.
bool printable(unsigned char c) { return c == '\n' || (c >= 0x20 && c <= 0x7E); }

}  // namespace

void rs_assertion_append(char *text, const char *format, va_list args) {
  char scratch[RS_ASSERTION_MESSAGE_SIZE];
  vsnprintf(scratch, sizeof scratch, format, args);
  size_t len = strnlen(text, RS_ASSERTION_TEXT_SIZE);
  // The marker fills the report exactly to its last byte, so after a truncation every later append
  // stops here.
  if (len >= RS_ASSERTION_TEXT_SIZE - 1) return;
  for (const char *s = scratch; *s; ++s) {
    if (!printable(static_cast<unsigned char>(*s))) continue;
    // The check precedes each copied character, so the marker and its zero still fit behind len.
    if (len >= kReportCopyLimit) {
      memcpy(text + len, kTruncationMarker, sizeof kTruncationMarker);
      return;
    }
    text[len++] = *s;
  }
  text[len] = '\0';
}

void rs_assertion_appendf(char *text, const char *format, ...) {
  va_list args;
  va_start(args, format);
  rs_assertion_append(text, format, args);
  va_end(args);
}

void rs_assertion_failed_va(const char *file, const char *function, int line,
                            const char *format, va_list args) {
  char report[RS_ASSERTION_TEXT_SIZE];
  char message[RS_ASSERTION_MESSAGE_SIZE];
  // The appends search for the terminating zero, so the report must start zeroed; message takes
  // its own ending from the fill below.
  memset(report, 0, sizeof report);
  memset(message, 0, sizeof message);
  if (format) {
    char scratch[RS_ASSERTION_MESSAGE_SIZE];
    // This uses up args, which must not be read again afterwards.
    vsnprintf(scratch, sizeof scratch, format, args);
    size_t n = 0;
    for (const char *s = scratch; *s && n < sizeof message - 1; ++s)
      if (printable(static_cast<unsigned char>(*s))) message[n++] = *s;
  }
  // Two appends: a message of 1,023 characters would push its newline out of
  // the 1,024-byte scratch text.
  rs_assertion_appendf(report, "%s", message);
  rs_assertion_appendf(report, "\n");
  if (file) rs_assertion_appendf(report, "   Filename = \"%s\".\n", file);
  rs_assertion_appendf(report, "   Function = \"%s\".\n", function ? function : "");
  if (line != 0) rs_assertion_appendf(report, "   Line     = %d.\n", line);
  if (g_reentry.load()) {
    rs_assertion_appendf(report, "An assertion failed during assertion failure recovery!\n"
                                 "Switching over to the default assertion failure handler.\n");
    // Must precede the load below, so that this very report already goes to the default handler.
    g_handler.store(rs_assertion_default_handler);
  }
  g_reentry.store(true);
  g_handler.load()(report);
  // Reached only when the handler returns.
  g_reentry.store(false);
}

void rs_assertion_failed(const char *file, const char *function, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  rs_assertion_failed_va(file, function, line, format, args);
  va_end(args);
}

// Null is replaced here, so the slot always holds a callable handler and the reporter calls it
// unchecked.
void rs_assertion_set_handler(rs_assertion_handler_t handler) {
  g_handler.store(handler ? handler : rs_assertion_default_handler);
}

rs_assertion_handler_t rs_assertion_get_handler(void) { return g_handler.load(); }

// Needed by a handler that leaves without returning, for example by longjmp; otherwise the next
// assertion would count as nested.
void rs_assertion_clear_reentry(void) { g_reentry.store(false); }

void rs_assertion_clear_in_progress(void) { rs_assertion_clear_reentry(); }

bool rs_assertion_in_progress(void) { return g_reentry.load(); }

void rs_assertion_default_handler(const char *text) {
  // Written before the stack is walked, so the report is out even if the trace fails. fputs also
  // leaves percent signs in it alone.
  fputs(text, stderr);
  stacktrace_t trace;
  stacktrace_capture(&trace);
  stacktrace_dmp_file(&trace, stderr);
  fputs("An assertion has failed! See the messages above.\n", stderr);
  fputs("Aborting.\n", stderr);
  // abort need not flush open streams, so this is done first.
  fflush(stderr);
  abort();
}
