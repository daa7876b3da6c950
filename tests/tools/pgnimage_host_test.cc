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
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/tools/host_sandbox.h"

namespace {

using namespace host_sandbox;

class ImageRoad : public ::testing::TestWithParam<std::tuple<PathCase, const char *>> {
 protected:
  void SetUp() override {
    if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for the mount namespace");
    if (std::get<0>(GetParam()).tls && certs().empty()) ORVIK_MISSING("no openssl");
  }
  const PathCase &path() const { return std::get<0>(GetParam()); }
  const char *lib() const { return std::get<1>(GetParam()); }
};

// Every size at every host buffer size, written and read back, then listed,
// described and deleted.
TEST_P(ImageRoad, SizesAndBufferSizesRoundTripAndListsAgree) {
  appliance_proc app(applianceArgs(path()));
  Host h(path());
  // The host reads its source a few MiB ahead of its writes: 8 MiB ends
  // where its read-ahead does, 12 MiB + 5 ends inside it.
  const uint64_t sizes[] = {0, 1, 4097, 1048576 + 12345, 8u << 20, (12u << 20) + 5};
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
    if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for the mount namespace");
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
// not complete, whatever the host asked at close. Its restore is refused as
// an image that never completed, not as a busy one that a later try could
// open, and image-info and the plug-in's log say so.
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
  EXPECT_NE(std::string::npos, r.out.find("its backup never completed")) << r.out;
  r = h.host(app, kBuilds[0], {"--log", "restore", server(app), "L1", "q", h.file("q.out")});
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("restore: 2060039 (illegal backup image state")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("the image is incomplete")) << r.out;
}

// A destination that takes no more bytes fails the restore with the
// host's own error, whether the writes fail at once or later. The image is
// larger than the host's ring of write slots at both buffer sizes (four of 4
// or 8 MiB), so the failure is also met after the ring wraps.
TEST_F(ImageRoadOnce, ARestoreIntoAFullDestinationFails) {
  appliance_proc app(applianceArgs(kPaths[0]));
  Host h(kPaths[0]);
  makeData(h.file("f"), 40u << 20, 13);
  HostRun r = h.host(app, kBuilds[0], {"backup", server(app), "L1", "f", h.file("f")});
  ASSERT_EQ(0, r.status) << r.out;
  for (const char *kib : {"64", "8192"}) {
    r = h.host(app, kBuilds[0], {"--buffer-kib", kib, "restore", server(app), "L1", "f",
                                 "/dev/full"});
    EXPECT_NE(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ost-host: write: No space left on device")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("restore: 2060017 (system call failed)")) << r.out;
  }
}

// A restore into a pipe (which the host widens and writes a pipe-full at a
// time) hands on every byte in order, to a reader taking a few KiB at a
// time, at host buffers below, at and above the pipe's size; the image
// passes the host's ring of slots and ends off a page.
TEST_F(ImageRoadOnce, ARestoreIntoAPipeKeepsEveryByte) {
  appliance_proc app(applianceArgs(kPaths[0]));
  Host h(kPaths[0]);
  makeData(h.file("p"), (40u << 20) + 4097, 17);
  HostRun r = h.host(app, kBuilds[0], {"backup", server(app), "L1", "p", h.file("p")});
  ASSERT_EQ(0, r.status) << r.out;
  const std::string fifo = h.file("fifo"), got = h.file("p.out");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const char *kib : {"64", "1024", "8192"}) {
    std::thread reader([&] {
      int in = open(fifo.c_str(), O_RDONLY);
      int out = open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char buf[3000];  // less than a page: the writer meets a pipe that is never empty for long
      ssize_t n;
      while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, static_cast<size_t>(n)) != n) break;
      if (in >= 0) close(in);
      if (out >= 0) close(out);
    });
    r = h.host(app, kBuilds[0], {"--buffer-kib", kib, "restore", server(app), "L1", "p", fifo});
    // A host that failed before opening the pipe would leave the reader
    // waiting in its open.
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
    reader.join();
    EXPECT_EQ(0, r.status) << kib << " KiB: " << r.out;
    EXPECT_TRUE(sameFiles(h.file("p"), got)) << kib << " KiB: the bytes through the pipe differ";
  }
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
