// rs_socket: a TCP socket object over a POSIX descriptor: a listening
// socket, a connected client socket or an accepted one, optionally running
// a secure socket (TLS) on its descriptor.
//
// Callers may rely on: every system call is repeated while it fails with
// EINTR; socket-level errors carry the raw errno value as code and the
// system's text; reads and writes never raise an error stack but return a
// count, RS_SOCKET_NOT_READY (EAGAIN on a non-blocking socket) or
// RS_SOCKET_FAILED. Poll time-outs are given in microseconds. The socket
// owns its addresses and its secure socket. Misuse is an assertion. One
// thread at a time; nothing is locked.
#pragma once

#include <cstdint>

struct error_stack_t;
struct hash_table_t;
struct rs_socket_addr_t;
struct secure_socket_t;
struct security_credentials_t;

enum : uint32_t {
  RS_SOCKET_MAGIC1 = 0x859D88C4u,
  RS_SOCKET_MAGIC1_CLOSED = 0x7A62773Bu,
  RS_SOCKET_MAGIC2 = 0xD5C299CBu,
  RS_SOCKET_MAGIC2_CLOSED = 0x2A3D6634u,
};

// Option flags given at creation (a failing system call is ignored).
enum : uint32_t {
  RS_SOCKET_NODELAY = 1,
  RS_SOCKET_REUSEADDR = 2,  // listening sockets only
  RS_SOCKET_KEEPALIVE = 4,
  RS_SOCKET_NONBLOCK = 8,   // clients after connecting, accepted at once, never listeners
  RS_SOCKET_SNDBUF = 16,
  RS_SOCKET_RCVBUF = 32,
};

enum {
  RS_SOCKET_SNDBUF_SIZE = 998400,
  RS_SOCKET_RCVBUF_SIZE = 1048576,
  RS_SOCKET_QUEUE_MAX = 1000,
};

// Kinds of the socket options record: a hash table with 4-byte keys (the
// kind) and 8-byte values (the option's 32-bit value in the low half).
enum : uint32_t {
  RS_SOCKET_OPT_IGNORED = 0,
  RS_SOCKET_OPT_NODELAY = 1,
  RS_SOCKET_OPT_REUSEADDR = 2,
  RS_SOCKET_OPT_KEEPALIVE = 3,
  RS_SOCKET_OPT_NONBLOCK = 4,  // no value
  RS_SOCKET_OPT_SNDBUF = 5,
  RS_SOCKET_OPT_RCVBUF = 6,
  RS_SOCKET_OPT_KEEPCNT = 7,
  RS_SOCKET_OPT_KEEPIDLE = 8,
  RS_SOCKET_OPT_KEEPINTVL = 9,
};

// Results of rs_socket_read and rs_socket_write besides a count.
enum : int64_t {
  RS_SOCKET_FAILED = -1,
  RS_SOCKET_NOT_READY = -2,
};

// Shutdown modes.
enum : uint32_t { RS_SOCKET_SHUT_READ = 0, RS_SOCKET_SHUT_WRITE = 1, RS_SOCKET_SHUT_BOTH = 2 };

struct rs_socket_t {
  uint32_t magic1;
  int32_t descriptor;
  secure_socket_t *secure;   // TLS running on the descriptor, or null
  rs_socket_addr_t *remote;  // client: the whole list, at the entry connected to; null for listeners
  rs_socket_addr_t *local;
  uint64_t value;            // the caller's
  uint32_t flags;            // option flags given at creation
  uint32_t magic2;
};

void rs_socket_check(const rs_socket_t *socket);

// Listening socket on host ("*": any address) and port (0: the system picks
// one; rs_socket_local_addr tells which). queue_length 1..1000.
error_stack_t *rs_socket_server(const char *host, uint32_t port, uint32_t queue_length,
                                uint64_t value, uint32_t flags, rs_socket_t **socket);
// Connected client socket: each resolved address is tried in turn; when all
// fail, the first failure is returned. options may be null.
error_stack_t *rs_socket_client(const char *host, uint32_t port, uint64_t value, uint32_t flags,
                                const hash_table_t *options, rs_socket_t **socket);
// Accepts one connection; flags 1, 4, 16, 32 and 8 apply to it.
error_stack_t *rs_socket_accept(rs_socket_t *listener, uint64_t value, uint32_t flags,
                                rs_socket_t **socket);
// Ends TLS if it runs, frees both addresses and closes the descriptor; a
// failing close is logged to the system log and otherwise ignored.
void rs_socket_close(rs_socket_t *socket);

// A connected pair of local stream sockets, both non-blocking, private to
// the process (wake-up channels between threads); no addresses.
error_stack_t *rs_socket_pair(rs_socket_t **a, rs_socket_t **b);

// Sets one option flag on the descriptor; false when the system refused.
bool rs_socket_set_option(rs_socket_t *socket, uint32_t flag);
// Sets each flag of flags, in the order 1, 2, 4, 16, 32, 8.
void rs_socket_apply_options(rs_socket_t *socket, uint32_t flags);

// Count (0 from read: the peer closed), RS_SOCKET_NOT_READY or
// RS_SOCKET_FAILED. n must not be negative.
int64_t rs_socket_read(rs_socket_t *socket, void *buffer, int64_t n);
int64_t rs_socket_write(rs_socket_t *socket, const void *data, int64_t n);

// One poll of the descriptor for timeout_us microseconds (rounded up to
// whole milliseconds; negative waits without limit); *ready tells whether an
// event arrived (an error or hang-up counts as one).
error_stack_t *rs_socket_read_poll(rs_socket_t *socket, int64_t timeout_us, bool *ready);
error_stack_t *rs_socket_write_poll(rs_socket_t *socket, int64_t timeout_us, bool *ready);

bool rs_socket_shutdown(rs_socket_t *socket, uint32_t how);

// TLS handshake on the descriptor; the socket keeps the secure socket.
error_stack_t *rs_socket_secure_server(rs_socket_t *socket, security_credentials_t *credentials);
error_stack_t *rs_socket_secure_client(rs_socket_t *socket, security_credentials_t *credentials);
// Shuts TLS down and destroys the secure socket (nothing when none runs).
void rs_socket_end_tls(rs_socket_t *socket);
bool rs_socket_is_secure(const rs_socket_t *socket);

rs_socket_addr_t *rs_socket_local_addr(const rs_socket_t *socket);
rs_socket_addr_t *rs_socket_remote_addr(const rs_socket_t *socket);
int rs_socket_descriptor(const rs_socket_t *socket);
uint64_t rs_socket_value(const rs_socket_t *socket);
