// vd-engine over a store made with the small settings: ls and stats of an
// empty store, init refusing a store that is there and a folder of other
// files, and every command refusing a store this process holds open
// (another process, to the tool);
// ls of a stored BLOB.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "tests/support/appliance_proc.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/engine/open/engine_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string tool(const std::string &args, bool *ok) {
  return bp_test_run(orvik_test::build_dir() + "/tools/engine/vd-engine " + args + " 2>&1", ok);
}

// A new store under root on the small settings.
void create_small(const std::string &root) {
  bp_settings_t *s = bp_settings_create();
  ASSERT_EQ(bp_settings_apply_predefined("small", s), nullptr);
  error_stack_t *e = bp_engine_create(root.c_str(), s, nullptr);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  bp_settings_destroy(s);
}

TEST(VdEngine, ListsStatsAndRefuses) {
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/store/";
  error_stack_t *e = nullptr;
  ASSERT_NO_FATAL_FAILURE(create_small(root));
  bool ok = false;
  EXPECT_EQ(tool("ls " + root, &ok), "");
  EXPECT_TRUE(ok);
  const std::string stats = tool("stats " + root + " --all", &ok);
  EXPECT_TRUE(ok) << stats;
  EXPECT_NE(stats.find(" BP_STAT_DISK "), std::string::npos) << stats;
  EXPECT_NE(stats.find("state 1 0\n"), std::string::npos) << stats;
  const std::string again = tool("init " + root, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(again.find("already exists"), std::string::npos) << again;
  // Nor is one made among other files.
  const std::string other = dir.path() + "/other/";
  ASSERT_EQ(0, mkdir(other.c_str(), 0755));
  std::ofstream(other + "notes.txt") << "not a store\n";
  const std::string among = tool("init " + other, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(among.find("holds files but no store"), std::string::npos) << among;
  EXPECT_FALSE(std::ifstream(other + "admin/settings.dat").good()) << "a store was made among them";
  const std::string usage = tool("frob " + root, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(usage.find("usage: vd-engine"), std::string::npos) << usage;

  bp_vuridodid_t *v = nullptr;
  e = bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  for (const char *command : {"ls ", "stats ", "verify ", "repair ", "compact "}) {
    const std::string held = tool(command + root, &ok);
    EXPECT_FALSE(ok) << command;
    EXPECT_NE(held.find("currently opened by a process"), std::string::npos) << held;
  }
  e = bp_vuridodid_close(v, true, nullptr);
  EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  EXPECT_EQ(tool("ls " + root, &ok), "");
  EXPECT_TRUE(ok);

  // A stored BLOB is listed by its tag in hexadecimal, length and references.
  void *store = nullptr;
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  e = ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  bp_settings_t *got = bp_settings_create();
  ops->get_settings(store, got);
  const std::vector<uint8_t> tag(bp_settings_get_tag_width(got), 0xA5);
  bp_settings_destroy(got);
  const uint64_t length = store_pieces(store, tag, {std::string(6000, 'x'), std::string(7000, 'y')}, true);
  e = ops->close(nullptr, store, true);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  std::string hex;
  for (size_t i = 0; i < tag.size(); i++) hex += "a5";
  EXPECT_EQ(tool("ls " + root, &ok), hex + " " + std::to_string(length) + " refs=2\n");
  EXPECT_TRUE(ok);
}

}  // namespace

namespace {

// put and get on a stopped store: files and standard input in, files and
// standard output out, byte for byte (cmp); the same bytes twice are one
// BLOB of two references; an unknown tag, a tag of another width or of no
// hexadecimal fail; a store this process holds is refused.
TEST(VdEngine, PutAndGet) {
  if (bp_engine_store_ops()->streams == nullptr) GTEST_SKIP() << "the engine's seam table has no streams";
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/store/";
  error_stack_t *e = nullptr;
  ASSERT_NO_FATAL_FAILURE(create_small(root));
  bool ok = false;
  const std::string in = dir.file("in"), out = dir.file("out");
  ASSERT_TRUE(bp_test_run("head -c 3000001 /dev/urandom > " + in, &ok).empty() && ok);
  const std::string put = tool("put " + root + " " + in, &ok);
  ASSERT_TRUE(ok) << put;
  const std::string tag = put.substr(0, put.find(' '));
  EXPECT_EQ(put, tag + " 3000001\n");
  EXPECT_EQ(tool("get " + root + " " + tag + " " + out, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(bp_test_run("cmp " + in + " " + out, &ok), "");
  EXPECT_TRUE(ok);
  // Standard input in and standard output out.
  EXPECT_EQ(tool("put " + root + " - < " + in, &ok), put);
  EXPECT_TRUE(ok);
  EXPECT_EQ(bp_test_run(orvik_test::build_dir() + "/tools/engine/vd-engine get " + root + " " + tag + " | cmp - " + in,
                        &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(tool("ls " + root, &ok), tag + " 3000001 refs=2\n");
  // An empty file is a BLOB too.
  ASSERT_TRUE(bp_test_run(": > " + in, &ok).empty() && ok);
  const std::string empty = tool("put " + root + " " + in, &ok);
  EXPECT_TRUE(ok) << empty;
  EXPECT_EQ(tool("get " + root + " " + empty.substr(0, empty.find(' ')) + " -", &ok), "");
  EXPECT_TRUE(ok);

  std::string other = tag;
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    std::string args, says;
  } cases[] = {
      {"get " + root + " " + other + " " + out, "not"},
      {"get " + root + " " + tag.substr(2) + " " + out, "this store's tags have"},
      {"get " + root + " xyz " + out, "not a tag in hexadecimal"},
      {"put " + root + " " + dir.file("absent"), "absent"},
  };
  for (const Case &c : cases) {
    const std::string said = tool(c.args, &ok);
    EXPECT_FALSE(ok) << c.args;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.args << ": " << said;
  }
  bp_vuridodid_t *v = nullptr;
  e = bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  for (const std::string &args : {"put " + root + " " + in, "get " + root + " " + tag + " " + out}) {
    const std::string held = tool(args, &ok);
    EXPECT_FALSE(ok) << args;
    EXPECT_NE(held.find("currently opened by a process"), std::string::npos) << held;
  }
  EXPECT_EQ(bp_vuridodid_close(v, true, nullptr), nullptr);
}

}  // namespace

namespace {

// Every verb on a store and files named relative to the working folder, as
// an operator types them.
TEST(VdEngine, TakesRelativePathsInEveryVerb) {
  if (bp_engine_store_ops()->streams == nullptr) GTEST_SKIP() << "the engine's seam table has no streams";
  bp_scratch_dir dir;
  bool ok = false;
  const std::string in = dir.path() + "/in", bin = orvik_test::build_dir() + "/tools/engine/vd-engine";
  ASSERT_TRUE(bp_test_run("head -c 70000 /dev/urandom > " + in, &ok).empty() && ok);
  auto here = [&](const std::string &args) {
    return bp_test_run("cd " + dir.path() + " && " + bin + " " + args + " 2>&1", &ok);
  };
  EXPECT_EQ(here("init st"), "");
  EXPECT_TRUE(ok);
  const std::string put = here("put st in");
  ASSERT_TRUE(ok) << put;
  const std::string tag = put.substr(0, put.find(' '));
  for (const std::string &args : std::vector<std::string>{"ls st", "ls ./st/", "stats st", "get st " + tag + " out"}) {
    const std::string said = here(args);
    EXPECT_TRUE(ok) << args << ": " << said;
    EXPECT_EQ(said.find("must start with"), std::string::npos) << args << ": " << said;
  }
  EXPECT_EQ(bp_test_run("cmp " + in + " " + dir.path() + "/out", &ok), "");
  EXPECT_TRUE(ok);
}

}  // namespace

namespace {

// The upkeep verbs on small stores of real BLOBs, each damage made to a
// copy of one clean store: what each verb prints and its exit status.
class VdEngineUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bp_engine_store_ops()->streams == nullptr) GTEST_SKIP() << "the engine's seam table has no streams";
    ASSERT_NO_FATAL_FAILURE(create_small(clean));
    bool ok = false;
    for (int i = 0; i < 4; i++) {
      const std::string file = dir.file("in" + std::to_string(i));
      ASSERT_TRUE(bp_test_run("head -c 400000 /dev/urandom > " + file, &ok).empty() && ok);
      const std::string put = tool("put " + clean + " " + file, &ok);
      ASSERT_TRUE(ok) << put;
      tags.push_back(put.substr(0, put.find(' ')));
    }
  }
  // A copy of the clean store with damage (a shell command run in it).
  std::string damaged(const std::string &name, const std::string &damage) {
    const std::string root = dir.path() + "/" + name + "/";
    bool ok = false;
    bp_test_run("cp -a " + clean + " " + root + " && cd " + root + " && " + damage, &ok);
    EXPECT_TRUE(ok) << damage;
    return root;
  }
  // What the tool printed, and its exit status.
  std::string run(const std::string &args, int *status) {
    bool ok = false;
    std::string out = tool(args + "; echo \"rc=$?\"", &ok);
    const size_t at = out.rfind("rc=");
    *status = at == std::string::npos ? -1 : atoi(out.c_str() + at + 3);
    return out.substr(0, at);
  }
  bool names_a_tag(const std::string &out) {
    for (std::string tag : tags) {
      for (char &c : tag) c = static_cast<char>(toupper(c));
      if (out.find(tag) != std::string::npos) return true;
    }
    return false;
  }

  bp_scratch_dir dir;
  const std::string clean = dir.path() + "/clean/";
  std::vector<std::string> tags;
};

TEST_F(VdEngineUpkeep, ACleanStoreVerifiesAtEveryDepthAndSaysWhatItHolds) {
  int status = -1;
  for (const char *form : {"", " --read-data", " --depth index", " --depth full", " --actions 0x402"}) {
    const std::string out = run("verify " + clean + form, &status);
    EXPECT_EQ(status, 0) << form << ": " << out;
    EXPECT_NE(out.find("4 BLOBs checked, 0 damaged, 0 other findings, 0 mended"), std::string::npos) << form << ": " << out;
  }
  for (const char *refused : {" --depth deep", " --actions 0x8000", " --actions 16384", " --read-data --x"}) {
    const std::string out = run("verify " + clean + refused, &status);
    EXPECT_NE(status, 0) << refused << ": " << out;
  }
  const std::string stats = run("stats " + clean, &status);
  EXPECT_EQ(status, 0) << stats;
  for (const char *line : {"stored bytes   1.5 MiB (1600000 B) in 4 BLOBs (4 references)", "unique bytes", "ratio",
                           "clusters", "index          mode ", "disk"})
    EXPECT_NE(stats.find(line), std::string::npos) << line << " in " << stats;
  const std::string repaired = run("repair " + clean, &status);
  EXPECT_EQ(status, 0) << repaired;
  EXPECT_NE(repaired.find("4 BLOBs, 0 mends, 0 losses"), std::string::npos) << repaired;
}

// What a recovering open found and mended is shown before the verb's own
// answer: a store whose last run stopped without closing says so once,
// and the clean open after its recovery has nothing to say.
TEST_F(VdEngineUpkeep, WhatTheOpenFoundIsShown) {
  const std::string stopped = damaged("stopped", ": > admin/file_lock.txt");
  int status = -1;
  const std::string out = run("verify " + stopped + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("vd-engine: at open: The Vuridodid was uncleanly shut down."), std::string::npos) << out;
  EXPECT_NE(out.find("4 BLOBs checked, 0 damaged, 0 other findings, 0 mended"), std::string::npos) << out;
  const std::string again = run("verify " + stopped + " 2>&1", &status);
  EXPECT_EQ(status, 0) << again;
  EXPECT_EQ(again.find("at open"), std::string::npos) << again;
}

// A damaged cluster body is found only by the verify that reads every
// blocklet; a damaged BLOB record by the quick one too: its sub-tree is
// rebuilt at once (at the open, or by the BLOB tree check when the open
// did not meet it) and the verify names what the rebuild lost. Repair says
// what it mended and what is lost.
TEST_F(VdEngineUpkeep, DamageIsNamedAndRepairSaysWhatItMendedAndLost) {
  const struct {
    const char *what, *damage, *verify, *says, *repair_says;
  } cases[] = {
      {"a cluster body", "f=$(find clusters/cluster_bodies -name '*.dat' | sort | head -1) && "
                         "printf XXXXXXXX | dd of=$f bs=1 seek=20000 conv=notrunc 2>/dev/null",
       " --read-data", "contains corrupt data.", "lost: BLOB "},
      {"a BLOB record", "f=blobs/00000000/blob_data.dat && "
                        "dd if=/dev/zero of=$f bs=1 seek=$(( $(stat -c %s $f) / 2 )) count=8192 conv=notrunc 2>/dev/null",
       "", " BLOB sub-tree", "mended: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    const std::string verified = damaged("v", c.damage), repaired = damaged("r", c.damage);
    const std::string out = run("verify " + verified + c.verify, &status);
    EXPECT_EQ(status, 3) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_TRUE(names_a_tag(out)) << out;
    // Repair on a copy no verify has touched, then on the verified one.
    for (const std::string &root : {repaired, verified}) {
      const std::string mended = run("repair " + root, &status);
      EXPECT_NE(mended.find(c.repair_says), std::string::npos) << root << ": " << mended;
      EXPECT_NE(mended.find("repair " + root), std::string::npos) << mended;
    }
    const std::string lost = run("repair " + repaired, &status);
    EXPECT_NE(lost.find("losses"), std::string::npos) << lost;
    bool ok = false;
    bp_test_run("rm -rf " + verified + " " + repaired, &ok);
  }
}

// A BLOB index file that is gone or damaged takes its sub-tree out of
// service until it is rebuilt from its records. An open that finds it gone
// waits for that, so the first answer already names every BLOB instead of
// "temporarily unavailable"; damage that only the first query or read
// meets is rebuilt before that call answers, so no BLOB is called missing.
TEST_F(VdEngineUpkeep, ADamagedBlobIndexIsRebuiltBeforeTheAnswer) {
  const std::string gone = damaged("gone", "rm blobs/00000000/blob_index.dat");
  int status = -1;
  const std::string listed = run("ls " + gone, &status);
  EXPECT_EQ(status, 0) << listed;
  for (const std::string &tag : tags) EXPECT_NE(listed.find(tag), std::string::npos) << tag << " in " << listed;
  const std::string cut = "truncate -s 5000 blobs/00000000/blob_index.dat";
  const std::string queried = damaged("queried", cut), read = damaged("read", cut);
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *store = nullptr;
  ASSERT_EQ(ops->open(nullptr, queried.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store), nullptr);
  for (const std::string &hex : tags) {
    std::vector<uint8_t> tag(hex.size() / 2);
    ASSERT_EQ(misc_hex_to_bytes(hex.data(), hex.size(), tag.data(), tag.size()), nullptr) << hex;
    bool exists = false;
    uint64_t length = 0;
    error_stack_t *e = ops->query_blob_length(store, tag.data(), static_cast<uint32_t>(tag.size()), &exists, &length);
    EXPECT_EQ(e, nullptr) << hex << ": " << (e != nullptr ? es_text(e, ES_LAYOUT_LINE) : "");
    es_free(e);
    EXPECT_TRUE(exists) << hex;
    EXPECT_EQ(length, 400000u) << hex;
  }
  EXPECT_EQ(ops->close(nullptr, store, true), nullptr);
  bool ok = false;
  const std::string out = dir.file("read-back");
  EXPECT_EQ(tool("get " + read + " " + tags[0] + " " + out, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(bp_test_run("cmp " + dir.file("in0") + " " + out, &ok), "");
  EXPECT_TRUE(ok);
}

// After a delete of a BLOB that shares its first half with another, the
// clusters the two shared hold dead blocklets: compaction gives their space
// back and the others read as before.
TEST_F(VdEngineUpkeep, CompactAfterADeleteGivesSpaceBack) {
  int status = -1;
  std::string out = run("compact " + clean, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("gave back 0 B;"), std::string::npos) << out;
  bool ok = false;
  const std::string half = dir.file("half");
  ASSERT_TRUE(bp_test_run("(head -c 200000 " + dir.file("in0") + "; head -c 200000 /dev/urandom) > " + half, &ok).empty() && ok);
  ASSERT_TRUE(ok);
  out = tool("put " + clean + " " + half, &ok);
  ASSERT_TRUE(ok) << out;
  const std::string half_tag = out.substr(0, out.find(' '));
  void *store = nullptr;
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  error_stack_t *e = ops->open(nullptr, clean.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  std::vector<uint8_t> tag;
  for (size_t i = 0; i < tags[0].size(); i += 2)
    tag.push_back(static_cast<uint8_t>(std::stoi(tags[0].substr(i, 2), nullptr, 16)));
  e = ops->admin->delete_blob(store, tag.data(), static_cast<uint32_t>(tag.size()), BP_LOCAL_DELETE_ALL);
  EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  ASSERT_EQ(ops->close(nullptr, store, true), nullptr);
  out = run("compact " + clean, &status);
  EXPECT_EQ(status, 0) << out;
  const size_t at = out.find("gave back ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.compare(at, 14, "gave back 0 B;"), 0) << out;
  const std::string verified = run("verify " + clean + " --read-data", &status);
  EXPECT_NE(verified.find("4 BLOBs checked, 0 damaged"), std::string::npos) << verified;
  EXPECT_EQ(status, 0) << verified;
  EXPECT_EQ(bp_test_run(orvik_test::build_dir() + "/tools/engine/vd-engine get " + clean + " " +
                            half_tag + " | cmp - " + half, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(bp_test_run(orvik_test::build_dir() + "/tools/engine/vd-engine get " + clean + " " + tags[1] + " | cmp - " +
                            dir.file("in1"),
                        &ok),
            "");
  EXPECT_TRUE(ok);
}

}  // namespace
