// bp_credential: how a client proves itself at Authenticate: a security
// method and either a password (methods 1 to 7) or PEM certificate files
// with the TLS context built from them (method 8).
//
// Callers may rely on: the password and paths are copies; destroying the
// credential destroys its TLS context. Misuse is an assertion.
#pragma once

#include <cstdint>

struct error_stack_t;
struct rope_t;
struct security_credentials_t;

enum : uint32_t {
  BP_CREDENTIAL_MAGIC1 = 0xF74366ACu,
  BP_CREDENTIAL_MAGIC1_DEAD = 0x08BC9953u,
  BP_CREDENTIAL_MAGIC2 = 0xEE2F3F70u,
  BP_CREDENTIAL_MAGIC2_DEAD = 0x11D0C08Fu,
  BP_CREDENTIAL_FORMAT_PASSWORD = 0x06E3F227u,
  BP_CREDENTIAL_FORMAT_PEM = 0x0A5B4F12u,
};

// Security methods.
enum : uint32_t {
  BP_SECURITY_NONE = 1,
  BP_SECURITY_SYSTEM = 2,
  BP_SECURITY_SHA_DES = 3,
  BP_SECURITY_SHA_AES = 4,
  BP_SECURITY_SHA_NONE = 5,
  BP_SECURITY_SHA256_AES256 = 6,
  BP_SECURITY_SHA256_NONE = 7,
  BP_SECURITY_TLS = 8,
};

struct bp_credential_t {
  uint32_t magic1;
  uint32_t method;
  rope_t *password;
  uint32_t format;
  rope_t *cacert_file;
  rope_t *cert_file;
  rope_t *key_file;
  rope_t *crl_file;
  security_credentials_t *context;
  uint32_t magic2;
};

// Any other code is an assertion "Bad security method."; from_name gives 0
// for an unknown name.
const char *bp_security_method_name(uint32_t method);
uint32_t bp_security_method_from_name(const char *name);

error_stack_t *bp_credential_create_password(uint32_t method, const char *password,
                                             bp_credential_t **credential);
error_stack_t *bp_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                      const char *cacert, const char *cert,
                                                      const char *key, const char *crl,
                                                      bp_credential_t **credential);
error_stack_t *bp_credential_parse_files(uint32_t method, uint32_t format, const char *text,
                                         bool check_crl, bp_credential_t **credential);
error_stack_t *bp_credential_create_from_text(const char *method_name, const char *text,
                                              bp_credential_t **credential);
void bp_credential_destroy(bp_credential_t *credential);
void bp_credential_check(const bp_credential_t *credential);

uint32_t bp_credential_get_security_method(const bp_credential_t *credential);
const char *bp_credential_get_security_method_name(const bp_credential_t *credential);
uint32_t bp_credential_get_format(const bp_credential_t *credential);
security_credentials_t *bp_credential_get_security_context(const bp_credential_t *credential);
const char *bp_credential_get_password(const bp_credential_t *credential);
const char *bp_credential_get_cacert_file(const bp_credential_t *credential);
const char *bp_credential_get_cert_file(const bp_credential_t *credential);
const char *bp_credential_get_key_file(const bp_credential_t *credential);
const char *bp_credential_get_crl_file(const bp_credential_t *credential);  // may be null
// A new rope: the password, or the paths joined by ":".
rope_t *bp_credential_to_text(const bp_credential_t *credential);
