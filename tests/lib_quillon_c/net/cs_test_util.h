// Test helpers for the multi-link socket and client/server stream tests: a
// loopback listener on a port the kernel picks, connected stream pairs, and
// throwaway TLS credentials made with the openssl command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct client_server_t;
struct error_stack_t;
struct log_t;
struct multi_link_socket_t;

// The first assertion report f raised, "" when none (the recording handler
// returns, so the code after the check goes on).
std::string cs_assertion_of(const std::function<void()> &f);
bool cs_starts(const std::string &text, const std::string &prefix);

// The messages of an error stack, oldest first (the stack is freed).
std::vector<std::string> cs_messages(error_stack_t *stack);

// A listening multi-link socket on host ("127.0.0.1" or "::1") and the port
// it got; null when the host has no such address.
multi_link_socket_t *cs_listen(const char *host, uint16_t *port);

// A connected client stream and the server's end of it; both null when the
// host is unusable here.
struct cs_pair {
  cs_pair(const char *host = "127.0.0.1", uint64_t write_timeout_ms = 5000, log_t *log = nullptr);
  ~cs_pair();
  bool ok() const { return client != nullptr && server != nullptr; }
  // Closes one end early (the destructor skips it).
  void close_client();
  void close_server();
  multi_link_socket_t *listener = nullptr;
  uint16_t port = 0;
  client_server_t *client = nullptr;
  client_server_t *server = nullptr;
};

// Shrinks both kernel buffers of the stream's socket so that a stalled peer
// is reached with little data.
void cs_small_buffers(client_server_t *cs, int size = 4096);

// Waits (up to 5 s) until at least n bytes are queued in the kernel for the
// stream's socket; false when they never were.
bool cs_wait_queued(client_server_t *cs, int n);

// Files of a throwaway CA and two certificates it signed; empty paths when
// openssl failed.  Sets held at once are distinct CAs; under ctest they are
// made once per build folder (tests/support/cached_folder.h), so their files
// are only read.  A kind with more files names itself and makes them in
// more (the folder given).
struct cs_certs {
  cs_certs() : cs_certs("cs-certs", nullptr) {}
  ~cs_certs();
  cs_certs(const cs_certs &) = delete;
  cs_certs &operator=(const cs_certs &) = delete;
  bool ok() const { return !ca.empty(); }
  std::string dir, ca, server_cert, server_key, client_cert, client_key;

 protected:
  cs_certs(const char *kind, const std::function<bool(const std::string &)> &more);

 private:
  bool temporary = false;
};
