// rs_posix_io: the runtime's POSIX system-call wrappers that repeat a call
// while it fails with EINTR, plus write-all and open-or-connect; and
// rs_eintr_retry, the one retry loop every module of the library uses
// around its system calls (header-only, so the core may use it too).
//
// Each returns what the system call returns; on failure errno holds the
// reason of the last attempt.  No state, safe from any thread.
#ifndef ORVIK_LIB_QUILLON_C_RS_POSIX_IO_H
#define ORVIK_LIB_QUILLON_C_RS_POSIX_IO_H

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

// How a system call reports failure: a negative number or a null pointer.
template <class T> inline bool rs_call_failed(T result) { return result < 0; }
template <class T> inline bool rs_call_failed(T *result) { return result == nullptr; }

// Calls call() again while it fails with EINTR and returns its last result.
// errno is cleared before each attempt, so it holds the last attempt's
// reason (or 0 where a call fails without setting it).
template <class Call> auto rs_eintr_retry(Call call) -> decltype(call()) {
  for (;;) {
    errno = 0;
    auto result = call();
    if (!rs_call_failed(result) || errno != EINTR) return result;
  }
}

// The same for calls that return their error number instead of setting
// errno (the reentrant user and group lookups): repeated while it is EINTR.
template <class Call> int rs_eintr_retry_code(Call call) {
  int code;
  do code = call();
  while (code == EINTR);
  return code;
}

int rs_open_retry(const char *path, int flags, mode_t mode);  // descriptor or -1
int rs_mkdir_retry(const char *path, mode_t mode);            // 0 or -1
int rs_rename_retry(const char *oldpath, const char *newpath);  // 0 or -1
int rs_close(int fd);

// Opens path; when that fails and path names a socket whose name fits a
// local socket address (107 characters), connects a local stream socket to
// it instead and sets *connected to 1.  Otherwise -1 with the open's errno.
int rs_open_or_connect(const char *path, int flags, mode_t mode, int *connected);

// Writes n bytes, repeating after partial writes and EINTR.  Returns n, or
// the count written before a failure, or -1 when nothing could be written.
ssize_t rs_write_all(int fd, const void *bytes, size_t n);
// The same loop over a given write call (the file layer's replaceable one).
ssize_t rs_write_all_with(ssize_t (*write_fn)(int, const void *, size_t), int fd,
                          const void *bytes, size_t n);

// True when stat of path (following links, EINTR retried) succeeds; errno
// tells the reason otherwise.
bool file_exists_stat(const char *path);

#endif
