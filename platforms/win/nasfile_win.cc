// The NAS image file on Windows (see plugin/nasfile.h): the UNC path of the
// file on the appliance's share (sys_build_unc_path), opened in binary mode
// with read and write for the owner only, read and written whole-length
// with sys_read_all and sys_write_all.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platforms/win/sys_win.h"
#include "plugin/nasfile.h"

std::string ostNasPath(const char *server, const char *host, const char *lsu, const char *file) {
  char buf[2048];
  return sys_build_unc_path(buf, server, host, lsu, file);
}

int ostNasOpen(const char *path, OstNasOpen how) {
  int flags = how == OST_NAS_CREATE ? (_O_WRONLY | _O_CREAT | _O_EXCL)
              : how == OST_NAS_READ ? _O_RDONLY
                                    : _O_WRONLY;
  return _open(path, flags | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int ostNasSeek(int fd, uint64_t off) {
  return _lseeki64(fd, static_cast<__int64>(off), SEEK_SET) < 0 ? -1 : 0;
}

int64_t ostNasRead(int fd, void *buf, uint64_t len) { return sys_read_all(fd, buf, len); }

int64_t ostNasWrite(int fd, const void *buf, uint64_t len) { return sys_write_all(fd, buf, len); }

int ostNasSize(int fd, uint64_t *size) {
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int ostNasSync(int fd) { return _commit(fd); }

int ostNasClose(int fd) { return _close(fd); }
