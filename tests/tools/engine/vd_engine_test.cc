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

TEST(VdEngine, ListsStatsAndRefuses) {
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/store/";
  bp_settings_t *s = bp_settings_create();
  ASSERT_EQ(bp_settings_apply_predefined("small", s), nullptr);
  error_stack_t *e = bp_engine_create(root.c_str(), s, nullptr);
  ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  bp_settings_destroy(s);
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
