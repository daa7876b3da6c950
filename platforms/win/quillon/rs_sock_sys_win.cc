// rs_sock_sys: socket system calls over Winsock.  A SOCKET fits an int (as
// the data mover keeps them too); failures set errno to the POSIX name of
// the Winsock error for the shared code's tests, and keep the Winsock
// number for the texts.  Winsock cannot tell whether a socket is
// non-blocking, so the sockets made so here are remembered.
#include "lib_quillon_c/net/rs_sock_sys.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <errno.h>

#include <mutex>
#include <set>

namespace {

std::mutex g_lock;
std::set<int> g_nonblocking;

// Winsock's numbers and the POSIX names of their reasons.
const struct {
  int wsa, posix;
} kReasons[] = {
    {WSAEINTR, EINTR},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAECONNRESET, ECONNRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAENOTCONN, ENOTCONN},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAESHUTDOWN, EPIPE},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAENOBUFS, ENOBUFS},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
};

int mapped(int wsa) {
  if (wsa == 0) return 0;
  for (const auto &r : kReasons)
    if (r.wsa == wsa) return r.posix;
  return EIO;
}

// After a failed call: errno from the Winsock error, which stays set.
template <class T> T failed(T result) {
  int wsa = WSAGetLastError();
  errno = mapped(wsa);
  WSASetLastError(wsa);
  return result;
}

SOCKET s(int d) { return static_cast<SOCKET>(static_cast<unsigned>(d)); }

int as_int(SOCKET sock) { return sock == INVALID_SOCKET ? -1 : static_cast<int>(sock); }

}  // namespace

// Windows 10's keep-alive options (TCP_KEEPALIVE is the idle time).
const int rs_sock_keepcnt = 16;
const int rs_sock_keepidle = 3;
const int rs_sock_keepintvl = 17;
// getaddrinfo reports Winsock errors itself.
const int rs_sock_eai_system = -1;

int rs_sock_error(void) { return WSAGetLastError(); }
void rs_sock_set_error(int number) {
  WSASetLastError(number);
  errno = mapped(number);
}
void rs_sock_set_reason(int posix) {
  int wsa = WSAEOPNOTSUPP;  // a reason Winsock has no number for
  for (const auto &r : kReasons)
    if (r.posix == posix) {
      wsa = r.wsa;
      break;
    }
  WSASetLastError(wsa);
  errno = posix;
}

// Winsock counts its users: started once here, it stays up until the
// process ends (a start-up in the DLL's entry point could deadlock the
// loader).
int rs_sock_start(void) {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

int rs_sock_open(int family, int type, int protocol) {
  rs_sock_start();
  SOCKET sock = socket(family, type, protocol);
  return sock == INVALID_SOCKET ? failed(-1) : as_int(sock);
}

int rs_sock_close(int d) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_nonblocking.erase(d);
  }
  return closesocket(s(d)) == 0 ? 0 : failed(-1);
}

int rs_sock_bind(int d, const sockaddr *address, socklen_t length) {
  return bind(s(d), address, length) == 0 ? 0 : failed(-1);
}

int rs_sock_listen(int d, int backlog) { return listen(s(d), backlog) == 0 ? 0 : failed(-1); }

int rs_sock_accept(int d, sockaddr *address, socklen_t *length) {
  int size = *length;
  SOCKET sock = accept(s(d), address, &size);
  if (sock == INVALID_SOCKET) return failed(-1);
  *length = size;
  return as_int(sock);
}

// A non-blocking connect reports "would block" where POSIX says "in
// progress".
int rs_sock_connect(int d, const sockaddr *address, socklen_t length) {
  if (connect(s(d), address, length) == 0) return 0;
  failed(-1);
  if (errno == EWOULDBLOCK) errno = EINPROGRESS;
  return -1;
}

int rs_sock_local(int d, sockaddr *address, socklen_t *length) {
  int size = *length;
  if (getsockname(s(d), address, &size) != 0) return failed(-1);
  *length = size;
  return 0;
}

int rs_sock_set_int(int d, int level, int name, int value) {
  return setsockopt(s(d), level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0
             ? 0
             : failed(-1);
}

int rs_sock_get_int(int d, int level, int name, int *value) {
  int size = sizeof *value;
  *value = 0;
  return getsockopt(s(d), level, name, reinterpret_cast<char *>(value), &size) == 0 ? 0
                                                                                      : failed(-1);
}

// WSAPoll refuses a set without a socket in it, where poll just waits.
int rs_sock_poll(pollfd *fds, nfds_t n, int timeout_ms) {
  if (n == 0) {
    Sleep(timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
    return 0;
  }
  int rc = WSAPoll(fds, ULONG(n), timeout_ms);
  return rc < 0 ? failed(-1) : rc;
}

int rs_sock_set_nonblocking(int d) {
  u_long on = 1;
  if (ioctlsocket(s(d), FIONBIO, &on) != 0) return failed(-1);
  std::lock_guard<std::mutex> hold(g_lock);
  g_nonblocking.insert(d);
  return 0;
}

int rs_sock_set_blocking(int d) {
  u_long off = 0;
  if (ioctlsocket(s(d), FIONBIO, &off) != 0) return failed(-1);
  std::lock_guard<std::mutex> hold(g_lock);
  g_nonblocking.erase(d);
  return 0;
}

int rs_sock_is_nonblocking(int d) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_nonblocking.count(d) != 0;
}

// No local stream pairs in Winsock: a loopback connection through a
// listener of its own.
int rs_sock_pair(int fds[2]) {
  rs_sock_start();
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return failed(-1);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof a;
  SOCKET one = INVALID_SOCKET, two = INVALID_SOCKET;
  bool ok = bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size) == 0 &&
            (one = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET &&
            connect(one, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            (two = accept(listener, nullptr, nullptr)) != INVALID_SOCKET;
  if (!ok) failed(-1);
  int wsa = WSAGetLastError();
  closesocket(listener);
  if (!ok) {
    if (one != INVALID_SOCKET) closesocket(one);
    rs_sock_set_error(wsa);
    return -1;
  }
  fds[0] = as_int(one);
  fds[1] = as_int(two);
  rs_sock_set_nonblocking(fds[0]);
  rs_sock_set_nonblocking(fds[1]);
  return 0;
}

ssize_t rs_sock_recv(int d, void *buffer, size_t n) {
  int piece = n > 0x40000000 ? 0x40000000 : int(n);
  int r = recv(s(d), static_cast<char *>(buffer), piece, 0);
  return r < 0 ? failed(ssize_t(-1)) : ssize_t(r);
}

ssize_t rs_sock_send(int d, const void *data, size_t n) {
  int piece = n > 0x40000000 ? 0x40000000 : int(n);
  int r = send(s(d), static_cast<const char *>(data), piece, 0);
  return r < 0 ? failed(ssize_t(-1)) : ssize_t(r);
}

int rs_sock_shutdown(int d, int how) {
  static const int modes[] = {SD_RECEIVE, SD_SEND, SD_BOTH};
  return shutdown(s(d), modes[how]) == 0 ? 0 : failed(-1);
}
