// The TLS layer of xcomm against OpenSSL's own peers: the client half with
// `openssl s_server -Verify 1`, the server half with `openssl s_client`,
// certificates each side must refuse (another CA, expired, revoked, none),
// context set-up failures, and a client handshake that gets no answer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/xcomm_ssl.h"
#include "tests/lib/xcomm_ssl_test_util.h"
#include "tests/lib/xcomm_test_util.h"

namespace {

using tlstest::certs;

// One side of a connection without the rest of the transport: an endpoint
// record with the certificate paths of a set and one connection.
struct side {
  xcomm_endp_t endp{};
  xcomm_fd_t fd{};
  side(const std::string &set, bool server) {
    snprintf(endp.name, sizeof endp.name, "%s", server ? "tls-server" : "tls-client");
    endp.state = XCOMM_ENDP_OPEN | (server ? XCOMM_ENDP_SERVER : XCOMM_ENDP_CLIENT);
    endp.negotiate_timeout = 10;
    EXPECT_EQ(xcomm_ssl_set_cert_paths(set.c_str(), &endp), 0);
    fd.sock = -1;
    fd.endp = &endp;
  }
  ~side() {
    xcomm_ssl_shutdown(&fd, 1);
    if (fd.sock >= 0) close(fd.sock);
    xcomm_ssl_free_ctx(&endp);
    free(endp.ca_file);
    free(endp.cert_file);
    free(endp.key_file);
    free(endp.crl_file);
  }
  void set_socket(int s, const std::string &addr, int port) {
    fd.sock = s;
    fd.rsvc.addr = xtest::ipv4(addr, port);
    fd.rsvc.port = (uint16_t)port;
    fd.rsvc.len = sizeof fd.rsvc.addr;
  }
  SSL *ssl() { return static_cast<SSL *>(fd.ssl); }
};

xcomm_iolist_t one(void *p, size_t n) {
  xcomm_iolist_t l;
  l.cnt = 1;
  l.v[0] = {p, n};
  return l;
}

std::vector<std::string> s_server(const std::string &set, const std::string &addr, int port) {
  return {"openssl", "s_server", "-accept", addr + ":" + std::to_string(port), "-tls1_2",
          "-cipher", "AES256-SHA256", "-Verify", "1", "-cert", set + "/cert.pem", "-key",
          set + "/key.pem", "-CAfile", certs("server") + "/cacert.pem", "-rev", "-naccept", "1"};
}

std::vector<std::string> s_client(const std::string &set, const std::string &addr, int port) {
  std::vector<std::string> a = {"openssl", "s_client", "-connect",
                                addr + ":" + std::to_string(port), "-tls1_2", "-cipher",
                                "AES256-SHA256", "-CAfile", certs("client") + "/cacert.pem",
                                "-verify_return_error", "-quiet"};
  if (!set.empty()) a.insert(a.end(), {"-cert", set + "/cert.pem", "-key", set + "/key.pem"});
  return a;
}

// A listening socket on addr:port.
int listen_on(const std::string &addr, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one_ = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one_, sizeof one_);
  struct sockaddr_in sa = xtest::ipv4(addr, port);
  if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int accept_within(int ls, int ms) {
  struct pollfd p = {ls, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept(ls, nullptr, nullptr);
}

// Runs server handshake steps until done or failed; counts the retries.
int accept_steps(side &sv, int *retries) {
  *retries = 0;
  long end = tlstest::now_ms() + 15000;
  for (;;) {
    int rc = xcomm_ssl_accept(&sv.endp, &sv.fd);
    if (rc != XCOMM_ERR_NOMSG || tlstest::now_ms() > end) return rc;
    ++*retries;
    struct pollfd p = {sv.fd.sock, POLLIN, 0};
    poll(&p, 1, 1000);
  }
}

// Certificate sets a peer must refuse, and the reason it gives ("" presents
// no certificate).
const struct {
  const char *set, *why;
} k_refused[] = {
    {"other", "unable to get local issuer certificate"},
    {"expired", "certificate has expired"},
    {"revoked", "certificate revoked"},
    {"", "peer did not return a certificate"},
};

TEST(XcommSslPaths, SetCertPathsNamesTheFilesAndRegistersTheLayer) {
  xcomm_endp_t e{};
  e.flags = XCOMM_ENDP_TLS_WANTED;
  ASSERT_EQ(xcomm_ssl_set_cert_paths(certs("client").c_str(), &e), 0);
  EXPECT_EQ(std::string(e.ca_file), certs("client") + "/cacert.pem");
  EXPECT_EQ(std::string(e.cert_file), certs("client") + "/cert.pem");
  EXPECT_EQ(std::string(e.key_file), certs("client") + "/key.pem");
  ASSERT_NE(e.crl_file, nullptr);  // the set has a CRL
  EXPECT_EQ(std::string(e.crl_file), certs("client") + "/crl.pem");
  EXPECT_EQ(e.flags, (uint32_t)XCOMM_ENDP_TLS_CAPABLE);
  EXPECT_EQ(e.verify_level, 1);
  EXPECT_EQ(xcomm_get_tls_ops(), xcomm_ssl_ops());
  // Again with a set without a CRL: the old paths are replaced.
  ASSERT_EQ(xcomm_ssl_set_cert_paths(certs("other").c_str(), &e), 0);
  EXPECT_EQ(std::string(e.cert_file), certs("other") + "/cert.pem");
  EXPECT_EQ(e.crl_file, nullptr);
  EXPECT_EQ(xcomm_ssl_initialize_ctx(&e), 0);
  EXPECT_NE(e.ssl_ctx, nullptr);
  xcomm_ssl_free_ctx(&e);
  EXPECT_EQ(e.ssl_ctx, nullptr);

  EXPECT_EQ(xcomm_ssl_set_cert_paths(std::string(1100, 'd').c_str(), &e), XCOMM_ERR_NAME);
  EXPECT_EQ(std::string(e.ca_file), certs("other") + "/cacert.pem");  // left as it was
  EXPECT_EQ(xcomm_ssl_set_cert_paths(nullptr, &e), DM_ERR_INVALID_ARGS);
  free(e.ca_file);
  free(e.cert_file);
  free(e.key_file);
}

TEST(XcommSslPaths, BadCertificateSetsFailContextCreation) {
  struct {
    std::string dir;
    const char *line;
  } cases[] = {
      {certs("nokey"), "Can't read SSL keyfile"},
      {certs("mismatch"), "SSL Key and Certificate don't match"},
      {certs() + "/no-such-set", "Can't read SSL certificate file"},
  };
  for (const auto &c : cases) {
    tlstest::log_capture log;
    side s(c.dir, false);
    EXPECT_EQ(xcomm_ssl_initialize_ctx(&s.endp), XCOMM_ERR_AUTH) << c.dir;
    EXPECT_EQ(s.endp.ssl_ctx, nullptr);
    EXPECT_TRUE(log.has(c.line)) << c.dir << "\n" << log.all();
  }
}

TEST(XcommSslClient, TalksTls12Aes256Sha256WithSServer) {
  std::string addr = xtest::loopback_addr();
  int port = xtest::free_port(addr);
  tlstest::child srv(s_server(certs("server"), addr, port));
  ASSERT_TRUE(srv.wait_for("ACCEPT")) << srv.seen;
  side cl(certs("client"), false);
  cl.set_socket(xtest::raw_connect(addr, port), addr, port);
  ASSERT_GE(cl.fd.sock, 0);
  ASSERT_EQ(xcomm_ssl_connect(&cl.endp, &cl.fd), 0);
  EXPECT_STREQ(SSL_get_version(cl.ssl()), "TLSv1.2");
  EXPECT_STREQ(SSL_get_cipher_name(cl.ssl()), "AES256-SHA256");
  EXPECT_EQ(fcntl(cl.fd.sock, F_GETFL) & O_NONBLOCK, 0);  // blocking again after the handshake

  // Nothing sent yet: a read that must not wait reports EAGAIN.
  char buf[64];
  xcomm_iolist_t l = one(buf, sizeof buf);
  int err = 0;
  EXPECT_EQ(xcomm_ssl_recvmsg(&cl.endp, &cl.fd, &l, MSG_DONTWAIT, &err), XCOMM_ERR_RCV);
  EXPECT_EQ(err, EAGAIN);

  char a[] = "hello ", b[] = "world\n";
  xcomm_iolist_t w;
  w.cnt = 3;
  w.v[0] = {a, 6};
  w.v[1] = {nullptr, 0};
  w.v[2] = {b, 6};
  EXPECT_EQ(xcomm_ssl_sendmsg(&cl.endp, &cl.fd, &w, 0, &err), 12);
  std::string got;
  for (long end = tlstest::now_ms() + 10000; got.size() < 12 && tlstest::now_ms() < end;) {
    struct pollfd p = {cl.fd.sock, POLLIN, 0};
    if (xcomm_ssl_pending(&cl.fd) == 0 && poll(&p, 1, 500) != 1) continue;
    l = one(buf, sizeof buf);
    long n = xcomm_ssl_recvmsg(&cl.endp, &cl.fd, &l, MSG_DONTWAIT, &err);
    if (n > 0) got.append(buf, (size_t)n);
    ASSERT_TRUE(n > 0 || err == EAGAIN) << n << " " << err;
  }
  EXPECT_EQ(got, "dlrow olleh\n");  // s_server -rev answers each line reversed
  EXPECT_TRUE(srv.wait_for("Ciphersuite: AES256-SHA256")) << srv.seen;
  EXPECT_NE(srv.seen.find("Protocol version: TLSv1.2"), std::string::npos) << srv.seen;

  // A common name that differs from a given host only warns at level 1.
  tlstest::log_capture log;
  EXPECT_EQ(verify_cert(1, cl.ssl(), "other-host"), 0);
  EXPECT_TRUE(log.has("doesn't match host name (other-host)")) << log.all();
  xcomm_ssl_shutdown(&cl.fd, 0);
  EXPECT_EQ(cl.fd.ssl, nullptr);
  EXPECT_EQ(srv.finish(), 0) << srv.seen;
}

TEST(XcommSslClient, RefusesServerCertificatesThatDoNotVerify) {
  for (const auto &c : k_refused) {
    if (!*c.set) continue;  // s_server always has a certificate
    std::string addr = xtest::loopback_addr();
    int port = xtest::free_port(addr);
    tlstest::child srv(s_server(certs(c.set), addr, port));
    ASSERT_TRUE(srv.wait_for("ACCEPT")) << srv.seen;
    tlstest::log_capture log;
    side cl(certs("client"), false);
    cl.set_socket(xtest::raw_connect(addr, port), addr, port);
    EXPECT_EQ(xcomm_ssl_connect(&cl.endp, &cl.fd), XCOMM_ERR_AUTH) << c.set;
    EXPECT_TRUE(log.has("SSL_connect to " + std::to_string(port) + "@" + addr + " failed"))
        << c.set << "\n" << log.all();
    EXPECT_TRUE(log.has(c.why)) << c.set << "\n" << log.all();
  }
}

TEST(XcommSslClient, HandshakeWithoutAnswerEndsAfterTheTimeOut) {
  std::string addr = xtest::loopback_addr();
  int port = xtest::free_port(addr);
  int ls = listen_on(addr, port);
  ASSERT_GE(ls, 0);
  side cl(certs("client"), false);
  cl.endp.negotiate_timeout = 1;
  cl.set_socket(xtest::raw_connect(addr, port), addr, port);
  tlstest::log_capture log;
  long t0 = tlstest::now_ms();
  EXPECT_EQ(xcomm_ssl_connect(&cl.endp, &cl.fd), XCOMM_ERR_AUTH);
  long took = tlstest::now_ms() - t0;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(log.has("no handshake progress within 1 seconds")) << log.all();
  close(ls);
}

TEST(XcommSslServer, TalksTls12Aes256Sha256WithSClient) {
  std::string addr = xtest::loopback_addr();
  int port = xtest::free_port(addr);
  int ls = listen_on(addr, port);
  ASSERT_GE(ls, 0);
  tlstest::child cli(s_client(certs("client"), addr, port));
  side sv(certs("server"), true);
  sv.set_socket(accept_within(ls, 10000), addr, port);
  close(ls);
  ASSERT_GE(sv.fd.sock, 0);
  xcomm_set_nonblock(sv.fd.sock);
  // How many steps the non-blocking handshake takes depends on when the
  // client's flights arrive (a descheduled server finds the second one
  // already there), so only the outcome is checked.
  int retries = 0;
  ASSERT_EQ(accept_steps(sv, &retries), 0) << cli.seen;
  EXPECT_STREQ(SSL_get_cipher_name(sv.ssl()), "AES256-SHA256");

  // A line read into two elements fills the first before the second.
  cli.send("ping\n");
  char p1[2], p2[8];
  std::string got;
  int err = 0;
  for (long end = tlstest::now_ms() + 10000; got.empty() && tlstest::now_ms() < end;) {
    struct pollfd p = {sv.fd.sock, POLLIN, 0};
    poll(&p, 1, 500);
    xcomm_iolist_t l;
    l.cnt = 2;
    l.v[0] = {p1, sizeof p1};
    l.v[1] = {p2, sizeof p2};
    long n = xcomm_ssl_recvmsg(&sv.endp, &sv.fd, &l, MSG_DONTWAIT, &err);
    if (n > 0) {
      ASSERT_EQ(n, 5);
      got = std::string(p1, 2) + std::string(p2, 3);
    } else {
      ASSERT_EQ(err, EAGAIN) << n;
    }
  }
  EXPECT_EQ(got, "ping\n");
  EXPECT_EQ(xcomm_ssl_pending(&sv.fd), 0);
  char pong[] = "pong\n";
  xcomm_iolist_t w = one(pong, 5);
  EXPECT_EQ(xcomm_ssl_sendmsg(&sv.endp, &sv.fd, &w, 0, &err), 5);
  EXPECT_TRUE(cli.wait_for("pong")) << cli.seen;
  xcomm_ssl_shutdown(&sv.fd, 0);  // the close notification ends s_client
  EXPECT_EQ(cli.finish(), 0) << cli.seen;
}

TEST(XcommSslServer, RefusesClientCertificatesThatDoNotVerify) {
  for (const auto &c : k_refused) {
    std::string addr = xtest::loopback_addr();
    int port = xtest::free_port(addr);
    int ls = listen_on(addr, port);
    ASSERT_GE(ls, 0);
    tlstest::child cli(s_client(*c.set ? certs(c.set) : "", addr, port));
    side sv(certs("server"), true);
    sv.set_socket(accept_within(ls, 10000), addr, port);
    close(ls);
    ASSERT_GE(sv.fd.sock, 0);
    xcomm_set_nonblock(sv.fd.sock);
    tlstest::log_capture log;
    int retries = 0;
    EXPECT_EQ(accept_steps(sv, &retries), XCOMM_ERR_AUTH) << c.set << "\n" << cli.seen;
    EXPECT_TRUE(log.has("SSL_accept fd=")) << log.all();
    EXPECT_TRUE(log.has(c.why)) << c.set << "\n" << log.all();
    cli.finish();
  }
}

// Both halves of this layer over one loopback connection: the client's
// handshake runs on a thread while the server steps through its own.
struct tls_pair {
  side cl{certs("client"), false};
  side sv{certs("server"), true};
  bool up = false;
  tls_pair() {
    std::string addr = xtest::loopback_addr();
    int port = xtest::free_port(addr);
    int ls = listen_on(addr, port);
    if (ls < 0) return;
    cl.set_socket(xtest::raw_connect(addr, port), addr, port);
    sv.set_socket(accept_within(ls, 10000), addr, port);
    close(ls);
    if (cl.fd.sock < 0 || sv.fd.sock < 0) return;
    xcomm_set_nonblock(sv.fd.sock);
    int crc = -1, retries = 0;
    std::thread t([&] { crc = xcomm_ssl_connect(&cl.endp, &cl.fd); });
    int src = accept_steps(sv, &retries);
    t.join();
    up = crc == 0 && src == 0;
  }
  // Reads n bytes on the server side, or fewer when the stream stops.
  std::string server_reads(size_t n) {
    std::string got;
    std::vector<char> buf(64 * 1024);
    int err = 0;
    for (long end = tlstest::now_ms() + 15000; got.size() < n && tlstest::now_ms() < end;) {
      struct pollfd p = {sv.fd.sock, POLLIN, 0};
      if (xcomm_ssl_pending(&sv.fd) == 0) poll(&p, 1, 200);
      xcomm_iolist_t l = one(buf.data(), std::min(buf.size(), n - got.size()));
      long r = xcomm_ssl_recvmsg(&sv.endp, &sv.fd, &l, MSG_DONTWAIT, &err);
      if (r > 0) got.append(buf.data(), (size_t)r);
      if (r == 0 || (r < 0 && err != EAGAIN)) break;
    }
    return got;
  }
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed * 7 + i / 4093) & 0xff);
  return s;
}

TEST(XcommSslClient, ListsLeaveWholeAndInOrder) {
  tls_pair tp;
  ASSERT_TRUE(tp.up);
  // Element sizes of each list (a header, a data-mover page, an empty
  // element, one larger than what a client gathers into a single send).
  const std::vector<std::vector<size_t>> lists = {
      {24, 256 * 1024},
      {6, 0, 6},
      {24, 40, 1024 * 1024 + 3, 5},
      {1},
  };
  unsigned seed = 0;
  for (const auto &sizes : lists) {
    std::vector<std::string> parts;
    xcomm_iolist_t l;
    l.cnt = 0;
    std::string want;
    for (size_t n : sizes) {
      parts.push_back(pattern(n, ++seed));
      want += parts.back();
    }
    for (auto &p : parts) l.v[l.cnt++] = {p.empty() ? nullptr : &p[0], p.size()};
    int err = -1;
    std::string got;
    std::thread rd([&] { got = tp.server_reads(want.size()); });
    long n = xcomm_ssl_sendmsg(&tp.cl.endp, &tp.cl.fd, &l, 0, &err);
    rd.join();
    EXPECT_EQ(n, (long)want.size()) << sizes.size();
    EXPECT_EQ(err, 0);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "list of " << sizes.size() << " elements arrived changed";
  }
}

TEST(XcommSslClient, RecordsReadAheadAreHandedOutWithoutTheSocket) {
  tls_pair tp;
  ASSERT_TRUE(tp.up);
  // Bursts the server sends as one list; on loopback they are all in the
  // client's socket when the send returns, so the client's first read can
  // take every record of the burst off the socket at once.
  const std::vector<std::vector<size_t>> bursts = {
      {1000, 1000, 1000},
      {16384, 16384, 16384},
      {10, 70000},
  };
  unsigned seed = 0;
  for (const auto &sizes : bursts) {
    std::string want;
    std::vector<std::string> parts;
    for (size_t n : sizes) {
      parts.push_back(pattern(n, ++seed));
      want += parts.back();
    }
    xcomm_iolist_t l;
    l.cnt = 0;
    for (auto &p : parts) l.v[l.cnt++] = {&p[0], p.size()};
    int err = 0;
    ASSERT_EQ(xcomm_ssl_sendmsg(&tp.sv.endp, &tp.sv.fd, &l, 0, &err), (long)want.size());
    struct pollfd p = {tp.cl.fd.sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // Reads that must not wait, as the wait loop makes them: each finds
    // its bytes although the socket may already be empty.
    std::string got;
    std::vector<char> buf(want.size());
    for (int reads = 0; got.size() < want.size() && reads < 64; reads++) {
      if (!got.empty()) {
        ASSERT_GT(xcomm_ssl_pending(&tp.cl.fd), 0) << "after " << got.size();
      }
      xcomm_iolist_t r = one(buf.data(), want.size() - got.size());
      long n = xcomm_ssl_recvmsg(&tp.cl.endp, &tp.cl.fd, &r, MSG_DONTWAIT, &err);
      ASSERT_GT(n, 0) << "after " << got.size() << " of " << want.size() << ", errno " << err;
      got.append(buf.data(), (size_t)n);
    }
    EXPECT_TRUE(got == want) << sizes.size() << " elements arrived changed";
    EXPECT_EQ(xcomm_ssl_pending(&tp.cl.fd), 0);
    xcomm_iolist_t r = one(buf.data(), 1);
    EXPECT_EQ(xcomm_ssl_recvmsg(&tp.cl.endp, &tp.cl.fd, &r, MSG_DONTWAIT, &err), XCOMM_ERR_RCV);
    EXPECT_EQ(err, EAGAIN);
  }
}

TEST(XcommSslClient, WriteToAVanishedPeerFails) {
  tls_pair tp;
  ASSERT_TRUE(tp.up);
  // The server goes without reading: what the client sends next is refused.
  xcomm_ssl_shutdown(&tp.sv.fd, 1);
  close(tp.sv.fd.sock);
  tp.sv.fd.sock = -1;
  std::string page = pattern(256 * 1024, 1);
  char hdr[24] = {};
  long n = 0;
  int err = 0, tries = 0;
  while (tries++ < 200) {
    xcomm_iolist_t l;
    l.cnt = 2;
    l.v[0] = {hdr, sizeof hdr};
    l.v[1] = {&page[0], page.size()};
    n = xcomm_ssl_sendmsg(&tp.cl.endp, &tp.cl.fd, &l, 0, &err);
    if (n < 0) break;
    ASSERT_EQ(n, (long)(sizeof hdr + page.size()));
  }
  EXPECT_EQ(n, XCOMM_ERR_SEND) << "after " << tries << " lists";
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
}

}  // namespace
