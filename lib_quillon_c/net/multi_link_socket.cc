// Multi-link socket: the mode checks and the dispatch to the TCP socket or
// the SML bundle.
#include "lib_quillon_c/net/multi_link_socket.h"

#include <cerrno>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sock_sys.h"
#include "lib_quillon_c/net/rs_socket.h"

namespace {

// Gives callers one set of socket calls that runs over either a single TCP socket or an SML
// bundle. A record starts plain, from listen, connect or accept, and rs_multilink_enable_sml can
// later replace its socket by a bundle. Public calls that take a record first run usable with the
// mode bits they accept, then pick the branch through plain or bundled. Those checks rest on the
// mode, socket and bundle fields agreeing, so code that changes one must change the others before
// the next call.
constexpr uint32_t kConnectedModes =
    MULTILINK_LISTEN | MULTILINK_ACCEPTED | MULTILINK_CLIENT | MULTILINK_SML_ENABLED;
// The TLS calls and the destroy also accept a released record, which has no socket; the I/O calls
// refuse it because 0x20 lies outside kConnectedModes (0x17).
constexpr uint32_t kTlsModes = kConnectedModes | MULTILINK_SOCKET_RELEASED;
constexpr uint32_t kAnyMode = kTlsModes;

// The record check; false when the object must not be touched further (an
// installed assertion handler may return).
bool usable(const multi_link_socket_t *ml, uint32_t allowed) {
  // A null or wrongly stamped record returns at once, since its other fields would mean nothing.
  // The checks further down only clear ok, so several mismatches can be reported in one call.
  if (ml == nullptr) {
    RS_FAIL("Multilink object is NULL");
    return false;
  }
  if (ml->magic1 != MULTILINK_MAGIC1) {
    RS_FAIL("Invalid multilink magic number 1");
    return false;
  }
  if (ml->magic2 != MULTILINK_MAGIC2) {
    RS_FAIL("Invalid multilink magic number 2");
    return false;
  }
  bool ok = true;
  // A bit outside allowed is an error. An accepted record with SML on has mode 0x12, so a call
  // that allows just MULTILINK_LISTEN (0x01) is left with 0x12 and refuses it.
  if ((ml->mode & ~allowed) != 0) {
    RS_FAIL("Invalid mode flag(s) for this operation");
    ok = false;
  }
  bool enabled = (ml->mode & MULTILINK_SML_ENABLED) != 0;
  if (enabled != (ml->bundle != nullptr)) {
    RS_FAIL("ENABLED flag / SML object mismatch");
    ok = false;
  }
  // A socket must be there exactly when neither SML nor a release has taken it. Where a call
  // allows neither flag, as accept does, a true result therefore also proves that ml->socket is
  // set.
  bool socket_expected = (ml->mode & (MULTILINK_SML_ENABLED | MULTILINK_SOCKET_RELEASED)) == 0;
  if (socket_expected != (ml->socket != nullptr)) {
    RS_FAIL("ENABLED flag / socket state mismatch");
    ok = false;
  }
  return ok;
}

bool plain(const multi_link_socket_t *ml) { return ml->bundle == nullptr && ml->socket != nullptr; }
bool bundled(const multi_link_socket_t *ml) { return ml->bundle != nullptr && ml->sml != nullptr; }

multi_link_socket_t *wrap(rs_socket_t *socket, uint32_t mode, rs_sml_t *sml,
                          const hash_table_t *options) {
  multi_link_socket_t *ml = (multi_link_socket_t *)mem_calloc(sizeof(multi_link_socket_t));
  ml->magic1 = MULTILINK_MAGIC1;
  ml->socket = socket;
  // The options are duplicated because rs_multilink_enable_sml needs them later, when the caller's
  // table may be gone; rs_multilink_destroy frees the copy. sml is only borrowed and is not freed
  // with the record.
  ml->socket_options = options != nullptr ? hash_table_dup(options) : nullptr;
  ml->mode = mode;
  ml->sml = sml;
  ml->bundle = nullptr;
  ml->magic2 = MULTILINK_MAGIC2;
  return ml;
}

// The assertion of the TLS operations on an SML bundle; false when refused.
bool tls_allowed(const multi_link_socket_t *ml) {
  if (ml->mode & MULTILINK_SML_ENABLED) {
    RS_FAIL("TLS is not supported when Multilink is in operation.");
    return false;
  }
  return ml->socket != nullptr;
}

error_stack_t *tls_refused(void) {
  return es_new(ES_CODE_COMMUNICATION, "TLS is not supported when Multilink is in operation.");
}

// TLS starts once: a second handshake would run inside the first session
// and lose it.
error_stack_t *start_tls(multi_link_socket_t *ml, security_credentials_t *credentials,
                         bool client) {
  if (!usable(ml, kTlsModes)) return es_new(ES_CODE_EINVAL, "Invalid multi-link socket.");
  if (!tls_allowed(ml)) return tls_refused();
  if (rs_socket_is_secure(ml->socket))
    return es_new(ES_CODE_COMMUNICATION, "TLS is already running on the socket.");
  return client ? rs_socket_secure_client(ml->socket, credentials)
                : rs_socket_secure_server(ml->socket, credentials);
}

}  // namespace

void rs_multilink_check(const multi_link_socket_t *ml, uint32_t allowed) { usable(ml, allowed); }

error_stack_t *rs_multilink_listen(const char *host, uint32_t port, uint32_t queue_length,
                                   uint64_t value, uint32_t option_flags, rs_sml_t *sml,
                                   multi_link_socket_t **ml) {
  *ml = nullptr;
  rs_socket_t *socket = nullptr;
  error_stack_t *error = rs_socket_server(host, port, queue_length, value, option_flags, &socket);
  if (error != nullptr) return error;
  *ml = wrap(socket, MULTILINK_LISTEN, sml, nullptr);
  return nullptr;
}

error_stack_t *rs_multilink_connect(const char *host, uint32_t port, uint64_t value,
                                    uint32_t option_flags, rs_sml_t *sml,
                                    const hash_table_t *socket_options, multi_link_socket_t **ml) {
  *ml = nullptr;
  rs_socket_t *socket = nullptr;
  error_stack_t *error = rs_socket_client(host, port, value, option_flags, socket_options, &socket);
  if (error != nullptr) return error;
  *ml = wrap(socket, MULTILINK_CLIENT, sml, socket_options);
  return nullptr;
}

error_stack_t *rs_multilink_accept(multi_link_socket_t *listener, uint64_t value,
                                   uint32_t option_flags, multi_link_socket_t **ml) {
  *ml = nullptr;
  // Only a listening record passes. The new record inherits the listener's SML instance but gets
  // no socket options, so a bundle made from it later is created without them.
  if (!usable(listener, MULTILINK_LISTEN))
    return es_new(ES_CODE_EINVAL, "Invalid multi-link socket.");
  rs_socket_t *socket = nullptr;
  error_stack_t *error = rs_socket_accept(listener->socket, value, option_flags, &socket);
  if (error != nullptr) return error;
  *ml = wrap(socket, MULTILINK_ACCEPTED, listener->sml, nullptr);
  return nullptr;
}

void rs_multilink_destroy(multi_link_socket_t *ml) {
  if (!usable(ml, kAnyMode)) return;
  // At most one of the next two steps does any work: enabling SML hands the socket to the bundle
  // and clears ml->socket, so it is not closed a second time here.
  if (ml->socket != nullptr) rs_socket_close(ml->socket);
  if (bundled(ml)) rs_sml_bundle_destroy(ml->sml, ml->bundle);
  ml->bundle = nullptr;
  if (ml->socket_options != nullptr) hash_table_free(ml->socket_options);
  ml->socket = nullptr;
  ml->socket_options = nullptr;
  ml->magic1 = MULTILINK_MAGIC1_DEAD;
  ml->magic2 = MULTILINK_MAGIC2_DEAD;
  mem_free(ml);
}

int64_t rs_multilink_read(multi_link_socket_t *ml, void *buffer, int64_t n) {
  if (!usable(ml, kConnectedModes)) return -1;
  if (n < 0) {
    RS_FAIL("Length is negative.");
    return -1;
  }
  if (bundled(ml)) {
    int64_t got = rs_sml_read(ml->sml, ml->bundle, buffer, n);
    // A result of -1 promises a reason in errno, so a failed bundle read is given one here; 0 and
    // -2 pass through with errno untouched.
    if (got == -1) rs_sock_set_reason(ECONNRESET);
    return got;
  }
  if (!plain(ml)) {
    rs_sock_set_reason(EOPNOTSUPP);
    return -1;
  }
  return rs_socket_read(ml->socket, buffer, n);
}

error_stack_t *rs_multilink_write(multi_link_socket_t *ml, const void *data, int64_t n,
                                  int64_t *written) {
  *written = -1;
  if (!usable(ml, kConnectedModes)) return es_new(ES_CODE_EINVAL, "Invalid multi-link socket.");
  if (n < 0) {
    RS_FAIL("Length is negative.");
    return es_new(ES_CODE_EINVAL, "Length is negative.");
  }
  if (bundled(ml)) {
    *written = rs_sml_write(ml->sml, ml->bundle, data, n);
    // A failed bundle write is told through *written and errno while the returned error stays
    // null, so a caller must test both.
    if (*written == -1) rs_sock_set_reason(ECONNRESET);
    return nullptr;
  }
  if (!plain(ml)) return es_new(ES_CODE_EINVAL, "Invalid multi-link socket.");
  bool writable = false;
  // The wait is short and bounded, and a socket that is still not writable gives 0 bytes with no
  // error. The caller sees no progress and can check its own time limit before it tries again.
  error_stack_t *error = rs_socket_write_poll(ml->socket, MULTILINK_WRITE_WAIT_US, &writable);
  if (error != nullptr) return error;
  *written = writable ? rs_socket_write(ml->socket, data, n) : 0;
  return nullptr;
}

error_stack_t *rs_multilink_read_poll(multi_link_socket_t *ml, uint64_t timeout_us, bool *ready) {
  *ready = false;
  if (!usable(ml, kConnectedModes)) return es_new(ES_CODE_EINVAL, "Invalid multi-link socket.");
  if (bundled(ml)) return rs_sml_read_poll(ml->sml, ml->bundle, timeout_us, ready);
  if (!plain(ml)) return es_new(ES_CODE_EINVAL, "Invalid multi-link socket.");
  return rs_socket_read_poll(ml->socket, (int64_t)timeout_us, ready);
}

bool rs_multilink_shutdown(multi_link_socket_t *ml, int how) {
  if (!usable(ml, kConnectedModes)) return false;
  if (how < 0 || how > 2) {
    RS_FAIL("Unknown shutdown mode.");
    return false;
  }
  if (bundled(ml)) return rs_sml_shutdown(ml->sml, ml->bundle, (uint32_t)how);
  if (!plain(ml)) return false;
  return rs_socket_shutdown(ml->socket, (uint32_t)how);
}

rs_socket_addr_t *rs_multilink_local_addr(multi_link_socket_t *ml) {
  if (!usable(ml, kConnectedModes)) return nullptr;
  if (bundled(ml)) return rs_sml_get_local_socket_addr(ml->sml, ml->bundle);
  return plain(ml) ? rs_socket_local_addr(ml->socket) : nullptr;
}

rs_socket_addr_t *rs_multilink_remote_addr(multi_link_socket_t *ml) {
  if (!usable(ml, kConnectedModes)) return nullptr;
  if (bundled(ml)) return rs_sml_get_remote_socket_addr(ml->sml, ml->bundle);
  return plain(ml) ? rs_socket_remote_addr(ml->socket) : nullptr;
}

void rs_multilink_kill(multi_link_socket_t *ml) {
  // A plain socket has no strands to kill.
  if (usable(ml, kConnectedModes) && bundled(ml)) rs_sml_bundle_kill(ml->sml, ml->bundle);
}

error_stack_t *rs_multilink_secure_client(multi_link_socket_t *ml,
                                          security_credentials_t *credentials) {
  return start_tls(ml, credentials, true);
}

error_stack_t *rs_multilink_secure_server(multi_link_socket_t *ml,
                                          security_credentials_t *credentials) {
  return start_tls(ml, credentials, false);
}

error_stack_t *rs_multilink_end_tls(multi_link_socket_t *ml) {
  if (!usable(ml, kTlsModes)) return es_new(ES_CODE_EINVAL, "Invalid multi-link socket.");
  if (!tls_allowed(ml)) return tls_refused();
  rs_socket_end_tls(ml->socket);
  return nullptr;
}

bool rs_multilink_is_secure(multi_link_socket_t *ml) {
  if (!usable(ml, kTlsModes)) return false;
  if (ml->mode & MULTILINK_SML_ENABLED) return false;
  return ml->socket != nullptr && rs_socket_is_secure(ml->socket);
}

bool rs_multilink_sml_wanted(multi_link_socket_t *ml) {
  if (!usable(ml, kConnectedModes) || ml->sml == nullptr || !plain(ml)) return false;
  rs_socket_addr_t *local = rs_socket_local_addr(ml->socket);
  const sml_interface_t *found = rs_sml_lookup_interface(ml->sml, local);
  if (found == nullptr) return false;
  if (found->multiplier != 0) return true;
  if (ml->sml->interfaces != nullptr && ml->sml->interfaces->size() > 1) return true;
  const sml_link_config_t *config = rs_sml_lookup_config(ml->sml, local);
  // A lone interface with multiplier 0 still wants SML when its link has a limit, for example
  // rx_limit 5000 and tx_limit 0. With both limits 0, or no configuration found, the plain socket
  // is enough.
  return config != nullptr && (config->rx_limit != 0 || config->tx_limit != 0);
}

error_stack_t *rs_multilink_enable_sml(multi_link_socket_t *ml) {
  if (!usable(ml, kConnectedModes)) return es_new(ES_CODE_EINVAL, "Invalid multi-link socket.");
  // usable has let 0x12 and 0x14 through, so this exact comparison is what stops a second
  // enabling, and a listener too.
  if (ml->mode != MULTILINK_ACCEPTED && ml->mode != MULTILINK_CLIENT) {
    RS_FAIL("Invalid multi-link socket mode");
    return es_new(ES_CODE_EINVAL, "Invalid multi-link socket mode");
  }
  if (ml->sml == nullptr) return es_new(ES_CODE_COMMUNICATION, "No SML instance for the connection.");
  sml_bundle_t *bundle = nullptr;
  // The mode tells which end of the connection this is, and the two ends build their bundles
  // differently: just the client passes socket options on.
  bool made = ml->mode == MULTILINK_ACCEPTED
                  ? rs_sml_create_accepted(ml->sml, ml->socket, &bundle)
                  : rs_sml_create_client(ml->sml, ml->socket, ml->socket_options, &bundle);
  // On failure the plain socket stays in use.
  if (!made) return es_new(ES_CODE_COMMUNICATION, "The SML bundle could not be set up.");
  // These three fields change together, and only after success. With the flag set but the socket
  // still there, the next usable would fail, and the destroy must not close a socket that the
  // bundle has taken over.
  ml->bundle = bundle;
  ml->socket = nullptr;
  ml->mode |= MULTILINK_SML_ENABLED;
  return nullptr;
}

namespace {

// Both public checks go through the one parser, link text before interface text; swapping the
// arguments would test a text against the wrong grammar. A null text never gets here and counts as
// valid.
error_stack_t *check_sml_text(const char *link_text, const char *interface_text) {
  return rs_sml_parse_config(nullptr, nullptr, link_text, interface_text);
}

}  // namespace

error_stack_t *rs_sml_check_interface_text(const char *text) {
  return text == nullptr ? nullptr : check_sml_text("", text);
}

error_stack_t *rs_sml_check_config_text(const char *text) {
  return text == nullptr ? nullptr : check_sml_text(text, "");
}
