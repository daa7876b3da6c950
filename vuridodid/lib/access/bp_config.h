// bp_config: the server configuration as the protocol's server halves read
// it: the master server's record, the virtual servers with their identity,
// address filters, security method records, limits and membership, and the
// differencing protocols the server offers. The records and their look-ups
// live here; bp_config_load fills them from the server configuration file,
// and a test server may fill them itself.
//
// Callers may rely on: look-ups compare IDs exactly and domains without
// regard to case; acquire and release may be called from any thread (each
// virtual server's counts sit under its own mutex, and a chain of
// MemberOf parents is taken one mutex at a time, child first). The
// configuration owns the TLS credentials of its method records. No record
// keeps a clear-text password.
#pragma once

#include <cstdint>
#include <mutex>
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

// A field as the file gave it (after macro expansion), or its default.
struct bp_config_field_t {
  std::string name;
  std::string text;
  uint64_t line = 0;  // 0: a default
};

enum : uint32_t { BP_CONFIG_UNLIMITED = 0xFFFFFFFFu };

struct bp_vserver_t {
  std::string id;
  bool enabled = true;
  std::string desc;
  std::string member_of;           // parent's ID, empty when none
  bp_vserver_t *parent = nullptr;  // resolved from member_of
  std::string domain;
  std::string domain_alias;  // comma-separated names
  std::string server_ip = "*";
  std::string client_ip = "*";
  std::vector<bp_security_record_t> security;  // the first is the default
  std::string compression = "*";               // one method name or "*"
  uint64_t timeout_ms = 120000;
  uint32_t max_clients = BP_CONFIG_UNLIMITED;
  std::string root_dir;  // where the virtual server's Vuridodid lies
  std::string user, group, admin_email, file_write_root;
  // Replicate: whether a client may have this server replicate its BLOBs
  // out; ReplicationPeers: the "host:port" targets it may send to.
  bool replicate = false;
  std::vector<std::string> replication_peers;
  // CheckData: every stream store on this server confirms a duplicate by
  // comparing its data with the stored copy, whatever the client asked
  // (off: the client's check data decides, and a match trusts hash and
  // length).
  bool check_data = false;
  // The texts of the record's fields (Security with its credentials
  // blanked out), for reports.
  std::vector<bp_config_field_t> fields;

  std::mutex access;  // "virtual server access"
  uint32_t connections = 0;
  uint32_t high_watermark = 0;
};

struct bp_config_master_t {
  std::vector<bp_config_field_t> fields;  // every field, defaults filled
  uint32_t argument_count = 0;
  uint32_t multilink_port = 1063;
  uint32_t port = 1062;
  uint32_t port_retry_timeout_secs = 0;
  uint32_t max_clients = 16;
  int64_t memory_limit = -1;  // -1: none
  uint64_t huge_page_memory_limit = 0;
  uint32_t log_file_severity = 4, log_stream_severity = 4, log_system_severity = 4,
           network_log_severity = 4, multilink_log_severity = 4;  // log levels
  uint32_t timeout_ms = 30000;
  uint32_t hard_termination_timeout = 30;
  bool needs_super = false;
};

struct bp_config_t {
  std::vector<bp_vserver_t *> vservers;  // owned
  std::string differencing = "None,BNP3,BNP4";
  bp_config_master_t master;
  bp_vserver_t *defaults = nullptr;  // the default-settings record (owned), when loaded
};

bp_config_t *bp_config_create(void);
// Destroys the virtual servers and their credentials. A virtual server
// with live connections is a programming error.
void bp_config_destroy(bp_config_t *config);
bp_vserver_t *bp_config_add_vserver(bp_config_t *config, const char *id);
// The text of a field of a record ("" when absent), names without case.
const char *bp_config_field_text(const std::vector<bp_config_field_t> &fields, const char *name);

bp_vserver_t *bp_config_find_vserver(bp_config_t *config, const char *id);
// The single virtual server whose Domain equals the name or whose
// DomainAlias list holds it; NULL when none or more than one match.
bp_vserver_t *bp_config_find_vserver_unique(bp_config_t *config, const char *name);
// Takes a connection slot of the server and of every server up its
// MemberOf chain: 10019 "VServer \"%s\" limit reached (limit %s)." when
// one is full, and then no count has changed. A new highest count is
// logged at level 4.
error_stack_t *bp_config_vserver_acquire(bp_vserver_t *vserver, log_t *log);
// Gives the slots of a successful acquire back.
void bp_config_vserver_release(bp_vserver_t *vserver);
// MaxClients as its text in lower case: "unlimited" or the number.
std::string bp_config_max_clients_text(uint32_t max_clients);
