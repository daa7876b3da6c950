// The image road end to end: the host driver backs up and restores through
// both plug-in builds against the test appliance on every path that needs
// no deduplication library (data mover plain and over TLS, NAS share,
// data mover over a share file), byte for byte; lists, properties and
// delete agree with what was written; a restarted appliance still serves
// its images; a data connection cut mid-backup is survived; failures are
// reported and never leave a complete image.
//
// Needs root: the host runs in a private mount namespace (sandbox.h) where
// "/usr/Orvik" holds its configuration and certificates, "/mnt" is empty
// and orvik-test-mount stands in for "/bin/mount" (the NAS share becomes a
// bind mount of the appliance's share folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "plugin/sandbox.h"
#include "tests/support/appliance_proc.h"

namespace {

using orvik_test::appliance_proc;

struct PathCase {
  const char *name;
  int io_path;  // IO_PATH of the configuration
  bool tls;     // the appliance offers TLS and the image asks for it
};

const PathCase kPaths[] = {
    {"DM", 1, false},
    {"DMTLS", 1, true},
    {"NAS", 2, false},
    {"DMNAS", 3, false},
};

const char *kBuilds[] = {"libstspiOrvikMT.so", "libstspiOrvik.so"};

std::string build() { return orvik_test::build_dir(); }

// Test certificate sets, made once per test process.
std::string certs() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/orvik-image-certs-XXXXXX";
    std::string d = mkdtemp(tmpl);
    std::string cmd = std::string("sh '") + ORVIK_SOURCE_DIR + "/tests/lib/make-test-certs.sh' '" +
                      d + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return std::string();
    return d;
  }();
  return dir;
}

// A file of n bytes that differ from one run and one offset to the next.
void makeData(const std::string &path, uint64_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  FILE *f = fopen(path.c_str(), "wb");
  std::vector<uint64_t> block(1 << 16);
  for (uint64_t done = 0; done < n;) {
    for (auto &w : block) w = rng();
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, block.size() * 8));
    fwrite(block.data(), 1, piece, f);
    done += piece;
  }
  fclose(f);
}

bool sameFiles(const std::string &a, const std::string &b) {
  std::string cmd = "cmp -s '" + a + "' '" + b + "'";
  return system(cmd.c_str()) == 0;
}

struct HostRun {
  int status;
  std::string out;
};

// A host machine: the sandbox with the plug-in's configuration (and, for
// TLS, the client certificate set) in its "/usr/Orvik".
class Host {
 public:
  Host(const PathCase &p, const std::string &extraConf = "") {
    std::string conf = "IO_PATH=" + std::to_string(p.io_path) + "\nLEGACY_BACKUP_OPT=0\n" +
                       "RECONNECT_ALLOWED=60\n" + extraConf;
    sandbox::writeFile(sb.root() + "/orvik/OrvikPlugin.conf", conf);
    if (p.tls) {
      std::string cmd = "cp '" + certs() + "'/client/*.pem '" + sb.root() + "/orvik/'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "no client certificates";
    }
  }

  // Runs ost-host in the namespace with the share folder of app.
  HostRun host(const appliance_proc &app, const std::string &lib, const std::vector<std::string> &args) {
    std::string out = sb.root() + "/out.txt";
    std::string stub = build() + "/tests/orvik-test-mount";
    std::string shares = app.store + "/shares";
    std::vector<std::string> argv = {build() + "/tools/host/ost-host", "--lib",
                                     build() + "/plugin/" + lib};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = sb.run([&] {
      if (mount("none", "/mnt", "tmpfs", 0, nullptr) != 0) return 123;
      if (mount(stub.c_str(), "/bin/mount", nullptr, MS_BIND, nullptr) != 0) return 124;
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 121;
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ORVIK_TEST_SHARE_ROOT", shares.c_str(), 1);
      setenv("ORVIK_PLUGIN_LOG", "disable", 1);
      std::vector<char *> a;
      for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      return 122;
    });
    return {rc, sandbox::readFile(out)};
  }

  std::string file(const std::string &name) const { return sb.root() + "/" + name; }

 private:
  sandbox::Sandbox sb;
};

std::vector<std::string> applianceArgs(const PathCase &p, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--lsu", "L1"};
  if (p.tls) {
    a.push_back("--tls-dir");
    a.push_back(certs() + "/server");
  }
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

std::string server(const appliance_proc &app) { return "Orvik:appl:" + app.addr; }

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ImageRoad : public ::testing::TestWithParam<std::tuple<PathCase, const char *>> {
 protected:
  void SetUp() override {
    if (!sandbox::haveRoot()) GTEST_SKIP() << "needs root for the mount namespace";
    if (std::get<0>(GetParam()).tls && certs().empty()) GTEST_SKIP() << "no openssl";
  }
  const PathCase &path() const { return std::get<0>(GetParam()); }
  const char *lib() const { return std::get<1>(GetParam()); }
};

// Every size at every host buffer size, written and read back, then listed,
// described and deleted.
TEST_P(ImageRoad, SizesAndBufferSizesRoundTripAndListsAgree) {
  appliance_proc app(applianceArgs(path()));
  Host h(path());
  const uint64_t sizes[] = {0, 1, 4097, 1048576 + 12345};
  const int buffers[] = {1, 64, 8192};
  std::vector<std::string> backups, restores;
  int images = 0;
  for (int kib : buffers) {
    std::vector<std::string> b = {"--buffer-kib", std::to_string(kib)}, r = b;
    for (uint64_t n : sizes) {
      if (kib == 1 && n > 100000) continue;  // thousands of exchanges: slow, proves nothing new
      std::string name = "i" + std::to_string(kib) + "_" + std::to_string(n);
      makeData(h.file(name), n, static_cast<unsigned>(n + kib));
      for (auto *v : {&b, &r}) {
        v->push_back(v == &b ? "backup" : "restore");
        v->insert(v->end(), {server(app), "L1", name, h.file(name + (v == &b ? "" : ".out"))});
      }
      images++;
    }
    HostRun rb = h.host(app, lib(), b);
    ASSERT_EQ(0, rb.status) << rb.out;
    HostRun rr = h.host(app, lib(), r);
    ASSERT_EQ(0, rr.status) << rr.out;
    backups.push_back(rb.out);
    restores.push_back(rr.out);
  }
  for (int kib : buffers)
    for (uint64_t n : sizes) {
      if (kib == 1 && n > 100000) continue;
      std::string name = "i" + std::to_string(kib) + "_" + std::to_string(n);
      EXPECT_TRUE(sameFiles(h.file(name), h.file(name + ".out"))) << name;
    }
  EXPECT_NE(std::string::npos, backups[0].find("bytes=4097 "));

  HostRun l = h.host(app, lib(), {"images", server(app), "L1", "image-info", server(app), "L1",
                              "i64_1060921", "delete", server(app), "L1", "i64_1",
                              "images", server(app), "L1", "image-info", server(app), "L1", "i64_1"});
  EXPECT_NE(0, l.status);  // the last call asks for the deleted image
  EXPECT_EQ(images + images - 1, count(l.out, "image: i")) << l.out;
  EXPECT_NE(std::string::npos, l.out.find("image-info: 0 (OK) bytes=1060921 complete=1")) << l.out;
  EXPECT_NE(std::string::npos, l.out.find("delete: 0 (OK)")) << l.out;
  EXPECT_NE(std::string::npos, l.out.find("image-info: 2060013")) << l.out;
}

// A second backup of a name is refused; so are names that would leave
// their place in share and shadow paths.
TEST_P(ImageRoad, ExistingAndUnsafeNamesAreRefused) {
  appliance_proc app(applianceArgs(path()));
  Host h(path());
  makeData(h.file("d"), 1000, 1);
  HostRun r = h.host(app, lib(), {"backup", server(app), "L1", "x", h.file("d")});
  ASSERT_EQ(0, r.status) << r.out;
  r = h.host(app, lib(), {"backup", server(app), "L1", "x", h.file("d")});
  EXPECT_NE(std::string::npos, r.out.find("backup: 2060006")) << r.out;
  for (std::vector<std::string> bad : {std::vector<std::string>{"L1", "a/b"},
                                       {"L1", ".."},
                                       {"..", "x"},
                                       {"L1/../..", "x"}}) {
    r = h.host(app, lib(), {"backup", server(app), bad[0], bad[1], h.file("d")});
    EXPECT_NE(std::string::npos, r.out.find("backup: 2060001")) << bad[0] << " " << bad[1] << r.out;
  }
  r = h.host(app, lib(), {"--date", "../x", "backup", server(app), "L1", "y", h.file("d")});
  EXPECT_NE(std::string::npos, r.out.find("backup: 2060001")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ImageRoad, ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::ValuesIn(kBuilds)),
    [](const ::testing::TestParamInfo<ImageRoad::ParamType> &i) {
      return std::string(std::get<0>(i.param).name) +
             (strstr(std::get<1>(i.param), "MT") ? "_MT" : "_ST");
    });

class ImageRoadOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::haveRoot()) GTEST_SKIP() << "needs root for the mount namespace";
  }
};

// A few hundred MiB on two paths, one per build.
void largeRoundTrip(const PathCase &path, const char *lib, int kib) {
  appliance_proc app(applianceArgs(path));
  Host h(path);
  makeData(h.file("big"), 200u << 20, 7);
  HostRun r = h.host(app, lib, {"--buffer-kib", std::to_string(kib), "backup", server(app), "L1",
                                "big", h.file("big"), "restore", server(app), "L1", "big",
                                h.file("big.out")});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(sameFiles(h.file("big"), h.file("big.out")));
  unlink(h.file("big").c_str());
  unlink(h.file("big.out").c_str());
}

TEST_F(ImageRoadOnce, LargeBackupOverTheDataMoverRestoresIdentical) {
  largeRoundTrip(kPaths[0], kBuilds[0], 2048);
}

TEST_F(ImageRoadOnce, LargeBackupOverAShareFileRestoresIdentical) {
  largeRoundTrip(kPaths[3], kBuilds[1], 1024);
}

TEST_F(ImageRoadOnce, ARestartedApplianceListsAndServesItsImages) {
  // A store of the test's own: the appliance's own temporary stores go with it.
  char tmpl[] = "/tmp/orvik-image-store-XXXXXX";
  std::string store = mkdtemp(tmpl);
  Host h(kPaths[0]);
  makeData(h.file("a"), 300001, 3);
  {
    appliance_proc app(applianceArgs(kPaths[0]), store);
    HostRun r = h.host(app, kBuilds[0], {"backup", server(app), "L1", "a", h.file("a")});
    ASSERT_EQ(0, r.status) << r.out;
  }
  appliance_proc again(applianceArgs(kPaths[0]), store);
  HostRun r = h.host(again, kBuilds[1], {"images", server(again), "L1", "image-info", server(again),
                                     "L1", "a", "restore", server(again), "L1", "a", h.file("a.out")});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("image: a 20000101")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("bytes=300001 complete=1")) << r.out;
  EXPECT_TRUE(sameFiles(h.file("a"), h.file("a.out")));
  again.stop();
  std::string rm = "rm -rf '" + store + "'";
  EXPECT_EQ(0, system(rm.c_str()));
}

// The appliance cuts every connection after a number of messages: the data
// mover reconnects and resends, and the image comes back whole.
TEST_F(ImageRoadOnce, ADataConnectionCutMidBackupIsSurvived) {
  appliance_proc app(applianceArgs(kPaths[0], {"--drop-after", "40"}));
  Host h(kPaths[0]);
  makeData(h.file("c"), 24u << 20, 5);
  HostRun r = h.host(app, kBuilds[0], {"--buffer-kib", "512", "backup", server(app), "L1", "c",
                                   h.file("c"), "restore", server(app), "L1", "c", h.file("c.out")});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(sameFiles(h.file("c"), h.file("c.out")));
}

// Data the appliance could not store: the backup fails and the image is
// not complete, whatever the host asked at close.
TEST_F(ImageRoadOnce, DataThatDidNotReachTheApplianceNeverMakesACompleteImage) {
  appliance_proc app(applianceArgs(kPaths[0], {"--quota-mb", "2"}));
  Host h(kPaths[0]);
  makeData(h.file("q"), 8u << 20, 9);
  HostRun r = h.host(app, kBuilds[0], {"--buffer-kib", "1024", "backup", server(app), "L1", "q",
                                   h.file("q")});
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("backup: 0 ")) << r.out;
  r = h.host(app, kBuilds[0], {"image-info", server(app), "L1", "q"});
  EXPECT_NE(std::string::npos, r.out.find("complete=0")) << r.out;
}

// A NAS create the appliance refuses takes its share file away again, so
// the share holds nothing the appliance does not know of.
TEST_F(ImageRoadOnce, ARefusedNasCreateRemovesItsShareFile) {
  appliance_proc app(applianceArgs(kPaths[2]));
  Host nas(kPaths[2]);
  makeData(nas.file("n"), 5000, 11);
  HostRun r = nas.host(app, kBuilds[0], {"backup", server(app), "L1", "n", nas.file("n")});
  ASSERT_EQ(0, r.status) << r.out;
  // The appliance still knows the image; its data file is gone.
  std::string data = app.store + "/shares/appl/L1/n_20000101.img";
  ASSERT_EQ(0, unlink(data.c_str()));
  r = nas.host(app, kBuilds[0], {"backup", server(app), "L1", "n", nas.file("n")});
  EXPECT_NE(std::string::npos, r.out.find("backup: 2060006")) << r.out;
  struct stat st;
  EXPECT_NE(0, stat(data.c_str(), &st)) << "the share file of the refused create stayed";
}

}  // namespace
