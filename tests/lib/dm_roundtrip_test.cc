// Files written through the data-mover client and read back through a new
// session are byte-identical to their source and to what the service stored:
// many sizes around the page size, sparse writes at random offsets, with and
// without page digests and read-ahead, a small cache, and a service that cuts
// the connection every few messages.  Runs in a private mount namespace
// (root) with its own "/tmp/dm".
#include "tests/lib/dm_test_util.h"
#include "tests/support/needs.h"

namespace {

const int P = DM_PAGE_SIZE;

class DmRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dmtest::private_shadow_root(nullptr)) ORVIK_MISSING("needs root for a mount namespace");
    // Small exchanges back to back would otherwise wait for delayed ACKs.
    int one = 1;
    dm_set_opts(DM_OPT_NODELAY, &one, 4);
    set_comp_data_chksums(0);
    set_dm_client_read_ahead(16);
  }
  void TearDown() override {
    unsetenv("DMC_PAGE_CNT");
    set_comp_data_chksums(0);
    set_dm_client_read_ahead(16);
  }
};

struct mode_case {
  const char *what;
  int digests;
  int ra_factor;
  int small_cache;
  const char *page_cnt;  // DMC_PAGE_CNT, null: the default
};

const size_t k_sizes[] = {0, 1, (size_t)P - 1, (size_t)P, (size_t)P + 1, 5 * (size_t)P + 4321};

// Writes every size through one session and reads each back through a new
// one; the service is plain or TLS-only (cert set).
void round_trip(const dmtest::dm_server &srv, const mode_case *modes, size_t n_modes,
                const char *cert) {
  const int tls = cert != nullptr;
  for (size_t mi = 0; mi < n_modes; mi++) {
    const mode_case &m = modes[mi];
    if (m.page_cnt != nullptr)
      setenv("DMC_PAGE_CNT", m.page_cnt, 1);
    else
      unsetenv("DMC_PAGE_CNT");
    set_comp_data_chksums(m.digests);
    set_dm_client_read_ahead(m.ra_factor);
    int err = 0;
    dm_client_t *w = dmtest::session(srv, &err, cert, tls, m.small_cache);
    ASSERT_NE(w, nullptr) << lib_err_name(err);
    if (tls) {
      EXPECT_NE(w->endp.fds[0].ssl, nullptr);
    }
    for (size_t sz : k_sizes) {
      SCOPED_TRACE(std::string(m.what) + " size " + std::to_string(sz));
      std::string name = "srv_host/lsu/img_" + std::to_string(sz);
      std::vector<uint8_t> data = dmtest::pattern(sz, sz * 31 + (size_t)m.digests);
      EXPECT_EQ(dmtest::write_all(w, name, data, {100000, 1, P, 7777}), 0);
      EXPECT_EQ(dmtest::slurp(srv.stored(name)), data);
      dm_client_t *r = dmtest::session(srv, &err, cert, tls, m.small_cache);
      ASSERT_NE(r, nullptr) << lib_err_name(err);
      for (int chunk : {1048576, 65537}) {
        int rc = 0;
        std::vector<uint8_t> back = dmtest::read_all(r, name, chunk, &rc);
        EXPECT_EQ(rc, 0) << lib_err_name(rc);
        EXPECT_TRUE(back == data) << "chunk " << chunk;
      }
      dm_shutdown(r);
    }
    dm_shutdown(w);
  }
}

TEST_F(DmRoundTrip, SizesAndModes) {
  dmtest::dm_server srv;
  const mode_case modes[] = {
      {"plain", 0, 16, 0, nullptr},
      {"digests", 1, 16, 0, "16"},
      {"no read-ahead", 0, 0, 0, "16"},
      {"digests, no read-ahead, small cache", 1, 0, 1, nullptr},
      {"small cache", 0, 16, 1, nullptr},
      {"digests, 8 pages", 1, 16, 0, "8"}};
  round_trip(srv, modes, sizeof modes / sizeof modes[0], nullptr);
}

TEST_F(DmRoundTrip, SizesOverTls) {
  std::string cert = dmtest::cert_dir();
  if (cert.empty()) ORVIK_MISSING("no openssl command to make a certificate");
  dmtest::dm_server srv(0, 0, DM_PAGE_SIZE, 0, cert);
  const mode_case modes[] = {{"TLS", 0, 16, 0, "16"},
                             {"TLS, digests, no read-ahead", 1, 0, 0, "16"},
                             {"TLS, digests, small cache", 1, 16, 1, nullptr}};
  round_trip(srv, modes, sizeof modes / sizeof modes[0], cert.c_str());
}

// Random-sized writes at random offsets (overlapping, with holes), some of
// them small enough to share pages; a small cache forces pages to be reused
// and reloaded from the shadow file between writes.
TEST_F(DmRoundTrip, SparseRandomWrites) {
  dmtest::dm_server srv;
  for (int small_cache : {1, 0}) {
    setenv("DMC_PAGE_CNT", small_cache ? "4" : "16", 1);
    int err = 0;
    dm_client_t *w = dmtest::session(srv, &err, nullptr, 0, small_cache);
    ASSERT_NE(w, nullptr) << lib_err_name(err);
    std::string name = "lsu/sparse" + std::to_string(small_cache);
    dm_file_t *df = dm_open(w, name.c_str(), O_RDWR | O_CREAT | O_TRUNC, &err);
    ASSERT_NE(df, nullptr) << lib_err_name(err);
    const size_t span = 3 * 1048576 + 1000;
    std::vector<uint8_t> model;
    std::mt19937 rng(42 + small_cache);
    for (int i = 0; i < 60; i++) {
      size_t len = i % 3 == 0 ? rng() % 300000 : rng() % 5000;
      size_t off = rng() % span;
      std::vector<uint8_t> b = dmtest::pattern(len, (uint64_t)i * 977);
      ASSERT_EQ(dm_write(df, b.data(), off, (int)len), (int)len);
      if (model.size() < off + len) model.resize(off + len, 0);
      memcpy(model.data() + off, b.data(), len);
    }
    ASSERT_EQ(dm_close(df), 0);
    EXPECT_TRUE(dmtest::slurp(srv.stored(name)) == model);
    dm_client_t *r = dmtest::session(srv, &err);
    ASSERT_NE(r, nullptr);
    int rc = 0;
    EXPECT_TRUE(dmtest::read_all(r, name, 300001, &rc) == model);
    EXPECT_EQ(rc, 0);
    // Reads at offsets inside pages, reaching the end.
    df = dm_open(r, name.c_str(), O_RDONLY, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> buf(10);
    EXPECT_EQ(dm_read(df, buf.data(), (dmoff_t)model.size(), 10, nullptr), 0);
    EXPECT_EQ(dm_read(df, buf.data(), (dmoff_t)model.size() - 4, 10, nullptr), 4);
    EXPECT_EQ(memcmp(buf.data(), model.data() + model.size() - 4, 4), 0);
    EXPECT_EQ(dm_close(df), 0);
    dm_shutdown(r);
    dm_shutdown(w);
  }
}

// The service cuts the data connection after every N messages: writes and
// reads go on after reconnect and resend, and nothing is lost or doubled.
TEST_F(DmRoundTrip, ConnectionCutMidFile) {
  std::string cert = dmtest::cert_dir();
  for (long n : {7L, 23L, -11L}) {
    // A negative count: the same over TLS.
    const bool tls = n < 0;
    if (tls && cert.empty()) continue;
    if (tls) n = -n;
    SCOPED_TRACE("cut every " + std::to_string(n) + (tls ? " over TLS" : ""));
    dmtest::dm_server srv(n, 0, DM_PAGE_SIZE, 0, tls ? cert : "");
    int err = 0;
    dm_client_t *w = dmtest::session(srv, &err, tls ? cert.c_str() : nullptr, tls);
    ASSERT_NE(w, nullptr) << lib_err_name(err);
    std::vector<uint8_t> data = dmtest::pattern(3 * 1048576 + 17, (uint64_t)n);
    EXPECT_EQ(dmtest::write_all(w, "cut/file", data, {P, 50000, 3}), 0);
    EXPECT_TRUE(dmtest::slurp(srv.stored("cut/file")) == data);
    int rc = 0;
    EXPECT_TRUE(dmtest::read_all(w, "cut/file", 1048576, &rc) == data);
    EXPECT_EQ(rc, 0) << lib_err_name(rc);
    EXPECT_GT(w->endp.reconnect_cnt, 0u);
    dm_shutdown(w);
  }
}

}  // namespace
