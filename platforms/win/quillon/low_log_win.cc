// The low-level log's Windows side: each line is one event in the
// Application event log (event id 3299, category 0, nine insertion strings:
// 1 the source name, 3 the level tag, 5 the message, the others empty),
// under an event source registered for that one report.
#include <windows.h>

#include <cstring>

#include "lib_quillon_c/low/low_log.h"

namespace {

const DWORD kEventId = 3299;

}  // namespace

int low_log_level_priority(int level) {
  if (level >= 0 && level <= 5) return EVENTLOG_INFORMATION_TYPE;
  if (level == 6) return EVENTLOG_WARNING_TYPE;
  return EVENTLOG_ERROR_TYPE;
}

void low_log_system_sink(const char *ident, int priority, const char *line) {
  const char *source = ident ? ident : low_log_identifier();
  HANDLE events = RegisterEventSourceA(nullptr, source);
  if (events == nullptr) return;  // nothing is written without a source
  // The line is "<tag>: <text>".
  char tag[8] = "";
  const char *message = line;
  const char *colon = strstr(line, ": ");
  if (colon != nullptr && static_cast<size_t>(colon - line) < sizeof tag) {
    memcpy(tag, line, static_cast<size_t>(colon - line));
    tag[colon - line] = '\0';
    message = colon + 2;
  }
  const char *strings[9] = {source, "", tag, "", message, "", "", "", ""};
  ReportEventA(events, static_cast<WORD>(priority), 0, kEventId, nullptr, 9, 0, strings, nullptr);
  DeregisterEventSource(events);
}
