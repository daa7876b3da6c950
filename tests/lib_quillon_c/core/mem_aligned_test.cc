// Aligned memory: placement of the data and its prefix, every valid
// alignment, resizing that keeps or moves the data, and misuse.
#include "lib_quillon_c/core/mem_aligned.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Checks that aligned blocks start on the requested boundary with room for a prefix before them,
// and that their bytes all return to the root bank. One test runs the offset arithmetic alone on
// invented addresses; the others allocate, resize and free real blocks. Misuse is observed through
// core_capture, which records the asserts.
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

TEST(MemAlignedTest, EveryValidAlignment) {
  uint64_t start = mem_bank_in_use(mem_root_bank());
  for (uint64_t a = 2; a <= MEM_ALIGNED_MAX; a *= 2) {
    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(1000), uint64_t(5000)}) {
      char *p = static_cast<char *>(mem_aligned_alloc(size, a));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(addr(p) % a, 0u);
      EXPECT_EQ(mem_aligned_size(p), size);
      uint64_t footprint = mem_aligned_footprint(p);
      // The bounds allow for the data, the prefix and 32 bytes more, plus at most one alignment of
      // padding: 1000 bytes at alignment 64 may cost up to 64 bytes above the minimum.
      EXPECT_GE(footprint, size + MEM_ALIGNED_PREFIX + 32);
      EXPECT_LE(footprint, size + a + 32 + MEM_ALIGNED_PREFIX);
      memset(p, 0x5A, size);
      mem_aligned_free(p);
    }
  }
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), start);
  EXPECT_EQ(mem_aligned_usable_size(777, 64), 777u);
}

// The offset is the smallest one of at least 32 that makes start plus offset a multiple of the
// alignment. For 20480 + 40 and 64, an offset of 24 would already align but is too short for the
// prefix, so the next boundary gives 88.
TEST(MemAlignedTest, OffsetLeavesRoomForThePrefix) {
  const struct {
    uintptr_t start;
    uint64_t alignment, offset;
  } cases[] = {
      {4096 * 5, 4096, 4096},  // already aligned: a whole alignment in
      {4096 * 5, 16, 32},      // the prefix needs 32 bytes
      {4096 * 5 + 16, 16, 32},
      {4096 * 5 + 40, 64, 88},
      {4096 * 5 + 8, 4096, 4088},
      {3, 2, 33},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mem_aligned_offset_for(c.start, c.alignment), c.offset) << c.start << " " << c.alignment;
}

TEST(MemAlignedTest, ResizeKeepsTheData) {
  for (uint64_t a : {uint64_t(8), uint64_t(512), uint64_t(65536)}) {
    void *p = mem_aligned_alloc(100, a);
    for (int i = 0; i < 100; i++) static_cast<unsigned char *>(p)[i] = static_cast<unsigned char>(i);
    for (uint64_t size : {uint64_t(100000), uint64_t(50), uint64_t(3000000)}) {
      mem_aligned_realloc(&p, size);
      EXPECT_EQ(addr(p) % a, 0u);
      EXPECT_EQ(mem_aligned_size(p), size);
      // Only 50 bytes are compared, because the second resize cuts the block to 50 and anything
      // beyond is lost before it grows again.
      for (int i = 0; i < 50; i++) ASSERT_EQ(static_cast<unsigned char *>(p)[i], i);
    }
    EXPECT_TRUE(mem_aligned_realloc_try(&p, 10));
    EXPECT_EQ(mem_aligned_size(p), 10u);
    mem_aligned_free(p);
  }
}

TEST(MemAlignedTest, BadAlignmentsAndForeignBlocks) {
  core_capture capture;
  // 0 and 1 are below the smallest alignment, 3 and 48 are not powers of two, and 2097152 is a
  // power of two but too large.
  for (uint64_t a : {uint64_t(0), uint64_t(1), uint64_t(3), uint64_t(2097152), uint64_t(48)}) {
    capture.clear();
    EXPECT_EQ(mem_aligned_alloc_try(10, a), nullptr);
    EXPECT_TRUE(capture.asserted("Invalid alignment.")) << a;
  }
  // The block is zeroed, so no prefix can be found before plain + 64, and the bytes there still
  // belong to the test.
  char *plain = static_cast<char *>(mem_calloc(256));
  capture.clear();
  mem_aligned_free(plain + 64);
  EXPECT_TRUE(capture.asserted("Not an aligned memory block."));
  mem_free(plain);
}

}  // namespace
