// The Vuridodid service (port 1062): the text greeting, then the session
// transactions through the library's own server halves over the simple
// store or the engine (the back end, tools/appliance/vd_backend.h), on the
// library's generic server: a thread per
// connection, stopped with the appliance or alone (vd-server).
//
// The dispatcher reads the name on channel 0 of each transaction. Before
// Authenticate succeeds only Hello, SelectServer and SML run; Authenticate
// runs once, after SelectServer; afterwards the selections, Open, Close,
// End, Ping, the BLOB queries, TransactionStart/Finish, StreamBLOB,
// StoreParsedTag, StoreBNP (a BNP3 store), BNP4Server (a store by menus of fingerprints, on the
// Vuridodid opened by this connection), StoreLocalBLOB, RetrieveLocalBLOB and Dump. The
// local-file transactions are served to clients on this host only, for
// files under the virtual server's file root ("file-root DIR", or
// FileWriteRoot in a --vd-config file), never "-", a socket, a link or a
// file of the store itself. Shared-memory stream commands are served to clients on
// this host (loopback or the listening address) for segment names under
// --vd-shm-prefix; --vd-setting ID=VALUE overrides a setting of every store
// (162 RetrieveStreamRequestLimit enables asynchronous retrieve);
// --vd-cut-after N shuts every connection down once N bytes crossed its
// link both ways (the kernel's counts, as ss -ti shows). Any other name,
// a refused exchange or a broken transaction ends that connection only.
//
// --vd-vservers FILE describes the virtual servers (refused when others may
// read it). Lines, "#" for comments:
//   differencing LIST            protocols offered (default None,BNP3,BNP4;
//                                --vd-differencing LIST sets it too)
//   withhold NAMES               server features left out of Hello
//   hello KIND                   a Hello reply no client can take, for tests:
//                                no-version, bad-version, channels-33 or
//                                error-10022
//   account NAME HASH            a System account with its crypt hash, used
//                                before the system's own accounts
//   vserver ID                   starts a virtual server; then any of
//     root DIR | desc TEXT | enabled yes|no | domain NAME | alias LIST |
//     server-ip FILTER | client-ip FILTER | compression NAME|* |
//     timeout-ms N | limit N | replicate yes|no | peers HOST:PORT,... |
//     check-data yes|no | file-root DIR |
//     security METHOD [VERIFIER-HEX | ACCOUNT | CA:CERT:KEY[:CRL]]
// Verifiers are H(H(password)) in hexadecimal; no password is kept. Without
// a file there is one virtual server "default" with the None method.
//
// --vd-config FILE instead reads a server configuration file (its
// sections, macros and prompted arguments; bp_config_load), under the same
// rule that others may not read it; the options above that no such file
// holds (differencing) come from the command line.
#include <crypt.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/server.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/text/rope.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/ost_dispatch.h"
#include "tools/appliance/vd_backend.h"
#include "tools/appliance/vd_service.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/access/bp_config_load.h"
#include "vuridodid/lib/access/bp_server_registry.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_dump.h"
#include "vuridodid/lib/handle/bp_handle_local_file.h"
#include "vuridodid/lib/handle/bp_handle_replicate.h"
#include "vuridodid/lib/base/bp_server_access.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/proto/bp_bnp4_server.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "vuridodid/lib/proto/bp_trans_dump.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_replicate.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/lib/proto/bp_trans_query.h"
#include "vuridodid/lib/proto/bp_trans_retrieve.h"
#include "vuridodid/lib/proto/bp_trans_select.h"
#include "vuridodid/lib/proto/bp_trans_store.h"
#include "vuridodid/lib/proto/bp_trans_store_parsed.h"
#include "vuridodid/lib/proto/bp_trans_stream_server.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"

int vd_service_port(const appliance_opts &opts) { return opts.vd_port; }

namespace {

// The peer's side of the appliance's own copies (--peer-vd).
struct peer_login {
  std::string vserver, address, method = "None", secret;
  uint32_t port = 1062;
  bool given = false;
  ~peer_login() { std::fill(secret.begin(), secret.end(), '\0'); }
};

struct vd_setup {
  bp_config_t *config = nullptr;
  uint32_t withheld = 0;
  std::string hello;  // a refused Hello reply's kind; empty: the real one
  std::map<std::string, std::string> accounts;  // name -> crypt hash
  bp_server_access_t *access = nullptr;
  log_t *log = nullptr;
  std::string shm_prefix;
  std::atomic<int> *ready = nullptr;  // counted in once listening
  long long cut_after = 0;            // link bytes before a connection is cut; 0: never
  peer_login peer;
};

int check_account(void *context, const char *account, const char *password) {
  const vd_setup *setup = static_cast<const vd_setup *>(context);
  auto it = setup->accounts.find(account);
  if (it == setup->accounts.end()) return bp_account_check_system(nullptr, account, password);
  crypt_data data = {};
  const char *h = crypt_r(password, it->second.c_str(), &data);
  return h != nullptr && it->second == h ? BP_ACCOUNT_OK : BP_ACCOUNT_WRONG;
}

bool hex_bytes(const std::string &hex, uint8_t *out, uint32_t *length) {
  if (hex.size() != 40 && hex.size() != 64) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    if (sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1 || !isxdigit(hex[i]) || !isxdigit(hex[i + 1]))
      return false;
    out[i / 2] = static_cast<uint8_t>(v);
  }
  *length = static_cast<uint32_t>(hex.size() / 2);
  return true;
}

bool security_line(std::istringstream &in, bp_vserver_t *v, std::string *why) {
  std::string name, arg;
  in >> name >> arg;
  bp_security_record_t r;
  r.method = bp_security_method_from_name(name.c_str());
  if (r.method == 0) return *why = "unknown security method " + name, false;
  if (r.method >= BP_SECURITY_SHA_DES && r.method <= BP_SECURITY_SHA256_NONE) {
    uint32_t want = r.method >= BP_SECURITY_SHA256_AES256 ? 32 : 20;
    if (!hex_bytes(arg, r.verifier, &r.verifier_length) || r.verifier_length != want)
      return *why = "security " + name + " needs its verifier in hexadecimal", false;
  } else if (r.method == BP_SECURITY_SYSTEM) {
    if (arg.empty()) return *why = "security System needs an account", false;
    r.account = arg;
  } else if (r.method == BP_SECURITY_TLS) {
    bp_credential_t *c = nullptr;
    error_stack_t *e = bp_credential_create_from_text("TLS-SHA256-AES256", arg.c_str(), &c);
    if (e != nullptr) {
      *why = std::string("security TLS: ") + es_text(e, ES_LAYOUT_LINE);
      es_free(e);
      return false;
    }
    // The record takes the context over.
    r.credentials = c->context;
    c->context = nullptr;
    bp_credential_destroy(c);
  }
  v->security.push_back(r);
  return true;
}

// A file of virtual servers may hold verifiers or passwords: nobody else
// may read it.
bool private_file(const std::string &path, std::string *why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return *why = "cannot read " + path, false;
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) return *why = path + " may be read by others; refused", false;
  return true;
}

// --peer-vd: the peer's virtual server and the credential for it. The
// secret goes into no message.
bool load_peer_login(const appliance_opts &opts, peer_login *peer, std::string *why) {
  if (opts.peer_vd.empty()) return true;
  if (!private_file(opts.peer_vd, why)) return false;
  std::ifstream file(opts.peer_vd);
  std::string line;
  peer->address = opts.peer;
  for (int number = 1; std::getline(file, line); ++number) {
    std::istringstream in(line);
    std::string key, rest;
    if (!(in >> key) || key[0] == '#') continue;
    std::getline(in >> std::ws, rest);
    if (key == "vserver") {
      peer->vserver = rest;
    } else if (key == "method") {
      peer->method = rest;
    } else if (key == "secret") {
      peer->secret = rest;
    } else if (key == "address") {
      const size_t colon = rest.rfind(':');
      unsigned long port = 0;
      char *end = nullptr;
      if (colon != std::string::npos) port = strtoul(rest.c_str() + colon + 1, &end, 10);
      if (colon == std::string::npos || colon == 0 || end == nullptr || *end != 0 || port == 0 || port > 65535)
        return *why = opts.peer_vd + ":" + std::to_string(number) + ": address needs HOST:PORT", false;
      peer->address = rest.substr(0, colon);
      peer->port = static_cast<uint32_t>(port);
    } else {
      // Not the line itself: it may hold the secret.
      return *why = opts.peer_vd + ":" + std::to_string(number) + ": unknown key \"" + key + "\"", false;
    }
  }
  std::fill(line.begin(), line.end(), '\0');
  if (peer->vserver.empty()) return *why = opts.peer_vd + " names no virtual server", false;
  if (peer->address.empty()) return *why = opts.peer_vd + " has no address and there is no --peer", false;
  peer->given = true;
  return true;
}

// --vd-config: the server configuration file, its prompted arguments read
// on the terminal.
bool load_config_file(const appliance_opts &opts, vd_setup *setup, std::string *why) {
  if (!opts.vd_vservers.empty()) return *why = "--vd-config and --vd-vservers exclude each other", false;
  if (!private_file(opts.vd_config, why)) return false;
  bp_config_macros_t macros;
  bp_config_t *loaded = nullptr;
  error_stack_t *e = bp_config_load(opts.vd_config.c_str(), &macros, &bp_config_terminal_prompt, &loaded);
  if (e != nullptr) {
    *why = es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    return false;
  }
  bp_config_destroy(setup->config);
  setup->config = loaded;
  return true;
}

bool load_vservers(const appliance_opts &opts, vd_setup *setup, std::string *why) {
  if (!opts.vd_config.empty()) return load_config_file(opts, setup, why);
  bp_config_t *config = setup->config;
  if (opts.vd_vservers.empty()) {
    bp_vserver_t *v = bp_config_add_vserver(config, "default");
    bp_security_record_t none;
    none.method = BP_SECURITY_NONE;
    v->security.push_back(none);
    return true;
  }
  if (!private_file(opts.vd_vservers, why)) return false;
  std::ifstream file(opts.vd_vservers);
  std::string line;
  bp_vserver_t *v = nullptr;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    std::istringstream in(line);
    std::string key;
    if (!(in >> key) || key[0] == '#') continue;
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::istringstream args(rest);
    bool ok = true;
    if (key == "vserver") {
      v = bp_config_add_vserver(config, rest.c_str());
    } else if (key == "differencing") {
      config->differencing = rest;
    } else if (key == "withhold") {
      rope_t *names = rope_create_str(rest.c_str());
      bp_server_features_t *f = bp_server_features_create(nullptr, 0, names);
      for (uint32_t bit = 0; bit < BP_SERVER_FEATURES_COUNT; ++bit)
        if (bp_server_features_has(f, bit)) setup->withheld |= 1u << bit;
      bp_server_features_destroy(f);
      rope_destroy(names);
    } else if (key == "hello") {
      ok = rest == "no-version" || rest == "bad-version" || rest == "channels-33" || rest == "error-10022";
      setup->hello = rest;
    } else if (key == "account") {
      std::string name, hash;
      ok = static_cast<bool>(args >> name >> hash);
      if (ok) setup->accounts[name] = hash;
    } else if (v == nullptr) {
      ok = false;
    } else if (key == "root") {
      v->root_dir = rest;
    } else if (key == "desc") {
      v->desc = rest;
    } else if (key == "enabled") {
      v->enabled = rest == "yes";
    } else if (key == "domain") {
      v->domain = rest;
    } else if (key == "alias") {
      v->domain_alias = rest;
    } else if (key == "server-ip") {
      v->server_ip = rest;
    } else if (key == "client-ip") {
      v->client_ip = rest;
    } else if (key == "compression") {
      v->compression = rest;
    } else if (key == "timeout-ms") {
      ok = static_cast<bool>(args >> v->timeout_ms);
    } else if (key == "replicate") {
      v->replicate = rest == "yes";
    } else if (key == "file-root") {
      v->file_write_root = rest;
    } else if (key == "check-data") {
      v->check_data = rest == "yes";
    } else if (key == "peers") {
      std::istringstream list(rest);
      std::string peer;
      while (std::getline(list, peer, ',')) v->replication_peers.push_back(peer);
    } else if (key == "limit") {
      uint32_t limit = 0;
      ok = static_cast<bool>(args >> limit);
      v->max_clients = limit == 0 ? BP_CONFIG_UNLIMITED : limit;  // 0: no limit
    } else if (key == "security") {
      if (!security_line(args, v, why)) return *why = opts.vd_vservers + ":" + std::to_string(number) + ": " + *why, false;
    } else {
      ok = false;
    }
    if (!ok) return *why = opts.vd_vservers + ":" + std::to_string(number) + ": cannot use \"" + line + "\"", false;
  }
  for (bp_vserver_t *each : config->vservers)
    if (each->security.empty()) return *why = "virtual server " + each->id + " has no security method", false;
  if (config->vservers.empty()) return *why = opts.vd_vservers + " names no virtual server", false;
  return true;
}

// Every virtual server's store exists (made unless it is there) and is
// held by the back end.
bool prepare_roots(const appliance_opts &opts, vd_backend *backend, bp_config_t *config, std::string *why) {
  std::string base = opts.store + "/vd";
  mkdir(base.c_str(), 0700);
  for (bp_vserver_t *v : config->vservers) {
    if (v->root_dir.empty() || v->root_dir == "*") v->root_dir = base + "/" + v->id;
    if (!vd_backend_prepare(backend, v->root_dir, why)) return false;
  }
  return true;
}

// ---- one connection ---------------------------------------------------------------------

struct connection {
  vd_setup *setup;
  client_server_t *cs;
  transact_t *tr = nullptr;
  bp_vserver_t *vserver = nullptr;
  bool authenticated = false;
  bool auth_tried = false;
  int opens = 0;  // Opens not yet closed
  bp_session_handle_t *session = nullptr;
  bool ended = false;
  uint32_t compression = 0;
  uint32_t difference = BP_BNP_VERSION_NONE;  // chosen by SelectDifference
  bool local_peer = false;  // on this host: shared memory may be used
  rs_sml_t *sml = nullptr;  // the server's SML instance, for Dump
};

enum phase_t { kBefore, kAfter };

// One entry of the dispatcher's table: a name, when it may run, and its
// server half (0 to go on, anything else ends the connection).
struct command {
  const char *name;
  phase_t phase;
  int (*run)(connection *c);
};

// The Hello reply the "hello" line asks for: a banner without a version or
// with one that does not parse, 33 channels, or an error reply.
int run_refused_hello(connection *c) {
  const std::string &kind = c->setup->hello;
  transact_t *tr = c->tr;
  tr_receive_until_eot(tr);
  tr_discard_all(tr);
  rope_t *banner = rope_create_str(nullptr);
  bp_trans_banner(banner);
  bp_trans_write_text(tr, 7, kind == "channels-33" ? "CHANNELS=33" : "CHANNELS=32");
  bp_trans_write_text(tr, 3, BP_TRANS_PROTOCOL);
  bp_trans_write_text(tr, 4, kind == "no-version" ? "appliance" : kind == "bad-version" ? "peer Vx.y" : rope_str(banner));
  bp_trans_write_text(tr, 6, "");
  error_stack_t *error = kind == "error-10022" ? es_new(10022, "Hello refused as the appliance was told.") : nullptr;
  bp_trans_write_error_stack(tr, error, 1, 2);
  es_free(error);
  rope_destroy(banner);
  tr_send_eot(tr);
  tr_end(tr);
  return 2;
}
int run_hello(connection *c) {
  if (!c->setup->hello.empty()) return run_refused_hello(c);
  return bp_trans_hello_server_features(c->tr, c->setup->log, c->setup->withheld);
}
int run_select_server(connection *c) {
  if (c->vserver != nullptr) return 2;  // one virtual server per connection
  return bp_trans_select_server_server(c->tr, c->setup->log, c->setup->config, &c->vserver);
}
int run_sml(connection *c) { return bp_trans_sml_server(c->tr, c->setup->log); }
int run_authenticate(connection *c) {
  if (c->auth_tried || c->vserver == nullptr) return 2;
  c->auth_tried = true;
  bp_account_lookup_t lookup = {check_account, c->setup};
  int r = bp_trans_authenticate_server_lookup(c->tr, c->setup->log, c->vserver->security.data(),
                                              c->vserver->security.size(), c->vserver->id.c_str(),
                                              &lookup);
  c->authenticated = r == 0;
  return r;
}
int run_compression(connection *c) {
  uint32_t method = 0;
  int r = bp_trans_select_compression_server(c->tr, c->setup->log, c->vserver->compression.c_str(), &method);
  c->compression = method;
  return r;
}
int run_difference(connection *c) {
  uint32_t version = 0;
  int r = bp_trans_select_difference_server(c->tr, c->setup->log, c->setup->config, &version);
  if (r == 0) c->difference = version;
  return r;
}
int run_open(connection *c) {
  bp_handle_t *handle = nullptr;
  int r = bp_trans_open_server(c->tr, c->setup->log, c->vserver, c->setup->access, &handle);
  if (handle != nullptr) c->opens++;
  return r;
}
int run_close(connection *c) {
  if (c->opens == 0) return 2;
  c->opens--;
  return bp_trans_close_server(c->tr, c->setup->log, c->vserver, c->setup->access);
}
int run_end(connection *c) {
  c->ended = true;
  bp_trans_end_server(c->tr);
  return 1;
}
int run_ping(connection *c) { return bp_trans_ping_server(c->tr, c->setup->log); }
int run_query_length(connection *c) {
  return bp_trans_query_blob_length_server(c->tr, c->setup->log, c->session);
}
int run_query(connection *c) { return bp_trans_query_blob_server(c->tr, c->setup->log, c->session); }
int run_start(connection *c) {
  bp_trans_transaction_start_server(c->tr, c->setup->log, c->setup->access, c->vserver, &c->session);
  return 0;
}
int run_finish(connection *c) {
  return bp_trans_transaction_finish_server(c->tr, c->setup->log, c->setup->access, c->vserver, &c->session);
}

int run_stream(connection *c) {
  bp_stream_shm_policy_t policy = {c->local_peer, c->setup->shm_prefix.c_str(),
                                   c->vserver != nullptr && c->vserver->check_data};
  return bp_trans_stream_server_policy(c->tr, c->setup->log, c->session, c->setup->access, c->compression,
                                       &policy);
}
// Local files: for a client on this host, under the virtual server's
// FileWriteRoot ("file-root" in a --vd-vservers file), never in its store.
bp_local_file_policy_t local_file_policy(const connection *c, const char **directory) {
  *directory = c->vserver->file_write_root.c_str();
  return {c->local_peer, directory, c->vserver->file_write_root.empty() ? 0u : 1u,
          c->vserver->check_data, c->vserver->root_dir.c_str()};
}
int run_store_local(connection *c) {
  const char *directory = nullptr;
  bp_local_file_policy_t policy = local_file_policy(c, &directory);
  return bp_trans_store_local_blob_server(c->tr, c->setup->log, c->session, &policy,
                                          &bp_handle_local_file_ops);
}
int run_retrieve_local(connection *c) {
  const char *directory = nullptr;
  bp_local_file_policy_t policy = local_file_policy(c, &directory);
  return bp_trans_retrieve_local_blob_server(c->tr, c->setup->log, c->session, &policy,
                                             &bp_handle_local_file_ops);
}
int run_store_parsed(connection *c) { return bp_trans_store_parsed_tag_server(c->tr, c->setup->log, c->session); }
int run_store_bnp(connection *c) {
  return bp_trans_store_bnp_handler(c->tr, c->setup->log, c->session, c->compression != 0,
                                    c->difference, nullptr);
}
int run_dump(connection *c) {
  return bp_trans_dump_server(c->tr, c->setup->log, c->session, c->sml, &bp_handle_dump_ops);
}
int run_replicate(connection *c) {
  return bp_handle_replicate_run(c->tr, c->setup->log, c->session, c->vserver, c->setup->config,
                                 c->authenticated);
}
int run_bnp4(connection *c) {
  if (c->session == nullptr) return 2;  // no Vuridodid opened on this connection
  return bp_bnp4_server_run(c->session, c->tr, c->setup->log);
}

const command kCommands[] = {
    {"Hello", kBefore, run_hello},
    {"SelectServer", kBefore, run_select_server},
    {"SML", kBefore, run_sml},
    {"Authenticate", kBefore, run_authenticate},
    {"SelectCompression", kAfter, run_compression},
    {"SelectDifference", kAfter, run_difference},
    {"Open", kAfter, run_open},
    {"Close", kAfter, run_close},
    {"End", kAfter, run_end},
    {"Ping", kAfter, run_ping},
    {"QueryBLOBLength", kAfter, run_query_length},
    {"QueryBLOB", kAfter, run_query},
    {"TransactionStart", kAfter, run_start},
    {"TransactionFinish", kAfter, run_finish},
    {"StreamBLOB", kAfter, run_stream},
    {"StoreParsedTag", kAfter, run_store_parsed},
    {"StoreLocalBLOB", kAfter, run_store_local},
    {"RetrieveLocalBLOB", kAfter, run_retrieve_local},
    {"BNP4Server", kAfter, run_bnp4},
    {"StoreBNP", kAfter, run_store_bnp},
    {"ReplicateBLOB", kAfter, run_replicate},
    {"Dump", kAfter, run_dump},
};

// The dispatch rule: the command a name may run now, or none.
const command *allowed(const connection &c, const char *name) {
  for (const command &cmd : kCommands) {
    if (strcmp(cmd.name, name) != 0) continue;
    bool after = c.authenticated;
    return (cmd.phase == kAfter) == after ? &cmd : nullptr;
  }
  return nullptr;
}

// Reads the transaction's name; false when the connection is to end.
bool read_name(transact_t *tr, char *name, size_t size) {
  while (!tr_channel_ended(tr, 0) && !tr_eot_received(tr) && tr_channel_available(tr, 0) < size)
    tr_receive_parcel(tr);
  uint64_t n = tr_channel_available(tr, 0);
  if (n == 0 || n >= size) return false;
  tr_channel_take(tr, 0, name, n);
  name[n] = 0;
  return true;
}

// One transaction: 0 to go on.
int serve_one(connection *c) {
  char name[64];
  volatile int result = 2;
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    if (read_name(c->tr, name, sizeof name)) {
      const command *cmd = allowed(*c, name);
      BP_LOG(c->setup->log, LOG_LEVEL_DEBUG, "Transaction \"%s\"%s.", name,
             cmd != nullptr ? "" : " refused");
      if (cmd != nullptr) result = cmd->run(c);
    }
    EX_POP(frame);
  } else {
    EX_POP(frame);
    result = 2;  // a broken transaction ends this connection only
  }
  return result;
}

void release(connection *c) {
  vd_setup *s = c->setup;
  if (c->session != nullptr) {
    es_free(bp_session_handle_destroy(c->session, s->log));
    bp_server_access_release_vuridodid(s->access, c->vserver);
  }
  for (; c->opens > 0; c->opens--)
    if (error_stack_t *e = bp_server_access_close_vuridodid(s->access, nullptr, c->vserver)) {
      bp_log_error_stack(s->log, e);
      es_free(e);
    }
  if (c->vserver != nullptr) bp_config_vserver_release(c->vserver);
}

// A peer on loopback or on the address it reached us at is on this host;
// another network namespace never is.
bool on_this_host(client_server_t *cs) {
  rs_net_addr_t *remote = cs_remote_addr(cs), *local = cs_local_addr(cs);
  if (remote == nullptr) return false;
  if (local != nullptr && rs_net_addr_equal(remote, local)) return true;
  rope_t *text = rope_create_str(nullptr);
  bool loopback = false;
  error_stack_t *e = rs_net_addr_to_text(remote, RS_NET_ADDR_TEXT_NUMERIC, text);
  if (e == nullptr) {
    std::string t = rope_str(text);
    loopback = t.rfind("127.", 0) == 0 || t == "::1" || t.rfind("::ffff:127.", 0) == 0;
  }
  es_free(e);
  rope_destroy(text);
  return loopback;
}

void serve_connection(vd_setup *setup, client_server_t *cs, rs_sml_t *sml) {
  // Stream commands are small request/reply pairs: no Nagle delay.
  if (cs->socket != nullptr && cs->socket->socket != nullptr) rs_socket_set_option(cs->socket->socket, RS_SOCKET_NODELAY);
  connection c;
  c.setup = setup;
  c.cs = cs;
  c.local_peer = on_this_host(cs);
  c.sml = sml;
  if (bp_trans_interactive_server(cs, setup->log) == 0) {
    c.tr = tr_new(cs);
    while (!tr_failed(c.tr) && serve_one(&c) == 0) {
    }
    release(&c);
    tr_destroy(c.tr);
  }
}

int descriptor_of(client_server_t *cs) {
  return cs->socket != nullptr && cs->socket->socket != nullptr ? cs->socket->socket->descriptor : -1;
}

// Shuts the link down once `limit` bytes went through it, counted by the
// kernel (so the serving thread's own counters are never shared).
void cut_after(client_server_t *cs, long long limit, const std::atomic<bool> *done,
               std::atomic<bool> *cut) {
  int fd = descriptor_of(cs);
  while (fd >= 0 && !*done) {
    tcp_info info = {};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return;
    if (static_cast<long long>(info.tcpi_bytes_received + info.tcpi_bytes_acked) >= limit) {
      rs_multilink_shutdown(cs->socket, 2);
      *cut = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void serve_generic(server_t *server, client_server_t *cs, log_t *) {
  vd_setup *setup = static_cast<vd_setup *>(server->context);
  std::atomic<bool> served{false}, cut{false};
  std::thread cutter;
  if (setup->cut_after > 0) cutter = std::thread(cut_after, cs, setup->cut_after, &served, &cut);
  serve_connection(setup, cs, server->sml);
  served = true;
  if (cutter.joinable()) cutter.join();
  // A cut link ends with a reset, as a broken one does: after the shutdown
  // alone the peer may sit behind a full window until its own time-out.
  int fd = descriptor_of(cs);
  if (cut && fd >= 0) reset_on_close(fd);
}

// The virtual servers, their stores, the store settings and the segment
// registry: false with the reason.
bool open_setup(const appliance_opts &opts, log_t *log, vd_setup *setup, std::string *why) {
  setup->config = bp_config_create();
  setup->log = log;
  // Every file is read before any store opens.
  if (!load_vservers(opts, setup, why) || !load_peer_login(opts, &setup->peer, why) ||
      !prepare_roots(opts, opts.backend, setup->config, why)) {
    bp_config_destroy(setup->config);
    return false;
  }
  setup->shm_prefix = opts.vd_shm_prefix;
  setup->cut_after = opts.vd_cut_after;
  if (!opts.vd_differencing.empty()) setup->config->differencing = opts.vd_differencing;
  setup->access = vd_backend_access(opts.backend);
  return true;
}

// The stores stay with the back end, which closes them at the process's end.
void close_setup(vd_setup *setup) { bp_config_destroy(setup->config); }

// The running service's setup, for the appliance's own copies; they hold
// the lock while they use it.
std::mutex g_running_lock;
vd_setup *g_running = nullptr;

void set_running(vd_setup *setup) {
  std::lock_guard<std::mutex> l(g_running_lock);
  g_running = setup;
}

int status_of(const error_stack_t *e) {
  switch (es_get_code(e)) {
    case ES_CODE_NOT_SUPPORTED: return OST_APPL_UNSUPPORTED;
    case ES_CODE_VD_NETWORK: return OST_APPL_STATUS(19);
    default: return OST_APPL_STATUS(17);
  }
}

std::string to_hex(const std::vector<uint8_t> &bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// The appliance counts the service in once it listens: the server's first
// periodic step comes after its listener and identity are in place.
void count_in(server_t *server, uint64_t) {
  vd_setup *setup = static_cast<vd_setup *>(server->context);
  if (setup->ready != nullptr) (*setup->ready)++;
  setup->ready = nullptr;
}

}  // namespace

// The appliance starts the library once and never stops it (service
// threads may still run at exit), so what the start keeps for the whole
// process is not a leak to report.
extern "C" __attribute__((used, visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:usebanks_init\n";
}

// Starts the library once for the process; whether it is running.
bool vd_library_start() {
  static param_t param;
  static std::once_flag started;
  static bool library = false;
  std::call_once(started, [] {
    bp_param_fill(&param);
    startup_params_set(&param);
    library = quillib_init();
  });
  return library;
}

namespace {

std::mutex g_failure_lock;
std::string g_failure;

// The reason of a failed run, on one line (error stacks may hold line
// breaks), for the appliance's last line: -1.
int failed(std::string why) {
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  for (char &c : why)
    if (c == '\n') c = ' ';
  std::lock_guard<std::mutex> l(g_failure_lock);
  g_failure = why;
  return -1;
}

}  // namespace

std::string vd_service_failure() {
  std::lock_guard<std::mutex> l(g_failure_lock);
  return g_failure;
}

int vd_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop) {
  if (!vd_library_start()) return failed("the library did not start");
  log_t *log = log_new(nullptr, "vd-service", nullptr);
  vd_setup setup;
  std::string why;
  if (!open_setup(opts, log, &setup, &why)) {
    log_destroy(log);
    return failed(why);
  }
  set_running(&setup);
  server_t *server = server_new(log);
  server->name = "vd";
  server->listen_ip = opts.listen;
  server->port = static_cast<uint64_t>(port);
  server->threaded = 1;
  server->max_clients = 1024;
  server->timeout_ms = 120000;
  server->connection = serve_generic;
  server->periodic = count_in;
  server->context = &setup;
  setup.ready = opts.ready;
  if (opts.vd_sml_port >= 0) server_set_sml_port(server, static_cast<uint16_t>(opts.vd_sml_port));
  if ((!opts.vd_sml_config.empty() || !opts.vd_sml_interfaces.empty()) &&
      !server_configure_sml(server, opts.vd_sml_config.c_str(), opts.vd_sml_interfaces.c_str())) {
    const std::string said = rope_str(server->initerr);
    server_destroy(server);
    close_setup(&setup);
    log_destroy(log);
    return failed(said);
  }
  // The appliance's stop reaches this server alone, as a hard request.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!*stop && !done) usleep(20000);
    if (!done) server_request_stop(server, MS_SEVERITY_HARD);
  });
  int rc = server_start(server);
  done = true;
  watcher.join();
  if (server->diag.user1 != 0) rc = failed(rope_str(server->initerr));
  server_destroy(server);
  set_running(nullptr);
  close_setup(&setup);
  log_destroy(log);
  return rc;
}

int vd_service_replicate(const appliance_opts &opts, const std::string &tag_hex, std::string *target_hex,
                         vd_sent *sent, std::string *why) {
  std::lock_guard<std::mutex> l(g_running_lock);
  vd_setup *setup = g_running;
  if (setup == nullptr) return *why = "the Vuridodid service is not running", OST_APPL_STATUS(17);
  if (!setup->peer.given) return *why = "no --peer-vd says where the BLOBs go on the peer", OST_APPL_UNSUPPORTED;
  bp_replicate_order_t order;
  uint8_t tag[32];
  uint32_t width = 0;
  for (size_t i = 0; i + 1 < tag_hex.size() && width < sizeof tag; i += 2)
    tag[width++] = static_cast<uint8_t>(std::stoi(tag_hex.substr(i, 2), nullptr, 16));
  order.tag.assign(tag, tag + width);
  order.target_vserver = setup->peer.vserver;
  order.target_address = setup->peer.address;
  order.port = setup->peer.port;
  order.has_port = true;
  order.credential[0] = setup->peer.method;
  order.credential[1] = setup->peer.secret;
  // BNP4 unless this side withholds it; a target that does not agree it
  // takes BNP3's stored-BLOB send (the stored blocklet list, not cut again).
  const std::string &offer = setup->config->differencing;
  order.protocol = offer.find("BNP4") != std::string::npos ? "BNP4" : "BNP3";
  if (order.protocol == "BNP3" && offer.find("BNP3") == std::string::npos)
    return *why = "neither BNP4 nor BNP3 is offered here (differencing " + offer + ")",
           OST_APPL_UNSUPPORTED;
  // The virtual servers whose store holds the BLOB, the first that may
  // replicate to the peer; else the first one's refusal.
  int status = OST_APPL_STATUS(13);
  *why = "no store holds BLOB " + tag_hex;
  for (bp_vserver_t *v : setup->config->vservers) {
    bp_handle_t *h = vd_backend_acquire(opts.backend, v->root_dir);
    if (h == nullptr) continue;
    bool exists = false;
    uint64_t length = 0;
    error_stack_t *e = h->ops->query_blob_length(h->store, tag, width, &exists, &length);
    if (e == nullptr && !exists) {
      vd_backend_release(opts.backend, v->root_dir);
      continue;
    }
    // The order meets the rule a client's request does (authorise) first.
    bp_session_handle_t *session = nullptr;
    if (e == nullptr) e = bp_session_handle_create(h, nullptr, &session);
    std::vector<uint8_t> theirs;
    bp_handle_replicate_cost_t cost;
    if (e == nullptr) {
      e = bp_handle_replicate_order(order, setup->log, session, v, true, true, &theirs, &cost);
      es_free(bp_session_handle_destroy(session, setup->log));
    }
    vd_backend_release(opts.backend, v->root_dir);
    if (e == nullptr) {
      *target_hex = to_hex(theirs);
      sent->protocol = cost.protocol == BP_BNP_VERSION_BNP4 ? "BNP4" : "BNP3";
      sent->link_bytes = cost.link_bytes;
      sent->data_bytes = cost.data_bytes;
      why->clear();
      return 0;
    }
    const bool refusal = es_get_code(e) == ES_CODE_NOT_SUPPORTED;
    if (status == OST_APPL_STATUS(13) || !refusal) {
      *why = es_text(e, ES_LAYOUT_LINE);
      status = status_of(e);
    }
    es_free(e);
    if (!refusal) break;  // the store or the peer failed: no other server fares better
  }
  return status;
}

// ---- vd-server -------------------------------------------------------------------------------

int vd_service_run_generic(const appliance_opts &given, server_t *server) {
  appliance_opts opts = given;
  std::string why;
  opts.backend = vd_backend_create(opts, &why);
  vd_setup setup;
  if (opts.backend == nullptr || !open_setup(opts, server->log, &setup, &why)) {
    fprintf(stderr, "vd-server: %s\n", why.c_str());
    vd_backend_destroy(opts.backend, &why);
    return -1;
  }
  server->connection = serve_generic;
  server->context = &setup;
  int rc = server_start(server);
  server->context = nullptr;
  close_setup(&setup);
  if (!vd_backend_destroy(opts.backend, &why)) {
    fprintf(stderr, "vd-server: %s\n", why.c_str());
    rc = -1;
  }
  return rc;
}
