// TCP sockets over loopback (ports chosen by the system): connect, listen
// and accept on IPv4 and IPv6, option flags and records, non-blocking reads
// and writes, polls with time-outs, shutdown, EINTR, and the error codes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/support/logs_test_util.h"
#include "lib_quillon_c/net/rs_sock_sys.h"
#include "lib_quillon_c/net/sock_test_util.h"

namespace {

// Runs the socket calls against the real loopback stack and checks them twice: through the
// library's own accessors and, with get_int, through getsockopt on the raw descriptor. A test
// starts a listener, reads the port from its local address and then connects to it, so listening
// has to come first. The Connected fixture provides a listener with a blocking pair, and
// ConnectedNonBlocking changes only the client's flags; the plain tests build what they need
// themselves. Failures show up as error stacks, negative read and write results, or assertions for
// misuse.
int get_int(int descriptor, int level, int name) {
  int value = 0;  // some systems write a switch's single byte only
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(descriptor, level, name, (char *)&value, &size), 0);
  return value;
}

// Only an answer of 1 counts, so any other result of the query reads as blocking.
bool nonblocking(const rs_socket_t *socket) {
  return rs_sock_is_nonblocking(rs_socket_descriptor(socket)) == 1;
}

// The error is freed unseen; a failed lookup shows only as a wrong text in the caller's
// comparison.
std::string host_of(const rs_socket_addr_t *address) {
  rope_t *rope = rope_create_str(nullptr);
  es_free(rs_socket_addr_get_host(address, rope));
  std::string host = rope_str(rope);
  rope_destroy(rope);
  return host;
}

// A port nobody listens on: listen, note the port, close.
uint16_t free_port() {
  // The port was free a moment ago, so connecting to it is refused as long as no other process
  // takes it in between.
  rs_socket_t *listener = listen_on("127.0.0.1");
  uint16_t port = port_of(rs_socket_local_addr(listener));
  rs_socket_close(listener);
  return port;
}

// The whole text is written before anything is read, on one thread, so it has to fit into the
// kernel's buffers or a blocking write would never return. TCP keeps no message boundaries, hence
// the read loop: 100000 bytes take at least 391 reads of 256. A result of 0 or less ends the test
// instead of looping for ever.
void exchange(rs_socket_t *from, rs_socket_t *to, const std::string &text) {
  ASSERT_EQ(rs_socket_write(from, text.data(), (int64_t)text.size()), (int64_t)text.size());
  std::string got;
  while (got.size() < text.size()) {
    char buffer[256];
    int64_t n = rs_socket_read(to, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, (size_t)n);
  }
  EXPECT_EQ(got, text);
}

// A client connected over IPv4 loopback and its accepted end.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = listen_on("127.0.0.1");
    ASSERT_NE(listener, nullptr);
    p = new socket_pair(listener, "127.0.0.1", client_flags());
    ASSERT_TRUE(p->ok());
  }
  // This runs even when SetUp stopped at an assertion, so either pointer may still be null;
  // deleting a null pair does nothing.
  void TearDown() override {
    delete p;
    if (listener != nullptr) rs_socket_close(listener);
  }
  // SetUp calls this rather than a constructor, because a call from the base constructor would not
  // reach the override.
  virtual uint32_t client_flags() const { return 0; }

  rs_socket_t *listener = nullptr;
  socket_pair *p = nullptr;
};

class ConnectedNonBlocking : public Connected {
  uint32_t client_flags() const override { return RS_SOCKET_NONBLOCK; }
};

TEST(Socket, ConnectListenAccept) {
  const struct {
    const char *listen;
    const char *connect;
    bool needs_ipv6;
    int peer_family;  // as the accepted end sees the client
    const char *peer;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false, AF_INET, "127.0.0.1"},
      {"::1", "::1", true, AF_INET6, "::1"},
      // An IPv4 client of an any-address listener (IPv6 where there is
      // IPv6) still reads as IPv4.
      {"*", "127.0.0.1", false, AF_INET, "127.0.0.1"},
  };
  bool ipv6 = have_ipv6();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.connect) + " to " + c.listen);
    if (c.needs_ipv6 && !ipv6) continue;
    rs_socket_t *listener = listen_on(c.listen);
    ASSERT_NE(listener, nullptr);
    // A listener has no peer, so there is no remote address to hand out.
    EXPECT_EQ(rs_socket_remote_addr(listener), nullptr);
    uint16_t port = port_of(rs_socket_local_addr(listener));
    EXPECT_NE(port, 0);
    {
      // The inner block ends the pair's life before the listener is closed.
      socket_pair p(listener, c.connect);
      ASSERT_TRUE(p.ok());
      // Different values on the two ends show that each socket keeps its own.
      EXPECT_EQ(rs_socket_value(p.client), 11u);
      EXPECT_EQ(rs_socket_value(p.server), 22u);
      EXPECT_EQ(port_of(rs_socket_remote_addr(p.client)), port);
      EXPECT_EQ(rs_socket_addr_family(rs_socket_remote_addr(p.server)), c.peer_family);
      EXPECT_EQ(host_of(rs_socket_remote_addr(p.server)), c.peer);
      // The ends are compared crosswise: the client's local port is the server's remote port.
      EXPECT_EQ(port_of(rs_socket_remote_addr(p.server)), port_of(rs_socket_local_addr(p.client)));
      EXPECT_EQ(port_of(rs_socket_local_addr(p.server)), port);
      EXPECT_FALSE(rs_socket_is_secure(p.client));
      exchange(p.client, p.server, "hello");
      exchange(p.server, p.client, std::string(100000, 'x'));
    }
    rs_socket_close(listener);
  }
}

TEST(Socket, ServerRefusals) {
  rs_socket_t *busy = listen_on("127.0.0.1");
  ASSERT_NE(busy, nullptr);
  uint16_t taken = port_of(rs_socket_local_addr(busy));
  const struct {
    // Wide enough for 70000 to reach the range check; in 16 bits it would wrap to 4464 and pass as
    // a valid port.
    uint32_t port;
    uint32_t queue;
    // Argument checks give -1, while a refusal by the system gives its own error code, as in the
    // last row.
    int32_t code;
    std::string message;
  } cases[] = {
      {70000, 5, -1, "Port (70000) not in [0,65535]"},
      {0, 0, -1, "Queuelen == 0."},
      {0, 1001, -1, "Queuelen (1001) > 1000."},
      {taken, 5, sock_code(EADDRINUSE), "Error binding socket: " + sock_text(EADDRINUSE) + "."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    rs_socket_t *socket = nullptr;
    error_stack_t *error = rs_socket_server("127.0.0.1", c.port, c.queue, 0, 0, &socket);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), c.code);
    EXPECT_EQ(es_message(error, 0), c.message);
    es_free(error);
  }
  // Closed only after the loop, since the last row needs the port to be taken.
  rs_socket_close(busy);
  rs_socket_t *socket = nullptr;
  error_stack_t *error = rs_socket_server("no-such-host.invalid.", 0, 5, 0, 0, &socket);
  ASSERT_NE(error, nullptr);
  // The failure starts in the address lookup, and its innermost message stays at index 0 when the
  // server call returns it.
  EXPECT_STREQ(es_message(error, 0), "Internal reference #F537B4C2.");
  es_free(error);
}

TEST(Socket, RefusedConnectionKeepsTheErrno) {
  rs_socket_t *socket = nullptr;
  error_stack_t *error = rs_socket_client("127.0.0.1", free_port(), 0, 0, nullptr, &socket);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), sock_code(ECONNREFUSED));
  EXPECT_EQ(std::string(es_message(error, 0)),
            "Error connecting socket: " + sock_text(ECONNREFUSED) + ".");
  // A numeric host has a single address, so there is one attempt and one message.
  EXPECT_EQ(es_count(error), 1u);
  es_free(error);
}

TEST(Socket, OptionFlags) {
  const uint32_t all = RS_SOCKET_NODELAY | RS_SOCKET_REUSEADDR | RS_SOCKET_KEEPALIVE |
                       RS_SOCKET_NONBLOCK | RS_SOCKET_SNDBUF | RS_SOCKET_RCVBUF;
  rs_socket_t *plain = listen_on("127.0.0.1");
  rs_socket_t *listener = listen_on("127.0.0.1", all);
  ASSERT_TRUE(plain && listener);
  int d = rs_socket_descriptor(listener);
  // Systems may report a switch that is on as some value other than 1, so only zero and non-zero
  // are told apart.
  EXPECT_EQ(get_int(d, SOL_SOCKET, SO_REUSEADDR) != 0, true);
  EXPECT_EQ(get_int(d, SOL_SOCKET, SO_KEEPALIVE) != 0, true);
  EXPECT_EQ(get_int(rs_socket_descriptor(plain), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_FALSE(nonblocking(listener));  // never for a listener
  // The kernel may round, double or cap a requested buffer size, so the test compares with a plain
  // listener instead of expecting an exact number.
  EXPECT_GE(get_int(d, SOL_SOCKET, SO_SNDBUF), get_int(rs_socket_descriptor(plain), SOL_SOCKET, SO_SNDBUF));
  {
    socket_pair p(listener, "127.0.0.1", all & ~RS_SOCKET_REUSEADDR, all & ~RS_SOCKET_REUSEADDR);
    ASSERT_TRUE(p.ok());
    for (rs_socket_t *s : {p.client, p.server}) {
      EXPECT_TRUE(nonblocking(s));
      EXPECT_NE(get_int(rs_socket_descriptor(s), IPPROTO_TCP, TCP_NODELAY), 0);
      EXPECT_NE(get_int(rs_socket_descriptor(s), SOL_SOCKET, SO_KEEPALIVE), 0);
    }
  }
  {
    socket_pair p(plain, "127.0.0.1");
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(nonblocking(p.client));
    EXPECT_FALSE(nonblocking(p.server));
    EXPECT_EQ(get_int(rs_socket_descriptor(p.client), IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_TRUE(rs_socket_set_option(p.client, RS_SOCKET_NODELAY));
    EXPECT_NE(get_int(rs_socket_descriptor(p.client), IPPROTO_TCP, TCP_NODELAY), 0);
    // One flag is allowed per call. Here 64 is no known flag and 3 has two bits set, and both are
    // rejected.
    EXPECT_TRUE(asserts_with([&] { rs_socket_set_option(p.client, 64); }, "Invalid socket option"));
    EXPECT_TRUE(asserts_with([&] { rs_socket_set_option(p.client, 3); }, "Invalid socket option"));
  }
  rs_socket_close(plain);
  rs_socket_close(listener);
}

// A socket options record: 4-byte kinds, 8-byte values.
struct options_record {
  // The insert call takes bare pointers, so these sizes must match the types in the rows: a
  // uint32_t key and a uint64_t value. The destructor frees the table, so the record has to
  // outlive the connect call that uses it.
  hash_table_t *table = hash_table_new(16, sizeof(uint32_t), sizeof(uint64_t));
  options_record(std::initializer_list<std::pair<uint32_t, uint64_t>> rows) {
    for (const auto &r : rows) hash_table_insert(table, &r.first, &r.second);
  }
  ~options_record() { hash_table_free(table); }
};

TEST(Socket, OptionsRecordIsSetAndVerified) {
  rs_socket_t *listener = listen_on("127.0.0.1");
  ASSERT_NE(listener, nullptr);
  uint16_t port = port_of(rs_socket_local_addr(listener));
  options_record good({{RS_SOCKET_OPT_IGNORED, 99},
                       {RS_SOCKET_OPT_NODELAY, 1},
                       {RS_SOCKET_OPT_KEEPALIVE, 1},
                       {RS_SOCKET_OPT_KEEPIDLE, 30},
                       {RS_SOCKET_OPT_KEEPINTVL, 7},
                       {RS_SOCKET_OPT_KEEPCNT, 3},
                       {RS_SOCKET_OPT_SNDBUF, 65536},
                       {RS_SOCKET_OPT_RCVBUF, 65536},
                       {RS_SOCKET_OPT_NONBLOCK, 0}});
  rs_socket_t *client = nullptr;
  error_stack_t *error = rs_socket_client("127.0.0.1", port, 0, 0, good.table, &client);
  ASSERT_EQ(error, nullptr) << messages(error);
  int d = rs_socket_descriptor(client);
  // Reading the values back shows that the numbers themselves reached the kernel, not merely that
  // the calls succeeded.
  EXPECT_EQ(get_int(d, IPPROTO_TCP, rs_sock_keepidle), 30);
  EXPECT_EQ(get_int(d, IPPROTO_TCP, rs_sock_keepintvl), 7);
  EXPECT_EQ(get_int(d, IPPROTO_TCP, rs_sock_keepcnt), 3);
  EXPECT_NE(get_int(d, IPPROTO_TCP, TCP_NODELAY), 0);
  // The row's value was 0, yet the socket is non-blocking: the presence of this kind switches it
  // on, whatever its value.
  EXPECT_TRUE(nonblocking(client));
  rs_socket_close(client);

  // The system refuses a keep-alive count of 0.
  options_record refused({{RS_SOCKET_OPT_KEEPCNT, 0}});
  error = rs_socket_client("127.0.0.1", port, 0, 0, refused.table, &client);
  ASSERT_NE(error, nullptr);
  // This is a fixed code of the library, not the system's errno as for a failed bind or connect.
  EXPECT_EQ(es_get_code(error), 50003);
  EXPECT_STREQ(es_message(error, 0), "Failed to set socket option: 7");
  es_free(error);

  // An unknown kind counts as a programming error and asserts, unlike a known kind whose value the
  // system refuses.
  options_record unknown({{10, 1}});
  EXPECT_TRUE(asserts_with(
      [&] {
        rs_socket_t *s = nullptr;
        error_stack_t *e = rs_socket_client("127.0.0.1", port, 0, 0, unknown.table, &s);
        // Reached only if the assertion does not fire; the test then fails without leaking the
        // error or the socket.
        es_free(e);
        if (s != nullptr) rs_socket_close(s);
      },
      "Invalid socket option"));
  rs_socket_close(listener);
}

TEST_F(ConnectedNonBlocking, NonBlockingReadsAndWritesSayNotReady) {
  char buffer[65536];
  // Nothing has been sent yet. The result must differ from 0, which means that the peer has
  // closed.
  EXPECT_EQ(rs_socket_read(p->client, buffer, sizeof buffer), RS_SOCKET_NOT_READY);
  // The peer reads nothing, so the buffers fill up.
  memset(buffer, 'z', sizeof buffer);
  int64_t n = 0, written = 0;
  // The limit of 4000 rounds, about 250 MiB, ends the loop even if writes never stop succeeding. A
  // write may take only part of the buffer, so the bytes accepted are summed.
  for (int i = 0; i < 4000; ++i) {
    n = rs_socket_write(p->client, buffer, sizeof buffer);
    if (n < 0) break;
    written += n;
  }
  EXPECT_EQ(n, RS_SOCKET_NOT_READY);
  EXPECT_GT(written, 0);
  // Preset to true so that the false checked below must come from the poll. Running out of time is
  // no error: the stack stays null.
  bool ready = true;
  error_stack_t *error = rs_socket_write_poll(p->client, 0, &ready);
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(ready);
}

TEST_F(Connected, PeerCloseReadsZeroAndWritesFailWithoutSignal) {
  rs_socket_close(p->server);
  // Cleared so that the pair's destructor does not close the same socket again.
  p->server = nullptr;
  char buffer[4096] = {};
  EXPECT_EQ(rs_socket_read(p->client, buffer, sizeof buffer), 0);
  int64_t n = 0;
  // The first writes may still succeed, because the kernel learns of the closed peer only when its
  // reset arrives. Later ones fail, and by default a broken pipe would raise SIGPIPE and end the
  // test process.
  for (int i = 0; i < 100 && n >= 0; ++i) n = rs_socket_write(p->client, buffer, sizeof buffer);
  EXPECT_EQ(n, RS_SOCKET_FAILED);
}

TEST_F(Connected, PollsWaitForTheirTimeOut) {
  bool ready = true;
  auto start = std::chrono::steady_clock::now();
  // Time-outs are in microseconds, so this is 30 ms; the bound of 25 ms below leaves room for
  // coarse timers.
  error_stack_t *error = rs_socket_read_poll(p->server, 30000, &ready);
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(ready);
  EXPECT_GE(spent, std::chrono::milliseconds(25));
  // Less than a millisecond still waits rather than returning at once.
  start = std::chrono::steady_clock::now();
  // In whole milliseconds 200 microseconds would round down to 0, a poll that does not wait, so
  // the time has to be rounded up.
  EXPECT_EQ(rs_socket_read_poll(p->server, 200, &ready), nullptr);
  EXPECT_FALSE(ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(200));
  ASSERT_EQ(rs_socket_write(p->client, "x", 1), 1);
  // The 5 seconds are only an upper limit; the byte already sent ends the wait.
  EXPECT_EQ(rs_socket_read_poll(p->server, 5000000, &ready), nullptr);
  EXPECT_TRUE(ready);
  EXPECT_EQ(rs_socket_write_poll(p->server, 0, &ready), nullptr);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(asserts_with([&] { es_free(rs_socket_read_poll(p->server, 0, nullptr)); },
                           "p_available cannot be NULL."));
}

TEST_F(Connected, ShutdownEndsTheStream) {
  ASSERT_EQ(rs_socket_write(p->client, "last", 4), 4);
  // Closing the write side still delivers what was sent before it, so the peer reads the 4 bytes
  // first and then the end of the stream.
  EXPECT_TRUE(rs_socket_shutdown(p->client, RS_SOCKET_SHUT_WRITE));
  char buffer[16];
  // Declared outside the loop because the value that ends it is checked: 0 for a proper end,
  // negative for a failure.
  int64_t got = 0, n;
  while ((n = rs_socket_read(p->server, buffer + got, (int64_t)sizeof buffer - got)) > 0) got += n;
  EXPECT_EQ(n, 0);
  EXPECT_EQ(std::string(buffer, (size_t)got), "last");
  // The other direction still works.
  exchange(p->server, p->client, "reply");
  EXPECT_TRUE(rs_socket_shutdown(p->server, RS_SOCKET_SHUT_BOTH));
  EXPECT_TRUE(asserts_with([&] { rs_socket_shutdown(p->client, 3); }, "Unknown shutdown mode."));
}

TEST_F(Connected, BlockingCallsSurviveSignals) {
  // A poll that waits for data.
  bool polled = false;
  error_stack_t *poll_error = nullptr;
  // Zeroed and longer than the 4 bytes read, so both replies are terminated strings for the
  // comparisons.
  char buffer[8] = {};
  // A value no read in this test returns, so a read that never ran cannot pass for a result of 4.
  int64_t read_result = -99;
  // The first function blocks until the second supplies what it waits for. A call that gave up
  // with EINTR would leave an error or a wrong result behind.
  EXPECT_EQ(interrupted(
                [&] { poll_error = rs_socket_read_poll(p->server, 10000000, &polled); },
                [&] { ASSERT_EQ(rs_socket_write(p->client, "ping", 4), 4); }),
            3);
  EXPECT_EQ(poll_error, nullptr) << messages(poll_error);
  EXPECT_TRUE(polled);
  // The poll only reports the data, so it is read here before the next step.
  EXPECT_EQ(rs_socket_read(p->server, buffer, 4), 4);
  EXPECT_STREQ(buffer, "ping");
  // A read that blocks until data comes.
  EXPECT_EQ(interrupted([&] { read_result = rs_socket_read(p->client, buffer, 4); },
                        [&] { ASSERT_EQ(rs_socket_write(p->server, "pong", 4), 4); }),
            3);
  EXPECT_EQ(read_result, 4);
  EXPECT_STREQ(buffer, "pong");
  // An accept that blocks until a client comes.
  rs_socket_t *accepted = nullptr;
  error_stack_t *accept_error = nullptr;
  rs_socket_t *late = nullptr;
  // The fixture's own client was accepted in SetUp, so the queue is empty and the accept has to
  // wait for the late one.
  EXPECT_EQ(interrupted([&] { accept_error = rs_socket_accept(listener, 0, 0, &accepted); },
                        [&] {
                          uint16_t port = port_of(rs_socket_local_addr(listener));
                          es_free(rs_socket_client("127.0.0.1", port, 0, 0, nullptr, &late));
                        }),
            3);
  EXPECT_EQ(accept_error, nullptr) << messages(accept_error);
  ASSERT_NE(accepted, nullptr);
  // The connect error was dropped inside the function above, so a null pointer here is what
  // reveals a failed connection.
  ASSERT_NE(late, nullptr);
  rs_socket_close(accepted);
  rs_socket_close(late);
}

TEST_F(Connected, AcceptOnAConnectedSocketFails) {
  rs_socket_t *other = nullptr;
  // The client socket is connected but not listening, and the system refuses to accept on it with
  // EINVAL.
  error_stack_t *error = rs_socket_accept(p->client, 0, 0, &other);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), sock_code(EINVAL));
  EXPECT_EQ(std::string(es_message(error, 0)),
            "Error accepting socket connection: " + sock_text(EINVAL) + ".");
  es_free(error);
}

TEST(Socket, FailingCloseIsLoggedAndIgnored) {
  rs_socket_t *listener = listen_on("127.0.0.1");
  ASSERT_NE(listener, nullptr);
  // The descriptor is closed without the socket object knowing, so the library's own close fails
  // with EBADF.
  sock_close_behind(rs_socket_descriptor(listener));
  // Capturing has to start before the close, whose failure shows only in the log.
  core_capture capture;
  rs_socket_close(listener);
  EXPECT_TRUE(capture.logged("Failed to close socket. " + sock_text(EBADF)));
}

TEST(Socket, MisuseIsAnAssertion) {
  EXPECT_TRUE(asserts_with([] { rs_socket_descriptor(nullptr); }, "Socket object is NULL"));
  // With both magic numbers zero the first check fires; setting magic1 moves the failure on to the
  // second.
  rs_socket_t bad = {};
  EXPECT_TRUE(asserts_with([&] { rs_socket_descriptor(&bad); }, "Invalid socket magic number 1"));
  bad.magic1 = RS_SOCKET_MAGIC1;
  EXPECT_TRUE(asserts_with([&] { rs_socket_descriptor(&bad); }, "Invalid socket magic number 2"));
  rs_socket_t *listener = listen_on("127.0.0.1");
  ASSERT_NE(listener, nullptr);
  char c;
  // The length is checked before any data moves, so a listener, which could not transfer any, is
  // enough here.
  EXPECT_TRUE(asserts_with([&] { rs_socket_read(listener, &c, -1); }, "Length is negative."));
  EXPECT_TRUE(asserts_with([&] { rs_socket_write(listener, &c, -1); }, "Length is negative."));
  rs_socket_close(listener);
}

}  // namespace
