// bp_handle_replicate: the replicate transaction's source half.
#include "vuridodid/lib/handle/bp_handle_replicate.h"

#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/transact.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/handle/bp_client.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_stored_blob.h"
#include "vuridodid/lib/proto/bp_bnp4_replicate.h"
#include "vuridodid/lib/proto/bp_bnp_version.h"
#include "vuridodid/lib/proto/bp_replicate_request.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_replicate.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"

namespace {

// Sends one stored BLOB from this server to a target server, either for a request read from a
// transaction or for a caller in this process. Both entry points pass the order through the same
// admission rule before a shared send routine connects out, so a refused order opens no
// connection. The send agrees a protocol with the target, moves the BLOB by BNP4 or BNP3 and
// collects the tag it has there. The transaction entry adds checks on the target's and the asker's
// own addresses and writes the outcome back as a reply.
uint64_t written_by(const bp_client_t *client) {
  return client->connection != nullptr ? cs_bytes_written(client->connection) : 0;
}

// Connects to the target and sends the BLOB; *target_tag its tag there.
error_stack_t *send(const bp_replicate_order_t &order, uint32_t protocol, log_t *log,
                    bp_session_handle_t *session, bool bnp3_allowed, std::vector<uint8_t> *target_tag,
                    bp_handle_replicate_cost_t *cost) {
  bp_credential_t *credential = nullptr;
  error_stack_t *e = bp_credential_create_from_text(order.credential[0].c_str(), order.credential[1].c_str(),
                                                    &credential);
  // The only early return: past this point control runs to the end of the function, where client
  // and credential are destroyed.
  if (e != nullptr) return e;
  bp_client_t *client = bp_client_create();
  // BNP4 when asked for and the target agrees; else StoreBNP (BNP3).
  uint32_t want = protocol == BP_BNP_VERSION_BNP4 ? protocol : BP_BNP_VERSION_BNP3;
  // want is only what this end asks for. The choice of path below goes by client->protocol, what
  // the connection ended up with.
  e = bp_client_connect(client, nullptr, order.target_address.c_str(), order.port, order.target_vserver.c_str(),
                        credential, want, BP_CLIENT_CONNECT_TIMEOUT_MS, false, true, log,
                        bp_session_handle_get_settings(session));
  if (e == nullptr) {
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Opened remote connection to %s:%u.", order.target_address.c_str(),
           order.port);
    e = bp_trans_transaction_start_client(client->transaction);
    // Compared before any BLOB data is sent: a 20-byte tag on a store with 32-byte tags ends here,
    // and neither send path sees it.
    if (e == nullptr && order.tag.size() != bp_session_handle_get_tag_width(session))
      e = es_new(ES_CODE_INVALID_ARGUMENT, "The BLOB tag is %llu bytes, not the store's tag width.",
                  static_cast<unsigned long long>(order.tag.size()));
    // Tested on the protocol agreed, not the one asked for, because an order for BNP4 can still
    // end up on BNP3 when the target does not agree.
    if (e == nullptr && client->protocol != BP_BNP_VERSION_BNP4 && !bnp3_allowed)
      e = es_new(ES_CODE_NOT_SUPPORTED, "The target server %s:%u does not agree BNP4, and this copy is not sent by BNP3.",
                 order.target_address.c_str(), order.port);
    bp_stored_blob_source_t local = bp_handle_stored_blob_source(session);
    // Taken after the connect and the start of the transaction, so the cost below leaves out the
    // bytes those wrote. If 900 bytes are written by now and 5,900 at the end, link_bytes is
    // 5,000.
    const uint64_t written = written_by(client);
    bp_bnp4_replicate_counters_t counters = {};
    if (e == nullptr && client->protocol == BP_BNP_VERSION_BNP4) {
      bp_replicate_request_t *request =
          bp_replicate_request_create(order.tag.data(), order.tag.size(), -1, 0, 1, 0);
      bp_bnp4_client_replicate(client->transaction, client->settings, &local, request, 0, log, &counters);
      e = bp_replicate_request_error(request);
      const bp_blob_tag_t *theirs = bp_replicate_request_target_tag(request);
      // Copied out before the request is destroyed, as the tag is read through a pointer obtained
      // from it. This happens on failure too, so target_tag means something only when the result
      // is null.
      target_tag->assign(theirs->bytes, theirs->bytes + theirs->width);
      bp_replicate_request_destroy(request);
      // The transaction is finished even when the copy failed. The copy's own error wins, being
      // the cause; the finish error is returned only if there is no other.
      error_stack_t *f = bp_trans_transaction_finish_client(client->transaction);
      if (e == nullptr) e = f;
      else es_free(f);
    } else if (e == nullptr) {
      bp_trans_stream_client_t target = {client->transaction, client->features, client->settings, client->compression};
      // Version 2 records let blocklets stored compressed cross so.
      const bool v2 = client->features != nullptr && bp_server_features_has(client->features, BP_SERVER_FEATURES_BNP3_V2);
      bp_bnp_version_t version = {BP_BNP_VERSION_BNP3, static_cast<uint8_t>(v2 ? 1 : 0), 1};
      // Sized by the target's tag width, not the local one, because the call below writes the
      // target's tag into this memory.
      target_tag->assign(bp_settings_get_tag_width(client->settings), 0);
      e = bp_trans_store_bnp_replicate_blob(&version, log, &local, &target, false, false, 0, order.tag.data(),
                                            target_tag->data(), nullptr);
      error_stack_t *f = bp_trans_transaction_finish_client(client->transaction);
      if (e == nullptr) e = f;
      else es_free(f);
    }
    // Filled for a failed copy as well, once the connection was made; after a failed connect the
    // caller's struct is untouched. Only the BNP4 path updates the counters, so data_bytes is 0
    // for BNP3.
    if (cost != nullptr) {
      cost->protocol = client->protocol == BP_BNP_VERSION_BNP4 ? BP_BNP_VERSION_BNP4 : BP_BNP_VERSION_BNP3;
      cost->link_bytes = written_by(client) - written;
      cost->data_bytes = counters.data_bytes;
    }
    // After a network error the link is aborted instead of being closed in the regular way. An
    // error from either call is dropped, so it cannot hide or replace the result of the copy.
    error_stack_t *d = e != nullptr && es_get_code(e) == ES_CODE_VD_NETWORK ? bp_client_abort(client) : bp_client_disconnect(client);
    es_free(d);
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Closed remote connection to %s:%u.", order.target_address.c_str(),
           order.port);
  }
  bp_client_destroy(client);
  bp_credential_destroy(credential);
  return e;
}

// The rule every order meets before anything connects out; *protocol the
// one asked for.
error_stack_t *admit(const bp_replicate_order_t &order, const bp_vserver_t *vserver, bool authenticated,
                     uint32_t *protocol, int *result) {
  *protocol = BP_BNP_VERSION_BNP3;
  // An empty protocol is not an error and keeps the BNP3 set above. Only an unknown name or a
  // missing port sets *result to 2.
  if (!order.protocol.empty() && !bp_bnp_version_parse(order.protocol.c_str(), protocol)) {
    *result = 2;
    return es_new(ES_CODE_NOT_SUPPORTED, "The requested differencing protocol \"%s\" is unsupported by the source server.",
                  order.protocol.c_str());
  }
  if (!order.has_port) {
    *result = 2;
    return es_new(ES_CODE_VD_NETWORK, "Error receiving target server port.");
  }
  // A refusal here leaves *result alone, so the caller of the transaction entry gets 0 and only
  // the reply carries the error.
  return bp_trans_replicate_authorise(vserver, authenticated, order.target_address.c_str(), order.port);
}

}  // namespace

error_stack_t *bp_handle_replicate_order(const bp_replicate_order_t &order, log_t *log,
                                         bp_session_handle_t *session, const bp_vserver_t *vserver,
                                         bool authenticated, bool bnp3_allowed,
                                         std::vector<uint8_t> *target_tag,
                                         bp_handle_replicate_cost_t *cost) {
  uint32_t protocol = BP_BNP_VERSION_BNP3;
  int result = 0;
  error_stack_t *e = admit(order, vserver, authenticated, &protocol, &result);
  if (e == nullptr && session == nullptr) e = es_new(ES_CODE_NOT_SUPPORTED, "No Vuridodid is open for the copy.");
  // Refuses before connecting when the order itself rules BNP4 out. The case where the target
  // declines BNP4 can only be found in send, once connected.
  if (e == nullptr && protocol != BP_BNP_VERSION_BNP4 && !bnp3_allowed)
    e = es_new(ES_CODE_NOT_SUPPORTED, "This copy is sent by BNP4 only, and BNP4 was not asked for.");
  if (e == nullptr) e = send(order, protocol, log, session, bnp3_allowed, target_tag, cost);
  // Reports the error but does not free it: e still goes to the caller, who owns it. The result
  // value from admit is not used on this path.
  if (e != nullptr) bp_trans_replicate_report_error(order.tag.data(), order.tag.size(), e);
  return e;
}

int bp_handle_replicate_run(transact_t *tr, log_t *log, bp_session_handle_t *session,
                            const bp_vserver_t *vserver, bp_config_t *config, bool authenticated) {
  return bp_trans_server_guard(log, [&](error_stack_t **) -> int {
    // The whole request is taken in before it is parsed or judged, so a refusal is also written
    // only after the asker has finished sending.
    tr_receive_until_eot(tr);
    bp_replicate_order_t order;
    error_stack_t *e = bp_trans_replicate_take_order(tr, &order);
    int result = 0;
    uint32_t protocol = BP_BNP_VERSION_BNP3;
    if (e == nullptr) e = admit(order, vserver, authenticated, &protocol, &result);
    // These checks need the transaction or the configuration, which is why they stand here and not
    // in admit. Each runs only if those before it passed, so the first refusal is the one
    // reported.
    if (e == nullptr)
      e = bp_trans_replicate_check_target(tr, vserver, config, order.target_vserver.c_str(),
                                          order.target_address.c_str(), order.port);
    // The same from the connection's other end: the asker's own address,
    // port and virtual server are not a target either.
    if (e == nullptr)
      e = bp_trans_replicate_check_source(tr, vserver->id.c_str(), order.target_vserver.c_str(),
                                          order.target_address.c_str(), order.port);
    if (e == nullptr && session == nullptr) e = es_new(ES_CODE_NOT_SUPPORTED, "No Vuridodid is open on this connection.");
    std::vector<uint8_t> target_tag;
    if (e == nullptr) e = send(order, protocol, log, session, true, &target_tag, nullptr);
    if (e != nullptr) {
      // The tag is empty when the order could not be read that far; the error is then added
      // without one.
      if (!order.tag.empty()) bp_trans_replicate_report_error(order.tag.data(), order.tag.size(), e);
      else bp_trans_replicate_add_error(nullptr, e);
      bp_trans_write_error_stack(tr, e, 0, 1);
      bp_trans_log_and_free(log, e);
    } else {
      // The null error stack tells the asker that the copy succeeded, and has to precede the tag
      // on channel 2.
      bp_trans_write_error_stack(tr, nullptr, 0, 1);
      tr_write_bytes_eoc(tr, 2, target_tag.data(), target_tag.size());
    }
    // Success and failure both end the reply here, so the asker gets a complete answer even when
    // the return value of 2 then drops the connection.
    tr_send_eot(tr);
    tr_end(tr);
    return result;
  });
}
