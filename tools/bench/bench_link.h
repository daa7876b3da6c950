// A loopback connection with a transaction at each end, for the
// benchmarks that run a Vuridodid transaction's two halves in one process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "tools/bench/bench_start.h"

// The store benchmarks' arguments, --size-mb N and --chunk-kb N (the
// defaults stay where none is given), then the library's start: false after
// a usage line or a failed start.
inline bool bench_store_start(int argc, char **argv, const char *name, long *size_mb, long *chunk_kb) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--size-mb" && i + 1 < argc) {
      *size_mb = std::atol(argv[++i]);
    } else if (a == "--chunk-kb" && i + 1 < argc) {
      *chunk_kb = std::atol(argv[++i]);
    } else {
      *size_mb = 0;
      break;
    }
  }
  if (*size_mb <= 0 || *chunk_kb <= 0) {
    std::fprintf(stderr, "usage: %s [--size-mb N] [--chunk-kb N]\n", name);
    return false;
  }
  return bench_start_library();
}

struct bench_link {
  multi_link_socket_t *listener = nullptr;
  client_server_t *client_cs = nullptr, *server_cs = nullptr;
  transact_t *client = nullptr, *server = nullptr;
  // name: the benchmark's, for the error line; tuned: no Nagle at either
  // end and 32 channels, as the store benchmarks run, else the defaults.
  bool open(const char *name, bool tuned = true) {
    error_stack_t *e = rs_multilink_listen("127.0.0.2", 0, 4, 0, RS_SOCKET_REUSEADDR, nullptr, &listener);
    uint16_t port = 0;
    if (e == nullptr) e = rs_socket_addr_get_port(rs_multilink_local_addr(listener), &port);
    if (e == nullptr) e = cs_connect("127.0.0.2", port, 10000, 0, nullptr, nullptr, nullptr, &client_cs);
    if (e == nullptr) e = cs_accept(listener, 10000, nullptr, &server_cs);
    if (e != nullptr) {
      std::fprintf(stderr, "%s: %s\n", name, es_text(e, ES_LAYOUT_LINE));
      es_free(e);
      return false;
    }
    client = tr_new(client_cs);
    server = tr_new(server_cs);
    if (tuned) {
      rs_socket_set_option(server_cs->socket->socket, RS_SOCKET_NODELAY);
      rs_socket_set_option(client_cs->socket->socket, RS_SOCKET_NODELAY);
      tr_set_channel_count(client, 32);
      tr_set_channel_count(server, 32);
    }
    return true;
  }
  ~bench_link() {
    if (server != nullptr) tr_destroy(server);
    if (client != nullptr) tr_destroy(client);
    if (server_cs != nullptr) cs_close(server_cs);
    if (client_cs != nullptr) cs_close(client_cs);
    if (listener != nullptr) rs_multilink_destroy(listener);
  }
};
