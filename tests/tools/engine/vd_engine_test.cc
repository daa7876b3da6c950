// vd-engine over a store made with the small settings: ls and stats of an
// empty store, init refusing a store that is there, and every command
// refusing a store this process holds open (another process, to the tool);
// ls of a stored BLOB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "tests/support/appliance_proc.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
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
  const std::string stats = tool("stats " + root, &ok);
  EXPECT_TRUE(ok) << stats;
  EXPECT_NE(stats.find(" BP_STAT_DISK "), std::string::npos) << stats;
  EXPECT_NE(stats.find("state 1 0\n"), std::string::npos) << stats;
  const std::string again = tool("init " + root, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(again.find("already exists"), std::string::npos) << again;
  const std::string usage = tool("frob " + root, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(usage.find("usage: vd-engine"), std::string::npos) << usage;

  bp_vuridodid_t *v = nullptr;
  e = bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  for (const char *command : {"ls ", "stats "}) {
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
