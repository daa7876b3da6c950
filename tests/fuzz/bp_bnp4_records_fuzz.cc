// libFuzzer target: every BNP4 message reader on arbitrary channel bytes.
// The first byte picks the reader, the rest is what the peer sent; one
// loopback pair carries every input, one transaction each. Its random-input
// twin is tests/vuridodid/proto/bp_bnp4_test.cc's CutAndRandomInputToEveryReader.
#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "tests/vuridodid/proto/bnp4_readers.h"
#include "lib_quillon_c/core/quillib.h"
#include "vuridodid/lib/base/bp_error.h"

namespace {

const uint32_t kCommands[] = {101, 104, 103, 201, 203, 202, 204, 1, 2, 401, 402};

struct Pair {
  multi_link_socket_t *listener = nullptr;
  client_server_t *client_cs = nullptr, *server_cs = nullptr;
  transact_t *client = nullptr, *server = nullptr;

  bool open() {
    uint16_t port = 0;
    if (listener == nullptr) {
      if (rs_multilink_listen("127.0.0.1", 0, 4, 0, RS_SOCKET_REUSEADDR, nullptr, &listener) != nullptr)
        return false;
    }
    es_free(rs_socket_addr_get_port(rs_multilink_local_addr(listener), &port));
    es_free(cs_connect("127.0.0.1", port, 10000, 0, nullptr, nullptr, nullptr, &client_cs));
    es_free(cs_accept(listener, 10000, nullptr, &server_cs));
    if (client_cs == nullptr || server_cs == nullptr) return false;
    client = tr_new(client_cs);
    server = tr_new(server_cs);
    return true;
  }
  void close() {
    if (client != nullptr) tr_destroy(client);
    if (server != nullptr) tr_destroy(server);
    if (client_cs != nullptr) cs_close(client_cs);
    if (server_cs != nullptr) cs_close(server_cs);
    client = server = nullptr;
    client_cs = server_cs = nullptr;
  }
  // Ends the transaction both ways so that the next input starts clean;
  // false when the pair has to be made again.
  bool next() {
    exception_t frame;
    if (EX_PUSH(frame) == 0) {
      tr_send_eot(client);
      tr_receive_until_eot(server);
      tr_send_eot(server);
      tr_receive_until_eot(client);
      tr_end(client);
      tr_end(server);
      EX_POP(frame);
      return !tr_failed(client) && !tr_failed(server);
    }
    EX_POP(frame);
    return false;
  }
};

Pair pair_;

}  // namespace

// The runtime is started once and kept until the process ends; what its
// start holds is not a leak to report.
extern "C" __attribute__((used, visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:usebanks_init\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    static param_t param;
    bp_param_fill(&param);
    startup_params_set(&param);
    return quillib_init();
  }();
  (void)started;
  if (size < 1) return 0;
  if (pair_.client == nullptr && !pair_.open()) return 0;
  const uint32_t channel = BP_BNP4_MENU_CHANNEL;
  uint32_t command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  es_free(tr_write_raw(pair_.client, channel, data + 1, size - 1));
  es_free(tr_send_eoc_nothrow(pair_.client, channel));
  uint32_t c = 0, length = 0;
  error_stack_t *e = nullptr;
  if (head_read_by_caller(command)) e = bp_bnp4_read_command(pair_.server, channel, &c, &length);
  if (e == nullptr) e = read_any(pair_.server, command, length, 1024);
  es_free(e);
  if (!pair_.next()) pair_.close();
  return 0;
}
