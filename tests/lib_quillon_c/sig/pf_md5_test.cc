// MD5-02 and Fixed-01: MD5-02's cuts re-checked by python3's hashlib (and
// its own divisor solver), its short-data and no-cut rules, Fixed's
// lengths, and both keeping the contract when their lengths are unusable.
#include "lib_quillon_c/sig/pf_md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/pf_fixed.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "partition_test_util.h"

namespace {


// Drives the MD5-02 and Fixed-01 partitioners through the generic blocklet parser calls and checks
// the cut lengths they return. A parser is made by name with its lengths, given data, and freed at
// the end of its use. Cuts are compared with an independent Python computation, with bounds on
// each length, or with exact values. Where lengths or operations are illegal, a core_capture
// records the asserts while parsing goes on.
TEST(Md5Parser, CutsAgreeWithHashlib) {
  for (const lengths_t &l : {lengths_t{128, 2048, 8192}, lengths_t{64, 512, 4096},
                             lengths_t{1000, 3000, 102400}}) {
    SCOPED_TRACE(std::to_string(l.min) + "/" + std::to_string(l.mean) + "/" +
                 std::to_string(l.max));
    const std::vector<uint8_t> data = random_data(l.mean, 150000);
    blocklet_parser_t *p = make_parser("MD5-02", l);
    core_capture capture;
    const std::vector<uint64_t> cuts = cut_stream(p, data.data(), data.size());
    EXPECT_TRUE(capture.asserts().empty());
    // A cut count this high keeps the average below twice the mean: with mean 2048 more than 36
    // cuts are needed for 150000 bytes.
    EXPECT_GT(cuts.size(), 150000 / (2 * l.mean));
    EXPECT_EQ(python_check("md5", data, cuts, l), "");
    blocklet_parser_free(p);
  }
}

TEST(Md5Parser, ShortDataAndNoCut) {
  // Zero lengths leave the parser's own values in force, and the checks below rely on a minimum of
  // 128 and a maximum of 8192.
  blocklet_parser_t *p = make_parser("MD5-02", {0, 0, 0});
  EXPECT_EQ(blocklet_parser_solve_divisor(128, 2048, 8192), 1951u);
  const std::vector<uint8_t> data = random_data(3, 20000);
  // The first possible cut needs 128 + 16 = 144 bytes, so 140 bytes come back whole.
  EXPECT_EQ(blocklet_parser_parse(p, data.data(), 140), 140u);  // below min + 16
  EXPECT_EQ(blocklet_parser_parse(p, data.data(), 100), 100u);
  EXPECT_EQ(blocklet_parser_parse(p, data.data(), 0), 0u);
  // No window of a repeated byte qualifies for this value: 8192 bytes.
  for (int value = 0; value < 256; ++value) {
    const std::vector<uint8_t> same(20000, static_cast<uint8_t>(value));
    // Each window of a repeated byte has the same content and so the same digest. Either the first
    // window qualifies, giving 128, or none does and the maximum of 8192 applies.
    const uint64_t c = blocklet_parser_parse(p, same.data(), same.size());
    EXPECT_TRUE(c == 128 || c == 8192) << value;
    if (c == 8192) {
      EXPECT_EQ(blocklet_parser_parse(p, same.data(), 5000), 5000u);  // the end decides
      break;
    }
  }
  // Never below the minimum unless the data is shorter.
  for (uint64_t len = 1; len < 3000; len += 37) {
    const uint64_t c = blocklet_parser_parse(p, data.data(), len);
    // Below the minimum the two bounds meet: a length of 112 must come back as exactly 112.
    EXPECT_GE(c, std::min<uint64_t>(128, len));
    EXPECT_LE(c, len);
  }
  blocklet_parser_free(p);
}

TEST(Md5Parser, UnusableLengthsStillCutWithinTheContract) {
  const std::vector<uint8_t> data = random_data(4, 30000);
  for (const lengths_t &l : {lengths_t{9000, 10000, 8192}, lengths_t{128, 0, 8192},
                             lengths_t{0, 2048, 8192}, lengths_t{128, 2048, 0},
                             lengths_t{128, 150, 8192}}) {
    SCOPED_TRACE(std::to_string(l.min) + "/" + std::to_string(l.mean) + "/" +
                 std::to_string(l.max));
    // Made anew for each set of lengths, and before the parser, so that a report from an earlier
    // set cannot satisfy the check below.
    core_capture capture;
    blocklet_parser_t *p = make_parser("MD5-02", l, true);
    for (uint64_t len : {1ull, 5ull, 100ull, 5000ull, 30000ull}) {
      const uint64_t c = blocklet_parser_parse(p, data.data(), len);
      EXPECT_GE(c, 1u) << len;
      // A maximum of 0 still allows one byte: max(1, min(0, 5000)) is 1, which together with the
      // lower bound forces a cut of exactly 1.
      EXPECT_LE(c, std::max<uint64_t>(1, std::min<uint64_t>(l.max, len))) << len;
    }
    EXPECT_TRUE(capture.asserted("pf_md5: illegal blocklet length parameters."));
    blocklet_parser_free(p);
  }
}

TEST(FixedParser, LengthsAndCuts) {
  blocklet_parser_t *p = make_parser("Fixed-01", {0, 0, 0});
  const std::vector<uint8_t> data = random_data(6, 5000);
  // Two full blocks of 2048 leave 904 of the 5000 bytes for the last cut.
  EXPECT_EQ(cut_stream(p, data.data(), data.size()), (std::vector<uint64_t>{2048, 2048, 904}));
  blocklet_parser_set_mean(p, 1000);
  // The mean is the one length Fixed takes; minimum and maximum follow it.
  EXPECT_EQ(blocklet_parser_min(p), 1000u);
  EXPECT_EQ(blocklet_parser_max(p), 1000u);
  EXPECT_EQ(cut_stream(p, data.data(), data.size()),
            (std::vector<uint64_t>{1000, 1000, 1000, 1000, 1000}));

  core_capture capture;
  blocklet_parser_set_min(p, 10);
  EXPECT_TRUE(capture.asserted("pf_fixed: Cannot set minimum length."));
  blocklet_parser_set_max(p, 10);
  EXPECT_TRUE(capture.asserted("pf_fixed: Cannot set maximum length."));
  // The refused minimum and maximum of 10 must not have changed the block size.
  EXPECT_EQ(blocklet_parser_mean(p), 1000u);
  blocklet_parser_set_mean(p, 63);
  EXPECT_TRUE(capture.asserted("pf_fixed: Blocklet size too small."));
  EXPECT_EQ(blocklet_parser_mean(p), 63u);  // kept all the same
  blocklet_parser_set_mean(p, 0);
  EXPECT_EQ(blocklet_parser_parse(p, data.data(), 10), 1u);  // never an empty cut
  EXPECT_EQ(blocklet_parser_parse(p, data.data(), 0), 0u);
  // Calls the partitioner directly, since the wrapper functions have no way to pass an operation
  // number such as 4242.
  pf_fixed(4242, p->context, nullptr, 0);
  EXPECT_TRUE(capture.asserted("pf_fixed: Unknown operation argument."));
  blocklet_parser_free(p);
}

}  // namespace
