// zavo2_api_posix: the trace file, file times and socket options. The
// trace file is opened for every line without following
// a symlink (the variable may name a path another user can plant), private
// to its owner, and closed on exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zavo2_int.h"

bool zavo2_trace_append(const char *path, const char *line, unsigned long length) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  unsigned long done = 0;
  while (done < length) {
    ssize_t n = write(fd, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<unsigned long>(n);
  }
  close(fd);
  return done == length;
}

bool zavo2_file_mtime_ns(const char *path, int64_t *mtime) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool zavo2_socket_options_supported(void) { return true; }
