// Test helpers for the data-mover client: the appliance's data-mover service
// in a thread of the test process (plain or misbehaving as its options say),
// a private "/tmp/dm" in a private mount namespace, a log collector, and
// whole-file write/read helpers that compare against a model.
#ifndef ORVIK_TESTS_LIB_DM_TEST_UTIL_H
#define ORVIK_TESTS_LIB_DM_TEST_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "lib/dm.h"
#include "lib/dm_opts.h"
#include "tests/lib/xcomm_test_util.h"
#include "tests/support/cached_folder.h"
#include "tools/appliance/appliance.h"

int dm_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop);

namespace dmtest {

inline std::string make_temp_dir(const char *tag) {
  std::string t = std::string("/tmp/dm_test_") + tag + "_XXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  return mkdtemp(b.data()) != nullptr ? std::string(b.data()) : std::string();
}

// Gives this process its own "/tmp/dm" (a private mount namespace with a
// temporary folder bound over it); false without root.
inline bool private_shadow_root(std::string *dir) {
  static std::string root;
  static bool ok = false;
  static bool tried = false;
  if (!tried) {
    tried = true;
    root = make_temp_dir("root");
    // The folder outlives the namespace: removed at this process's exit
    // (not a forked child's).
    static pid_t maker = getpid();
    if (!root.empty()) atexit([] {
      if (getpid() == maker) std::filesystem::remove_all(root);
    });
    mkdir("/tmp/dm", 0700);
    ok = !root.empty() && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(root.c_str(), "/tmp/dm", nullptr, MS_BIND, nullptr) == 0;
  }
  if (dir != nullptr) *dir = root;
  return ok;
}

// A throw-away self-signed certificate (also the CA) made by the openssl
// command in a directory of its own (tests/support/cached_folder.h); empty
// when that fails.
inline std::string cert_dir() {
  static std::string dir;
  if (dir.empty()) {
    orvik_test::cached_folder set = orvik_test::cached_folder_of("dm-cert", [](const std::string &d) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=dm-test "
                        "-keyout '" + d + "/key.pem' -out '" + d + "/cert.pem' >/dev/null 2>&1 && "
                        "cp '" + d + "/cert.pem' '" + d + "/cacert.pem'";
      return system(cmd.c_str()) == 0;
    });
    dir = set.dir;
  }
  return dir;
}

// The data-mover service in a thread, on its own port and store.
struct dm_server {
  appliance_opts opts;
  std::atomic<bool> stop{false};
  std::thread th;
  int port = 0;
  int rc = 0;
  std::atomic<long> msgs_made{0};  // large message buffers the service allocated
  explicit dm_server(long drop_after = 0, long quota_mb = 0, uint32_t bsz = DM_PAGE_SIZE,
                     int fixed_port = 0, const std::string &tls_dir = "") {
    opts.listen = xtest::loopback_addr();
    opts.tls_dir = tls_dir;
    opts.store = make_temp_dir("store");
    opts.drop_after = drop_after;
    opts.quota_mb = quota_mb;
    opts.dm_bsz = bsz;
    opts.msgs_made = &msgs_made;
    port = fixed_port != 0 ? fixed_port : xtest::free_port(opts.listen);
    opts.dm_port = port;
    th = std::thread([this] { rc = dm_service_run(opts, port, &stop); });
    xtest::wait_listening(opts.listen, port);
  }
  ~dm_server() {
    stop = true;
    th.join();
    std::string cmd = "rm -rf '" + opts.store + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string stored(const std::string &name) const { return opts.store + "/dm/" + name; }
};

// Session log lines, for tests that look for one.
struct log_lines {
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void fn(void *, int32_t level, const char *, int32_t, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(mu());
    lines().push_back(std::to_string(level) + " " + buf);
  }
  static bool has(const std::string &needle) {
    std::lock_guard<std::mutex> g(mu());
    for (auto &l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  static void clear() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
  }
};

inline dm_client_t *session(const dm_server &srv, int *err, const char *cert_dir = nullptr,
                            int tls = 0, int small_cache = 0, int reconnect = 1) {
  return dm_session(srv.opts.listen.c_str(), srv.port, nullptr, log_lines::fn, 0, reconnect,
                    small_cache, cert_dir, tls, 1, err);
}

inline std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = (uint8_t)rng();
  return v;
}

inline std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes data in chunks of the given size (cycling); the close result.
inline int write_all(dm_client_t *dc, const std::string &name, const std::vector<uint8_t> &data,
                     const std::vector<int> &chunks) {
  int err = 0;
  dm_file_t *df = dm_open(dc, name.c_str(), O_RDWR | O_CREAT | O_TRUNC, &err);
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

// Reads the whole file back in chunks; digests (when on) must be those of
// the bytes returned.
inline std::vector<uint8_t> read_all(dm_client_t *dc, const std::string &name, int chunk,
                                     int *rc) {
  std::vector<uint8_t> out;
  int err = 0;
  *rc = 0;
  dm_file_t *df = dm_open(dc, name.c_str(), O_RDONLY, &err);
  if (df == nullptr) {
    *rc = err;
    return out;
  }
  struct stat st;
  EXPECT_EQ(dm_stat(df, &st), 0);
  out.resize((size_t)st.st_size);
  size_t off = 0;
  std::vector<uint8_t> buf((size_t)chunk);
  for (;;) {
    unsigned char dg[16];
    int r = dm_read(df, buf.data(), (dmoff_t)off, chunk, dg);
    if (r <= 0) {
      if (r < 0) *rc = r;
      break;
    }
    if (off + (size_t)r > out.size()) {
      *rc = -1;
      break;
    }
    memcpy(out.data() + off, buf.data(), (size_t)r);
    if (get_comp_data_chksums()) {
      unsigned char want[16];
      md5_digest(buf.data(), r, want);
      EXPECT_EQ(memcmp(dg, want, 16), 0) << "digest at " << off;
    }
    off += (size_t)r;
  }
  if (*rc == 0 && off != out.size()) *rc = -2;
  int c = dm_close(df);
  if (*rc == 0) *rc = c;
  return out;
}

}  // namespace dmtest

#endif
