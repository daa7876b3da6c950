// The data-mover client under wine against the Linux appliance's service:
// files written through one session are stored byte for byte and read back
// through another, with and without page digests, read-ahead and a small
// cache, over poll and select; shadow files go away at close.  The
// appliance is started by lib_dm_appliance.sh, which names it in the
// environment (ORVIK_DM_ADDR, ORVIK_DM_PORT, ORVIK_DM_STORE, ORVIK_MI_PORT,
// and ORVIK_DM_CERTS for TLS, ORVIK_DM_CUT when it cuts connections).
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/needs.h"

#include "lib/dm.h"
#include "lib/dm_opts.h"
#include "lib/lib_err.h"
#include "lib/ost_mi.h"
#include "tests/win/lib_test_util.h"

namespace {

const int P = DM_PAGE_SIZE;

// Session lines on standard error, for the log of a failed run.
void log_line(void *, int32_t level, const char *file, int32_t line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "[%d] %s:%d: ", (int)level, file, (int)line);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

std::string env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

class WinDm : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = env("ORVIK_DM_ADDR");
    if (addr_.empty()) ORVIK_MISSING("no appliance (ORVIK_LINUX_BUILD not given)");
    port_ = atoi(env("ORVIK_DM_PORT").c_str());
    store_ = env("ORVIK_DM_STORE");
    certs_ = env("ORVIK_DM_CERTS");
    cut_ = !env("ORVIK_DM_CUT").empty();
    int one = 1;
    dm_set_opts(DM_OPT_NODELAY, &one, 4);
  }
  void TearDown() override {
    set_comp_data_chksums(0);
    set_dm_client_read_ahead(16);
    _putenv("DMC_PAGE_CNT=");
  }
  dm_client_t *session(int small_cache, int use_poll, int *err) {
    bool tls = !certs_.empty();
    return dm_session(addr_.c_str(), port_, nullptr, log_line, 0, 1, small_cache,
                      tls ? certs_.c_str() : nullptr, tls, use_poll, err);
  }
  std::string stored(const std::string &name) const { return store_ + "\\dm\\" + name; }

  std::string addr_, store_, certs_;
  int port_ = 0;
  bool cut_ = false;
};

std::vector<unsigned char> pattern(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = (unsigned char)rng();
  return v;
}

int write_all(dm_client_t *dc, const std::string &name, const std::vector<unsigned char> &data,
              const std::vector<int> &chunks) {
  int err = 0;
  dm_file_t *df = dm_open(dc, name.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, &err);
  EXPECT_NE(df, nullptr) << lib_err_name(err);
  if (df == nullptr) return err;
  size_t off = 0;
  for (size_t i = 0; off < data.size(); i++) {
    int n = (int)std::min<size_t>((size_t)chunks[i % chunks.size()], data.size() - off);
    int w = dm_write(df, data.data() + off, off, n);
    if (w != n) {
      EXPECT_EQ(w, n) << "at " << off;
      dm_close(df);
      return w < 0 ? w : -1;
    }
    off += (size_t)n;
  }
  return dm_close(df);
}

std::vector<unsigned char> read_all(dm_client_t *dc, const std::string &name, int chunk, int *rc) {
  std::vector<unsigned char> out;
  int err = 0;
  *rc = 0;
  dm_file_t *df = dm_open(dc, name.c_str(), _O_RDONLY | _O_BINARY, &err);
  if (df == nullptr) {
    *rc = err;
    return out;
  }
  struct stat st;
  EXPECT_EQ(dm_stat(df, &st), 0);
  out.resize((size_t)st.st_size);
  std::vector<unsigned char> buf((size_t)chunk);
  for (size_t off = 0;;) {
    int r = dm_read(df, buf.data(), (dmoff_t)off, chunk, nullptr);
    if (r <= 0) {
      if (r < 0) *rc = r;
      break;
    }
    if (off + (size_t)r > out.size()) {
      *rc = -1;
      break;
    }
    memcpy(out.data() + off, buf.data(), (size_t)r);
    off += (size_t)r;
  }
  int c = dm_close(df);
  if (*rc == 0) *rc = c;
  return out;
}

// "<temp>\dm\shadow\<pid>": where this process's shadow files live.
std::string my_shadow_dir() {
  char tmp[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof tmp, tmp);
  return std::string(tmp, n) + "dm\\shadow\\" + std::to_string(_getpid());
}

TEST_F(WinDm, FilesRoundTrip) {
  struct mode {
    const char *what;
    int digests, ra, small_cache, poll;
    const char *page_cnt;
  } modes[] = {
      {"plain, poll", 0, 16, 0, 1, nullptr},
      {"digests, select, 8 pages", 1, 16, 0, 0, "DMC_PAGE_CNT=8"},
      {"no read-ahead, small cache, poll", 0, 0, 1, 1, nullptr},
  };
  const size_t sizes[] = {0, 1, (size_t)P - 1, (size_t)P + 1, 5 * (size_t)P + 4321};
  for (auto &m : modes) {
    _putenv(m.page_cnt != nullptr ? m.page_cnt : "DMC_PAGE_CNT=");
    set_comp_data_chksums(m.digests);
    set_dm_client_read_ahead(m.ra);
    int err = 0;
    dm_client_t *w = session(m.small_cache, m.poll, &err);
    ASSERT_NE(w, nullptr) << m.what << ": " << lib_err_name(err);
    EXPECT_EQ(w->endp.fds[0].ssl != nullptr, !certs_.empty());
    for (size_t sz : sizes) {
      SCOPED_TRACE(std::string(m.what) + ", size " + std::to_string(sz));
      std::string name = "wine/lsu/img_" + std::to_string(sz);
      std::vector<unsigned char> data = pattern(sz, sz * 31 + (size_t)m.digests);
      EXPECT_EQ(write_all(w, name, data, {100000, 1, P, 7777}), 0);
      EXPECT_TRUE(wdm::slurp(stored(name)) == data);
      dm_client_t *r = session(m.small_cache, m.poll, &err);
      ASSERT_NE(r, nullptr) << lib_err_name(err);
      int rc = 0;
      EXPECT_TRUE(read_all(r, name, 65537, &rc) == data);
      EXPECT_EQ(rc, 0) << lib_err_name(rc);
      dm_shutdown(r);
    }
    // Closed files leave no shadow file or folder behind.
    struct stat st;
    EXPECT_NE(stat(my_shadow_dir().c_str(), &st), 0);
    dm_shutdown(w);
  }
}

// A large file in pieces that do not meet page boundaries; with a service
// that cuts the connection every few messages, the transport reconnects
// and resends without losing or doubling anything.
TEST_F(WinDm, LargeFileAcrossReconnects) {
  int err = 0;
  dm_client_t *w = session(0, 1, &err);
  ASSERT_NE(w, nullptr) << lib_err_name(err);
  std::vector<unsigned char> data = pattern(3 * 1048576 + 17, 77);
  EXPECT_EQ(write_all(w, "wine/big", data, {P, 50000, 3}), 0);
  EXPECT_TRUE(wdm::slurp(stored("wine/big")) == data);
  int rc = 0;
  EXPECT_TRUE(read_all(w, "wine/big", 1048576, &rc) == data);
  EXPECT_EQ(rc, 0) << lib_err_name(rc);
  if (cut_) {
    EXPECT_GT(w->endp.reconnect_cnt, 0u);
  }
  EXPECT_EQ(dm_delete(w, "wine/big"), 0);
  struct stat st;
  EXPECT_NE(stat(stored("wine/big").c_str(), &st), 0);
  dm_shutdown(w);
}

// Port 0: the service name is looked up, and unknown to wine's services
// it falls back to the data mover's default port, where the appliance is.
TEST_F(WinDm, UnknownServiceNameUsesTheDefaultPort) {
  ASSERT_EQ(port_, 3095);
  int err = -1;
  bool tls = !certs_.empty();
  dm_client_t *dc = dm_session(addr_.c_str(), 0, nullptr, log_line, 0, 1, 0,
                               tls ? certs_.c_str() : nullptr, tls, 1, &err);
  ASSERT_NE(dc, nullptr) << lib_err_name(err);
  EXPECT_EQ(dc->endp.fds[0].rsvc.port, 3095);
  dm_shutdown(dc);
}

// The message-interface client on the same transport: pings come back
// as sent, and a port nobody listens on is refused at once.
TEST_F(WinDm, MessageInterfacePingAndRefusal) {
  int mi_port = atoi(env("ORVIK_MI_PORT").c_str());
  bool tls = !certs_.empty();
  int err = -1;
  ost_mi_client_t *c = ost_mi_session(addr_.c_str(), mi_port, nullptr, log_line, 0, 1,
                                      tls ? certs_.c_str() : nullptr, tls, 1, &err);
  ASSERT_NE(c, nullptr) << lib_err_name(err);
  for (const char *text : {"wine ping", "a second one"}) {
    char reply[4096] = {0};
    EXPECT_EQ(ost_mi_ping_req(c, text, (int)strlen(text), reply, sizeof reply), 0);
    EXPECT_STREQ(reply, text);
  }
  ost_mi_shutdown(c);
  c = ost_mi_session(addr_.c_str(), 1, nullptr, log_line, 0, 0, nullptr, 0, 1, &err);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(err, XCOMM_ERR_REFUSED) << lib_err_name(err);
  if (c != nullptr) ost_mi_shutdown(c);
}

}  // namespace
