// Hostile input: random, truncated and crafted headers fed to the server half
// (raw TCP clients against an in-process echo server) and to the client's
// receive path (a raw server that negotiates and then sends garbage).  No
// crash and no hang; the bad connection fails, the others go on.  Runs under
// ASan and UBSan as well.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <random>
#include <thread>

#include "tests/lib/xcomm_test_util.h"

namespace {

using xtest::raw_connect;

void put_hdr(std::vector<uint8_t> &out, const xcomm_hdr_t &h) {
  uint8_t w[XCOMM_HDR_SIZE];
  xcomm_hdr_hton(nullptr, w, &h);
  out.insert(out.end(), w, w + XCOMM_HDR_SIZE);
}

xcomm_hdr_t connect_hdr(uint16_t flags) {
  xcomm_hdr_t h = {};
  h.type = XCOMM_MSG_NEGOTIATE;
  h.sz_u = XCOMM_NEG_CONNECT;
  h.sz_l = flags;
  h.rpc_id = XCOMM_NEG_PLAIN;
  h.msg_id = XCOMM_NEG_MSG_ID;
  h.gen_no = 1;
  return h;
}

// One hostile byte stream: sometimes a valid negotiate first, then random
// headers with random fields (sizes, types, ids, sequence numbers), random
// bodies, cut anywhere.
std::vector<uint8_t> hostile_stream(std::mt19937 &rng) {
  std::vector<uint8_t> out;
  if (rng() % 4 != 0) put_hdr(out, connect_hdr(rng() % 2 ? 0 : 1));
  int n = 1 + (int)(rng() % 6);
  for (int i = 0; i < n; i++) {
    xcomm_hdr_t h = {};
    h.type = (uint8_t)(rng() % 9);
    h.sz_u = (uint8_t)(rng() % 4 == 0 ? rng() : 0);
    h.sz_l = (uint16_t)(rng() % 3 == 0 ? rng() : rng() % 64);
    h.rpc_id = (uint16_t)(rng() % 2 ? rng() % 300 : rng());
    h.msg_id = (uint16_t)(rng() % 2 ? rng() % 300 : rng());
    h.seq_no = rng() % 3 == 0 ? rng() : (uint32_t)(1 + i);
    h.gen_no = rng();
    h.tag = ((uint64_t)rng() << 32) | rng();
    put_hdr(out, h);
    size_t body = rng() % 80;
    for (size_t k = 0; k < body; k++) out.push_back((uint8_t)rng());
  }
  if (rng() % 2) out.resize(rng() % (out.size() + 1));  // truncated anywhere
  return out;
}

TEST(XcommFuzz, ServerHalfSurvivesHostileClients) {
  signal(SIGPIPE, SIG_IGN);
  xtest::echo_server srv;
  std::mt19937 rng(20240601);
  for (int round = 0; round < 300; round++) {
    int s = raw_connect(srv.opts.listen, srv.port);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> bytes = hostile_stream(rng);
    if (!bytes.empty() && send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    }
    // Read whatever comes back for a moment, then go away (sometimes abruptly).
    struct pollfd p = {s, POLLIN, 0};
    uint8_t buf[512];
    while (poll(&p, 1, 5) > 0 && recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    if (rng() % 2) {
      struct linger lg = {1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(s);
    // The server still serves a proper client.
    if (round % 50 == 49) {
      xtest::client c(srv.name(), false);
      ASSERT_EQ(c.rc, 0) << "round " << round;
      xtest::traffic_result r = xtest::run_traffic(c, 30, 4);
      ASSERT_EQ(r.errors, 0) << r.first_error;
    }
  }
}

// A raw server that answers the connect negotiate properly, then sends bytes.
struct raw_server {
  int lsock = -1, port = 0;
  std::string addr = xtest::loopback_addr();
  raw_server() {
    lsock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = xtest::ipv4(addr, 0);
    bind(lsock, (struct sockaddr *)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(lsock, (struct sockaddr *)&sa, &len);
    port = ntohs(sa.sin_port);
    listen(lsock, 4);
  }
  ~raw_server() { close(lsock); }
  // Accepts one client, reads its negotiate, replies, sends payload and
  // keeps the connection open for up to linger_ms.
  void serve_one(const std::vector<uint8_t> &payload, uint16_t key, int linger_ms = 100) {
    int s = accept(lsock, nullptr, nullptr);
    if (s < 0) return;
    uint8_t in[XCOMM_HDR_SIZE];
    if (recv(s, in, sizeof in, MSG_WAITALL) == XCOMM_HDR_SIZE) {
      std::vector<uint8_t> out;
      xcomm_hdr_t h = connect_hdr(key);
      h.tag = 77;
      put_hdr(out, h);
      out.insert(out.end(), payload.begin(), payload.end());
      send(s, out.data(), out.size(), MSG_NOSIGNAL);
    }
    // Keep the connection open briefly so the client reads from a live peer.
    struct pollfd p = {s, POLLIN, 0};
    poll(&p, 1, linger_ms);
    close(s);
  }
};

// Small messages and then the first bytes of one more arrive at once: the
// client's read-ahead takes them all in, hands every whole message on, and
// a wait for the rest ends at its time-out instead of taking the held
// piece for a message.  Cut all through the last one's header and the
// user header its receiver needs first (peek_sz 40, as the data mover's).
TEST(XcommFuzz, ReadAheadHoldsAPieceUntilTheRestComes) {
  signal(SIGPIPE, SIG_IGN);
  raw_server rs;
  const int n = 30;
  for (int cut = 1; cut < XCOMM_HDR_PEEK_SIZE; cut += 3) {
    std::vector<uint8_t> payload;
    for (int i = 0; i <= n; i++) {
      xcomm_hdr_t h = {};
      h.type = XCOMM_MSG_NOACK;
      h.sz_l = 16;
      h.seq_no = (uint32_t)(1 + i);
      put_hdr(payload, h);
      payload.insert(payload.end(), 16, (uint8_t)i);
    }
    payload.resize(payload.size() - (XCOMM_HDR_SIZE + 16) + (size_t)cut);
    std::thread t([&] { rs.serve_one(payload, 0, 1000); });
    // A failed check returns from here, and the server thread is still joined.
    [&] {
      xtest::client c(std::to_string(rs.port) + "@" + rs.addr, false, 0,
                      [](xcomm_endp_t *e) { e->peek_sz = XCOMM_HDR_PEEK_SIZE; });
      ASSERT_EQ(c.rc, 0);
      for (int i = 0; i < n; i++) {
        xcomm_msg_t *m = nullptr;
        struct timeval tv = {2, 0};
        ASSERT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &m, &tv, 0), 0) << "message " << i;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(((uint8_t *)m->sgl[0].iov_base)[15], (uint8_t)i);
        xcomm_release_msg(m);
      }
      xcomm_msg_t *m = nullptr;
      struct timeval tv = {0, 200000};
      EXPECT_EQ(xcomm_endp_wait(&c.ctx, &c.endp, &m, &tv, 0), XCOMM_ERR_TIMEOUT) << "cut " << cut;
      EXPECT_EQ(m, nullptr);
    }();  // the client's close ends the server's wait
    t.join();
  }
}

TEST(XcommFuzz, ClientReceivePathSurvivesHostileServer) {
  signal(SIGPIPE, SIG_IGN);
  raw_server rs;
  std::mt19937 rng(777);
  for (int round = 0; round < 150; round++) {
    std::vector<uint8_t> payload = hostile_stream(rng);
    if (payload.size() >= XCOMM_HDR_SIZE && rng() % 2)
      payload.erase(payload.begin(), payload.begin() + XCOMM_HDR_SIZE);  // no extra negotiate
    std::thread t([&] { rs.serve_one(payload, (uint16_t)(rng() % 2)); });
    xtest::client c(std::to_string(rs.port) + "@" + rs.addr, false);
    if (c.rc == 0) {
      // A request is pending so that the client waits; every round ends in
      // bounded time with a result, not a crash.  Once queued, the request
      // belongs to the transport until claimed (shutdown releases it).
      xcomm_msg_t *req = xcomm_new_msg(8);
      req->hdr.type = XCOMM_MSG_REQ;
      bool ours = xcomm_send_msg(&c.ctx, &c.endp, req, 0) != 0;
      for (int i = 0; i < 10 && !ours; i++) {
        xcomm_msg_t *m = nullptr;
        struct timeval tv = {0, 50000};
        int rc = xcomm_endp_wait(&c.ctx, &c.endp, &m, &tv, 0);
        if (m == req) {
          if (req->rmsg != nullptr) xcomm_release_msg(req->rmsg);
          ours = true;
        } else if (m != nullptr) {
          xcomm_release_msg(m);
        }
        if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) break;
      }
      if (ours) xcomm_release_msg(req);
    }
    t.join();
  }
}

}  // namespace
