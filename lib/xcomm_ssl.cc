// xcomm_ssl: TLS 1.2 for xcomm connections on OpenSSL 3 (see xcomm_ssl.h).
//
// Sessions sit on a socket BIO of our own that writes with MSG_NOSIGNAL, so a
// peer that vanished never stops the process with SIGPIPE, that never closes
// the socket (the transport does), and that on a client gathers the records
// of one list into one send; client sessions also read ahead.  Each element
// of a list is one SSL_read / SSL_write, so TLS records follow the element
// boundaries that the receiver's read-ahead split expects.
#include "lib/xcomm_ssl.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <mutex>
#include <new>
#include <vector>

#include "lib/eintr.h"
#include "lib/xcomm_int.h"

namespace {

const char k_cipher_list[] = "AES256-SHA256";
// Level 3 and above demand forward secrecy, which the RSA key exchange of
// AES256-SHA256 lacks: 2 is the highest level that allows the cipher.
const int k_security_level = 2;
const size_t k_path_max = 1024;

// ---------------------------------------------------------------- logging --

// Every queued OpenSSL error as "%s: (%s) err=%d:%s" (function, file, code, text).
void log_queue_where(int severity) {
  const char *file = nullptr, *func = nullptr;
  unsigned long e;
  while ((e = ERR_get_error_all(&file, nullptr, &func, nullptr, nullptr)) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    stdmsg_log(__FILE__, __LINE__, severity, "%s: (%s) err=%d:%s\n", func ? func : "",
               file ? file : "", (int)e, text);
  }
}

// Every queued OpenSSL error as "<what>, ret=%d, err=%d:%s".
void log_queue_ret(int severity, const char *what, int ret) {
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    stdmsg_log(__FILE__, __LINE__, severity, "%s, ret=%d, err=%d:%s\n", what, ret, (int)e, text);
  }
}

const char *ssl_error_name(int code) {
  switch (code) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
    default: return "unknown SSL error";
  }
}

// Describes a handshake failure code the way the connect and accept lines do.
const char *describe_handshake(int code, int err, char *buf, size_t len) {
  if (code == SSL_ERROR_SYSCALL) {
    if (err == 0)
      snprintf(buf, len, "SSL_ERROR_SYSCALL remote connection closed");
    else
      snprintf(buf, len, "SSL_ERROR_SYSCALL %d:%s", err, strerror(err));
    return buf;
  }
  return ssl_error_name(code);
}

// ------------------------------------------------------------- socket BIO --

// The BIO's state.  While a list is written on a blocking socket, the
// records OpenSSL writes are gathered here and leave in one send when the
// list is done (or the buffer is full): one syscall and one wake-up of the
// peer per message instead of one per 16 KiB record, and no corking.
struct sock_bio {
  int sock = -1;
  bool gather = false;
  std::vector<char> out;  // gathered records not yet sent
};

// A little more than a data-mover page and its headers in records.
const size_t k_gather_max = 320u * 1024;

sock_bio *state_of(BIO *b) { return static_cast<sock_bio *>(BIO_get_data(b)); }

int sock_of(BIO *b) { return state_of(b)->sock; }

bool is_would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

ssize_t send_some(int sock, const char *data, size_t len) {
  return lib_retry_eintr([&] { return send(sock, data, len, MSG_NOSIGNAL); }, xcomm_sock_errno);
}

// Sends everything gathered.  Gathering is only used on blocking sockets, so
// a socket that says it would block is waited for, as send would have.
// false with the socket's errno left set when the connection failed.
bool flush_gathered(sock_bio *s) {
  size_t done = 0;
  bool ok = true;
  while (done < s->out.size()) {
    ssize_t n = send_some(s->sock, s->out.data() + done, s->out.size() - done);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && is_would_block(xcomm_sock_errno())) {
      struct pollfd p = {};
      p.fd = s->sock;
      p.events = POLLOUT;
      if (lib_retry_eintr([&] { return poll(&p, 1, -1); }, xcomm_sock_errno) >= 0) continue;
    }
    ok = false;
    break;
  }
  s->out.clear();
  return ok;
}

// Both return what send/recv returned: bytes, 0 at the end of the stream,
// -1 on failure (with the retry flag when the socket would block).
int bio_write(BIO *b, const char *data, int len) {
  BIO_clear_retry_flags(b);
  sock_bio *s = state_of(b);
  if (s->gather && len > 0) {
    if (s->out.size() + (size_t)len > k_gather_max && !flush_gathered(s)) return -1;
    if ((size_t)len <= k_gather_max) {
      s->out.insert(s->out.end(), data, data + len);
      return len;
    }
  }
  ssize_t n = send_some(s->sock, data, (size_t)len);
  if (n < 0 && is_would_block(xcomm_sock_errno())) BIO_set_retry_write(b);
  return (int)n;
}

int bio_read(BIO *b, char *data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = lib_retry_eintr([&] { return recv(sock_of(b), data, (size_t)len, 0); }, xcomm_sock_errno);
  if (n < 0 && is_would_block(xcomm_sock_errno())) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return (int)n;
}

long bio_ctrl(BIO *b, int cmd, long, void *ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return flush_gathered(state_of(b)) ? 1 : 0;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *(int *)ptr = sock_of(b);
      return sock_of(b);
    default:
      return 0;
  }
}

int bio_destroy(BIO *b) {
  delete state_of(b);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD *g_bio_method = nullptr;

BIO *new_sock_bio(int sock) {
  sock_bio *s = new (std::nothrow) sock_bio;
  if (s == nullptr) return nullptr;
  BIO *b = BIO_new(g_bio_method);
  if (b == nullptr) {
    delete s;
    return nullptr;
  }
  s->sock = sock;
  BIO_set_data(b, s);
  BIO_set_init(b, 1);
  return b;
}

// ------------------------------------------------------ process start-up --

std::once_flag g_process_once;
bool g_process_ok = false;

bool process_init() {
  std::call_once(g_process_once, [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
      return;
    xcomm_ssl_thread_init();
    g_bio_method =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                     "xcomm socket");
    if (g_bio_method == nullptr || BIO_meth_set_write(g_bio_method, bio_write) != 1 ||
        BIO_meth_set_read(g_bio_method, bio_read) != 1 ||
        BIO_meth_set_ctrl(g_bio_method, bio_ctrl) != 1 ||
        BIO_meth_set_destroy(g_bio_method, bio_destroy) != 1)
      return;
    g_process_ok = true;
  });
  return g_process_ok;
}

// --------------------------------------------------------------- helpers --

SSL *ssl_of(const xcomm_fd_t *fd) { return static_cast<SSL *>(fd->ssl); }

// A client session reads ahead: one recv takes as many records as have
// arrived, up to this much, instead of two recvs (header, body) per record.
// Its socket blocks, so a record only partly buffered is simply waited for
// by the next read.  A server's socket does not block: there a partial
// record would read as data waiting and the wait loop would spin on it.
const int k_read_ahead_len = 4 * SSL3_RT_MAX_PACKET_SIZE;

// Bytes a read can take without the socket: decrypted ones, or 1 for a
// client's records read ahead and not yet opened.
int buffered(SSL *ssl) {
  int n = SSL_pending(ssl);
  if (n > 0) return n;
  return SSL_get_read_ahead(ssl) && SSL_has_pending(ssl) ? 1 : 0;
}

bool is_server(const xcomm_endp_t *endp) { return endp->state & XCOMM_ENDP_SERVER; }

// A session on the connection's socket; null when OpenSSL cannot make one.
SSL *new_session(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  SSL *ssl = SSL_new(static_cast<SSL_CTX *>(endp->ssl_ctx));
  if (ssl == nullptr) return nullptr;
  BIO *b = new_sock_bio(fd->sock);
  if (b == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_bio(ssl, b, b);
  return ssl;
}

long ms_since(const struct timeval &t0) {
  struct timeval now;
  xcomm_stamp(&now);
  return (now.tv_sec - t0.tv_sec) * 1000L + (now.tv_usec - t0.tv_usec) / 1000;
}

// Waits up to ms for the socket; 1 ready, 0 not, -1 failed.
int wait_sock(int sock, short events, int ms) {
  struct pollfd p = {};
  p.fd = sock;
  p.events = events;
  int n = lib_retry_eintr([&] { return poll(&p, 1, ms); }, xcomm_sock_errno);
  return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

char *dup_path(const char *dir, const char *file, int *rc) {
  char buf[k_path_max];
  int n = snprintf(buf, sizeof buf, "%s/%s", dir, file);
  if (n < 0 || (size_t)n >= sizeof buf) {
    SM_ERROR("%s: certificate path %s/%s too long\n", "xcomm_ssl_set_cert_paths", dir, file);
    *rc = XCOMM_ERR_NAME;
    return nullptr;
  }
  char *p = strdup(buf);
  if (p == nullptr) *rc = XCOMM_ERR_NOMEM;
  return p;
}

void free_paths(xcomm_endp_t *endp) {
  free(endp->ca_file);
  free(endp->cert_file);
  free(endp->key_file);
  free(endp->crl_file);
  endp->ca_file = endp->cert_file = endp->key_file = endp->crl_file = nullptr;
}

// The CRL of crl_file joins the context's store with CRL checking on.
bool add_crl(SSL_CTX *ctx, const char *crl_file) {
  const char *fn = "xcomm_ssl_initialize_ctx";
  bool ok = false;
  X509_CRL *crl = nullptr;
  X509_VERIFY_PARAM *param = nullptr;
  X509_STORE *store = nullptr;
  BIO *in = BIO_new(BIO_s_file());
  if (in == nullptr) {
    SM_ERROR("%s: BIO_new failed\n", fn);
  } else if (BIO_read_filename(in, crl_file) <= 0) {
    SM_ERROR("%s: BIO_read_filename %s failed\n", fn, crl_file);
  } else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) {
    SM_ERROR("%s: SSL_CTX_get_cert_store %s failed\n", fn, crl_file);
  } else if ((crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr)) == nullptr) {
    SM_ERROR("%s: PEM_read_bio_X509_CRL %s failed\n", fn, crl_file);
  } else if (X509_STORE_add_crl(store, crl) != 1) {
    SM_ERROR("%s: X509_STORE_add_crl %s failed\n", fn, crl_file);
  } else if ((param = X509_VERIFY_PARAM_new()) == nullptr) {
    SM_ERROR("%s: X509_VERIFY_PARAM_new %s failed\n", fn, crl_file);
  } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1 ||
             SSL_CTX_set1_param(ctx, param) != 1) {
    SM_ERROR("%s: X509_VERIFY_PARAM_set_flags %s failed\n", fn, crl_file);
  } else {
    ok = true;
  }
  X509_VERIFY_PARAM_free(param);
  X509_CRL_free(crl);
  BIO_free(in);
  return ok;
}

SSL_CTX *make_ctx(xcomm_endp_t *endp) {
  const char *fn = "xcomm_ssl_initialize_ctx";
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SM_ERROR("SSL_CTX_new TLSv1_2_method failed\n");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_security_level(ctx, k_security_level);
  if (SSL_CTX_set_cipher_list(ctx, k_cipher_list) != 1) {
    SM_ERROR("SSL_CTX_set_cipher_list failed\n");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Writes are retried with the same element from wherever the list now
  // lives; an end of stream without close notification reads as a plain
  // end of stream, as on a connection without TLS.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  bool ok = false;
  if (endp->cert_file == nullptr) {
    SM_ERROR("%s: SSL certificate file not specified\n", fn);
  } else if (SSL_CTX_use_certificate_file(ctx, endp->cert_file, SSL_FILETYPE_PEM) != 1) {
    log_queue_where(STDMSG_ERROR);
    SM_ERROR("%s: Can't read SSL certificate file %s\n", fn, endp->cert_file);
  } else if (endp->key_file == nullptr) {
    SM_ERROR("%s: SSL key file not specified\n", fn);
  } else if (SSL_CTX_use_PrivateKey_file(ctx, endp->key_file, SSL_FILETYPE_PEM) != 1) {
    // OpenSSL 3 already compares the key with the certificate here.
    bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    log_queue_where(STDMSG_ERROR);
    if (mismatch)
      SM_ERROR("%s: SSL Key and Certificate don't match\n", fn);
    else
      SM_ERROR("%s: Can't read SSL keyfile %s\n", fn, endp->key_file);
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    log_queue_where(STDMSG_ERROR);
    SM_ERROR("%s: SSL Key and Certificate don't match\n", fn);
  } else if (endp->crl_file != nullptr && !add_crl(ctx, endp->crl_file)) {
    log_queue_where(STDMSG_ERROR);
  } else if (endp->ca_file == nullptr) {
    SM_ERROR("%s: SSL CA certificate not specified\n", fn);
  } else if (SSL_CTX_load_verify_locations(ctx, endp->ca_file, nullptr) != 1) {
    log_queue_where(STDMSG_ERROR);
    SM_ERROR("%s: Can't read SSL CA certificate %s\n", fn, endp->ca_file);
  } else {
    ok = true;
  }
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SM_DEBUG("SSL TLS ctx initialized OK\n");
  return ctx;
}

// Why the peer's certificate was refused, when it was.
void log_verify_result(int severity, SSL *ssl, const char *who) {
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK)
    stdmsg_log(__FILE__, __LINE__, severity, "%s: Certificate doesn't verify: %d:%s\n", who,
               (int)vr, X509_verify_cert_error_string(vr));
}

// Logs a failed handshake and gives XCOMM_ERR_AUTH.
int connect_failed(xcomm_fd_t *fd, int ret, int code, const char *why) {
  char r[64];
  SM_ERROR("SSL_connect to %s failed, ret=%d, err=%d:%s\n", xcomm_fd_remote(fd, r, sizeof r),
           ret, code, why);
  return XCOMM_ERR_AUTH;
}

const xcomm_tls_ops_t k_ops = {
    xcomm_ssl_initialize_ctx, xcomm_ssl_free_ctx, xcomm_ssl_connect, xcomm_ssl_accept,
    xcomm_ssl_recvmsg,        xcomm_ssl_sendmsg,  xcomm_ssl_shutdown, xcomm_ssl_pending,
};

}  // namespace

const xcomm_tls_ops_t *xcomm_ssl_ops(void) { return &k_ops; }

int xcomm_ssl_set_cert_paths(const char *dir, xcomm_endp_t *endp) {
  if (dir == nullptr || endp == nullptr) {
    SM_ERROR("%s: Invalid Arguments\n", "xcomm_ssl_set_cert_paths");
    return DM_ERR_INVALID_ARGS;
  }
  int rc = 0;
  char *ca = dup_path(dir, "cacert.pem", &rc);
  char *cert = rc == 0 ? dup_path(dir, "cert.pem", &rc) : nullptr;
  char *key = rc == 0 ? dup_path(dir, "key.pem", &rc) : nullptr;
  char *crl = rc == 0 ? dup_path(dir, "crl.pem", &rc) : nullptr;
  if (rc != 0) {
    free(ca);
    free(cert);
    free(key);
    return rc;
  }
  // A revocation list is used when the directory has one.
  if (access(crl, R_OK) != 0) {
    free(crl);
    crl = nullptr;
  }
  xcomm_ssl_free_ctx(endp);  // a context made from other paths
  free_paths(endp);
  endp->ca_file = ca;
  endp->cert_file = cert;
  endp->key_file = key;
  endp->crl_file = crl;
  endp->flags = XCOMM_ENDP_TLS_CAPABLE;
  endp->verify_level = 1;
  xcomm_set_tls_ops(&k_ops);
  return 0;
}

int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp) {
  xcomm_ssl_free_ctx(endp);
  if (!process_init()) {
    SM_ERROR("%s: OpenSSL start-up failed\n", "xcomm_ssl_initialize_ctx");
    return XCOMM_ERR_AUTH;
  }
  SSL_CTX *ctx = make_ctx(endp);
  endp->ssl_ctx = ctx;
  return ctx != nullptr ? 0 : XCOMM_ERR_AUTH;
}

void xcomm_ssl_free_ctx(xcomm_endp_t *endp) {
  SSL_CTX_free(static_cast<SSL_CTX *>(endp->ssl_ctx));
  endp->ssl_ctx = nullptr;
}

int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  if (endp->ssl_ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0) {
      SM_ERROR("%s: xcomm_ssl_initialize_ctx failed, keyfile=%s rc=%d\n", endp->name,
               endp->key_file ? endp->key_file : "NULL", rc);
      return rc;
    }
  }
  char r[64];
  SM_DEBUG("%s: attempt SSL connection to %s\n", endp->name, xcomm_fd_remote(fd, r, sizeof r));
  if (fd->ssl != nullptr) xcomm_ssl_shutdown(fd, 1);
  ERR_clear_error();
  SSL *ssl = new_session(endp, fd);
  if (ssl == nullptr) {
    unsigned long e = ERR_peek_error();
    SM_ERROR("SSL_new failed, err=%d:%s\n", (int)e, ERR_reason_error_string(e));
    return XCOMM_ERR_AUTH;
  }
  fd->ssl = ssl;
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, k_read_ahead_len);
  // The handshake runs non-blocking, so that a peer that stops answering
  // ends it after the negotiate time-out instead of holding the caller.
  if (xcomm_sock_blocking(fd->sock, 0) != 0)
    return connect_failed(fd, -1, SSL_ERROR_SYSCALL, strerror(xcomm_sock_errno()));
  struct timeval start;
  xcomm_stamp(&start);
  long limit_ms = endp->negotiate_timeout > 0 ? endp->negotiate_timeout * 1000L : -1;
  int rc = 0;
  for (;;) {
    ERR_clear_error();
    int ret = SSL_connect(ssl);
    if (ret == 1) break;
    int code = SSL_get_error(ssl, ret);
    int err = xcomm_sock_errno();
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      int wait_ms = -1;
      if (limit_ms >= 0) {
        long left = limit_ms - ms_since(start);
        wait_ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : (int)left);
      }
      int ready = wait_ms == 0 ? 0
                               : wait_sock(fd->sock,
                                           code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait_ms);
      if (ready > 0) continue;
      char why[96];
      snprintf(why, sizeof why, "no handshake progress within %d seconds",
               endp->negotiate_timeout);
      rc = connect_failed(fd, ret, code, ready < 0 ? strerror(xcomm_sock_errno()) : why);
      break;
    }
    char why[128];
    if (code == SSL_ERROR_SSL) {
      log_queue_ret(STDMSG_ERROR, "SSL_connect failed", ret);
      log_verify_result(STDMSG_ERROR, ssl, "SSL_connect");
    }
    rc = connect_failed(fd, ret, code, describe_handshake(code, err, why, sizeof why));
    break;
  }
  xcomm_sock_blocking(fd->sock, 1);  // a client socket blocks
  if (rc != 0) return rc;
  rc = verify_cert(endp->verify_level, ssl, nullptr);
  if (rc != 0) return rc;
  SM_DEBUG("%s: %s OK\n", endp->name, "SSL_connect");
  return 0;
}

int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
  SM_DEBUG("%s: process SSL_accept, fd=%p, ssl=%p\n", endp->name, (void *)fd, fd->ssl);
  if (endp->ssl_ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0) {
      SM_ERROR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", endp->name,
               endp->key_file ? endp->key_file : "NULL", rc);
      return rc;
    }
  }
  if (fd->ssl == nullptr) {
    ERR_clear_error();
    SSL *ssl = new_session(endp, fd);
    if (ssl == nullptr) {
      unsigned long e = ERR_peek_error();
      SM_ERROR("SSL_new fd=%p, failed, err=%d:%s\n", (void *)fd, (int)e,
               ERR_reason_error_string(e));
      return XCOMM_ERR_AUTH;
    }
    fd->ssl = ssl;
  }
  SSL *ssl = ssl_of(fd);
  ERR_clear_error();
  int ret = SSL_accept(ssl);
  if (ret == 1) {
    SM_DEBUG("%s: SSL_accept fd=%p, complete\n", endp->name, (void *)fd);
    return 0;
  }
  int code = SSL_get_error(ssl, ret);
  int err = xcomm_sock_errno();
  if (code != SSL_ERROR_SSL && code != SSL_ERROR_SYSCALL && code != SSL_ERROR_ZERO_RETURN) {
    SM_DEBUG("%s: SSL_accept fp=%p, not complete, retry later\n", endp->name, (void *)fd);
    return XCOMM_ERR_NOMSG;
  }
  char what[64], why[128];
  snprintf(what, sizeof what, "SSL_accept fd=%p, failed", (void *)fd);
  if (code == SSL_ERROR_SSL) {
    log_queue_ret(STDMSG_WARNING, what, ret);
    log_verify_result(STDMSG_WARNING, ssl, "SSL_accept");
  }
  SM_WARNING("%s, ret=%d, err=%d:%s\n", what, ret, code,
             describe_handshake(code, err, why, sizeof why));
  return XCOMM_ERR_AUTH;
}

long xcomm_ssl_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags,
                       int *errno_out) {
  const char *fn = "xcomm_ssl_recvmsg";
  SM_TRACE("Entering %s\n", fn);
  *errno_out = 0;
  SSL *ssl = ssl_of(fd);
  // A client socket blocks: with MSG_DONTWAIT, read only what has arrived.
  bool peek_first = !is_server(endp) && (flags & MSG_DONTWAIT);
  long total = 0;
  int reads = 0;
  long rc = 0;
  bool done = false;
  for (int i = 0; i < list->cnt && !done; i++) {
    xcomm_iovec_t &e = list->v[i];
    if (e.iov_len == 0) continue;
    if (peek_first && buffered(ssl) == 0) {
      int ready = wait_sock(fd->sock, POLLIN, 0);
      if (ready < 0) {
        rc = XCOMM_ERR_NOCONN;
        *errno_out = xcomm_sock_errno();
        break;
      }
      if (ready == 0) {
        *errno_out = EAGAIN;
        break;
      }
    }
    int want = e.iov_len > (size_t)INT_MAX ? INT_MAX : (int)e.iov_len;
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl, e.iov_base, want);
      reads++;
      if (n > 0) {
        total += n;
        if (n < want) done = true;  // the reading ends at a record
        break;
      }
      done = true;
      int code = SSL_get_error(ssl, n);
      int err = xcomm_sock_errno();
      char why[128];
      bool retry = false;
      switch (code) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          *errno_out = EAGAIN;
          break;
        case SSL_ERROR_SSL:
          log_queue_ret(STDMSG_ERROR, "SSL_ERROR_SSL", n);
          snprintf(why, sizeof why, "SSL_ERROR_SSL: %d:%s", err, strerror(err));
          break;
        case SSL_ERROR_SYSCALL:
          if (err != 0) {
            *errno_out = err;
            n = -1;  // a failed socket, not the end of the stream
          }
          snprintf(why, sizeof why, "SSL_ERROR_SYSCALL: %d:%s", err, strerror(err));
          break;
        case SSL_ERROR_ZERO_RETURN:
          *errno_out = err;
          snprintf(why, sizeof why, "SSL_ERROR_ZERO_RETURN: %d:%s", err, strerror(err));
          n = 0;  // the peer closed the session
          break;
        default:
          snprintf(why, sizeof why, "%s", ssl_error_name(code));
          retry = SSL_pending(ssl) > 0;
          break;
      }
      if (retry) continue;
      if (*errno_out == EAGAIN) break;
      if (n < 0) {
        SM_ERROR("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", fn, (void *)fd,
                 fd->sock, n, code, why);
        if (*errno_out == 0) *errno_out = EINVAL;
        rc = XCOMM_ERR_RCV;
      } else {
        SM_DEBUG("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", fn, (void *)fd,
                 fd->sock, n, code, why);
      }
      break;
    }
  }
  // Would block with nothing read is a failure with EAGAIN; 0 means closed.
  if (rc == 0) rc = total == 0 && *errno_out == EAGAIN ? XCOMM_ERR_RCV : total;
  SM_TRACE("Exiting %s, reads=%d, rc=%ld\n", fn, reads, rc);
  return rc;
}

long xcomm_ssl_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags,
                       int *errno_out) {
  const char *fn = "xcomm_ssl_sendmsg";
  SM_TRACE("Entering %s\n", fn);
  *errno_out = 0;
  SSL *ssl = ssl_of(fd);
  long total = 0, rc = 0;
  int writes = 0;
  if (!is_server(endp) && (flags & MSG_DONTWAIT)) {
    int ready = wait_sock(fd->sock, POLLOUT, 0);
    if (ready <= 0) {
      *errno_out = ready < 0 ? xcomm_sock_errno() : EAGAIN;
      if (ready < 0) SM_ERROR("%s: select failed: %d:%s\n", fn, *errno_out, strerror(*errno_out));
      SM_TRACE("Exiting %s, writes=%d, rc=%d\n", fn, writes, XCOMM_ERR_SEND);
      return XCOMM_ERR_SEND;
    }
  }
  // The records of one list leave together: a small record written after
  // another would otherwise wait behind Nagle for the peer's delayed ACK.
  // A client's blocking socket gathers them into one send; a server's
  // socket does not block, so there the kernel gathers them under a cork.
  sock_bio *out = state_of(SSL_get_wbio(ssl));
  int parts = 0;
  for (int i = 0; i < list->cnt; i++) parts += list->v[i].iov_len != 0;
  const bool gather = !is_server(endp) && out != nullptr;
  const bool cork = !gather && parts > 1;
  if (gather) out->gather = true;
  if (cork) xcomm_os_cork(fd->sock, 1);
  for (int i = 0; i < list->cnt; i++) {
    const xcomm_iovec_t &e = list->v[i];
    if (e.iov_len == 0) continue;
    // One write per element: without partial writes, SSL_write reports the
    // whole element or nothing, and a retry passes the same element again.
    int len = e.iov_len > (size_t)INT_MAX ? INT_MAX : (int)e.iov_len;
    ERR_clear_error();
    int n = SSL_write(ssl, e.iov_base, len);
    writes++;
    if (n > 0) {
      total += n;
      if (n < len) break;
      continue;
    }
    int code = SSL_get_error(ssl, n);
    int err = xcomm_sock_errno();
    char why[128];
    bool would_block = false;
    switch (code) {
      case SSL_ERROR_NONE:
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_READ:
        would_block = true;
        *errno_out = EAGAIN;
        snprintf(why, sizeof why, "%s: %d:%s", ssl_error_name(code), err, strerror(err));
        break;
      case SSL_ERROR_SSL:
        log_queue_ret(STDMSG_ERROR, "SSL_write failed", n);
        snprintf(why, sizeof why, "SSL_ERROR_SSL");
        break;
      case SSL_ERROR_SYSCALL:
        *errno_out = err;
        snprintf(why, sizeof why, "SSL_ERROR_SYSCALL: %d:%s", err, strerror(err));
        break;
      case SSL_ERROR_ZERO_RETURN:
        *errno_out = err;
        snprintf(why, sizeof why, "SSL_ERROR_ZERO_RETURN: %s", strerror(err));
        break;
      default:
        snprintf(why, sizeof why, "%s", ssl_error_name(code));
        break;
    }
    if (would_block) {
      SM_TRACE("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", fn, (void *)fd,
               fd->sock, n, code, why);
      if (total == 0) rc = XCOMM_ERR_SEND;
      break;
    }
    // A write that moved nothing without wanting a retry is a failure: going
    // on with the next element would leave a gap in the stream.
    SM_ERROR("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", fn, (void *)fd,
             fd->sock, n, code, why);
    if (*errno_out == 0 || *errno_out == EAGAIN) *errno_out = EINVAL;
    rc = XCOMM_ERR_SEND;
    break;
  }
  if (cork) xcomm_os_cork(fd->sock, 0);
  if (gather) {
    out->gather = false;
    // What SSL_write took is already counted: it must leave now.
    if (!flush_gathered(out) && rc == 0) {
      *errno_out = xcomm_sock_errno() != 0 ? xcomm_sock_errno() : EPIPE;
      SM_ERROR("%s: send failed, fd=%p, sock=%d, err=%d:%s\n", fn, (void *)fd, fd->sock,
               *errno_out, strerror(*errno_out));
      rc = XCOMM_ERR_SEND;
    }
  }
  if (rc == 0) rc = total;
  SM_TRACE("Exiting %s, writes=%d, rc=%ld\n", fn, writes, rc);
  return rc;
}

int xcomm_ssl_pending(xcomm_fd_t *fd) {
  return fd->ssl != nullptr ? buffered(ssl_of(fd)) : 0;
}

void xcomm_ssl_shutdown(xcomm_fd_t *fd, int quiet) {
  SSL *ssl = ssl_of(fd);
  if (ssl == nullptr) return;
  // A session whose handshake never finished has nothing to close.
  if (!quiet && SSL_is_init_finished(ssl)) {
    ERR_clear_error();
    int ret = SSL_shutdown(ssl);
    if (ret < 0) {
      int code = SSL_get_error(ssl, ret);
      log_queue_ret(STDMSG_ERROR, "SSL_shutdown failed", ret);
      SM_ERROR("SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, code, ssl_error_name(code));
    }
  }
  SSL_free(ssl);
  fd->ssl = nullptr;
}

int verify_cert(int level, struct ssl_st *ssl, const char *host) {
  const char *fn = "verify_cert";
  bool strict = level > 1;
  X509 *cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) {
    SM_ERROR("%s: unable to get peer certificate\n", fn);
    return XCOMM_ERR_AUTH;
  }
  int rc = 0;
  EVP_PKEY *key = nullptr;
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK) {
    SM_ERROR("%s: Certificate doesn't verify: %d:%s\n", fn, (int)vr,
             X509_verify_cert_error_string(vr));
    rc = XCOMM_ERR_AUTH;
  }
  if (rc == 0 && level == 2) {
    key = X509_get_pubkey(cert);
    int ret = key != nullptr ? X509_verify(cert, key) : 0;
    if (ret <= 0) {
      stdmsg_log(__FILE__, __LINE__, strict ? STDMSG_ERROR : STDMSG_WARNING,
                 "%s: invalid signature on certificate, ret=%d\n", fn, ret);
      rc = XCOMM_ERR_AUTH;
    }
  }
  if (rc == 0) {
    char buf[256], cn[256];
    X509_NAME *subject = X509_get_subject_name(cert);
    SM_DEBUG("%s: subject=%s\n", fn, X509_NAME_oneline(subject, buf, sizeof buf));
    cn[0] = '\0';
    X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    if (host != nullptr && strcasecmp(cn, host) != 0) {
      stdmsg_log(__FILE__, __LINE__, strict ? STDMSG_ERROR : STDMSG_WARNING,
                 "%s: Common name (%s) doesn't match host name (%s)\n", fn, cn, host);
      if (level == 2) rc = XCOMM_ERR_AUTH;
    } else {
      SM_DEBUG("%s: Certificate Common Name (%s)\n", fn, cn);
    }
  }
  if (rc == 0) {
    char buf[256], from[64] = "", to[64] = "";
    SM_DEBUG("%s: issuer=%s\n", fn, X509_NAME_oneline(X509_get_issuer_name(cert), buf, sizeof buf));
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem != nullptr) {
      if (ASN1_TIME_print(mem, X509_get0_notBefore(cert)) == 1) {
        int n = BIO_read(mem, from, sizeof from - 1);
        from[n > 0 ? n : 0] = '\0';
      }
      if (ASN1_TIME_print(mem, X509_get0_notAfter(cert)) == 1) {
        int n = BIO_read(mem, to, sizeof to - 1);
        to[n > 0 ? n : 0] = '\0';
      }
      BIO_free(mem);
    }
    SM_DEBUG("%s: valid from %s to %s\n", fn, from, to);
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  return rc;
}
