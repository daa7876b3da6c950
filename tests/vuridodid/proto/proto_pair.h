// Two transactions on the ends of one loopback connection, for running a
// Vuridodid transaction's server half (in a thread of its own) against its
// client half (in the test's thread); optionally through a relay that keeps
// the bytes of each direction as they crossed the wire.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/net/transact_send.h"
#include "vuridodid/lib/proto/bp_trans.h"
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

// A scripted Open reply: channel -> text (13 as raw bytes).
inline int proto_scripted_open(transact_t *tr, const std::map<int, std::string> &reply) {
  tr_receive_until_eot(tr);
  tr_discard_all(tr);
  bp_trans_write_error_stack(tr, nullptr, 0, 1);
  for (const auto &item : reply) tr_write_bytes_eoc(tr, item.first, item.second.data(), item.second.size());
  tr_send_eot(tr);
  tr_end(tr);
  return 0;
}

// A scripted Hello reply: the server's banner, connection information and
// feature names, and the error reply (null: none) on channels 1 and 2.
inline void proto_scripted_hello(transact_t *tr, const char *banner, const char *info, const char *features,
                                 error_stack_t *error) {
  tr_receive_until_eot(tr);
  tr_discard_all(tr);
  bp_trans_write_text(tr, 7, info);
  bp_trans_write_text(tr, 3, BP_TRANS_PROTOCOL);
  bp_trans_write_text(tr, 4, banner);
  bp_trans_write_text(tr, 6, features);
  bp_trans_write_error_stack(tr, error, 1, 2);
  tr_send_eot(tr);
  tr_end(tr);
}

// A scripted server's ending: EOT both ways, whatever the client did
// before; -1 when the link broke instead.
inline int proto_end_server(transact_t *tr) {
  return proto_catch([&] {
    tr_receive_until_eot(tr);
    tr_send_eot(tr);
    tr_end(tr);
    return 0;
  });
}

// The descriptor under a plain client/server stream.
inline int proto_descriptor(client_server_t *cs) { return cs->socket->socket->descriptor; }

// Copies bytes between two connected descriptors until one side closes
// (then the other's sending half is shut), keeping what went each way.
inline void proto_pump(int a, int b, std::vector<uint8_t> *a_to_b, std::vector<uint8_t> *b_to_a) {
  struct pollfd f[2] = {};
  f[0].fd = a;
  f[1].fd = b;
  f[0].events = f[1].events = POLLIN;
  char buffer[16384];
  for (;;) {
    if (poll(f, 2, 30000) <= 0) break;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; i++) {
      if (f[i].revents == 0) continue;
      ssize_t n = read(f[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        shutdown(f[1 - i].fd, SHUT_WR);
        ended = true;
        break;
      }
      std::vector<uint8_t> *kept = i == 0 ? a_to_b : b_to_a;
      if (kept != nullptr) kept->insert(kept->end(), buffer, buffer + n);
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(f[1 - i].fd, buffer + done, static_cast<size_t>(n - done));
        if (w <= 0) {
          ended = true;
          break;
        }
        done += w;
      }
    }
    if (ended) break;
  }
}

// A loopback listener (port chosen by the kernel) whose one connection is
// relayed to host:target, both directions recorded.
class ProtoRelay {
 public:
  ProtoRelay(const std::string &host, uint16_t target) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t n = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, host, target] {
      int in = accept(listener_, nullptr, nullptr);
      int out = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t = {};
      t.sin_family = AF_INET;
      inet_pton(AF_INET, host.c_str(), &t.sin_addr);
      t.sin_port = htons(target);
      if (in >= 0 && connect(out, reinterpret_cast<sockaddr *>(&t), sizeof t) == 0)
        proto_pump(in, out, &to_server, &to_client);
      if (in >= 0) close(in);
      close(out);
    });
  }
  ~ProtoRelay() {
    join();
    if (listener_ >= 0) close(listener_);
  }
  uint16_t port() const { return port_; }
  // Waits until both ends have closed.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<uint8_t> to_server, to_client;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class ProtoPair {
 public:
  // With record set, the client reaches the server through a ProtoRelay;
  // sml: the SML instance both ends' connections carry (null: none).
  explicit ProtoPair(log_t *log = nullptr, bool record = false, rs_sml_t *sml = nullptr)
      : log_(log) {
    host_ = orvik_test::reserved_loopback();
    error_stack_t *e =
        rs_multilink_listen(host_.c_str(), 0, 4, 0, RS_SOCKET_REUSEADDR, sml, &listener_);
    EXPECT_EQ(e, nullptr) << proto_messages(e);
    if (e != nullptr) return;
    e = rs_socket_addr_get_port(rs_multilink_local_addr(listener_), &port_);
    EXPECT_EQ(e, nullptr);
    if (record) relay.reset(new ProtoRelay(host_, port_));
    e = cs_connect(host_.c_str(), record ? relay->port() : port_, 10000, 0, log_, sml, nullptr,
                   &client_cs);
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
  std::unique_ptr<ProtoRelay> relay;

 private:
  log_t *log_;
  std::string host_;
  multi_link_socket_t *listener_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
};
