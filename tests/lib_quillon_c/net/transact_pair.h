// Two transactions on the ends of one loopback connection (port 0): the
// client's and the server's, plus helpers for raising calls.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"

// Runs f inside an exception frame; true when it raised tr_error. f must not
// leave objects with destructors between the raise and this frame.
template <class F> bool raises(F f) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    f();
    EX_POP(frame);
    return false;
  }
  EX_POP(frame);
  EXPECT_EQ(_exstate()->description, tr_error);
  return true;
}

inline std::string all_messages(const error_stack_t *e) {
  std::string text;
  for (uint64_t i = 0; e != nullptr && i < es_count(e); i++) text += std::string(es_message(e, i)) + "|";
  return text;
}

class TransactPair : public ::testing::Test {
 public:
  static constexpr uint64_t kWriteTimeoutMs = 10000;

  void SetUp() override {
    log_ = log_new(nullptr, "transact-test", nullptr);
    error_stack_t *e = rs_multilink_listen("127.0.0.1", 0, 4, 0, RS_SOCKET_REUSEADDR, nullptr, &listener_);
    ASSERT_EQ(e, nullptr) << all_messages(e);
    uint16_t port = 0;
    e = rs_socket_addr_get_port(rs_multilink_local_addr(listener_), &port);
    ASSERT_EQ(e, nullptr) << all_messages(e);
    e = cs_connect("127.0.0.1", port, kWriteTimeoutMs, 0, log_, nullptr, nullptr, &client_cs_);
    ASSERT_EQ(e, nullptr) << all_messages(e);
    e = cs_accept(listener_, kWriteTimeoutMs, log_, &server_cs_);
    ASSERT_EQ(e, nullptr) << all_messages(e);
    client_ = tr_new(client_cs_);
    server_ = tr_new(server_cs_);
    ASSERT_FALSE(tr_failed(client_)) << all_messages(tr_get_error(client_));
    ASSERT_FALSE(tr_failed(server_)) << all_messages(tr_get_error(server_));
  }

  void TearDown() override {
    close_server();
    if (client_ != nullptr) tr_destroy(client_);
    if (client_cs_ != nullptr) cs_close(client_cs_);
    if (listener_ != nullptr) rs_multilink_destroy(listener_);
    if (log_ != nullptr) log_destroy(log_);
  }

  void close_server() {
    if (server_ != nullptr) tr_destroy(server_);
    if (server_cs_ != nullptr) cs_close(server_cs_);
    server_ = nullptr;
    server_cs_ = nullptr;
  }

  // Both sides send EOT, receive it and move to the next transaction.
  void finish_both() {
    EXPECT_FALSE(raises([&] {
      if (!client_->eot_sent) tr_send_eot(client_);
      if (!server_->eot_sent) tr_send_eot(server_);
      tr_receive_until_eot(server_);
      tr_receive_until_eot(client_);
      tr_end(client_);
      tr_end(server_);
    }));
  }

  log_t *log_ = nullptr;
  multi_link_socket_t *listener_ = nullptr;
  client_server_t *client_cs_ = nullptr;
  client_server_t *server_cs_ = nullptr;
  transact_t *client_ = nullptr;
  transact_t *server_ = nullptr;
};
