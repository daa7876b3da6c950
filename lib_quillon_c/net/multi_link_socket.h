// multi_link_socket: the one socket interface of the client/server stream
// and the generic server. Underneath is one TCP socket (optionally running
// TLS) or, once SML has been enabled, an SML bundle of several TCP strands.
// Every operation checks the record and its mode and dispatches on the mode;
// TLS and SML exclude each other.
//
// Callers may rely on:
// - read/write results follow the TCP socket: a count, 0 peer closed (read),
//   -1 error (errno tells why), -2 not ready;
// - a write on a plain socket waits at most 50 ms for writability and writes
//   what the non-blocking socket takes; the caller loops and keeps time;
// - misuse (NULL, bad magic, an operation in a mode that does not allow it)
//   is an assertion.
// REQUIRES: one thread at a time per object.
#pragma once

#include <cstdint>

struct error_stack_t;
struct hash_table_t;
struct rs_socket_t;
struct rs_socket_addr_t;
struct security_credentials_t;
struct rs_sml_t;      // the process's SML instance (opaque here)
struct sml_bundle_t;  // one SML connection (opaque here)

enum : uint32_t {
  MULTILINK_MAGIC1 = 0x3756c0efu,
  MULTILINK_MAGIC2 = 0x3351c3acu,
  MULTILINK_MAGIC1_DEAD = 0xc8a93f10u,
  MULTILINK_MAGIC2_DEAD = 0xccae3c53u,
};

// Mode flags. Valid values: 1, 2, 4, 0x12 and 0x14.
enum : uint32_t {
  MULTILINK_LISTEN = 0x01,
  MULTILINK_ACCEPTED = 0x02,
  MULTILINK_CLIENT = 0x04,
  MULTILINK_SML_ENABLED = 0x10,
  // The socket has been handed on; nothing in this build sets it, but the
  // checks honour it.
  MULTILINK_SOCKET_RELEASED = 0x20,
};

enum : uint32_t {
  MULTILINK_WRITE_WAIT_US = 50000,  // one write waits this long for writability
};

struct multi_link_socket_t {
  uint32_t magic1;
  rs_socket_t *socket;           // NULL once SML is enabled
  hash_table_t *socket_options;  // copy of the client's options, or NULL
  uint32_t mode;
  rs_sml_t *sml;         // may be NULL
  sml_bundle_t *bundle;  // NULL unless SML is enabled
  uint32_t magic2;
};

// The check every operation runs; allowed is the set of mode bits the
// operation accepts.
void rs_multilink_check(const multi_link_socket_t *ml, uint32_t allowed);

// Creation and end. On failure *ml is NULL and the error is the TCP
// socket's, unchanged. host "*" listens on any address.
error_stack_t *rs_multilink_listen(const char *host, uint32_t port, uint32_t queue_length,
                                   uint64_t value, uint32_t option_flags, rs_sml_t *sml,
                                   multi_link_socket_t **ml);
error_stack_t *rs_multilink_connect(const char *host, uint32_t port, uint64_t value,
                                    uint32_t option_flags, rs_sml_t *sml,
                                    const hash_table_t *socket_options, multi_link_socket_t **ml);
error_stack_t *rs_multilink_accept(multi_link_socket_t *listener, uint64_t value,
                                   uint32_t option_flags, multi_link_socket_t **ml);
void rs_multilink_destroy(multi_link_socket_t *ml);

// I/O. A negative n is an assertion "Length is negative.".
int64_t rs_multilink_read(multi_link_socket_t *ml, void *buffer, int64_t n);
// *written: count, 0 when the socket did not become writable in time, -1
// error (errno), -2 not ready. The returned error is a failed wait.
error_stack_t *rs_multilink_write(multi_link_socket_t *ml, const void *data, int64_t n,
                                  int64_t *written);
error_stack_t *rs_multilink_read_poll(multi_link_socket_t *ml, uint64_t timeout_us, bool *ready);
// how: 0 reading, 1 writing, 2 both; true on success.
bool rs_multilink_shutdown(multi_link_socket_t *ml, int how);

// The socket's addresses (owned by the socket).
rs_socket_addr_t *rs_multilink_local_addr(multi_link_socket_t *ml);
rs_socket_addr_t *rs_multilink_remote_addr(multi_link_socket_t *ml);

// Kills the SML bundle's strands; nothing on a plain socket.
void rs_multilink_kill(multi_link_socket_t *ml);

// TLS on the plain socket (asserts on an SML bundle).
error_stack_t *rs_multilink_secure_client(multi_link_socket_t *ml,
                                          security_credentials_t *credentials);
error_stack_t *rs_multilink_secure_server(multi_link_socket_t *ml,
                                          security_credentials_t *credentials);
error_stack_t *rs_multilink_end_tls(multi_link_socket_t *ml);
bool rs_multilink_is_secure(multi_link_socket_t *ml);

// SML. sml_wanted is false when no SML interface serves the local address,
// or when that interface has no multiplier, is the only one and has no
// rate limit. enable_sml returns NULL when a bundle took over
// the socket; otherwise the error, and the plain socket stays in use.
bool rs_multilink_sml_wanted(multi_link_socket_t *ml);
error_stack_t *rs_multilink_enable_sml(multi_link_socket_t *ml);

// Validation of the SML interface list and link configuration texts of the
// server configuration: NULL when valid, else 50003 with the parser's
// reason. Addresses are not resolved. An empty text configures nothing.
error_stack_t *rs_sml_check_interface_text(const char *text);
error_stack_t *rs_sml_check_config_text(const char *text);
