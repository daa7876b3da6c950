// Huge-page memory: 2 MiB units, the limit and its one message, the aligned
// fallback, resizing, the leak report, and misuse. Parts that need real huge
// pages are skipped on a machine that has none free.
#include "lib_quillon_c/core/mem_huge_page.h"

#include <gtest/gtest.h>

#include <sys/shm.h>

#include <cstring>
#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_aligned.h"

namespace {

// Runs each test between an init and a finalise of the huge-page allocator, whose limit and
// counters are shared by all its calls. Tear-down asks first whether the allocator is still
// initialised, since the leak and misuse tests finalise it themselves. Where real huge pages are
// needed, a first trial allocation decides whether the test goes on or is skipped; the fallback
// test needs none, as it sets the limit to 0.
class MemHugePageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mem_huge_page_init()); }
  void TearDown() override {
    if (mem_huge_page_is_initialised()) mem_huge_page_finalise();
  }
  // Counts the matches instead of stopping at the first, because the limit message must appear
  // once and not merely appear.
  static int count_lines(const core_capture &c, const std::string &text) {
    int n = 0;
    for (const auto &l : c.lines())
      if (l.line.find(text) != std::string::npos) n++;
    return n;
  }
};

TEST_F(MemHugePageTest, RoundsToWholeUnits) {
  EXPECT_EQ(mem_huge_page_round(1), MEM_HUGE_PAGE_SIZE);
  EXPECT_EQ(mem_huge_page_round(MEM_HUGE_PAGE_SIZE), MEM_HUGE_PAGE_SIZE);
  // One byte over a unit costs a whole second unit: 2 MiB + 1 becomes 4 MiB.
  EXPECT_EQ(mem_huge_page_round(MEM_HUGE_PAGE_SIZE + 1), 2 * MEM_HUGE_PAGE_SIZE);
}

TEST_F(MemHugePageTest, FallbackWhenTheLimitAllowsNothing) {
  core_capture capture;
  // Null means that the limit was accepted; a refusal returns an error stack, which the caller has
  // to free.
  ASSERT_EQ(mem_huge_page_set_limit(0), nullptr);
  EXPECT_EQ(mem_huge_page_alloc_try(10), nullptr);
  char *p = static_cast<char *>(mem_huge_page_alloc_or_aligned(5000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  EXPECT_FALSE(mem_huge_page_is_huge(p));
  EXPECT_EQ(mem_huge_page_size(p), 5000u);
  EXPECT_EQ(mem_huge_page_requested(), 5000u);
  // Fallback memory counts as requested but not as allocated, which covers huge pages alone.
  EXPECT_EQ(mem_huge_page_allocated(), 0u);
  EXPECT_EQ(count_lines(capture, "Huge page memory limit reached."), 1);  // once per setting
  memset(p, 1, 5000);
  mem_huge_page_free(p);
  EXPECT_EQ(mem_huge_page_requested(), 0u);
  // Without the _try suffix, a failure is reported through an assert as well.
  mem_huge_page_alloc(10);
  EXPECT_TRUE(capture.asserted("Can't allocate huge page memory of size 10."));
  EXPECT_FALSE(mem_huge_page_realloc_try(reinterpret_cast<void **>(&p), 10));
}

TEST_F(MemHugePageTest, LimitCountsRoundedBlocks) {
  core_capture capture;
  void *a = mem_huge_page_alloc_try(1);
  if (a == nullptr) GTEST_SKIP() << "no free huge pages on this machine";
  EXPECT_TRUE(mem_huge_page_is_huge(a));
  EXPECT_EQ(mem_huge_page_allocated(), MEM_HUGE_PAGE_SIZE);
  EXPECT_EQ(mem_huge_page_requested(), 1u);
  EXPECT_EQ(mem_huge_page_size(a), 1u);
  // The limit is charged in whole units, so two blocks of 1 byte each use up all 4 MiB of it.
  ASSERT_EQ(mem_huge_page_set_limit(2 * MEM_HUGE_PAGE_SIZE), nullptr);
  void *b = mem_huge_page_alloc_try(1);
  if (b == nullptr) {
    // GTEST_SKIP leaves the test at once, so a has to be freed first or tear-down would find it
    // still allocated.
    mem_huge_page_free(a);
    GTEST_SKIP() << "only one free huge page";
  }
  static_cast<char *>(b)[MEM_HUGE_PAGE_SIZE - 1] = 7;  // the whole unit is usable
  void *c = mem_huge_page_alloc_or_aligned(1);  // the third goes to the fallback
  EXPECT_FALSE(mem_huge_page_is_huge(c));
  EXPECT_EQ(mem_huge_page_alloc_try(1), nullptr);
  EXPECT_EQ(count_lines(capture, "Huge page memory limit reached."), 1);
  // Three blocks of 1 byte each: the two huge ones and the fallback one.
  EXPECT_EQ(mem_huge_page_requested(), 3u);

  // Two units are in use, so a limit of one can't be honoured and is refused.
  error_stack_t *e = mem_huge_page_set_limit(MEM_HUGE_PAGE_SIZE);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "Huge page memory limit too low.");
  EXPECT_EQ(es_get_code(e), -1);
  es_free(e);
  EXPECT_EQ(mem_huge_page_alloc_try(1), nullptr);  // the old limit still holds

  // Resizing the fallback block moves it to huge pages once there is room.
  mem_huge_page_free(b);
  memcpy(c, "x", 1);
  mem_huge_page_realloc(&c, 100);
  EXPECT_TRUE(mem_huge_page_is_huge(c));
  EXPECT_EQ(static_cast<char *>(c)[0], 'x');
  // The 1 byte of a plus the 100 of the resized c; the unit that c moved into is the one b gave
  // back.
  EXPECT_EQ(mem_huge_page_requested(), 101u);
  mem_huge_page_free(c);
  mem_huge_page_free(a);
  EXPECT_EQ(mem_huge_page_allocated(), 0u);
  EXPECT_EQ(mem_huge_page_requested(), 0u);
}

TEST_F(MemHugePageTest, FinaliseReportsLeaks) {
  void *a = mem_huge_page_alloc_try(12345);
  if (a == nullptr) GTEST_SKIP() << "no free huge pages on this machine";
  core_capture capture;
  mem_huge_page_finalise();
  EXPECT_TRUE(capture.logged("A HUGE PAGE LEAK HAS OCCURRED"));
  EXPECT_TRUE(capture.logged("length 12345"));
  // The allocator has been shut down and can no longer free the block, so the test detaches the
  // shared memory segment itself.
  shmdt(a);
}

TEST_F(MemHugePageTest, Misuse) {
  core_capture capture;
  EXPECT_EQ(mem_huge_page_alloc_try(0), nullptr);
  EXPECT_TRUE(capture.asserted("Can't allocate 0 bytes."));
  mem_huge_page_finalise();
  capture.clear();
  // Even reading a counter is allowed only between init and finalise.
  mem_huge_page_allocated();
  EXPECT_TRUE(capture.asserted("Not initialised."));
}

}  // namespace
