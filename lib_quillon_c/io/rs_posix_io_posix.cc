// rs_posix_io: EINTR-retrying system-call wrappers (POSIX).
#include "lib_quillon_c/io/rs_posix_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib_quillon_c/io/file.h"

// Wraps system calls in the shared EINTR loop, with open-or-connect built on top of the open
// wrapper. Results and errno pass through unchanged, so callers test them as they would the bare
// call. Rename takes its function from the file layer's table, while the others call the system
// directly.
int rs_open_retry(const char *path, int flags, mode_t mode) {
  return rs_eintr_retry([&] { return open(path, flags, mode); });
}

int rs_mkdir_retry(const char *path, mode_t mode) {
  return rs_eintr_retry([&] { return mkdir(path, mode); });
}

// Through the file layer's table, so a test's faulting table sees it.
int rs_rename_retry(const char *oldpath, const char *newpath) {
  return rs_eintr_retry([&] { return file_syscalls()->rename(oldpath, newpath); });
}

// Not retried: on Linux the descriptor is gone even after EINTR, and a second close could hit one
// just opened by another thread.
int rs_close(int fd) { return close(fd); }

int rs_open_or_connect(const char *path, int flags, mode_t mode, int *connected) {
  if (connected != nullptr) *connected = 0;
  int fd = rs_open_retry(path, flags, mode);
  if (fd >= 0) return fd;
  // Kept because the stat below overwrites errno, and the caller needs the open's reason.
  int saved = errno;
  struct stat st;
  struct sockaddr_un addr;
  size_t len = strlen(path);
  // The stat comes first since st is only filled when it succeeds. A length equal to sun_path's
  // size is refused to leave room for the NUL.
  if (stat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || len >= sizeof addr.sun_path) {
    errno = saved;
    return -1;
  }
  int s = rs_eintr_retry([] { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (s < 0) return -1;
  // The zeroing also supplies the NUL, which the memcpy of len bytes leaves out.
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, len);
  int rc = rs_eintr_retry(
      [&] { return connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr); });
  if (rc != 0) {
    // close may change errno, so connect's reason is put back afterwards.
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  if (connected != nullptr) *connected = 1;
  return s;
}

ssize_t rs_write_all(int fd, const void *bytes, size_t n) {
  return rs_write_all_with(write, fd, bytes, n);
}

bool file_exists_stat(const char *path) {
  struct stat st;
  return rs_eintr_retry([&] { return stat(path, &st); }) == 0;
}
