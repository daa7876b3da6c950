// bp_config: the server configuration as the protocol's server halves read
// it: virtual servers with their identity, address filters, security method
// records, link compression and time-out, connection counting with a limit,
// and the differencing protocols the server offers. Only the records and
// their look-ups live here; a server fills them from its own file.
//
// Callers may rely on: look-ups compare IDs exactly and domains without
// regard to case; acquire and release may be called from any thread.
// The configuration owns the TLS credentials of its method records.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct error_stack_t;
struct log_t;
struct security_credentials_t;

// One security method of a virtual server. Methods 3 to 7 keep the
// verifier H(H(P)) (20 or 32 bytes), method 2 the account name, method 8
// its credentials; no password is kept.
struct bp_security_record_t {
  uint32_t method = 0;
  uint8_t verifier[32] = {};
  uint32_t verifier_length = 0;
  std::string account;
  security_credentials_t *credentials = nullptr;
};

struct bp_vserver_t {
  std::string id;
  bool enabled = true;
  std::string desc;
  std::string domain;
  std::string domain_alias;  // comma-separated names
  std::string server_ip = "*";
  std::string client_ip = "*";
  std::vector<bp_security_record_t> security;  // the first is the default
  std::string compression = "*";               // one method name or "*"
  uint64_t timeout_ms = 120000;
  uint32_t connection_limit = 0;  // 0: no limit
  std::atomic<uint32_t> connections{0};
  std::string root_dir;  // where the virtual server's Vuridodid lies
};

struct bp_config_t {
  std::vector<bp_vserver_t *> vservers;  // owned
  std::string differencing = "None,BNP3,BNP4";
};

bp_config_t *bp_config_create(void);
// Destroys the virtual servers and their credentials.
void bp_config_destroy(bp_config_t *config);
bp_vserver_t *bp_config_add_vserver(bp_config_t *config, const char *id);

bp_vserver_t *bp_config_find_vserver(bp_config_t *config, const char *id);
// The single virtual server whose Domain equals the name or whose
// DomainAlias list holds it; NULL when none or more than one match.
bp_vserver_t *bp_config_find_vserver_unique(bp_config_t *config, const char *name);
// Takes a connection slot; "VServer \"%s\" limit reached (limit %s)." when full.
error_stack_t *bp_config_vserver_acquire(bp_vserver_t *vserver, log_t *log);
void bp_config_vserver_release(bp_vserver_t *vserver);
