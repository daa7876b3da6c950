// log_t: the library's log object.
//
// A top-level log owns up to three outputs, each with its own level
// threshold and choice of prefix fields: the system log (through the
// low-level log, active while the log has an identifier), an output stream
// and a file; plus an optional user callback and an optional record of
// per-level counters.  Child logs hang below a top-level log (or another
// child) with a name that is prefixed to their lines and their own levels
// and fields.  A new log is silent (every level LOG_LEVEL_SILENCE).
//
// Callers may rely on:
// - one "log mutex" per tree serialises writing, flushing, child creation and
//   destruction and every setter; the getters take no lock;
// - the outputs belong to the tree's top-level log: a child always writes to
//   the outputs the top-level log has now, and an output setter called on a
//   child changes the tree's outputs (so replacing or closing a file or
//   stream never leaves a child with a stale one);
// - identical consecutive lines on the stream and the file are folded into
//   "The last message was repeated N times." (per log and output);
// - output failures never reach the caller of log_printf;
// - the callback runs with the mutex held and must not write to the same tree.
#ifndef LIB_QUILLON_C_LOG_H
#define LIB_QUILLON_C_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "lib_quillon_c/text/link.h"

struct error_stack_t;
struct file_t;
struct mutex_t;
struct o_stream_t;
struct rope_t;

#define LOG_MAGIC1 0xFFD0C5F3u
#define LOG_MAGIC2 0xC4F8B10Eu
#define LOG_MAGIC1_FREED 0x002F3A0Cu
#define LOG_MAGIC2_FREED 0x3B074EF1u

enum {
  LOG_LEVEL_DEBUG_3 = 0,
  LOG_LEVEL_DEBUG_2 = 1,
  LOG_LEVEL_DEBUG_1 = 2,
  LOG_LEVEL_DEBUG = 3,
  LOG_LEVEL_INFORMATION = 4,
  LOG_LEVEL_NOTICE = 5,
  LOG_LEVEL_WARNING = 6,
  LOG_LEVEL_ERROR = 7,
  LOG_LEVEL_SEVERE = 8,
  LOG_LEVEL_FATAL = 9,
  LOG_LEVEL_ASSERT = 10,
  LOG_LEVEL_SILENCE = 11,
  LOG_LEVEL_NONE = 12,  // unknown name; no line written yet
};

// Outputs (facility bits).
enum {
  LOG_FACILITY_STREAM = 2,
  LOG_FACILITY_SYSLOG = 4,
  LOG_FACILITY_FILE = 8,
  LOG_FACILITY_ALL = 14,
};

// Prefix fields (a 7-bit mask per output).
enum {
  LOG_FIELD_NAME = 0x01,
  LOG_FIELD_FUNCTION = 0x02,
  LOG_FIELD_FILE = 0x04,
  LOG_FIELD_LINE = 0x08,
  LOG_FIELD_THREAD = 0x10,
  LOG_FIELD_LEVEL = 0x20,
  LOG_FIELD_TIME = 0x40,
  LOG_FIELD_ALL = 0x7F,
};

enum { LOG_LINE_SIZE = 512, LOG_DEFAULT_REPEAT_LIMIT = 1000000 };

// Counted per message of levels 4 to 10; owned by whoever passes it to log_new.
typedef struct log_statistics_t {
  uint64_t warnings;
  uint64_t errors;
  uint64_t severes;
  uint64_t fatals;
  uint64_t asserts;
  uint64_t informations;
  uint64_t notices;
} log_statistics_t;

// (user data, level, identifier or null, name or null, file, function, line,
// message without any prefix)
typedef void (*log_callback_t)(void *user_data, uint32_t level, const char *identifier,
                               const char *name, const char *file, const char *function,
                               int line, const char *message);

typedef struct log_t {
  uint32_t magic1;
  uint32_t stream_level;
  uint16_t stream_fields;
  uint32_t syslog_level;
  uint16_t syslog_fields;
  uint32_t file_level;
  uint16_t file_fields;
  mutex_t *mutex;            // shared by the whole tree
  rope_t *identifier;        // top-level log only
  log_statistics_t *counters;  // top-level log only
  o_stream_t *stream;        // top-level log only
  uint8_t stream_owned;
  file_t *file;              // top-level log only
  log_callback_t callback;   // top-level log only
  void *user_data;
  struct log_t *parent;
  int32_t children;
  link_t child_list;
  link_t sibling;
  rope_t *name;  // null for a top-level log
  char stream_last[LOG_LINE_SIZE];
  char file_last[LOG_LINE_SIZE];
  uint32_t stream_last_level;
  uint32_t stream_repeats;
  uint32_t file_last_level;
  uint32_t file_repeats;
  uint32_t repeat_limit;
  uint32_t magic2;
} log_t;

// Creation and ending.  The identifier is copied; the stream is not owned.
log_t *log_new(log_statistics_t *counters, const char *identifier, o_stream_t *stream);
log_t *log_new_console(const char *identifier);  // stream to standard output, owned
log_t *log_child_new(log_t *parent, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void log_destroy(log_t *log);
void log_child_destroy(log_t *child);
void log_check(const log_t *log);

// Writing.  file and function may be null, line 0 for none.
void log_printf(log_t *log, uint32_t level, const char *file, const char *function, int line,
                const char *format, ...) __attribute__((format(printf, 6, 7)));
void log_vprintf(log_t *log, uint32_t level, const char *file, const char *function, int line,
                 const char *format, va_list args) __attribute__((format(printf, 6, 0)));
void log_errstack(log_t *log, uint32_t level, const char *file, const char *function, int line,
                  error_stack_t *stack);
void log_printf_errstack(log_t *log, uint32_t level, error_stack_t *stack, const char *file,
                         const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
void log_stack_trace(log_t *log, uint32_t level);
void log_flush(log_t *log);

// Configuration; level and field setters apply to the log and all its descendants.
void log_set_level(log_t *log, uint32_t facilities, uint32_t level);
void log_set_level_one(log_t *log, uint32_t facility, uint32_t level);
void log_set_fields(log_t *log, uint32_t facilities, uint32_t mask);
uint32_t log_get_level(const log_t *log, uint32_t facility);
uint32_t log_get_fields(const log_t *log, uint32_t facility);
void log_set_identifier(log_t *log, const char *text);
void log_clear_identifier(log_t *log);
error_stack_t *log_attach_file(log_t *log, const char *path);
void log_detach_file(log_t *log);  // closes the file
error_stack_t *log_reopen_file(log_t *log);
// The previous stream is handed back to the caller, who then owns it.
o_stream_t *log_attach_stream(log_t *log, o_stream_t *stream, bool owned);
o_stream_t *log_set_stream(log_t *log, o_stream_t *stream, bool owned);
o_stream_t *log_detach_stream(log_t *log);
void log_set_callback(log_t *log, log_callback_t callback, void *user_data);
void log_clear_callback(log_t *log);
void log_set_repeat_limit(log_t *log, uint32_t n);
log_t *log_parent(log_t *log);  // the log itself for a top-level log

const char *log_level_name(uint32_t level);
uint32_t log_level_parse(const char *text);  // 0..11, LOG_LEVEL_NONE when unknown

#endif
