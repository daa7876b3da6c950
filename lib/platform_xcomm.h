// Platform layer of the xcomm transport: byte-order primitives (shared with
// the data-mover and message-interface codecs), service names, socket option
// tables, and the raw socket read/write of element lists.  This is the only
// place where the transport touches socket system calls directly, apart from
// connect/accept/listen in the connection code.
#ifndef ORVIK_LIB_PLATFORM_XCOMM_H
#define ORVIK_LIB_PLATFORM_XCOMM_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

struct xcomm_endp;

// ---- byte order (the endpoint argument is ignored) ----
extern int xcomm_is_big_endian;
void xcomm_byte_order_probe(void);
uint64_t xcomm_swap64(uint64_t v);
uint64_t xcomm_htonll(uint64_t v);
uint64_t xcomm_ntohll(uint64_t v);
void xcomm_put_u8(struct xcomm_endp *endp, uint8_t *buf, uint8_t v);
void xcomm_get_u8(struct xcomm_endp *endp, const uint8_t *buf, uint8_t *v);
void xcomm_put_u16(struct xcomm_endp *endp, uint8_t *buf, uint16_t v);
void xcomm_get_u16(struct xcomm_endp *endp, const uint8_t *buf, uint16_t *v);
void xcomm_put_u32(struct xcomm_endp *endp, uint8_t *buf, uint32_t v);
void xcomm_get_u32(struct xcomm_endp *endp, const uint8_t *buf, uint32_t *v);
void xcomm_put_u64(struct xcomm_endp *endp, uint8_t *buf, uint64_t v);
void xcomm_get_u64(struct xcomm_endp *endp, const uint8_t *buf, uint64_t *v);
#define XCOMM_BLOCK_SIZE 4096
int xcomm_block_size(struct xcomm_endp *endp);
void xcomm_put_block(struct xcomm_endp *endp, uint8_t *buf, const void *block);
void xcomm_get_block(struct xcomm_endp *endp, const uint8_t *buf, void *block);

// ---- service addresses ----
typedef struct xcomm_svc {
  struct sockaddr_in addr;  // family, network-order port, address
  uint16_t port;            // host order
  socklen_t len;            // 0 when unset
} xcomm_svc_t;

// "%d@%s" (host-order port, dotted address); at most len - 2 characters.
char *xcomm_svc_to_name(const xcomm_svc_t *svc, char *buf, size_t len);
// port@host, service@host, @..., or a host alone (port 0); uses the
// endpoint's default port when the service is unknown.  0 or XCOMM_ERR_NAME.
int xcomm_name_to_svc(struct xcomm_endp *endp, xcomm_svc_t *svc, const char *name);
// 0 only for 127.0.0.1 (other loopback addresses count as remote).
int xcomm_is_remote(const xcomm_svc_t *svc);
// The host-order port of a TCP service name, 0 when unknown.
uint16_t xcomm_service_port(const char *service);
const char *xcomm_inet_ntop(int family, const void *addr, char *buf, socklen_t len);
int xcomm_set_nonblock(int sock);

// ---- socket options ----
typedef struct xcomm_sockopt {
  const char *name;  // empty name ends a table
  int opt;
  int level;
  int32_t val;
} xcomm_sockopt_t;
extern const xcomm_sockopt_t xcomm_unnamed_sockopts[];  // SO_KEEPALIVE
extern const xcomm_sockopt_t xcomm_named_sockopts[];    // SO_REUSEADDR, SO_KEEPALIVE
int xcomm_set_sockopts(int sock, const xcomm_sockopt_t *table);
// The configured options of dm_get_opts: RCVBUF/SNDBUF when non-zero,
// NODELAY when >= 0, keep-alive tuning when > 0.
int xcomm_set_config_sockopts(int sock);

// ---- raw element-list I/O ----
#define XCOMM_MAX_IOV 16
typedef struct xcomm_iovec {
  void *iov_base;
  size_t iov_len;
} xcomm_iovec_t;
typedef struct xcomm_iolist {
  xcomm_iovec_t v[XCOMM_MAX_IOV];
  int cnt;
} xcomm_iolist_t;

size_t xcomm_iovec_size(const xcomm_iolist_t *list);
// Advances past the first n bytes; returns what could not be consumed.
size_t xcomm_iovec_reduce(xcomm_iolist_t *list, size_t n);
// Copies up to n bytes from buf into the list, reduces it; returns the count.
size_t xcomm_iovec_copyin(const uint8_t *buf, size_t n, xcomm_iolist_t *list);

// sendmsg/recvmsg on a plain socket (never raises SIGPIPE).  Bytes moved, or
// -1 with *err set.
long xcomm_os_sendmsg(int sock, const xcomm_iolist_t *list, int flags, int *err);
long xcomm_os_recvmsg(int sock, const xcomm_iolist_t *list, int flags, int *err);
// Elements one xcomm_os_sendmsg call takes at most.
int xcomm_os_send_iov_max(void);
// Holds back (on) and then pushes out (off) what several writes put on a
// socket, so that they leave together; nothing where the system lacks it.
void xcomm_os_cork(int sock, int on);
// Sends at once what the socket holds back for coalescing of small writes,
// leaving its setting as it was; nothing where the system lacks it.
void xcomm_os_push(int sock);

// ---- sockets and time ----
// The reason of this thread's last failed socket call as an errno value
// (Winsock keeps it apart from errno).
int xcomm_sock_errno(void);
int xcomm_close_socket(int sock);
// Switches a socket between blocking (1) and non-blocking (0) mode.
int xcomm_sock_blocking(int sock, int blocking);
int xcomm_gettimeofday(struct timeval *tv, void *tz);
// Whether select can watch sock: a POSIX fd_set is a bitmap of
// descriptors below FD_SETSIZE, a Winsock one a list of any sockets.
int xcomm_fits_fd_set(int sock);

// Start-up hook of every context initialisation (nothing to do on POSIX):
// 1 when it took a platform reference (Windows: Winsock), which the
// context's shut-down gives back with xcomm_platform_shutdown.
int xcomm_platform_init(void);
void xcomm_platform_shutdown(int started);

#endif
