// Memory-use banks: start and end, the limit and the reserve, the reclaim
// handler's log lines and reasons, the out-of-memory hook's schedule and the
// final report.
#include "lib_quillon_c/core/usebanks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// The allocator adds 16 bytes to a request, as 100000 becoming 100016 shows below. With a 64-bit
// size_t this value is 2^64 - 9, and adding 16 would wrap round to 7.
const size_t kHuge = ~static_cast<size_t>(0) - 8;  // overflows: the "machine" refuses

// Starts the package afresh for each test, with a 0-byte reserve and no limit. Tests that need the
// hook set it and then restart the package themselves.
class UsebanksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(usebanks_init(0, MEM_NO_LIMIT)); }
  void TearDown() override {
    // The limit and the environment belong to the whole process, so they are put back here and do
    // not reach the next test.
    usebanks_set_limit(MEM_NO_LIMIT);
    usebanks_finalise();
    unsetenv("BP_OOM_HOOK");
  }
};

TEST_F(UsebanksTest, StartState) {
  EXPECT_TRUE(usebanks_is_initialised());
  EXPECT_EQ(mem_root_bank(), mem_thin_base_bank());
  EXPECT_STREQ(mem_root_bank()->name, "Base");
  EXPECT_EQ(mem_root_bank()->reclaim_handler, usebanks_reclaim_handler);
  EXPECT_FALSE(usebanks_reserve_absent());  // a 0-byte reserve still is a block
  EXPECT_EQ(usebanks_get_limit(), MEM_NO_LIMIT);
  EXPECT_EQ(usebanks_last_status(), MEM_STATUS_OK);
  // Nothing has failed yet, so the reason is still the unknown one.
  EXPECT_STREQ(usebanks_oom_reason_text(),
               "The application ran into an unknown memory limit. Internal reference #7D4703D9.");
  EXPECT_EQ(usebanks_in_use(), mem_bank_in_use(mem_root_bank()));
  core_capture capture;
  // A second start without a finalise in between is reported.
  usebanks_init(0, MEM_NO_LIMIT);
  EXPECT_TRUE(capture.asserted("This package is already initialised."));
}

TEST_F(UsebanksTest, Reserve) {
  ASSERT_TRUE(usebanks_set_reserve(65536));
  uint64_t in_use = usebanks_in_use();
  EXPECT_TRUE(usebanks_set_reserve(65536));  // same size: the block stays
  EXPECT_EQ(usebanks_in_use(), in_use);
  EXPECT_TRUE(usebanks_set_reserve(1000));
  // The reserve is replaced by a smaller one, and use falls by exactly the difference, 64536
  // bytes; the allocator's own overhead cancels out.
  EXPECT_EQ(usebanks_in_use(), in_use - 65536 + 1000);
  usebanks_release_reserve();
  EXPECT_TRUE(usebanks_reserve_absent());
  // Allocating is allowed only while the reserve is absent, so the release above has to come first
  // and the repeated call below is an assertion.
  usebanks_allocate_reserve();
  EXPECT_FALSE(usebanks_reserve_absent());
  core_capture capture;
  usebanks_allocate_reserve();
  EXPECT_TRUE(capture.asserted("Reserve block is present."));
}

TEST_F(UsebanksTest, LimitIsSoft) {
  setenv("BP_OOM_HOOK", "true", 1);  // must not run for a self-imposed limit
  // The package is restarted after setenv so that its start already finds the hook in the
  // environment.
  usebanks_finalise();
  ASSERT_TRUE(usebanks_init(0, MEM_NO_LIMIT));
  // The limit leaves 4096 bytes of room, far less than the 100000 requested below, so the request
  // fails on the limit and not on the machine.
  usebanks_set_limit(usebanks_in_use() + 4096);
  EXPECT_EQ(usebanks_get_limit(), usebanks_in_use() + 4096);
  EXPECT_EQ(mem_thin_get_limit(), usebanks_get_limit());
  core_capture capture;
  EXPECT_EQ(mem_alloc(100000), nullptr);
  EXPECT_EQ(usebanks_last_status(), MEM_STATUS_LIMIT);
  // The failed size includes the allocator's 16 extra bytes, while the log line names the 100000
  // bytes the caller asked for.
  EXPECT_EQ(usebanks_failed_request(), 100016u);
  EXPECT_TRUE(capture.logged("W: Memory handler reclaiming memory. Reason: soft. Requested: 100000 bytes."));
  EXPECT_FALSE(capture.logged("OOM detected"));
  EXPECT_TRUE(capture.asserted("Out of memory.\nThe application ran into its self-imposed memory limit.\n"
                               "Bytes allocated (malloc)  = "));
  EXPECT_TRUE(capture.asserted("Bytes in failed request   = 100016.\n"));
  EXPECT_TRUE(usebanks_reserve_absent());  // given back for the report
}

TEST_F(UsebanksTest, HookRunsAtPowersOfTwo) {
  // mkdtemp replaces the X characters in place, so the name must be a writable array.
  char dir[] = "/tmp/usebanks_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/runs";
  // The hook appends one line per run, so the number of lines in the file is the number of runs.
  setenv("BP_OOM_HOOK", ("echo run >> " + out).c_str(), 1);
  usebanks_finalise();
  ASSERT_TRUE(usebanks_init(0, MEM_NO_LIMIT));
  core_capture capture;
  // Five failures give the counts 1 to 5. The hook runs at 1, 2 and 4 and is skipped at 3 and 5,
  // which makes three runs.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(mem_alloc(kHuge), nullptr);
  std::ifstream in(out);
  int runs = 0;
  for (std::string line; std::getline(in, line);) runs += line == "run";
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(capture.logged("Reason: hard."));
  EXPECT_TRUE(capture.logged("OOM detected for count 4: running \"echo run >> " + out + "\"."));
  EXPECT_FALSE(capture.logged("OOM detected for count 3"));
  EXPECT_TRUE(capture.logged("which exited with signal 0 and return code 0."));
  EXPECT_TRUE(capture.asserted("The machine ran out of memory. The application is within its memory budget."));
  // rmdir removes only an empty directory, so the file has to go first.
  unlink(out.c_str());
  rmdir(dir);
}

TEST_F(UsebanksTest, WithoutHookOnlyTheReclaimLine) {
  core_capture capture;
  EXPECT_EQ(mem_alloc(kHuge), nullptr);
  EXPECT_TRUE(capture.logged("Reason: hard."));
  EXPECT_FALSE(capture.logged("OOM detected"));
}

bool g_freed_something;
// True asks the allocator to try again. Only the first call after the flag is cleared says so; a
// callback that kept returning true without freeing anything would keep asking for retries.
bool reclaim_once() {
  bool first = !g_freed_something;
  g_freed_something = true;
  if (first) usebanks_set_limit(MEM_NO_LIMIT);  // "frees" memory: the retry succeeds
  return first;
}

TEST_F(UsebanksTest, ReclaimCallbackGetsAnotherAttempt) {
  g_freed_something = false;
  usebanks_set_reclaim_callback(reclaim_once);
  // With the limit at the present use, the next allocation is bound to fail at first.
  usebanks_set_limit(usebanks_in_use());
  core_capture capture;
  // The request fails on the limit, the callback lifts the limit and returns true, and the retry
  // succeeds. The final report is not reached, so no assertion is raised.
  void *p = mem_alloc(1000);
  EXPECT_NE(p, nullptr);
  EXPECT_TRUE(capture.asserts().empty());
  mem_free(p);
  // The callback is not reset by the fixture, so it is taken out here.
  usebanks_set_reclaim_callback(nullptr);
}

int g_final_called;
void final_callback() { ++g_final_called; }

TEST_F(UsebanksTest, FinalCallbackAndLevels) {
  core_capture capture;
  g_final_called = 0;
  // Takes the place of usebanks_out_of_memory, so that function's report does not appear and just
  // one assertion remains.
  usebanks_set_final_callback(final_callback);
  EXPECT_EQ(mem_alloc(kHuge), nullptr);
  EXPECT_EQ(g_final_called, 1);
  EXPECT_EQ(capture.asserts().size(), 1u);  // the allocator's own "Out of memory."
  // 7 is not a known level, so the handler asserts and declines. The sizes 1 and 17 follow the
  // allocator's pattern of a request and the request plus 16.
  EXPECT_FALSE(usebanks_reclaim_handler(7, mem_root_bank(), 1, 17));
  EXPECT_TRUE(capture.asserted("Switch defaulted."));
  // The static handler has nothing to give back: at the reclaim level it returns false, and only
  // the final level asserts.
  EXPECT_FALSE(usebanks_static_reclaim_handler(MEM_EMERGENCY_RECLAIM, mem_root_bank(), 1, 17));
  usebanks_static_reclaim_handler(MEM_EMERGENCY_FINAL, mem_root_bank(), 1, 17);
  EXPECT_TRUE(capture.asserted("Static heap memory is exhausted!"));
  usebanks_set_final_callback(usebanks_out_of_memory);
}

// Uses no fixture because the package must not be running. The TearDown of the tests above has
// already finalised it, so the finalise here is one too many.
TEST(UsebanksNotStartedTest, QueriesAssert) {
  core_capture capture;
  usebanks_finalise();
  EXPECT_TRUE(capture.asserted("Usebanks package is not initialized."));
  usebanks_set_reserve(10);
  EXPECT_TRUE(capture.asserted("Usebanks package is not initialised."));
  usebanks_reclaim_handler(MEM_EMERGENCY_RECLAIM, mem_root_bank(), 1, 17);
  EXPECT_TRUE(capture.asserted("Not init!"));
  // The amount of available memory can be asked for without starting the package.
  EXPECT_GT(ms_available_memory(), 0u);
}

}  // namespace
