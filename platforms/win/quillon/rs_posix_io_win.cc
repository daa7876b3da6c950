// rs_posix_io: the runtime's system-call wrappers on Windows.  Nothing is
// interrupted by signals here, so each is one call; descriptors are binary.
#include "lib_quillon_c/io/rs_posix_io.h"

#include <direct.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "lib_quillon_c/io/dirread.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "platforms/win/quillon/file_win.h"
#include "platforms/win/quillon/io_win.h"

int rs_open_retry(const char *path, int flags, mode_t mode) {
  return _open(path, flags | _O_BINARY, mode & (_S_IREAD | _S_IWRITE));
}

int rs_mkdir_retry(const char *path, mode_t mode) {
  if (CreateDirectoryA(path, nullptr)) return 0;
  win_errno_from_last();
  return -1;
}

int rs_rename_retry(const char *oldpath, const char *newpath) {
  if (MoveFileExA(oldpath, newpath, MOVEFILE_REPLACE_EXISTING)) return 0;
  win_errno_from_last();
  return -1;
}

int rs_close(int fd) { return _close(fd); }

// No local sockets in the file name space on Windows: a plain open.
int rs_open_or_connect(const char *path, int flags, mode_t mode, int *connected) {
  if (connected != nullptr) *connected = 0;
  return rs_open_retry(path, flags, mode);
}

ssize_t rs_write_all(int fd, const void *bytes, size_t n) {
  return rs_write_all_with(
      [](int d, const void *b, size_t k) -> ssize_t {
        DWORD w = 0;
        if (!WriteFile(win_handle(d), b, DWORD(k < (1u << 30) ? k : (1u << 30)), &w, nullptr)) {
          win_errno_from_last();
          return -1;
        }
        return ssize_t(w);
      },
      fd, bytes, n);
}

bool file_exists_stat(const char *path) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  win_errno_from_last();
  return false;
}

HANDLE rs_sys_create_file(const char *path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags) {
  return CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
}

bool rs_sys_stat_ok(const char *path) {
  struct stat st;
  return dirread_stat(path, true, &st);
}

// Checked against the widest kind first: the kind type is narrower.
bool rs_sys_file_type_valid(uint32_t kind) {
  return kind <= FT_K_SOCKET && ft_k_valid(static_cast<ft_k>(kind));
}
