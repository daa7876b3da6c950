// The Windows xcomm platform: start-up under the global lock from several
// threads, scatter/gather transfers over a loopback connection (three
// buffers at most, peek, wait-all and would-block), socket errors as errno
// values, keep-alive, address text, time of day and system error texts.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <errno.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dm_opts.h"
#include "lib/lib_err.h"
#include "lib/platform_xcomm.h"
#include "lib/xcomm.h"
#include "platforms/win/dm/platform_xcomm_win.h"
#include "tests/win/win_test_winsock.h"

namespace {

// A socket bound to a free loopback port, and that address.
SOCKET bound_loopback(sockaddr_in *sa) {
  xcomm_platform_init();
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof *sa;
  if (bind(l, (sockaddr *)sa, sizeof *sa) != 0 || getsockname(l, (sockaddr *)sa, &len) != 0) {
    closesocket(l);
    return INVALID_SOCKET;
  }
  return l;
}

// A connected pair of loopback TCP sockets.
struct tcp_pair {
  int a = -1, b = -1;
  tcp_pair() {
    sockaddr_in sa;
    SOCKET l = bound_loopback(&sa);
    if (l == INVALID_SOCKET) return;
    if (listen(l, 1) != 0) {
      closesocket(l);
      return;
    }
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, (sockaddr *)&sa, sizeof sa) == 0) {
      a = (int)c;
      b = (int)accept(l, nullptr, nullptr);
    } else {
      closesocket(c);
    }
    closesocket(l);
  }
  ~tcp_pair() {
    if (a >= 0) xcomm_close_socket(a);
    if (b >= 0) xcomm_close_socket(b);
  }
};

xcomm_iolist_t list_of(std::vector<std::pair<void *, size_t>> parts) {
  xcomm_iolist_t l;
  l.cnt = 0;
  for (auto &p : parts) l.v[l.cnt++] = {p.first, p.second};
  return l;
}

TEST(WinXcommPlatform, ConcurrentStartUpSharesOneLock) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([] { xcomm_platform_init(); });
  for (auto &t : ts) t.join();
  EXPECT_NE(xcomm_global_lock_handle(), nullptr);
  void *h = xcomm_global_lock_handle();
  EXPECT_EQ(xcomm_global_lock(), 1);
  EXPECT_EQ(xcomm_global_lock_handle(), h);
  EXPECT_EQ(xcomm_is_big_endian, 0);
}

// Each context holds one Winsock reference from its start to its shut-down,
// whatever other users (the plug-in, the runtime) start and clean up.
TEST(WinXcommPlatform, EachContextHoldsItsOwnWinsockReference) {
  winsock_refs_taken others;
  ASSERT_FALSE(winsock_started());
  xcomm_ctx_t a, b;
  ASSERT_EQ(xcomm_ctx_init(&a), 0);
  EXPECT_TRUE(winsock_started());
  ASSERT_EQ(xcomm_ctx_init(&b), 0);
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);  // another user
  EXPECT_EQ(xcomm_ctx_shutdown(&a), 0);
  WSACleanup();
  EXPECT_TRUE(winsock_started());  // b still holds its own
  EXPECT_EQ(xcomm_ctx_shutdown(&b), 0);
  EXPECT_FALSE(winsock_started());
}

TEST(WinXcommPlatform, GatherScatterPeekAndWaitAll) {
  tcp_pair p;
  ASSERT_GE(p.a, 0);
  ASSERT_GE(p.b, 0);
  char h[4] = {'h', 'e', 'a', 'd'}, body[6] = {'b', 'o', 'd', 'y', '!', '?'}, tail[2] = {'t', 'l'};
  int err = 0;
  // Emptied elements (a partly sent message) are skipped, not counted.
  xcomm_iolist_t out = list_of({{h, 0}, {h, 4}, {body, 6}, {tail, 2}});
  EXPECT_EQ(xcomm_os_sendmsg(p.a, &out, 0, &err), 12);
  char r1[5], r2[20];
  xcomm_iolist_t in = list_of({{r1, 5}, {r2, 20}});
  EXPECT_EQ(xcomm_os_recvmsg(p.b, &in, MSG_PEEK, &err), 12);
  EXPECT_EQ(memcmp(r1, "headb", 5), 0);
  EXPECT_EQ(xcomm_os_recvmsg(p.b, &in, 0, &err), 12);
  EXPECT_EQ(memcmp(r2, "ody!?tl", 7), 0);
  // Nothing there: a would-block failure instead of a wait.
  EXPECT_EQ(xcomm_os_recvmsg(p.b, &in, MSG_DONTWAIT, &err), -1);
  EXPECT_EQ(err, EAGAIN);
  // Wait-all gathers what arrives in pieces.
  std::thread late([&] {
    for (int i = 0; i < 3; i++) {
      Sleep(20);
      xcomm_iolist_t one = list_of({{body, 3}});
      int e = 0;
      xcomm_os_sendmsg(p.a, &one, 0, &e);
    }
  });
  char all[9];
  xcomm_iolist_t want = list_of({{all, 4}, {all + 4, 5}});
  EXPECT_EQ(xcomm_os_recvmsg(p.b, &want, MSG_WAITALL, &err), 9);
  late.join();
  EXPECT_EQ(memcmp(all, "bodbodbod", 9), 0);
  // A closed peer reads as the end of the stream.
  xcomm_close_socket(p.a);
  p.a = -1;
  EXPECT_EQ(xcomm_os_recvmsg(p.b, &in, MSG_WAITALL, &err), 0);
}

// A reset that comes after data is an error however the receive is asked
// for, so that the transport resumes the connection; a close stays the end
// of the stream.
TEST(WinXcommPlatform, ResetAfterDataIsAnErrorNotTheEnd) {
  const struct {
    bool reset;
    int flags;
  } cases[] = {{true, 0}, {true, MSG_DONTWAIT}, {true, MSG_WAITALL}, {false, 0}, {false, MSG_WAITALL}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reset ? "reset" : "close") + ", flags " + std::to_string(c.flags));
    tcp_pair p;
    ASSERT_GE(p.a, 0);
    ASSERT_GE(p.b, 0);
    char data[3] = {'a', 'b', 'c'}, got[8];
    int err = 0;
    xcomm_iolist_t out = list_of({{data, 3}});
    ASSERT_EQ(xcomm_os_sendmsg(p.a, &out, 0, &err), 3);
    if (c.reset) {
      linger lg = {1, 0};
      setsockopt((SOCKET)p.a, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof lg);
    }
    xcomm_close_socket(p.a);
    p.a = -1;
    Sleep(20);  // both the data and the reset or close have arrived
    xcomm_iolist_t three = list_of({{got, 3}});
    ASSERT_EQ(xcomm_os_recvmsg(p.b, &three, 0, &err), 3);
    xcomm_iolist_t in = list_of({{got, sizeof got}});
    err = 0;
    long r = xcomm_os_recvmsg(p.b, &in, c.flags, &err);
    if (c.reset) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(err, ECONNRESET);
    } else {
      EXPECT_EQ(r, 0);
    }
  }
}

TEST(WinXcommPlatformDeathTest, FourBuffersAreAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tcp_pair p;
  ASSERT_GE(p.a, 0);
  char b[4][1] = {{'1'}, {'2'}, {'3'}, {'4'}};
  xcomm_iolist_t out = list_of({{b[0], 1}, {b[1], 1}, {b[2], 1}, {b[3], 1}});
  int err = 0;
  EXPECT_DEATH(xcomm_os_sendmsg(p.a, &out, 0, &err), "Assertion");
}

TEST(WinXcommPlatform, SocketErrorsAsErrno) {
  // A loopback port nobody listens on.
  sockaddr_in sa;
  SOCKET l = bound_loopback(&sa);
  ASSERT_NE(l, INVALID_SOCKET);
  closesocket(l);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(connect(c, (sockaddr *)&sa, sizeof sa), 0);
  EXPECT_EQ(xcomm_sock_errno(), ECONNREFUSED);
  closesocket(c);
  struct {
    int wsa, want;
  } cases[] = {{WSAEWOULDBLOCK, EWOULDBLOCK}, {WSAEINTR, EINTR}, {WSAECONNRESET, ECONNRESET},
               {WSAEISCONN, EISCONN}, {WSAENOBUFS, ENOBUFS}, {0, 0}};
  for (auto &k : cases) {
    WSASetLastError(k.wsa);
    EXPECT_EQ(xcomm_sock_errno(), k.want) << k.wsa;
  }
  // Blocking mode can be switched both ways.
  tcp_pair p;
  ASSERT_GE(p.b, 0);
  ASSERT_EQ(xcomm_sock_blocking(p.b, 0), 0);
  char x;
  EXPECT_EQ(recv((SOCKET)p.b, &x, 1, 0), -1);
  EXPECT_EQ(xcomm_sock_errno(), EWOULDBLOCK);
  EXPECT_EQ(xcomm_sock_blocking(p.b, 1), 0);
}

TEST(WinXcommPlatform, KeepAliveFollowsTheSocketOption) {
  tcp_pair p;
  ASSERT_GE(p.a, 0);
  int32_t idle = 30000, intvl = 5000, dflt = -1;
  dm_set_opts(DM_OPT_KEEPIDLE, &idle, 4);
  dm_set_opts(DM_OPT_KEEPINTVL, &intvl, 4);
  auto keepalive = [](int s) {
    int32_t on = 0;  // wine fills in one byte of the BOOL
    int len = sizeof on;
    getsockopt((SOCKET)s, SOL_SOCKET, SO_KEEPALIVE, (char *)&on, &len);
    return on;
  };
  // Off on the socket: the control switches it off whatever the settings.
  EXPECT_EQ(xcomm_set_keepalive(p.a), 0);
  EXPECT_EQ(keepalive(p.a), 0);
  int32_t one = 1;
  setsockopt((SOCKET)p.b, SOL_SOCKET, SO_KEEPALIVE, (const char *)&one, sizeof one);
  EXPECT_EQ(xcomm_set_keepalive(p.b), 0);
  EXPECT_NE(keepalive(p.b), 0);
  EXPECT_EQ(xcomm_set_config_sockopts(p.b), 0);
  EXPECT_EQ(xcomm_set_keepalive(-1), XCOMM_ERR_SOCKOPT);
  dm_set_opts(DM_OPT_KEEPIDLE, &dflt, 4);
  dm_set_opts(DM_OPT_KEEPINTVL, &dflt, 4);
}

TEST(WinXcommPlatform, AddressTextTimeAndErrorTexts) {
  xcomm_platform_init();
  const unsigned char lo[4] = {127, 0, 0, 1}, other[4] = {10, 20, 30, 40};
  char buf[32];
  EXPECT_STREQ(xcomm_inet_ntop(AF_INET, lo, buf, sizeof buf), "127.0.0.1");
  EXPECT_STREQ(xcomm_inet_ntop(AF_INET, other, buf, sizeof buf), "10.20.30.40");
  EXPECT_EQ(xcomm_inet_ntop(AF_INET, lo, buf, 4), nullptr);

  EXPECT_EQ(xcomm_gettimeofday(nullptr, nullptr), 0);
  struct timeval tv = {0, 0};
  EXPECT_EQ(xcomm_gettimeofday(&tv, nullptr), 0);
  EXPECT_LE(labs((long)time(nullptr) - tv.tv_sec), 2);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);

  char text[256];
  EXPECT_EQ(os_strerror(WSAECONNREFUSED, text, sizeof text), WSAECONNREFUSED);
  EXPECT_GT(strlen(text), 0u);
  EXPECT_EQ(strchr(text, '\n'), nullptr);
  WSASetLastError(WSAETIMEDOUT);
  EXPECT_EQ(os_strerror(0, nullptr, 0), WSAETIMEDOUT);
  char tiny[4];
  os_strerror(WSAECONNREFUSED, tiny, sizeof tiny);
  EXPECT_LT(strlen(tiny), sizeof tiny);
}

}  // namespace
