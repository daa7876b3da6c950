// Client/server stream switched to TLS: both ends of a loopback connection
// with throwaway certificates from the openssl command, the refusal while
// unread bytes sit in the read buffer, and openssl's own s_server as the
// peer.
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/net/cs_test_util.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/net/rs_secure_socket.h"

namespace {

// The certificate files live for the whole suite, while each test gets two credential contexts of
// its own, built from them in SetUp and destroyed in TearDown. Both contexts name the same CA
// file, and that CA signed both certificates, so either end can check the other.
class ClientServerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a socket whose peer has closed raises SIGPIPE, and its default action would end
    // the whole test process. Ignored, the write just fails.
    signal(SIGPIPE, SIG_IGN);
    rs_secure_socket_initialise();
    certs = new cs_certs();
  }
  static void TearDownTestSuite() {
    delete certs;
    rs_secure_socket_finalise();
  }
  void SetUp() override {
    // When openssl failed, cs_certs leaves its paths empty, so this has to come before the paths
    // are handed to credentials.
    if (!certs->ok()) ORVIK_MISSING("openssl could not make certificates");
    ASSERT_EQ(credentials(certs->server_cert, certs->server_key, &server_credentials), nullptr);
    ASSERT_EQ(credentials(certs->client_cert, certs->client_key, &client_credentials), nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when one or both contexts may still be
    // null.
    if (server_credentials != nullptr) rs_secure_socket_context_destroy(server_credentials);
    if (client_credentials != nullptr) rs_secure_socket_context_destroy(client_credentials);
  }
  static error_stack_t *credentials(const std::string &cert, const std::string &key,
                                    security_credentials_t **out) {
    return rs_secure_socket_context_create(certs->ca.c_str(), cert.c_str(), key.c_str(), nullptr,
                                           out);
  }
  // Both handshakes at once; the errors of client and server.
  void handshake(cs_pair &p, error_stack_t **client_error, error_stack_t **server_error) {
    // Each side of a handshake waits for messages from the other. Run in turn on a single thread,
    // the first would wait for a peer that has not started.
    std::thread server([&] { *server_error = cs_secure_server(p.server, server_credentials); });
    *client_error = cs_secure_client(p.client, client_credentials);
    // The join also guarantees that server_error has been written before the caller looks at it.
    server.join();
  }
  static cs_certs *certs;
  security_credentials_t *server_credentials = nullptr;
  security_credentials_t *client_credentials = nullptr;
};

cs_certs *ClientServerTls::certs = nullptr;

// A null error gives an empty string, so the result can be streamed into a test message whatever
// the outcome.
std::string text(error_stack_t *e) { return e == nullptr ? "" : es_text(e, ES_LAYOUT_LINE); }

}  // namespace

TEST_F(ClientServerTls, BothEndsCarryDataThroughTlsAndEndIt) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(cs_is_secure(p.client));
  error_stack_t *client_error = nullptr, *server_error = nullptr;
  handshake(p, &client_error, &server_error);
  ASSERT_EQ(client_error, nullptr) << text(client_error);
  ASSERT_EQ(server_error, nullptr) << text(server_error);
  EXPECT_TRUE(cs_is_secure(p.client));
  EXPECT_TRUE(cs_is_secure(p.server));
  // Once is all: a second switch is refused and the session goes on.
  std::vector<std::string> again = cs_messages(cs_secure_client(p.client, client_credentials));
  // The refusal comes first because the messages run oldest first; the second one is only counted
  // here.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], "TLS is already running on the socket.");

  // More than the read buffer in both directions, with small and large reads.
  std::vector<unsigned char> sent(300000);
  // The term i * 31 alone repeats every 256 bytes, so i >> 9 is added to shift the pattern after
  // each 512. Byte 0 is 0 and byte 512 is 1, which makes a lost or swapped block show up in the
  // comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = (unsigned char)(i * 31 + (i >> 9));
  // The data may be more than the kernel buffers hold, so a write on the test's own thread could
  // block before the reads begin. Its result is not looked at; the comparison of got with sent
  // covers it.
  std::thread writer([&] { cs_write(p.client, sent.data(), (int64_t)sent.size()); });
  std::vector<unsigned char> got(sent.size());
  // The three reads take 5, 100000 and 199995 bytes, together the 300000 sent. The tiny one comes
  // first so that the large ones have to continue from whatever it left in the read buffer.
  ASSERT_EQ(cs_read(p.server, got.data(), 5), 5);
  ASSERT_EQ(cs_read(p.server, got.data() + 5, 100000), 100000);
  ASSERT_EQ(cs_read(p.server, got.data() + 100005, (int64_t)sent.size() - 100005),
            (int64_t)sent.size() - 100005);
  writer.join();
  EXPECT_TRUE(got == sent);
  ASSERT_TRUE(cs_write(p.server, "back", 4));
  char reply[4];
  ASSERT_EQ(cs_read(p.client, reply, 4), 4);
  EXPECT_EQ(std::string(reply, 4), "back");

  // Both ends finish at the same time, so an end that waits for its peer's closing message can get
  // it.
  std::thread server_end([&] { es_free(cs_end_tls(p.server)); });
  es_free(cs_end_tls(p.client));
  server_end.join();
  EXPECT_FALSE(cs_is_secure(p.client));
  EXPECT_FALSE(cs_is_secure(p.server));
}

TEST_F(ClientServerTls, UnreadBufferedBytesRefuseTheSwitch) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(cs_write(p.client, "0123456789", 10));
  char c;
  // Asking for one byte makes the stream fetch more than that from the socket, and the rest stays
  // in its read buffer. The next check confirms this, as the refusal depends on it.
  ASSERT_EQ(cs_read(p.server, &c, 1), 1);
  ASSERT_GT(cs_read_buffered(p.server), 0u);
  // The peer's name is copied into a string so that the rope can be destroyed at once; the
  // expected error text needs it later.
  rope_t *peer_rope = cs_peer_text(p.server);
  std::string peer = rope_str(peer_rope);
  rope_destroy(peer_rope);
  error_stack_t *error = cs_secure_server(p.server, server_credentials);
  ASSERT_NE(error, nullptr);
  // The code has to be read before cs_messages, which frees the stack.
  EXPECT_EQ(es_get_code(error), ES_CODE_COMMUNICATION);
  std::vector<std::string> m = cs_messages(error);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Clientsv read buffer is not empty.");
  EXPECT_EQ(m[1], "Error securing socket: " + peer + ".");
  EXPECT_FALSE(cs_is_secure(p.server));
  // The stream goes on in the clear.
  char rest[9];
  // The nine bytes left of the ten must still come out in order, which shows that the refused
  // switch consumed nothing.
  EXPECT_EQ(cs_read(p.server, rest, 9), 9);
  EXPECT_EQ(std::string(rest, 9), "123456789");
}

TEST_F(ClientServerTls, HandshakeWithOpensslServer) {
  uint16_t port = 0;
  multi_link_socket_t *probe = cs_listen("127.0.0.1", &port);
  ASSERT_NE(probe, nullptr);
  rs_multilink_destroy(probe);  // a free port for s_server
  // Bounded, so that a failed test leaves no server behind.
  std::string command =
      "timeout 30 openssl s_server -quiet -rev -naccept 1 -tls1_2"
      " -cipher AES256-SHA256 -Verify 1 -accept 127.0.0.1:" +
      std::to_string(port) + " -cert " + certs->server_cert + " -key " + certs->server_key +
      " -CAfile " + certs->ca + " </dev/null >/dev/null 2>&1";
  // popen returns without waiting for s_server to listen, hence the retries below. The server
  // takes a single connection (-naccept 1) and demands a client certificate (-Verify 1).
  FILE *server = popen(command.c_str(), "r");
  ASSERT_NE(server, nullptr);
  client_server_t *cs = nullptr;
  error_stack_t *error = nullptr;
  // With 50 ms between tries this allows about 5 s. A refused try does not use up the server's one
  // connection.
  for (int i = 0; i < 100; ++i) {  // until s_server listens
    error = cs_connect("127.0.0.1", port, 2000, 0, nullptr, nullptr, nullptr, &cs);
    if (error == nullptr) break;
    es_free(error);
    error = nullptr;
    usleep(50000);
  }
  ASSERT_NE(cs, nullptr);
  error = cs_secure_client(cs, client_credentials);
  EXPECT_EQ(error, nullptr) << text(error);
  es_free(error);
  if (cs_is_secure(cs)) {
    // s_server -rev answers each line reversed.
    ASSERT_TRUE(cs_write(cs, "over tls\n", 9));
    // Eight bytes hold "over tls" reversed; the newline that ends the answer is left unread.
    char line[8] = {};
    EXPECT_EQ(cs_read_timeout(cs, line, 8, 5000000, nullptr), 0);
    EXPECT_EQ(std::string(line, 8), "slt revo");
  }
  // The stream is closed first because pclose waits for the command to exit. In the other order
  // s_server would still be serving its connection until the timeout stopped it.
  cs_close(cs);
  pclose(server);
}
