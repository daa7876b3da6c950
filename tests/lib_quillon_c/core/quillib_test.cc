// Library start and stop: the stage order, a failure injected at every stage
// undoing exactly the stages before it, the stop in reverse order, and the
// start-up parameters with their banner texts.
#include "lib_quillon_c/core/quillib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_huge_page.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/core/usebanks.h"
#include "lib_quillon_c/text/version.h"

namespace {

// Drives library start and stop through a stage hook that notes which stages were started and
// which were undone, and that can refuse one chosen stage. The hook and the tests share g_started,
// g_undone and g_fail_at, so the fixture resets them before a test and takes the hook away after
// it. Expected undo orders are kept in the library's own stage numbers and converted to the
// platform's numbering before they are compared. The last two tests run without the fixture and
// cover name lookup, version texts and the start-up parameters.
std::vector<int> g_started, g_undone;
// Stage, in this platform's numbering, that the hook refuses. Stages count from 1, so 0 refuses
// none.
int g_fail_at = 0;

// The stage is noted before it is compared with g_fail_at, so g_started includes the refused stage
// while g_undone must not.
bool hook(int stage, bool finalising) {
  if (finalising) {
    g_undone.push_back(stage);
    return true;
  }
  g_started.push_back(stage);
  return stage != g_fail_at;
}

class QuillibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_started.clear();
    g_undone.clear();
    g_fail_at = 0;
    quillib_set_stage_hook(hook);
  }
  void TearDown() override { quillib_set_stage_hook(nullptr); }
};

// The library's finalisers that run when the start fails at a stage (at
// QUILLIB_STAGE_ALL: the stop), newest first.
enum {
  B = QUILLIB_STAGE_BANKS,
  E = QUILLIB_STAGE_ERRSTACK,
  F = QUILLIB_STAGE_FILES,
  M = QUILLIB_STAGE_MUTEX,
  T = QUILLIB_STAGE_THREADS,
  C = QUILLIB_STAGE_COMPRESS_HEADER,
  P = QUILLIB_STAGE_FAILURE_POINTS,
  H = QUILLIB_STAGE_HUGE_POOL,
  S = QUILLIB_STAGE_SECURE_SOCKETS,
};
// The key is the failing stage. The object table, random and PCRE stages are keys but appear in no
// list, as they have nothing to undo; so a failure at PCRE and one at the failure points, the next
// entry, undo the same stages.
const std::map<int, std::vector<int>> kUndo = {
    {B, {}},
    {E, {B}},
    {F, {E, B}},
    {M, {F, E, B}},
    {QUILLIB_STAGE_OBJECT_TABLE, {M, F, E, B}},
    {T, {M, F, E, B}},
    {QUILLIB_STAGE_RANDOM, {T, M, F, E, B}},
    {C, {T, M, F, E, B}},
    {QUILLIB_STAGE_PCRE, {C, T, M, F, E, B}},
    {P, {C, T, M, F, E, B}},
    {H, {P, C, T, M, F, E, B}},
    {S, {H, P, C, T, M, F, E, B}},
    {QUILLIB_STAGE_ALL, {S, H, P, C, T, M, F, E, B}},
};

// The platform's own stages (Windows: Winsock) come before the library's
// and are undone after them, so every stop ends with them. Numbers as this
// platform gives them.
std::vector<int> undone_at(int failing) {
  // Library stage 0 maps to the count of platform stages in front, which is the offset between the
  // two numberings.
  int platform = quillib_stage_number(0);
  std::vector<int> order;
  // A failing platform stage means no library stage has run; the lookup would also throw, as kUndo
  // has no key of zero or below.
  if (failing > platform)
    for (int s : kUndo.at(failing - platform)) order.push_back(quillib_stage_number(s));
  // The failing stage itself is not undone, hence failing - 1. With two platform stages, a failure
  // at 2 gives just 1, and a failure at 5 gives the library's list followed by 2, 1.
  for (int p = std::min(failing - 1, platform); p >= 1; p--) order.push_back(p);
  return order;
}

// The loop stops at the huge pool because a refusal at the secure-socket stage does not make the
// start fail; the next test covers that one.
TEST_F(QuillibTest, FailureAtEachStageUndoesTheStagesBeforeIt) {
  core_capture capture;  // leak reports of the banks go to the capture
  for (int n = 1; n <= quillib_stage_number(QUILLIB_STAGE_HUGE_POOL); n++) {
    SCOPED_TRACE("failing stage " + std::to_string(n));
    // SetUp runs once for the whole test, so each round has to empty the records itself.
    g_started.clear();
    g_undone.clear();
    g_fail_at = n;
    EXPECT_FALSE(quillib_init());
    std::vector<int> order;
    for (int i = 1; i <= n; i++) order.push_back(i);
    EXPECT_EQ(g_started, order);
    EXPECT_EQ(g_undone, undone_at(n));
    // Nothing may stay initialised after a failed start, or the next round would be reported as a
    // double start.
    EXPECT_FALSE(usebanks_is_initialised());
    EXPECT_FALSE(mem_huge_page_is_initialised());
    EXPECT_EQ(rs_thread_package_count(), 0u);
  }
  EXPECT_TRUE(capture.asserts().empty());
}

TEST_F(QuillibTest, SecureSocketFailureIsNotSeenAndStopReverses) {
  core_capture capture;
  g_fail_at = quillib_stage_number(QUILLIB_STAGE_SECURE_SOCKETS);
  EXPECT_TRUE(quillib_init());
  EXPECT_TRUE(g_undone.empty());
  // Stages count from 1, so this size means that the refused stage was reached and was the last
  // one started.
  EXPECT_EQ(g_started.size(), size_t(quillib_stage_number(QUILLIB_STAGE_SECURE_SOCKETS)));
  EXPECT_TRUE(usebanks_is_initialised());
  EXPECT_TRUE(mem_huge_page_is_initialised());
  EXPECT_EQ(rs_thread_package_count(), 1u);
  EXPECT_FALSE(ot_is_empty());
  EXPECT_TRUE(quillib_finalise());
  // The expected list for a full stop begins with the secure sockets, although the hook refused
  // that stage in this run.
  EXPECT_EQ(g_undone, undone_at(quillib_stage_number(QUILLIB_STAGE_ALL)));
  EXPECT_FALSE(usebanks_is_initialised());
  EXPECT_EQ(rs_thread_package_count(), 0u);
  EXPECT_FALSE(ot_is_empty());  // the stop does not clear the table
}

TEST_F(QuillibTest, StartSetsUpSecureSocketsAndStopRemovesThem) {
  core_capture capture;
  for (int round = 0; round < 2; round++) {  // a second start after a stop is not a double start
    SCOPED_TRACE(round);
    // The mutex space pointer serves as the sign of set-up: null before the start, set while the
    // library runs, null again after the stop.
    EXPECT_EQ(rs_secure_socket_mutex_space(), nullptr);
    ASSERT_TRUE(quillib_init());
    EXPECT_NE(rs_secure_socket_mutex_space(), nullptr);
    EXPECT_TRUE(quillib_finalise());
    EXPECT_EQ(rs_secure_socket_mutex_space(), nullptr);
  }
  // A start that fails before the secure-socket stage never sets it up.
  g_fail_at = quillib_stage_number(QUILLIB_STAGE_HUGE_POOL);
  EXPECT_FALSE(quillib_init());
  EXPECT_EQ(rs_secure_socket_mutex_space(), nullptr);
  EXPECT_TRUE(capture.asserts().empty());
}

TEST_F(QuillibTest, RandomStageFailureLeavesTheTableFilled) {
  core_capture capture;
  // Emptying the table first proves that the entries found below come from this failed start. The
  // object-table stage runs before the random stage and has no undo step.
  ot_clear();
  g_fail_at = quillib_stage_number(QUILLIB_STAGE_RANDOM);
  EXPECT_FALSE(quillib_init());
  EXPECT_FALSE(ot_is_empty());
  EXPECT_NE(ot_find(OT_MAGIC_MUTEX_SPACE), -1);
}

TEST_F(QuillibTest, StartTwiceAssertsInTheBanks) {
  core_capture capture;
  ASSERT_TRUE(quillib_init());
  EXPECT_FALSE(quillib_init());
  EXPECT_TRUE(capture.asserted("This package is already initialised."));
  // Stops the library first, so that the partial stops below meet one that is no longer running.
  quillib_finalise();
  g_undone.clear();
  // Stage 1 has no earlier stage to undo, and 0 and 99 must likewise undo nothing.
  quillib_finalise_from(1);
  quillib_finalise_from(0);
  quillib_finalise_from(99);
  EXPECT_TRUE(g_undone.empty());
}

// Letter case does not matter in the lookup. "MRU", the empty string and null all give 3, so a
// caller cannot tell them apart by the result.
TEST(QuillibServicesTest, CacheAgingNamesAndVersion) {
  const struct {
    const char *name;
    int value;
  } cases[] = {{"LRU", 0}, {"lru", 0}, {"Lru", 0}, {"LFU", 1}, {"none", 2}, {"None", 2},
               {"MRU", 3}, {"", 3},    {nullptr, 3}};
  for (const auto &c : cases) EXPECT_EQ(cache_aging_from_name(c.name), c.value) << (c.name ? c.name : "null");
  EXPECT_STREQ(quillib_version(), "1.0");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the banner open.
  EXPECT_EQ(std::string(quillib_banner()).rfind("Quillib DLL V1.0", 0), 0u);
  EXPECT_TRUE(quillib_set_banks());
}

// Parameters are applied once per process, so one test covers them in order.
TEST(StartupParamsTest, AppliedOnceWithDefaultsAndBanner) {
  param_t bad;
  startup_params_init(&bad);
  // The init call filled in both magics; breaking just the second shows that the trailing one is
  // checked too.
  bad.magic2 = 0;
  bad.program_name = "Wrong";
  startup_params_set(&bad);  // a wrong magic changes nothing
  startup_params_set(nullptr);
  EXPECT_STREQ(startup_params_program_name(), "");
  EXPECT_STREQ(startup_params_role(), "server");

  param_t p;
  // A null pointer must be tolerated here.
  startup_params_init(nullptr);
  startup_params_init(&p);
  EXPECT_EQ(p.magic1, PARAM_MAGIC1);
  EXPECT_EQ(p.line_width, 2000u);
  EXPECT_EQ(p.numeric_setting, 10u);
  EXPECT_STREQ(p.product_file, "0quillon.bom");
  p.program_name = "Vuridodid";
  p.second_identifier = "Vuridodid";
  p.version = version_pack(0, 3, 9, 7);
  p.version_separator = '.';
  p.revision = "51088";
  p.release_date = datetime_pack(2024, 2, 5, 0, 0, 0);
  // Width 50 and setting 0 are out of range on purpose: they come back below as 80 and 10.
  p.line_width = 50;
  p.numeric_setting = 0;
  startup_params_set(&p);
  EXPECT_STREQ(startup_params_program_name(), "Vuridodid");
  EXPECT_STREQ(startup_params_second_identifier(), "Vuridodid");
  EXPECT_STREQ(startup_params_role(), "server");
  EXPECT_STREQ(startup_params_role_capitalised(), "Server");
  // The name in lower case, between a leading "0" and ".vxf".
  EXPECT_STREQ(startup_params_settings_file(), "0vuridodid.vxf");
  EXPECT_EQ(startup_params_line_width(), 80u);
  EXPECT_EQ(startup_params_numeric_setting(), 10u);
  // Applying the parameters also sets the identifier of the low-level log, which is why the test
  // resets it at the end.
  EXPECT_STREQ(low_log_identifier(), "Vuridodid");

  char version[VERSION_TEXT_SIZE], date[DATETIME_TEXT_SIZE];
  version_to_text(static_cast<uint32_t>(p.version), version);
  datetime_format_date(p.release_date, date);
  // Built with the library's own version and date formatters, so the checks below concern how the
  // banner is put together, not the date format.
  std::string text = std::string(version) + " (" + date + ") r51088";
  // The caller owns the returned rope and has to destroy it.
  rope_t *banner = startup_params_banner(false);
  EXPECT_EQ(std::string(rope_str(banner)), "Vuridodid " + text);
  rope_destroy(banner);
  banner = startup_params_banner(true);
  std::string first = "Vuridodid " + text;
  // The underline is as long as the first line, and no newline follows it.
  EXPECT_EQ(std::string(rope_str(banner)), first + "\n" + std::string(first.size(), '-'));
  rope_destroy(banner);

  param_t later;
  startup_params_init(&later);
  later.program_name = "Later";
  // Neither this width nor the new name may take effect, although the magics are valid.
  later.line_width = 100000;
  startup_params_set(&later);  // the first application holds
  EXPECT_STREQ(startup_params_program_name(), "Vuridodid");
  EXPECT_EQ(startup_params_line_width(), 80u);
  startup_params_finalise(&later);
  EXPECT_EQ(later.magic1, PARAM_MAGIC1_FREED);
  EXPECT_EQ(later.magic2, PARAM_MAGIC2_FREED);
  low_log_set_identifier(nullptr);
}

}  // namespace
