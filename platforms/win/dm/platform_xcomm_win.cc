// Windows form of the xcomm platform layer: Winsock 2.2 started under a
// process-wide lock created on first use, scatter/gather transfers of at
// most three buffers, time of day from the system file time, system error
// texts, keep-alive through the Winsock control, OpenSSL locks on Win32
// mutexes, and poll over WSAPoll.
#include "lib/platform_xcomm.h"

#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/dm_opts.h"
#include "lib/lib_err.h"
#include "lib/stdmsg.h"
#include "lib/xcomm.h"
#include "lib/xcomm_int.h"
#include "lib/xcomm_ssl.h"
#include "platforms/win/dm/platform_xcomm_win.h"

namespace {

// Global lock state: changed only by interlocked operations.
volatile LONG g_lock_claimed, g_lock_ready, g_lock_failed;
void *volatile g_lock_handle;

HANDLE *g_ssl_locks;

const int k_max_bufs = 3;

// The non-empty elements of list, at most k_max_bufs of them.
int to_wsabufs(const xcomm_iolist_t *list, WSABUF *b, bool *more) {
  int n = 0;
  *more = false;
  for (int i = 0; i < list->cnt; i++) {
    if (list->v[i].iov_len == 0) continue;
    if (n == k_max_bufs) {
      *more = true;
      break;
    }
    b[n].buf = (char *)list->v[i].iov_base;
    b[n].len = (ULONG)list->v[i].iov_len;
    n++;
  }
  return n;
}

int wsa_to_errno(int e) {
  switch (e) {
    case WSAEINTR: return EINTR;
    case WSAEBADF: return EBADF;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case 0: return 0;
    default: return EIO;
  }
}

// Readable now, for a receive that must not wait: 1, 0 or -1.
int readable_now(SOCKET s) {
  WSAPOLLFD p;
  p.fd = s;
  p.events = POLLRDNORM;
  p.revents = 0;
  return WSAPoll(&p, 1, 0);
}

// Whether a socket that just read end-of-stream was reset rather than
// closed.  Wine turns a reset that arrives after data into a zero-byte
// read, which would end a connection that must be resumed; only a poll
// after that read still shows the error.  Windows reports the reset from
// the read itself, so there this never finds one.
bool reset_seen(SOCKET s) {
  WSAPOLLFD p;
  p.fd = s;
  p.events = POLLRDNORM;
  p.revents = 0;
  return WSAPoll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
}

}  // namespace

int orvik_win_poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  bool any = false;
  for (nfds_t i = 0; i < n; i++) {
    fds[i].revents = 0;
    if (fds[i].fd != INVALID_SOCKET) any = true;
  }
  if (!any) {
    Sleep(timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms);
    return 0;
  }
  return WSAPoll(fds, (ULONG)n, timeout_ms);
}

int xcomm_sock_errno(void) { return wsa_to_errno(WSAGetLastError()); }

int xcomm_close_socket(int sock) { return closesocket((SOCKET)sock) == 0 ? 0 : -1; }

int xcomm_fits_fd_set(int) { return 1; }

int xcomm_sock_blocking(int sock, int blocking) {
  u_long nb = blocking ? 0 : 1;
  return ioctlsocket((SOCKET)sock, FIONBIO, &nb) == 0 ? 0 : -1;
}

// Accepted sockets stay blocking on Windows.
int xcomm_set_nonblock(int) { return 0; }

int xcomm_gettimeofday(struct timeval *tv, void *) {
  if (tv == nullptr) return 0;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  unsigned long long t = ((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  long long us = (long long)(t / 10) - 11644473600000000LL;
  tv->tv_sec = (long)(us / 1000000);
  tv->tv_usec = (long)(us % 1000000);
  return 0;
}

int os_strerror(int errnum, char *buf, size_t len) {
  if (errnum == 0) errnum = WSAGetLastError();
  if (buf == nullptr || len == 0) return errnum;
  char text[1024];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           (DWORD)errnum, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                           sizeof text, nullptr);
  if (n == 0) snprintf(text, sizeof text, "Unknown error %d", errnum);
  // The system texts end in a line break.
  size_t k = strlen(text);
  while (k > 0 && (text[k - 1] == '\n' || text[k - 1] == '\r')) text[--k] = '\0';
  if (k > len - 1) k = len - 1;
  memcpy(buf, text, k);
  buf[k] = '\0';
  return errnum;
}

const char *xcomm_inet_ntop(int family, const void *addr, char *buf, socklen_t len) {
  if (addr == nullptr || buf == nullptr || len <= 0) return nullptr;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = (ADDRESS_FAMILY)family;
  memcpy(&sa.sin_addr, addr, 4);
  DWORD n = (DWORD)len;
  if (WSAAddressToStringA((struct sockaddr *)&sa, sizeof sa, nullptr, buf, &n) != 0) return nullptr;
  return buf;
}

uint16_t xcomm_service_port(const char *service) {
  struct servent *se = getservbyname(service, "tcp");  // per-thread storage in Winsock
  return se != nullptr ? ntohs((uint16_t)se->s_port) : 0;
}

int xcomm_set_keepalive(int sock) {
  int32_t on = 0;
  int olen = sizeof on;
  if (getsockopt((SOCKET)sock, SOL_SOCKET, SO_KEEPALIVE, (char *)&on, &olen) != 0)
    return XCOMM_ERR_SOCKOPT;
  int32_t idle = -1, intvl = -1;
  dm_get_opts(DM_OPT_KEEPIDLE, &idle, 4);
  dm_get_opts(DM_OPT_KEEPINTVL, &intvl, 4);
  struct tcp_keepalive ka;
  ka.onoff = on != 0 ? 1 : 0;
  ka.keepalivetime = idle > 0 ? (ULONG)idle : 0;
  ka.keepaliveinterval = intvl > 0 ? (ULONG)intvl : 0;
  DWORD got = 0;
  if (WSAIoctl((SOCKET)sock, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr,
               nullptr) != 0)
    return WSAGetLastError();
  return 0;
}

int xcomm_set_config_sockopts(int sock) {
  struct { int dm; const char *name; int opt, level; bool nonzero; } order[] = {
      {DM_OPT_RCVBUF, "SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, true},
      {DM_OPT_SNDBUF, "SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, true},
      {DM_OPT_NODELAY, "TCP_NODELAY", TCP_NODELAY, IPPROTO_TCP, false},
  };
  xcomm_sockopt_t table[4];
  int n = 0;
  for (auto &o : order) {
    int32_t v = 0;
    if (dm_get_opts(o.dm, &v, 4) != 0) continue;
    if (o.nonzero ? v != 0 : v >= 0) table[n++] = {o.name, o.opt, o.level, v};
  }
  table[n] = {"", 0, 0, 0};
  int rc = xcomm_set_sockopts(sock, table);
  if (rc != 0) return rc;
  int32_t idle = -1, intvl = -1;
  dm_get_opts(DM_OPT_KEEPIDLE, &idle, 4);
  dm_get_opts(DM_OPT_KEEPINTVL, &intvl, 4);
  return idle > 0 || intvl > 0 ? xcomm_set_keepalive(sock) : 0;
}

int xcomm_os_send_iov_max(void) { return k_max_bufs; }

// Winsock has no corking: the writes leave as they come.
void xcomm_os_cork(int, int) {}
void xcomm_os_push(int) {}

long xcomm_os_sendmsg(int sock, const xcomm_iolist_t *list, int, int *err) {
  WSABUF b[k_max_bufs];
  bool more = false;
  int n = to_wsabufs(list, b, &more);
  XCOMM_ASSERT(!more);
  if (n == 0) return 0;
  DWORD sent = 0;
  if (WSASend((SOCKET)sock, b, (DWORD)n, &sent, 0, nullptr, nullptr) != 0) {
    *err = xcomm_sock_errno();
    return -1;
  }
  return (long)sent;
}

// Winsock has no per-call non-blocking receive: MSG_DONTWAIT is a look at
// the socket first, and MSG_WAITALL reads on until the buffers are full.
long xcomm_os_recvmsg(int sock, const xcomm_iolist_t *list, int flags, int *err) {
  WSABUF b[k_max_bufs];
  bool more = false;
  int n = to_wsabufs(list, b, &more);
  if (n == 0) return 0;
  if (flags & MSG_DONTWAIT) {
    int r = readable_now((SOCKET)sock);
    if (r <= 0) {
      *err = r == 0 ? EAGAIN : xcomm_sock_errno();
      return -1;
    }
  }
  bool all = (flags & MSG_WAITALL) && !(flags & MSG_PEEK);
  long total = 0;
  int first = 0;
  for (;;) {
    DWORD got = 0, fl = (DWORD)(flags & MSG_PEEK);
    if (WSARecv((SOCKET)sock, b + first, (DWORD)(n - first), &got, &fl, nullptr, nullptr) != 0) {
      if (total > 0) return total;
      *err = xcomm_sock_errno();
      return -1;
    }
    if (got == 0 && total == 0 && reset_seen((SOCKET)sock)) {
      *err = ECONNRESET;
      return -1;
    }
    total += (long)got;
    if (!all || got == 0) return total;
    while (first < n && got >= b[first].len) got -= b[first++].len;
    if (first == n) return total;
    b[first].buf += got;
    b[first].len -= got;
  }
}

int xcomm_global_lock(void) {
  if (InterlockedCompareExchange(&g_lock_claimed, 1, 0) == 0) {
    stdmsg_trace(__FILE__, __LINE__, 1, "Acquiring global lock.\n");
    HANDLE h = CreateMutexA(nullptr, FALSE, nullptr);
    if (h == nullptr) {
      char text[256];
      os_strerror((int)GetLastError(), text, sizeof text);
      stdmsg_log(__FILE__, __LINE__, STDMSG_ERROR, "Global lock acquisition failed with error: %s.\n",
                 text);
      InterlockedExchange(&g_lock_failed, 1);
      return 0;
    }
    InterlockedExchangePointer((PVOID volatile *)&g_lock_handle, h);
    InterlockedExchange(&g_lock_ready, 1);
    stdmsg_trace(__FILE__, __LINE__, 1, "Global lock acquired.\n");
    return 1;
  }
  stdmsg_trace(__FILE__, __LINE__, 1, "Waiting for global_lock.\n");
  while (InterlockedCompareExchange(&g_lock_ready, 0, 0) == 0) {
    Sleep(10);
    if (InterlockedCompareExchange(&g_lock_failed, 0, 0) != 0) {
      stdmsg_log(__FILE__, __LINE__, STDMSG_ERROR, "Global lock acquisition failed.\n");
      return 0;
    }
  }
  stdmsg_trace(__FILE__, __LINE__, 1, "Global lock is available.\n");
  return 1;
}

void *xcomm_global_lock_handle(void) {
  return InterlockedCompareExchangePointer((PVOID volatile *)&g_lock_handle, nullptr, nullptr);
}

int xcomm_platform_init(void) {
  xcomm_byte_order_probe();
  if (!xcomm_global_lock()) XCOMM_ASSERT(0);
  // A failed start took no reference: a clean-up then would end another
  // user's Winsock (the plug-in's, the runtime's) under its sockets.
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 1 : 0;
}

void xcomm_platform_shutdown(int started) {
  if (started) WSACleanup();
}

void xcomm_ssl_thread_setup(void) {
  int n = CRYPTO_num_locks();
  g_ssl_locks = (HANDLE *)calloc((size_t)n, sizeof(HANDLE));
  XCOMM_ASSERT(g_ssl_locks != nullptr && "xcomm_ssl_mutex_buf");
  for (int i = 0; i < n; i++) g_ssl_locks[i] = CreateMutexA(nullptr, FALSE, nullptr);
}

void xcomm_ssl_id_callback(CRYPTO_THREADID *id) {
  (void)id;
  CRYPTO_THREADID_set_numeric(id, (unsigned long)GetCurrentThreadId());
}

void xcomm_ssl_locking_callback(int mode, int n, const char *, int) {
  if (mode & CRYPTO_LOCK) WaitForSingleObject(g_ssl_locks[n], INFINITE);
  else ReleaseMutex(g_ssl_locks[n]);
}

void xcomm_ssl_thread_init(void) {
  xcomm_ssl_thread_setup();
  (void)CRYPTO_THREADID_set_callback(xcomm_ssl_id_callback);
  CRYPTO_set_locking_callback(xcomm_ssl_locking_callback);
}
