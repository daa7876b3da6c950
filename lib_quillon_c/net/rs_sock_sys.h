// rs_sock_sys: the socket system calls of the runtime's network modules,
// one form per platform (rs_sock_sys_posix.cc, platforms/win).  Each
// returns what the POSIX call of its name returns; on failure errno holds
// the POSIX name of the reason (EINTR, EAGAIN, EINPROGRESS... so that the
// shared code can test it) and rs_sock_error() the system's own number for
// the error texts.  Sockets are int descriptors on every platform.
#ifndef ORVIK_LIB_QUILLON_C_RS_SOCK_SYS_H
#define ORVIK_LIB_QUILLON_C_RS_SOCK_SYS_H

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

// TCP keep-alive tuning option names of this platform.
extern const int rs_sock_keepcnt;
extern const int rs_sock_keepidle;
extern const int rs_sock_keepintvl;
// The resolver's "system error, see errno" result (none where it has none).
extern const int rs_sock_eai_system;

// Makes the system's socket and resolver calls usable, once per process
// (Windows starts its socket library here; POSIX has nothing to start): the
// socket calls below do it themselves, the resolver's callers first.
// 0, or the system's number for why it cannot start.
int rs_sock_start(void);
int rs_sock_error(void);  // the last socket error in the system's numbering
void rs_sock_set_error(int number);  // sets it (and errno) to number
// Sets errno to the POSIX reason and the socket error to the system's
// number for it: for failures found above the system calls.
void rs_sock_set_reason(int posix);
int rs_sock_open(int family, int type, int protocol);
int rs_sock_close(int d);
int rs_sock_bind(int d, const struct sockaddr *address, socklen_t length);
int rs_sock_listen(int d, int backlog);
int rs_sock_accept(int d, struct sockaddr *address, socklen_t *length);
int rs_sock_connect(int d, const struct sockaddr *address, socklen_t length);
int rs_sock_local(int d, struct sockaddr *address, socklen_t *length);
int rs_sock_set_int(int d, int level, int name, int value);
int rs_sock_get_int(int d, int level, int name, int *value);
int rs_sock_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
// Non-blocking mode: set it (0 or -1), or ask whether it is set (1, 0 or
// -1; a platform that cannot tell answers 1 once it was set through here).
int rs_sock_set_nonblocking(int d);
int rs_sock_is_nonblocking(int d);
int rs_sock_set_blocking(int d);
// A connected pair of non-blocking stream sockets.
int rs_sock_pair(int fds[2]);
ssize_t rs_sock_recv(int d, void *buffer, size_t n);
// Never raises a signal for a peer that has gone.
ssize_t rs_sock_send(int d, const void *data, size_t n);
int rs_sock_shutdown(int d, int how);  // 0 reading, 1 writing, 2 both

#endif
