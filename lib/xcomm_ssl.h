// xcomm_ssl: the TLS 1.2 layer of the xcomm transport, on OpenSSL 3.
//
// An endpoint gets its certificate directory with xcomm_ssl_set_cert_paths,
// which also registers this layer with the transport (xcomm_set_tls_ops), so
// nothing else has to be set up before a TLS connection.  The transport then
// calls the operations below through its TLS seam.
//
// What callers may rely on:
// - The endpoint's context speaks TLS 1.2 only with the cipher AES256-SHA256
//   and demands a peer certificate on both sides, verified against the CA
//   file and, when the directory holds "crl.pem", against that CRL; a peer
//   that fails this fails the handshake with XCOMM_ERR_AUTH.
// - A client handshake that makes no progress ends after the endpoint's
//   negotiate_timeout seconds; a server handshake is one non-blocking step
//   per call (the wait loop bounds it by the same time-out).
// - Reads and writes of element lists never raise SIGPIPE.  A session is
//   used by one thread at a time, under its endpoint's lock.
#ifndef ORVIK_LIB_XCOMM_SSL_H
#define ORVIK_LIB_XCOMM_SSL_H

#include "lib/xcomm.h"

struct ssl_st;

// Points ca_file, cert_file and key_file at "cacert.pem", "cert.pem" and
// "key.pem" under dir (crl_file at "crl.pem" when that file exists), sets
// flags to XCOMM_ENDP_TLS_CAPABLE and verify_level to 1.  0, -701 when memory
// is short, -706 when a path does not fit, -814 on a missing argument.
int xcomm_ssl_set_cert_paths(const char *dir, xcomm_endp_t *endp);

// Creates the endpoint's TLS context (ssl_ctx); 0 or XCOMM_ERR_AUTH.
int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp);
// Frees the endpoint's TLS context, if any.
void xcomm_ssl_free_ctx(xcomm_endp_t *endp);

// Client handshake on the connected socket of fd; 0 or XCOMM_ERR_AUTH.
int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd);
// One step of the server handshake on a non-blocking socket: 0 when
// complete, XCOMM_ERR_NOMSG when it must be called again, XCOMM_ERR_AUTH.
int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);

// Read into / write an element list over the connection's session: bytes
// moved, or XCOMM_ERR_RCV / XCOMM_ERR_SEND with *errno_out set (EAGAIN: try
// again later).  A read returning 0 means the peer closed.
long xcomm_ssl_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags,
                       int *errno_out);
long xcomm_ssl_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags,
                       int *errno_out);
// Bytes the session has already taken off the socket and not yet handed out
// (at least 1 while a client session holds records it read ahead).
int xcomm_ssl_pending(xcomm_fd_t *fd);

// Ends the session of fd (a close notification unless quiet) and frees it.
void xcomm_ssl_shutdown(xcomm_fd_t *fd, int quiet);

// Checks the peer certificate of a session: 0 or XCOMM_ERR_AUTH.  Level 1:
// present and accepted by OpenSSL's chain verification; level 2 also checks
// the signature with the certificate's own key and fails on a common-name
// mismatch with host (when given).
int verify_cert(int level, struct ssl_st *ssl, const char *host);

// Installer of the thread callbacks OpenSSL 1.0 needed; OpenSSL 3 locks for
// itself, so there is nothing to install.
void xcomm_ssl_thread_init(void);

// The operation table this layer registers with the transport.
const xcomm_tls_ops_t *xcomm_ssl_ops(void);

#endif
