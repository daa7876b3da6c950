// rs_sock_sys: socket system calls over POSIX descriptors.
#include "lib_quillon_c/net/rs_sock_sys.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "lib_quillon_c/io/rs_posix_io.h"

// Thin forwards from the runtime's socket layer to the POSIX calls, with no state of their own.
// Results and errno pass through unchanged, because the system's error numbers and the POSIX ones
// are the same here. Accepting, receiving, sending and shutting down are repeated after a signal
// interrupts them, while connecting, polling and closing report the interruption to the caller
// instead.
const int rs_sock_keepcnt = TCP_KEEPCNT;
const int rs_sock_keepidle = TCP_KEEPIDLE;
const int rs_sock_keepintvl = TCP_KEEPINTVL;
const int rs_sock_eai_system = EAI_SYSTEM;

int rs_sock_error(void) { return errno; }
void rs_sock_set_error(int number) { errno = number; }
void rs_sock_set_reason(int posix) { errno = posix; }
int rs_sock_start(void) { return 0; }
int rs_sock_open(int family, int type, int protocol) { return socket(family, type, protocol); }
// close is not repeated after EINTR: on Linux the descriptor is gone by
// then and a second close could hit one another thread just opened.
int rs_sock_close(int d) { return close(d); }
int rs_sock_bind(int d, const sockaddr *address, socklen_t length) { return bind(d, address, length); }
int rs_sock_listen(int d, int backlog) { return listen(d, backlog); }
int rs_sock_accept(int d, sockaddr *address, socklen_t *length) {
  // accept overwrites the length with the size of the peer's address, so each repeat must start
  // again from the caller's buffer size.
  socklen_t size = *length;
  return rs_eintr_retry([&] {
    *length = size;
    return accept(d, address, length);
  });
}
int rs_sock_connect(int d, const sockaddr *address, socklen_t length) {
  // Not repeated after EINTR, because the attempt goes on in the background; connect_retry in
  // rs_socket.cc waits for its outcome.
  return connect(d, address, length);
}
int rs_sock_local(int d, sockaddr *address, socklen_t *length) {
  return getsockname(d, address, length);
}
int rs_sock_set_int(int d, int level, int name, int value) {
  return setsockopt(d, level, name, &value, sizeof value);
}
int rs_sock_get_int(int d, int level, int name, int *value) {
  socklen_t size = sizeof *value;
  return getsockopt(d, level, name, value, &size);
}
int rs_sock_poll(pollfd *fds, nfds_t n, int timeout_ms) { return poll(fds, n, timeout_ms); }
int rs_sock_set_nonblocking(int d) {
  int mode = fcntl(d, F_GETFL);
  if (mode < 0) return -1;
  // F_SETFL replaces the whole set of status flags, so the bit is added to those just read.
  return fcntl(d, F_SETFL, mode | O_NONBLOCK);
}
int rs_sock_is_nonblocking(int d) {
  int mode = fcntl(d, F_GETFL);
  if (mode < 0) return -1;
  // The comparison turns the flag bit into 1, as the header promises 1, 0 or -1.
  return (mode & O_NONBLOCK) != 0;
}
int rs_sock_set_blocking(int d) {
  int mode = fcntl(d, F_GETFL);
  if (mode < 0) return -1;
  return fcntl(d, F_SETFL, mode & ~O_NONBLOCK);
}
int rs_sock_pair(int fds[2]) {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds);
}
ssize_t rs_sock_recv(int d, void *buffer, size_t n) {
  return rs_eintr_retry([&] { return read(d, buffer, n); });
}
// A peer that has gone gives EPIPE here rather than a signal that ends the
// process.
ssize_t rs_sock_send(int d, const void *data, size_t n) {
  return rs_eintr_retry([&] { return send(d, data, n, MSG_NOSIGNAL); });
}
int rs_sock_shutdown(int d, int how) {
  // Indexed by how without a range check, so callers must pass 0, 1 or 2.
  static const int modes[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  return rs_eintr_retry([&] { return shutdown(d, modes[how]); });
}
