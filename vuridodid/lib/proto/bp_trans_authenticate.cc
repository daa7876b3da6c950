// bp_trans_authenticate: security methods and the Authenticate exchange.
#include "vuridodid/lib/proto/bp_trans_authenticate.h"

#include <strings.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/crypt/cryptmisc.h"
#include "lib_quillon_c/crypt/encrypt.h"
#include "lib_quillon_c/crypt/rs_pad_text.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/user.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/proto/bp_trans.h"

namespace {

const char kServerWord[] = "server";
// Shared by the challenge and System halves. It is a format taking the method name, so it goes
// straight to es_add as the format and not through refused, which adds its text literally.
const char kRequiresPassword[] =
    "The server uses the %s security method, which requires\na password. However, you did not "
    "provide a password, so the\ncommunication failed.";
const char kIncorrectResponse[] = "The server returned an incorrect response in %s.";

// One challenge-response method: its hash, widths, cipher and texts.
struct method_t {
  // The method's security code. It also gives the name used in messages, through
  // bp_security_method_name.
  uint32_t code;
  bool sha256;
  // The cipher runs over n + w bytes with no padding added here, so the sum has to be a whole
  // number of cipher blocks. DES3 has 20 + 20 = 40, five blocks of 8; AES128 has 28 + 20 = 48,
  // three of 16; AES256 has 32 + 32 = 64, four of 16. Raising either width also means checking the
  // fixed 32 and 64 byte buffers in both halves.
  uint32_t w, n;           // digest and nonce widths
  encrypt_function_t cipher;
  // The value 24 doubles as the mark of the DES3 form: key_form adds the pad text when it sees it.
  uint32_t key_length;     // 24 (V + pad text), 16 or 32
  // Rounds the digest A up to whole cipher blocks. DES3 fills 20 bytes to 24 with the pad text,
  // AES128 fills 20 to 32 with zeros, and a 32-byte digest needs nothing. Both halves must use the
  // same length, since the server reads exactly this many bytes.
  uint32_t chan4_length;   // A padded
  // False for the methods that authenticate in the same way but leave the traffic after the
  // exchange unenciphered.
  bool encipher_link;
  const char *xhx, *xhx_comma, *hp;  // the server's log words
  const char *link_cipher;
  uint32_t link_level;
  // Indexed by the R_ rows below and filled by make from one of the three tables.
  const char *refs[8];     // client references by error row
};

// Error rows of the client's table.
enum { R_EMPTY, R_BYE2, R_OTHER2, R_LEN3, R_ECHO, R_SPOOF, R_BYE4, R_OTHER4 };

// The entries stand in the order of the R_ rows. A new row must go into the enum, into all three
// tables and into the array size together, because make copies the tables whole.
const char *const kDesRefs[8] = {"2A8835EE", "63EB9FCF", "CA0BB701", "3C75D7F4",
                                 "C8808958", "FCF4AE5B", "A9546F39", "79C6F671"};
const char *const kAesRefs[8] = {"77468D7D", "AD286E52", "50C8C140", "CC9829D4",
                                 "7FB5A33D", "BA543092", "54502071", "44C83DE9"};
const char *const kSha256Refs[8] = {"AFCF5D0", "3B8C2E19", "D3F70C8E", "B8C7A8AC",
                                    "B2E77352", "F7AD2B56", "F548076D", "B2D58CC7"};

// Builds the parameters by value. Two codes can share one set and differ only in encipher_link,
// which is worked out from the code itself. The refs start empty in each initializer and are
// copied in afterwards.
method_t make(uint32_t code) {
  method_t m = {};
  m.code = code;
  switch (code) {
    case BP_SECURITY_SHA_DES:
      m = {code, false, 20, 20, ef_des3cbc, 24, 24, true, "DES3(X;H(X))", "DES3(X,H(X))",
           "DES3(H(P))", "DES3-CBC", LOG_LEVEL_SEVERE, {}};
      memcpy(m.refs, kDesRefs, sizeof m.refs);
      break;
    case BP_SECURITY_SHA_AES:
    case BP_SECURITY_SHA_NONE:
      m = {code, false, 20, 28, ef_aes128cbc, 16, 32, code == BP_SECURITY_SHA_AES, "AES(X;H(X))",
           "AES(X,H(X))", "AES(H(P))", "AES-CBC", LOG_LEVEL_INFORMATION, {}};
      memcpy(m.refs, kAesRefs, sizeof m.refs);
      break;
    // Takes every code not named above, so callers must have dealt with None, System and TLS
    // before they get here. Both server and client do so in their own switch.
    default:
      m = {code, true, 32, 32, ef_aes256cbc, 32, 32, code == BP_SECURITY_SHA256_AES256,
           "AES256(X;H(X))", "AES256(X,H(X))", "AES256(H(P))", "AES256-CBC",
           LOG_LEVEL_INFORMATION, {}};
      memcpy(m.refs, kSha256Refs, sizeof m.refs);
      break;
  }
  return m;
}

// One pass of the method's hash; out receives m.w bytes. Two passes over a password give the
// verifier V, which is how the client arrives at the value the server has stored.
void hash(const method_t &m, const void *data, uint64_t length, uint8_t *out) {
  if (m.sha256) {
    cryptmisc_iterate_sha256(data, length, 1, out);
  } else {
    cryptmisc_iterate_sha1(data, length, 1, out);
  }
}

// The key form of a digest: V followed by the pad text for DES3, its
// first 16 bytes for AES128, the whole value for AES256.
void key_form(const method_t &m, const uint8_t *digest, uint8_t *key) {
  // Takes the smaller of the two widths: 20 of 20 bytes for DES3, leaving room for the pad text at
  // offset 20, 16 of 20 for AES128 and 32 of 32 for AES256.
  memcpy(key, digest, m.key_length < m.w ? m.key_length : m.w);
  if (m.key_length == 24) memcpy(key + 20, RS_PAD_TEXT, RS_PAD_TEXT_LENGTH);
}

// S = H(V, X, Y).
void session_digest(const method_t &m, const uint8_t *v, const uint8_t *x, const uint8_t *y,
                    uint8_t *s) {
  // Sized for the widest method: 32 bytes of V and two 32-byte nonces make 96. AES128 uses 20 + 28
  // + 28 = 76 of them.
  uint8_t joined[32 * 3];
  memcpy(joined, v, m.w);
  memcpy(joined + m.w, x, m.n);
  memcpy(joined + m.w + m.n, y, m.n);
  hash(m, joined, m.w + 2 * m.n, s);
}

// E_K(nonce, H(nonce)) into block (n + w bytes).
void sealed_nonce(const method_t &m, const uint8_t *key, const uint8_t *nonce, uint8_t *block) {
  // The hash is laid right behind the nonce and both are enciphered as one run, so a receiver with
  // another key finds a hash that does not fit its nonce.
  memcpy(block, nonce, m.n);
  hash(m, nonce, m.n, block + m.n);
  encrypt_buffer(m.cipher, ENCRYPT_ENCRYPT, key, m.key_length, block, m.n + m.w);
}

// Deciphers a sealed nonce in place; true when its hash is right.
bool open_nonce(const method_t &m, const uint8_t *key, uint8_t *block) {
  // The block is overwritten whatever the result. Callers read the nonce from its first n bytes
  // even when this returns false, in order to compare it with their own.
  encrypt_buffer(m.cipher, ENCRYPT_DECRYPT, key, m.key_length, block, m.n + m.w);
  uint8_t h[32];
  hash(m, block, m.n, h);
  return memcmp(h, block + m.n, m.w) == 0;
}

// Makes a two-entry stack, reference first and explanation second. The text is passed as an
// argument to "%s", so a percent sign in it would be printed as it stands. The caller owns the
// stack.
error_stack_t *refused(int32_t code, const char *reference, const char *text) {
  error_stack_t *e = es_new(code, "Internal reference #%s.", reference);
  es_add(e, "%s", text);
  return e;
}

// Atomic because it is shared by the whole process, while transactions may run on several threads
// and bp_trans_authenticate_set_nonce_source can swap it at any moment.
std::atomic<bp_nonce_source_t> g_nonce_source{encrypt_random_fill_strict};

// The nonces must be unpredictable: no seeded fallback.
error_stack_t *nonce(void *buffer, uint64_t length) {
  // When the source reports failure the buffer must not be used. Each caller then says Bye and
  // gives up the exchange.
  if (g_nonce_source.load()(buffer, length)) return nullptr;
  return es_new(ES_CODE_VD_NET_CREDENTIAL,
                "The system's random number generator failed; no nonce for authentication.");
}

// Refuses on the channel where the peer is waiting for its OK or Bye, then ends this side's
// sending. It does not call tr_end, so the caller still has to return a failure.
void bye(transact_t *tr, uint32_t channel) {
  bp_trans_write_text(tr, channel, "Bye");
  tr_send_eot(tr);
}

// The pointer is volatile so that the compiler keeps the stores, even though the buffer is not
// read again before it goes out of scope.
void wipe(volatile uint8_t *p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) p[i] = 0;
}

// ---- client halves ----------------------------------------------------------------------

error_stack_t *auth_client_challenge(transact_t *tr, const bp_credential_t *credential,
                                     const method_t &m) {
  // An empty password is refused before OK is sent, so nothing derived from it ever goes out.
  const char *password = bp_credential_get_password(credential);
  const char *name = bp_security_method_name(m.code);
  if (*password == 0) {
    bye(tr, 1);
    error_stack_t *e = es_new(ES_CODE_VD_NET_CREDENTIAL, "Internal reference #%s.", m.refs[R_EMPTY]);
    es_add(e, kRequiresPassword, name);
    return e;
  }
  // The arrays fit the widest method, and each step uses only the first m.w or m.n bytes. The
  // block serves twice: first for the sealed X going out, then for the sealed Y coming in.
  uint8_t x[32], a[32], v[32], k1[32], block[64], y[32], s[32], k2[32], chan4[32];
  error_stack_t *e = nonce(x, m.n);
  if (e != nullptr) {
    bye(tr, 1);
    return e;
  }
  bp_trans_write_text(tr, 1, "OK");
  // a is A = H(P) and v is V = H(A). The server keeps only V, so both sides can form k1 from V,
  // while A itself is proved later on channel 4.
  hash(m, password, strlen(password), a);
  hash(m, a, m.w, v);
  key_form(m, v, k1);
  sealed_nonce(m, k1, x, block);
  tr_write_bytes_eoc(tr, 2, block, m.n + m.w);
  char answer[BP_TRANS_TEXT_MAX + 1];
  // The server answers on the channel that carried the block: OK if it could open X, Bye if its
  // verifier gives another key or it stopped for a reason of its own.
  bp_trans_read_text(tr, 2, answer, sizeof answer);
  if (strcmp(answer, "Bye") == 0)
    return refused(ES_CODE_VD_NET_CREDENTIAL, m.refs[R_BYE2],
                   "The server identified the password you provided as incorrect.\n(Note: The "
                   "password was not disclosed to the server).");
  if (strcmp(answer, "OK") != 0) {
    e = es_new(ES_CODE_VD_NETWORK, "Internal reference #%s.", m.refs[R_OTHER2]);
    es_add(e, kIncorrectResponse, "Auth.Chan2");
    return e;
  }
  // A block of any other length is refused before it is deciphered, since open_nonce works on
  // exactly n + w bytes.
  if (!bp_trans_read_exact(tr, 3, block, m.n + m.w)) {
    e = es_new(ES_CODE_VD_NETWORK, "Internal reference #%s.", m.refs[R_LEN3]);
    es_add(e, kIncorrectResponse, "Auth.Chan3");
    return e;
  }
  // The result is held back until the echo test below has run, because that test needs the
  // deciphered nonce whatever the hash says.
  bool proved = open_nonce(m, k1, block);
  memcpy(y, block, m.n);
  // Both directions use the same key k1, so a peer that merely sent the client's own block back
  // would pass the hash test without knowing the password. Only a Y different from X shows that
  // the peer sealed something itself, and so this test comes first.
  if (memcmp(y, x, m.n) == 0) {
    bye(tr, 3);
    return refused(ES_CODE_VD_NETWORK, m.refs[R_ECHO],
                   "The server returned a random number identical to that provided\nby this "
                   "client. This suggests that the server is a spoof server\nthat is attempting "
                   "a replay attack.\n(Note: The password was not disclosed to the server during "
                   "all this).");
  }
  if (!proved) {
    bye(tr, 3);
    return refused(ES_CODE_VD_NETWORK, m.refs[R_SPOOF],
                   "The server could not prove that it was configured using the password\nyou "
                   "provided, despite its claim of having just authenticated your\npassword. In "
                   "theory, this means that the server to which you connected\ncould be a spoof "
                   "server. Consequently, the connection was aborted.\n(Note: The password was "
                   "not disclosed to the server during all this).");
  }
  bp_trans_write_text(tr, 3, "OK");
  // The server forms the same S from its stored verifier and the two nonces. V, X, Y must be
  // joined in this order on both sides, or the keys for channel 4 and the link would differ.
  session_digest(m, v, x, y, s);
  key_form(m, s, k2);
  // With AES128 the digest fills 20 of 32 bytes. The other 12 are enciphered and sent too, so they
  // must be set here or leftover stack contents would go out.
  memset(chan4, 0, sizeof chan4);
  memcpy(chan4, a, m.w);
  if (m.chan4_length == 24) memcpy(chan4 + 20, RS_PAD_TEXT, RS_PAD_TEXT_LENGTH);
  encrypt_buffer(m.cipher, ENCRYPT_ENCRYPT, k2, m.key_length, chan4, m.chan4_length);
  // The server deciphers this with its own k2 and checks that H(A) equals the stored V.
  tr_write_bytes_eoc(tr, 4, chan4, m.chan4_length);
  wipe(a, sizeof a);
  bp_trans_read_text(tr, 4, answer, sizeof answer);
  if (strcmp(answer, "OK") != 0) {
    if (strcmp(answer, "Bye") == 0)
      return refused(ES_CODE_VD_NETWORK, m.refs[R_BYE4],
                     "The server rejected the hashed password in Auth.Chan4.\nThis implies an "
                     "error in the client or server software.\n(Note: The password was not "
                     "disclosed to the server).");
    e = es_new(ES_CODE_VD_NETWORK, "Internal reference #%s.", m.refs[R_OTHER4]);
    es_add(e, kIncorrectResponse, "Auth.Chan4");
    return e;
  }
  // This side waits for the peer's EOT first and then sends its own, while the server's challenge
  // half sends first. If both waited first, neither would go on.
  tr_receive_until_eot(tr);
  tr_send_eot(tr);
  // Comes after both EOTs, so everything up to here travelled plain in both directions and the two
  // ends change over at the same point. The server half switches at the matching place.
  if (m.encipher_link) tr_encrypt(tr, m.cipher, k2, m.key_length);
  wipe(k2, sizeof k2);
  tr_end(tr);
  return nullptr;
}

error_stack_t *auth_client_none(transact_t *tr, const bp_credential_t *credential) {
  // A password given for a method that does not use one is treated as a mistake by the caller, and
  // the connection is refused rather than continued unprotected.
  if (*bp_credential_get_password(credential) != 0) {
    bye(tr, 1);
    return refused(ES_CODE_VD_NET_CREDENTIAL, "C802D089",
                   "You provided a password, but the server is using the None security\nmethod "
                   "and does not perform any authentication or channel encryption.\nAborting, in "
                   "case you were relying on getting a secure connection.\nTo connect to this "
                   "server, do not provide a password.");
  }
  bp_trans_write_text(tr, 1, "OK");
  // The server also waits for the other side's EOT first: ours goes out
  // before we wait for its.
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  tr_end(tr);
  return nullptr;
}

// K = SHA-1(Z, X) followed by the pad text.
void system_key(const uint8_t *z, const uint8_t *x, uint8_t *k) {
  // Z comes from the client and X from the server, 20 bytes each. Both halves call this function,
  // which keeps the joining order the same on both sides.
  uint8_t joined[40];
  memcpy(joined, z, 20);
  memcpy(joined + 20, x, 20);
  cryptmisc_iterate_sha1(joined, 40, 1, k);
  memcpy(k + 20, RS_PAD_TEXT, RS_PAD_TEXT_LENGTH);
}

error_stack_t *auth_client_system(transact_t *tr, const bp_credential_t *credential) {
  const char *password = bp_credential_get_password(credential);
  if (*password == 0) {
    bye(tr, 1);
    error_stack_t *e = es_new(ES_CODE_VD_NET_CREDENTIAL, "Internal reference #64BD0A48.");
    es_add(e, kRequiresPassword, "System");
    return e;
  }
  uint8_t z[20], x[20], k[24], block[128];
  error_stack_t *e = nonce(z, sizeof z);
  if (e != nullptr) {
    bye(tr, 1);
    return e;
  }
  bp_trans_write_text(tr, 1, "OK");
  // Z goes out before X is awaited. The server likewise writes X before it reads Z, so both can
  // share channel 2 without waiting on each other.
  tr_write_bytes_eoc(tr, 2, z, sizeof z);
  if (!bp_trans_read_exact(tr, 2, x, sizeof x)) {
    e = es_new(ES_CODE_VD_NETWORK, "Internal reference #01510820.");
    es_add(e, kIncorrectResponse, "System:Auth.Chan2");
    return e;
  }
  system_key(z, x, k);
  size_t length = strlen(password);
  // One byte must stay free for the terminating zero the server looks for: 127 characters fit in
  // the 128-byte block, 128 do not.
  if (length >= sizeof block) return es_new(ES_CODE_VD_NET_CREDENTIAL, "The password is too long.");
  // The zeros end the password and fill the rest of the block. Since all 128 bytes are sent, the
  // length on the wire does not show the length of the password.
  memset(block, 0, sizeof block);
  memcpy(block, password, length);
  encrypt_buffer(ef_des3cbc, ENCRYPT_ENCRYPT, k, sizeof k, block, sizeof block);
  tr_write_bytes_eoc(tr, 3, block, sizeof block);
  char answer[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, 3, answer, sizeof answer);
  if (strcmp(answer, "Bye") == 0)
    return refused(ES_CODE_VD_NET_CREDENTIAL, "CB6C25E5",
                   "The server identified the password you provided as incorrect.\n(Note: The "
                   "password was disclosed to the server).");
  if (strcmp(answer, "OK") != 0) {
    e = es_new(ES_CODE_VD_NETWORK, "Internal reference #23CD6FDF.");
    es_add(e, kIncorrectResponse, "System:Auth.Chan3");
    return e;
  }
  tr_receive_until_eot(tr);
  tr_send_eot(tr);
  // The key that carried the password goes on to encipher the link. Unlike the challenge methods,
  // System has no variant that leaves the link plain.
  tr_encrypt(tr, ef_des3cbc, k, sizeof k);
  tr_end(tr);
  return nullptr;
}

// The server certificate must name the host the caller expects.
error_stack_t *check_server_name(transact_t *tr, const char *name) {
  client_server_t *cs = tr_connection(tr);
  // A gap anywhere between the connection and the TLS session leaves peer null, and that counts as
  // a mismatch, so a missing certificate cannot pass as a matching one.
  rs_socket_t *socket = cs->socket != nullptr ? cs->socket->socket : nullptr;
  SSL *ssl = socket != nullptr && socket->secure != nullptr ? socket->secure->session : nullptr;
  X509 *peer = ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr;
  // X509_check_host gives 1 for a match, 0 for none and negative values for errors, so the
  // comparison has to be with 1. The length 0 makes it measure the name itself.
  bool ok = peer != nullptr && X509_check_host(peer, name, 0, 0, nullptr) == 1;
  // SSL_get1_peer_certificate hands over a reference of its own, which is released here on both
  // outcomes. X509_free accepts null.
  X509_free(peer);
  if (ok) return nullptr;
  return es_new(ES_CODE_VD_NET_CREDENTIAL,
                "The server's certificate does not name the host \"%s\".", name);
}

error_stack_t *auth_client_tls(transact_t *tr, const bp_credential_t *credential,
                               const char *server_name) {
  security_credentials_t *context = bp_credential_get_security_context(credential);
  RS_ASSERT(context != nullptr, "No security context.");
  bp_trans_write_text(tr, 1, "OK");
  // Both sides end their plain sending before the handshake starts. The server waits for this EOT
  // before sending its own, so ours has to go out first.
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  error_stack_t *e = tr_secure_client(tr, context);
  // The name is checked only after a successful handshake and only when the caller gave one; with
  // a null server_name the certificate's host name is not compared here.
  if (e == nullptr && server_name != nullptr) e = check_server_name(tr, server_name);
  // Skipped on failure, where the error is returned with the transaction left open.
  if (e == nullptr) tr_end(tr);
  return e;
}

}  // namespace

// Returns the source that was in force, so a caller can put it back afterwards. Null restores the
// strict system source.
bp_nonce_source_t bp_trans_authenticate_set_nonce_source(bp_nonce_source_t source) {
  return g_nonce_source.exchange(source != nullptr ? source : encrypt_random_fill_strict);
}

uint32_t bp_security_verifier(uint32_t method, const char *password, uint8_t verifier[32]) {
  // The range test relies on the challenge methods having consecutive codes from
  // BP_SECURITY_SHA_DES to BP_SECURITY_SHA256_NONE. For other codes the result is 0 and the
  // verifier is left untouched.
  if (method < BP_SECURITY_SHA_DES || method > BP_SECURITY_SHA256_NONE) return 0;
  method_t m = make(method);
  if (m.sha256) {
    // Two passes give H(H(P)), the same value the client reaches by hashing twice. The result is
    // 32 bytes here and 20 with SHA-1, and the server half refuses a record whose length does not
    // match its method.
    cryptmisc_iterate_sha256(password, strlen(password), 2, verifier);
  } else {
    cryptmisc_iterate_sha1(password, strlen(password), 2, verifier);
  }
  return m.w;
}

void bp_security_method_list_text(const bp_security_record_t *methods, uint64_t count,
                                  rope_t *rope) {
  // The names are appended, so text already in the rope would become part of the list sent to the
  // client. With a count of 0 the rope stays empty.
  RS_ASSERT(rope_is_empty(rope), "Not empty.");
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0) rope_append_str(rope, ", ");
    rope_append_str(rope, bp_security_method_name(methods[i].method));
  }
}

error_stack_t *bp_trans_authenticate_client(transact_t *tr, bp_credential_t *credential) {
  return bp_trans_authenticate_client_options(tr, credential, nullptr);
}

error_stack_t *bp_trans_authenticate_client_options(transact_t *tr, bp_credential_t *credential,
                                                    const bp_auth_client_options_t *options) {
  uint32_t method = bp_credential_get_security_method(credential);
  const char *wanted = bp_security_method_name(method);
  // Without options the cautious choice holds for System, which is refused; the TLS host name is
  // simply not compared.
  bool allow_system = options != nullptr && options->allow_system;
  const char *server_name = options != nullptr ? options->tls_server_name : nullptr;
  // The guard turns a raised tr_error into a returned stack. The body must keep no object with a
  // destructor, since nothing is unwound; the plain arrays and method_t meet that.
  return bp_trans_client_guard(tr, [&](error_stack_t **) -> error_stack_t * {
    bp_trans_write_text(tr, 0, "Authenticate");
    char fallback[BP_TRANS_TEXT_MAX + 1], list[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 1, fallback, sizeof fallback);
    bp_trans_read_text(tr, 5, list, sizeof list);
    // The name on channel 1 is the server's first method and channel 5 carries the whole list.
    // Accepting either lets the first method match even if the list is empty or was cut at 255
    // characters. Case does not matter.
    bool offered = strcasecmp(wanted, fallback) == 0 || bp_trans_list_holds(list, wanted, false);
    if (!offered || (method == BP_SECURITY_SYSTEM && !allow_system)) {
      // Channel 5 is ended empty because no method is being chosen. The server reads channel 1
      // first and stops at the Bye.
      tr_send_eoc(tr, 5);
      bye(tr, 1);
      if (!offered)
        return es_new(ES_CODE_VD_SECURITY_METHOD,
                      "You specified the \"%s\" security method for this connection.\nHowever, "
                      "the server uses security method(s) \"%s\".",
                      wanted, *list != 0 ? list : fallback);
      return es_new(ES_CODE_VD_SECURITY_METHOD,
                    "The System security method sends the password to the server under a key "
                    "an eavesdropper can compute; it runs only when the caller allows it.");
    }
    // The choice is written before the method's half puts OK or Bye on channel 1. The server reads
    // them the other way round, which works because they travel on separate channels.
    bp_trans_write_text(tr, 5, wanted);
    switch (method) {
      case BP_SECURITY_NONE: return auth_client_none(tr, credential);
      case BP_SECURITY_SYSTEM: return auth_client_system(tr, credential);
      case BP_SECURITY_TLS: return auth_client_tls(tr, credential, server_name);
      default: return auth_client_challenge(tr, credential, make(method));
    }
  });
}

// ---- server halves ---------------------------------------------------------------------------

int bp_account_check_system(void *, const char *account, const char *password) {
  user_t *user = us_lookup(account);
  if (user == nullptr) return BP_ACCOUNT_UNKNOWN;
  // The missing hash is tested first, so an account whose password cannot be read is reported as
  // such and not as a wrong password. The user record is freed on every path that found one.
  int outcome = !us_has_password(user)                     ? BP_ACCOUNT_NO_HASH
                : us_password_matches(user, password) ? BP_ACCOUNT_OK
                                                      : BP_ACCOUNT_WRONG;
  us_free(user);
  return outcome;
}

namespace {

bool auth_server_challenge(transact_t *tr, log_t *log, const method_t &m,
                           const bp_security_record_t &record) {
  const char *name = bp_security_method_name(m.code);
  uint8_t y[32], k1[32], block[64], s[32], k2[32], chan4[32], h[32];
  // A stored verifier must match the method's digest width, 20 or 32 bytes, because key_form and
  // the later comparison read m.w bytes of it.
  if (record.verifier_length != m.w) {
    BP_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, the virtual server holds no verifier.", name);
    bye(tr, 2);
    return false;
  }
  error_stack_t *e = nonce(y, m.n);
  if (e != nullptr) {
    bp_trans_log_and_free(log, e);
    bye(tr, 2);
    return false;
  }
  key_form(m, record.verifier, k1);
  if (!bp_trans_read_exact(tr, 2, block, m.n + m.w)) {
    BP_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, client provided wrong length %s.", name, m.xhx);
    bye(tr, 2);
    return false;
  }
  bool knows = open_nonce(m, k1, block);
  // Tested ahead of the hash result, so equal nonces are logged as such whether or not the client
  // knew the password.
  if (memcmp(block, y, m.n) == 0) {
    // Not a reason to stop the server: this connection is refused.
    BP_LOG(log, LOG_LEVEL_FATAL,
           "In a coincidence that defies the imagination, two %s-bit random numbers generated by "
           "the client and the %s are identical. This suggests very bad random number generation "
           "or some form of stored-replay attack.",
           m.n == 20 ? "160" : m.n == 28 ? "224" : "256", kServerWord);
    bye(tr, 2);
    return false;
  }
  if (!knows) {
    BP_LOG(log, LOG_LEVEL_SEVERE,
           "In %s authentication, client provided incorrect password (X vs H(X) error).", name);
    bye(tr, 2);
    return false;
  }
  uint8_t x[32];
  // X has to be saved now, since sealing Y below reuses the block. It is needed again for the
  // session digest.
  memcpy(x, block, m.n);
  bp_trans_write_text(tr, 2, "OK");
  sealed_nonce(m, k1, y, block);
  tr_write_bytes_eoc(tr, 3, block, m.n + m.w);
  char answer[BP_TRANS_TEXT_MAX + 1];
  bp_trans_read_text(tr, 3, answer, sizeof answer);
  // Neither this nor the next failure is answered with a Bye: the function just returns false, and
  // the caller turns that into 2, which drops the connection.
  if (strcmp(answer, "Bye") == 0) {
    BP_LOG(log, LOG_LEVEL_SEVERE,
           "In %s authentication, the client identified the %s's Y;H(Y) as invalid. As the client "
           "had already provided a valid %s, this is unexpected and suggests an attack or a bug in "
           "the %s or client.",
           name, kServerWord, m.xhx_comma, kServerWord);
    return false;
  }
  if (strcmp(answer, "OK") != 0) {
    BP_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, the client returned an incorrect response.", name);
    return false;
  }
  session_digest(m, record.verifier, x, y, s);
  key_form(m, s, k2);
  if (!bp_trans_read_exact(tr, 4, chan4, m.chan4_length)) {
    BP_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, client provided wrong length %s.", name, m.hp);
    bye(tr, 4);
    return false;
  }
  encrypt_buffer(m.cipher, ENCRYPT_DECRYPT, k2, m.key_length, chan4, m.chan4_length);
  // Only the first m.w bytes are hashed; the padding behind them is not examined. A match shows
  // that the client holds A = H(P), which the server itself does not store.
  hash(m, chan4, m.w, h);
  // The block now holds A in the clear, so it is cleared before either outcome is acted on.
  wipe(chan4, sizeof chan4);
  if (memcmp(h, record.verifier, m.w) != 0) {
    BP_LOG(log, LOG_LEVEL_SEVERE, "In %s authentication, client provided an incorrect H(P).", name);
    bye(tr, 4);
    return false;
  }
  bp_trans_write_text(tr, 4, "OK");
  // The EOT goes out before waiting because the client's challenge half waits first. The cipher is
  // switched on only after both have passed.
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  if (m.encipher_link) {
    BP_LOG(log, m.link_level, "The connection will be encrypted using %s from now on.", m.link_cipher);
    tr_encrypt(tr, m.cipher, k2, m.key_length);
  }
  wipe(k2, sizeof k2);
  tr_end(tr);
  return true;
}

// Returns true once the account check has passed and the link is enciphered. Nothing is compared
// with a stored verifier here: the deciphered password itself goes to the lookup.
bool auth_server_system(transact_t *tr, log_t *log, const bp_security_record_t &record,
                        const char *vserver_id, const bp_account_lookup_t *lookup) {
  uint8_t x[20], z[20], k[24];
  uint8_t block[1024];
  error_stack_t *e = nonce(x, sizeof x);
  if (e != nullptr) {
    bp_trans_log_and_free(log, e);
    bye(tr, 2);
    return false;
  }
  tr_write_bytes_eoc(tr, 2, x, sizeof x);
  if (!bp_trans_read_exact(tr, 2, z, sizeof z)) {
    BP_LOG(log, LOG_LEVEL_SEVERE,
           "In System authentication, the client returned an incorrect response (length) on "
           "channel 2 for X.");
    return false;
  }
  system_key(z, x, k);
  bp_trans_sync_channel(tr, 3);
  // Takes at most 1024 bytes and drops the rest of the channel. The multiple-of-8 test below
  // applies to the part kept, so 2000 bytes arriving count as 1024 and pass it.
  uint64_t length = tr_channel_available(tr, 3);
  if (length > sizeof block) length = sizeof block;
  length = tr_channel_take(tr, 3, block, length);
  tr_discard(tr, 3, tr_channel_available(tr, 3));
  if (length % 8 != 0) {
    BP_LOG(log, LOG_LEVEL_SEVERE,
           "During System authentication, the client returned a DES3(P;Z+,S) on channel 3 whose "
           "length was not a multiple of 8.");
    bye(tr, 3);
    return false;
  }
  // Only bytes that arrived may become the password: a short block is
  // deciphered as far as it goes.
  uint64_t used = length < 128 ? length : 128;
  // A block of 64 bytes is deciphered as 64 and one of 1024 only in its first 128. An empty
  // channel skips the cipher and ends as a wrong password.
  if (used > 0) encrypt_buffer(ef_des3cbc, ENCRYPT_DECRYPT, k, sizeof k, block, used);
  const void *zero = used > 0 ? memchr(block, 0, used) : nullptr;
  int outcome = BP_ACCOUNT_WRONG;
  // The lookup receives a C string, so it is called only when a zero lies within the deciphered
  // bytes. Otherwise the outcome stays BP_ACCOUNT_WRONG.
  if (zero != nullptr) outcome = lookup->check(lookup->context, record.account.c_str(),
                                               reinterpret_cast<const char *>(block));
  wipe(block, sizeof block);
  // The cases differ only in what is logged. The client gets the same Bye for each, so it cannot
  // tell an unknown account from a wrong password.
  switch (outcome) {
    case BP_ACCOUNT_OK: break;
    case BP_ACCOUNT_UNKNOWN:
      BP_LOG(log, LOG_LEVEL_SEVERE,
             "During System authentication, the username \"%s\" associated with the selected "
             "virtual %s \"%s\" is not a valid user account on the %s computer.",
             record.account.c_str(), kServerWord, vserver_id, kServerWord);
      break;
    case BP_ACCOUNT_NO_HASH:
      BP_LOG(log, LOG_LEVEL_SEVERE,
             "During System authentication, the %s was unable to authenticate the password "
             "provided by the client because the server has not been installed with enough "
             "privilege to access the hashed system passwords.",
             kServerWord);
      break;
    default:
      BP_LOG(log, LOG_LEVEL_SEVERE,
             "During System authentication for virtual %s \"%s\", which authenticates using the "
             "system account \"%s\", the password provided by the client was incorrect.",
             kServerWord, vserver_id, record.account.c_str());
      break;
  }
  if (outcome != BP_ACCOUNT_OK) {
    bye(tr, 3);
    return false;
  }
  bp_trans_write_text(tr, 3, "OK");
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  BP_LOG(log, LOG_LEVEL_INFORMATION, "The connection will be encrypted using %s from now on.", "DES3-CBC");
  tr_encrypt(tr, ef_des3cbc, k, sizeof k);
  tr_end(tr);
  return true;
}

}  // namespace

int bp_trans_authenticate_server(transact_t *tr, log_t *log, const bp_security_record_t *methods,
                                 uint64_t count, const char *vserver_id) {
  // The lookup lives on this stack, which is enough because the call below finishes the whole
  // exchange before returning.
  bp_account_lookup_t system = {bp_account_check_system, nullptr};
  return bp_trans_authenticate_server_lookup(tr, log, methods, count, vserver_id, &system);
}

int bp_trans_authenticate_server_lookup(transact_t *tr, log_t *log,
                                        const bp_security_record_t *methods, uint64_t count,
                                        const char *vserver_id,
                                        const bp_account_lookup_t *lookup) {
  RS_ASSERT(count > 0, "No security methods specified.");
  // methods[0] is the default choice below, so an empty list must not get any further.
  if (count == 0) return 2;
  // Created outside the guard, because a raise would skip a release inside the body. The cleanup
  // at the end destroys it on both paths.
  rope_t *list = rope_create_str(nullptr);
  bp_security_method_list_text(methods, count, list);
  BP_LOG(log, LOG_LEVEL_DEBUG, "Virtual %s's security method(s) \"%s\".", kServerWord, rope_str(list));
  int result = bp_trans_server_guard(log, [&](error_stack_t **) -> int {
    bp_trans_write_text(tr, 5, rope_str(list));
    // The first record is the preferred method: it is named alone on channel 1 and is also what a
    // client gets if it leaves channel 5 empty.
    bp_trans_write_text(tr, 1, bp_security_method_name(methods[0].method));
    char answer[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 1, answer, sizeof answer);
    if (strcmp(answer, "Bye") == 0) {
      BP_LOG(log, LOG_LEVEL_SEVERE, "The client rejected the security method.");
      return 2;
    }
    if (strcmp(answer, "OK") != 0) {
      BP_LOG(log, LOG_LEVEL_SEVERE,
             "An error occurred in the client/%s transaction. In Auth.chan1, %s was expecting "
             "\"OK\" or \"Bye\", received \"%s\".",
             kServerWord, kServerWord, answer);
      return 2;
    }
    char chosen[BP_TRANS_TEXT_MAX + 1];
    bp_trans_read_text(tr, 5, chosen, sizeof chosen);
    // An empty answer selects the first method. A name that yields 0 matches no record, as the
    // loop does not run then, and the exchange ends with 2.
    uint32_t method = *chosen != 0 ? bp_security_method_from_name(chosen) : methods[0].method;
    const bp_security_record_t *record = nullptr;
    // The loop runs to the end, so if two records have the same method the later one is used.
    for (uint64_t i = 0; i < count && method != 0; ++i)
      if (methods[i].method == method) record = &methods[i];
    if (record == nullptr) {
      BP_LOG(log, LOG_LEVEL_SEVERE,
             "An error occurred in the client/%s transaction. In Auth.chan2, %s was expecting an "
             "authentication method, received \"%s\".",
             kServerWord, kServerWord, chosen);
      return 2;
    }
    switch (method) {
      case BP_SECURITY_NONE:
        // None and TLS wait for the client's EOT first, the reverse of the challenge and System
        // halves. The client's functions for these two methods send theirs first to match.
        tr_receive_until_eot(tr);
        tr_send_eot(tr);
        tr_end(tr);
        return 0;
      case BP_SECURITY_TLS: {
        tr_receive_until_eot(tr);
        tr_send_eot(tr);
        // A record without credentials becomes an ordinary error, so it takes the same path as a
        // failed handshake: logged, freed and answered with 2.
        error_stack_t *e = record->credentials != nullptr
                               ? tr_secure_server(tr, record->credentials)
                               : es_new(ES_CODE_VD_NET_CREDENTIAL, "No TLS credentials configured.");
        if (e != nullptr) {
          // The whole stack: the reason (a revoked or unknown certificate) is
          // in its first entries.
          BP_LOG(log, LOG_LEVEL_ERROR, "TLS authentication failed: %s", es_text(e, ES_LAYOUT_LINE));
          es_free(e);
          return 2;
        }
        tr_end(tr);
        return 0;
      }
      case BP_SECURITY_SYSTEM:
        return auth_server_system(tr, log, *record, vserver_id, lookup) ? 0 : 2;
      default:
        // The half has already logged the reason for a false result; here it only becomes 2, the
        // value that makes the dispatcher drop the connection.
        return auth_server_challenge(tr, log, make(method), *record) ? 0 : 2;
    }
  }, [&] {
    rope_destroy(list);
  });
  return result;
}
