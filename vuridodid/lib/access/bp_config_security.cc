// bp_config_security: Security lists of the server configuration.
#include "vuridodid/lib/access/bp_config_security.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/crypt/cryptmisc.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "vuridodid/lib/base/bp_credential.h"

namespace {

// Only spaces and tabs count as blank. The npos test is needed because substr throws when its
// start lies past the end, as it would for an all-blank string.
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// has_credential keeps "X" apart from "X:", which both leave credential empty; one_record and
// bp_config_security_redact treat the two differently.
struct entry_t {
  std::string method, credential;
  bool has_credential;
};

// Commas separate entries with no way to quote them, so a password can't contain one, but only the
// first colon splits an entry. "SHA-AES:a:b , NONE" gives method "SHA-AES" with credential "a:b",
// then "NONE" without one. Blanks right after the colon stay in the credential.
std::vector<entry_t> split(const std::string &text) {
  std::vector<entry_t> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = trim(text.substr(start, comma - start));
    size_t colon = item.find(':');
    entry_t e;
    e.method = trim(item.substr(0, colon));
    e.has_credential = colon != std::string::npos;
    e.credential = e.has_credential ? item.substr(colon + 1) : std::string();
    out.push_back(e);
    // After the last entry this is size + 1, which ends the loop. With a trailing comma it equals
    // size, so one more entry, with an empty method, is added.
    start = comma + 1;
  }
  return out;
}

// The pre-hashed prefix of a password method ("SHA-" or "SHA256-") and
// the key's width.
void key_form(uint32_t method, const char **prefix, uint32_t *width) {
  bool wide = method == BP_SECURITY_SHA256_AES256 || method == BP_SECURITY_SHA256_NONE;
  *prefix = wide ? "SHA256-" : "SHA-";
  *width = wide ? 32 : 20;
}

// Fills the verifier either from hex digits after the prefix or by hashing the password. The
// prefix match is case-sensitive, and a credential that starts with it is always read as hex,
// never as a password.
error_stack_t *derive_key(const entry_t &entry, uint32_t method, bp_security_record_t *r) {
  const char *prefix;
  uint32_t width;
  key_form(method, &prefix, &width);
  const std::string &c = entry.credential;
  const char *tail = entry.method.c_str() + strlen(prefix);
  size_t n = strlen(prefix);
  if (c.compare(0, n, prefix) == 0) {
    std::string hex = c.substr(n);
    // Two digits make a byte: 40 are needed for the 20-byte key, 64 for the 32-byte one. The loop
    // below indexes hex without further checks and relies on this.
    if (hex.size() != 2 * width)
      return es_new(ES_CODE_VD_SECURITY_METHOD, "%s%s:%sXX... argument is of the wrong length.", prefix,
                    tail, prefix);
    for (uint32_t i = 0; i < width; i++) {
      unsigned v = 0;
      for (int k = 0; k < 2; k++) {
        char d = hex[2 * i + k];
        if (!isxdigit(static_cast<unsigned char>(d))) {
          std::string xs(2 * width, 'X');
          return es_new(ES_CODE_VD_SECURITY_METHOD, "Invalid hexadecimal digit. Format is \"%s%s:%s%s\".",
                        prefix, tail, prefix, xs.c_str());
        }
        // The high digit comes first: "a7" gives 10, then 10 * 16 + 7 = 167.
        v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(d)) ? d - '0' : (tolower(d) - 'a' + 10));
      }
      r->verifier[i] = static_cast<uint8_t>(v);
    }
  } else if (width == 20) {
    cryptmisc_iterate_sha1(c.data(), c.size(), 2, r->verifier);
  } else {
    cryptmisc_iterate_sha256(c.data(), c.size(), 2, r->verifier);
  }
  r->verifier_length = width;
  return nullptr;
}

// May leave r partly filled on error, so the caller discards it then.
error_stack_t *one_record(const entry_t &entry, const std::string &system_account,
                          bp_security_record_t *r) {
  uint32_t method = bp_security_method_from_name(entry.method.c_str());
  if (method == 0) return es_new(ES_CODE_VD_SECURITY_METHOD, "Security method \"%s\" is not known.", entry.method.c_str());
  r->method = method;
  if (entry.has_credential && entry.credential.empty() && method != BP_SECURITY_NONE &&
      method != BP_SECURITY_SYSTEM)
    return es_new(ES_CODE_VD_SECURITY_METHOD, "Missing password.");
  switch (method) {
    case BP_SECURITY_NONE:
    case BP_SECURITY_SYSTEM:
      // Only text after the colon is refused, so "NONE:" is accepted just like "NONE".
      if (!entry.credential.empty())
        return es_new(ES_CODE_VD_SECURITY_METHOD, "Security credential set when none expected.");
      if (method == BP_SECURITY_SYSTEM) r->account = system_account;
      return nullptr;
    case BP_SECURITY_TLS: {
      if (entry.credential.empty()) return es_new(ES_CODE_VD_SECURITY_METHOD, "Missing password.");
      bp_credential_t *c = nullptr;
      error_stack_t *e = bp_credential_create_from_text("TLS-SHA256-AES256", entry.credential.c_str(), &c);
      if (e != nullptr) {
        // Whatever code the credential parser gave, callers see the same one as for other bad
        // Security entries.
        es_set_code(e, ES_CODE_VD_SECURITY_METHOD);
        return e;
      }
      // The record takes the context over.
      r->credentials = c->context;
      // Must precede the destroy, so that the credential no longer refers to the context the
      // record now holds.
      c->context = nullptr;
      bp_credential_destroy(c);
      return nullptr;
    }
    default:
      if (entry.credential.empty()) return es_new(ES_CODE_VD_SECURITY_METHOD, "Missing password.");
      return derive_key(entry, method, r);
  }
}

}  // namespace

// The records hold plain pointers, so a copied record shares its context; only one list may be
// cleared this way.
void bp_config_security_clear(std::vector<bp_security_record_t> *records) {
  for (bp_security_record_t &r : *records)
    if (r.credentials != nullptr) rs_secure_socket_context_destroy(r.credentials);
  records->clear();
}

// All or nothing: on error the list comes back empty. It is emptied at the start without
// destroying contexts, so it must hold none on entry.
error_stack_t *bp_config_security_parse(const std::string &text, const std::string &system_account,
                                        std::vector<bp_security_record_t> *records) {
  records->clear();
  if (trim(text).empty()) return es_new(ES_CODE_VD_SECURITY_METHOD, "Unrecognized security syntax.");
  std::vector<entry_t> entries = split(text);
  error_stack_t *e = nullptr;
  for (size_t i = 0; i < entries.size() && e == nullptr; i++) {
    // Names are compared as written, ignoring case, so "SHA-AES:a,sha-aes:b" is refused at the
    // second entry.
    for (size_t j = 0; j < i && e == nullptr; j++)
      if (strcasecmp(entries[j].method.c_str(), entries[i].method.c_str()) == 0)
        e = es_new(ES_CODE_VD_SECURITY_METHOD, "Security method \"%s\" has been defined more than once.",
                   entries[i].method.c_str());
    if (e != nullptr) break;
    bp_security_record_t r;
    e = one_record(entries[i], system_account, &r);
    // From here the list's copy owns the context; a failed record never reaches the list, so its
    // context is released separately.
    if (e == nullptr) records->push_back(r);
    else if (r.credentials != nullptr) rs_secure_socket_context_destroy(r.credentials);
  }
  // The clear passwords go no further than this function.
  for (entry_t &entry : entries) std::fill(entry.credential.begin(), entry.credential.end(), '\0');
  if (e != nullptr) bp_config_security_clear(records);
  return e;
}

std::string bp_config_security_redact(const std::string &text) {
  std::string out;
  for (const entry_t &entry : split(text)) {
    if (!out.empty()) out += ",";
    out += entry.method;
    if (!entry.has_credential) continue;
    uint32_t method = bp_security_method_from_name(entry.method.c_str());
    const char *prefix;
    uint32_t width;
    key_form(method, &prefix, &width);
    // The range test depends on the numeric order of the method constants, with the password
    // methods lying between these two.
    bool password = method >= BP_SECURITY_SHA_DES && method <= BP_SECURITY_SHA256_NONE &&
                    entry.credential.compare(0, strlen(prefix), prefix) != 0;
    out += ":" + (password ? std::string("********") : entry.credential);
  }
  return out;
}
