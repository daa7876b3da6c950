// One Vuridodid transaction half against a peer that writes what a script
// says, over loopback: the libFuzzer target fuzz-bp-trans-halves and its
// random-input twin in bp_trans_test.cc share it. Script bytes:
//   [0]  bit 0 clear: a server half (as the dispatcher runs it, the name
//        already read) against a scripted client; set: a client half
//        against a scripted server
//   [1]  which half
//   then records [channel][flags][length][length bytes]: the bytes go on
//   channel % 16; flags bit 0 ends that channel, bit 1 sends EOT and ends
//   this transaction (the peer then waits for the half's EOT and starts
//   the next one), bit 2 ends the connection.
// The half must end (its result does not matter) and never stop the
// process; the peer's end closes the connection under it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/text/rope.h"
#include "tests/support/ex_frame.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/base/bp_server_features.h"
#include "vuridodid/lib/proto/bp_trans_dump.h"
#include "lib_quillon_c/text/dg_counts.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "vuridodid/lib/proto/bp_trans_interactive.h"
#include "vuridodid/lib/proto/bp_trans_open.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/lib/proto/bp_trans_query.h"
#include "vuridodid/lib/proto/bp_trans_retrieve.h"
#include "vuridodid/lib/proto/bp_trans_store.h"
#include "vuridodid/lib/proto/bp_trans_stream.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/proto/bp_trans_select.h"
#include "vuridodid/lib/proto/bp_trans_transaction.h"

namespace halves {

using orvik_test::caught;

int refuse_every_account(void *, const char *, const char *) { return BP_ACCOUNT_WRONG; }

// The local-file halves read every channel against a session that is
// never touched (16-byte tags, no BLOB) and a policy that serves no file.
uint32_t fake_width(bp_session_handle_t *) { return 16; }
error_stack_t *fake_store(bp_session_handle_t *, log_t *, file_t *, const bp_local_file_options_t *,
                          const bp_stream_filter_options_t *, const bp_store_options_t *, observe_t *,
                          uint8_t *, bp_operation_statistics_t *) {
  return es_new(ES_CODE_INTERNAL, "Never reached: no file is served.");
}
error_stack_t *fake_length(bp_session_handle_t *, log_t *, const uint8_t *, uint32_t, bool *exists,
                           uint64_t *length) {
  *exists = false;
  *length = 0;
  return nullptr;
}
error_stack_t *fake_retrieve(bp_session_handle_t *, log_t *, const uint8_t *, uint32_t, file_t *,
                             const bp_local_file_options_t *, bool, uint64_t, uint64_t, bool, observe_t *) {
  return es_new(ES_CODE_INTERNAL, "Never reached: no file is served.");
}
const bp_local_file_ops_t kFakeFiles = {fake_width, fake_store, fake_length, fake_retrieve};
const bp_local_file_policy_t kNoFiles = {false, nullptr, 0, false, nullptr};
bp_session_handle_t *fake_session() {
  static char never_read;
  return reinterpret_cast<bp_session_handle_t *>(&never_read);
}

// What the halves need, made once: a listener, a configuration with one
// virtual server offering four methods, credentials for the client halves.
struct rig {
  multi_link_socket_t *listener = nullptr;
  uint16_t port = 0;
  bp_config_t *config = nullptr;
  bp_credential_t *sha256 = nullptr, *sha_des = nullptr, *system = nullptr, *none = nullptr;

  rig() {
    if (rs_multilink_listen("127.0.0.1", 0, 4, 0, RS_SOCKET_REUSEADDR, nullptr, &listener) != nullptr)
      return;
    rs_socket_addr_get_port(rs_multilink_local_addr(listener), &port);
    config = bp_config_create();
    config->differencing = "None,BNP3,BNP4";
    bp_vserver_t *v = bp_config_add_vserver(config, "vs");
    for (uint32_t method : {3u, 6u, 2u, 1u}) {
      bp_security_record_t r;
      r.method = method;
      r.verifier_length = bp_security_verifier(method, "secret", r.verifier);
      r.account = "nobody";
      v->security.push_back(r);
    }
    bp_credential_create_password(6, "secret", &sha256);
    bp_credential_create_password(3, "secret", &sha_des);
    bp_credential_create_password(2, "secret", &system);
    bp_credential_create_password(1, "", &none);
  }
  bool ok() const { return port != 0; }
};

inline rig &the_rig() {
  static rig r;
  return r;
}

const int kServerHalves = 12, kClientHalves = 19;

inline void server_half(int which, transact_t *tr) {
  rig &r = the_rig();
  bp_vserver_t *v = bp_config_find_vserver(r.config, "vs");
  bp_vserver_t *chosen = nullptr;
  uint32_t value = 0;
  bp_account_lookup_t lookup = {refuse_every_account, nullptr};
  switch (which % kServerHalves) {
    case 0: bp_trans_hello_server(tr, nullptr); break;
    case 1: bp_trans_hello_server_features(tr, nullptr, 1); break;
    case 2:
      bp_trans_select_server_server(tr, nullptr, r.config, &chosen);
      if (chosen != nullptr) bp_config_vserver_release(chosen);
      break;
    case 3: bp_trans_sml_server(tr, nullptr); break;
    case 4:
      bp_trans_authenticate_server_lookup(tr, nullptr, v->security.data(), v->security.size(), "vs",
                                          &lookup);
      break;
    case 5: bp_trans_select_compression_server(tr, nullptr, "*", &value); break;
    case 6: bp_trans_select_difference_server(tr, nullptr, r.config, &value); break;
    case 7: bp_trans_ping_server(tr, nullptr); break;
    case 8: bp_trans_dump_server(tr, nullptr, nullptr, nullptr, nullptr); break;
    case 9: bp_trans_store_local_blob_server(tr, nullptr, fake_session(), &kNoFiles, &kFakeFiles); break;
    case 10: bp_trans_retrieve_local_blob_server(tr, nullptr, fake_session(), &kNoFiles, &kFakeFiles); break;
    default: bp_trans_end_server(tr); break;
  }
}

inline void client_half(int which, transact_t *tr) {
  rig &r = the_rig();
  rope_t *text = rope_create_str(nullptr);
  bp_server_features_t *features = nullptr;
  bp_settings_t *settings = bp_settings_create();
  uint32_t value = 0, count = 0;
  uint64_t set = 0, length = 0;
  uint32_t refs = 0, v1 = 0, v2 = 0, v3 = 0, v4 = 0;
  bool exists = false;
  const uint8_t tag[20] = {1, 2, 3};
  bp_auth_client_options_t allow = {true, nullptr};
  error_stack_t *e = nullptr;
  switch (which % kClientHalves) {
    case 0: e = bp_trans_hello_client(tr, nullptr, text, &features); break;
    case 1: e = bp_trans_select_server_client(tr, "127.0.0.1", "vs"); break;
    case 2: e = bp_trans_end_client(tr); break;  // (the SML client needs a bundle)
    case 3: e = bp_trans_authenticate_client(tr, r.sha256); break;
    case 4: e = bp_trans_authenticate_client(tr, r.sha_des); break;
    case 5: e = bp_trans_authenticate_client_options(tr, r.system, &allow); break;
    case 6: e = bp_trans_authenticate_client(tr, r.none); break;
    case 7: e = bp_trans_select_compression_client(tr, text, &value); break;
    case 8: e = bp_trans_select_difference_client(tr, text, &value, 0); break;
    case 9: e = bp_trans_ping_client(tr); break;
    case 10: e = bp_trans_open_client(tr, false, settings, &count, &set, text); break;
    case 11: e = bp_trans_close_client(tr); break;
    case 12: e = bp_trans_transaction_start_client(tr); break;
    case 13: e = bp_trans_transaction_finish_client(tr); break;
    case 14:
      e = bp_trans_query_blob_client(tr, tag, sizeof tag, &refs, &length, &v1, &v2, &v3, &v4);
      break;
    case 15: {
      dg_counts_t counts = {};
      e = bp_trans_dump_cluster_header_log(nullptr, &counts, tr);
      break;
    }
    case 16: e = bp_trans_query_blob_length_client(tr, tag, sizeof tag, &exists, &length); break;
    case 17: {
      bp_local_file_options_t file;
      bp_local_file_options_init(&file);
      file.file_name = "/x";
      bp_stream_filter_options_t filter;
      bp_stream_filter_options_init(&filter);
      bp_store_options_t options;
      bp_store_options_init(&options);
      bp_operation_statistics_t stats;
      uint8_t got[20];
      bp_trans_stream_client_t c = {tr, features, settings, 0};
      e = bp_trans_store_local_blob_client(&c, &file, &filter, &options, got, sizeof got, &stats);
      break;
    }
    default: {
      bp_local_file_options_t file;
      bp_local_file_options_init(&file);
      file.file_name = "/x";
      e = bp_trans_retrieve_local_blob_client(tr, &file, tag, sizeof tag, which % 2 == 0, 1, 2, true);
      break;
    }
  }
  es_free(e);
  if (features != nullptr) bp_server_features_destroy(features);
  bp_settings_destroy(settings);
  rope_destroy(text);
}

// The peer: writes the records; after an EOT it waits for the half's.
inline void peer(transact_t *tr, const uint8_t *p, size_t n) {
  uint32_t ended = 0;  // channels ended in this transaction: no more writes there
  caught([&] {
    while (n >= 3) {
      uint32_t channel = p[0] % 16, flags = p[1];
      size_t length = p[2] < n - 3 ? p[2] : n - 3;
      bool open = (ended & (1u << channel)) == 0;
      if (length > 0 && open) tr_write_bytes(tr, channel, p + 3, length);
      p += 3 + length;
      n -= 3 + length;
      if (flags & 4) return;
      if ((flags & 1) && open) {
        tr_send_eoc(tr, channel);
        ended |= 1u << channel;
      }
      if (flags & 2) {
        tr_send_eot(tr);
        tr_receive_until_eot(tr);
        tr_discard_all(tr);
        tr_end(tr);
        ended = 0;
      }
    }
    tr_send_eot(tr);
  });
}

// One run of a script; false when the rig could not be made.
inline bool run(const uint8_t *data, size_t size) {
  rig &r = the_rig();
  if (!r.ok()) return false;
  if (size < 2) return true;
  client_server_t *client = nullptr, *server = nullptr;
  error_stack_t *e = cs_connect("127.0.0.1", r.port, 2000, 0, nullptr, nullptr, nullptr, &client);
  if (e == nullptr) e = cs_accept(r.listener, 2000, nullptr, &server);
  if (e != nullptr) {
    es_free(e);
    if (client != nullptr) cs_close(client);
    return true;
  }
  // Nothing here waits for long: a half left waiting gives up.
  cs_set_read_timeout(client, 1000);
  cs_set_read_timeout(server, 1000);
  transact_t *client_tr = tr_new(client), *server_tr = tr_new(server);
  bool client_side = data[0] & 1;
  int which = data[1];
  transact_t *half_tr = client_side ? client_tr : server_tr;
  client_server_t *peer_cs = client_side ? server : client;
  transact_t *peer_tr = client_side ? server_tr : client_tr;
  client_server_t *half_cs = client_side ? client : server;
  std::thread half([&] {
    caught([&] {
      if (client_side) {
        client_half(which, half_tr);
      } else {
        server_half(which, half_tr);
      }
    });
    // Done either way: the peer's next wait ends now.
    rs_multilink_shutdown(half_cs->socket, 2);
  });
  peer(peer_tr, data + 2, size - 2);
  tr_destroy(peer_tr);
  cs_close(peer_cs);
  half.join();
  tr_destroy(half_tr);
  cs_close(half_cs);
  return true;
}

}  // namespace halves
