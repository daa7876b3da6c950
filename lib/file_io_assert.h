// Always-on invariant checks of local file I/O and the page cache (private).
//
// A broken invariant is a programming error: the text of the failed
// expression and its place go to standard error and the process aborts.
// Unlike assert() these stay in release builds.
#ifndef ORVIK_LIB_FILE_IO_ASSERT_H
#define ORVIK_LIB_FILE_IO_ASSERT_H

[[noreturn]] void fio_assert_fail(const char *expr, const char *file, int line);

#define FIO_ASSERT(e) ((e) ? (void)0 : fio_assert_fail(#e, __FILE__, __LINE__))

#endif
