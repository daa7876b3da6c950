// libFuzzer target: the StoreBNP server half and its BNP3 receiver over
// the simple store, against a peer that sends what the input says. Input:
//   [0]    bits 0-2: "Yes" on channels 8, 11, 12 (else "No"); bit 3: "Yes"
//          on channel 9
//   [1..2] little-endian length w of the word-channel bytes
//   then w bytes for the word channel (4), the rest for the control
//   channel (3).
// The half must end with an error or a result and never stop the process.
// Its random-input twin is tests/vuridodid/proto/bp_trans_store_bnp_test.cc's
// RandomTransfersNeverStop. Run with its dictionary of protected words:
//   ./fuzz-bp-store-bnp -dict=tests/fuzz/bp_store_bnp.dict -max_total_time=120
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "tests/support/ex_frame.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_bnp.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_store_bnp.h"

namespace {

using orvik_test::caught;

// Made once: the library, a store with BLOBTag 1 and its session, a
// loopback listener.
struct Rig {
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
  multi_link_socket_t *listener = nullptr;
  uint16_t port = 0;

  bool open() {
    static param_t param;
    bp_param_fill(&param);
    startup_params_set(&param);
    if (!quillib_init()) return false;
    char tmpl[] = "/tmp/bp-storebnp-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    bp_settings_t *s = bp_settings_create();
    bp_settings_reset_defaults(s);
    bp_settings_set(s, BP_SETTING_BLOB_TAG, 1);
    error_stack_t *e = vd_store_init(tmpl, s);
    bp_settings_destroy(s);
    if (e == nullptr) e = bp_handle_open_local(&vd_store_ops, nullptr, tmpl, 0, &handle);
    if (e == nullptr) e = bp_session_handle_create(handle, nullptr, &session);
    if (e == nullptr) e = rs_multilink_listen("127.0.0.1", 0, 4, 0, RS_SOCKET_REUSEADDR, nullptr, &listener);
    if (e == nullptr) e = rs_socket_addr_get_port(rs_multilink_local_addr(listener), &port);
    bool ok = e == nullptr;
    es_free(e);
    return ok;
  }
};

Rig rig_;

}  // namespace

// The library is started once and never stopped: what its start keeps
// for the whole process is not a leak of any input.
extern "C" __attribute__((used, visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:usebanks_init\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!rig_.open()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 || size > 4096) return 0;  // one socket buffer: the peer never blocks
  client_server_t *client_cs = nullptr, *server_cs = nullptr;
  es_free(cs_connect("127.0.0.1", rig_.port, 10000, 0, nullptr, nullptr, nullptr, &client_cs));
  es_free(cs_accept(rig_.listener, 10000, nullptr, &server_cs));
  if (client_cs == nullptr || server_cs == nullptr) abort();
  transact_t *client = tr_new(client_cs), *server = tr_new(server_cs);
  int result = -1;
  std::thread half([&] {
    caught([&] {
      result = bp_trans_store_bnp_handler(server, nullptr, rig_.session, false, BP_BNP_VERSION_BNP3, nullptr);
    });
    // As the service does, a result of 2 drops the connection.
    if (result == 2) shutdown(server_cs->socket->socket->descriptor, SHUT_RDWR);
  });
  size_t words = std::min<size_t>(data[1] | (static_cast<size_t>(data[2]) << 8), size - 3);
  const uint8_t *word = data + 3, *control = word + words;
  size_t controls = size - 3 - words;
  caught([&] {
    bp_trans_write_text(client, 0, "StoreBNP");
    const uint32_t yes_no[] = {8, 11, 12, 9};
    for (int i = 0; i < 4; i++) bp_trans_write_text(client, yes_no[i], (data[0] >> i) & 1 ? "Yes" : "No");
    bp_trans_write_text(client, 1, "None");
    if (words > 0) es_free(tr_write(client, 4, word, words, true));
    if (controls > 0) es_free(tr_write(client, 3, control, controls, true));
    tr_send_eot(client);
    tr_receive_until_eot(client);
  });
  half.join();
  if (result != 0 && result != 2 && result != -1) abort();
  tr_destroy(client);
  tr_destroy(server);
  cs_close(client_cs);
  cs_close(server_cs);
  return 0;
}
