// Two transactions on the ends of one loopback connection, for running a
// Vuridodid transaction's server half (in a thread of its own) against its
// client half (in the test's thread).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "support/loopback.h"

// The messages of a stack joined by "|", the stack left alone.
inline std::string proto_messages(const error_stack_t *e) {
  std::string text;
  for (uint64_t i = 0; e != nullptr && i < es_count(e); i++) text += std::string(es_message(e, i)) + "|";
  return text;
}

// Runs f inside an exception frame; -1 when it raised tr_error.
inline int proto_catch(const std::function<int()> &f) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    int r = f();
    EX_POP(frame);
    return r;
  }
  EX_POP(frame);
  return -1;
}

class ProtoPair {
 public:
  explicit ProtoPair(log_t *log = nullptr) : log_(log) {
    host_ = orvik_test::reserved_loopback();
    error_stack_t *e =
        rs_multilink_listen(host_.c_str(), 0, 4, 0, RS_SOCKET_REUSEADDR, nullptr, &listener_);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    if (e != nullptr) return;
    e = rs_socket_addr_get_port(rs_multilink_local_addr(listener_), &port_);
    EXPECT_EQ(e, nullptr);
    e = cs_connect(host_.c_str(), port_, 10000, 0, log_, nullptr, nullptr, &client_cs);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    e = cs_accept(listener_, 10000, log_, &server_cs);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    if (client_cs == nullptr || server_cs == nullptr) return;
    client = tr_new(client_cs);
    server = tr_new(server_cs);
  }
  ~ProtoPair() {
    join();
    close_server();
    close_client();
    if (listener_ != nullptr) rs_multilink_destroy(listener_);
  }
  bool ok() const { return client != nullptr && server != nullptr; }
  const std::string &host() const { return host_; }

  // Starts the server half; its result (or -1 when it raised) is kept.
  void serve(std::function<int(transact_t *)> half) {
    join();
    server_result = -2;
    thread_ = std::thread([this, half] { server_result = proto_catch([&] { return half(server); }); });
  }
  int join() {
    if (thread_.joinable()) thread_.join();
    return server_result;
  }
  void close_server() {
    if (server != nullptr) tr_destroy(server);
    if (server_cs != nullptr) cs_close(server_cs);
    server = nullptr;
    server_cs = nullptr;
  }
  void close_client() {
    if (client != nullptr) tr_destroy(client);
    if (client_cs != nullptr) cs_close(client_cs);
    client = nullptr;
    client_cs = nullptr;
  }

  client_server_t *client_cs = nullptr;
  client_server_t *server_cs = nullptr;
  transact_t *client = nullptr;
  transact_t *server = nullptr;
  int server_result = -2;

 private:
  log_t *log_;
  std::string host_;
  multi_link_socket_t *listener_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
};
