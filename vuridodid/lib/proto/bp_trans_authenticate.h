// bp_trans_authenticate: the Authenticate transaction, both halves. The
// server offers its virtual server's security methods; the client runs the
// one its credential names, never another. Password methods are a mutual
// challenge-response over enciphered nonces after which both sides hold a
// session key; most methods then encipher the link with it. TLS-SHA256-
// AES256 starts TLS instead; None leaves the link plain.
//
// What an eavesdropper sees (the README repeats it):
// - None, SHA-None, SHA256-None: the link stays in clear after Authenticate;
//   the SHA methods' exchange lets an eavesdropper guess passwords offline
//   against the recorded nonces.
// - SHA-DES, SHA-AES, SHA256-AES256: the link is enciphered; the exchange
//   still allows offline guessing from a recording.
// - System: the password itself crosses under a key made from two nonces
//   sent in clear, so an eavesdropper reads it; the client runs it only
//   when its caller allows it.
// - TLS-SHA256-AES256: TLS 1.2 with certificates on both sides.
//
// Callers may rely on: the client returns 10027 (refused or missing
// password), 10028 (method not offered or not allowed), 10021 (protocol
// faults, a server that cannot prove the verifier); the server returns 0
// or 2 and tells the client no more than "Bye". Nonces come from the
// system's generator; when it fails, Authenticate fails.
#pragma once

#include <cstdint>

struct bp_credential_t;
struct bp_security_record_t;
struct error_stack_t;
struct log_t;
struct rope_t;
struct transact_t;

// Outcomes of an account check.
enum {
  BP_ACCOUNT_OK = 0,
  BP_ACCOUNT_UNKNOWN = 1,
  BP_ACCOUNT_NO_HASH = 2,  // the hashed password cannot be read
  BP_ACCOUNT_WRONG = 3,
};

// The System method's server-side account check, injectable for tests.
struct bp_account_lookup_t {
  int (*check)(void *context, const char *account, const char *password);
  void *context;
};

// The system's account and shadow databases with crypt.
int bp_account_check_system(void *context, const char *account, const char *password);

struct bp_auth_client_options_t {
  bool allow_system;            // System sends the password; off unless asked
  const char *tls_server_name;  // when set, the server certificate must name it
};

// Method list text: names in order joined by ", " (rope must be empty).
void bp_security_method_list_text(const bp_security_record_t *methods, uint64_t count,
                                  rope_t *rope);

error_stack_t *bp_trans_authenticate_client(transact_t *tr, bp_credential_t *credential);
error_stack_t *bp_trans_authenticate_client_options(transact_t *tr, bp_credential_t *credential,
                                                    const bp_auth_client_options_t *options);

int bp_trans_authenticate_server(transact_t *tr, log_t *log, const bp_security_record_t *methods,
                                 uint64_t count, const char *vserver_id);
int bp_trans_authenticate_server_lookup(transact_t *tr, log_t *log,
                                        const bp_security_record_t *methods, uint64_t count,
                                        const char *vserver_id,
                                        const bp_account_lookup_t *lookup);

// Where both halves take their nonces: the system's cryptographic
// generator unless replaced (tests force coinciding or failing nonces).
// A source returns false when it cannot deliver; Authenticate then fails.
// Returns the source it replaces; null restores the system's.
typedef bool (*bp_nonce_source_t)(void *buffer, uint64_t length);
bp_nonce_source_t bp_trans_authenticate_set_nonce_source(bp_nonce_source_t source);

// The verifier H(H(P)) of a password for methods 3 to 7 (20 or 32 bytes
// into verifier); returns its length, 0 for other methods.
uint32_t bp_security_verifier(uint32_t method, const char *password, uint8_t verifier[32]);
