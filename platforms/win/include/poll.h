// poll over WSAPoll for the data-mover transport's wait loops (sockets only).
#ifndef ORVIK_WIN_COMPAT_POLL_H
#define ORVIK_WIN_COMPAT_POLL_H

#include <sys/socket.h>

typedef unsigned long nfds_t;

// WSAPoll refuses a set without a socket in it, where poll just waits.
int orvik_win_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
static inline int poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  return orvik_win_poll(fds, n, timeout_ms);
}

#endif
