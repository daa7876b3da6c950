// TLS for the networking library: security credentials (one TLS 1.2 context
// built from PEM files, usable for any number of sessions) and secure sockets
// (one TLS session over an already connected TCP descriptor, client or
// server). Both roles use the cipher list "AES256-SHA256" and require a peer
// certificate that verifies against the CA file (and the CRL when one is
// given). Every TLS failure is an error stack with code 50004.
//
// The process-wide set-up (rs_secure_socket_initialise) runs once at library
// start and serves every OpenSSL user in the process; a secure socket is used
// by one thread at a time. The descriptor stays the caller's: destroying a
// secure socket shuts TLS down but never closes it. Writing to a peer that
// has gone is an error, never SIGPIPE.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"

struct ssl_ctx_st;
struct ssl_st;
struct mutex_space_t;

enum : uint32_t {
  SECURITY_CREDENTIALS_MAGIC1 = 0x414d7c40u,
  SECURITY_CREDENTIALS_MAGIC2 = 0xc0c8d2a2u,
  SECURITY_CREDENTIALS_MAGIC1_FREED = 0xbeb283bfu,
  SECURITY_CREDENTIALS_MAGIC2_FREED = 0x3f372d5du,
  SECURE_SOCKET_MAGIC1 = 0xe58ee820u,
  SECURE_SOCKET_MAGIC2 = 0x10d5993fu,
  SECURE_SOCKET_MAGIC1_FREED = 0x1a7117dfu,
  SECURE_SOCKET_MAGIC2_FREED = 0xef2a66c0u,
};

// Handshake roles of rs_secure_socket_create.
enum : int {
  SECURE_SOCKET_ACCEPT = 1,
  SECURE_SOCKET_CONNECT = 2,
};

// rs_secure_socket_read / _write results besides a byte count.
enum : int64_t {
  SECURE_SOCKET_FAILED = -1,  // the error is returned
  SECURE_SOCKET_RETRY = -2,   // OpenSSL asks for the call again
};

// Shutdown: attempts and the pause between them.
enum { SECURE_SOCKET_SHUTDOWN_ATTEMPTS = 5, SECURE_SOCKET_SHUTDOWN_PAUSE_MS = 250 };

// Outcome of one OpenSSL call (rs_secure_socket_error).
enum secure_socket_outcome_t {
  SECURE_SOCKET_OUTCOME_SUCCESS = 0,
  SECURE_SOCKET_OUTCOME_RETRY = 1,
  SECURE_SOCKET_OUTCOME_ERROR = 2,
};

struct security_credentials_t {
  uint32_t magic1;
  ssl_ctx_st *context;
  uint32_t magic2;
};

struct secure_socket_t {
  uint32_t magic1;
  ssl_st *session;
  uint32_t magic2;
};

// Credentials from PEM files; crl_file may be null. The files are checked
// to exist (CA, certificate, key, CRL) before any OpenSSL work.
error_stack_t *rs_secure_socket_context_create(const char *ca_file, const char *cert_file,
                                               const char *key_file, const char *crl_file,
                                               security_credentials_t **credentials);
void rs_secure_socket_context_destroy(security_credentials_t *credentials);
void rs_secure_socket_context_check(const security_credentials_t *credentials);

// Handshake over a connected descriptor (blocking or not); on success the
// peer's certificate has verified. Retries until done or the process is
// terminating.
error_stack_t *rs_secure_socket_create(int descriptor, security_credentials_t *credentials,
                                       int role, secure_socket_t **secure_socket);
error_stack_t *rs_secure_socket_accept(int descriptor, security_credentials_t *credentials,
                                       secure_socket_t **secure_socket);
// The longest the calling thread's next handshakes may take, in
// milliseconds (0, the default: until done or termination).
void rs_secure_socket_set_handshake_limit(uint64_t ms);
error_stack_t *rs_secure_socket_connect(int descriptor, security_credentials_t *credentials,
                                        secure_socket_t **secure_socket);

// One TLS write or read; n must fit in a signed 32-bit integer. *result is
// the byte count (0 from read: the peer closed TLS), SECURE_SOCKET_RETRY or
// SECURE_SOCKET_FAILED (with the error returned).
error_stack_t *rs_secure_socket_write(secure_socket_t *secure_socket, const void *data,
                                      uint64_t n, int64_t *result);
error_stack_t *rs_secure_socket_read(secure_socket_t *secure_socket, void *buffer, uint64_t n,
                                     int64_t *result);

// TLS shutdown: up to five attempts 250 ms apart, then it gives up without
// error. The descriptor is left as it was.
error_stack_t *rs_secure_socket_shutdown(secure_socket_t *secure_socket);
// Shutdown, then the session is freed; returns the shutdown's error.
error_stack_t *rs_secure_socket_destroy(secure_socket_t *secure_socket);
void rs_secure_socket_check(const secure_socket_t *secure_socket);

// Classifies the result of an OpenSSL call on session; operation is one of
// "connect", "accept", "shutdown", "read" or "write". An error is returned
// in *error ("Failed to %s the secure socket." and the reason).
secure_socket_outcome_t rs_secure_socket_error(ssl_st *session, int result,
                                               const char *operation, error_stack_t **error);

// Process-wide set-up and clean-up; initialising twice without finalising
// is an assertion. Always true.
bool rs_secure_socket_initialise(void);
void rs_secure_socket_finalise(void);
// Frees OpenSSL's per-thread state of the calling thread.
void rs_secure_socket_thread_cleanup(void);

// OpenSSL's thread callbacks (installed by the set-up where the linked
// OpenSSL still takes them): the calling thread's id, and lock/unlock of
// lock number n on the "secure socket" mutex space.
unsigned long rs_secure_socket_thread_id(void);
void rs_secure_socket_locking(int mode, int n, const char *file, int line);
// The "secure socket" mutex space; null before set-up and after clean-up.
mutex_space_t *rs_secure_socket_mutex_space(void);
