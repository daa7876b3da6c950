// bp_trans_replicate: the log lines and error texts every replication path
// shares: the BLOB line of a replicated BLOB (new, matching or without a
// reference update, from or to a peer) and "Failed to replicate BLOB %s."
// added to an error; the replicate request as it arrives on its channels
// and the checks made before the source connects out (the connecting
// half, which needs a client, is bp_handle_replicate).
//
// Callers may rely on: a null Vuridodid (a store behind the seam without
// one) logs the line; a Vuridodid logs it only when its mode flag is set.
// A request's credential texts are never logged nor put into an error,
// and are wiped when the request goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_blob_tag_t;
struct bp_config_t;
struct bp_settings_t;
struct bp_vserver_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct transact_t;

void bp_replicate_log_blob(const bp_vuridodid_t *vuridodid, log_t *log, transact_t *tr, bool from,
                           bool skip_reference, bool is_new, const uint8_t *tag,
                           const uint8_t *target_tag, const bp_settings_t *settings);
void bp_trans_replicate_log_file(log_t *log, transact_t *tr, bool from, const char *path);
// Adds "Failed to replicate BLOB %s." (or "Failed to replicate.") to error.
void bp_trans_replicate_add_error(const char *tag_text, error_stack_t *error);
void bp_trans_replicate_report_error(const uint8_t *tag, uint64_t width, error_stack_t *error);
void bp_trans_replicate_report_blob_error(const bp_blob_tag_t *tag, error_stack_t *error);

// A replicate request's channels 1 to 9, each within its bound.
struct bp_replicate_order_t {
  std::vector<uint8_t> tag;
  std::string target_vserver, target_address;
  uint32_t port = 1062;
  bool has_port = false;
  std::string credential[2];  // channels 5 and 6
  std::string protocol;       // empty: BNP3
  bool observe = false;       // "RequestObservation"
  bool store_bnp = false;     // "Yes"
  ~bp_replicate_order_t();
};

// Takes the received channels (EOT already read) into order. A channel
// longer than its bound (256 bytes for 1 to 6, 15 characters for 7, 255
// for 8 and 9) is error 10021 and nothing of it is kept.
error_stack_t *bp_trans_replicate_take_order(transact_t *tr, bp_replicate_order_t *order);

// The source's own rule before any connection: the session authenticated,
// its virtual server with Replicate set, and "address:port" among that
// server's ReplicationPeers; otherwise error 7 naming what is missing.
error_stack_t *bp_trans_replicate_authorise(const bp_vserver_t *vserver, bool authenticated,
                                            const char *address, uint32_t port);

// The target is not this server's own Vuridodid: when address and port
// are this connection's local end, the configuration's virtual server
// target_vserver (10026 when absent) must lie elsewhere than the source's
// (7). An address that does not resolve is error 8.
error_stack_t *bp_trans_replicate_check_target(transact_t *tr, const bp_vserver_t *source,
                                               bp_config_t *config, const char *target_vserver,
                                               const char *address, uint32_t port);
// The same seen from the target: a source at this connection's remote end
// naming the virtual server it replicates to is error 7.
error_stack_t *bp_trans_replicate_check_source(transact_t *tr, const char *source_vserver,
                                               const char *target_vserver,
                                               const char *source_address, uint32_t source_port);
