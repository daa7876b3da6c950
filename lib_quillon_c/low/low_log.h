// Low-level system log: one printf-style line to the system log at one of
// eleven levels (0 "D3" .. 10 "A"). Used where the library's log objects are
// not available or not wanted (memory exhaustion, assertion handling, thread
// naming, huge pages). Needs nothing but the C library: no heap, no locks.
//
// Every line opens the system log with its identifier (LOG_PID, LOG_USER),
// writes "<tag>: <text>" and closes it again. The line goes through a sink
// that tests (or a container without a log daemon) may replace.
#pragma once

#include <cstdarg>

// Highest valid level; levels 0 to 3 map to LOG_DEBUG.
enum { LOW_LOG_LEVEL_MAX = 10 };

// The line as it reaches the system log: identifier (may be null), syslog
// priority, the "<tag>: <text>" line.
typedef void (*low_log_sink_t)(const char *ident, int priority, const char *line);

// Formats into 512 bytes (at most 511 characters; longer text is cut).
void low_log_printf(int level, const char *ident, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void low_log_vprintf(int level, const char *ident, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Writes "%s: %s" with the level's tag; an unknown level asserts
// "Invalid log level encountered." and the line goes out at LOG_ERR.
void low_log_write(const char *ident, int level, const char *text);

// The tag of a level ("D3" .. "A"); an unknown level asserts
// "Unknown log level encountered" and gives "?".
const char *low_log_level_tag(int level);

// The system's priority of a level, no assertion: the syslog priority on
// POSIX (LOG_ERR for an unknown level), the event type on Windows
// (information, warning, error; error for an unknown level).
int low_log_level_priority(int level);
// The system's own sink: syslog on POSIX, the Application event log on
// Windows.
void low_log_system_sink(const char *ident, int priority, const char *line);
// Makes name known to the system log as a source of lines (on Windows the
// registry entry of an event source; nothing on POSIX).  Never fails.
void low_log_register_source(const char *name);

// Replaces the sink; null restores the system log. Returns the previous sink
// (null when it was the system log).
low_log_sink_t low_log_set_sink(low_log_sink_t sink);

// The process-wide log identifier that the runtime's packages pass (set by
// the runtime start from the start-up parameters; "quillon" until then).
// The text is borrowed, not copied.
const char *low_log_identifier(void);
void low_log_set_identifier(const char *ident);
