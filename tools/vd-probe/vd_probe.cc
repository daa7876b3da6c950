// vd-probe: a Vuridodid session from the command line, for tests and for
// looking at a server: greeting, Hello, SelectServer, Authenticate, the two
// selections and Open, then one of
//   ping                 Ping
//   query TAG            QueryBLOB (reference count, length, four values)
//   length TAG           QueryBLOBLength
// and Close and End. TAG is hexadecimal. A password never comes from the
// command line: --password-file FILE (first line), or --password-text with
// an "EncryptedPW-" text whose keyring password is in VD_KEYRING_PASSWORD.
// Prints one result line; exits 0 on success, 1 with the error's code and
// text otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/crypt/keyring.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/handle/bp_credential.h"
#include "vuridodid/lib/handle/bp_error.h"
#include "vuridodid/lib/handle/bp_server_features.h"
#include "vuridodid/lib/handle/bp_settings.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/lib/proto/bp_trans_query.h"
#include "vuridodid/lib/proto/bp_trans_select.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"

namespace {

struct options {
  std::string host = "127.0.0.2", vserver, method = "None", password_file, password_text, tls;
  std::string tls_name, command, tag;
  unsigned port = 1062;
  uint32_t differencing = 0;
  uint64_t read_timeout_ms = 0;
  bool allow_system = false;
};

int usage() {
  fprintf(stderr,
          "usage: vd-probe [--host H] [--port P] [--vserver ID] [--method NAME] "
          "[--password-file FILE | --password-text EncryptedPW-...] [--allow-system] "
          "[--tls CA:CERT:KEY[:CRL]] [--tls-name NAME] [--differencing 0|3|4] [--read-timeout MS] "
          "ping | query TAG | length TAG\n");
  return 2;
}

int report(error_stack_t *e, const char *step) {
  fprintf(stderr, "vd-probe: %s failed: %d %s\n", step, es_get_code(e), es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return 1;
}

bool password_of(const options &o, std::string *password) {
  if (!o.password_file.empty()) {
    std::ifstream in(o.password_file);
    if (!in) return false;
    std::getline(in, *password);
    return true;
  }
  if (!o.password_text.empty()) {
    const char *keyring = getenv("VD_KEYRING_PASSWORD");
    if (!keyring_is_encrypted(o.password_text.c_str()) || keyring == nullptr) return false;
    rope_t *clear = rope_create_str(nullptr);
    bool ok = keyring_decrypt(o.password_text.c_str(), keyring, clear);
    if (ok) *password = rope_str(clear);
    rope_destroy(clear);
    return ok;
  }
  password->clear();
  return true;
}

bool hex_tag(const std::string &hex, std::vector<uint8_t> *tag) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 64) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    std::string byte = hex.substr(i, 2);
    long v = strtol(byte.c_str(), &end, 16);
    if (*end != 0) return false;
    tag->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int probe(const options &o, bp_credential_t *credential) {
  client_server_t *cs = nullptr;
  error_stack_t *e = cs_connect(o.host.c_str(), o.port, 60000, 0, nullptr, nullptr, nullptr, &cs);
  if (e != nullptr) return report(e, "connect");
  // A server that stops answering ends the probe after this long.
  if (o.read_timeout_ms != 0) cs_set_read_timeout(cs, o.read_timeout_ms);
  int result = 1;
  transact_t *tr = nullptr;
  rope_t *banner = rope_create_str(nullptr), *offer = rope_create_str(nullptr);
  rope_t *dir = rope_create_str(nullptr);
  bp_server_features_t *features = nullptr;
  bp_settings_t *settings = bp_settings_create();
  bp_auth_client_options_t auth = {o.allow_system, o.tls_name.empty() ? nullptr : o.tls_name.c_str()};
  uint32_t compression = 0, version = 0, count = 0;
  uint64_t set = 0;
  const char *step = "greeting";
  e = bp_trans_check_greeting(cs);
  if (e == nullptr) {
    tr = tr_new(cs);
    step = "Hello";
    e = bp_trans_hello_client(tr, nullptr, banner, &features);
  }
  if (e == nullptr) {
    step = "SelectServer";
    e = bp_trans_select_server_client(tr, o.host.c_str(), o.vserver.c_str());
  }
  if (e == nullptr) {
    step = "Authenticate";
    e = bp_trans_authenticate_client_options(tr, credential, &auth);
  }
  if (e == nullptr) {
    step = "SelectCompression";
    e = bp_trans_select_compression_client(tr, offer, &compression);
  }
  if (e == nullptr) {
    step = "SelectDifference";
    e = bp_trans_select_difference_client(tr, offer, &version, o.differencing);
  }
  if (e == nullptr) {
    step = "Open";
    e = bp_trans_open_client(tr, false, settings, &count, &set, dir);
  }
  std::vector<uint8_t> tag;
  if (e == nullptr && o.command == "ping") {
    step = "Ping";
    e = bp_trans_ping_client(tr);
    if (e == nullptr) printf("ping ok\n");
  } else if (e == nullptr) {
    step = "TransactionStart";
    e = bp_trans_transaction_start_client(tr);
    if (e == nullptr) {
      hex_tag(o.tag, &tag);
      if (o.command == "length") {
        step = "QueryBLOBLength";
        bool exists = false;
        uint64_t length = 0;
        e = bp_trans_query_blob_length_client(tr, tag.data(), static_cast<uint32_t>(tag.size()), &exists, &length);
        if (e == nullptr) printf("%s %llu\n", exists ? "Yes" : "No", static_cast<unsigned long long>(length));
      } else {
        step = "QueryBLOB";
        uint32_t refs = 0, v1 = 0, v2 = 0, v3 = 0, v4 = 0;
        uint64_t length = 0;
        e = bp_trans_query_blob_client(tr, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length, &v1, &v2, &v3, &v4);
        if (e == nullptr)
          printf("refs=%u length=%llu values=%u,%u,%u,%u\n", refs, static_cast<unsigned long long>(length), v1, v2, v3, v4);
      }
    }
    if (e == nullptr) {
      step = "TransactionFinish";
      e = bp_trans_transaction_finish_client(tr);
    }
  }
  if (e == nullptr) {
    step = "Close";
    e = bp_trans_close_client(tr);
  }
  if (e == nullptr) {
    step = "End";
    e = bp_trans_end_client(tr);
  }
  result = e == nullptr ? 0 : report(e, step);
  if (features != nullptr) bp_server_features_destroy(features);
  bp_settings_destroy(settings);
  rope_destroy(banner);
  rope_destroy(offer);
  rope_destroy(dir);
  if (tr != nullptr) tr_destroy(tr);
  cs_close(cs);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--allow-system") {
      o.allow_system = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      rest.push_back(a);
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = static_cast<unsigned>(atoi(v.c_str()));
    else if (a == "--vserver") o.vserver = v;
    else if (a == "--method") o.method = v;
    else if (a == "--password-file") o.password_file = v;
    else if (a == "--password-text") o.password_text = v;
    else if (a == "--tls") o.tls = v;
    else if (a == "--tls-name") o.tls_name = v;
    else if (a == "--read-timeout") o.read_timeout_ms = strtoull(v.c_str(), nullptr, 10);
    else if (a == "--differencing") o.differencing = static_cast<uint32_t>(atoi(v.c_str()));
    else return usage();
  }
  if (rest.empty()) return usage();
  o.command = rest[0];
  if (o.command == "query" || o.command == "length") {
    std::vector<uint8_t> tag;
    if (rest.size() != 2 || !hex_tag(rest[1], &tag)) return usage();
    o.tag = rest[1];
  } else if (o.command != "ping" || rest.size() != 1) {
    return usage();
  }
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) return 1;
  uint32_t method = bp_security_method_from_name(o.method.c_str());
  bp_credential_t *credential = nullptr;
  error_stack_t *e = nullptr;
  std::string password;
  if (method == BP_SECURITY_TLS) {
    e = bp_credential_create_from_text(o.method.c_str(), o.tls.c_str(), &credential);
  } else if (method == 0) {
    e = es_new(8, "Invalid security method.");
  } else if (!password_of(o, &password)) {
    e = es_new(8, "The password could not be read.");
  } else {
    e = bp_credential_create_password(method, password.c_str(), &credential);
  }
  int result = e != nullptr ? report(e, "credential") : probe(o, credential);
  bp_credential_destroy(credential);
  quillib_finalise();
  return result;
}
