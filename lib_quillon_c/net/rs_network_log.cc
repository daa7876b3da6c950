// The networking library's trace switch: one threshold for the process.
#include "lib_quillon_c/net/rs_network_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// No lock: a trace switch may be seen a little late by another thread.
std::atomic<uint32_t> threshold{LOG_LEVEL_SILENCE};

}  // namespace

void rs_network_log_printf(log_t *log, uint32_t level, const char *format, ...) {
  if (level < threshold.load(std::memory_order_relaxed)) return;
  char text[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (level <= LOG_LEVEL_DEBUG_1) {
    datetime_tv_t now;
    datetime_now(&now);
    char clock[DATETIME_TEXT_SIZE];
    log_printf(log, level, nullptr, "", 0, "%s.%03u- %s", datetime_format_time(now.packed, clock),
               now.microseconds / 1000, text);
  } else {
    log_printf(log, level, nullptr, "", 0, "%s", text);
  }
}

uint32_t rs_network_log_level(void) { return threshold.load(std::memory_order_relaxed); }

void rs_network_log_set_level(uint32_t level) {
  if (level > LOG_LEVEL_SILENCE) {
    RS_FAIL("Unknown log level specified.");
    return;
  }
  threshold.store(level, std::memory_order_relaxed);
}
