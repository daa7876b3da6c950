// rs_posix_io: the runtime's POSIX system-call wrappers that repeat a call
// while it fails with EINTR, plus write-all and open-or-connect.
//
// Each returns what the system call returns; on failure errno holds the
// reason of the last attempt.  No state, safe from any thread.
#ifndef ORVIK_LIB_QUILLON_C_RS_POSIX_IO_H
#define ORVIK_LIB_QUILLON_C_RS_POSIX_IO_H

#include <stddef.h>
#include <sys/types.h>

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
