// Log objects: leveled outputs with prefix fields and repeat folding (see log.h).
#include "lib_quillon_c/io/log.h"

#include <cinttypes>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/stacktrace.h"

namespace {

// Indexed by level, 0 to 11. log_level_name reads it by number and log_level_parse searches it, so
// the order must match the LOG_LEVEL_ values.
const char *const kLevelNames[12] = {"Debug_3",     "Debug_2", "Debug_1", "Debug",
                                     "Information", "Notice",  "Warning", "Error",
                                     "Severe",      "Fatal",   "Assert",  "Silence"};
// One entry fewer than kLevelNames: level 11 has no tag, so each lookup first tests the level
// against LOG_LEVEL_ASSERT.
const char *const kLevelTags[11] = {"D3", "D2", "D1", "D", "I", "N", "W", "E", "S", "F", "A"};

const uint32_t kFileFlags = FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_TEXT | FILE_BUFFERED;
const uint32_t kStackContextMagic = 0x0E7C3640u;

// log_check only reports and returns nothing, so the tests are repeated here to give callers a
// result they can stop on.
bool usable(const log_t *log) {
  log_check(log);
  return log != nullptr && log->magic1 == LOG_MAGIC1 && log->magic2 == LOG_MAGIC2;
}

// The tree's top-level log, which holds the outputs.
log_t *top(log_t *log) {
  while (log->parent != nullptr) log = log->parent;
  return log;
}

// The list links the sibling field inside each log_t, so stepping back by its offset gives the
// log. Valid only for real elements, not for the child_list head itself.
log_t *child_of(link_t *element) {
  return (log_t *)((char *)element - offsetof(log_t, sibling));
}

// Calls fn on the log and every descendant (mutex held).
template <class F> void each_in_subtree(log_t *log, F fn) {
  fn(log);
  // Passing the head as the position starts at the first child; null ends the walk. The next step
  // starts from e, so fn must not unlink or free the log it is given.
  for (link_t *e = link_next(&log->child_list, &log->child_list); e != nullptr;
       e = link_next(&log->child_list, e))
    each_in_subtree(child_of(e), fn);
}

// text stays null-terminated and length is its string length, at most 511.
struct line_t {
  char text[LOG_LINE_SIZE];
  size_t length;
};

void append(line_t *l, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(line_t *l, const char *format, ...) {
  if (l->length >= LOG_LINE_SIZE - 1) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(l->text + l->length, LOG_LINE_SIZE - l->length, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not what it stored, so the sum is clamped. With length
  // 500 and n 40, only 11 characters fit and length becomes 511, not 540; later calls then return
  // at once.
  if (n > 0) l->length = l->length + (size_t)n < LOG_LINE_SIZE ? l->length + (size_t)n
                                                                : LOG_LINE_SIZE - 1;
}

// One message as it is being written: its prefix cache and time stamp.
struct message_t {
  uint32_t level;
  const char *file;
  const char *function;
  int line;
  const char *text;
  // One byte more than a time stamp needs, for the space that follows it.
  char time_prefix[DATETIME_TEXT_SIZE + 1];
  int cached_mask;  // -1: nothing composed yet
  line_t cached;
};

// Builds the line for one output from the chosen fields, leaving out the time so that equal
// messages compare equal at different moments. The result lives in m and is overwritten by the
// next call with another mask. With the default fields the stream (0x21) and the file (0x61) both
// reduce to mask 0x21, so the file reuses the stream's line.
const line_t &compose(const log_t *log, message_t *m, uint32_t fields) {
  int mask = (int)(fields & ~(uint32_t)LOG_FIELD_TIME);
  if (m->cached_mask == mask) return m->cached;
  line_t *l = &m->cached;
  l->length = 0;
  l->text[0] = 0;
  if ((mask & LOG_FIELD_LEVEL) && m->level <= LOG_LEVEL_ASSERT)
    append(l, "%s: ", kLevelTags[m->level]);
  if (mask & LOG_FIELD_THREAD) append(l, "%" PRIu64 ": ", (uint64_t)ms_gettid());
  if ((mask & LOG_FIELD_NAME) && log->name != nullptr) append(l, "%s ", rope_str(log->name));
  if ((mask & LOG_FIELD_FUNCTION) && m->function != nullptr) append(l, "%s: ", m->function);
  // The line number joins the file name as "name:42: " when both are wanted and known, and
  // otherwise stands alone as "42: ".
  bool with_line = (mask & LOG_FIELD_LINE) && m->line != 0;
  if ((mask & LOG_FIELD_FILE) && m->file != nullptr) {
    if (with_line)
      append(l, "%s:%d: ", m->file, m->line);
    else
      append(l, "%s: ", m->file);
  } else if (with_line) {
    append(l, "%d: ", m->line);
  }
  append(l, "%s", m->text);
  m->cached_mask = mask;
  return *l;
}

// One repeat-folding output (stream or file) of one log.
struct output_t {
  // These three point into the log's own fields, so changes made through an output_t last beyond
  // the call.
  char *last;
  uint32_t *last_level;
  uint32_t *repeats;
  uint32_t fields;
  o_stream_t *stream;  // exactly one of stream and file
  file_t *file;
};

// The repeat state and fields come from this log, the destination from the top-level log. Each
// child therefore folds its own lines even though they share one stream.
output_t stream_output(log_t *log) {
  return {log->stream_last, &log->stream_last_level, &log->stream_repeats, log->stream_fields,
          top(log)->stream, nullptr};
}

output_t file_output(log_t *log) {
  return {log->file_last, &log->file_last_level, &log->file_repeats, log->file_fields, nullptr,
          top(log)->file};
}

void emit(const output_t &out, const char *prefix, const char *text) {
  if (out.stream != nullptr) {
    os_printf(out.stream, "%s%s\n", prefix, text);
    return;
  }
  // In the file, prefix and text together are cut to 511 characters.
  char line[LOG_LINE_SIZE];
  snprintf(line, sizeof line, "%s%s", prefix, text);
  // Any write error is dropped here, since a log has nowhere to report its own failure.
  es_free(file_write_line(out.file, true, line));
}

// Writes out the repeats counted since the last written line. One or two are written in full; from
// three on, the line is written once more and a summary covers the rest. With 5 repeats that gives
// the line and "repeated 4 times". The time prefix is that of the moment of writing, not of the
// repeats.
void write_pending(const output_t &out, const char *time_prefix) {
  // flush_locked calls this even when the tree has no such output, so both pointers can be null
  // here.
  if ((out.stream == nullptr && out.file == nullptr) || *out.last_level == LOG_LEVEL_NONE ||
      *out.repeats == 0)
    return;
  const char *prefix = (out.fields & LOG_FIELD_TIME) ? time_prefix : "";
  uint32_t n = *out.repeats;
  emit(out, prefix, out.last);
  if (n == 2) emit(out, prefix, out.last);
  if (n >= 3) {
    char summary[LOG_LINE_SIZE];
    // The summary bypasses compose, so the level tag is the only field besides the time that it
    // can carry. It uses the level of the repeated line, not of the message that ended the run.
    const char *tag = (out.fields & LOG_FIELD_LEVEL) && *out.last_level <= LOG_LEVEL_ASSERT
                          ? kLevelTags[*out.last_level]
                          : nullptr;
    snprintf(summary, sizeof summary, "%s%sThe last message was repeated %u times.",
             tag ? tag : "", tag ? ": " : "", n - 1);
    emit(out, prefix, summary);
  }
  *out.repeats = 0;
}

void write_output(log_t *log, const output_t &out, message_t *m) {
  const line_t &line = compose(log, m, out.fields);
  // The level is compared separately because the tag may be switched off in the fields. A line
  // with the thread field on folds only with lines from the same thread.
  if (m->level == *out.last_level && strcmp(line.text, out.last) == 0) {
    // With a limit of 3, the third repeat writes the line and "repeated 2 times", and counting
    // restarts from zero. The last text is kept, so further repeats go on folding.
    if (++*out.repeats >= log->repeat_limit) write_pending(out, m->time_prefix);
    return;
  }
  // Pending repeats belong to the previous line, so they must go out before the new line replaces
  // it.
  write_pending(out, m->time_prefix);
  emit(out, (out.fields & LOG_FIELD_TIME) ? m->time_prefix : "", line.text);
  // The length is at most 511, so the text with its terminator fits the 512-byte buffer.
  memcpy(out.last, line.text, line.length + 1);
  *out.last_level = m->level;
  *out.repeats = 0;
}

// buf must hold DATETIME_TEXT_SIZE + 1 bytes.
void make_time_prefix(char *buf) {
  datetime_tv_t tv;
  datetime_now(&tv);
  char stamp[DATETIME_TEXT_SIZE];
  snprintf(buf, DATETIME_TEXT_SIZE + 1, "%s ", datetime_format_timestamp(&tv, stamp));
}

void count(log_statistics_t *c, uint32_t level) {
  switch (level) {
    case LOG_LEVEL_INFORMATION: ++c->informations; break;
    case LOG_LEVEL_NOTICE: ++c->notices; break;
    case LOG_LEVEL_WARNING: ++c->warnings; break;
    case LOG_LEVEL_ERROR: ++c->errors; break;
    case LOG_LEVEL_SEVERE: ++c->severes; break;
    case LOG_LEVEL_FATAL: ++c->fatals; break;
    case LOG_LEVEL_ASSERT: ++c->asserts; break;
    // The debug levels 0 to 3 land here and are not counted.
    default:
      if (level > LOG_LEVEL_ASSERT) RS_FAIL("Invalid log level encountered.");
  }
}

// Needs the mutex held. Only this log's pending repeats are written, not those of its children,
// but the flush itself reaches the outputs shared by the whole tree.
void flush_locked(log_t *log) {
  char time_prefix[DATETIME_TEXT_SIZE + 1];
  make_time_prefix(time_prefix);
  write_pending(stream_output(log), time_prefix);
  write_pending(file_output(log), time_prefix);
  log_t *t = top(log);
  if (t->stream != nullptr) os_flush(t->stream);
  if (t->file != nullptr) es_free(file_flush(t->file));
}

// Accepts exactly one facility bit; a combination such as 6 is refused.
bool facility_known(uint32_t facility) {
  return facility == LOG_FACILITY_STREAM || facility == LOG_FACILITY_SYSLOG ||
         facility == LOG_FACILITY_FILE;
}

// facility must be a single bit: it is compared for equality, so a combined mask would change
// nothing.
void set_level_locked(log_t *log, uint32_t facility, uint32_t level) {
  each_in_subtree(log, [&](log_t *l) {
    if (facility == LOG_FACILITY_STREAM) l->stream_level = level;
    if (facility == LOG_FACILITY_SYSLOG) l->syslog_level = level;
    if (facility == LOG_FACILITY_FILE) l->file_level = level;
  });
}

// Expects the top-level log. Pending repeats are not written here, which is why log_destroy
// flushes first.
void close_file_locked(log_t *t) {
  if (t->file == nullptr) return;
  es_free(file_close(t->file));
  t->file = nullptr;
}

// Carries the target log and level through the untyped user pointer of the stack trace callback;
// the magic number lets stack_line check what it was given.
struct stack_context_t {
  uint32_t magic;
  log_t *log;
  uint32_t level;
};

void stack_line(void *user, const char *format, ...) __attribute__((format(printf, 2, 3)));
void stack_line(void *user, const char *format, ...) {
  stack_context_t *ctx = (stack_context_t *)user;
  if (ctx == nullptr || ctx->magic != kStackContextMagic) {
    RS_FAIL("Invalid context object.");
    return;
  }
  va_list args;
  va_start(args, format);
  // Each call takes and releases the mutex by itself, so messages from other threads can appear
  // between the lines of a trace.
  log_vprintf(ctx->log, ctx->level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

}  // namespace

void log_check(const log_t *log) {
  if (log == nullptr) {
    RS_FAIL("NULL log object.");
    return;
  }
  RS_ASSERT(log->magic1 == LOG_MAGIC1, "Corrupt magic 1.");
  RS_ASSERT(log->magic2 == LOG_MAGIC2, "Corrupt magic 2.");
}

log_t *log_new(log_statistics_t *counters, const char *identifier, o_stream_t *stream) {
  // The fields not set below rely on zeroed memory: no parent, no name, no children, no file, no
  // callback and no repeats.
  log_t *log = (log_t *)mem_calloc(sizeof(log_t));
  log->mutex = rs_mutex_create("log mutex", 0, MUTEX_LEVEL_PACKAGE);
  if (log->mutex == nullptr) {
    mem_free(log);
    return nullptr;
  }
  if (identifier != nullptr) low_log_register_source(identifier);
  log->magic1 = LOG_MAGIC1;
  // Silence is above every level a message can have, so no output is written until a level is
  // lowered. Counters and the callback do not depend on these thresholds.
  log->stream_level = log->syslog_level = log->file_level = LOG_LEVEL_SILENCE;
  log->stream_fields = LOG_FIELD_LEVEL | LOG_FIELD_NAME;
  log->syslog_fields = LOG_FIELD_TIME | LOG_FIELD_LEVEL | LOG_FIELD_NAME;
  log->file_fields = LOG_FIELD_TIME | LOG_FIELD_LEVEL | LOG_FIELD_NAME;
  log->identifier = identifier ? rope_create_str(identifier) : nullptr;
  log->counters = counters;
  log->stream = stream;
  link_init(&log->child_list);
  link_init(&log->sibling);
  // No message can have this level, so the first line is never mistaken for a repeat of the empty
  // last text.
  log->stream_last_level = log->file_last_level = LOG_LEVEL_NONE;
  log->repeat_limit = LOG_DEFAULT_REPEAT_LIMIT;
  log->magic2 = LOG_MAGIC2;
  return log;
}

log_t *log_new_console(const char *identifier) {
  o_stream_t *stream = os_new();
  os_att_file(stream, file_console(0));
  log_t *log = log_new(nullptr, identifier, stream);
  if (log == nullptr) {
    // Without a log nothing else holds the stream, so it is freed here.
    os_free(stream);
    return nullptr;
  }
  // Makes log_destroy free the stream.
  log->stream_owned = 1;
  return log;
}

log_t *log_child_new(log_t *parent, const char *format, ...) {
  if (!usable(parent)) return nullptr;
  // The child's own part of the name is cut to 511 characters.
  char name[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(name, sizeof name, format, args);
  va_end(args);
  log_t *child = (log_t *)mem_alloc(sizeof(log_t));
  // The setters change the parent under this mutex, so the copy must be made under it too. The
  // copy passes on the levels, fields, repeat limit, mutex pointer and magic numbers; what belongs
  // only to the parent is reset below.
  rs_mutex_guard guard(parent->mutex);
  *child = *parent;
  child->identifier = nullptr;
  child->counters = nullptr;
  child->stream = nullptr;
  child->stream_owned = 0;
  child->file = nullptr;
  child->callback = nullptr;
  child->user_data = nullptr;
  // A child "b" of a log named "a" is named "a b", so its lines show the whole path below the
  // top-level log.
  child->name = parent->name ? rope_create_printf("%s %s", rope_str(parent->name), name)
                             : rope_create_str(name);
  child->parent = parent;
  child->children = 0;
  // The copied links still point into the parent's lists and must be reset before the child is
  // inserted.
  link_init(&child->child_list);
  link_init(&child->sibling);
  // A fresh repeat state: the parent's pending repeats are the parent's to write.
  child->stream_last[0] = child->file_last[0] = 0;
  child->stream_last_level = child->file_last_level = LOG_LEVEL_NONE;
  child->stream_repeats = child->file_repeats = 0;
  link_insert_before(&parent->child_list, &child->sibling);
  ++parent->children;
  return child;
}

void log_child_destroy(log_t *child) {
  if (!usable(child)) return;
  // A top-level log has a null parent, which is reported here and ends the call; such a log must
  // go to log_destroy.
  if (!usable(child->parent)) return;
  // Children reach the mutex's tree and its outputs through their parent pointer, so a log with
  // children must stay.
  if (child->children > 0) {
    RS_FAIL("Log still has children.");
    return;
  }
  // The pending repeats are stored in the child itself, so they must be written before it is
  // freed. log_flush takes the mutex, so it runs ahead of the guarded block.
  log_flush(child);
  {
    rs_mutex_guard guard(child->mutex);
    link_remove(&child->sibling);
    --child->parent->children;
  }
  rope_destroy(child->name);
  // The freed marks make usable() refuse a stale pointer as long as the memory still holds them.
  child->magic1 = LOG_MAGIC1_FREED;
  child->magic2 = LOG_MAGIC2_FREED;
  mem_free(child);
}

// Takes only a top-level log without children. The mutex is destroyed here, so no other thread may
// still be using the log. The counters and the callback's user data are left to their owners.
void log_destroy(log_t *log) {
  if (!usable(log)) return;
  if (log->parent != nullptr) {
    RS_FAIL("Trying to destroy child log.");
    return;
  }
  if (log->children > 0) {
    RS_FAIL("Children of log exist.");
    return;
  }
  // Must come before the file and stream go away, because it writes the last pending repeats to
  // them.
  log_flush(log);
  if (log->identifier) rope_destroy(log->identifier);
  close_file_locked(log);
  if (log->stream_owned && log->stream) os_free(log->stream);
  rs_mutex_destroy(log->mutex);
  log->magic1 = LOG_MAGIC1_FREED;
  log->magic2 = LOG_MAGIC2_FREED;
  mem_free(log);
}

// Formats once, then hands the message to the counters, system log, stream, file and callback in
// that order. Thresholds, fields and name come from this log, the destinations from the top-level
// log.
void log_vprintf(log_t *log, uint32_t level, const char *file, const char *function, int line,
                 const char *format, va_list args) {
  // Comes before the check of the log, so a message at this level is dropped without a report even
  // for a null log.
  if (level == LOG_LEVEL_SILENCE) return;
  if (!usable(log)) return;
  if (level > LOG_LEVEL_SILENCE) {
    RS_FAIL("Unknown log level. Level = %u.", level);
    return;
  }
  char text[LOG_LINE_SIZE];
  // Done before the mutex is taken, so formatting does not hold up other threads. Longer messages
  // are cut to 511 characters.
  vsnprintf(text, sizeof text, format, args);
  rs_mutex_guard guard(log->mutex);
  log_t *t = top(log);
  message_t m;
  m.level = level;
  m.file = file;
  m.function = function;
  m.line = line;
  m.text = text;
  m.cached_mask = -1;
  make_time_prefix(m.time_prefix);
  if (t->counters != nullptr) count(t->counters, level);
  if (t->identifier != nullptr && level >= log->syslog_level) {
    // The level goes to low_log_write as a number, so its tag is left out of the text. l refers to
    // the cache in m and must be used before the stream or file composes its own line.
    const line_t &l = compose(log, &m, log->syslog_fields & ~(uint32_t)LOG_FIELD_LEVEL);
    low_log_write(rope_str(t->identifier), (int)level, l.text);
  }
  // A threshold of 6 lets levels 6 to 10 through.
  if (t->stream != nullptr && level >= log->stream_level) write_output(log, stream_output(log), &m);
  if (t->file != nullptr && level >= log->file_level) write_output(log, file_output(log), &m);
  // Called for each message that gets this far, whatever the thresholds, and without repeat
  // folding.
  if (t->callback != nullptr)
    t->callback(t->user_data, level, t->identifier ? rope_str(t->identifier) : nullptr,
                log->name ? rope_str(log->name) : nullptr, file, function, line, text);
}

void log_printf(log_t *log, uint32_t level, const char *file, const char *function, int line,
                const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, file, function, line, format, args);
  va_end(args);
}

void log_errstack(log_t *log, uint32_t level, const char *file, const char *function, int line,
                  error_stack_t *stack) {
  if (log == nullptr) {
    RS_FAIL("NULL log object passed.");
    return;
  }
  if (stack == nullptr) {
    RS_FAIL("NULL error stack passed.");
    return;
  }
  // The text is passed as an argument, not as the format, so percent signs in it are printed as
  // they are. The stack is not freed here.
  log_printf(log, level, file, function, line, "%s", es_text(stack, ES_LAYOUT_LINE));
}

void log_printf_errstack(log_t *log, uint32_t level, error_stack_t *stack, const char *file,
                         const char *function, int line, const char *format, ...) {
  if (stack == nullptr) {
    RS_FAIL("NULL error stack passed.");
    return;
  }
  char text[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Message and error share the 511 characters of one line, so a long message can push the error
  // text out.
  log_printf(log, level, file, function, line, "%s Error: %s", text,
             es_text(stack, ES_LAYOUT_LINE));
}

void log_stack_trace(log_t *log, uint32_t level) {
  stacktrace_t trace;
  stacktrace_capture(&trace);
  // The context ends with this function, so stack_line must not be called with it later.
  stack_context_t ctx = {kStackContextMagic, log, level};
  stacktrace_dmp_callback(&trace, stack_line, &ctx);
}

void log_flush(log_t *log) {
  if (!usable(log)) return;
  rs_mutex_guard guard(log->mutex);
  flush_locked(log);
}

// Sets exactly one output; log_set_level takes a mask of several.
void log_set_level_one(log_t *log, uint32_t facility, uint32_t level) {
  if (!usable(log)) return;
  if (level > LOG_LEVEL_SILENCE) {
    RS_FAIL("Unknown log level specified.");
    return;
  }
  if (!facility_known(facility)) {
    RS_FAIL("Unknown log facility specified.");
    return;
  }
  rs_mutex_guard guard(log->mutex);
  set_level_locked(log, facility, level);
}

void log_set_level(log_t *log, uint32_t facilities, uint32_t level) {
  if (!usable(log)) return;
  if (level > LOG_LEVEL_SILENCE) {
    RS_FAIL("Unknown log level specified.");
    return;
  }
  rs_mutex_guard guard(log->mutex);
  // A mask of 10 sets the stream (2) and the file (8). Unknown bits are ignored here, while
  // log_set_fields refuses them.
  for (uint32_t f : {LOG_FACILITY_STREAM, LOG_FACILITY_SYSLOG, LOG_FACILITY_FILE})
    if (facilities & f) set_level_locked(log, f, level);
}

void log_set_fields(log_t *log, uint32_t facilities, uint32_t mask) {
  if (!usable(log)) return;
  if (facilities & ~(uint32_t)LOG_FACILITY_ALL) {
    RS_FAIL("Must only pass valid log facilities.");
    return;
  }
  if (mask > LOG_FIELD_ALL) {
    RS_FAIL("Must only pass valid log fields.");
    return;
  }
  rs_mutex_guard guard(log->mutex);
  each_in_subtree(log, [&](log_t *l) {
    // The mask was checked to be at most 0x7F, so narrowing it to 16 bits loses nothing.
    if (facilities & LOG_FACILITY_STREAM) l->stream_fields = (uint16_t)mask;
    if (facilities & LOG_FACILITY_SYSLOG) l->syslog_fields = (uint16_t)mask;
    if (facilities & LOG_FACILITY_FILE) l->file_fields = (uint16_t)mask;
  });
}

uint32_t log_get_level(const log_t *log, uint32_t facility) {
  // An unusable log reads as silent, so a caller that tests the level first will skip its message.
  if (!usable(log)) return LOG_LEVEL_SILENCE;
  if (facility == LOG_FACILITY_STREAM) return log->stream_level;
  if (facility == LOG_FACILITY_SYSLOG) return log->syslog_level;
  if (facility == LOG_FACILITY_FILE) return log->file_level;
  RS_FAIL("Unknown log facility specified.");
  return LOG_LEVEL_SILENCE;
}

uint32_t log_get_fields(const log_t *log, uint32_t facility) {
  if (!usable(log)) return 0;
  if (facility == LOG_FACILITY_STREAM) return log->stream_fields;
  if (facility == LOG_FACILITY_SYSLOG) return log->syslog_fields;
  if (facility == LOG_FACILITY_FILE) return log->file_fields;
  RS_FAIL("Unknown log facility specified.");
  return 0;
}

void log_set_identifier(log_t *log, const char *text) {
  if (!usable(log)) return;
  if (text == nullptr) {
    RS_FAIL("NULL identifier passed!");
    return;
  }
  rs_mutex_guard guard(log->mutex);
  log_t *t = top(log);
  if (t->identifier)
    rope_set_str(t->identifier, text);
  else
    t->identifier = rope_create_str(text);
}

void log_clear_identifier(log_t *log) {
  if (!usable(log)) return;
  rs_mutex_guard guard(log->mutex);
  log_t *t = top(log);
  if (t->identifier) rope_destroy(t->identifier);
  // Without an identifier log_vprintf skips the system log for the whole tree.
  t->identifier = nullptr;
}

// Returns null on success, but also when the log or path is refused. On an error the tree is left
// without a file.
error_stack_t *log_attach_file(log_t *log, const char *path) {
  if (!usable(log)) return nullptr;
  if (path == nullptr) {
    RS_FAIL("filename cannot be NULL.");
    return nullptr;
  }
  rs_mutex_guard guard(log->mutex);
  log_t *t = top(log);
  if (t->file != nullptr) {
    error_stack_t *es = file_close(t->file);
    t->file = nullptr;
    // If closing the old file fails, that error is returned and the new file is not opened.
    if (es != nullptr) return es;
  }
  file_t *file = nullptr;
  error_stack_t *es = file_open(&file, path, kFileFlags);
  if (es != nullptr) {
    es_add(es, "Error attaching log file.");
    return es;
  }
  t->file = file;
  return nullptr;
}

void log_detach_file(log_t *log) {
  if (!usable(log)) return;
  rs_mutex_guard guard(log->mutex);
  close_file_locked(top(log));
}

error_stack_t *log_reopen_file(log_t *log) {
  if (!usable(log)) return nullptr;
  rs_mutex_guard guard(log->mutex);
  log_t *t = top(log);
  if (t->file == nullptr) return nullptr;
  // The same file object stays attached whatever the result, opened with the flags used when
  // attaching.
  return file_reopen(t->file, kFileFlags);
}

// The previous stream is returned even if the log owned it, and it is neither flushed nor freed
// here.
o_stream_t *log_set_stream(log_t *log, o_stream_t *stream, bool owned) {
  if (!usable(log)) return nullptr;
  rs_mutex_guard guard(log->mutex);
  log_t *t = top(log);
  o_stream_t *previous = t->stream;
  t->stream = stream;
  // A null stream is never marked as owned, whatever the caller passes.
  t->stream_owned = stream != nullptr && owned;
  return previous;
}

o_stream_t *log_attach_stream(log_t *log, o_stream_t *stream, bool owned) {
  return log_set_stream(log, stream, owned);
}

o_stream_t *log_detach_stream(log_t *log) { return log_set_stream(log, nullptr, false); }

void log_set_callback(log_t *log, log_callback_t callback, void *user_data) {
  if (!usable(log)) return;
  rs_mutex_guard guard(log->mutex);
  log_t *t = top(log);
  // Both are changed under the mutex, so a message never sees a new callback with old user data.
  t->callback = callback;
  t->user_data = user_data;
}

void log_clear_callback(log_t *log) { log_set_callback(log, nullptr, nullptr); }

void log_set_repeat_limit(log_t *log, uint32_t n) {
  if (!usable(log)) return;
  rs_mutex_guard guard(log->mutex);
  // Applies to this log only; children keep the value they copied when created. With 0 or 1 each
  // repeat is written at once.
  log->repeat_limit = n;
}

log_t *log_parent(log_t *log) {
  if (!usable(log)) return nullptr;
  // A usable log never yields null, so a walk upwards must stop when the result equals the log
  // passed in.
  return log->parent ? log->parent : log;
}

const char *log_level_name(uint32_t level) {
  if (level > LOG_LEVEL_SILENCE) {
    RS_FAIL("Unknown log level. Level = %u.", level);
    return "Unknown";
  }
  return kLevelNames[level];
}

// Needs the full name in any letter case: "warning" gives 6, while the tag "W" gives 12. Null also
// gives 12, a value the level setters refuse.
uint32_t log_level_parse(const char *text) {
  for (uint32_t i = 0; i <= LOG_LEVEL_SILENCE; ++i)
    if (text != nullptr && strcasecmp(text, kLevelNames[i]) == 0) return i;
  return LOG_LEVEL_NONE;
}
