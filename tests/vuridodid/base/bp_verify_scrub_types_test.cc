// Verify scrub types: the mask text, the parser's accepted forms and every
// error it reports, and the check of a mask; the check of a verify action
// mask, which refuses the online reference verify.
#include "vuridodid/lib/base/bp_verify_scrub_types.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

std::string text(uint64_t mask) { return bp_take_text(bp_verify_scrub_types_text(mask)); }

// Bit 0 is ClustersFast and bit 1 is BLOBsFast, joined in bit order by a comma with no space. Mask
// 4 has an unknown bit and gives a fixed text, not an error.
TEST(BpVerifyScrubTypes, Text) {
  EXPECT_EQ(text(0), "None");
  EXPECT_EQ(text(1), "ClustersFast");
  EXPECT_EQ(text(2), "BLOBsFast");
  EXPECT_EQ(text(3), "ClustersFast,BLOBsFast");
  EXPECT_EQ(text(4), "Invalid verify scrub type mask.");
}

// Names match in any letter case, spaces around them are skipped and a repeated name sets its bit
// once. An empty string and a blank one get different errors.
TEST(BpVerifyScrubTypes, Parse) {
  struct Case {
    const char *in;
    uint64_t mask;
    const char *error;  // null: accepted
  } cases[] = {
      {"None", 0, nullptr},
      {"nOnE", 0, nullptr},
      {"ClustersFast", 1, nullptr},
      {"blobsfast , clustersfast", 3, nullptr},
      {"  BLOBsFast  ", 2, nullptr},
      {"BLOBsFast,BLOBsFast", 2, nullptr},
      {"", 0, "Empty verify scrub type."},
      {"   ", 0, "Missing verify scrub type in \"   \"."},
      {",BLOBsFast", 0, "Missing verify scrub type in \",BLOBsFast\"."},
      {"BLOBsFast,", 0, "Missing verify scrub type after ',' in \"BLOBsFast,\"."},
      {"ClustersSlow", 0, "\"ClustersSlow\" is not the name of a verify scrub type."},
      {"BLOBsFast,Fast", 0, "\"Fast\" is not the name of a verify scrub type."},
  };
  for (const Case &c : cases) {
    // 77 is no expected result, so the checks below prove that the parser writes the mask, also
    // when it sets it to 0 on an error.
    uint64_t mask = 77;
    error_stack_t *e = bp_verify_scrub_types_parse(c.in, &mask);
    if (c.error == nullptr) {
      EXPECT_EQ(e, nullptr) << c.in;
      EXPECT_EQ(mask, c.mask) << c.in;
    } else {
      ASSERT_NE(e, nullptr) << c.in;
      EXPECT_EQ(es_get_code(e), 9);
      EXPECT_STREQ(es_message(e, 0), c.error);
      EXPECT_EQ(mask, 0u);
    }
    // Reached for accepted rows too, where the stack is null.
    es_free(e);
  }
  // The text of every valid mask reads back as that mask.
  for (uint64_t m = 0; m < 4; ++m) {
    uint64_t back = 99;
    ASSERT_EQ(bp_verify_scrub_types_parse(text(m).c_str(), &back), nullptr);
    EXPECT_EQ(back, m);
  }
}

TEST(BpVerifyScrubTypes, Verify) {
  EXPECT_EQ(bp_verify_scrub_types_verify(3), nullptr);
  // 4 is the lowest mask outside the two known bits.
  error_stack_t *e = bp_verify_scrub_types_verify(4);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 9);
  EXPECT_STREQ(es_message(e, 0), "The verify scrub type is invalid.");
  es_free(e);
  // Zero is valid: it means that no scrub type is enabled.
  EXPECT_TRUE(bp_verify_scrub_mask_valid(0));
  EXPECT_FALSE(bp_verify_scrub_mask_valid(UINT64_MAX));
}

// Bits from 0x8000 up give code 8, and this wins over code 7 for bit 16384: 0x7FFF contains 16384
// and gives 7, while 0x8000 with 16384 gives 8.
TEST(BpVerifyScrubTypes, VerifyActionMasks) {
  struct {
    uint32_t actions;
    int32_t code;  // 0: accepted
  } cases[] = {
      {0, 0}, {71, 0}, {79, 0}, {127, 0}, {8192, 0},
      {16384, 7}, {16384 | 127, 7}, {0x7FFF, 7},
      {0x8000, 8}, {0x8000 | 16384, 8}, {UINT32_MAX, 8},
  };
  for (const auto &c : cases) {
    error_stack_t *e = bp_verify_actions_check(c.actions);
    // Turns a null stack into 0, so accepted and refused rows share one check.
    EXPECT_EQ(es_code_or_zero(e), c.code) << c.actions;
    if (c.code == 7) {
      EXPECT_STREQ(es_message(e, 0), "Verify references online is not supported by this build.");
    }
    es_free(e);
  }
}

}  // namespace
