// rs_posix_io: the write-all loop shared by every platform.
#include "lib_quillon_c/io/rs_posix_io.h"

// Passes the unwritten tail to write_fn until n bytes are out; a zero return ends the loop early,
// so it cannot spin, and the shorter count is returned.
ssize_t rs_write_all_with(ssize_t (*write_fn)(int, const void *, size_t), int fd,
                          const void *bytes, size_t n) {
  const char *p = static_cast<const char *>(bytes);
  size_t done = 0;
  while (done < n) {
    ssize_t w = rs_eintr_retry([&] { return write_fn(fd, p + done, n - done); });
    if (w < 0) return done == 0 ? -1 : static_cast<ssize_t>(done);
    if (w == 0) break;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}
