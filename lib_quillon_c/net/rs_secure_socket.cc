// Security credentials, secure sockets and OpenSSL's process-wide set-up
// (see header). Every OpenSSL call that can fail starts with an empty error
// queue, so that "the first queued error" is the reason of that call.
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/net/rs_sock_sys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <cstring>

#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/mutex_shared.h"
#include "lib_quillon_c/core/mutex_space.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// The first three are formats with one %s for the file or resource; kParameters takes no argument
// and goes to es_new directly.
const char kUnreadable[] = "Error reading security credential %s.";
const char kCreating[] = "Error creating secure socket resource %s.";
const char kRetrieving[] = "Error retrieving secure socket resource %s.";
const char kParameters[] = "Error setting the secure socket's parameters.";

// The "secure socket" mutex space behind OpenSSL's locking callback.
mutex_space_t *g_space = nullptr;

// OpenSSL's first queued error as text; the queue is emptied.
void queued_reason(char *text, size_t size, const char *fallback) {
  // ERR_get_error takes the oldest entry, the one nearest to the cause. The later entries are
  // dropped below, so that they cannot be taken for the reason of another call.
  unsigned long code = ERR_get_error();
  if (code == 0) {
    snprintf(text, size, "%s", fallback);
  } else {
    ERR_error_string_n(code, text, size);
  }
  ERR_clear_error();
}

// The format must hold exactly one %s, which argument fills.
error_stack_t *failure(const char *format, const char *argument) {
  return es_new(ES_CODE_COMMUNICATION, format, argument);
}

// Adds OpenSSL's reason as the second message.
error_stack_t *with_reason(error_stack_t *es) {
  // The stack passed in is extended and handed back, so a call can be wrapped straight around
  // failure or es_new.
  char reason[256];
  queued_reason(reason, sizeof reason, "no reason given by OpenSSL");
  es_add(es, "%s", reason);
  return es;
}

error_stack_t *mismatch(void) {
  return with_reason(
      es_new(ES_CODE_COMMUNICATION, "Private key does not match the certificate public key."));
}

// Gives null when the file exists. An error of file_exists itself keeps its message but gets the
// communication code, so that callers see one code for every unreadable credential.
error_stack_t *check_present(const char *path) {
  if (path == nullptr) return failure(kUnreadable, "(none)");
  int exists = 0;
  error_stack_t *es = file_exists(path, &exists);
  if (es != nullptr) {
    es_add(es, kUnreadable, path);
    es_set_code(es, ES_CODE_COMMUNICATION);
    return es;
  }
  return exists ? nullptr : failure(kUnreadable, path);
}

// The session's socket BIO: sends with MSG_NOSIGNAL so that a peer that has
// gone never stops the process with SIGPIPE, and never closes the
// descriptor (it stays the caller's).
int descriptor_of(BIO *b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bio_write(BIO *b, const char *data, int n) {
  // Flags left from an earlier call would make SSL_get_error report a retry for what is now a real
  // failure.
  BIO_clear_retry_flags(b);
  ssize_t r = rs_sock_send(descriptor_of(b), data, static_cast<size_t>(n));
  // The retry flag is what turns a full send buffer into SSL_ERROR_WANT_WRITE. An interrupted call
  // (EINTR) sets no flag; rs_secure_socket_error recognises it by errno instead.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int bio_read(BIO *b, char *data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t r = rs_sock_recv(descriptor_of(b), data, static_cast<size_t>(n));
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  // Zero bytes received means that the peer closed the stream; the flag keeps this for the
  // BIO_CTRL_EOF question in bio_ctrl.
  if (r == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(r);
}

// Answers the few requests a session needs of its BIO. Flush must report 1 although nothing is
// buffered, because OpenSSL takes 0 as a failed flush and the handshake would stop. BIO_C_GET_FD
// is what SSL_get_fd ends in, and wait_for_descriptor and shutdown_session depend on that.
long bio_ctrl(BIO *b, int command, long, void *argument) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
      if (argument != nullptr) *static_cast<int *>(argument) = descriptor_of(b);
      return descriptor_of(b);
    default: return 0;
  }
}

BIO_METHOD *make_bio_method(void) {
  // BIO_TYPE_DESCRIPTOR lets SSL_get_fd find this BIO, as it searches by that type bit; without it
  // the result would be -1. The new index keeps the type apart from OpenSSL's own.
  BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                               "secure socket descriptor");
  if (m != nullptr && (BIO_meth_set_write(m, bio_write) != 1 ||
                       BIO_meth_set_read(m, bio_read) != 1 ||
                       BIO_meth_set_ctrl(m, bio_ctrl) != 1)) {
    BIO_meth_free(m);
    m = nullptr;
  }
  return m;
}

// Attaches the descriptor to the session; false when OpenSSL refuses.
bool attach(SSL *ssl, int descriptor) {
  // C++ runs this initialisation once even when several threads arrive together. A null result is
  // kept too, and attach then returns false.
  static BIO_METHOD *const method = make_bio_method();  // one for the process
  BIO *b = method != nullptr ? BIO_new(method) : nullptr;
  if (b == nullptr) return false;
  BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(descriptor)));
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  // One BIO serves both directions, and the session takes over the single reference: SSL_free
  // releases it later. The method has no destroy callback, so the descriptor stays open.
  SSL_set_bio(ssl, b, b);
  return true;
}

// Keys are never asked for on a terminal: an encrypted key fails to load.
int no_password(char *, int, int, void *) { return 0; }

// Each step runs only if those before it succeeded; the first failure sets es and falls through to
// the shared clean-up, where the free calls accept null for what was not reached. The store is
// borrowed from the context and must not be freed here.
error_stack_t *add_crl(SSL_CTX *ctx, const char *crl_file) {
  BIO *bio = BIO_new(BIO_s_file());
  if (bio == nullptr) return failure(kCreating, "BIO");
  error_stack_t *es = nullptr;
  X509_CRL *crl = nullptr;
  X509_VERIFY_PARAM *param = nullptr;
  X509_STORE *store = nullptr;
  if (BIO_read_filename(bio, crl_file) <= 0) {
    es = failure(kUnreadable, crl_file);
  } else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) {
    es = failure(kRetrieving, "X509_STORE");
  } else if ((crl = PEM_read_bio_X509_CRL(bio, nullptr, no_password, nullptr)) == nullptr) {
    // X509_STORE_add_crl takes a reference of its own, so the CRL is freed below on success as
    // well.
    es = failure(kRetrieving, "X509_CRL");
  } else if (X509_STORE_add_crl(store, crl) != 1) {
    es = failure("Unable to add CRL %s to the secure socket.", crl_file);
  } else if ((param = X509_VERIFY_PARAM_new()) == nullptr) {
    // Loading a CRL does not switch checking on; this flag does. It covers the peer's own
    // certificate, not the authorities above it, and a peer whose issuer has no CRL in the store
    // then fails verification.
    es = failure(kCreating, "X509_VERIFY_PARAM");
  } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1) {
    // SSL_CTX_set1_param copies the settings into the context, so param is freed in either case.
    es = es_new(ES_CODE_COMMUNICATION, "Error setting X509 flag check CRL.");
  } else if (SSL_CTX_set1_param(ctx, param) != 1) {
    es = es_new(ES_CODE_COMMUNICATION, kParameters);
  }
  X509_VERIFY_PARAM_free(param);
  X509_CRL_free(crl);
  BIO_free(bio);
  // The messages above do not quote OpenSSL, so its entries are dropped here; otherwise a later
  // with_reason could report them for another step.
  ERR_clear_error();
  return es;
}

// Reason numbers are unique only within one OpenSSL library, so the library has to match as well.
bool is_key_mismatch(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
}

// Fills a fresh context; on an error the caller frees it. The certificate must be loaded before
// the key, because the key is compared with the certificate already present.
error_stack_t *configure(SSL_CTX *ctx, const char *ca_file, const char *cert_file,
                         const char *key_file, const char *crl_file) {
  // The lowest and highest versions are the same, so TLS 1.2 is the one version offered. The
  // cipher list below depends on this: TLS 1.3 suites are set by a different OpenSSL call.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
    return failure(kCreating, "SSL CTX");
  if (SSL_CTX_set_cipher_list(ctx, "AES256-SHA256") != 1) {
    ERR_clear_error();
    return es_new(ES_CODE_COMMUNICATION, "Error setting the secure socket cipher list.");
  }
  // Both roles demand a valid peer certificate. The second flag matters when accepting, where a
  // client could otherwise send none; a connecting session ignores it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx, no_password);
  // This call loads just the first certificate of the file; further ones in it are not sent as a
  // chain.
  if (SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) != 1)
    return with_reason(failure(kUnreadable, cert_file));
  // The error is peeked at, not taken, so that with_reason still finds it in the queue whichever
  // branch is chosen.
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
    // The linked OpenSSL already compares key and certificate here.
    if (is_key_mismatch(ERR_peek_error()))
      return mismatch();
    return with_reason(failure(kUnreadable, key_file));
  }
  if (SSL_CTX_check_private_key(ctx) != 1)
    return mismatch();
  if (crl_file != nullptr) {
    error_stack_t *es = add_crl(ctx, crl_file);
    if (es != nullptr) return es;
  }
  // The authorities go into the same store that add_crl put the CRL in. The null argument means
  // that no certificate directory is searched.
  if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1)
    return with_reason(failure(kUnreadable, ca_file));
  return nullptr;
}

// Two messages: the first names the operation, the second gives the reason, as in "Failed to
// accept the secure socket." followed by "the handshake timed out".
error_stack_t *operation_failure(const char *operation, const char *text) {
  error_stack_t *es = failure("Failed to %s the secure socket.", operation);
  es_add(es, "%s", text);
  return es;
}

// Waits a little for what OpenSSL wants of the descriptor, so that a
// non-blocking handshake does not spin.
void wait_for_descriptor(SSL *ssl) {
  short events = 0;
  if (SSL_want_read(ssl)) events |= POLLIN;
  if (SSL_want_write(ssl)) events |= POLLOUT;
  int fd = SSL_get_fd(ssl);
  // After an interrupted call OpenSSL may want neither direction; a short pause then takes the
  // place of the poll.
  if (events == 0 || fd < 0) {
    ms_pause_ms(10);
    return;
  }
  pollfd p;  // by member: the descriptor's type differs on Windows
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  // The result does not matter, since the caller tries the handshake again in any case. The limit
  // of 100 ms lets its loop look at termination and the time limit regularly.
  rs_sock_poll(&p, 1, 100);
}

// Clears errno and the queue before a call that rs_secure_socket_error
// classifies.
void before_call(void) {
  // SSL_get_error looks at the queue, and a stale errno such as EAGAIN would turn a closed
  // connection into a retry.
  ERR_clear_error();
  errno = 0;
}

bool verified(SSL *ssl, char *reason, size_t size) {
  long result = SSL_get_verify_result(ssl);
  X509 *peer = SSL_get1_peer_certificate(ssl);
  // The verify result is X509_V_OK also when the peer sent no certificate, so both conditions are
  // needed.
  bool ok = result == X509_V_OK && peer != nullptr;
  // SSL_get1_peer_certificate gave a reference of its own, released here; below, the pointer is
  // compared with null but no longer followed.
  X509_free(peer);
  snprintf(reason, size, "%s",
           peer == nullptr ? "no peer certificate" : X509_verify_cert_error_string(result));
  return ok;
}

// The new object takes over the session; rs_secure_socket_destroy frees both.
secure_socket_t *wrap(SSL *ssl) {
  auto *s = static_cast<secure_socket_t *>(mem_alloc(sizeof(secure_socket_t)));
  s->magic1 = SECURE_SOCKET_MAGIC1;
  s->session = ssl;
  s->magic2 = SECURE_SOCKET_MAGIC2;
  return s;
}

// The shutdown runs on a non-blocking descriptor for its bounded wait (a
// blocking one would wait for the peer's close notify without end).
error_stack_t *shutdown_session(SSL *ssl) {
  // After a fatal error the session is back "in init": the connection is
  // broken and OpenSSL refuses a shutdown, so there is nobody to tell.
  if (SSL_in_init(ssl)) {
    ERR_clear_error();
    return nullptr;
  }
  int fd = SSL_get_fd(ssl);
  // True only when the descriptor was blocking and the switch worked, so a descriptor that the
  // caller had made non-blocking stays so.
  bool restore = fd >= 0 && rs_sock_is_nonblocking(fd) == 0 && rs_sock_set_nonblocking(fd) == 0;
  error_stack_t *es = nullptr;
  // The pause comes before each try but the first, so n attempts wait n - 1 times. Running out of
  // attempts is not an error: es is still null then.
  for (int attempt = 0; attempt < SECURE_SOCKET_SHUTDOWN_ATTEMPTS; attempt++) {
    if (attempt > 0) ms_pause_ms(SECURE_SOCKET_SHUTDOWN_PAUSE_MS);
    before_call();
    int r = SSL_shutdown(ssl);
    if (r == 1) break;
    if (r == 0) continue;  // our close notify is out, the peer's not yet in
    secure_socket_outcome_t outcome = rs_secure_socket_error(ssl, r, "shutdown", &es);
    // What remains is success, as for a peer that is already gone, or an error that is now in es.
    if (outcome != SECURE_SOCKET_OUTCOME_RETRY) break;
  }
  if (restore) rs_sock_set_blocking(fd);
  return es;
}

// The checks, and whether the object may be used after a reported failure.
bool usable(const security_credentials_t *c) {
  rs_secure_socket_context_check(c);
  return c != nullptr && c->magic1 == SECURITY_CREDENTIALS_MAGIC1 &&
         c->magic2 == SECURITY_CREDENTIALS_MAGIC2 && c->context != nullptr;
}

bool usable(const secure_socket_t *s) {
  rs_secure_socket_check(s);
  return s != nullptr && s->magic1 == SECURE_SOCKET_MAGIC1 && s->magic2 == SECURE_SOCKET_MAGIC2 &&
         s->session != nullptr;
}

}  // namespace

void rs_secure_socket_context_check(const security_credentials_t *credentials) {
  RS_ASSERT(credentials != nullptr, "NULL check.");
  // The assertion may return; without this the next check would read through a null pointer.
  if (credentials == nullptr) return;
  RS_ASSERT(credentials->magic1 == SECURITY_CREDENTIALS_MAGIC1, "Magic1 check.");
  RS_ASSERT(credentials->magic2 == SECURITY_CREDENTIALS_MAGIC2, "Magic2 check.");
  RS_ASSERT(credentials->context != nullptr, "SSL context check.");
}

error_stack_t *rs_secure_socket_context_create(const char *ca_file, const char *cert_file,
                                               const char *key_file, const char *crl_file,
                                               security_credentials_t **credentials) {
  *credentials = nullptr;
  // Tested in this order, so with several files missing the first of authority, certificate and
  // key is the one reported. The CRL is optional and a null path skips it.
  const char *files[] = {ca_file, cert_file, key_file};
  for (const char *f : files) {
    error_stack_t *es = check_present(f);
    if (es != nullptr) return es;
  }
  if (crl_file != nullptr) {
    error_stack_t *es = check_present(crl_file);
    if (es != nullptr) return es;
  }
  ERR_clear_error();
  // TLS_method serves both roles, so the same credentials can be used to accept and to connect.
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return failure(kCreating, "SSL CTX");
  error_stack_t *es = configure(ctx, ca_file, cert_file, key_file, crl_file);
  if (es != nullptr) {
    SSL_CTX_free(ctx);
    return es;
  }
  // Allocated after the configuration has succeeded, so the failure path above has just the
  // context to free. The object owns the context from here on.
  auto *c = static_cast<security_credentials_t *>(mem_alloc(sizeof(security_credentials_t)));
  c->magic1 = SECURITY_CREDENTIALS_MAGIC1;
  c->context = ctx;
  c->magic2 = SECURITY_CREDENTIALS_MAGIC2;
  *credentials = c;
  return nullptr;
}

void rs_secure_socket_context_destroy(security_credentials_t *credentials) {
  if (!usable(credentials)) return;
  // This drops one reference. Sessions made by SSL_new hold their own, so secure sockets still
  // open keep working after their credentials are destroyed.
  SSL_CTX_free(credentials->context);
  credentials->context = nullptr;
  credentials->magic1 = SECURITY_CREDENTIALS_MAGIC1_FREED;
  credentials->magic2 = SECURITY_CREDENTIALS_MAGIC2_FREED;
  mem_free(credentials);
}

void rs_secure_socket_check(const secure_socket_t *secure_socket) {
  RS_ASSERT(secure_socket != nullptr, "NULL check.");
  if (secure_socket == nullptr) return;
  RS_ASSERT(secure_socket->magic1 == SECURE_SOCKET_MAGIC1, "Magic1 check.");
  RS_ASSERT(secure_socket->magic2 == SECURE_SOCKET_MAGIC2, "Magic2 check.");
  RS_ASSERT(secure_socket->session != nullptr, "SSL handle check.");
}

// Sorts the result of one SSL call into success, retry or error, and sets *error for the last
// alone. It must follow that call directly, on the same thread, with before_call run ahead of it:
// errno and the error queue are both part of the answer.
secure_socket_outcome_t rs_secure_socket_error(ssl_st *session, int result,
                                               const char *operation, error_stack_t **error) {
  // Saved first, because the calls below may change errno.
  int saved = errno;
  *error = nullptr;
  static const char *const kOperations[] = {"connect", "accept", "shutdown", "read", "write"};
  bool known = false;
  for (const char *o : kOperations) known = known || (operation != nullptr && !strcmp(o, operation));
  // After the assertion the classification still goes on, with "Failed to use the secure socket."
  // as the message.
  if (!known) {
    RS_FAIL("Invalid secure socket operation.");
    operation = "use";
  }
  char text[256];
  switch (SSL_get_error(session, result)) {
    // SSL_ERROR_ZERO_RETURN is the peer's close notify, an orderly end; transfer turns it into a
    // result of 0 bytes.
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
      return SECURE_SOCKET_OUTCOME_SUCCESS;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
      return SECURE_SOCKET_OUTCOME_RETRY;
    case SSL_ERROR_SYSCALL:
      // An interrupted send or receive arrives here, since the BIO sets a retry flag for EAGAIN
      // and EWOULDBLOCK but not for EINTR.
      if (saved == EINTR || saved == EAGAIN || saved == EWOULDBLOCK) return SECURE_SOCKET_OUTCOME_RETRY;
      // While shutting down, a connection that is already gone is as good as a finished one.
      if (!strcmp(operation, "shutdown")) {
        ERR_clear_error();
        return SECURE_SOCKET_OUTCOME_SUCCESS;
      }
      // Without errno the peer closed the connection in mid-record.
      if (saved != 0) {
        snprintf(text, sizeof text, "%s", rs_errno_text(saved));
        ERR_clear_error();
      } else {
        queued_reason(text, sizeof text, "unexpected end of file");
      }
      break;
    case SSL_ERROR_SSL:
      queued_reason(text, sizeof text, "unknown error");
      break;
    case SSL_ERROR_WANT_CONNECT:
      snprintf(text, sizeof text, "want connect");
      break;
    case SSL_ERROR_WANT_ACCEPT:
      snprintf(text, sizeof text, "want accept");
      break;
    default:
      snprintf(text, sizeof text, "unknown error");
      break;
  }
  *error = operation_failure(operation, text);
  return SECURE_SOCKET_OUTCOME_ERROR;
}

namespace {
// One limit per thread, read by rs_secure_socket_create when it starts. It must be set on the
// thread that makes the socket, and stays until it is set again; 0 means no limit.
thread_local uint64_t handshake_limit_ms = 0;
}  // namespace

void rs_secure_socket_set_handshake_limit(uint64_t ms) { handshake_limit_ms = ms; }

// Runs the whole handshake and hands out a socket only after the peer's certificate has been
// verified. On every failure *secure_socket is null and the session is freed, while the descriptor
// stays open and with the caller.
error_stack_t *rs_secure_socket_create(int descriptor, security_credentials_t *credentials,
                                       int role, secure_socket_t **secure_socket) {
  *secure_socket = nullptr;
  if (role != SECURE_SOCKET_ACCEPT && role != SECURE_SOCKET_CONNECT) {
    RS_FAIL("Operation not supported.");
    return es_new(ES_CODE_COMMUNICATION, "Operation not supported.");
  }
  if (!usable(credentials)) return failure(kCreating, "SSL");
  const char *operation = role == SECURE_SOCKET_ACCEPT ? "accept" : "connect";
  ERR_clear_error();
  SSL *ssl = SSL_new(credentials->context);
  if (ssl == nullptr) return failure(kCreating, "SSL");
  if (descriptor < 0 || !attach(ssl, descriptor)) {
    ERR_clear_error();
    SSL_free(ssl);
    return es_new(ES_CODE_COMMUNICATION, kParameters);
  }
  error_stack_t *es = nullptr;
  // The steady clock is not moved by changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  const uint64_t limit_ms = handshake_limit_ms;
  while (es == nullptr && !ms_terminating()) {
    // Looked at between calls, so it needs a non-blocking descriptor to work. As one wait may take
    // 100 ms, a limit of 1000 ms may be reported at about 1100.
    if (limit_ms != 0 && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(limit_ms)) {
      es = operation_failure(operation, "the handshake timed out");
      break;
    }
    before_call();
    int r = role == SECURE_SOCKET_ACCEPT ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) break;
    secure_socket_outcome_t outcome = rs_secure_socket_error(ssl, r, operation, &es);
    // An orderly close by the peer in mid-handshake also counts as success and leaves es null; the
    // test of finished below turns it into a failure.
    if (outcome == SECURE_SOCKET_OUTCOME_SUCCESS) break;
    if (outcome == SECURE_SOCKET_OUTCOME_RETRY) wait_for_descriptor(ssl);
  }
  char reason[256];
  bool finished = SSL_is_init_finished(ssl) != 0;
  if (es == nullptr && !finished) {
    // Stopped by termination, or OpenSSL gave up without an error kind.
    error_stack_t *stop = ms_check_terminate();
    // The last message of the termination error becomes the reason, so stop is freed only after
    // operation_failure has used its text.
    es = operation_failure(operation, stop != nullptr ? es_message(stop, es_count(stop) - 1)
                                                      : "handshake not completed");
    es_free(stop);
  } else if (es == nullptr && !verified(ssl, reason, sizeof reason)) {
    es = es_new(ES_CODE_COMMUNICATION, "Certificate failed verification.");
    es_add(es, "%s", reason);
    // The session itself is complete, so the peer is sent a close notify. An error from that is
    // dropped: the failed verification is what the caller has to see.
    es_free(shutdown_session(ssl));
  } else if (es != nullptr && SSL_get_verify_result(ssl) != X509_V_OK) {
    // The verify result stays X509_V_OK until a check fails, so this names the certificate problem
    // when that broke the handshake and adds nothing to other failures.
    es_add(es, "%s", X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
  }
  if (es != nullptr) {
    SSL_free(ssl);
    return es;
  }
  *secure_socket = wrap(ssl);
  return nullptr;
}

error_stack_t *rs_secure_socket_accept(int descriptor, security_credentials_t *credentials,
                                       secure_socket_t **secure_socket) {
  return rs_secure_socket_create(descriptor, credentials, SECURE_SOCKET_ACCEPT, secure_socket);
}

error_stack_t *rs_secure_socket_connect(int descriptor, security_credentials_t *credentials,
                                        secure_socket_t **secure_socket) {
  return rs_secure_socket_create(descriptor, credentials, SECURE_SOCKET_CONNECT, secure_socket);
}

namespace {

// One SSL_read or SSL_write and its classification.
error_stack_t *transfer(secure_socket_t *s, bool writing, void *buffer, uint64_t n,
                        int64_t *result) {
  *result = SECURE_SOCKET_FAILED;
  if (!usable(s)) return operation_failure(writing ? "write" : "read", "no TLS session");
  // SSL_read and SSL_write take an int, so a length above 2147483647 is refused instead of being
  // cut.
  if (n > INT_MAX) {
    RS_FAIL("Overflow check.");
    return operation_failure(writing ? "write" : "read", "length does not fit in 31 bits");
  }
  // OpenSSL does not define a write of 0 bytes, and a read of 0 would come back as a result to
  // classify, so neither reaches it.
  if (n == 0) {
    *result = 0;
    return nullptr;
  }
  const char *operation = writing ? "write" : "read";
  before_call();
  // A read may return fewer bytes than asked for; *result tells how many.
  int r = writing ? SSL_write(s->session, buffer, static_cast<int>(n))
                  : SSL_read(s->session, buffer, static_cast<int>(n));
  if (r > 0) {
    *result = r;
    return nullptr;
  }
  error_stack_t *es = nullptr;
  switch (rs_secure_socket_error(s->session, r, operation, &es)) {
    // For a read, 0 means that the peer has closed. A request for 0 bytes also gives 0, so a
    // caller looking for the end must ask for at least one.
    case SECURE_SOCKET_OUTCOME_SUCCESS: *result = 0; break;
    // No error is set. A write must be repeated with the same data and length, because OpenSSL may
    // already have part of that record under way.
    case SECURE_SOCKET_OUTCOME_RETRY: *result = SECURE_SOCKET_RETRY; break;
    case SECURE_SOCKET_OUTCOME_ERROR: *result = SECURE_SOCKET_FAILED; break;
  }
  return es;
}

}  // namespace

error_stack_t *rs_secure_socket_write(secure_socket_t *secure_socket, const void *data,
                                      uint64_t n, int64_t *result) {
  // The cast serves the shared signature; SSL_write does not change the data.
  return transfer(secure_socket, true, const_cast<void *>(data), n, result);
}

error_stack_t *rs_secure_socket_read(secure_socket_t *secure_socket, void *buffer, uint64_t n,
                                     int64_t *result) {
  return transfer(secure_socket, false, buffer, n, result);
}

// The object stays allocated and still has to be destroyed.
error_stack_t *rs_secure_socket_shutdown(secure_socket_t *secure_socket) {
  if (!usable(secure_socket)) return nullptr;
  return shutdown_session(secure_socket->session);
}

// Shuts the session down first, which ends at once if both close notifies were already exchanged.
// The object is gone even when an error is returned, and the descriptor remains the caller's to
// close.
error_stack_t *rs_secure_socket_destroy(secure_socket_t *secure_socket) {
  if (!usable(secure_socket)) return nullptr;
  error_stack_t *es = shutdown_session(secure_socket->session);
  SSL_free(secure_socket->session);
  secure_socket->session = nullptr;
  secure_socket->magic1 = SECURE_SOCKET_MAGIC1_FREED;
  secure_socket->magic2 = SECURE_SOCKET_MAGIC2_FREED;
  mem_free(secure_socket);
  return es;
}

unsigned long rs_secure_socket_thread_id(void) {
  return static_cast<unsigned long>(pthread_self());
}

void rs_secure_socket_locking(int mode, int n, const char *, int) {
  // A 32-bit copy, matching the key size given to mutex_space_create.
  uint32_t key = static_cast<uint32_t>(n);
  // Without a mutex space, before the set-up or after rs_secure_socket_finalise, the callback does
  // nothing.
  if (g_space == nullptr) return;
  // The other mode bits, which tell reading from writing, are ignored: each lock is taken
  // exclusively.
  if (mode & CRYPTO_LOCK) {
    mutex_space_lock(g_space, MUTEX_SHARED_EXCLUSIVE, &key);
  } else {
    mutex_space_unlock(g_space, MUTEX_SHARED_EXCLUSIVE, &key);
  }
}

mutex_space_t *rs_secure_socket_mutex_space(void) { return g_space; }

bool rs_secure_socket_initialise(void) {
  // A repeated set-up keeps the existing mutex space and still reports true.
  if (g_space != nullptr) {
    RS_FAIL("rs_secure_socket_initialise() called twice without finalising.");
    return true;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
  int locks = CRYPTO_num_locks();
  // Must exist before the callback is registered below, since the callback locks in it. At least
  // one lock is asked for, even if OpenSSL reports 0.
  g_space = mutex_space_create("secure socket", sizeof(uint32_t),
                               static_cast<uint64_t>(locks > 0 ? locks : 1), MUTEX_LEVEL_PACKAGE,
                               MUTEX_SPACE_PLAIN);
  RS_ASSERT(g_space != nullptr, "Failed to initialise secure socket global mutex space.");
  // The linked OpenSSL locks for itself; these take effect only with a
  // series that still asks for callbacks.
  CRYPTO_set_id_callback(rs_secure_socket_thread_id);
  CRYPTO_set_locking_callback(rs_secure_socket_locking);
  return true;
}

void rs_secure_socket_finalise(void) {
  // Releases what OpenSSL holds for the calling thread; other threads have to call
  // rs_secure_socket_thread_cleanup themselves before they end.
  rs_secure_socket_thread_cleanup();
  // Engines, error strings and extra data are released by the linked
  // OpenSSL itself at exit; its configuration stays loaded so that
  // credentials made after a new set-up still see the system settings.
  ERR_free_strings();
  CRYPTO_cleanup_all_ex_data();
  CRYPTO_set_locking_callback(nullptr);
  // The callback is taken out and g_space cleared before the space is destroyed, so that a late
  // callback finds null and not a destroyed space.
  mutex_space_t *space = g_space;
  g_space = nullptr;
  if (space != nullptr) mutex_space_destroy(space);
}

void rs_secure_socket_thread_cleanup(void) { OPENSSL_thread_stop(); }
