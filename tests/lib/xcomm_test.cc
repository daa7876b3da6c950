// xcomm over loopback, client and server halves in one process: negotiation
// with and without the reconnect flag, thousands of messages of every type in
// both directions with their sequence numbers and acknowledgements counted,
// and the pending-slot, wait and release rules.
#include "lib/xcomm.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>

#include "tests/lib/xcomm_test_util.h"

namespace {

using xtest::client;
using xtest::echo_server;


TEST(Xcomm, NegotiateWithAndWithoutReconnect) {
  echo_server srv;
  for (bool reconnect : {true, false}) {
    client c(srv.name(), reconnect);
    ASSERT_EQ(c.rc, 0) << lib_err_name(c.rc);
    EXPECT_TRUE(c.endp.state & XCOMM_ENDP_CLIENT);
    EXPECT_TRUE(c.fd()->state & XCOMM_FD_CONNECTED);
    EXPECT_EQ(c.fd()->next_send, 1u);  // the connect negotiate
    EXPECT_EQ(c.fd()->next_recv, 1u);  // its reply
    EXPECT_EQ(c.fd()->reconnect.rpc_id, XCOMM_NEG_PLAIN);
    if (reconnect) {
      EXPECT_NE(c.fd()->reconnect.key, 0u);
      EXPECT_NE(c.fd()->reconnect.object, 0u);
    } else {
      EXPECT_EQ(c.fd()->reconnect.key, 0u);  // can never be resumed
    }
  }
}

TEST(Xcomm, RefusedAndUnknownNames) {
  std::string addr = xtest::loopback_addr();
  int port = xtest::free_port(addr);
  client c(std::to_string(port) + "@" + addr, true);
  EXPECT_EQ(c.rc, XCOMM_ERR_REFUSED);
  client d("no-such-service-here@" + addr, true);
  EXPECT_EQ(d.rc, XCOMM_ERR_NAME);
}

struct traffic_case {
  int n, window, flags;
};

class XcommTraffic : public ::testing::TestWithParam<traffic_case> {};

TEST_P(XcommTraffic, EveryTypeBothWaysWithSequenceAndAcks) {
  traffic_case tc = GetParam();
  echo_server srv;
  client c(srv.name(), true, tc.flags);
  ASSERT_EQ(c.rc, 0);
  xtest::traffic_result r = xtest::run_traffic(c, tc.n, tc.window);
  ASSERT_EQ(r.errors, 0) << r.first_error;
  int nreq = r.sent[XCOMM_MSG_REQ], nsend = r.sent[XCOMM_MSG_SEND],
      nnoack = r.sent[XCOMM_MSG_NOACK];
  EXPECT_EQ(nreq + nsend + nnoack, tc.n);
  EXPECT_EQ(r.answered, nreq);
  EXPECT_EQ(r.acked, nsend);
  EXPECT_EQ(r.echoed[XCOMM_MSG_SEND], nsend);
  EXPECT_EQ(r.echoed[XCOMM_MSG_NOACK], nnoack);
  // Let the last ACKs go out, then count every message of both directions:
  // client sends connect, data, and an ACK per response and per echoed SEND;
  // it receives the reply, responses, ACKs of its SENDs and the echoes.
  for (int i = 0; i < 20 && xcomm_endp_busy(&c.endp); i++) {
    struct timeval tv = {0, 50000};
    xcomm_select(&c.ctx, &c.endp, &tv);
  }
  EXPECT_FALSE(xcomm_endp_busy(&c.endp));
  EXPECT_EQ(c.fd()->next_send, (uint32_t)(1 + 2 * nreq + 2 * nsend + nnoack));
  EXPECT_EQ(c.fd()->next_recv, (uint32_t)(1 + nreq + 2 * nsend + nnoack));
  EXPECT_EQ(c.endp.free_pmsgs, 256);
}

INSTANTIATE_TEST_SUITE_P(Loopback, XcommTraffic,
                         ::testing::Values(traffic_case{300, 1, 0}, traffic_case{3000, 64, 0},
                                           traffic_case{3000, 200, XCOMM_ENDP_F_POLL}));

TEST(Xcomm, SlotsRunOutAndComeBack) {
  echo_server srv;
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
  ASSERT_EQ(xcomm_endp_init(&ctx, &endp, "", 1, 2, 0, 0), 0);
  ASSERT_EQ(xcomm_endp_open(&ctx, &endp, srv.name().c_str()), 0);
  xcomm_msg_t *m[3];
  for (auto &x : m) {
    x = xcomm_new_msg(16);
    x->hdr.type = XCOMM_MSG_REQ;
  }
  EXPECT_EQ(xcomm_send_msg(&ctx, &endp, m[0], 0), 0);
  EXPECT_EQ(xcomm_send_msg(&ctx, &endp, m[1], 0), 0);
  EXPECT_EQ(xcomm_send_msg(&ctx, &endp, m[2], 0), XCOMM_ERR_BUSY);
  // A wait for one message leaves the other completed one where it is.
  xcomm_msg_t *want = m[1];
  struct timeval tv = {5, 0};
  ASSERT_EQ(xcomm_endp_wait(&ctx, &endp, &want, &tv, 1), 0);
  EXPECT_EQ(want, m[1]);
  xcomm_msg_t *any = nullptr;
  ASSERT_EQ(xcomm_endp_wait(&ctx, &endp, &any, XCOMM_WAIT_NO_BLOCK, 1), 0);
  EXPECT_EQ(any, m[0]);
  EXPECT_EQ(xcomm_send_msg(&ctx, &endp, m[2], 0), 0);
  xcomm_msg_t *last = m[2];
  ASSERT_EQ(xcomm_endp_wait(&ctx, &endp, &last, &tv, 1), 0);
  // Nothing pending and nothing completed: mode 1 answers at once.
  xcomm_msg_t *none = nullptr;
  EXPECT_EQ(xcomm_endp_wait(&ctx, &endp, &none, nullptr, 1), XCOMM_ERR_NOMSG);
  EXPECT_EQ(xcomm_endp_wait(&ctx, &endp, &none, XCOMM_WAIT_NO_BLOCK, 0), 0);
  EXPECT_EQ(none, nullptr);
  for (auto &x : m) {
    EXPECT_EQ(x->status, XCOMM_MSG_DONE);
    xcomm_release_msg(x->rmsg);
    xcomm_release_msg(x);
  }
  xcomm_ctx_shutdown(&ctx);
}

// Every write of the client, as the bytes it carried.  Installed as the TLS
// seam for the client connection alone (its ssl pointer is a dummy), so the
// bytes still go through the plain socket calls.
std::vector<std::vector<uint8_t>> g_writes;

long recording_send(xcomm_endp_t *, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags, int *err) {
  std::vector<uint8_t> w;
  for (int i = 0; i < list->cnt; i++) {
    const uint8_t *p = (const uint8_t *)list->v[i].iov_base;
    w.insert(w.end(), p, p + list->v[i].iov_len);
  }
  long n = xcomm_os_sendmsg(fd->sock, list, flags, err);
  if (n > 0) g_writes.emplace_back(w.begin(), w.begin() + n);
  return n;
}
long plain_recv(xcomm_endp_t *, xcomm_fd_t *fd, xcomm_iolist_t *list, int flags, int *err) {
  return xcomm_os_recvmsg(fd->sock, list, flags, err);
}
void no_shutdown(xcomm_fd_t *fd, int) { fd->ssl = nullptr; }

// The message types one write carried, in order.
std::vector<int> types_in(const std::vector<uint8_t> &w) {
  std::vector<int> t;
  for (size_t at = 0; at + XCOMM_HDR_SIZE <= w.size();) {
    xcomm_hdr_t h;
    xcomm_hdr_ntoh(nullptr, w.data() + at, &h);
    t.push_back(h.type);
    at += XCOMM_HDR_SIZE + xcomm_hdr_body_size(&h);
  }
  return t;
}

// Every number went out once, in order, across all recorded writes.
void expect_numbered_in_order() {
  uint32_t seq = 1;
  for (auto &w : g_writes)
    for (size_t at = 0; at < w.size();) {
      xcomm_hdr_t h;
      xcomm_hdr_ntoh(nullptr, w.data() + at, &h);
      EXPECT_EQ(h.seq_no, seq++);
      at += XCOMM_HDR_SIZE + xcomm_hdr_body_size(&h);
    }
}

// A connected client whose writes are recorded in g_writes.
struct recorded_client : client {
  const xcomm_tls_ops_t *saved = xcomm_get_tls_ops();
  explicit recorded_client(const std::string &rname) : client(rname, true) {
    static const xcomm_tls_ops_t rec = {nullptr, nullptr, nullptr, nullptr, plain_recv,
                                        recording_send, no_shutdown, nullptr};
    static int dummy;
    xcomm_set_tls_ops(&rec);
    fd()->ssl = &dummy;
    g_writes.clear();
  }
  ~recorded_client() {
    fd()->ssl = nullptr;
    xcomm_set_tls_ops(saved);
  }
};

xcomm_msg_t *request_of(int n) {
  xcomm_msg_t *m = xcomm_new_msg(n);
  m->hdr.type = XCOMM_MSG_REQ;
  memset(m->sgl[0].iov_base, 0x5a, (size_t)n);
  return m;
}

// A response's acknowledgement waits for the next request and leaves in the
// same write, so that the request is never a small write behind a small
// write (which Nagle holds until the peer's delayed ACK); with nothing to
// follow it, asking whether the endpoint is busy sends it alone.
TEST(Xcomm, AckLeavesInOneWriteWithTheNextRequest) {
  echo_server srv;
  recorded_client c(srv.name());
  ASSERT_EQ(c.rc, 0);
  struct timeval tv = {10, 0};
  const int sizes[] = {100, 4108, 300000};
  std::vector<xcomm_msg_t *> done;
  for (int i = 0; i < 3; i++) {
    xcomm_msg_t *m = request_of(sizes[i]);
    ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, m, 0), 0);
    xcomm_msg_t *want = m;
    ASSERT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &want, &tv, 0), 0);
    ASSERT_EQ(want, m);
    ASSERT_NE(m->rmsg, nullptr);
    done.push_back(m);
  }
  ASSERT_EQ(g_writes.size(), 3u);
  EXPECT_EQ(types_in(g_writes[0]), std::vector<int>({XCOMM_MSG_REQ}));
  EXPECT_EQ(types_in(g_writes[1]), std::vector<int>({XCOMM_MSG_ACK, XCOMM_MSG_REQ}));
  EXPECT_EQ(types_in(g_writes[2]), std::vector<int>({XCOMM_MSG_ACK, XCOMM_MSG_REQ}));
  uint32_t sent = c.fd()->next_send;
  EXPECT_FALSE(xcomm_endp_busy(&c.endp));
  ASSERT_EQ(g_writes.size(), 4u);
  EXPECT_EQ(types_in(g_writes[3]), std::vector<int>({XCOMM_MSG_ACK}));
  EXPECT_EQ(c.fd()->next_send, sent + 1);
  expect_numbered_in_order();
  for (auto *m : done) {
    xcomm_release_msg(m->rmsg);
    xcomm_release_msg(m);
  }
}

// Responses already in when the caller waits are taken in before their
// ACKs leave; the ACKs then go together, a batch per write, not one write
// (and one wake-up of the peer) each, and the last of them before the
// caller could sleep.
TEST(Xcomm, AcksOfResponsesAlreadyInLeaveTogether) {
  echo_server srv;
  recorded_client c(srv.name());
  ASSERT_EQ(c.rc, 0);
  const int n = XCOMM_ACK_BATCH + 3, body = 16;
  std::vector<xcomm_msg_t *> sent;
  for (int i = 0; i < n; i++) {
    sent.push_back(request_of(body));
    ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, sent.back(), 0), 0);
  }
  int in = 0;
  for (int i = 0; i < 1000 && in < n * (XCOMM_HDR_SIZE + body); i++) {
    ASSERT_EQ(ioctl(c.fd()->sock, FIONREAD, &in), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(in, n * (XCOMM_HDR_SIZE + body));
  ASSERT_EQ(g_writes.size(), (size_t)n);
  struct timeval tv = {10, 0};
  for (int i = 0; i < n; i++) {
    xcomm_msg_t *any = nullptr;
    ASSERT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &any, &tv, 1), 0);
    ASSERT_NE(any, nullptr);
  }
  EXPECT_FALSE(xcomm_endp_busy(&c.endp));
  ASSERT_EQ(g_writes.size(), (size_t)n + 2);
  EXPECT_EQ(types_in(g_writes[n]), std::vector<int>(XCOMM_ACK_BATCH, XCOMM_MSG_ACK));
  EXPECT_EQ(types_in(g_writes[n + 1]), std::vector<int>(3, XCOMM_MSG_ACK));
  expect_numbered_in_order();
  // With nothing more coming, a queued ACK still leaves before the sleep.
  xcomm_msg_t *m = request_of(body);
  ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, m, 0), 0);
  sent.push_back(m);
  xcomm_msg_t *any = nullptr;
  ASSERT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &any, &tv, 1), 0);
  any = nullptr;
  struct timeval short_tv = {0, 200000};
  EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &any, &short_tv, 1), XCOMM_ERR_NOMSG);
  ASSERT_EQ(g_writes.size(), (size_t)n + 4);
  EXPECT_EQ(types_in(g_writes.back()), std::vector<int>({XCOMM_MSG_ACK}));
  for (auto *x : sent) {
    xcomm_release_msg(x->rmsg);
    xcomm_release_msg(x);
  }
}

// Responses already in the socket when the client waits: a plain client
// reads them ahead in pieces of up to XCOMM_READ_AHEAD_SIZE, so bodies are
// chosen to put headers and bodies across those pieces' ends.  Each comes
// back whole and in order, and none waits for the socket to say more once
// it is held (the last of them are held with the socket empty).
TEST(Xcomm, ResponsesReadAheadArriveWholeAndInOrder) {
  echo_server srv;
  client c(srv.name(), true);
  ASSERT_EQ(c.rc, 0);
  const int R = XCOMM_READ_AHEAD_SIZE;
  const std::vector<int> bodies = {70000, 0,     16,    1,  R - XCOMM_HDR_SIZE, 1,  7,
                                   R,     40,    R - 1, 3000, R + 1, 2 * R,    0,  16,
                                   16,    16,    16,    16,   16,    16,       16, 16};
  std::vector<xcomm_msg_t *> sent;
  int expected = 0;
  for (size_t i = 0; i < bodies.size(); i++) {
    xcomm_msg_t *m = xcomm_new_msg(bodies[i]);
    m->hdr.type = XCOMM_MSG_REQ;
    std::vector<uint8_t> b = xtest::body_for(i);
    for (int k = 0; k < bodies[i]; k++) ((uint8_t *)m->sgl[0].iov_base)[k] = b[(size_t)k % b.size()];
    ASSERT_EQ(xcomm_send_msg(&c.ctx, &c.endp, m, 0), 0);
    sent.push_back(m);
    expected += XCOMM_HDR_SIZE + bodies[i];
  }
  int in = 0;
  for (int i = 0; i < 1000 && in < expected; i++) {
    ASSERT_EQ(ioctl(c.fd()->sock, FIONREAD, &in), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(in, expected);
  for (size_t i = 0; i < sent.size(); i++) {
    xcomm_msg_t *m = sent[i];
    struct timeval tv = {2, 0};
    ASSERT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &m, &tv, 1), 0) << "response " << i;
    ASSERT_NE(m->rmsg, nullptr);
    xcomm_msg_t *r = m->rmsg;
    size_t got = 0;
    for (int e = 0; e < r->sgl_ents; e++) got += r->sgl[e].iov_len;
    ASSERT_EQ(got, (size_t)bodies[i]) << "response " << i;
    if (bodies[i] > 0) {
      EXPECT_EQ(memcmp(r->sgl[0].iov_base, m->sgl[0].iov_base, (size_t)bodies[i]), 0)
          << "response " << i;
    }
  }
  EXPECT_EQ(c.fd()->peek_bytes_available, 0);
  for (auto *x : sent) {
    xcomm_release_msg(x->rmsg);
    xcomm_release_msg(x);
  }
}

void on_usr1(int) {}

// A wait polls a little before it sleeps: with nothing arriving it still
// ends at its time-out, and a signal to an interrupted context ends it
// whether it lands in the polling or in the sleep.
TEST(Xcomm, AWaitEndsAtItsTimeOutOrWhenInterrupted) {
  echo_server srv;
  client c(srv.name(), true);
  ASSERT_EQ(c.rc, 0);
  using clock = std::chrono::steady_clock;
  auto secs = [](clock::time_point t0) {
    return std::chrono::duration<double>(clock::now() - t0).count();
  };
  xcomm_msg_t *any = nullptr;
  struct timeval tv = {0, 300000};
  clock::time_point t0 = clock::now();
  EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &any, &tv, 0), XCOMM_ERR_TIMEOUT);
  EXPECT_GE(secs(t0), 0.29);
  EXPECT_LT(secs(t0), 5.0);

  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;  // no SA_RESTART: the wait sees EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  c.ctx.intr = 1;
  std::atomic<bool> done{false};
  pthread_t waiter = pthread_self();
  std::thread kicker([&] {
    while (!done) {
      pthread_kill(waiter, SIGUSR1);
      usleep(500);
    }
  });
  struct timeval ten = {10, 0};
  t0 = clock::now();
  EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &any, &ten, 0), XCOMM_ERR_INTR);
  EXPECT_LT(secs(t0), 5.0);
  done = true;
  kicker.join();
  c.ctx.intr = 0;
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(Xcomm, MessageRecordsAndFormatting) {
  xcomm_msg_t *m = xcomm_new_msg(70000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->hdr.sz_u, 1);
  EXPECT_EQ(m->hdr.sz_l, 70000 - 65536);
  EXPECT_EQ(m->sgl_ents, 1);
  EXPECT_EQ(m->magic, XCOMM_MAGIC_IN_USE);
  char buf[40];
  xcomm_format_msg(m, buf, sizeof buf);
  EXPECT_EQ(strlen(buf), 39u);
  xcomm_release_msg(m);
  xcomm_msg_t *z = xcomm_new_msg(0);
  EXPECT_EQ(z->sgl_ents, 0);
  xcomm_release_msg(z);
  EXPECT_EQ(xcomm_new_msg(XCOMM_MAX_BODY + 1), nullptr);
  EXPECT_EQ(xcomm_new_msg(-1), nullptr);
}

TEST(XcommDeathTest, DoubleReleaseIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        xcomm_msg_t *m = xcomm_new_msg(8);
        xcomm_msg_t copy = *m;
        xcomm_release_msg(m);
        copy.magic = XCOMM_MAGIC_FREE;
        xcomm_release_msg(&copy);
      },
      "magic");
}

TEST(Xcomm, HeaderRoundTripsInNetworkOrder) {
  xcomm_hdr_t h = {XCOMM_MSG_RSP, 0x12, 0x3456, 0x789a, 0xbcde, 0x01020304u, 0x05060708u,
                   0x1122334455667788ull};
  uint8_t w[XCOMM_HDR_SIZE];
  xcomm_hdr_hton(nullptr, w, &h);
  const uint8_t want[XCOMM_HDR_SIZE] = {2,    0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde,
                                        1,    2,    3,    4,    5,    6,    7,    8,
                                        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(memcmp(w, want, sizeof w), 0);
  xcomm_hdr_t back;
  xcomm_hdr_ntoh(nullptr, w, &back);
  EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);
  EXPECT_EQ(xcomm_hdr_body_size(&h), 0x12u * 65536 + 0x3456);
}

}  // namespace
