// The NAS image file on POSIX (see nasfile.h): a file below the NFS mount
// point of ostMountShare.
#include "plugin/nasfile.h"

#include "lib/writeback.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin/osdep.h"

std::string ostNasPath(const char *server, const char *host, const char *lsu, const char *file) {
  return std::string(OST_MOUNT_ROOT) + "/" + server + ":" + host + "/" + lsu + "/" + file;
}

int ostNasOpen(const char *path, OstNasOpen how) {
  int flags = how == OST_NAS_CREATE ? (O_WRONLY | O_CREAT | O_EXCL)
              : how == OST_NAS_READ ? O_RDONLY
                                    : O_WRONLY;
  return open(path, flags, 0700);
}

int ostNasSeek(int fd, uint64_t off) {
  return lseek(fd, static_cast<off_t>(off), SEEK_SET) < 0 ? -1 : 0;
}

int64_t ostNasRead(int fd, void *buf, uint64_t len) { return read(fd, buf, len); }

// The host's buffer goes out in pieces of this size: a MiB-sized write
// into a new file gets large page-cache pages, which cost two to five
// times as much to fill as pieces this size do.
static const uint64_t kWritePiece = 128 * 1024;

// Short only when the file takes no more (what was written is returned;
// -1 when nothing was).
int64_t ostNasWrite(int fd, const void *buf, uint64_t len) {
  const char *p = static_cast<const char *>(buf);
  uint64_t n = 0;
  while (n < len) {
    uint64_t piece = len - n < kWritePiece ? len - n : kWritePiece;
    ssize_t w = write(fd, p + n, piece);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && n == 0) return -1;
    if (w <= 0) break;
    n += static_cast<uint64_t>(w);
    if (static_cast<uint64_t>(w) < piece) break;
  }
  // The close's fsync then waits for the last window only.
  off_t pos = n > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
  if (pos >= 0 && static_cast<uint64_t>(pos) >= n) writeback_written(fd, pos - n, n);
  return static_cast<int64_t>(n);
}

int ostNasSize(int fd, uint64_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int ostNasSync(int fd) { return fsync(fd); }

int ostNasClose(int fd) { return close(fd); }
