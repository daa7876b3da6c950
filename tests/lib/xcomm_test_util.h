// Test helpers for the xcomm transport: free loopback ports, a client
// endpoint, an in-process echo server, and a traffic driver that sends every
// message type and checks what comes back (counts, order and checksums).
#ifndef ORVIK_TESTS_LIB_XCOMM_TEST_UTIL_H
#define ORVIK_TESTS_LIB_XCOMM_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/md5.h"
#include "lib/xcomm.h"
#include "tests/support/loopback.h"
#include "tools/appliance/appliance.h"

int echo_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop);

namespace xtest {

// A loopback address of this process alone (appliances on it use fixed ports).
inline std::string loopback_addr() { return orvik_test::reserved_loopback(); }

inline struct sockaddr_in ipv4(const std::string &addr, int port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

// A connected TCP socket to addr:port, or -1.
inline int raw_connect(const std::string &addr, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = ipv4(addr, port);
  if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline int free_port(const std::string &addr) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = ipv4(addr, 0);
  bind(s, (struct sockaddr *)&sa, sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(s, (struct sockaddr *)&sa, &len);
  close(s);
  return ntohs(sa.sin_port);
}

// Waits until something accepts TCP connections on addr:port.
inline bool wait_listening(const std::string &addr, int port, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    int s = raw_connect(addr, port);
    if (s >= 0) {
      close(s);
      return true;
    }
    usleep(20000);
  }
  return false;
}

// An echo service in a thread of this process.
struct echo_server {
  appliance_opts opts;
  std::atomic<bool> stop{false};
  std::thread th;
  int port = 0;
  int rc = 0;
  // setup, when given, adjusts the options before the service starts.
  explicit echo_server(long drop_after = 0, int reconnect_timeout = 60,
                       const std::function<void(appliance_opts &)> &setup = nullptr) {
    opts.listen = loopback_addr();
    opts.drop_after = drop_after;
    opts.reconnect_timeout = reconnect_timeout;
    if (setup) setup(opts);
    port = free_port(opts.listen);
    th = std::thread([this] { rc = echo_service_run(opts, port, &stop); });
    wait_listening(opts.listen, port);
  }
  ~echo_server() {
    stop = true;
    th.join();
  }
  std::string name() const { return std::to_string(port) + "@" + opts.listen; }
};

struct client {
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  int rc = -1;
  // setup, when given, adjusts the endpoint before it is opened.
  client(const std::string &rname, bool reconnect, int flags = 0,
         const std::function<void(xcomm_endp_t *)> &setup = nullptr) {
    EXPECT_EQ(xcomm_ctx_init(&ctx), 0);
    EXPECT_EQ(xcomm_endp_init(&ctx, &endp, "", 1, 256, 0, flags), 0);
    endp.reconnect_enabled = reconnect ? 1 : 0;
    endp.msgs_per_call = 1;
    endp.sync_timeout = 20;
    if (setup) setup(&endp);
    rc = xcomm_endp_open(&ctx, &endp, rname.c_str());
  }
  ~client() { xcomm_ctx_shutdown(&ctx); }
  xcomm_fd_t *fd() { return &endp.fds[0]; }
};

// Body of message i: a few header bytes naming it, then pseudo-random bytes.
inline std::vector<uint8_t> body_for(uint64_t i) {
  std::mt19937_64 rng(i * 7919 + 13);
  size_t len = 8 + (size_t)(rng() % 3000);
  std::vector<uint8_t> b(len);
  for (auto &x : b) x = (uint8_t)rng();
  memcpy(b.data(), &i, 8);
  return b;
}

inline std::string digest(const void *p, size_t n) {
  uint8_t d[MD5_DIGEST_LEN];
  char hex[MD5_HEX_LEN];
  md5_digest(p, (int32_t)n, d);
  md5_to_hex(d, hex);
  return hex;
}

struct traffic_result {
  int sent[6] = {0};       // by type, what the client queued
  int echoed[6] = {0};     // one-way echoes received, by type
  int answered = 0;        // requests completed with a matching response
  int acked = 0;           // our acknowledged one-way messages completed
  int noack_lost = 0;      // unacknowledged echoes missing (only across cuts)
  int errors = 0;          // mismatches, duplicates, disorder, failures
  std::string first_error;
};

// Sends n messages cycling through REQ, SEND and NOACK with at most window
// outstanding, and checks every echo: each once, in order, same bytes.
// Unacknowledged messages are not kept for resend, so with lossy_noack their
// echoes may miss some (never duplicate or reorder) across connection cuts.
inline traffic_result run_traffic(client &c, int n, int window, bool lossy_noack = false) {
  traffic_result r;
  auto fail = [&](const std::string &what) {
    if (r.errors++ == 0) r.first_error = what;
  };
  std::map<xcomm_msg_t *, uint64_t> mine;  // our messages still owned by the transport
  std::vector<xcomm_msg_t *> noack_sent;
  uint64_t next_echo[6] = {0};
  std::vector<uint64_t> order_of_type[6];
  const int types[3] = {XCOMM_MSG_REQ, XCOMM_MSG_SEND, XCOMM_MSG_NOACK};
  for (uint64_t i = 0; i < (uint64_t)n; i++) order_of_type[types[i % 3]].push_back(i);
  int queued = 0, outstanding = 0;
  int expected_in = 0;  // echoes the run waits for
  for (int i = 0; i < n; i++)
    if (types[i % 3] == XCOMM_MSG_SEND || (!lossy_noack && types[i % 3] == XCOMM_MSG_NOACK))
      expected_in++;
  int got_in = 0, finished = 0;
  int to_finish = 0;
  for (int i = 0; i < n; i++)
    if (types[i % 3] != XCOMM_MSG_NOACK) to_finish++;
  int idle_rounds = 0;
  // After the last expected echo, lossy unacknowledged echoes still in
  // flight are drained until the line goes quiet.
  bool more_noack = lossy_noack;
  bool send_failed = false;
  while ((queued < n || finished < to_finish || got_in < expected_in || more_noack) &&
         r.errors < 20 && !send_failed) {
    while (queued < n && outstanding < window) {
      int type = types[queued % 3];
      std::vector<uint8_t> b = body_for((uint64_t)queued);
      xcomm_msg_t *m = xcomm_new_msg((int)b.size());
      memcpy(m->sgl[0].iov_base, b.data(), b.size());
      m->hdr.type = (uint8_t)type;
      m->hdr.tag = (uint64_t)queued;
      int rc = xcomm_send_msg(&c.ctx, &c.endp, m, 0);
      if (rc == XCOMM_ERR_BUSY) {
        xcomm_release_msg(m);
        break;
      }
      if (rc != 0) {
        // The drain below still runs: unacknowledged messages already
        // sent are ours to release.
        fail("send " + std::to_string(rc));
        xcomm_release_msg(m);
        send_failed = true;
        break;
      }
      r.sent[type]++;
      if (type == XCOMM_MSG_NOACK)
        noack_sent.push_back(m);
      else {
        mine[m] = (uint64_t)queued;
        outstanding++;
      }
      queued++;
    }
    if (send_failed) break;
    // One-way unacknowledged messages are ours again once fully sent.
    for (auto it = noack_sent.begin(); it != noack_sent.end();) {
      if ((*it)->pmsg == nullptr && (*it)->bytes_processed == (uint32_t)(*it)->total_bytes) {
        xcomm_release_msg(*it);
        it = noack_sent.erase(it);
      } else {
        ++it;
      }
    }
    xcomm_msg_t *m = nullptr;
    bool draining = queued >= n && finished >= to_finish && got_in >= expected_in;
    struct timeval tv = {draining ? 0 : 5, draining ? 300000 : 0};
    int rc = xcomm_endp_wait(&c.ctx, &c.endp, &m, &tv, 0);
    if (rc == XCOMM_ERR_TIMEOUT && draining) {
      more_noack = false;
      continue;
    }
    if (rc == XCOMM_ERR_TIMEOUT) {
      if (++idle_rounds > 3) {
        fail("stalled: queued " + std::to_string(queued) + " finished " +
             std::to_string(finished) + " in " + std::to_string(got_in));
        break;
      }
      continue;
    }
    if (rc != 0) {
      fail("wait " + std::to_string(rc));
      break;
    }
    idle_rounds = 0;
    if (m == nullptr) continue;
    auto own = mine.find(m);
    if (own != mine.end()) {
      uint64_t i = own->second;
      mine.erase(own);
      outstanding--;
      finished++;
      if (m->status != XCOMM_MSG_DONE) fail("status " + std::to_string(m->status));
      if (m->hdr.type == XCOMM_MSG_REQ) {
        std::vector<uint8_t> b = body_for(i);
        xcomm_msg_t *rsp = m->rmsg;
        if (rsp == nullptr || rsp->hdr.tag != i ||
            xcomm_hdr_body_size(&rsp->hdr) != b.size() ||
            digest(rsp->sgl[0].iov_base, b.size()) != digest(b.data(), b.size()))
          fail("response of " + std::to_string(i));
        else
          r.answered++;
        if (rsp != nullptr) xcomm_release_msg(rsp);
      } else {
        r.acked++;
      }
      xcomm_release_msg(m);
      continue;
    }
    // An echo of a one-way message.
    int type = m->hdr.type;
    if (type != XCOMM_MSG_SEND && type != XCOMM_MSG_NOACK) {
      fail("unexpected type " + std::to_string(type));
      xcomm_release_msg(m);
      continue;
    }
    if (type == XCOMM_MSG_SEND || !lossy_noack) got_in++;
    if (lossy_noack && type == XCOMM_MSG_NOACK) {
      // Skip over lost ones, never backwards.
      while (next_echo[type] < order_of_type[type].size() &&
             order_of_type[type][next_echo[type]] < m->hdr.tag) {
        next_echo[type]++;
        r.noack_lost++;
      }
    }
    uint64_t want = next_echo[type] < order_of_type[type].size()
                        ? order_of_type[type][next_echo[type]]
                        : ~0ull;
    std::vector<uint8_t> b = body_for(m->hdr.tag);
    if (m->hdr.tag != want)
      fail("order: got " + std::to_string(m->hdr.tag) + " want " + std::to_string(want));
    else if (xcomm_hdr_body_size(&m->hdr) != b.size() ||
             digest(m->sgl[0].iov_base, b.size()) != digest(b.data(), b.size()))
      fail("echo bytes of " + std::to_string(want));
    else
      r.echoed[type]++;
    next_echo[type]++;
    xcomm_release_msg(m);
  }
  // Drain what is left so nothing leaks when the test ends early.
  for (auto *m : noack_sent)
    if (m->pmsg == nullptr) xcomm_release_msg(m);
  return r;
}

// What a run across connection cuts must show: every request answered and
// every acknowledged message completed and echoed once (run_traffic checked
// order and bytes), unacknowledged ones at most lost in a cut, and each cut
// the server made one reconnect of the client.
inline void expect_across_cuts(const traffic_result &r, const client &c, long drop_after) {
  ASSERT_EQ(r.errors, 0) << r.first_error;
  EXPECT_EQ(r.answered, r.sent[XCOMM_MSG_REQ]);
  EXPECT_EQ(r.acked, r.sent[XCOMM_MSG_SEND]);
  EXPECT_EQ(r.echoed[XCOMM_MSG_SEND], r.sent[XCOMM_MSG_SEND]);
  EXPECT_LE(r.echoed[XCOMM_MSG_NOACK], r.sent[XCOMM_MSG_NOACK]);
  long reliable = r.sent[XCOMM_MSG_REQ] + r.sent[XCOMM_MSG_SEND];
  EXPECT_GE((long)c.endp.reconnect_cnt, reliable / drop_after - 1);
}

}  // namespace xtest

#endif
