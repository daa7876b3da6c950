// I/O statistics: the adders' counting rules, merge and reset; failure
// points never trigger.
#include "lib_quillon_c/io/iostat.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/core/failpoint.h"
#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// Lists the counters in one fixed order, on which the expected vectors below depend: for example
// index 1 is reads, index 5 resizes and index 13 unused bytes.
std::vector<uint64_t> counters(const io_stat_t *r) {
  return {iostat_get_opens(r),        iostat_get_reads(r),          iostat_get_read_bytes(r),
          iostat_get_seeks(r),        iostat_get_writes(r),         iostat_get_resize_count(r),
          iostat_get_write_bytes(r),  iostat_get_size_change(r),    iostat_get_alloc_bytes(r),
          iostat_get_alloc_new(r),    iostat_get_alloc_existing(r), iostat_get_unalloc_bytes(r),
          iostat_get_unalloc_count(r), iostat_get_unused_bytes(r)};
}

TEST(Iostat, AddersCountAsDocumented) {
  io_stat_t *r = iostat_new();
  EXPECT_EQ(counters(r), std::vector<uint64_t>(14, 0));
  // A change by 0 bytes does not count as a resize, even though the count passed is 1.
  iostat_add_size_change(r, 1, 0);
  EXPECT_EQ(counters(r), std::vector<uint64_t>(14, 0));
  iostat_add_opens(r, 2);
  iostat_add_reads(r, 3, 300);
  iostat_add_seeks(r, 4);
  iostat_add_writes(r, 5, 500);
  iostat_add_size_change(r, 1, 4096);
  // New and existing allocations have separate counts but share one byte total: 10 + 20 = 30.
  iostat_add_alloc_new(r, 1, 10);
  iostat_add_alloc_existing(r, 2, 20);
  iostat_add_alloc_existing(r, 9, 0);  // no bytes: not counted
  iostat_add_unalloc(r, 1, 7);
  iostat_add_array_truncated(r, 100);
  iostat_add_array_truncated(r, -40);  // subtracting cancels
  EXPECT_EQ(counters(r),
            (std::vector<uint64_t>{2, 3, 300, 4, 5, 1, 500, 4096, 30, 1, 2, 7, 1, 60}));
  // Shrinking counts as a resize too: the size change goes from 4096 to 4000 while the resize
  // count rises from 1 to 2.
  iostat_add_size_change(r, 1, -96);
  EXPECT_EQ(iostat_get_size_change(r), 4000u);
  EXPECT_EQ(iostat_get_resize_count(r), 2u);
  // The wrapper names count into the same places.
  iostat_add_metadata(r, 1);
  iostat_add_created(r, 1, 1);
  iostat_add_allocated(r, 1, 1);
  iostat_add_released(r, 1, 1);
  EXPECT_EQ(iostat_get_opens(r), 3u);
  EXPECT_EQ(iostat_get_alloc_new(r), 2u);
  EXPECT_EQ(iostat_get_alloc_existing(r), 3u);
  EXPECT_EQ(iostat_get_unalloc_count(r), 2u);
  // Null records are ignored by every adder.
  iostat_add_opens(nullptr, 1);
  iostat_add_reads(nullptr, 1, 1);
  iostat_add_size_change(nullptr, 1, 1);
  iostat_add_array_truncated(nullptr, 1);
  iostat_reset(r);
  EXPECT_EQ(counters(r), std::vector<uint64_t>(14, 0));
  iostat_free(r);
}

TEST(Iostat, MergeSumsEveryCounter) {
  io_stat_t a, b;
  // Records on the stack must be initialised first, as this sets the magic numbers that the adders
  // check as well as the counters.
  iostat_init(&a);
  iostat_init(&b);
  iostat_add_reads(&a, 1, 10);
  iostat_add_unalloc(&a, 1, 5);
  iostat_add_reads(&b, 2, 20);
  iostat_add_writes(&b, 3, 30);
  // The second record is added into the first: reads 1 + 2 = 3 with 10 + 20 = 30 bytes. Counters
  // used on one side only, such as writes, carry over unchanged.
  iostat_merge(&a, &b);
  EXPECT_EQ(counters(&a), (std::vector<uint64_t>{0, 3, 30, 0, 3, 0, 30, 0, 0, 0, 0, 5, 1, 0}));
  std::vector<uint64_t> before = counters(&a);
  // A null record on either side makes the merge do nothing, so one comparison covers both calls.
  iostat_merge(&a, nullptr);
  iostat_merge(nullptr, &a);
  EXPECT_EQ(counters(&a), before);
}

TEST(Iostat, ChecksReportMisuse) {
  // Compares the start of the assertion text only, so whatever follows the prefix does not matter.
  auto starts = [](const std::string &t, const char *p) { return t.rfind(p, 0) == 0; };
  io_stat_t r;
  iostat_init(&r);
  r.magic1 = 0;
  EXPECT_TRUE(starts(first_assertion([&] { iostat_add_opens(&r, 1); }), "iostat_check: MAG1"));
  // Initialising again restores magic1, so that the next check gets as far as magic2.
  iostat_init(&r);
  r.magic2 = 0;
  EXPECT_TRUE(starts(first_assertion([&] { iostat_reset(&r); }), "iostat_check: MAG2"));
  EXPECT_TRUE(starts(first_assertion([] { iostat_check(nullptr); }), "iostat_check: NULL."));
}

TEST(FailurePoints, NeverTrigger) {
  EXPECT_TRUE(fp_package_init());
  // The answer is false for whatever name is asked, also with null for the other arguments.
  EXPECT_FALSE(fp_check(nullptr, "DIR_MISSING", nullptr));
  EXPECT_FALSE(fp_check(nullptr, "ANY", nullptr));
  fp_package_finalise();
}

}  // namespace
