// Low-level system log: levels, tags, the replaceable sink and the
// printf-style writer. Lines are built on the caller's stack; the system's
// sink and priorities are in low_log_posix.cc and its Windows form.
#include "lib_quillon_c/low/low_log.h"

#include <atomic>
#include <cstdio>

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// A line passes from low_log_printf to low_log_vprintf, which formats the text, and on to
// low_log_write, which adds the tag and calls the sink. The level is the index into this table, so
// level 4 gives "I". The sink and the default identifier are shared by all threads and therefore
// atomic.
const char *const kTags[LOW_LOG_LEVEL_MAX + 1] = {"D3", "D2", "D1", "D", "I", "N",
                                                   "W",  "E",  "S",  "F", "A"};

std::atomic<low_log_sink_t> g_sink{nullptr};
std::atomic<const char *> g_ident{"quillon"};

bool level_valid(int level) { return level >= 0 && level <= LOW_LOG_LEVEL_MAX; }

}  // namespace

const char *low_log_level_tag(int level) {
  if (!level_valid(level)) {
    RS_FAIL("Unknown log level encountered");
    return "?";
  }
  return kTags[level];
}

void low_log_write(const char *ident, int level, const char *text) {
  const char *tag = "?";
  // This is taken before the level is checked because unknown levels have a priority too; their
  // line goes out with the tag "?".
  int priority = low_log_level_priority(level);
  if (level_valid(level)) {
    tag = kTags[level];
  } else {
    RS_FAIL("Invalid log level encountered.");
  }
  // Text from low_log_vprintf fits: 511 characters, a tag of up to 2, ": " and the null need 516
  // bytes. Longer text from a direct caller is cut.
  char line[640];
  snprintf(line, sizeof line, "%s: %s", tag, text ? text : "");
  // One load makes the test and the call use the same sink even if another thread replaces it in
  // between.
  low_log_sink_t sink = g_sink.load();
  (sink ? sink : low_log_system_sink)(ident, priority, line);
}

void low_log_vprintf(int level, const char *ident, const char *format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  low_log_write(ident, level, text);
}

void low_log_printf(int level, const char *ident, const char *format, ...) {
  va_list args;
  va_start(args, format);
  low_log_vprintf(level, ident, format, args);
  va_end(args);
}

low_log_sink_t low_log_set_sink(low_log_sink_t sink) { return g_sink.exchange(sink); }

const char *low_log_identifier(void) { return g_ident.load(); }

void low_log_set_identifier(const char *ident) { g_ident.store(ident ? ident : "quillon"); }
