/*
 * Divides the start and end offsets by the window size: a write from 3 to 9 MiB starts windows 0
 * and 1.
 */
#include "lib/writeback.h"

#include <errno.h>
#include <fcntl.h>

void writeback_written(int fd, uint64_t off, uint64_t n) {
  uint64_t first = off / k_writeback_window, last = (off + n) / k_writeback_window;
  if (last <= first) return;
  int e = errno;
  sync_file_range(fd, (off64_t)(first * k_writeback_window),
                  (off64_t)((last - first) * k_writeback_window), SYNC_FILE_RANGE_WRITE);
  errno = e;
}
