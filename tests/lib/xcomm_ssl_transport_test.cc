// xcomm over TLS against the appliance's echo service.  On a loopback
// address other than 127.0.0.1 the negotiation turns TLS on and every message
// type goes through, large bodies included; on 127.0.0.1 the transport stays
// plain; client certificates the server must refuse leave the client
// unconnected; a server handshake that stalls is dropped after the negotiate
// time-out; and reconnect with resend works over TLS against ost-appliance
// started with --tls-dir (a second process).
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/ost_mi.h"
#include "lib/xcomm_ssl.h"
#include "tests/lib/xcomm_ssl_test_util.h"
#include "tests/lib/xcomm_test_util.h"
#include "tests/support/appliance_proc.h"

namespace {

using tlstest::certs;

std::function<void(appliance_opts &)> serve_tls(const std::string &set,
                                                const std::string &listen = "") {
  return [=](appliance_opts &o) {
    o.tls_dir = certs(set);
    if (!listen.empty()) o.listen = listen;
  };
}

std::function<void(xcomm_endp_t *)> client_tls(const std::string &set, bool wanted) {
  return [=](xcomm_endp_t *e) {
    EXPECT_EQ(xcomm_ssl_set_cert_paths(certs(set).c_str(), e), 0);
    if (wanted) e->flags |= XCOMM_ENDP_TLS_WANTED;
  };
}

const char *cipher_of(xcomm_fd_t *fd) {
  return fd->ssl != nullptr ? SSL_get_cipher_name(static_cast<SSL *>(fd->ssl)) : "plain";
}

void expect_clean(const xtest::traffic_result &r) {
  EXPECT_EQ(r.errors, 0) << r.first_error;
  EXPECT_EQ(r.answered, r.sent[XCOMM_MSG_REQ]);
  EXPECT_EQ(r.acked, r.sent[XCOMM_MSG_SEND]);
  EXPECT_EQ(r.echoed[XCOMM_MSG_SEND], r.sent[XCOMM_MSG_SEND]);
  EXPECT_EQ(r.echoed[XCOMM_MSG_NOACK], r.sent[XCOMM_MSG_NOACK]);
}

// One request of len bytes; true when its response carries the same bytes.
bool round_trip(xtest::client &c, size_t len) {
  xcomm_msg_t *m = xcomm_new_msg((int)len);
  auto *p = static_cast<uint8_t *>(m->sgl[0].iov_base);
  for (size_t i = 0; i < len; i++) p[i] = (uint8_t)(i * 131 + (i >> 9));
  std::string want = xtest::digest(p, len);
  m->hdr.type = XCOMM_MSG_REQ;
  m->hdr.tag = 77;
  if (xcomm_send_msg(&c.ctx, &c.endp, m, 0) != 0) {
    xcomm_release_msg(m);
    return false;
  }
  int rc = XCOMM_ERR_TIMEOUT;
  for (int round = 0; rc == XCOMM_ERR_TIMEOUT && round < 6; round++) {
    xcomm_msg_t *got = m;
    struct timeval tv = {5, 0};
    rc = xcomm_endp_wait(&c.ctx, &c.endp, &got, &tv, 1);
  }
  if (rc != 0) return false;  // still the transport's
  bool ok = m->rmsg != nullptr && xcomm_hdr_body_size(&m->rmsg->hdr) == len &&
            xtest::digest(m->rmsg->sgl[0].iov_base, len) == want;
  if (m->rmsg != nullptr) xcomm_release_msg(m->rmsg);
  xcomm_release_msg(m);
  return ok;
}

class XcommTls : public ::testing::TestWithParam<int> {};  // endpoint flags

TEST_P(XcommTls, NegotiatesTlsOnAnotherLoopbackAddressAndCarriesEveryType) {
  signal(SIGPIPE, SIG_IGN);
  xtest::echo_server srv(0, 60, serve_tls("server"));
  xtest::client c(srv.name(), true, GetParam(), client_tls("client", true));
  ASSERT_EQ(c.rc, 0) << lib_err_name(c.rc);
  ASSERT_NE(c.fd()->ssl, nullptr);
  EXPECT_STREQ(cipher_of(c.fd()), "AES256-SHA256");
  EXPECT_STREQ(SSL_get_version(static_cast<SSL *>(c.fd()->ssl)), "TLSv1.2");
  expect_clean(xtest::run_traffic(c, 600, 32));
  // Bodies far above one TLS record arrive whole, in order.
  EXPECT_TRUE(round_trip(c, 256 * 1024));
  EXPECT_TRUE(round_trip(c, 3 * 1024 * 1024 + 17));
}

INSTANTIATE_TEST_SUITE_P(Wait, XcommTls, ::testing::Values(0, XCOMM_ENDP_F_POLL),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(i.param & XCOMM_ENDP_F_POLL ? "poll" : "select");
                         });

TEST(XcommTls, OnlyAClientThatWantsTlsGetsIt) {
  signal(SIGPIPE, SIG_IGN);
  xtest::echo_server srv(0, 60, serve_tls("server"));
  xtest::client c(srv.name(), false, 0, client_tls("client", false));
  ASSERT_EQ(c.rc, 0) << lib_err_name(c.rc);
  EXPECT_EQ(c.fd()->ssl, nullptr);
  expect_clean(xtest::run_traffic(c, 60, 8));
}

TEST(XcommTls, StaysPlainOn127001) {
  signal(SIGPIPE, SIG_IGN);
  xtest::echo_server srv(0, 60, serve_tls("server", "127.0.0.1"));
  {
    xtest::client c(srv.name(), false, 0, client_tls("client", false));
    ASSERT_EQ(c.rc, 0) << lib_err_name(c.rc);
    EXPECT_EQ(c.fd()->ssl, nullptr);
    expect_clean(xtest::run_traffic(c, 60, 8));
  }
  // A client that insists on TLS asks for it, gets a plain answer and refuses.
  tlstest::log_capture log;
  xtest::client c(srv.name(), false, 0, client_tls("client", true));
  EXPECT_EQ(c.rc, XCOMM_ERR_NEGOTIATE);
  EXPECT_TRUE(log.has("SSL not supported by server")) << log.all();
}

TEST(XcommTls, ServerRefusesClientCertificatesThatDoNotVerify) {
  signal(SIGPIPE, SIG_IGN);
  xtest::echo_server srv(0, 60, serve_tls("server"));
  for (const char *set : {"other", "expired", "revoked"}) {
    xtest::client c(srv.name(), false, 0, client_tls(set, true));
    EXPECT_EQ(c.rc, XCOMM_ERR_AUTH) << set << ": " << lib_err_name(c.rc);
  }
  // The server goes on serving good clients.
  xtest::client c(srv.name(), false, 0, client_tls("client", true));
  ASSERT_EQ(c.rc, 0) << lib_err_name(c.rc);
  EXPECT_NE(c.fd()->ssl, nullptr);
  expect_clean(xtest::run_traffic(c, 30, 4));
}

// A peer that negotiates TLS and then never starts its handshake.
TEST(XcommTls, StalledServerHandshakeIsDroppedAfterTheNegotiateTimeout) {
  signal(SIGPIPE, SIG_IGN);
  std::string addr = xtest::loopback_addr();
  int port = xtest::free_port(addr);
  std::string name = std::to_string(port) + "@" + addr;
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
  ASSERT_EQ(xcomm_endp_init(&ctx, &endp, name.c_str(), 4, 16, 0, 0), 0);
  ASSERT_EQ(xcomm_ssl_set_cert_paths(certs("server").c_str(), &endp), 0);
  endp.negotiate_timeout = 1;
  struct timeval zero = {0, 0};
  ASSERT_EQ(xcomm_select(&ctx, &endp, &zero), XCOMM_ERR_TIMEOUT);  // listens

  int s = xtest::raw_connect(addr, port);
  ASSERT_GE(s, 0);
  xcomm_hdr_t h;
  memset(&h, 0, sizeof h);
  h.type = XCOMM_MSG_NEGOTIATE;
  h.sz_u = XCOMM_NEG_CONNECT;
  h.sz_l = XCOMM_NEG_TLS_CAPABLE;
  h.rpc_id = XCOMM_NEG_TLS;
  h.msg_id = XCOMM_NEG_MSG_ID;
  h.gen_no = XCOMM_VERSION;
  uint8_t wire[XCOMM_HDR_SIZE];
  xcomm_hdr_hton(&endp, wire, &h);
  ASSERT_EQ(send(s, wire, sizeof wire, MSG_NOSIGNAL), (ssize_t)sizeof wire);

  tlstest::log_capture log;
  bool granted = false, dropped = false;
  for (long end = tlstest::now_ms() + 8000; !dropped && tlstest::now_ms() < end;) {
    struct timeval tv = {0, 200000};
    xcomm_select(&ctx, &endp, &tv);
    uint8_t reply[XCOMM_HDR_SIZE];
    ssize_t n = recv(s, reply, sizeof reply, MSG_DONTWAIT);
    if (n == (ssize_t)sizeof reply) {
      xcomm_hdr_t r;
      xcomm_hdr_ntoh(&endp, reply, &r);
      granted = r.type == XCOMM_MSG_NEGOTIATE && r.rpc_id == XCOMM_NEG_TLS;
    }
    ost_mutex_lock(&endp.lock);
    dropped = granted && endp.active_fds == 1;  // the listening socket only
    ost_mutex_unlock(&endp.lock);
  }
  EXPECT_TRUE(granted);
  EXPECT_TRUE(dropped) << log.all();
  EXPECT_TRUE(log.has("negotiate timeout")) << log.all();
  close(s);
  xcomm_ctx_shutdown(&ctx);
}

// ost-appliance serving the echo service with --tls-dir, as a second process.
struct tls_appliance {
  int port = xtest::free_port(orvik_test::reserved_loopback());
  orvik_test::appliance_proc proc;
  explicit tls_appliance(long drop_after)
      : proc({"--echo-port", std::to_string(port), "--drop-after", std::to_string(drop_after),
              "--reconnect-timeout", "30", "--tls-dir", certs("server")}) {}
  std::string name() const { return std::to_string(port) + "@" + proc.addr; }
};

// The message-interface client with a certificate directory and TLS asked
// for, against the appliance's message-interface service: its 12-byte user
// header travels as its own TLS record, and a refused certificate fails the
// session.
TEST(XcommTls, MessageInterfaceSessionOverTls) {
  signal(SIGPIPE, SIG_IGN);
  int port = xtest::free_port(orvik_test::reserved_loopback());
  orvik_test::appliance_proc app(
      {"--mi-port", std::to_string(port), "--ost-port", "0", "--tls-dir", certs("server")});
  int err = -1;
  ost_mi_client_t *s = ost_mi_session(app.addr.c_str(), port, nullptr, nullptr, 0, 1,
                                      certs("client").c_str(), 1, 0, &err);
  ASSERT_NE(s, nullptr) << lib_err_name(err);
  EXPECT_EQ(err, 0);
  char reply[4096] = {0};
  EXPECT_EQ(ost_mi_ping_req(s, "over tls", 8, reply, sizeof reply), 0);
  EXPECT_EQ(std::string(reply, 8), "over tls");
  ost_mi_shutdown(s);

  s = ost_mi_session(app.addr.c_str(), port, nullptr, nullptr, 0, 1, certs("revoked").c_str(), 1,
                     0, &err);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err, XCOMM_ERR_AUTH);
  if (s != nullptr) ost_mi_shutdown(s);
}

struct drop_case {
  long drop_after;
  int n, window, flags;
};
void PrintTo(const drop_case &d, std::ostream *os) {
  *os << d.n << " messages, window " << d.window << ", cut every " << d.drop_after;
}

class XcommTlsReconnect : public ::testing::TestWithParam<drop_case> {};

TEST_P(XcommTlsReconnect, EveryMessageOnceInOrderAcrossCuts) {
  drop_case dc = GetParam();
  signal(SIGPIPE, SIG_IGN);
  tls_appliance app(dc.drop_after);
  xtest::client c(app.name(), true, dc.flags, client_tls("client", true));
  ASSERT_EQ(c.rc, 0) << lib_err_name(c.rc);
  ASSERT_NE(c.fd()->ssl, nullptr);
  xtest::expect_across_cuts(xtest::run_traffic(c, dc.n, dc.window, true), c, dc.drop_after);
  EXPECT_STREQ(cipher_of(c.fd()), "AES256-SHA256");  // every new socket ran TLS again
}

INSTANTIATE_TEST_SUITE_P(Appliance, XcommTlsReconnect,
                         ::testing::Values(drop_case{1, 60, 1, 0}, drop_case{7, 700, 16, 0},
                                           drop_case{50, 2000, 128, XCOMM_ENDP_F_POLL}),
                         [](const ::testing::TestParamInfo<drop_case> &i) {
                           return "cut_every_" + std::to_string(i.param.drop_after) +
                                  (i.param.flags & XCOMM_ENDP_F_POLL ? "_poll" : "_select");
                         });

}  // namespace
