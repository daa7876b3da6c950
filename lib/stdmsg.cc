// Leveled line logger: the six writers, their streams and the callback, and
// the data mover / message interface log front ends.
//
// Stream and callback slots are atomics so that a late stdmsg_init racing a
// writer is well defined; the log file alone is serialised by stdmsg_lock.
#include "lib/stdmsg.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "lib/lib_util.h"
#include "lib/pthread_locks.h"

// Formats log lines and passes them to an output stream, a log file and a callback, whichever of
// them are set. Writers read the shared slots, build the line in a fixed buffer and give the
// callback the unformatted arguments. dm_log and ost_mi_log format first, then call their
// registered function or fall back to stdmsg_log; the two stdmsg callbacks lead the other way,
// from the writers to those functions. Lines may be written before stdmsg_init, in which case
// stdout stands in.
std::atomic<int32_t> stdmsg_verbose{0};
std::atomic<int32_t> stdmsg_trace_level{0};
std::atomic<int32_t> dm_info_on{0};
std::atomic<int32_t> xcomm_debug_on{0};

namespace {

// Counts the prefix and the terminator, so a line has at most 255 characters.
constexpr size_t k_line = 256;
constexpr size_t k_cb_line = 1024;

std::atomic<FILE *> g_log_file{nullptr};
std::atomic<FILE *> g_out_file{nullptr};
// In a record: the Windows va_list carries an attribute a template argument
// would drop.
struct callback_ref {
  stdmsg_callback_t fn;
};
std::atomic<callback_ref> g_callback{callback_ref{nullptr}};
std::atomic<dm_log_fn_t> g_dm_fn{nullptr};
std::atomic<dm_log_fn_t> g_mi_fn{nullptr};
// Made on first use and never destroyed: lines may be written until the
// process ends.
ost_mutex_t *stdmsg_lock() {
  // Initialisation of a local static runs once even if several threads arrive together, so they
  // all get the same mutex.
  static ost_mutex_t *lock = [] {
    ost_mutex_t *m = new ost_mutex_t;
    ost_mutex_init(m);
    return m;
  }();
  return lock;
}

// A writer with neither its stream nor a callback adopts stdout for good.
FILE *stream_or_stdout(std::atomic<FILE *> &slot) {
  FILE *f = slot.load(std::memory_order_acquire);
  // With a callback set, the missing stream stays null and the line goes to the callback alone.
  if (f == nullptr && g_callback.load(std::memory_order_acquire).fn == nullptr) {
    FILE *expected = nullptr;
    // If another thread filled the slot in the meantime, the exchange fails and leaves that stream
    // in expected, which is used instead of stdout.
    if (slot.compare_exchange_strong(expected, stdout)) return stdout;
    return expected;
  }
  return f;
}

void write_unlocked(FILE *f, const char *text) {
  if (f == nullptr) return;
  fputs(text, f);
  fflush(f);
}

void write_log_file(const char *text) {
  FILE *f = g_log_file.load(std::memory_order_acquire);
  if (f == nullptr) return;
  ost_mutex_lock(stdmsg_lock());
  fputs(text, f);
  // Flushed line by line so that the text has left the process if it aborts next.
  fflush(f);
  ost_mutex_unlock(stdmsg_lock());
}

void timestamp(char *buf, size_t len) {
  time_t now = time(nullptr);
  struct tm tmv;
  // The reentrant form fills a local record, so threads do not overwrite each other's time.
  localtime_r(&now, &tmv);
  // The text takes 17 characters and a terminator. When strftime returns 0 the buffer contents are
  // undefined, hence the empty string.
  if (strftime(buf, len, "%m/%d/%y-%H:%M:%S", &tmv) == 0) buf[0] = '\0';
}

// Prefix (already formatted) followed by the message in one k_line buffer.
void append_message(char *buf, const char *fmt, va_list ap) {
  size_t used = strlen(buf);
  // After a prefix of 40 characters, 215 are left for the message. If the prefix already fills the
  // buffer, the message is dropped.
  if (used < k_line - 1) vsnprintf(buf + used, k_line - used, fmt, ap);
}

// stdmsg_debug / stdmsg_trace: prefix and format share the buffer and the
// result is printed with the arguments, so only the format is limited.  A
// format that would be cut is formatted into the buffer instead, so that a
// conversion is never cut in half.
void write_prefixed_format(FILE *f, char *buf, const char *fmt, va_list ap,
                           bool locked) {
  size_t used = strlen(buf);
  // With a prefix of 30 characters, a format of up to 225 fits. The prefix becomes part of the
  // format here, so it must not contain a percent sign.
  bool fits = used + strlen(fmt) < k_line;
  // The copy is used up by exactly one of the two formatting branches; ap stays fresh for the
  // caller, which still passes it to the callback.
  va_list cp;
  va_copy(cp, ap);
  if (fits)
    memcpy(buf + used, fmt, strlen(fmt) + 1);
  else
    append_message(buf, fmt, cp);
  if (locked) ost_mutex_lock(stdmsg_lock());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // In the other case the buffer holds finished text, and printing it with fputs keeps percent
  // signs from the arguments from being read as conversions.
  if (fits)
    vfprintf(f, buf, cp);
  else
    fputs(buf, f);
#pragma GCC diagnostic pop
  fflush(f);
  if (locked) ost_mutex_unlock(stdmsg_lock());
  va_end(cp);
}

// Works on a copy of ap, so writers can call it before or after their own formatting. The slot is
// loaded once, so that the pointer tested is the one called.
void call_callback(int32_t level, const char *file, int32_t line, const char *fmt,
                   va_list ap) {
  stdmsg_callback_t cb = g_callback.load(std::memory_order_acquire).fn;
  if (cb == nullptr) return;
  va_list cp;
  va_copy(cp, ap);
  cb(level, file, line, fmt, cp);
  va_end(cp);
}

// "INFO <time> - file:line - " and the message, to the log file.
void write_info_line(const char *file, int32_t line, const char *fmt, va_list ap) {
  // Tested early to save the formatting; write_log_file loads the slot again.
  if (g_log_file.load(std::memory_order_acquire) == nullptr) return;
  char ts[32];
  timestamp(ts, sizeof ts);
  char buf[k_line];
  snprintf(buf, sizeof buf, "INFO %s - %s:%d - ", ts, file, line);
  va_list cp;
  va_copy(cp, ap);
  append_message(buf, fmt, cp);
  va_end(cp);
  write_log_file(buf);
}

void vlog(const char *file, int32_t line, int32_t severity, const char *fmt,
          va_list ap) {
  static const char *const names[] = {"WARNING", "ERROR", "NOTICE", "PANIC"};
  // An unknown severity is logged as a warning, which also keeps the index inside names. The order
  // of names must follow the STDMSG_ values 0 to 3.
  if (severity < 0 || severity > 3) severity = STDMSG_WARNING;
  FILE *out = stream_or_stdout(g_out_file);
  char ts[32];
  timestamp(ts, sizeof ts);
  char buf[k_line];
  snprintf(buf, sizeof buf, "%s %s [%ld, %p] %s:%d - ", names[severity], ts,
           ost_process_id(), ost_thread_id(), file, line);
  va_list cp;
  va_copy(cp, ap);
  append_message(buf, fmt, cp);
  va_end(cp);
  write_unlocked(out, buf);
  write_log_file(buf);
  // The callback gets the original format and arguments, so the 256-byte limit does not cut its
  // message.
  call_callback(stdmsg_severity_level(severity), file, line, fmt, ap);
}

// The message is formatted once and then passed on under "%s", so percent signs in it are not
// expanded again. The cookie reaches only a registered function; the fallback drops it.
void front_end(std::atomic<dm_log_fn_t> &slot, void *cookie, const char *file,
               int32_t line, int32_t severity, const char *fmt, va_list ap) {
  char text[k_line];
  vsnprintf(text, sizeof text, fmt, ap);
  dm_log_fn_t fn = slot.load(std::memory_order_acquire);
  if (fn != nullptr)
    fn(cookie, stdmsg_severity_level(severity), file, line, "%s", text);
  else
    stdmsg_log(file, line, severity, "%s", text);
}

// Without a registered function the line is dropped. Falling back to stdmsg_log would call the
// installed callback again and could loop without end. There is no session at this point, so the
// cookie is null.
void session_callback(std::atomic<dm_log_fn_t> &slot, int32_t level,
                      const char *file, int32_t line, const char *fmt, va_list ap) {
  dm_log_fn_t fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  char text[k_cb_line];
  vsnprintf(text, sizeof text, fmt, ap);
  fn(nullptr, level, file, line, "%s", text);
}

}  // namespace

// ERROR and PANIC share one level, and a value not listed counts as a warning.
int32_t stdmsg_severity_level(int32_t severity) {
  switch (severity) {
    case STDMSG_ERROR:
    case STDMSG_PANIC: return STDMSG_LVL_ERROR;
    case STDMSG_NOTICE: return STDMSG_LVL_NOTICE;
    default: return STDMSG_LVL_WARNING;
  }
}

void stdmsg_init(const char *log_path, const char *out_path, stdmsg_callback_t cb) {
  if (log_path != nullptr) {
    // Mode "w+" empties an existing file. If the open fails, the slot keeps the stream it had.
    FILE *f = fopen(log_path, "w+");
    if (f == nullptr)
      printf("%s: failed to open log_file[%s]\n", "stdmsg_init", log_path);
    else
      g_log_file.store(f, std::memory_order_release);
  }
  if (out_path != nullptr) {
    FILE *f = fopen(out_path, "w+");
    if (f == nullptr)
      printf("%s: failed to open out_file[%s]\n", "stdmsg_init", out_path);
    else
      g_out_file.store(f, std::memory_order_release);
  }
  // Stored on every call, so a null cb removes the callback, while a null path leaves its stream
  // as it was.
  g_callback.store(callback_ref{cb}, std::memory_order_release);
}

// The output stream gets the bare message and the log file the line with time and place. One
// va_start serves all three outputs because each of them formats from its own copy.
void stdmsg_info(const char *file, int32_t line, const char *fmt, ...) {
  FILE *out = stream_or_stdout(g_out_file);
  va_list ap;
  va_start(ap, fmt);
  call_callback(STDMSG_LVL_DEBUG, file, line, fmt, ap);
  if (out != nullptr) {
    char msg[k_line];
    va_list cp;
    va_copy(cp, ap);
    vsnprintf(msg, sizeof msg, fmt, cp);
    va_end(cp);
    write_unlocked(out, msg);
  }
  write_info_line(file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_info2(const char *file, int32_t line, const char *fmt, ...) {
  // Called for its effect on the slot: write_info_line reads g_log_file itself and would write
  // nothing if it were still null.
  stream_or_stdout(g_log_file);
  va_list ap;
  va_start(ap, fmt);
  write_info_line(file, line, fmt, ap);
  call_callback(STDMSG_LVL_INFO, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_debug(const char *file, int32_t line, const char *fmt, ...) {
  FILE *out = stream_or_stdout(g_out_file);
  va_list ap;
  va_start(ap, fmt);
  if (out != nullptr) {
    char buf[k_line];
    snprintf(buf, sizeof buf, "DEBUG [%ld, %p]: ", ost_process_id(),
             ost_thread_id());
    // No lock, because stdmsg_lock guards the log file and this goes to the output stream.
    write_prefixed_format(out, buf, fmt, ap, false);
  }
  call_callback(STDMSG_LVL_DEBUG, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_debug2(const char *file, int32_t line, const char *fmt, ...) {
  // At zero the callback is skipped as well, not just the streams.
  if (!stdmsg_verbose) return;
  FILE *out = stream_or_stdout(g_out_file);
  char ts[32];
  timestamp(ts, sizeof ts);
  char buf[k_line];
  snprintf(buf, sizeof buf, "DEBUG %s [%ld, %p] %s:%d - ", ts, ost_process_id(),
           ost_thread_id(), file, line);
  va_list ap;
  va_start(ap, fmt);
  va_list cp;
  va_copy(cp, ap);
  append_message(buf, fmt, cp);
  va_end(cp);
  write_unlocked(out, buf);
  write_log_file(buf);
  call_callback(STDMSG_LVL_DEBUG, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_trace(const char *file, int32_t line, int32_t level, const char *fmt, ...) {
  int32_t limit = stdmsg_trace_level;
  // With a limit of 3, levels 1 to 3 pass and 4 is dropped. A limit of 0 turns tracing off, and
  // levels of 0 or below are never written.
  if (limit == 0 || level <= 0 || level > limit) return;
  stream_or_stdout(g_log_file);
  va_list ap;
  va_start(ap, fmt);
  FILE *f = g_log_file.load(std::memory_order_acquire);
  if (f != nullptr) {
    char buf[k_line];
    snprintf(buf, sizeof buf, "TRC[%02d]-[%ld, %p]: ", level, ost_process_id(),
             ost_thread_id());
    // This stream is the log file, so the write takes stdmsg_lock.
    write_prefixed_format(f, buf, fmt, ap, true);
  }
  call_callback(STDMSG_LVL_TRACE, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_log(const char *file, int32_t line, int32_t severity, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(file, line, severity, fmt, ap);
  va_end(ap);
}

// A null fn sends dm_log back to stdmsg_log. The release store pairs with the acquire loads, so a
// thread that sees the new function also sees what was set up before it.
void dm_set_log_fn(dm_log_fn_t fn) { g_dm_fn.store(fn, std::memory_order_release); }
dm_log_fn_t dm_get_log_fn(void) { return g_dm_fn.load(std::memory_order_acquire); }
void ost_mi_set_log_fn(dm_log_fn_t fn) { g_mi_fn.store(fn, std::memory_order_release); }
dm_log_fn_t ost_mi_get_log_fn(void) { return g_mi_fn.load(std::memory_order_acquire); }

void dm_log(void *cookie, const char *file, int32_t line, int32_t severity,
            const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  front_end(g_dm_fn, cookie, file, line, severity, fmt, ap);
  va_end(ap);
}

void ost_mi_log(void *cookie, const char *file, int32_t line, int32_t severity,
                const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  front_end(g_mi_fn, cookie, file, line, severity, fmt, ap);
  va_end(ap);
}

// Has the shape stdmsg_init takes as its callback, and so carries the general log lines to the
// function set with dm_set_log_fn.
void dm_stdmsg_callback(int32_t level, const char *file, int32_t line,
                        const char *fmt, va_list ap) {
  session_callback(g_dm_fn, level, file, line, fmt, ap);
}

void ost_mi_stdmsg_callback(int32_t level, const char *file, int32_t line,
                            const char *fmt, va_list ap) {
  session_callback(g_mi_fn, level, file, line, fmt, ap);
}
