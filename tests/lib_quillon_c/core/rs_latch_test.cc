// Latch: sticky once moved away from its initial value; magic checks.
#include "lib_quillon_c/core/rs_latch.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// Takes a latch through its whole life and then misuses it. Once off its initial value, a latch
// still accepts other values but ignores a return to the initial one: after 1, 2 and 0 it holds 2.
// Finalising overwrites both magics, which later calls detect.
TEST(RsLatch, StickyAwayFromInitial) {
  rs_latch_t l;
  rs_latch_init(&l, 0);
  EXPECT_EQ(rs_latch_value(&l), 0);
  rs_latch_set(&l, 1);
  EXPECT_EQ(rs_latch_value(&l), 1);
  rs_latch_set(&l, 2);
  EXPECT_EQ(rs_latch_value(&l), 2);
  rs_latch_set(&l, 0);
  EXPECT_EQ(rs_latch_value(&l), 2);
  EXPECT_EQ(rs_latch_initial(&l), 0);
  rs_latch_finalise(&l);
  EXPECT_EQ(l.magic1, RS_LATCH_MAGIC1_FREED);
  EXPECT_EQ(l.magic2, RS_LATCH_MAGIC2_FREED);
}

TEST(RsLatch, ChecksReportMisuse) {
  // Compares just the start, since a report goes on after the message.
  auto starts = [](const std::string &t, const char *p) { return t.rfind(p, 0) == 0; };
  rs_latch_t l;
  rs_latch_init(&l, 3);
  rs_latch_finalise(&l);
  EXPECT_TRUE(starts(first_assertion([&] { rs_latch_value(&l); }),
                     "Invalid latch leading magic."));
  // A new init restores both magics, so the trailing one can be broken alone.
  rs_latch_init(&l, 3);
  l.magic2 = 0;
  EXPECT_TRUE(starts(first_assertion([&] { rs_latch_set(&l, 1); }),
                     "Invalid latch trailing magic."));
  EXPECT_TRUE(starts(first_assertion([] { rs_latch_init(nullptr, 0); }),
                     "NULL latch object."));
  EXPECT_TRUE(starts(first_assertion([] { rs_latch_value(nullptr); }), "NULL latch object."));
}

}  // namespace
