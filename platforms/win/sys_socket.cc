// Winsock for the plug-in's own connection: started by the first socket
// with the version of the ini file and cleaned up when the last one closes;
// socket errors reported as errno values; whole-length descriptor I/O for
// the NAS image files.
#include "platforms/win/sys_win.h"

#include <errno.h>
#include <io.h>
#include <string.h>

#include "plugin/log.h"

namespace {
// Starts Winsock when the reference count rises from 0 and stops it when the count falls back to
// 0. sys_socket takes one reference per socket it creates and sys_close_socket gives it back after
// a successful close, so the library stays up while such a socket is open. The count changes
// through interlocked calls, while wsaData is written under sysConfigLock. Failures come back as
// -1 or INVALID_SOCKET with a reason in errno. The read and write loops work on file descriptors
// and take no part in the counting.
volatile LONG wsaRefs = 0;
WSADATA wsaData;
}  // namespace

long sys_winsock_refs() { return wsaRefs; }

int sys_winsock_startup() {
  if (InterlockedIncrement(&wsaRefs) > 1)
    return 0;
  SysIniConfig cfg = sys_ini_snapshot();
  EnterCriticalSection(&sysConfigLock);
  memset(&wsaData, 0, sizeof wsaData);
  int rc = WSAStartup(MAKEWORD(cfg.wsa_major, cfg.wsa_minor), &wsaData);
  if (rc != 0) {
    char text[1024];
    OST_DEBUG(nullptr, "Failed to initialize windows sockets, Error: %s", sys_format_error(rc, text));
    memset(&wsaData, 0, sizeof wsaData);
    // This call's reference is given back, so once the count is 0 again the next caller retries
    // WSAStartup instead of being told it is already running.
    InterlockedDecrement(&wsaRefs);
    LeaveCriticalSection(&sysConfigLock);
    errno = rc;
    return -1;
  }
  LeaveCriticalSection(&sysConfigLock);
  return 0;
}

int sys_winsock_cleanup() {
  // Going from 2 to 1 returns here; only the step from 1 to 0 reaches WSACleanup. Each call must
  // therefore match one successful startup.
  if (InterlockedDecrement(&wsaRefs) != 0)
    return 0;
  EnterCriticalSection(&sysConfigLock);
  int result = 0;
  if (WSACleanup() != 0) {
    int err = WSAGetLastError();
    char text[1024];
    OST_DEBUG(nullptr, "Failed to cleanup windows sockets, Error: %s", sys_format_error(err, text));
    errno = err;
    result = -1;
  }
  memset(&wsaData, 0, sizeof wsaData);
  LeaveCriticalSection(&sysConfigLock);
  return result;
}

SOCKET sys_socket() {
  if (sys_winsock_startup() != 0)
    return INVALID_SOCKET;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    // The code is read first because logging and cleanup can change the thread's last error, and
    // errno is set last because sys_winsock_cleanup may overwrite it.
    int err = WSAGetLastError();
    char text[1024];
    OST_ERROR(nullptr, "Failed to create a socket, Error: %d:%s", err, sys_format_error(err, text));
    sys_winsock_cleanup();
    errno = sys_wsa_to_errno(err);
  }
  return s;
}

int sys_connect(SOCKET s, const struct sockaddr_in *addr) {
  if (connect(s, reinterpret_cast<const sockaddr *>(addr), 16) != 0) {
    int err = WSAGetLastError();
    char text[1024];
    OST_ERROR(nullptr, "Failed to connect, Error: %d:%s", err, sys_format_error(err, text));
    errno = sys_wsa_to_errno(err);
    return -1;
  }
  return 0;
}

int sys_close_socket(SOCKET s) {
  char text[1024];
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    OST_DEBUG(nullptr, "Failed to convert a fd to a win socket, Error: %s", sys_format_error(err, text));
    errno = sys_wsa_to_errno(err);
    return -1;
  }
  // A failed close returns before the cleanup call, so the socket keeps its Winsock reference.
  if (closesocket(s) != 0) {
    int err = WSAGetLastError();
    OST_DEBUG(nullptr, "Failed to close a socket handle, Error: %s", sys_format_error(err, text));
    errno = sys_wsa_to_errno(err);
    return -1;
  }
  sys_winsock_cleanup();
  return 0;
}

// Call this only after a failure: an unlisted code, 0 included, becomes ENOENT.
int sys_wsa_to_errno(int code) {
  switch (code) {
    case 6: case 87: case 10022: return EINVAL;
    case 8: return ENOMEM;
    case 995: case 996: case 10004: return EINTR;
    case 997: case 10036: return EBUSY;
    case 10009: return EBADF;
    case 10013: return EACCES;
    case 10035: return EAGAIN;
    case 10037: return EEXIST;
    default: return ENOENT;
  }
}

// The default case would turn 0 into ENOENT too, so sys_mount_volume filters out the success codes
// before it calls this.
int sys_wnet_to_errno(int code) {
  switch (code) {
    case 5: case 1205: return EACCES;
    case 66: case 67: case 1200: case 1204: case 1206: return EBADF;
    case 85: case 1202: return EEXIST;
    case 170: return EBUSY;
    case 1223: return EINTR;
    default: return ENOENT;
  }
}

long long sys_read_all(int fd, void *buf, unsigned long long len) {
  long long total = 0;
  char *p = static_cast<char *>(buf);
  while (len > 0) {
    unsigned piece = len > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(len);
    int n = _read(fd, p, piece);
    if (n < 0)
      return -1;
    total += n;
    p += piece;
    len -= piece;
  }
  return total;
}

long long sys_write_all(int fd, const void *buf, unsigned long long len) {
  long long total = 0;
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    unsigned piece = len > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(len);
    int n = _write(fd, p, piece);
    if (n < 0)
      return -1;
    total += n;
    p += piece;
    len -= piece;
  }
  return total;
}
