// Slabs: frame counts, runs, first-fit reuse, frees that must name the first
// frame of a run, iteration and the checks.
#include "lib_quillon_c/core/mem_slab.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"

namespace {

TEST(MemSlabTest, FramesAndRuns) {
  char region[1000];
  mem_slab_t *s = mem_slab_create(region, sizeof region, 300);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(mem_slab_frame_count(s), 3u);  // the last 100 bytes are never handed out
  char *two = static_cast<char *>(mem_slab_alloc_bytes(s, 301));
  EXPECT_EQ(two, region);
  EXPECT_EQ(mem_slab_alloc_size(s, two), 600u);
  EXPECT_EQ(mem_slab_allocated(s), 2u);
  EXPECT_EQ(mem_slab_alloc(s, 2), nullptr);  // only one frame left
  char *one = static_cast<char *>(mem_slab_alloc(s, 1));
  EXPECT_EQ(one, region + 600);
  EXPECT_EQ(mem_slab_free_frames(s), 0u);
  EXPECT_EQ(mem_slab_alloc(s, 1), nullptr);

  core_capture capture;
  mem_slab_free(s, two + 300);  // the middle of a run
  EXPECT_TRUE(capture.asserted("Frame not found."));
  capture.clear();
  mem_slab_free(s, region + 900);  // in the region, but in the unused remainder
  EXPECT_TRUE(capture.asserted("Frame not found."));
  capture.clear();
  mem_slab_free(s, region + sizeof region);
  EXPECT_TRUE(capture.asserted("Invalid slab frame:"));
  EXPECT_EQ(mem_slab_allocated(s), 3u);

  mem_slab_free(s, two);
  capture.clear();
  mem_slab_free(s, two);  // a second free
  EXPECT_TRUE(capture.asserted("Frame not found."));
  capture.clear();
  EXPECT_EQ(mem_slab_allocated(s), 1u);
  // The freed two frames serve a single-frame run, then the other.
  EXPECT_EQ(mem_slab_alloc(s, 1), region);
  EXPECT_EQ(mem_slab_alloc(s, 1), region + 300);
  // Freeing at the second frame finds the run that starts there, not the old one.
  mem_slab_free(s, region + 300);
  EXPECT_EQ(mem_slab_allocated(s), 2u);
  mem_slab_free(s, region);
  mem_slab_free(s, one);
  mem_slab_check(s, CHECK_DEEP);
  EXPECT_TRUE(capture.asserts().empty());
  block_t back = {};
  mem_slab_destroy(s, &back);
  EXPECT_EQ(back.address, region);
  EXPECT_EQ(back.length, sizeof region);
}

TEST(MemSlabTest, ManyCellsAndIteration) {
  std::vector<char> region(256 * 1000);
  mem_slab_t *s = mem_slab_create(region.data(), region.size(), 256);
  std::vector<void *> cells;
  for (int i = 0; i < 1000; i++) cells.push_back(mem_slab_alloc(s, 1));
  EXPECT_EQ(mem_slab_alloc(s, 1), nullptr);
  for (int i = 0; i < 1000; i += 2) mem_slab_free(s, cells[i]);
  std::set<void *> seen;
  for (void *f = mem_slab_next_frame(s, nullptr); f; f = mem_slab_next_frame(s, f)) seen.insert(f);
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(seen.count(cells[1]), 1u);
  EXPECT_EQ(seen.count(cells[0]), 0u);
  EXPECT_EQ(mem_slab_alloc(s, 2), nullptr);  // only single holes
  EXPECT_EQ(mem_slab_alloc(s, 1), cells[0]);  // first fit
  mem_slab_check(s, CHECK_MEDIUM);
  for (int i = 1; i < 1000; i += 2) mem_slab_free(s, cells[i]);
  mem_slab_free(s, cells[0]);
  EXPECT_TRUE(mem_slab_contains(s, region.data() + 1));
  EXPECT_FALSE(mem_slab_contains(s, region.data() + region.size()));
  mem_slab_destroy(s, nullptr);
}

TEST(MemSlabTest, CreateAndDestroyChecks) {
  core_capture capture;
  char region[64];
  EXPECT_EQ(mem_slab_create(region, sizeof region, 0), nullptr);
  EXPECT_TRUE(capture.asserted("Frame size 0."));
  EXPECT_EQ(mem_slab_create(region, sizeof region, 65), nullptr);
  EXPECT_TRUE(capture.asserted("Frame count invalid."));
  mem_slab_t *s = mem_slab_create(region, sizeof region, 8);
  mem_slab_alloc(s, 1);
  s->allocated = 5;  // corrupt the count
  mem_slab_check(s, CHECK_MEDIUM);
  EXPECT_TRUE(capture.asserted("Allocated frame count is wrong: 1 vs. 5."));
  s->allocated = 1;
  capture.clear();
  mem_slab_destroy(s, nullptr);
  EXPECT_TRUE(capture.asserted("Destroying slab with 1 allocated frame(s)."));
  mem_slab_check(nullptr, CHECK_QUICK);
  EXPECT_TRUE(capture.asserted("Is NULL."));
}

}  // namespace
