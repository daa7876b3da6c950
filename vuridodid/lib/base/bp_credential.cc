// bp_credential: security methods and client credentials.
#include "vuridodid/lib/base/bp_credential.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Builds, reads and frees credentials, each holding a security method with either a password or a
// set of certificate files and the TLS context made from them. Text input goes from method name to
// number, then to the password or the certificate constructor, and both start from a zeroed record
// made by blank. The getters check the magic words and return pointers into the credential, valid
// until it is destroyed. The order of this table fixes the method numbers: method m is entry m -
// 1, so "SHA-AES" at index 3 is method 4.
const char *const kNames[] = {"None", "System", "SHA-DES", "SHA-AES", "SHA-None",
                              "SHA256-AES256", "SHA256-None", "TLS-SHA256-AES256"};

// Zeroing leaves each pointer null, so bp_credential_destroy can take a record that is only partly
// filled.
bp_credential_t *blank(uint32_t method, uint32_t format) {
  auto *c = static_cast<bp_credential_t *>(mem_alloc(sizeof(bp_credential_t)));
  memset(c, 0, sizeof *c);
  c->magic1 = BP_CREDENTIAL_MAGIC1;
  c->method = method;
  c->format = format;
  c->magic2 = BP_CREDENTIAL_MAGIC2;
  return c;
}

const char *text_of(const rope_t *rope) { return rope != nullptr ? rope_str(rope) : nullptr; }

}  // namespace

const char *bp_security_method_name(uint32_t method) {
  if (method < 1 || method > 8) {
    RS_FAIL("Bad security method.");
    return "None";
  }
  return kNames[method - 1];
}

// Upper and lower case are treated alike. An unknown name, including an empty one, gives 0, which
// is no method's number.
uint32_t bp_security_method_from_name(const char *name) {
  for (uint32_t m = 1; m <= 8; ++m)
    if (strcasecmp(name, kNames[m - 1]) == 0) return m;
  return 0;
}

void bp_credential_check(const bp_credential_t *credential) {
  RS_ASSERT(credential != nullptr, "Credential is NULL.");
  if (credential == nullptr) return;
  RS_ASSERT(credential->magic1 == BP_CREDENTIAL_MAGIC1, "MAG1.");
  RS_ASSERT(credential->magic2 == BP_CREDENTIAL_MAGIC2, "MAG2.");
}

error_stack_t *bp_credential_create_password(uint32_t method, const char *password,
                                             bp_credential_t **credential) {
  *credential = nullptr;
  RS_ASSERT(method >= 1 && method <= 7, "Security method does not take a password.");
  bp_credential_t *c = blank(method, BP_CREDENTIAL_FORMAT_PASSWORD);
  // A null password is stored as an empty one, so the rope is created in either case.
  c->password = rope_create_str(password != nullptr ? password : "");
  *credential = c;
  return nullptr;
}

error_stack_t *bp_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                      const char *cacert, const char *cert,
                                                      const char *key, const char *crl,
                                                      bp_credential_t **credential) {
  *credential = nullptr;
  RS_ASSERT(method == BP_SECURITY_TLS, "Security method does not take certificates.");
  RS_ASSERT(format == BP_CREDENTIAL_FORMAT_PEM, "Certificate format not supported.");
  RS_ASSERT(cacert != nullptr, "cacert file cannot be NULL.");
  RS_ASSERT(cert != nullptr, "cert file cannot be NULL.");
  RS_ASSERT(key != nullptr, "key file cannot be NULL.");
  // The same conditions as the assertions are tested again, so that a null name becomes an error
  // instead of reaching the calls below. The CRL is left out because it is optional.
  if (cacert == nullptr || cert == nullptr || key == nullptr)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Not enough files in the credential string.");
  bp_credential_t *c = blank(method, format);
  c->cacert_file = rope_create_str(cacert);
  c->cert_file = rope_create_str(cert);
  c->key_file = rope_create_str(key);
  if (crl != nullptr) c->crl_file = rope_create_str(crl);
  error_stack_t *e = rs_secure_socket_context_create(cacert, cert, key, crl, &c->context);
  if (e != nullptr) {
    // Destroying the partial credential releases the file name ropes made above, and *credential
    // stays null.
    bp_credential_destroy(c);
    return e;
  }
  *credential = c;
  return nullptr;
}

// Splits "cacert:cert:key" or "cacert:cert:key:crl" at the colons, so a file name cannot itself
// contain one. With check_crl set, a CRL file that cannot be found is dropped; otherwise its name
// is passed on as it is.
error_stack_t *bp_credential_parse_files(uint32_t method, uint32_t format, const char *text,
                                         bool check_crl, bp_credential_t **credential) {
  *credential = nullptr;
  std::vector<std::string> parts;
  std::string all = text;
  size_t start = 0;
  for (;;) {
    size_t colon = all.find(':', start);
    // For "a:b:c" the colons at 1 and 3 give "a" and "b", and the rest from 4 gives "c". Empty
    // parts are kept and counted, so "a::c" also has three parts, and an empty text has one and is
    // refused below.
    parts.push_back(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3) return es_new(ES_CODE_INVALID_ARGUMENT, "Not enough files in the credential string.");
  if (parts.size() > 4) return es_new(ES_CODE_INVALID_ARGUMENT, "Too many files in the credential string.");
  // This points into parts, which must stay unchanged until the constructor has returned.
  const char *crl = parts.size() == 4 ? parts[3].c_str() : nullptr;
  struct stat st;
  // The file is looked up only on request. When it is missing, a log line is written and the
  // credential is made without a CRL.
  if (check_crl && crl != nullptr && stat(crl, &st) != 0) {
    low_log_printf(6, low_log_identifier(), "Ignoring missing CRL file %s.", crl);
    crl = nullptr;
  }
  return bp_credential_create_certificate_files(method, format, parts[0].c_str(), parts[1].c_str(),
                                                parts[2].c_str(), crl, credential);
}

error_stack_t *bp_credential_create_from_text(const char *method_name, const char *text,
                                              bp_credential_t **credential) {
  *credential = nullptr;
  RS_ASSERT(method_name != nullptr, "Security method is NULL.");
  RS_ASSERT(text != nullptr, "Credential is NULL.");
  if (method_name == nullptr || text == nullptr)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Invalid security method.");
  uint32_t method = bp_security_method_from_name(method_name);
  if (method == BP_SECURITY_NONE || method == BP_SECURITY_SYSTEM) {
    // These two methods hold no secret of their own, so text given with them is an error and is
    // not silently ignored.
    if (*text != 0) return es_new(ES_CODE_INVALID_ARGUMENT, "Security method does not take a password.");
    return bp_credential_create_password(method, "", credential);
  }
  if (method >= 3 && method <= 7) return bp_credential_create_password(method, text, credential);
  if (method == BP_SECURITY_TLS)
    return bp_credential_parse_files(method, BP_CREDENTIAL_FORMAT_PEM, text, false, credential);
  // Only an unrecognised name gets here. An empty name with an empty text means method None;
  // anything else is refused.
  if (*method_name != 0 || *text != 0) return es_new(ES_CODE_INVALID_ARGUMENT, "Invalid security method.");
  return bp_credential_create_password(BP_SECURITY_NONE, "", credential);
}

// Accepts null. The TLS context and the ropes belong to the credential, so pointers obtained from
// the getters are invalid after this.
void bp_credential_destroy(bp_credential_t *credential) {
  if (credential == nullptr) return;
  bp_credential_check(credential);
  credential->magic1 = BP_CREDENTIAL_MAGIC1_DEAD;
  if (credential->context != nullptr) rs_secure_socket_context_destroy(credential->context);
  // Each rope field of the credential is listed here; a new one must be added, or it would be
  // neither wiped nor freed.
  for (rope_t *r : {credential->password, credential->cacert_file, credential->cert_file,
                    credential->key_file, credential->crl_file}) {
    if (r == nullptr) continue;
    // A password does not outlive its credential in memory.
    if (rope_length(r) > 0) memset(rope_data(r), 0, rope_length(r));
    rope_destroy(r);
  }
  credential->magic2 = BP_CREDENTIAL_MAGIC2_DEAD;
  mem_free(credential);
}

uint32_t bp_credential_get_security_method(const bp_credential_t *c) {
  bp_credential_check(c);
  return c->method;
}
const char *bp_credential_get_security_method_name(const bp_credential_t *c) {
  return bp_security_method_name(bp_credential_get_security_method(c));
}
uint32_t bp_credential_get_format(const bp_credential_t *c) {
  bp_credential_check(c);
  return c->format;
}
// The context still belongs to the credential, and is null for methods that use a password.
security_credentials_t *bp_credential_get_security_context(const bp_credential_t *c) {
  bp_credential_check(c);
  return c->context;
}
const char *bp_credential_get_password(const bp_credential_t *c) {
  bp_credential_check(c);
  RS_ASSERT(c->method >= 1 && c->method <= 7, "Security method does not hold a password.");
  return c->password != nullptr ? rope_str(c->password) : "";
}

// Defines one getter per file name field. Each asserts the TLS method and returns null if the
// field was not set, as with a credential that has no CRL.
#define BP_CREDENTIAL_FILE(name, field)                                               \
  const char *name(const bp_credential_t *c) {                                        \
    bp_credential_check(c);                                                           \
    RS_ASSERT(c->method == BP_SECURITY_TLS, "Security method does not hold certificates."); \
    return text_of(c->field);                                                         \
  }
BP_CREDENTIAL_FILE(bp_credential_get_cacert_file, cacert_file)
BP_CREDENTIAL_FILE(bp_credential_get_cert_file, cert_file)
BP_CREDENTIAL_FILE(bp_credential_get_key_file, key_file)
BP_CREDENTIAL_FILE(bp_credential_get_crl_file, crl_file)

rope_t *bp_credential_to_text(const bp_credential_t *c) {
  bp_credential_check(c);
  // For methods other than TLS the text is the password itself, unmasked, so the result needs the
  // same care as the credential.
  if (c->method != BP_SECURITY_TLS) return rope_create_str(text_of(c->password));
  rope_t *r = rope_create_printf("%s:%s:%s", text_of(c->cacert_file), text_of(c->cert_file),
                                 text_of(c->key_file));
  // The fourth part is added only when there is a CRL, which gives the three or four parts that
  // bp_credential_parse_files accepts. A CRL dropped there as missing does not appear here.
  if (c->crl_file != nullptr) {
    rope_append_char(r, ':');
    rope_append_rope(r, c->crl_file);
  }
  return r;
}
