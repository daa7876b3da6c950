// Copies between appliances and synthetic images, end to end through the
// host driver: an image duplicated from appliance A to appliance B by
// copy-extent restores byte-identical from B, also after A answered "no
// replication stream free" a few times, and a wait that runs out fails and
// leaves no complete copy; an asynchronous copy is followed to its end or
// cancelled, and a cancelled one leaves nothing complete on B; a synthetic
// image made of ranges of two older images and new bytes restores exactly
// as the test assembles those bytes itself.
//
// Needs root (the host's private mount namespace, host_sandbox.h) and two
// loopback addresses of the test's own (two appliances on the fixed ports).
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/tools/host_sandbox.h"

namespace {

using namespace host_sandbox;

const uint64_t kMiB = 1048576;

// The target appliance's address, reserved once for the process.
const std::string &secondAddress() {
  static std::string addr = orvik_test::reserve_another_loopback();
  return addr;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A copies to B; B starts first, so that A's peer is there.
struct Pair {
  appliance_proc b;
  appliance_proc a;
  explicit Pair(const std::vector<std::string> &aExtra = {})
      : b({"--lsu", "L1"}, "", secondAddress()),
        a(plus({"--lsu", "L1", "--peer", secondAddress()}, aExtra)) {}
};

bool has(const HostRun &r, const std::string &what) {
  return r.out.find(what) != std::string::npos;
}

class CopyRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for the mount namespace");
  }
};

struct DupCase {
  const char *name;
  const char *image;
  int busy;        // "no replication stream" answers before A accepts
  int kib;         // host buffer: the size of each copy-extent call
  uint64_t bytes;  // image size
  const char *lib;
  int requests;    // copy-extent requests A answers, busy ones included
};

class Duplication : public CopyRoad, public ::testing::WithParamInterface<DupCase> {};

// Copy-extent calls are accumulated and sent per MiB (OPDUP_MBYTES=1), the
// rest when the source is closed; a BackupExec target ("BEOST_" names) gets
// each call sent at once; busy answers are waited out in 5-second steps.
TEST_P(Duplication, RestoresIdenticalFromTheSecondAppliance) {
  const DupCase &c = GetParam();
  Pair p({"--busy-copies", std::to_string(c.busy)});
  Host h(kPaths[0], "OPDUP_MBYTES=1\nDEBUG_LEVEL=DEBUG\n");
  makeData(h.file("d"), c.bytes, static_cast<unsigned>(c.bytes));
  HostRun r = h.host(p.a, c.lib,
                     {"--log", "--buffer-kib", std::to_string(c.kib), "backup", server(p.a), "L1",
                      c.image, h.file("d"), "dup", server(p.a), server(p.b), "L1", c.image,
                      "restore", server(p.b), "L1", c.image, h.file("d.out"), "image-info",
                      server(p.b), "L1", c.image});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(sameFiles(h.file("d"), h.file("d.out")));
  EXPECT_TRUE(has(r, "bytes=" + std::to_string(c.bytes) + " complete=1")) << r.out;
  EXPECT_EQ(c.requests, count(r.out, "send OST_COPY_EXTENT")) << r.out;
  EXPECT_EQ(c.busy, count(r.out, "waiting for 5 seconds to retry")) << r.out;
}

const DupCase kDupCases[] = {
    // Three whole MiB, then the tail at close.
    {"ThreeMiBAndATailIn64KiBCalls", "img", 0, 64, 3 * kMiB + 12345, kBuilds[0], 4},
    // Each busy answer is asked again.
    {"AfterTwoBusyAnswers", "img", 2, 1024, kMiB + 1, kBuilds[1], 2 + 2},
    // One request per call of 256 KiB.
    {"BackupExecTargetGetsEachCallAtOnce", "BEOST_img", 0, 256, 2 * kMiB + 100, kBuilds[0], 9},
};

INSTANTIATE_TEST_SUITE_P(Cases, Duplication, ::testing::ValuesIn(kDupCases),
                         [](const ::testing::TestParamInfo<DupCase> &i) {
                           return std::string(i.param.name);
                         });

// A copy the source appliance does not make (busy past OPDUP_TIMEOUT, or
// no peer to copy to) fails with the appliance's status, and the copy,
// closed first and complete as far as the host knew, is not left complete.
TEST_F(CopyRoad, ACopyThatFailsLeavesNoCompleteImage) {
  struct Case {
    const char *name;
    std::vector<std::string> sourceArgs;
    const char *result;
  };
  const Case cases[] = {
      {"busy past the timeout",
       {"--peer", secondAddress(), "--busy-copies", "1000"},
       "dup: 2060017"},
      {"no peer", {}, "dup: 2060016"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    appliance_proc b({"--lsu", "L1"}, "", secondAddress());
    appliance_proc a(plus({"--lsu", "L1"}, c.sourceArgs));
    Host h(kPaths[0], "OPDUP_TIMEOUT=3\n");
    makeData(h.file("d"), 70000, 3);
    HostRun r = h.host(a, kBuilds[0], {"backup", server(a), "L1", "img", h.file("d")});
    ASSERT_EQ(0, r.status) << r.out;
    r = h.host(a, kBuilds[0], {"dup", server(a), server(b), "L1", "img"});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r, c.result)) << r.out;
    r = h.host(a, kBuilds[0], {"image-info", server(b), "L1", "img"});
    EXPECT_TRUE(has(r, "complete=0")) << r.out;
  }
}

TEST_F(CopyRoad, AsynchronousCopyIsWaitedForOrCancelled) {
  // Slow enough (50 ms a MiB) to be caught running.
  Pair p({"--copy-delay-ms", "50"});
  Host h(kPaths[0]);
  makeData(h.file("a"), 5 * kMiB + 7, 1);
  HostRun r = h.host(p.a, kBuilds[0],
                     {"backup", server(p.a), "L1", "a", h.file("a"), "backup", server(p.a), "L1",
                      "b", h.file("a")});
  ASSERT_EQ(0, r.status) << r.out;

  r = h.host(p.a, kBuilds[0],
             {"async-copy", server(p.a), server(p.b), "L1", "a", "wait", "image-info",
              server(p.b), "L1", "a", "restore", server(p.b), "L1", "a", h.file("a.out")});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(has(r, "wait: 0 (OK) bytes=" + std::to_string(5 * kMiB + 7))) << r.out;
  EXPECT_TRUE(has(r, "wait: copying bytes=")) << r.out;
  EXPECT_TRUE(has(r, "complete=1")) << r.out;
  EXPECT_TRUE(sameFiles(h.file("a"), h.file("a.out")));

  // A second copy of the same name finds it there and fails; B's copy stays.
  r = h.host(p.a, kBuilds[1], {"async-copy", server(p.a), server(p.b), "L1", "a", "wait"});
  EXPECT_TRUE(has(r, "wait: 2060006")) << r.out;
  r = h.host(p.a, kBuilds[1], {"image-info", server(p.b), "L1", "a"});
  EXPECT_TRUE(has(r, "complete=1")) << r.out;

  r = h.host(p.a, kBuilds[1], {"async-copy", server(p.a), server(p.b), "L1", "b", "cancel"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(has(r, "cancel: 0 (OK)")) << r.out;
  r = h.host(p.a, kBuilds[1], {"images", server(p.b), "L1", "image-info", server(p.b), "L1", "b"});
  EXPECT_FALSE(has(r, "image: b ")) << r.out;
  EXPECT_FALSE(has(r, "complete=1")) << r.out;

  // Wait and cancel without a copy under way are refused.
  r = h.host(p.a, kBuilds[0], {"wait"});
  EXPECT_TRUE(has(r, "wait: 2060001")) << r.out;
}

struct SynthCase {
  const char *name;
  PathCase path;
  int kib;
};

// A new image of: a run of A, new bytes, a run of B walked in host-buffer
// pieces, the start of A, and more new bytes; the appliance includes the
// ranges and the host writes the rest.
TEST_F(CopyRoad, SyntheticImageRestoresAsTheBytesAssembledHere) {
  const SynthCase cases[] = {
      {"data mover, 64 KiB includes", kPaths[0], 64},
      {"NAS share, 1 MiB includes", kPaths[2], 1024},
  };
  for (const SynthCase &c : cases) {
    SCOPED_TRACE(c.name);
    appliance_proc app({"--lsu", "L1"});
    Host h(c.path, "DEBUG_LEVEL=DEBUG\n");
    makeData(h.file("A"), kMiB + 333, 1);
    makeData(h.file("B"), 700001, 2);
    makeData(h.file("n1"), 4097, 3);
    makeData(h.file("n2"), 100, 4);
    std::string pieces = "A:1000:600000,file=" + h.file("n1") + ",B:12345:650000,A:0:7,file=" +
                         h.file("n2") + ",B:0:1";
    HostRun r = h.host(app, kBuilds[0],
                       {"--log", "--buffer-kib", std::to_string(c.kib), "backup", server(app),
                        "L1", "A", h.file("A"), "backup", server(app), "L1", "B", h.file("B"),
                        "synth", server(app), "L1", "S", pieces, "restore", server(app), "L1", "S",
                        h.file("S.out"), "image-info", server(app), "L1", "S"});
    ASSERT_EQ(0, r.status) << r.out;
    std::string a = sandbox::readFile(h.file("A")), b = sandbox::readFile(h.file("B"));
    std::string n1 = sandbox::readFile(h.file("n1")), n2 = sandbox::readFile(h.file("n2"));
    std::string want = a.substr(1000, 600000) + n1 + b.substr(12345, 650000) + a.substr(0, 7) +
                       n2 + b.substr(0, 1);
    EXPECT_TRUE(want == sandbox::readFile(h.file("S.out"))) << "restored synthetic image differs";
    EXPECT_TRUE(has(r, "included=1250008 written=4197")) << r.out;
    // One request per run: ended by a write, by another source, and by the close.
    EXPECT_EQ(4, count(r.out, "calling opsynth_include_in_image_req_send")) << r.out;
    EXPECT_TRUE(has(r, "bytes=" + std::to_string(want.size()) + " complete=1")) << r.out;
  }
}

// A range past the end of its source is refused before anything is sent,
// and the new image is not complete.
TEST_F(CopyRoad, ASyntheticRangeBeyondItsSourceIsRefused) {
  appliance_proc app({"--lsu", "L1"});
  Host h(kPaths[0]);
  makeData(h.file("A"), 5000, 1);
  HostRun r = h.host(app, kBuilds[1],
                     {"backup", server(app), "L1", "A", h.file("A"), "synth", server(app), "L1",
                      "S", "A:0:100,A:4000:1001"});
  EXPECT_TRUE(has(r, "synth: 2060001")) << r.out;
  r = h.host(app, kBuilds[1], {"image-info", server(app), "L1", "S"});
  EXPECT_TRUE(has(r, "complete=0")) << r.out;
}

}  // namespace
