// The event-log calls the low-level log's Windows sink makes, behind a table
// so that tests can stand in for the event store, which wine does not keep.
#pragma once

#include <winsock2.h>
#include <windows.h>

struct low_log_events_t {
  // The event source of that name on this computer; null when it cannot be
  // had (nothing is written then).
  HANDLE (*open)(const char *source);
  // One event of the type with its insertion strings.
  BOOL (*report)(HANDLE events, WORD type, WORD category, DWORD id, WORD count,
                 const char **strings);
  void (*close)(HANDLE events);
};

extern const low_log_events_t low_log_system_events;
// Null restores the system's event log; returns the table in use before.
const low_log_events_t *low_log_set_events(const low_log_events_t *events);

// One event of the type of the level (information, warning or error), with
// the source name, the level's tag and the message in their places; a level
// outside 0 to 10 asserts and is reported as an error. The report's result.
BOOL low_log_report_event(HANDLE events, int level, const char *source, const char *message);
