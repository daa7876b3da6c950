// POSIX system calls of the xcomm platform layer: address text, socket
// modes and options, scatter/gather transfers, socket errors, time of day,
// error texts and the start-up hooks.
#include "lib/platform_xcomm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "lib/dm_opts.h"
#include "lib/lib_err.h"
#include "lib/xcomm_ssl.h"

// Carries out the transport's system calls and keeps no state between calls. Configured options
// pass from dm_get_opts through a local table to xcomm_set_sockopts, and element lists become
// iovec arrays in to_iovec before a transfer. The two transfer functions return the failure reason
// through err; the other socket wrappers leave it in errno, where xcomm_sock_errno must read it
// before another call replaces it.
const char *xcomm_inet_ntop(int family, const void *addr, char *buf, socklen_t len) {
  return inet_ntop(family, addr, buf, len);
}

int xcomm_set_nonblock(int sock) { return fcntl(sock, F_SETFL, O_NONBLOCK); }

// The reentrant lookup works in local buffers, so threads do not share a result. The port arrives
// in network order and is turned round here; a failed lookup, or one whose answer does not fit
// tmp, gives 0.
uint16_t xcomm_service_port(const char *service) {
  struct servent sbuf, *se = nullptr;
  char tmp[1024];
  if (getservbyname_r(service, "tcp", &sbuf, tmp, sizeof tmp, &se) != 0 || se == nullptr) return 0;
  return ntohs((uint16_t)se->s_port);
}

int xcomm_set_config_sockopts(int sock) {
  struct { int dm; const char *name; int opt, level; int applies; } order[] = {
      {DM_OPT_RCVBUF, "SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, 0},
      {DM_OPT_SNDBUF, "SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, 0},
      {DM_OPT_NODELAY, "TCP_NODELAY", TCP_NODELAY, IPPROTO_TCP, 1},
      {DM_OPT_KEEPIDLE, "TCP_KEEPIDLE", TCP_KEEPIDLE, IPPROTO_TCP, 2},
      {DM_OPT_KEEPCNT, "TCP_KEEPCNT", TCP_KEEPCNT, IPPROTO_TCP, 2},
      {DM_OPT_KEEPINTVL, "TCP_KEEPINTVL", TCP_KEEPINTVL, IPPROTO_TCP, 2},
  };
  // applies: 0 = when non-zero, 1 = when >= 0, 2 = when > 0.
  xcomm_sockopt_t table[7];
  // Six options at most and the closing entry fill the seven slots; a new row in order needs a
  // larger table.
  int n = 0;
  for (auto &o : order) {
    int32_t v = 0;
    // An option that cannot be read is left out, so the socket keeps the system's setting.
    if (dm_get_opts(o.dm, &v, 4) != 0) continue;
    // TCP_NODELAY with 0 is therefore applied and switches the option off, while SO_RCVBUF or
    // TCP_KEEPIDLE with 0 is skipped.
    bool on = o.applies == 0 ? v != 0 : o.applies == 1 ? v >= 0 : v > 0;
    if (on) table[n++] = {o.name, o.opt, o.level, v};
  }
  table[n] = {"", 0, 0, 0};
  return xcomm_set_sockopts(sock, table);
}

namespace {

// Empty elements, such as those xcomm_iovec_reduce has used up, are dropped. iov must have room
// for list->cnt entries; both callers give it XCOMM_MAX_IOV.
int to_iovec(const xcomm_iolist_t *list, struct iovec *iov) {
  int n = 0;
  for (int i = 0; i < list->cnt; i++) {
    if (list->v[i].iov_len == 0) continue;
    iov[n].iov_base = list->v[i].iov_base;
    iov[n].iov_len = list->v[i].iov_len;
    n++;
  }
  return n;
}

}  // namespace

long xcomm_os_sendmsg(int sock, const xcomm_iolist_t *list, int flags, int *err) {
  struct iovec iov[XCOMM_MAX_IOV];
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = iov;
  mh.msg_iovlen = to_iovec(list, iov);
  // A closed peer shows up as EPIPE instead of a signal. The count may be less than the list
  // holds, and the list is not advanced here; xcomm_iovec_reduce does that.
  ssize_t rc = sendmsg(sock, &mh, flags | MSG_NOSIGNAL);
  if (rc < 0) {
    *err = errno;
    return -1;
  }
  return rc;
}

long xcomm_os_recvmsg(int sock, const xcomm_iolist_t *list, int flags, int *err) {
  struct iovec iov[XCOMM_MAX_IOV];
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = iov;
  mh.msg_iovlen = to_iovec(list, iov);
  // With nothing to fill, the socket is not touched. On a stream 0 otherwise means that the peer
  // has closed, so the caller must tell the two apart.
  if (mh.msg_iovlen == 0) return 0;
  ssize_t rc = recvmsg(sock, &mh, flags);
  if (rc < 0) {
    *err = errno;
    return -1;
  }
  return rc;
}

int xcomm_os_send_iov_max(void) { return XCOMM_MAX_IOV; }

void xcomm_os_cork(int sock, int on) {
  int v = on ? 1 : 0;
  setsockopt(sock, IPPROTO_TCP, TCP_CORK, &v, sizeof v);  // a refusal only costs a segment
}

void xcomm_os_push(int sock) {
  int on = 0;
  socklen_t len = sizeof on;
  // With TCP_NODELAY already on, nothing is being coalesced. Past this test on is 0, which is the
  // value the last call puts back.
  if (getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0 || on != 0) return;
  // Turning TCP_NODELAY on sends what is pending; turning it off again keeps
  // the configured setting.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int xcomm_sock_errno(void) { return errno; }

int xcomm_close_socket(int sock) { return close(sock); }

int xcomm_fits_fd_set(int sock) { return sock < FD_SETSIZE; }

int xcomm_sock_blocking(int sock, int blocking) {
  // The present flags are read first so that only O_NONBLOCK changes.
  int fl = fcntl(sock, F_GETFL);
  if (fl < 0) return -1;
  fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  return fcntl(sock, F_SETFL, fl);
}

int xcomm_gettimeofday(struct timeval *tv, void *) {
  return tv != nullptr ? gettimeofday(tv, nullptr) : 0;
}

namespace {

// strerror_r is the GNU form (a text pointer) or the XSI one (a status).
inline const char *strerror_text(int rc, const char *buf) {
  return rc == 0 ? buf : "Unknown error";
}
// Overload resolution picks the form from what strerror_r returns. The GNU one may point to a text
// outside tmp, so the caller must copy from the returned pointer.
inline const char *strerror_text(const char *p, const char *) { return p; }

}  // namespace

// An errnum of 0 stands for the current errno, and the number used is returned even when there is
// no buffer. Longer text is cut: with len 5, "Permission denied" becomes "Perm".
int os_strerror(int errnum, char *buf, size_t len) {
  if (errnum == 0) errnum = errno;
  if (buf == nullptr || len == 0) return errnum;
  char tmp[256];
  tmp[0] = '\0';
  const char *text = strerror_text(strerror_r(errnum, tmp, sizeof tmp), tmp);
  size_t n = strlen(text);
  if (n > len - 1) n = len - 1;
  memmove(buf, text, n);
  buf[n] = '\0';
  return errnum;
}

// OpenSSL 1.1 and later lock for themselves.
void xcomm_ssl_thread_init(void) {}

int xcomm_platform_init(void) { return 0; }

void xcomm_platform_shutdown(int) {}
