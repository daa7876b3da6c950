// Blocklet hashes and the pattern matcher: widths, equality, keys, the
// serialised form (also fed truncated and random bytes), and matching
// repeated-byte blocklets against hashlib's digests.
#include "vuridodid/lib/parse/bp_blocklet_hash.h"
#include "vuridodid/lib/parse/bp_pattern_blocklet_matcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "parse_test_util.h"

namespace {

// Puts the blocklet hash functions and the repeated-byte matcher through fixed cases and then
// random or digest-checked ones. The helper returns n consecutive byte values, so an expected key
// or tail can be worked out by eye. A core_capture held in each test records failed assertions as
// text and lets the code run on, which is how misuse is tested beside normal use. Because the
// capture accumulates, a test checks that it is empty before it misuses a call on purpose, and
// clears it where a later check must not see the earlier text.
std::vector<uint8_t> counting(size_t n, uint8_t from = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

TEST(BpBlockletHash, WidthsEqualityAndKeys) {
  core_capture capture;
  bp_blocklet_hash_t a, b;
  bp_blocklet_hash_init(&a, nullptr, 0);
  bp_blocklet_hash_init(&b, nullptr, 0);
  EXPECT_TRUE(bp_blocklet_hash_equal(&a, &b));  // two empty hashes

  std::vector<uint8_t> bytes = counting(32);
  bp_blocklet_hash_init(&a, bytes.data(), 16);
  bp_blocklet_hash_init(&b, bytes.data(), 20);
  EXPECT_FALSE(bp_blocklet_hash_equal(&a, &b));  // same first 16, other width
  // The key is the first eight bytes read little-endian: 01 02 .. 08 becomes 0x0807060504030201.
  // The other bytes of the 16 have no part in it.
  EXPECT_EQ(bp_blocklet_hash_key(&a), 0x0807060504030201ull);
  // With fewer than eight bytes the missing high ones count as zero, so 01 02 03 gives 0x030201.
  EXPECT_EQ(bp_blocklet_hash_key_of(bytes.data(), 3), 0x030201ull);

  bp_blocklet_hash_init(&a, bytes.data(), 32);
  bp_blocklet_hash_set(&a, bytes.data() + 1, 20);  // narrower: old tail zeroed
  EXPECT_EQ(bp_blocklet_hash_width(&a), 20u);
  for (int i = 20; i < 32; ++i) EXPECT_EQ(a.bytes[i], 0) << i;
  EXPECT_EQ(a.bytes[0], 2);
  // A null source with a non-zero width gives a hash of zeros, and the bytes past that width are
  // cleared as well.
  bp_blocklet_hash_set(&a, nullptr, 8);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a.bytes[i], 0) << i;

  // Both are heap objects, and the copy is separate from its source, so each needs its own
  // destroy.
  bp_blocklet_hash_t *c = bp_blocklet_hash_new(bytes.data(), 16);
  bp_blocklet_hash_t *d = bp_blocklet_hash_copy(c);
  EXPECT_TRUE(bp_blocklet_hash_equal(c, d));
  bp_blocklet_hash_destroy(c);
  bp_blocklet_hash_destroy(d);
  EXPECT_TRUE(capture.asserts().empty());

  // One more than the maximum of 32: the assertion is recorded and the stored width is held at 32.
  bp_blocklet_hash_init(&a, bytes.data(), 33);
  EXPECT_TRUE(capture.asserted("Blocklet hash width larger than maximum hash width."));
  EXPECT_EQ(a.width, 32u);
  bp_blocklet_hash_finalise(&b);
  // Drops the width message above, so that what is recorded next comes from using the finalised
  // hash.
  capture.clear();
  bp_blocklet_hash_width(&b);
  EXPECT_TRUE(capture.asserted("Incorrect starting magic number."));
}

TEST(BpBlockletHash, SerialisedForm) {
  core_capture capture;
  std::vector<uint8_t> bytes = counting(20);
  bp_blocklet_hash_t h;
  bp_blocklet_hash_init(&h, bytes.data(), 20);
  uint8_t out[40];
  // One width byte followed by the 20 hash bytes.
  ASSERT_EQ(bp_blocklet_hash_serialised_size(&h), 21u);
  EXPECT_EQ(bp_blocklet_hash_serialise(&h, out, 21), 21u);
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(memcmp(out + 1, bytes.data(), 20), 0);
  EXPECT_TRUE(capture.asserts().empty());
  // The length has to be exact. The buffer has 40 bytes, so it is the mismatch with 21 that
  // asserts and not a lack of room.
  bp_blocklet_hash_serialise(&h, out, 22);
  EXPECT_TRUE(capture.asserted("Unexpected serialised length."));

  // The first byte of each input is the width. Width 10 with 9 bytes after it is one short, with
  // 10 it uses 11 bytes in all, and a lone 0 is a valid empty hash. Width 33 is followed by 40
  // bytes, so it is refused for its size and not for truncation.
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    uint64_t consumed;
    const char *text;
  } cases[] = {
      {{}, false, 0, "too small"},
      {[] { auto v = counting(9); v.insert(v.begin(), 10); return v; }(), false, 0, "too small"},
      {[] { auto v = counting(10); v.insert(v.begin(), 10); return v; }(), true, 11, nullptr},
      {{0}, true, 1, nullptr},
      {[] { auto v = counting(40); v.insert(v.begin(), 33); return v; }(), false, 0,
       "Blocklet hash width larger than maximum hash width."},
  };
  for (const Case &c : cases) {
    bp_blocklet_hash_t r;
    // Starts at a value no case expects, which shows that a failing call also writes the count, as
    // 0.
    uint64_t used = 99;
    error_stack_t *e = bp_blocklet_hash_deserialise(&r, c.in.data(), c.in.size(), &used);
    EXPECT_EQ(e == nullptr, c.ok) << c.in.size();
    EXPECT_EQ(used, c.consumed);
    if (e != nullptr) {
      EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find(c.text), std::string::npos);
      es_free(e);
    } else {
      EXPECT_EQ(r.width, c.in[0]);
      EXPECT_EQ(memcmp(r.bytes, c.in.data() + 1, r.width), 0);
    }
  }
}

TEST(BpBlockletHash, RandomBytesNeverAssert) {
  core_capture capture;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> in = parse_random_bytes(rng, rng() % 40);
    // A plain random byte is above 32 most of the time and would be refused at once. Half of the
    // non-empty inputs therefore get a width of 0 to 33, which reaches the valid widths, the
    // truncated ones and the first one too large.
    if (!in.empty() && (rng() & 1)) in[0] = static_cast<uint8_t>(rng() % 34);
    bp_blocklet_hash_t r;
    uint64_t used = 0;
    es_free(bp_blocklet_hash_deserialise(&r, in.data(), in.size(), &used));
    EXPECT_LE(used, in.size());
  }
  EXPECT_TRUE(capture.asserts().empty());
}

// The table's digests of every fill, against hashlib.
TEST(BpPatternBlockletMatcher, MatchesRepeatedBytes) {
  core_capture capture;
  if (!parse_have_python()) GTEST_SKIP() << "no python3";
  struct Algo {
    uint32_t id;
    const char *name;
  } algos[] = {{SF_MD5, "md5"}, {SF_SHA1, "sha1"}};
  // The Python script below spells out the same 8192, so the two must change together.
  const uint32_t length = 8192;
  for (const Algo &a : algos) {
    bp_pattern_blocklet_matcher_t *m = bp_pattern_blocklet_matcher_create(length, a.id);
    // Prints one digest per line, in the order of the fills array below, which is indexed
    // alongside it.
    const std::string script = std::string("import hashlib,sys\nfor v in (0,0xAB,0xFF):\n") +
                               "  print(hashlib." + a.name + "(bytes([v])*8192).hexdigest())\n";
    std::vector<std::string> want = parse_lines(parse_run_python(script, ""));
    ASSERT_EQ(want.size(), 3u);
    const uint8_t fills[] = {0, 0xAB, 0xFF};
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> data(length, fills[i]);
      std::vector<uint8_t> hash = parse_unhex(want[i]);
      // Neither 0 nor a repeated byte, so a call that left it unwritten would be noticed.
      uint32_t pattern = 7;
      EXPECT_TRUE(bp_pattern_blocklet_matcher_match(m, hash.data(), hash.size(), data.data(),
                                                    length, true, &pattern));
      // The multiplication copies the fill into all four bytes: 0xAB gives 0xABABABAB.
      EXPECT_EQ(pattern, 0x01010101u * fills[i]);
      // One byte shorter: no match.
      EXPECT_FALSE(bp_pattern_blocklet_matcher_match(m, hash.data(), hash.size(), data.data(),
                                                     length - 1, true, &pattern));
      // A miss resets the pattern to 0 and does not leave the value of the match before it.
      EXPECT_EQ(pattern, 0u);
      // Hash matches, first byte differs.
      data[0] ^= 1;
      EXPECT_FALSE(bp_pattern_blocklet_matcher_match(m, hash.data(), hash.size(), data.data(),
                                                     length, false, &pattern));
      // Only a later byte differs: the first-byte test accepts, verify refuses.
      data[0] ^= 1;
      data[length - 1] ^= 1;
      EXPECT_TRUE(bp_pattern_blocklet_matcher_match(m, hash.data(), hash.size(), data.data(),
                                                    length, false, &pattern));
      EXPECT_FALSE(bp_pattern_blocklet_matcher_match(m, hash.data(), hash.size(), data.data(),
                                                     length, true, &pattern));
    }
    std::vector<uint8_t> other(sg_width(a.id));
    // The mismatches above are ordinary answers and must not have asserted.
    EXPECT_TRUE(capture.asserts().empty());
    uint32_t pattern = 0;
    std::vector<uint8_t> data(length, 0);
    // The width passed is one above the algorithm's own, 17 for MD5 and 21 for SHA-1.
    bp_pattern_blocklet_matcher_match(m, other.data(), other.size() + 1, data.data(), length,
                                      true, &pattern);
    EXPECT_TRUE(capture.asserted("Unexpected blocklet hash length."));
    // The capture outlives the loop pass, and the next algorithm expects it to be empty.
    capture.clear();
    bp_pattern_blocklet_matcher_destroy(m);
  }
}

}  // namespace
