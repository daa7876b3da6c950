// Cluster flags and bodies: names exist only for single flags, the tests
// and changes of flag bits, and body resizing that keeps bytes and changes
// nothing at the same length.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

namespace {

// Checks the flag functions on plain bit values, then follows one body's buffer from creation
// through resizes to a clone, and last the capacity worked out from the settings. Unknown flag
// bits are reported through an assert, which core_capture records so the test can look for its
// text.
const bool kStarted = bp_test_start_library();

TEST(ClusterFlags, NamesTestsAndChanges) {
  // 3 combines two flags and 64 lies above the highest one, so neither has a name.
  const struct {
    uint32_t value;
    const char *name;
  } rows[] = {{0, "Normal"}, {1, "Skip Reuse"}, {2, "Skipped compaction"},
              {4, "Skipped compression"}, {8, "Skipped dedupe"}, {16, "Corrupt"},
              {32, "Verified"}, {3, "Unknown"}, {64, "Unknown"}};
  for (const auto &r : rows) EXPECT_STREQ(bp_cluster_flags_name(r.value), r.name) << r.value;
  // With true every bit of the mask must be set, with false every bit must be clear. 0x12 lacks
  // bit 0x01, so mask 0x13 fails the first; it holds 0x02, so mask 0x03 fails the second.
  EXPECT_TRUE(bp_cluster_flags_test(0x12, 0x12, true));
  EXPECT_FALSE(bp_cluster_flags_test(0x12, 0x13, true));
  EXPECT_TRUE(bp_cluster_flags_test(0x12, 0x01, false));
  EXPECT_FALSE(bp_cluster_flags_test(0x12, 0x03, false));
  // Setting gives 0x12 | 0x03 = 0x13; clearing takes away only 0x02, leaving 0x10.
  EXPECT_EQ(bp_cluster_flags_apply(0x12, 0x03, true), 0x13);
  EXPECT_EQ(bp_cluster_flags_apply(0x12, 0x03, false), 0x10);
  core_capture capture;
  EXPECT_EQ(bp_cluster_flags_check(0x21), 0x21);
  EXPECT_TRUE(capture.asserts().empty());
  bp_cluster_flags_check(0x80);
  EXPECT_TRUE(capture.asserted("Unknown cluster flags."));
}

TEST(ClusterBody, ResizingKeepsBytesAndSameLengthIsNothing) {
  bp_cluster_body_t *body = bp_cluster_body_create();
  EXPECT_EQ(bp_cluster_body_get_buffer(body), nullptr);
  ASSERT_EQ(bp_cluster_body_resize(body, nullptr, "t", 1000), nullptr);
  uint8_t *first = bp_cluster_body_get_buffer(body);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % BP_CLUSTER_BODY_ALIGNMENT, 0u);
  memset(first, 0x5A, 1000);
  ASSERT_EQ(bp_cluster_body_resize(body, nullptr, "t", 1000), nullptr);
  EXPECT_EQ(bp_cluster_body_get_buffer(body), first);
  // Growing may move the buffer, so first is not used after this and the pointer is fetched again.
  ASSERT_EQ(bp_cluster_body_resize(body, nullptr, "t", 1 << 20), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bp_cluster_body_get_buffer(body)) % BP_CLUSTER_BODY_ALIGNMENT, 0u);
  // The last byte of the old 1000.
  EXPECT_EQ(bp_cluster_body_get_buffer(body)[999], 0x5A);
  bp_cluster_body_t *clone = nullptr;
  ASSERT_EQ(bp_cluster_body_clone(body, nullptr, "t", &clone), nullptr);
  EXPECT_EQ(bp_cluster_body_get_length(clone), 1u << 20);
  EXPECT_EQ(bp_cluster_body_get_buffer(clone)[0], 0x5A);
  bp_cluster_body_destroy(clone);
  bp_cluster_body_destroy(body);
  cluster_world w;
  EXPECT_EQ(bp_cluster_body_capacity(w.settings), 8388608u);
  w.set(BP_SETTING_CLUSTER_BODY_SIZE, 1000);
  // 1000 is rounded down to a whole 512-byte block; 100 would round to 0 and is raised to one
  // block.
  EXPECT_EQ(bp_cluster_body_capacity(w.settings), 512u);
  w.set(BP_SETTING_CLUSTER_BODY_SIZE, 100);
  EXPECT_EQ(bp_cluster_body_capacity(w.settings), 512u);
}

}  // namespace
