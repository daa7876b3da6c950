// TCP sockets running TLS: both ends in this process over loopback, with a
// CA and a leaf certificate made by the openssl command. Reads and writes go
// through the secure socket, and a poll sees bytes TLS holds already.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/net/sock_test_util.h"

namespace {

class TlsSocket : public ::testing::Test {
 protected:
  static std::string dir;
  static std::string file(const char *name) { return dir + "/" + name; }

  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/rs_socket_tls_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    const std::string steps[] = {
        // An EC key is quick to make; the leaf needs RSA for the cipher.
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj /CN=sockCA",
        "req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=leaf",
        "x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out leaf.pem",
    };
    for (const std::string &step : steps) {
      std::string command = "cd '" + dir + "' && openssl " + step + " >>log.txt 2>&1";
      ASSERT_EQ(system(command.c_str()), 0) << command;
    }
  }
  static void TearDownTestSuite() {
    std::string command = "rm -rf '" + dir + "'";
    if (!dir.empty()) {
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }

  void SetUp() override {
    error_stack_t *error = rs_secure_socket_context_create(
        file("ca.pem").c_str(), file("leaf.pem").c_str(), file("leaf.key").c_str(), nullptr,
        &credentials);
    ASSERT_EQ(error, nullptr) << messages(error);
    listener = listen_on("127.0.0.1");
    ASSERT_NE(listener, nullptr);
    pair = new socket_pair(listener, "127.0.0.1");
    ASSERT_TRUE(pair->ok());
  }
  void TearDown() override {
    // Both close notifies at once, so neither side waits for the other.
    if (pair != nullptr && pair->ok()) {
      std::thread server([&] { rs_socket_end_tls(pair->server); });
      rs_socket_end_tls(pair->client);
      server.join();
    }
    delete pair;
    if (listener != nullptr) rs_socket_close(listener);
    if (credentials != nullptr) rs_secure_socket_context_destroy(credentials);
  }

  void handshake() {
    error_stack_t *server_error = nullptr;
    std::thread server([&] { server_error = rs_socket_secure_server(pair->server, credentials); });
    error_stack_t *client_error = rs_socket_secure_client(pair->client, credentials);
    server.join();
    EXPECT_EQ(server_error, nullptr) << messages(server_error);
    EXPECT_EQ(client_error, nullptr) << messages(client_error);
    es_free(server_error);
    es_free(client_error);
  }

  security_credentials_t *credentials = nullptr;
  rs_socket_t *listener = nullptr;
  socket_pair *pair = nullptr;
};

std::string TlsSocket::dir;

TEST_F(TlsSocket, DataGoesThroughTheSecureSocket) {
  handshake();
  ASSERT_TRUE(rs_socket_is_secure(pair->client));
  ASSERT_TRUE(rs_socket_is_secure(pair->server));
  const std::string text = "across TLS";
  ASSERT_EQ(rs_socket_write(pair->client, text.data(), (int64_t)text.size()), (int64_t)text.size());
  char buffer[64] = {};
  int64_t n = rs_socket_read(pair->server, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, (size_t)n), text.substr(0, (size_t)n));
}

TEST_F(TlsSocket, PollSeesBytesTlsHoldsAlready) {
  handshake();
  // One record of 100 bytes; reading 10 leaves 90 inside TLS and none on
  // the descriptor.
  const std::string record(100, 'r');
  ASSERT_EQ(rs_socket_write(pair->server, record.data(), 100), 100);
  char buffer[100];
  ASSERT_EQ(rs_socket_read(pair->client, buffer, 10), 10);
  bool ready = false;
  error_stack_t *error = rs_socket_read_poll(pair->client, 0, &ready);
  EXPECT_EQ(error, nullptr) << messages(error);
  EXPECT_TRUE(ready);
  EXPECT_EQ(rs_socket_read(pair->client, buffer, sizeof buffer), 90);
}

TEST_F(TlsSocket, EndingTlsLeavesAPlainSocket) {
  handshake();
  std::thread server([&] { rs_socket_end_tls(pair->server); });
  rs_socket_end_tls(pair->client);
  server.join();
  EXPECT_FALSE(rs_socket_is_secure(pair->client));
  EXPECT_FALSE(rs_socket_is_secure(pair->server));
  rs_socket_end_tls(pair->client);  // nothing runs: nothing happens
  const std::string text = "plain again";
  ASSERT_EQ(rs_socket_write(pair->client, text.data(), (int64_t)text.size()), (int64_t)text.size());
  char buffer[64];
  int64_t n = rs_socket_read(pair->server, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, (size_t)n), text.substr(0, (size_t)n));
}

TEST_F(TlsSocket, ClosingASecureSocketEndsTls) {
  handshake();
  // The server ends TLS while the client closes: the client's close
  // notify reaches it.
  std::thread server([&] { rs_socket_end_tls(pair->server); });
  rs_socket_close(pair->client);
  pair->client = nullptr;
  server.join();
  EXPECT_FALSE(rs_socket_is_secure(pair->server));
}

TEST_F(TlsSocket, AFailedHandshakeLeavesNoSecureSocket) {
  // The peer speaks plain text instead of TLS.
  std::thread server([&] {
    char garbage[] = "this is not a TLS hello, just some plain bytes\r\n\r\n";
    rs_socket_write(pair->server, garbage, sizeof garbage);
    rs_socket_shutdown(pair->server, RS_SOCKET_SHUT_WRITE);
  });
  error_stack_t *error = rs_socket_secure_client(pair->client, credentials);
  server.join();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), 50004);
  es_free(error);
  EXPECT_FALSE(rs_socket_is_secure(pair->client));
}

}  // namespace
