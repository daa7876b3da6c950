// The low-level log's Windows side: each line is one event in the
// Application event log (event id 3299, category 0, nine insertion strings:
// 1 the source name, 3 the level tag, 5 the message, the others empty),
// under an event source registered for that one report.
#include "platforms/win/quillon/low_log_win.h"

#include <atomic>
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/low/low_log.h"

namespace {

const DWORD kEventId = 3299;

HANDLE open_source(const char *source) { return RegisterEventSourceA(nullptr, source); }

BOOL report_event(HANDLE events, WORD type, WORD category, DWORD id, WORD count,
                  const char **strings) {
  return ReportEventA(events, type, category, id, nullptr, count, 0, strings, nullptr);
}

void close_source(HANDLE events) { DeregisterEventSource(events); }

std::atomic<const low_log_events_t *> g_events{&low_log_system_events};

BOOL report(const low_log_events_t *calls, HANDLE events, int type, const char *source,
            const char *tag, const char *message) {
  const char *strings[9] = {source ? source : "", "", tag, "", message, "", "", "", ""};
  return calls->report(events, static_cast<WORD>(type), 0, kEventId, 9, strings);
}

}  // namespace

const low_log_events_t low_log_system_events = {open_source, report_event, close_source};

const low_log_events_t *low_log_set_events(const low_log_events_t *events) {
  return g_events.exchange(events ? events : &low_log_system_events);
}

int low_log_level_priority(int level) {
  if (level >= 0 && level <= 5) return EVENTLOG_INFORMATION_TYPE;
  if (level == 6) return EVENTLOG_WARNING_TYPE;
  return EVENTLOG_ERROR_TYPE;
}

void low_log_system_sink(const char *ident, int priority, const char *line) {
  const char *source = ident ? ident : low_log_identifier();
  const low_log_events_t *calls = g_events.load();
  HANDLE events = calls->open(source);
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
  report(calls, events, priority, source, tag, message);
  calls->close(events);
}

BOOL low_log_report_event(HANDLE events, int level, const char *source, const char *message) {
  const char *tag = "";
  if (level < 0 || level > 10)
    RS_FAIL("Invalid log level.");  // reported as an error all the same
  else
    tag = low_log_level_tag(level);
  return report(g_events.load(), events, low_log_level_priority(level), source, tag, message);
}
