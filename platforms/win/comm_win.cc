// The ost record stream's socket calls on Windows: ostConnect takes a
// numeric IPv4 address only and always the "ost" port 10001, through the
// reference-counted Winsock sockets of sys_socket.cc; send and receive for
// the XDR record stream; close.  The connection keeps the Winsock socket in
// its int field (socket handles are small numbers; the invalid socket, all
// ones, reads as -1 there).
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <ws2tcpip.h>

#include "platforms/win/sys_win.h"
#include "plugin/comm.h"

namespace {

const unsigned short kOstPort = 10001;

SOCKET socket_of(int sock) { return static_cast<SOCKET>(static_cast<unsigned>(sock)); }

}  // namespace

int ostRpcWriteCallback(void *c, void *buf, int len) {
  OstConnection *conn = static_cast<OstConnection *>(c);
  if (!conn || conn->sock < 0)
    return -1;
  if (len <= 0)
    return len;
  const char *p = static_cast<const char *>(buf);
  int left = len;
  while (left > 0) {
    int n = send(socket_of(conn->sock), p, left, 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR)
      continue;
    if (n <= 0) {
      conn->eof = 1;
      return -1;
    }
    p += n;
    left -= n;
  }
  return len;
}

int ostRpcReadCallback(void *c, void *buf, int len) {
  OstConnection *conn = static_cast<OstConnection *>(c);
  if (!conn || conn->sock < 0)
    return -1;
  int n;
  do {
    n = recv(socket_of(conn->sock), static_cast<char *>(buf), len, 0);
  } while (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
  if (n <= 0) {
    conn->eof = 1;
    return -1;
  }
  return n;
}

ostLibError_t ostConnect(void *c, char *address, unsigned long) {
  OstConnection *conn = static_cast<OstConnection *>(c);
  if (!conn || !address)
    return OST_LIB_INVALID_ARG;
  conn->sock = -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kOstPort);
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
    sys_close_socket(INVALID_SOCKET);
    return OST_LIB_BAD_ADDRESS;
  }
  SOCKET s = sys_socket();
  // Our connection keeps an int: a socket beyond it (or none) is refused.
  if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX)) {
    sys_close_socket(s);
    return OST_LIB_NET_SOCKET;
  }
  if (sys_connect(s, &sa) != 0) {
    sys_close_socket(s);
    return OST_LIB_CONN_LIMIT;
  }
  conn->sock = static_cast<int>(s);
  conn->eof = 0;
  return OST_LIB_OK;
}

void ostCloseSocket(int sock) { sys_close_socket(socket_of(sock)); }
