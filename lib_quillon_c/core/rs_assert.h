// Assertion reporter: every programming error of the library (a failed
// record check, a branch that must never be reached, a system call that must
// not fail) is reported here. The reporter builds one report text of at most
// 16 KiB on the caller's stack (no heap, so it works when memory is gone) and
// hands it to a replaceable handler. The default handler prints the report
// and a stack trace to standard error and aborts.
//
// A handler that returns lets rs_assertion_failed return; callers must then
// leave their data consistent (most code treats the report as the end).
// An assertion raised while a handler runs switches to the default handler
// for good. The handler slot and re-entry flag are plain process-wide
// variables without a lock.
#pragma once

#include <cstdarg>
#include <cstddef>

// Size of a report text, including its terminating zero.
enum { RS_ASSERTION_TEXT_SIZE = 16384, RS_ASSERTION_MESSAGE_SIZE = 1024 };

typedef void (*rs_assertion_handler_t)(const char *text);

// Builds the report (message, "   Filename = ...", "   Function = ...",
// "   Line     = ...") and calls the handler. file may be null, line 0 means
// no line; library callers pass "" as the function.
void rs_assertion_failed(const char *file, const char *function, int line,
                         const char *format, ...) __attribute__((format(printf, 4, 5)));
void rs_assertion_failed_va(const char *file, const char *function, int line,
                            const char *format, va_list args) __attribute__((format(printf, 4, 0)));

// Installs a handler; null re-installs the default handler.
void rs_assertion_set_handler(rs_assertion_handler_t handler);
rs_assertion_handler_t rs_assertion_get_handler(void);

// Clears the re-entry flag (an API handler calls it just before it aborts).
void rs_assertion_clear_reentry(void);
void rs_assertion_clear_in_progress(void);  // same as rs_assertion_clear_reentry
// True while a handler runs.
bool rs_assertion_in_progress(void);

// Appends formatted text to a report text of RS_ASSERTION_TEXT_SIZE bytes,
// dropping characters outside 0x20..0x7E except '\n'; a full report ends in
// "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.".
void rs_assertion_append(char *text, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
void rs_assertion_appendf(char *text, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// fputs the text to stderr, dumps a stack trace, prints
// "An assertion has failed! See the messages above.\n" and "Aborting.\n",
// then abort().
[[noreturn]] void rs_assertion_default_handler(const char *text);

// Library call sites: source file, empty function name, source line.
//   RS_ASSERT(cond, "Bad thing %d.", x);   reports when cond is false
//   RS_FAIL("Switch defaulted.");          reports unconditionally
#define RS_FAIL(...) rs_assertion_failed(__FILE__, "", __LINE__, __VA_ARGS__)
#define RS_ASSERT(cond, ...) \
  do { if (__builtin_expect(!(cond), 0)) RS_FAIL(__VA_ARGS__); } while (0)
