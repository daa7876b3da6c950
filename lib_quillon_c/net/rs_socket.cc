// TCP socket objects over the platform's socket calls (rs_sock_sys), with
// TLS through the secure socket module. Every system call is repeated while
// it fails with EINTR.
#include "lib_quillon_c/net/rs_socket.h"

#include <cinttypes>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/net/rs_sock_sys.h"
#include "lib_quillon_c/net/rs_socket_addr.h"

namespace {

// Creates, uses and closes TCP socket records, each pairing a descriptor with its addresses and an
// optional TLS session. Listening, connecting and accepting open a descriptor, wrap it in a
// record, apply options and fill in the addresses; on failure they close the descriptor and then
// free the record, two separate steps. Calls that are handed a record check its two magic numbers
// before using it. Reads and writes go through the TLS session when one is set and straight to the
// descriptor otherwise, while polling first looks for bytes TLS already holds.
bool usable(const rs_socket_t *socket) {
  if (socket == nullptr) {
    RS_FAIL("Socket object is NULL");
    return false;
  }
  if (socket->magic1 != RS_SOCKET_MAGIC1) {
    RS_FAIL("Invalid socket magic number 1");
    return false;
  }
  if (socket->magic2 != RS_SOCKET_MAGIC2) {
    RS_FAIL("Invalid socket magic number 2");
    return false;
  }
  return true;
}

// Sets every field, so that unwrap can run at any later point: an address not filled in yet is
// null and is skipped there. The flags are only recorded here; applying them to the descriptor is
// the caller's step.
rs_socket_t *wrap(int descriptor, uint64_t value, uint32_t flags) {
  rs_socket_t *socket = (rs_socket_t *)mem_alloc(sizeof *socket);
  socket->magic1 = RS_SOCKET_MAGIC1;
  socket->descriptor = descriptor;
  socket->secure = nullptr;
  socket->remote = nullptr;
  socket->local = nullptr;
  socket->value = value;
  socket->flags = flags;
  socket->magic2 = RS_SOCKET_MAGIC2;
  return socket;
}

// Frees a record whose descriptor is closed already (or never was open).
void unwrap(rs_socket_t *socket) {
  if (socket->remote != nullptr) rs_socket_addr_destroy(socket->remote);
  if (socket->local != nullptr) rs_socket_addr_destroy(socket->local);
  socket->remote = nullptr;
  socket->local = nullptr;
  socket->descriptor = -1;
  // The closed values are the bitwise complements of the live ones, so usable rejects a record
  // marked this way.
  socket->magic1 = RS_SOCKET_MAGIC1_CLOSED;
  socket->magic2 = RS_SOCKET_MAGIC2_CLOSED;
  mem_free(socket);
}

int close_descriptor(int descriptor) { return rs_sock_close(descriptor); }

// An error whose code is the raw errno value.
error_stack_t *errno_error(int number, const char *format) {
  return es_new(number, format, rs_errno_text(number));
}

// connect that survives EINTR, and a descriptor an options record made
// non-blocking: the connection goes on in the background, so wait for it
// and read its outcome instead of calling connect again.
int connect_retry(int descriptor, const sockaddr *address, socklen_t length) {
  if (rs_sock_connect(descriptor, address, length) == 0) return 0;
  // Both reasons mean the attempt is still under way; any other is final and stays in errno for
  // the caller.
  if (errno != EINTR && errno != EINPROGRESS) return -1;
  pollfd p;  // by member: the descriptor's type differs on Windows
  p.fd = descriptor;
  p.events = POLLOUT;
  p.revents = 0;
  // A connecting socket becomes writable when the attempt ends, whether it succeeded or failed.
  // The wait has no limit of its own, so it lasts as long as the system keeps trying.
  int rc = rs_eintr_retry([&] { return rs_sock_poll(&p, 1, -1); });
  if (rc < 0) return -1;
  int failure = 0;
  // Being writable does not mean being connected: SO_ERROR holds the outcome, 0 for success or the
  // error number of the failure.
  if (rs_sock_get_int(descriptor, SOL_SOCKET, SO_ERROR, &failure) != 0) return -1;
  if (failure == 0) return 0;
  // Puts the outcome where a failing connect would have left it, so that the caller's
  // rs_sock_error() reports, say, ECONNREFUSED and not the result of an earlier call.
  rs_sock_set_error(failure);
  return -1;
}

int set_int(int descriptor, int level, int name, int value) {
  return rs_sock_set_int(descriptor, level, name, value);
}

int set_nonblocking(int descriptor) { return rs_sock_set_nonblocking(descriptor); }

// Maps an option kind of the options record to the level and name the socket option calls take.
struct option_row {
  uint32_t kind;
  int level;
  int name;
};

// The keep-alive names are defined in another source file, so these rows are filled in at
// start-up. The POSIX definitions are compile-time constants and therefore already set by then.
// Non-blocking mode has no row because it is not a socket option; set_record_option handles it
// before searching here.
const option_row option_rows[] = {
    {RS_SOCKET_OPT_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    {RS_SOCKET_OPT_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {RS_SOCKET_OPT_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
    {RS_SOCKET_OPT_SNDBUF, SOL_SOCKET, SO_SNDBUF},
    {RS_SOCKET_OPT_RCVBUF, SOL_SOCKET, SO_RCVBUF},
    {RS_SOCKET_OPT_KEEPCNT, IPPROTO_TCP, rs_sock_keepcnt},
    {RS_SOCKET_OPT_KEEPIDLE, IPPROTO_TCP, rs_sock_keepidle},
    {RS_SOCKET_OPT_KEEPINTVL, IPPROTO_TCP, rs_sock_keepintvl},
};

// Whether the value read back is what was asked: switches read back as 0
// or 1, and the system may enlarge (Linux doubles) a buffer size.
bool verified(uint32_t kind, int asked, int got) {
  switch (kind) {
    case RS_SOCKET_OPT_NODELAY:
    case RS_SOCKET_OPT_REUSEADDR:
    case RS_SOCKET_OPT_KEEPALIVE:
      return (asked != 0) == (got != 0);
    case RS_SOCKET_OPT_SNDBUF:
    case RS_SOCKET_OPT_RCVBUF:
      return got >= asked;
    default:
      return got == asked;
  }
}

// Sets one entry of a socket options record and reads it back.
error_stack_t *set_record_option(int descriptor, uint32_t kind, int value) {
  if (kind == RS_SOCKET_OPT_IGNORED) return nullptr;
  // The kinds are a numbering of their own, not the creation flags: kind 4 is non-blocking mode,
  // while flag 4 is keep-alive. The entry's value is not looked at, so even 0 turns the mode on.
  if (kind == RS_SOCKET_OPT_NONBLOCK) {
    if (set_nonblocking(descriptor) != 0)
      return es_new(rs_errno_to_code(rs_sock_error()), "Failed to set socket option: %d", (int)kind);
    int mode = rs_sock_is_nonblocking(descriptor);
    if (mode < 0) return es_new(rs_errno_to_code(rs_sock_error()), "Failed to get socket option: %d", (int)kind);
    if (mode == 0)
      return es_new(ES_CODE_COMMUNICATION, "Failed to verify socket option: %d", (int)kind);
    return nullptr;
  }
  const option_row *row = nullptr;
  for (const option_row &r : option_rows)
    if (r.kind == kind) row = &r;
  if (row == nullptr) {
    RS_FAIL("Invalid socket option");
    return nullptr;
  }
  if (set_int(descriptor, row->level, row->name, value) != 0)
    return es_new(rs_errno_to_code(rs_sock_error()), "Failed to set socket option: %d", (int)kind);
  int got = 0;
  if (rs_sock_get_int(descriptor, row->level, row->name, &got) != 0)
    return es_new(rs_errno_to_code(rs_sock_error()), "Failed to get socket option: %d", (int)kind);
  if (!verified(kind, value, got))
    return es_new(ES_CODE_COMMUNICATION, "Failed to verify socket option: %d", (int)kind);
  return nullptr;
}

// Applies the entries in the table's iteration order and stops at the first error. Entries applied
// before it stay in force, so the caller has to give up the descriptor, as rs_socket_client does.
error_stack_t *set_record(int descriptor, const hash_table_t *options) {
  if (options == nullptr) return nullptr;
  uint64_t position;
  hash_table_iter_init(options, &position);
  void *value;
  while (const void *key = hash_table_iter_next(options, &position, &value)) {
    uint32_t kind;
    uint64_t wide;
    // Keys and values are copied out byte by byte, so the table's storage need not be aligned for
    // these types.
    memcpy(&kind, key, sizeof kind);
    memcpy(&wide, value, sizeof wide);
    // Only the low 32 bits count: a stored 0x100000005 is applied as 5.
    error_stack_t *error = set_record_option(descriptor, kind, (int)(uint32_t)wide);
    if (error != nullptr) return error;
  }
  return nullptr;
}

// The local address of a descriptor as a socket address object.
error_stack_t *local_of(int descriptor, const char *failure, rs_socket_addr_t **address) {
  sockaddr_storage storage;
  socklen_t length = sizeof storage;
  if (rs_sock_local(descriptor, (sockaddr *)&storage, &length) != 0)
    return errno_error(rs_sock_error(), failure);
  return rs_socket_addr_create((const sockaddr *)&storage, length, address);
}

// Milliseconds left of a time-out that started at start_us; -1 for none.
int remaining_ms(int64_t timeout_ms, uint64_t start_us) {
  if (timeout_ms < 0) return -1;
  int64_t spent = (int64_t)((datetime_now_us() - start_us) / 1000);
  int64_t left = timeout_ms - spent;
  if (left < 0) left = 0;
  return left > INT_MAX ? INT_MAX : (int)left;
}

// Shared by the read and write polls. Unlike errno_error, the error for a failing poll carries a
// code translated by rs_errno_to_code, not the raw number.
error_stack_t *poll_one(rs_socket_t *socket, short events, int64_t timeout_us, bool *ready) {
  RS_ASSERT(ready != nullptr, "p_available cannot be NULL.");
  if (!usable(socket) || ready == nullptr) return es_new(ES_CODE_EINVAL, "Error polling socket.");
  *ready = false;
  // Bytes TLS has decrypted already do not show on the descriptor.
  if ((events & POLLIN) && socket->secure != nullptr && SSL_pending(socket->secure->session) > 0) {
    *ready = true;
    return nullptr;
  }
  // Whole milliseconds, rounded up so that a short wait is no busy poll.
  int64_t timeout_ms = timeout_us < 0 ? -1 : timeout_us / 1000 + (timeout_us % 1000 != 0);
  uint64_t start = datetime_now_us();
  pollfd p;  // by member: the descriptor's type differs on Windows
  p.fd = socket->descriptor;
  p.events = events;
  p.revents = 0;
  // A signal cuts the wait short: wait again for what is left of it.
  int rc = rs_eintr_retry([&] {
    // Cleared for each repeat, and the time left is worked out again, so repeated signals cannot
    // stretch the wait beyond the time-out.
    p.revents = 0;
    return rs_sock_poll(&p, 1, remaining_ms(timeout_ms, start));
  });
  if (rc < 0) {
    int number = rs_sock_error();
    return es_new(rs_errno_to_code(number), "%s.", rs_errno_text(number));
  }
  *ready = rc > 0;
  return nullptr;
}

// One TLS call moves at most INT_MAX bytes; a larger count is a partial
// read or write, as the system's calls would make it.
uint64_t tls_chunk(int64_t n) { return n > INT_MAX ? (uint64_t)INT_MAX : (uint64_t)n; }

}  // namespace

void rs_socket_check(const rs_socket_t *socket) { (void)usable(socket); }

// Switches are only ever turned on here, and the buffer sizes are the fixed ones of the header.
// The flag must be a single bit; a combination matches no case and fails, so sets of flags go
// through rs_socket_apply_options.
bool rs_socket_set_option(rs_socket_t *socket, uint32_t flag) {
  if (!usable(socket)) return false;
  int d = socket->descriptor;
  switch (flag) {
    case RS_SOCKET_NODELAY:
      return set_int(d, IPPROTO_TCP, TCP_NODELAY, 1) == 0;
    case RS_SOCKET_REUSEADDR:
      return set_int(d, SOL_SOCKET, SO_REUSEADDR, 1) == 0;
    case RS_SOCKET_KEEPALIVE:
      return set_int(d, SOL_SOCKET, SO_KEEPALIVE, 1) == 0;
    case RS_SOCKET_NONBLOCK:
      return set_nonblocking(d) == 0;
    case RS_SOCKET_SNDBUF:
      return set_int(d, SOL_SOCKET, SO_SNDBUF, RS_SOCKET_SNDBUF_SIZE) == 0;
    case RS_SOCKET_RCVBUF:
      return set_int(d, SOL_SOCKET, SO_RCVBUF, RS_SOCKET_RCVBUF_SIZE) == 0;
    default:
      RS_FAIL("Invalid socket option");
      return false;
  }
}

// Flags 9 (1 + 8), for instance, set no-delay first and non-blocking mode last. A refused option
// is skipped and the rest are still tried; bits outside the list are ignored.
void rs_socket_apply_options(rs_socket_t *socket, uint32_t flags) {
  static const uint32_t order[] = {RS_SOCKET_NODELAY, RS_SOCKET_REUSEADDR, RS_SOCKET_KEEPALIVE,
                                   RS_SOCKET_SNDBUF,  RS_SOCKET_RCVBUF,    RS_SOCKET_NONBLOCK};
  for (uint32_t flag : order)
    if (flags & flag) (void)rs_socket_set_option(socket, flag);
}

error_stack_t *rs_socket_server(const char *host, uint32_t port, uint32_t queue_length,
                                uint64_t value, uint32_t flags, rs_socket_t **socket) {
  if (port > 65535) return es_new(ES_CODE_GENERIC, "Port (%" PRIu64 ") not in [0,65535]", (uint64_t)port);
  if (queue_length == 0) return es_new(ES_CODE_GENERIC, "Queuelen == 0.");
  if (queue_length > RS_SOCKET_QUEUE_MAX)
    return es_new(ES_CODE_GENERIC, "Queuelen (%u) > 1000.", queue_length);
  rs_socket_addr_t *address = nullptr;
  error_stack_t *error = rs_socket_addr_server(host, port, &address);
  if (error != nullptr) return error;
  int d = rs_sock_open(rs_socket_addr_family(address), rs_socket_addr_type(address),
                       rs_socket_addr_protocol(address));
  if (d < 0) {
    error = errno_error(rs_sock_error(), "Error creating server socket: %s.");
    rs_socket_addr_destroy(address);
    return error;
  }
  // An IPv6 listener (the any address where there is IPv6) takes IPv4
  // clients too, also where the system's default is IPv6 only (Windows).
  if (rs_socket_addr_family(address) == AF_INET6) (void)set_int(d, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  // From the next line on the record owns the address, so the failure path below frees it through
  // unwrap and must not destroy it again.
  rs_socket_t *s = wrap(d, value, flags);
  s->local = address;
  // Runs before bind, because address reuse has to be set by then to affect it. Non-blocking mode
  // is masked out, so a listener stays blocking even when the caller passes that flag, although
  // the record's flags keep it.
  rs_socket_apply_options(s, flags & (RS_SOCKET_NODELAY | RS_SOCKET_REUSEADDR | RS_SOCKET_KEEPALIVE |
                                      RS_SOCKET_SNDBUF | RS_SOCKET_RCVBUF));
  if (rs_sock_bind(d, rs_socket_addr_sockaddr(address), rs_socket_addr_length(address)) != 0)
    error = errno_error(rs_sock_error(), "Error binding socket: %s.");
  else if (rs_sock_listen(d, (int)queue_length) != 0)
    error = errno_error(rs_sock_error(), "Error listening on socket: %s.");
  if (error != nullptr) {
    close_descriptor(d);
    unwrap(s);
    return error;
  }
  // The bound address with the port the system chose when port 0 was asked.
  rs_socket_addr_t *bound = nullptr;
  error_stack_t *unknown = local_of(d, "getsockname failed: %s", &bound);
  // Failing to read the bound address is not fatal: the record keeps the address that was asked
  // for, and the error is dropped. When port 0 was asked, only the replacement shows the real
  // port.
  if (unknown == nullptr) {
    rs_socket_addr_destroy(s->local);
    s->local = bound;
  }
  es_free(unknown);
  *socket = s;
  return nullptr;
}

error_stack_t *rs_socket_client(const char *host, uint32_t port, uint64_t value, uint32_t flags,
                                const hash_table_t *options, rs_socket_t **socket) {
  rs_socket_addr_t *address = nullptr;
  error_stack_t *error = rs_socket_addr_client(host, port, &address);
  if (error != nullptr) return error;
  error_stack_t *first = nullptr;
  rs_socket_t *s = nullptr;
  // One descriptor and record per address, since each resolved address may be of another family. s
  // is null again at the end of every failed round, which is how the code after the loop tells
  // failure from success.
  do {
    int d = rs_sock_open(rs_socket_addr_family(address), rs_socket_addr_type(address),
                         rs_socket_addr_protocol(address));
    if (d < 0) {
      error = errno_error(rs_sock_error(), "Error creating client socket: %s.");
      first = es_merge(first, error);
      // In a do-while loop, continue goes to the condition, so this still moves on to the next
      // address.
      continue;
    }
    s = wrap(d, value, flags);
    rs_socket_apply_options(s, flags & (RS_SOCKET_NODELAY | RS_SOCKET_KEEPALIVE | RS_SOCKET_SNDBUF |
                                        RS_SOCKET_RCVBUF));
    error = set_record(d, options);
    // A bad options record ends the whole attempt instead of moving to the next address. The
    // address list is not yet owned by the record here, so it is destroyed separately.
    if (error != nullptr) {
      close_descriptor(d);
      unwrap(s);
      es_free(first);
      rs_socket_addr_destroy(address);
      return error;
    }
    if (connect_retry(d, rs_socket_addr_sockaddr(address), rs_socket_addr_length(address)) == 0)
      break;
    error = errno_error(rs_sock_error(), "Error connecting socket: %s.");
    first = es_merge(first, error);
    close_descriptor(d);
    unwrap(s);
    s = nullptr;
  } while (rs_socket_addr_next(address));
  if (s == nullptr) {
    rs_socket_addr_destroy(address);
    return first;
  }
  es_free(first);
  // The record takes over the whole list, so from here on unwrap frees it.
  s->remote = address;
  // Set only now, so that the flag does not turn the connect above into one that returns before it
  // is finished.
  if (flags & RS_SOCKET_NONBLOCK) (void)rs_socket_set_option(s, RS_SOCKET_NONBLOCK);
  error = local_of(s->descriptor, "getsockname failed: %s", &s->local);
  if (error != nullptr) {
    es_add(error, "rs_socket_addr_create failed on already  connected socket.");
    es_set_code(error, ES_CODE_COMMUNICATION);
    close_descriptor(s->descriptor);
    unwrap(s);
    return error;
  }
  *socket = s;
  return nullptr;
}

// The accepted descriptor is owned by nobody until wrap, and both addresses must be known before
// the record is handed out; if either fails, the connection is closed and the listener is
// untouched.
error_stack_t *rs_socket_accept(rs_socket_t *listener, uint64_t value, uint32_t flags,
                                rs_socket_t **socket) {
  if (!usable(listener)) return es_new(ES_CODE_EINVAL, "Error accepting socket connection.");
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  int d = rs_sock_accept(listener->descriptor, (sockaddr *)&peer, &length);
  if (d < 0) return errno_error(rs_sock_error(), "Error accepting socket connection: %s.");
  rs_socket_t *s = wrap(d, value, flags);
  error_stack_t *error = rs_socket_addr_create((const sockaddr *)&peer, length, &s->remote);
  if (error == nullptr) error = local_of(d, "Error getting local socket address: %s.", &s->local);
  if (error != nullptr) {
    close_descriptor(d);
    unwrap(s);
    return error;
  }
  // Address reuse is masked out because it concerns listeners. Non-blocking mode is allowed here,
  // as the connection already exists.
  rs_socket_apply_options(s, flags & (RS_SOCKET_NODELAY | RS_SOCKET_KEEPALIVE | RS_SOCKET_SNDBUF |
                                      RS_SOCKET_RCVBUF | RS_SOCKET_NONBLOCK));
  *socket = s;
  return nullptr;
}

// rs_sock_pair already makes both ends non-blocking, so the flag given to wrap only records that.
// On failure both results are null; on success the caller closes each end on its own.
error_stack_t *rs_socket_pair(rs_socket_t **a, rs_socket_t **b) {
  *a = *b = nullptr;
  int fds[2];
  if (rs_sock_pair(fds) != 0) return errno_error(rs_sock_error(), "Error creating socket pair: %s.");
  *a = wrap(fds[0], 0, RS_SOCKET_NONBLOCK);
  *b = wrap(fds[1], 0, RS_SOCKET_NONBLOCK);
  return nullptr;
}

void rs_socket_close(rs_socket_t *socket) {
  if (!usable(socket)) return;
  // TLS must end while the descriptor is still open, because its session runs on it.
  rs_socket_end_tls(socket);
  if (close_descriptor(socket->descriptor) != 0)
    low_log_printf(LOG_LEVEL_WARNING, low_log_identifier(), "Failed to close socket. %s",
                   rs_errno_text(rs_sock_error()));
  // The record is freed even when close failed, so the caller's pointer is invalid after this call
  // in either case.
  unwrap(socket);
}

namespace {

bool transfer_allowed(const rs_socket_t *socket, int64_t n) {
  if (!usable(socket)) return false;
  if (n < 0) {
    RS_FAIL("Length is negative.");
    return false;
  }
  return true;
}

// A TLS transfer's outcome in the socket's result convention.
int64_t tls_result(error_stack_t *error, int64_t result) {
  if (error != nullptr) {
    es_free(error);
    return RS_SOCKET_FAILED;
  }
  return result == SECURE_SOCKET_RETRY ? RS_SOCKET_NOT_READY : result;
}

int64_t plain_result(ssize_t rc) {
  if (rc >= 0) return rc;
  // errno must still be that of the failed transfer, so no other call may come between the
  // transfer and this test.
  return errno == EAGAIN || errno == EWOULDBLOCK ? RS_SOCKET_NOT_READY : RS_SOCKET_FAILED;
}

}  // namespace

// May return fewer bytes than asked, so callers that need all n must loop. With TLS on, reading
// the descriptor directly would take encrypted bytes away from the session, hence the branch.
int64_t rs_socket_read(rs_socket_t *socket, void *buffer, int64_t n) {
  if (!transfer_allowed(socket, n)) return RS_SOCKET_FAILED;
  if (socket->secure != nullptr) {
    int64_t result = RS_SOCKET_FAILED;
    error_stack_t *error = rs_secure_socket_read(socket->secure, buffer, tls_chunk(n), &result);
    return tls_result(error, result);
  }
  ssize_t rc = rs_sock_recv(socket->descriptor, buffer, (size_t)n);
  return plain_result(rc);
}

// A short count is normal: the caller sends the rest later, starting after the bytes reported.
int64_t rs_socket_write(rs_socket_t *socket, const void *data, int64_t n) {
  if (!transfer_allowed(socket, n)) return RS_SOCKET_FAILED;
  if (socket->secure != nullptr) {
    int64_t result = RS_SOCKET_FAILED;
    error_stack_t *error = rs_secure_socket_write(socket->secure, data, tls_chunk(n), &result);
    return tls_result(error, result);
  }
  ssize_t rc = rs_sock_send(socket->descriptor, data, (size_t)n);
  return plain_result(rc);
}

error_stack_t *rs_socket_read_poll(rs_socket_t *socket, int64_t timeout_us, bool *ready) {
  return poll_one(socket, POLLIN, timeout_us, ready);
}

error_stack_t *rs_socket_write_poll(rs_socket_t *socket, int64_t timeout_us, bool *ready) {
  return poll_one(socket, POLLOUT, timeout_us, ready);
}

bool rs_socket_shutdown(rs_socket_t *socket, uint32_t how) {
  if (!usable(socket)) return false;
  // This check keeps the index into the three-entry mode table of rs_sock_shutdown in range.
  if (how > RS_SOCKET_SHUT_BOTH) {
    RS_FAIL("Unknown shutdown mode.");
    return false;
  }
  // Acts on the descriptor alone; a TLS session stays attached and the record still has to be
  // closed.
  return rs_sock_shutdown(socket->descriptor, (int)how) == 0;
}

error_stack_t *rs_socket_secure_server(rs_socket_t *socket, security_credentials_t *credentials) {
  if (!usable(socket)) return es_new(ES_CODE_EINVAL, "Error starting TLS.");
  // Ends any session already running, as the handshake below stores its result over the old
  // pointer.
  rs_socket_end_tls(socket);
  return rs_secure_socket_accept(socket->descriptor, credentials, &socket->secure);
}

error_stack_t *rs_socket_secure_client(rs_socket_t *socket, security_credentials_t *credentials) {
  if (!usable(socket)) return es_new(ES_CODE_EINVAL, "Error starting TLS.");
  rs_socket_end_tls(socket);
  return rs_secure_socket_connect(socket->descriptor, credentials, &socket->secure);
}

void rs_socket_end_tls(rs_socket_t *socket) {
  if (!usable(socket) || socket->secure == nullptr) return;
  // An error while shutting TLS down is dropped, so closing can go on. Clearing the pointer
  // afterwards makes a second call do nothing and sends later transfers over the plain descriptor.
  es_free(rs_secure_socket_destroy(socket->secure));
  socket->secure = nullptr;
}

bool rs_socket_is_secure(const rs_socket_t *socket) {
  return usable(socket) && socket->secure != nullptr;
}

// The address stays owned by the socket and is valid only until it is closed. Null also stands for
// an address that was never set, as for both ends of a pair.
rs_socket_addr_t *rs_socket_local_addr(const rs_socket_t *socket) {
  return usable(socket) ? socket->local : nullptr;
}

rs_socket_addr_t *rs_socket_remote_addr(const rs_socket_t *socket) {
  return usable(socket) ? socket->remote : nullptr;
}

int rs_socket_descriptor(const rs_socket_t *socket) {
  return usable(socket) ? socket->descriptor : -1;
}

// An unusable socket gives 0, which looks the same as a stored 0.
uint64_t rs_socket_value(const rs_socket_t *socket) { return usable(socket) ? socket->value : 0; }
