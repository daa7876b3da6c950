// Leveled line logger of the library (stdmsg) and the session log front ends
// of the data mover and the message interface.
//
// Lines are built in fixed 256-byte buffers (at most 255 characters, longer
// ones cut), never get a newline added, and go to an optional log file, an
// optional out file and the process-wide callback.  In the plug-in both files
// are unset, so every line reaches the callback, which hands it to the
// session's log function.  Any thread may call any writer; the callback must
// tolerate concurrent calls.  Writers allocate nothing.
#ifndef ORVIK_LIB_STDMSG_H
#define ORVIK_LIB_STDMSG_H

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

// Callback levels.
#define STDMSG_LVL_ERROR   3
#define STDMSG_LVL_WARNING 4
#define STDMSG_LVL_NOTICE  5
#define STDMSG_LVL_INFO    6
#define STDMSG_LVL_DEBUG   7
#define STDMSG_LVL_TRACE   8

// Severity argument of stdmsg_log, dm_log and ost_mi_log (others: WARNING).
#define STDMSG_WARNING 0
#define STDMSG_ERROR   1
#define STDMSG_NOTICE  2
#define STDMSG_PANIC   3

typedef void (*stdmsg_callback_t)(int32_t level, const char *file, int32_t line,
                                  const char *fmt, va_list ap);

// Session log function: (cookie, level, source file, line, format, ...).
typedef void (*dm_log_fn_t)(void *cookie, int32_t level, const char *file,
                            int32_t line, const char *fmt, ...);

// Switches; only ever set to 1 by session start-up.
extern std::atomic<int32_t> stdmsg_verbose;     // stdmsg_debug2 writes
extern std::atomic<int32_t> stdmsg_trace_level; // stdmsg_trace threshold
extern std::atomic<int32_t> dm_info_on;         // data mover success lines
extern std::atomic<int32_t> xcomm_debug_on;     // transport detail lines

// Opens each given path ("w+") as log / out file (null leaves it as it was)
// and replaces the callback (null clears it).
void stdmsg_init(const char *log_path, const char *out_path, stdmsg_callback_t cb);

void stdmsg_info(const char *file, int32_t line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_info2(const char *file, int32_t line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_debug(const char *file, int32_t line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_debug2(const char *file, int32_t line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_trace(const char *file, int32_t line, int32_t level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void stdmsg_log(const char *file, int32_t line, int32_t severity, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Callback level of a severity (ERROR/PANIC 3, WARNING 4, NOTICE 5).
int32_t stdmsg_severity_level(int32_t severity);

// Process-wide session log functions (the latest session's wins).
void dm_set_log_fn(dm_log_fn_t fn);
dm_log_fn_t dm_get_log_fn(void);
void ost_mi_set_log_fn(dm_log_fn_t fn);
dm_log_fn_t ost_mi_get_log_fn(void);

// Session front ends: to the session log function when set, else stdmsg_log.
void dm_log(void *cookie, const char *file, int32_t line, int32_t severity,
            const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void ost_mi_log(void *cookie, const char *file, int32_t line, int32_t severity,
                const char *fmt, ...) __attribute__((format(printf, 5, 6)));

// The callbacks the two sessions install with stdmsg_init.
void dm_stdmsg_callback(int32_t level, const char *file, int32_t line,
                        const char *fmt, va_list ap);
void ost_mi_stdmsg_callback(int32_t level, const char *file, int32_t line,
                            const char *fmt, va_list ap);

// Short forms used inside the library.  ERROR/WARNING/NOTICE and INFO are
// always written, DEBUG only with stdmsg_verbose, DETAIL only with
// xcomm_debug_on, TRACE at trace level 1.
#define SM_ERROR(...)   stdmsg_log(__FILE__, __LINE__, STDMSG_ERROR, __VA_ARGS__)
#define SM_WARNING(...) stdmsg_log(__FILE__, __LINE__, STDMSG_WARNING, __VA_ARGS__)
#define SM_NOTICE(...)  stdmsg_log(__FILE__, __LINE__, STDMSG_NOTICE, __VA_ARGS__)
#define SM_INFO(...)    stdmsg_info2(__FILE__, __LINE__, __VA_ARGS__)
#undef SM_DEBUG  // a system metric in the Windows headers
#define SM_DEBUG(...)   stdmsg_debug2(__FILE__, __LINE__, __VA_ARGS__)
#define SM_DETAIL(...)                                            \
  do {                                                            \
    if (xcomm_debug_on) stdmsg_debug(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
// Tested before the arguments are evaluated: some format whole messages.
#define SM_TRACE(...)                                                  \
  do {                                                                 \
    if (stdmsg_trace_level.load(std::memory_order_relaxed) >= 1)       \
      stdmsg_trace(__FILE__, __LINE__, 1, __VA_ARGS__);                \
  } while (0)

#endif
