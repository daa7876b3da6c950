// Huge pool: frames taken per request, the one-time notice for a request
// larger than the pool, the aligned fallback, and the pool turning itself
// off when its region cannot be had.  A stand-in region source lets the
// frame rules run on machines without huge pages.
#include "lib_quillon_c/core/huge_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_huge_page.h"
#include "lib_quillon_c/support/logs_test_util.h"

namespace {

const uint64_t MiB = 1024 * 1024;

int g_regions = 0;
void *test_region_alloc(uint64_t bytes) {
  void *p = nullptr;
  if (posix_memalign(&p, HUGE_POOL_FRAME_SIZE, bytes) != 0) return nullptr;
  ++g_regions;
  return p;
}
void test_region_free(void *p) {
  --g_regions;
  free(p);
}
void *no_region(uint64_t) { return nullptr; }

struct HugePool : testing::Test {
  void SetUp() override {
    mem_huge_page_init();
    ASSERT_TRUE(huge_pool_init());
  }
  void TearDown() override {
    huge_pool_finalise();
    huge_pool_set_region_functions(nullptr, nullptr);
    mem_huge_page_finalise();
  }
};

bool aligned_4k(const void *p) { return ((uintptr_t)p & 4095) == 0; }

TEST_F(HugePool, OffPoolUsesAlignedMemory) {
  EXPECT_EQ(huge_pool_alloc(1), nullptr);
  void *a = huge_pool_alloc_or_aligned(10000);
  void *b = huge_pool_try_alloc(3 * MiB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(aligned_4k(a));
  EXPECT_TRUE(aligned_4k(b));
  EXPECT_EQ(huge_pool_frames(), 0u);
  EXPECT_EQ(huge_pool_frames_used(), 0u);
  huge_pool_free(a);
  huge_pool_free(b);
  huge_pool_free(nullptr);
}

TEST_F(HugePool, FramesPerRequestAndOneNotice) {
  huge_pool_set_region_functions(test_region_alloc, test_region_free);
  es_free(huge_pool_set_size(4 * MiB));
  core_capture capture;
  void *one = huge_pool_alloc(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(g_regions, 1);
  EXPECT_EQ(huge_pool_frames(), 2u);
  EXPECT_EQ(huge_pool_frames_used(), 1u);
  EXPECT_EQ(huge_pool_frames_free(), 1u);
  EXPECT_TRUE(huge_pool_owns(one));
  EXPECT_EQ(huge_pool_alloc_size(one), 2 * MiB);
  EXPECT_EQ(huge_pool_alloc(2 * MiB + 1), nullptr);  // needs two frames, one is free
  huge_pool_free(one);
  EXPECT_EQ(huge_pool_frames_used(), 0u);
  void *two = huge_pool_alloc(2 * MiB + 1);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(huge_pool_frames_used(), 2u);
  EXPECT_EQ(huge_pool_alloc_size(two), 4 * MiB);
  // Full: the fallback serves, and hands the memory back to its own allocator.
  void *fallback = huge_pool_alloc_or_aligned(MiB);
  EXPECT_FALSE(huge_pool_owns(fallback));
  huge_pool_free(fallback);
  huge_pool_free(two);

  EXPECT_EQ(huge_pool_alloc(5 * MiB), nullptr);
  EXPECT_EQ(huge_pool_alloc(5 * MiB), nullptr);
  int notices = 0;
  for (auto &l : capture.lines())
    notices += l.line.find("Attempt to allocate size larger than huge page memory pool. Perhaps "
                           "more huge pages are needed? Current allocation: 4194304B, Requested "
                           "allocation: 5242880B.") != std::string::npos;
  EXPECT_EQ(notices, 1);
  void *big = huge_pool_try_alloc(5 * MiB);
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(huge_pool_owns(big));
  huge_pool_free(big);
  EXPECT_EQ(huge_pool_frames_used(), 0u);
}

TEST_F(HugePool, RegionFailureTurnsThePoolOff) {
  huge_pool_set_region_functions(no_region, test_region_free);
  es_free(huge_pool_set_size(4 * MiB));
  EXPECT_EQ(huge_pool_alloc(1), nullptr);
  huge_pool_set_region_functions(test_region_alloc, test_region_free);
  EXPECT_EQ(huge_pool_alloc(1), nullptr);  // off for good
  EXPECT_EQ(g_regions, 0);
  void *m = huge_pool_alloc_or_aligned(1);
  EXPECT_NE(m, nullptr);
  huge_pool_free(m);
}

TEST_F(HugePool, RealHugePagesOrFallback) {
  // With the machine's huge pages when it has them; the pool is off otherwise.
  es_free(huge_pool_set_size(4 * MiB));
  void *m = huge_pool_alloc_or_aligned(1);
  ASSERT_NE(m, nullptr);
  if (huge_pool_frames() > 0) {
    EXPECT_TRUE(huge_pool_owns(m));
    EXPECT_EQ(huge_pool_frames_used(), 1u);
  }
  huge_pool_free(m);
  EXPECT_EQ(huge_pool_frames_used(), 0u);
}

}  // namespace
