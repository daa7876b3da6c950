// The ost record stream's socket calls on POSIX: connect by address (the
// "ost" service or the given port), whole-buffer send and receive for the
// XDR record stream, and close.  The Windows form is platforms/win/comm_win.cc.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plugin/comm.h"

#include "lib/eintr.h"

int ostRpcWriteCallback(void* c, void* buf, int len) {
  OstConnection* conn = static_cast<OstConnection*>(c);
  if (!conn || conn->sock < 0)
    return -1;
  if (len <= 0)
    return len;
  const char* p = static_cast<const char*>(buf);
  int left = len;
  while (left > 0) {
    ssize_t n = lib_retry_eintr(
        [&] { return send(conn->sock, p, static_cast<size_t>(left), MSG_NOSIGNAL); });
    if (n <= 0) {
      conn->eof = 1;
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return len;
}

int ostRpcReadCallback(void* c, void* buf, int len) {
  OstConnection* conn = static_cast<OstConnection*>(c);
  if (!conn || conn->sock < 0)
    return -1;
  ssize_t n = lib_retry_eintr([&] { return recv(conn->sock, buf, static_cast<size_t>(len), 0); });
  if (n <= 0) {
    conn->eof = 1;
    return -1;
  }
  return static_cast<int>(n);
}

ostLibError_t ostConnect(void* c, char* address, unsigned long port) {
  OstConnection* conn = static_cast<OstConnection*>(c);
  if (!conn || !address)
    return OST_LIB_INVALID_ARG;
  conn->sock = -1;
  if (port == 0) {
    struct servent sbuf, *se = nullptr;
    char buf[1024];
    if (getservbyname_r("ost", "tcp", &sbuf, buf, sizeof(buf), &se) == 0 && se)
      port = ntohs(static_cast<uint16_t>(se->s_port));
    else
      port = 10001;
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_aton(address, &sa.sin_addr) == 0)
    return OST_LIB_BAD_ADDRESS;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return OST_LIB_NET_SOCKET;
  int rc = connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  // An interrupted connect goes on by itself (calling it again would fail
  // with EALREADY): wait for it to finish and take its outcome.
  if (rc < 0 && errno == EINTR) {
    struct pollfd pf = {};
    pf.fd = s;
    pf.events = POLLOUT;
    int error = 0;
    socklen_t size = sizeof(error);
    rc = lib_retry_eintr([&] { return poll(&pf, 1, -1); });
    if (rc > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0)
      rc = error == 0 ? 0 : -1;
    else
      rc = -1;
  }
  if (rc < 0) {
    close(s);
    return OST_LIB_CONN_LIMIT;
  }
  conn->sock = s;
  conn->eof = 0;
  return OST_LIB_OK;
}

void ostCloseSocket(int sock) { close(sock); }
