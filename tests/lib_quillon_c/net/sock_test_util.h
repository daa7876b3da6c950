// Test helpers for the socket tests: error texts, and loopback listeners and
// connected pairs on ports the system picks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/sock_os_test_util.h"

// All messages of a stack, oldest first, joined with " | ".
inline std::string messages(const error_stack_t *error) {
  std::string text;
  for (uint64_t i = 0; i < es_count(error); ++i) {
    if (i) text += " | ";
    text += es_message(error, i);
  }
  return text;
}

inline uint16_t port_of(const rs_socket_addr_t *address) {
  uint16_t port = 0;
  error_stack_t *error = rs_socket_addr_get_port(address, &port);
  EXPECT_EQ(error, nullptr) << messages(error);
  es_free(error);
  return port;
}

// A listener on host with a system-chosen port, or null (with the error
// kept in *failure when asked for).
inline rs_socket_t *listen_on(const char *host, uint32_t flags = 0, error_stack_t **failure = nullptr) {
  rs_socket_t *listener = nullptr;
  error_stack_t *error = rs_socket_server(host, 0, 8, 0, flags, &listener);
  if (failure != nullptr)
    *failure = error;
  else
    es_free(error);
  return error == nullptr ? listener : nullptr;
}

// A client connected to the listener and the accepted end.
struct socket_pair {
  rs_socket_t *client = nullptr;
  rs_socket_t *server = nullptr;

  socket_pair(rs_socket_t *listener, const char *host, uint32_t client_flags = 0,
              uint32_t server_flags = 0) {
    uint16_t port = port_of(rs_socket_local_addr(listener));
    error_stack_t *error = rs_socket_client(host, port, 11, client_flags, nullptr, &client);
    EXPECT_EQ(error, nullptr) << messages(error);
    es_free(error);
    if (client == nullptr) return;
    error = rs_socket_accept(listener, 22, server_flags, &server);
    EXPECT_EQ(error, nullptr) << messages(error);
    es_free(error);
  }
  ~socket_pair() {
    if (client != nullptr) rs_socket_close(client);
    if (server != nullptr) rs_socket_close(server);
  }
  bool ok() const { return client != nullptr && server != nullptr; }
};

// True when IPv6 texts resolve for sockets: the resolver offers only the
// families the host has addresses of beyond loopback.
inline bool ipv6_resolves() {
  rs_socket_addr_t *address = nullptr;
  error_stack_t *error = rs_socket_addr_client("::1", 0, &address);
  es_free(error);
  if (address != nullptr) rs_socket_addr_destroy(address);
  return error == nullptr;
}

// True when the system can listen on IPv6 loopback.
inline bool have_ipv6() {
  rs_socket_t *listener = listen_on("::1");
  if (listener == nullptr) return false;
  rs_socket_close(listener);
  return true;
}

