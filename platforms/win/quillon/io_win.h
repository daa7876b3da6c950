// Helpers the Windows forms of the file modules share: the Win32 handle
// under a runtime-library descriptor, and errno set from the last Win32
// error for the shared code that looks at errno.
#ifndef ORVIK_PLATFORMS_WIN_QUILLON_IO_WIN_H
#define ORVIK_PLATFORMS_WIN_QUILLON_IO_WIN_H

#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <errno.h>
#include <io.h>
#include <stdint.h>

// The system headers (windows.h, winternl.h) name a native open disposition
// FILE_CREATE; here the name is the runtime's open flag.
#undef FILE_CREATE

inline HANDLE win_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// errno for the last Win32 error (the last error itself is kept).
inline void win_errno_from_last(void) {
  DWORD e = GetLastError();
  switch (e) {
    case 0: errno = 0; break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: errno = ENOENT; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_LOCK_VIOLATION: errno = EAGAIN; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    case ERROR_DIR_NOT_EMPTY: errno = ENOTEMPTY; break;
    default: errno = EIO;
  }
  SetLastError(e);
}

// The last Win32 error for an errno the runtime library set.
inline void win_last_from_errno(void) {
  switch (errno) {
    case 0: SetLastError(0); break;
    case ENOENT: SetLastError(ERROR_FILE_NOT_FOUND); break;
    case EEXIST: SetLastError(ERROR_ALREADY_EXISTS); break;
    case EACCES: SetLastError(ERROR_ACCESS_DENIED); break;
    case ENOSPC: SetLastError(ERROR_DISK_FULL); break;
    case ENOTEMPTY: SetLastError(ERROR_DIR_NOT_EMPTY); break;
    default: SetLastError(ERROR_GEN_FAILURE);
  }
}

inline bool win_position(HANDLE h, int64_t offset, DWORD how, int64_t *now) {
  LARGE_INTEGER to, at;
  to.QuadPart = offset;
  if (!SetFilePointerEx(h, to, &at, how)) return false;
  if (now != nullptr) *now = at.QuadPart;
  return true;
}

#endif
