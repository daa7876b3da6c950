// Platform names: every code round-trips through its name; lookups keep case.
#include "lib_quillon_c/core/platform.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

TEST(Platform, NamesAndCodes) {
  for (int code = 1; code <= PL_COUNT; ++code) EXPECT_EQ(pl_from_name(pl_str(code)), code);
  EXPECT_STREQ(pl_str(PL_LINUX), "Linux");
  EXPECT_STREQ(pl_str(15), "Non-Stop Kernel");
  EXPECT_EQ(pl_from_name("linux"), PL_UNKNOWN);
  EXPECT_EQ(pl_from_name("*"), PL_ANY);
  core_capture capture;
  pl_str(17);
  EXPECT_TRUE(capture.asserted("pl_str: Argument."));
  pl_str(0);
  EXPECT_EQ(capture.asserts().size(), 2u);
}

}  // namespace
