// bp_handle_replicate: the source server's half of a replicate request: a
// client asks this server to send one of its stored BLOBs to a target
// server. The request is read whole, refused unless this session may
// replicate to that target (bp_trans_replicate_authorise), and then the
// BLOB goes over a client connection made to the target with the
// request's credential: by BNP4 when asked for and the target agrees, else
// by StoreBNP (BNP3).
//
// Callers may rely on: nothing connects out before the checks pass; the
// credential texts are never logged and are wiped with the request; the
// outcome travels back on the transaction (target tag on channel 2, or
// the error with "Failed to replicate BLOB %s." added).
// REQUIRES: the transaction's name already read.
#pragma once

#include <cstdint>
#include <vector>

struct bp_config_t;
struct bp_replicate_order_t;
struct error_stack_t;
struct bp_session_handle_t;
struct bp_vserver_t;
struct log_t;
struct transact_t;

// 2 when the request could not be taken (unknown protocol, no port), the
// connection then to be dropped; 0 otherwise. config: where the target's
// virtual server is looked up when the target is this server.
int bp_handle_replicate_run(transact_t *tr, log_t *log, bp_session_handle_t *session,
                            const bp_vserver_t *vserver, bp_config_t *config, bool authenticated);

// What one send cost: the protocol it went by, the bytes this end wrote on
// the link to the target, and the blocklet data among them.
struct bp_handle_replicate_cost_t {
  uint32_t protocol = 0;
  uint64_t link_bytes = 0;
  uint64_t data_bytes = 0;
};

// The same send for a caller in this process (the appliance's own copy of
// an image), under the request's rule: the protocol known, a port,
// bp_trans_replicate_authorise for vserver, then the BLOB of session's
// store goes to the order's target. With bnp3_allowed false a target that
// does not agree BNP4 is refused (ES_CODE_NOT_SUPPORTED) before any of
// the BLOB is sent. *target_tag: the BLOB's tag at the target; cost may
// be null. The order's credential is never logged nor put into the error.
error_stack_t *bp_handle_replicate_order(const bp_replicate_order_t &order, log_t *log,
                                         bp_session_handle_t *session, const bp_vserver_t *vserver,
                                         bool authenticated, bool bnp3_allowed,
                                         std::vector<uint8_t> *target_tag,
                                         bp_handle_replicate_cost_t *cost);
