// BLOB budget masks: text, parser (case, empty pieces, no trimming, unknown
// names) and the settings check.
#include "vuridodid/lib/access/bp_blob_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

std::string text(uint64_t mask) { return bp_take_text(bp_blob_budget_mask_to_text(mask)); }

TEST(BpBlobBudgetMask, TextOfEveryMask) {
  const char *expected[8] = {"Disabled",
                             "ClusterHeaderReads",
                             "ClusterHeaderWrites",
                             "ClusterHeaderReads,ClusterHeaderWrites",
                             "IndexBucketReads",
                             "ClusterHeaderReads,IndexBucketReads",
                             "ClusterHeaderWrites,IndexBucketReads",
                             "ClusterHeaderReads,ClusterHeaderWrites,IndexBucketReads"};
  for (uint64_t m = 0; m < 8; ++m) {
    EXPECT_EQ(text(m), expected[m]);
    uint64_t back = 99;
    ASSERT_EQ(bp_blob_budget_parse_mask(expected[m], &back), nullptr);
    EXPECT_EQ(back, m);
  }
  core_capture capture;
  rope_destroy(bp_blob_budget_mask_to_text(8));
  EXPECT_TRUE(capture.asserted("Invalid BLOB budget mask."));
}

TEST(BpBlobBudgetMask, Parse) {
  struct Case {
    const char *in;
    uint64_t mask;
    const char *error;
  } cases[] = {
      {"disabled", 0, nullptr},
      {"", 0, nullptr},
      {",,indexbucketreads,,", 4, nullptr},
      {"CLUSTERHEADERWRITES,ClusterHeaderWrites", 2, nullptr},
      {"ClusterHeaderReads, IndexBucketReads", 0,
       "\" IndexBucketReads\" is not the name of an operation which can be budgeted."},
      {"Reads", 0, "\"Reads\" is not the name of an operation which can be budgeted."},
  };
  for (const Case &c : cases) {
    uint64_t mask = 99;
    error_stack_t *e = bp_blob_budget_parse_mask(c.in, &mask);
    EXPECT_EQ(mask, c.mask) << c.in;
    if (c.error == nullptr) {
      EXPECT_EQ(e, nullptr) << c.in;
    } else {
      ASSERT_NE(e, nullptr) << c.in;
      EXPECT_EQ(es_get_code(e), 9);
      EXPECT_STREQ(es_message(e, 0), c.error);
    }
    es_free(e);
  }
}

TEST(BpBlobBudgetMask, Verify) {
  EXPECT_EQ(bp_blob_budget_verify_mask(7), nullptr);
  error_stack_t *e = bp_blob_budget_verify_mask(8);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 9);
  EXPECT_STREQ(es_message(e, 0), "The BLOB budget mask has invalid bits set.");
  es_free(e);
}

}  // namespace
