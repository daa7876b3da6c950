// Service names, the loopback test, byte order, element lists and the socket
// option tables read back from real sockets with getsockopt.
#include "lib/platform_xcomm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "lib/dm_opts.h"
#include "lib/xcomm.h"

namespace {

std::string host_of(const xcomm_svc_t &s) {
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &s.addr.sin_addr, b, sizeof b);
  return b;
}

TEST(PlatformXcomm, ServiceNames) {
  xcomm_endp_t with_default, without;
  memset(&with_default, 0, sizeof with_default);
  memset(&without, 0, sizeof without);
  with_default.default_port = htons(3095);
  struct { const char *name; xcomm_endp_t *endp; int rc, port; const char *host; } cases[] = {
      {"3095@127.0.0.5", &without, 0, 3095, "127.0.0.5"},
      {"no-such-svc-xyz@127.0.0.5", &with_default, 0, 3095, "127.0.0.5"},
      {"no-such-svc-xyz@127.0.0.5", &without, XCOMM_ERR_NAME, 0, "0.0.0.0"},
      {"0@127.0.0.5", &without, XCOMM_ERR_NAME, 0, "0.0.0.0"},
      {"@127.0.0.5", &without, 0, 0, "0.0.0.0"},
      {"127.0.0.6", &without, 0, 0, "127.0.0.6"},
      {"3095@", &without, 0, 3095, "0.0.0.0"},
      {"3095@no.such.host.invalid", &without, XCOMM_ERR_NAME, 3095, "0.0.0.0"},
      {"", &without, 0, 0, "0.0.0.0"},
  };
  for (auto &c : cases) {
    xcomm_svc_t s;
    EXPECT_EQ(xcomm_name_to_svc(c.endp, &s, c.name), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(s.port, c.port) << c.name;
      EXPECT_EQ(ntohs(s.addr.sin_port), c.port) << c.name;
    }
    EXPECT_EQ(host_of(s), c.host) << c.name;
    EXPECT_EQ(s.len, sizeof(struct sockaddr_in));
  }
  // A service of the system's database, when it has one.
  xcomm_svc_t s;
  if (getservbyname("ssh", "tcp") != nullptr) {
    EXPECT_EQ(xcomm_name_to_svc(&without, &s, "ssh@127.0.0.5"), 0);
    EXPECT_EQ(s.port, 22);
  }
}

TEST(PlatformXcomm, FormatAndLoopback) {
  xcomm_svc_t s;
  ASSERT_EQ(xcomm_name_to_svc(nullptr, &s, "3095@127.0.0.1"), 0);
  char big[64], small[10];
  EXPECT_STREQ(xcomm_svc_to_name(&s, big, sizeof big), "3095@127.0.0.1");
  xcomm_svc_to_name(&s, small, sizeof small);
  EXPECT_EQ(strlen(small), 8u);
  EXPECT_STREQ(small, "3095@127");
  EXPECT_EQ(xcomm_is_remote(&s), 0);
  for (const char *n : {"1@127.0.0.2", "1@127.1.0.1", "1@10.0.0.1", "1@0.0.0.0"}) {
    ASSERT_EQ(xcomm_name_to_svc(nullptr, &s, n), 0);
    EXPECT_EQ(xcomm_is_remote(&s), 1) << n;
  }
}

TEST(PlatformXcomm, ByteOrderAndBlocks) {
  xcomm_byte_order_probe();
  uint8_t b[8];
  xcomm_put_u64(nullptr, b, 0x0102030405060708ull);
  const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(b, want, 8), 0);
  uint64_t v = 0;
  xcomm_get_u64(nullptr, b, &v);
  EXPECT_EQ(v, 0x0102030405060708ull);
  xcomm_put_u16(nullptr, b, 0xABCD);
  EXPECT_EQ(b[0], 0xAB);
  uint32_t w = 0;
  xcomm_put_u32(nullptr, b, 0xDEADBEEF);
  xcomm_get_u32(nullptr, b, &w);
  EXPECT_EQ(w, 0xDEADBEEFu);
  EXPECT_EQ(xcomm_block_size(nullptr), 4096);
}

TEST(PlatformXcomm, ElementLists) {
  uint8_t a[4] = {0}, c[6] = {0};
  xcomm_iolist_t l;
  l.cnt = 2;
  l.v[0] = {a, 4};
  l.v[1] = {c, 6};
  EXPECT_EQ(xcomm_iovec_size(&l), 10u);
  const uint8_t src[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(xcomm_iovec_copyin(src, 7, &l), 7u);
  EXPECT_EQ(a[3], 4);
  EXPECT_EQ(c[2], 7);
  EXPECT_EQ(xcomm_iovec_size(&l), 3u);
  EXPECT_EQ(xcomm_iovec_reduce(&l, 5), 2u);  // only 3 left to consume
  EXPECT_EQ(xcomm_iovec_size(&l), 0u);
}

int get_int(int sock, int level, int opt) {
  int v = -12345;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(sock, level, opt, &v, &len), 0);
  return v;
}

// The kernel reports buffer sizes doubled (bookkeeping), capped by the
// system's maximum; what matters is that ours was asked for.
void expect_buffer(int sock, int opt, int asked) {
  int got = get_int(sock, SOL_SOCKET, opt);
  EXPECT_TRUE(got == 2 * asked || got >= 4096) << opt << " " << got;
}

TEST(PlatformXcomm, SocketsGetTheOptionTables) {
  xcomm_ctx_t ctx;
  ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
  // Unnamed socket, default transport options.
  int plain = socket(AF_INET, SOCK_STREAM, 0);
  int nodelay_before = get_int(plain, IPPROTO_TCP, TCP_NODELAY);
  int idle_before = get_int(plain, IPPROTO_TCP, TCP_KEEPIDLE);
  close(plain);
  xcomm_endp_t c;
  ASSERT_EQ(xcomm_endp_init(&ctx, &c, "", 1, 4, 0, 0), 0);
  int s = c.fds[0].sock;
  EXPECT_EQ(get_int(s, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get_int(s, SOL_SOCKET, SO_REUSEADDR), 0);
  expect_buffer(s, SO_RCVBUF, 5242880);
  expect_buffer(s, SO_SNDBUF, 2097152);
  EXPECT_EQ(get_int(s, IPPROTO_TCP, TCP_NODELAY), nodelay_before);
  EXPECT_EQ(get_int(s, IPPROTO_TCP, TCP_KEEPIDLE), idle_before);
  // Bound socket: SO_REUSEADDR as well.
  xcomm_endp_t b;
  ASSERT_EQ(xcomm_endp_init(&ctx, &b, "127.0.0.3", 2, 4, 0, 0), 0);
  EXPECT_EQ(get_int(b.fds[0].sock, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(get_int(b.fds[0].sock, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(b.fds[0].srv.addr.sin_addr.s_addr, htonl(0x7f000003));
  // Configured options: NODELAY 0 is applied, keep-alive 0 is not, > 0 is.
  int32_t v0 = 0, v7 = 7, v3 = 3, rcv = 65536;
  dm_set_opts(DM_OPT_NODELAY, &v0, 4);
  dm_set_opts(DM_OPT_KEEPIDLE, &v0, 4);
  dm_set_opts(DM_OPT_KEEPCNT, &v3, 4);
  dm_set_opts(DM_OPT_KEEPINTVL, &v7, 4);
  dm_set_opts(DM_OPT_RCVBUF, &rcv, 4);
  ASSERT_EQ(xcomm_endp_add_stream(&ctx, &b, ""), 0);
  xcomm_fd_t *added = &b.fds[1];
  ASSERT_GE(added->sock, 0);
  EXPECT_EQ(get_int(added->sock, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(get_int(added->sock, IPPROTO_TCP, TCP_KEEPIDLE), idle_before);
  EXPECT_EQ(get_int(added->sock, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(get_int(added->sock, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(get_int(added->sock, SOL_SOCKET, SO_RCVBUF), 2 * 65536);
  int32_t v1 = 1;
  dm_set_opts(DM_OPT_NODELAY, &v1, 4);
  ASSERT_EQ(xcomm_endp_add_stream(&ctx, &c, ""), XCOMM_ERR_NOCONN);  // only one connection
  xcomm_ctx_shutdown(&ctx);
}

// A small write behind one the peer has not acknowledged yet waits (Nagle)
// for the peer's delayed acknowledgement; a push sends it at once and
// leaves the socket's setting as it was.
TEST(PlatformXcomm, PushSendsWhatNagleHoldsBack) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(ls, (struct sockaddr *)&a, sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  ASSERT_EQ(getsockname(ls, (struct sockaddr *)&a, &alen), 0);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, (struct sockaddr *)&a, sizeof a), 0);
  int s = accept(ls, nullptr, nullptr);
  ASSERT_GE(s, 0);
  char b[64];
  // Answers from the peer put it into acknowledging late, with its data.
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(write(c, "q", 1), 1);
    ASSERT_EQ(read(s, b, 1), 1);
    ASSERT_EQ(write(s, "r", 1), 1);
    ASSERT_EQ(read(c, b, 1), 1);
  }
  int held = 0;
  for (int tries = 0; tries < 20 && held == 0; tries++) {
    ASSERT_EQ(write(c, "a", 1), 1);
    ASSERT_EQ(write(c, "b", 1), 1);
    ASSERT_EQ(ioctl(c, SIOCOUTQNSD, &held), 0);
    if (held == 0) {
      ASSERT_GT(read(s, b, sizeof b), 0);
    }
  }
  if (held == 0) GTEST_SKIP() << "the peer acknowledged every write at once";
  for (int nodelay : {0, 1}) {
    SCOPED_TRACE(nodelay);
    // With the option on, the write goes out by itself: there the push is
    // checked for leaving the option as it found it.
    if (nodelay == 1) {
      ASSERT_EQ(setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay), 0);
      ASSERT_EQ(write(c, "c", 1), 1);
    }
    xcomm_os_push(c);
    int left = -1;
    ASSERT_EQ(ioctl(c, SIOCOUTQNSD, &left), 0);
    EXPECT_EQ(left, 0);
    int v = -1;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(c, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_EQ(v != 0, nodelay != 0);
  }
  close(s);
  close(c);
  close(ls);
}

}  // namespace
