// Random numbers against the published MT19937 outputs and std::mt19937, and
// the derived draws' ranges.
#include "lib_quillon_c/text/rs_random.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

TEST(RsRandom, UnseededIsTheReferenceSequenceOfSeed5489) {
  random_t *r = rs_random_new();
  std::mt19937 ref;  // default seed 5489
  // Declared outside the loop to keep the final draw, which is compared with the published value.
  uint32_t last = 0;
  for (int i = 0; i < 10000; ++i) {
    last = rs_random_u32(r);
    ASSERT_EQ(last, ref()) << i;
  }
  EXPECT_EQ(last, 4123659995u);  // the published 10000th output
  rs_random_destroy(r);
}

TEST(RsRandom, SeedingByArrayMatchesTheReference) {
  // Reference outputs of init_by_array({0x123, 0x234, 0x345, 0x456}).
  const uint32_t keys[4] = {0x123, 0x234, 0x345, 0x456};
  // An object on the stack is paired with init and finalise instead of new and destroy. Its memory
  // outlives finalise, so the freed marker can still be read.
  random_t r;
  rs_random_init(&r);
  rs_random_seed_array(&r, keys, 4);
  const uint32_t expect[5] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
  for (uint32_t e : expect) EXPECT_EQ(rs_random_u32(&r), e);
  rs_random_finalise(&r);
  EXPECT_EQ(r.magic1, RANDOM_MAGIC1_FREED);

  random_t *a = rs_random_create(0);
  random_t *b = rs_random_new();
  // A 64-bit seed acts as a key array of two 32-bit words, so seed 0 must equal {0, 0} and not an
  // empty array.
  const uint32_t zeros[2] = {0, 0};
  rs_random_seed_array(b, zeros, 2);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rs_random_next(a), rs_random_next(b));
  // Unequal halves reveal the word order: 0x0000000100000002 matches {1, 2}, so the high word
  // comes first.
  rs_random_seed(a, 0x0000000100000002ull);
  const uint32_t pair[2] = {1, 2};
  rs_random_seed_array(b, pair, 2);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rs_random_u32(a), rs_random_u32(b));
  rs_random_destroy(a);
  rs_random_destroy(b);
}

TEST(RsRandom, DerivedDraws) {
  random_t *r = rs_random_create(42);
  random_t *twin = rs_random_create(42);
  for (int i = 0; i < 1000; ++i) {
    // A limit of 1 leaves one possible result, yet the call still uses up a draw. The twin drops
    // one draw per call to stay in step, and the next loop would fail if it did not.
    EXPECT_EQ(rs_random_upto(r, 1), 1u);
    rs_random_u32(twin);
  }
  for (int i = 0; i < 1000; ++i) {
    uint32_t u = rs_random_u32(twin);
    // Results run from 1 to the limit. With 256 the top byte of the draw decides: a draw of
    // 0x80000000 gives 129, and 128 after subtracting 1.
    EXPECT_EQ(rs_random_upto(r, 256) - 1, u >> 24);
  }
  std::set<uint64_t> seen;
  for (int i = 0; i < 20000; ++i) {
    uint64_t v = rs_random_range(r, 10, 20, 1000);
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 1000u);
    seen.insert(v);
    double d = rs_random_real(r);
    ASSERT_GT(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
  // The range 10 to 1000 has 991 values, and more than 500 of them must turn up although the mean
  // asked for is 20.
  EXPECT_GT(seen.size(), 500u);  // the doubling spans reach far beyond the mean
  EXPECT_EQ(rs_random_range(r, 1, 1, 1), 1u);
  rs_random_destroy(r);
  rs_random_destroy(twin);
}

TEST(RsRandom, FillsDrawOnePerWordOrByte) {
  random_t *a = rs_random_create(9), *b = rs_random_create(9);
  unsigned char buf[3];
  rs_random_fill_words(a, buf, 3);  // no whole word: three byte draws
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buf[i], rs_random_u32(b) >> 24);
  // Equal next draws show that the three bytes used exactly three draws.
  EXPECT_EQ(rs_random_u32(a), rs_random_u32(b));
  uint32_t words[2];
  rs_random_fill_words(a, words, 8);
  EXPECT_EQ(words[0], rs_random_u32(b));
  EXPECT_EQ(words[1], rs_random_u32(b));
  uint64_t v = rs_random_u64(a);
  uint64_t expect = 0;
  // Eight draws give one top byte each, the first landing in the lowest byte. Top bytes 1, 2, up
  // to 8 make 0x0807060504030201.
  for (int i = 0; i < 8; ++i) expect |= (uint64_t)(rs_random_u32(b) >> 24) << (8 * i);
  EXPECT_EQ(v, expect);
  rs_random_destroy(a);
  rs_random_destroy(b);
}

TEST(RsRandom, MisuseAsserts) {
  core_capture capture;
  random_t *r = rs_random_create(1);
  rs_random_upto(r, 0);
  EXPECT_TRUE(capture.asserted("Argument is zero!"));
  // The three range calls break one rule each: a zero minimum, then 3 above a mean of 2, then a
  // mean of 5 above a maximum of 4.
  rs_random_range(r, 0, 1, 2);
  EXPECT_TRUE(capture.asserted("minval is zero!"));
  rs_random_range(r, 3, 2, 4);
  EXPECT_TRUE(capture.asserted("minval  > meanval!"));
  rs_random_range(r, 1, 5, 4);
  EXPECT_TRUE(capture.asserted("meanval > maxval!"));
  // MT19937 keeps 624 words of state, and this array is one word longer.
  uint32_t keys[625] = {0};
  rs_random_seed_array(r, keys, 625);
  EXPECT_TRUE(capture.asserted("Seed array length too large!"));
  rs_random_seed(nullptr, 1);
  EXPECT_TRUE(capture.asserted("NULL random object!"));
  rs_random_destroy(r);
}

}  // namespace
