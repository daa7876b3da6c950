// Vuridodid settings validation: the defaults pass, and for each rule a
// value at its boundary passes while the next one fails with the rule's
// message and code 9, including the rules that read other settings.
#include "vuridodid/lib/base/bp_settings_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Runs the library start-up while globals are initialised, ahead of the first settings object a
// test creates.
const bool kStarted = bp_test_start_library();

// One row of the boundary table. The test resets the settings, stores the others, then tries good
// and bad in the setting named by id. An equal good and bad marks a rule that fails because of
// another setting, so that no value of its own can be expected to pass.
struct Rule {
  uint32_t id;
  // Stored in the order given and not verified themselves, so a row may set up a state that other
  // rules would reject.
  std::vector<std::pair<uint32_t, int64_t>> others;  // set first
  int64_t good, bad;
  const char *message;  // the first message of the failure
};

// The largest unsigned 32-bit value, kept as a 64-bit constant so that kU32 + 1 is a true
// out-of-range value and does not wrap to 0.
const int64_t kU32 = 4294967295LL;

// A row with no others relies on the defaults, so changing a default can change its limit or
// message. For setting 31, a furcation of 256 gives 256 places at depth 1 and 256 * 256 = 65536 at
// depth 2: depth 2 holds 65536 clusters, but 65537 need depth 3. For setting 36, a maximum
// blocklet length of 65536 gives 3 * 65536 + 512 = 197120 as the least buffer. For setting 64, the
// limit is the 40M stream buffer plus 10M, which is 52428800.
const Rule kRules[] = {
    {1, {}, 7, 8, "Internal reference #C46A19EC."},
    {2, {}, 64, 63, "The minimum blocklet length must be at least 64."},
    {2, {{1, 0}}, 8192, 8192, "Internal reference #E76FAF86."},  // lengths know 5 and 6 only
    {3, {{2, 8192}, {4, 8320}}, 8256, 8257,
     "The maximum blocklet length must be at least 64 bytes greater than the mean blocklet length."},
    {3, {{2, 8192}, {4, 8320}}, 8256, 8255,
     "The mean blocklet length must be between the minimum and the maximum blocklet lengths, and the "
     "minimum distance between the mean and the minimum blocklet lengths must be 64 bytes."},
    {4, {{1, 5}}, 1048576, 1048577, "The maximum blocklet length must be less than or equal to 1M."},
    {4, {{1, 6}}, 102400, 102401, "The maximum blocklet length must be less than or equal to 100K."},
    {5, {}, 10, 11, "Unknown compression function."},
    {5, {}, 9, 8, "Unknown compression function."},
    {6, {}, 10, 2, "Unknown hash function."},
    {7, {}, 2, 3, "Unknown BLOB tag algorithm."},
    {10, {{12, 1}}, 16, 17, "Bitmap runs per cycle must be between 1 and 16."},
    {10, {{12, 0}}, 1, 2, "Multiple bitmap runs per cycle is only supported for compressed bitmaps."},
    {11, {}, 10, 11, "Bitmap set bit count must be between 1 and 10."},
    {12, {}, 12, 11, "Unknown bitmap compression function."},
    {16, {{15, 50}}, 50, 49,
     "The maximum index cycle split threshold must be greater or equal to the minimum split threshold."},
    {16, {}, 95, 96, "The maximum index cycle split threshold must be betweeen 5 and 95."},
    {19, {}, 1024, 1023, "The index cycle write cache must be at least 1K."},
    {20, {}, 524288, 524287, "The maximum index size must be at least 512K."},
    {20, {{45, 2}}, 0, 524288, "You cannot use both a maximum index size and enable blocklet duplication."},
    {20, {{93, 1048576}}, 2097152, 1572864, "The maximum index size must be a multiple of 1M."},
    {20, {{93, 1073741824}}, 0, 0, "The index cycle size must be at least 512K and no more than 512M."},
    {23, {{4, 32768}}, 65536, 65535, "Average cluster body size must be at least twice the maximum blocklet length."},
    {26, {{23, 1048576}}, 2097152, 2097151, "The cluster body cache size must be at least 2M."},
    {30, {}, 65536, 65537, "Cluster tree furcation must be between 1 and 65536."},
    {31, {{30, 256}, {60, 65536}}, 2, 1,
     "The cluster tree depth and furcation do not create a large enough tree (256) to hold the "
     "maximum number of clusters (65536)."},
    {31, {{30, 256}, {60, 65537}}, 3, 2,
     "The cluster tree depth and furcation do not create a large enough tree (65536) to hold the "
     "maximum number of clusters (65537)."},
    {31, {{30, 65536}, {60, kU32}}, 10, 11, "Cluster tree depth must be between 1 and 10."},  // overflow passes
    {32, {}, 512, 511,
     "The retrieve maximum gap size must have a minimum value of the OptimumBlockTransferSize (512), "
     "and a maximum value of ClusterBodySize (8M)."},
    {35, {}, 102400 + 512, 102400 + 511, "The retrieve buffer size must be at least 102912."},
    {36, {}, 102400 + 512, 102400 + 511, "The store buffer size must be at least 102912."},
    {36, {{4, 65536}}, 3 * 65536 + 512, 3 * 65536 + 511, "The store buffer size must be at least 197120."},
    {45, {}, 1000000000, 1, "Duplicate threshold must be between 2 and 1000000000."},
    {46, {{45, 0}}, 0, 1, "Deduplicate threshold must be disabled if duplicate threshold is."},
    {46, {{45, 10}}, 9, 10, "Deduplicate threshold must be less than duplicate threshold."},
    {46, {{45, 10}}, 1, -1, "Deduplicate threshold must be at least 1."},
    {53, {}, 262144, 262656, "The value 262656 is not a multiple of 512 between 512 and 256K."},
    {61, {}, 0, 1, "Internal reference #67EEC50D."},
    {64, {{151, 41943040}}, 52428800, 52428799,
     "The replicate source buffer size must be at least 10M greater than the retrieve stream buffer "
     "size which is 40M."},
    {64, {{151, 0}}, 10588160, 10588159, "The replicate source buffer size must be at least 10340K."},
    {69, {}, 1, 2, "Invalid cache algorithm, must be \"LRU\" or \"LFU\"."},
    {70, {}, 0, 1,
     "Cluster blocklet runs are not supported. Cannot open a vuridodid that has the ClusterRunSize "
     "setting enabled or MaxClusterRunSize greater than zero."},
    {76, {}, 1024, 1026, "The BLOB index strand data block size must be between 256 and 1G, and a multiple of 4."},
    {79, {{20, 1048576}}, 1048576, 1572864,
     "The minimum index size must be less than or equal to the maximum index size."},
    {88, {}, 0, 1023, "The index cycle bitmap size must be at least 1024 and no more than 536870912, or \"Disabled\"."},
    {89, {{4, 32768}}, 32768, 32769,
     "The minimum filter blocklet length must be less than or equal to the maximum blocklet length (32K)."},
    {93, {}, 1048576, 1048575, "The index cycle size must be a multiple of 512K."},
    {96, {{94, 1024}}, 2048, 2047,
     "The cluster table cache size must be at least twice the cluster table block size, which is 1K."},
    {97, {{94, 512}}, 3968, 3969,
     "The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
     "clusters), which is 3968."},
    {103, {{83, 1}}, 1, 2,
     "The cluster header file blocks per run and index file cycles per run settings may only be larger "
     "than one if the corresponding file count is also larger than one."},
    {103, {{83, 2}}, 2, 0,
     "The cluster header file blocks per run and index file cycles per run settings  must be at least 1 "
     "and no more than 9223372036854775807."},
    {105, {}, 128, 96, "The blocklet index frequency must be a power of 2."},
    {105, {}, 256, 512, "The blocklet index frequency must be at least 1 and less than or equal to 256."},
    {106, {}, 1, 0, "The number of cluster queue write threads must be between 1 and 128."},  // 0: jobs never end
    {110, {}, 7, 8, "The BLOB budget mask has invalid bits set."},
    {112, {}, -1, -2,
     "The BLOB budget read and write counts must either be \"Unlimited\", or be at least 0 and less than "
     "or equal to 9223372036854775807."},
    {124, {{122, 1024}}, 1024, 1023,
     "BLOB index data max alloc must not be less than BLOB index data max alloc (1K), value is 1023."},
    {129, {{132, 2097152}}, 2097152, 2097153,
     "ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings."},
    {132, {{131, 104857601}}, 104857600, 104857601,
     "Cluster header critical space threshold must be lower than the cluster header low space threshold."},
    {131, {{132, 104857600}}, 104857601, 104857600,
     "Cluster header critical space threshold must be lower than the cluster header low space threshold."},
    {131, {}, 107374182400LL, 107374182401LL, "Cluster header low space threshold must be between 1048576 and 107374182400."},
    {134, {{132, 104857600}}, 104857601, 104857600,
     "ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold settings."},
    {138, {{129, 1048576}}, 1048576, 1048577, "Cluster header min read size must be between 0 and cluster header buffer size."},
    {140, {}, -1, -2, "StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\""},
    {144, {}, kU32, kU32 + 1, "The must filter skip length must be most 4294967295."},
    {152, {{93, 524288}}, 524288, 524287,
     "IndexLoadBufferSize is invalid. The value must be at least the size of a single index cycle 512K."},
    {153, {}, 1, 2, "Expecting either \"Enabled\" or \"Disabled\" for setting \"ReplicateDeferBlobTreeFlush\"."},
    {155, {}, 109951162777600LL, 109951162777601LL,
     "ClusterBodyQuarantineQuota must be a positive value no more than 100T, or \"Disabled\"."},
    {155, {}, 0, -1, "ClusterBodyQuarantineQuota must be a positive value no more than 100T, or \"Disabled\"."},
    {156, {{57, 0}}, 0, 1, "StoreCompactClusters cannot be enabled with cluster reuse disabled."},
    {160, {}, 3, 4, "The verify scrub type is invalid."},
    {161, {}, kU32, kU32 + 1, "Verify scrub clusters interval must be between 1 and 4294967295."},
    {165, {}, 1, 0, "BLOBTreeMaximumSubTrees must be a value between 1 and 4294967295."},
    {166, {}, -1, -2, "RetrieveStreamNetworkBufferSize must be a non-negative value."},
    {170, {}, 1, 0, "VerifyBlockletsThreadCount must be between 1 and 9223372036854775807."},
};

// Values as a settings file may hold them, deprecated ids included.
void put(bp_settings_t *s, uint32_t id, int64_t value) {
  *static_cast<int64_t *>(array_get(s->values, id)) = value;
}

// Each test starts from its own object holding the defaults. Storing a value and verifying it are
// separate steps, so tests can first store a bad value, through put or bp_settings_set, and then
// ask a rule about it.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override { s_ = bp_settings_create(); }
  void TearDown() override { bp_settings_destroy(s_); }
  bp_settings_t *s_ = nullptr;
};

TEST_F(Verify, DefaultsPass) {
  uint32_t first = 0;
  EXPECT_EQ(bp_settings_verify_all(s_, &first), nullptr);
  // When all settings pass, the output is 171, one past the last id. It names a failing setting
  // only when an error is returned.
  EXPECT_EQ(first, 171u);
  // The output pointer is optional, and callers that need only the verdict pass null.
  EXPECT_EQ(bp_settings_verify_all(s_, nullptr), nullptr);
}

// The good value goes first and the bad one replaces it with nothing else changed, so the failure
// can come only from that one value.
TEST_F(Verify, EachRuleAtItsBoundary) {
  for (const Rule &r : kRules) {
    // Without the reset, the others of one row would still be in force for the next and could move
    // its boundary.
    bp_settings_reset_defaults(s_);
    for (const auto &other : r.others) put(s_, other.first, other.second);
    std::string label = "id " + std::to_string(r.id) + " " + r.message;
    // Rows with equal values normally skip the passing half, like 8192 and 8192 for setting 2. The
    // row with 0 and 0 for setting 20 does enter, but from_other keeps its result from being
    // judged.
    if (r.good != r.bad || r.good == 0) {
      put(s_, r.id, r.good);
      error_stack_t *e = bp_settings_verify(s_, r.id);
      // A rule whose failure comes from another setting has no passing value.
      bool from_other = r.good == r.bad;
      if (!from_other) {
        EXPECT_EQ(e, nullptr) << label << ": " << (e ? es_text(e, ES_LAYOUT_LINE) : "");
      }
      es_free(e);
    }
    // The others stored for this row are still in place, so the bad value is judged under the same
    // conditions as the good one.
    put(s_, r.id, r.bad);
    error_stack_t *e = bp_settings_verify(s_, r.id);
    // This has to be an ASSERT, because the lines after it read the error and a null one would
    // have no message to compare.
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(es_get_code(e), 9) << label;
    // Only the first message is compared here. Rules that add a second message are checked in the
    // next test.
    EXPECT_STREQ(es_message(e, 0), r.message) << label;
    es_free(e);
  }
}

// Some rules put a general message on top of the specific one. Message 0 stays the cause and
// message 1 names the setting or the combination that is wrong.
TEST_F(Verify, TwoMessageRules) {
  // Makes the critical threshold equal to the low space threshold. The rule wants it strictly
  // lower, so equality is the nearest failing case.
  bp_settings_set(s_, 132, bp_settings_get(s_, 131));
  error_stack_t *e = bp_settings_verify(s_, 131);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_count(e), 2u);
  EXPECT_STREQ(es_message(e, 1),
               "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
               "settings is invalid.");
  es_free(e);
  bp_settings_reset_defaults(s_);
  // 511 is below 512 and no multiple of it, so the block-size check itself fails and the rule has
  // to add its own message and code.
  bp_settings_set(s_, 53, 511);
  e = bp_settings_verify(s_, 53);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 9);  // the block-size check's code 8 becomes 9
  EXPECT_STREQ(es_message(e, 1), "Optimum block transfer size is not valid.");
  es_free(e);
  bp_settings_reset_defaults(s_);
  bp_settings_set(s_, 1, 0);
  uint32_t first = 0;
  e = bp_settings_verify_all(s_, &first);
  ASSERT_NE(e, nullptr);
  // Setting 1 accepts the value 0, but the length rule of setting 2 knows only parsers 5 and 6.
  // The first failure is therefore reported at 2, although the cause lies in setting 1, and the
  // second message points back to the parser.
  EXPECT_EQ(first, 2u);
  EXPECT_STREQ(es_message(e, 1), "Unknown blocklet parser.");
  es_free(e);
}

// Values a damaged file may hold reach every rule without a trap.
TEST_F(Verify, ExtremeValuesNeverTrap) {
  // These are the values at which 64-bit arithmetic goes wrong: 0 as a divisor, -1 as a divisor of
  // INT64_MIN, and both ends of the range, where adding, subtracting or multiplying overflows.
  const int64_t extremes[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX};
  // Declared before the loops, so an assertion raised by any of the checks is collected and can be
  // looked at once at the end.
  core_capture capture;
  for (int64_t v : extremes)
    for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
      // One setting at a time gets an extreme value while the rest keep their defaults, so a
      // failure can be traced to a single setting.
      bp_settings_reset_defaults(s_);
      put(s_, id, v);
      // Every rule runs for each stored value, not just the rule of the changed setting, because
      // many rules calculate with other settings. Errors are expected here and simply freed; the
      // test is about finishing without a trap or an assertion.
      for (uint32_t check = 0; check < BP_SETTINGS_COUNT; ++check) es_free(bp_settings_verify(s_, check));
    }
  // The first assertion is read only if there is one, since indexing an empty list would itself be
  // an error.
  EXPECT_TRUE(capture.asserts().empty()) << (capture.asserts().empty() ? "" : capture.asserts()[0]);
}

TEST_F(Verify, NoDecreaseAndRange) {
  bp_settings_t *current = bp_settings_create();
  bp_settings_set(current, 165, 4);
  // The current settings come first and the proposed ones second. The proposed object still holds
  // its default for setting 165, which is lower than 4.
  error_stack_t *e = bp_settings_check_no_decrease(current, s_);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 9);
  EXPECT_STREQ(es_message(e, 0), "BLOBTreeMaximumSubTrees is currently set to 4. It cannot be set lower than this.");
  es_free(e);
  bp_settings_set(s_, 165, 4);
  // Keeping the current value is allowed; only a lower one is refused.
  EXPECT_EQ(bp_settings_check_no_decrease(current, s_), nullptr);
  // This is no decrease from 4, so it gets past the comparison, but it is above the 32-bit limit.
  // The check must therefore apply the setting's range as well.
  bp_settings_set(s_, 165, kU32 + 1);
  e = bp_settings_check_no_decrease(current, s_);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "BLOBTreeMaximumSubTrees must be a value between 1 and 4294967295.");
  es_free(e);
  bp_settings_destroy(current);

  bp_settings_set(s_, 28, 4);
  // Both bounds are inclusive: 4 passes for 1 to 4 and fails for 1 to 3. The bounds come from the
  // caller, and the message is built from them and the setting's name.
  EXPECT_EQ(bp_settings_check_range(s_, 28, 1, 4), nullptr);
  e = bp_settings_check_range(s_, 28, 1, 3);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "ClusterQueueThreadCount setting must be between 1 and 3.");
  es_free(e);
}

}  // namespace
