// Compression-algorithm sets: names, set operations, the available set and
// the text form, and the reports on ids without a bit.
#include "lib_quillon_c/sig/rs_compress_set.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Checks the 64-bit set of compression algorithms, in which id n is held in bit n - 1: ids 2 and 9
// give 0x2 + 0x100 = 0x102. Id 0 has no bit, but its name still opens each text. The helper turns
// a set into a std::string and destroys the rope, so the tests can compare plain strings.
std::string text(rs_compress_set_t set) {
  rope_t *r = rs_compress_set_to_text(set);
  std::string s = rope_str(r);
  rope_destroy(r);
  return s;
}

TEST(CompressSet, Names) {
  // The index is the id. Ids 5 and 8 have no name, which is why bits 4 and 7 show as UNKNOWN in
  // the texts below.
  const char *const names[] = {"COMPRESS_NONE",  "COMPRESS_RLC",     "COMPRESS_GZIP",
                               "COMPRESS_BZIP2", "COMPRESS_FAST_GZIP", nullptr,
                               "COMPRESS_NULL",  "COMPRESS_LZ_JB",   nullptr,
                               "COMPRESS_TOOFAST", "COMPRESS_PLAYBACK_LZ_JB"};
  for (uint32_t id = 0; id <= 10; ++id) {
    if (names[id])
      EXPECT_STREQ(rs_compress_set_algorithm_name(id), names[id]);
    else
      EXPECT_EQ(rs_compress_set_algorithm_name(id), nullptr);
  }
  EXPECT_EQ(rs_compress_set_algorithm_name(11), nullptr);
  // Id 64 has the last bit of the set, but still no name.
  EXPECT_EQ(rs_compress_set_algorithm_name(64), nullptr);
}

TEST(CompressSet, Texts) {
  const struct {
    // UNKNOWN prints the bit number, not the id: bit 4 is id 5. The 1ull in the case for bit 63 is
    // needed because a shift of a 32-bit value by 63 is undefined.
    rs_compress_set_t set;
    const char *text;
  } cases[] = {
      {0, "COMPRESS_NONE"},
      {0x102, "COMPRESS_NONE,COMPRESS_GZIP,COMPRESS_TOOFAST"},
      {1u << 4, "COMPRESS_NONE,UNKNOWN(4)"},
      {1u << 11, "COMPRESS_NONE,UNKNOWN(11)"},
      {1ull << 63, "COMPRESS_NONE,UNKNOWN(63)"},
      {0x3FF,
       "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP,COMPRESS_BZIP2,COMPRESS_FAST_GZIP,UNKNOWN(4),"
       "COMPRESS_NULL,COMPRESS_LZ_JB,UNKNOWN(7),COMPRESS_TOOFAST,COMPRESS_PLAYBACK_LZ_JB"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(c.set), c.text);
  // The available set covers ids 1 to 10, including the two without a name.
  EXPECT_EQ(rs_compress_set_available(), 0x3FFu);
}

TEST(CompressSet, Operations) {
  rs_compress_set_t s = 0;
  s = rs_compress_set_add(s, 2);
  s = rs_compress_set_add(s, 9);
  EXPECT_EQ(s, 0x102u);
  EXPECT_EQ(rs_compress_set_add(s, 2), s);
  EXPECT_EQ(rs_compress_set_remove(s, 3), s);
  EXPECT_TRUE(rs_compress_set_contains(s, 9));
  EXPECT_FALSE(rs_compress_set_contains(s, 10));
  EXPECT_EQ(rs_compress_set_remove(s, 9), 0x2u);
  EXPECT_EQ(rs_compress_set_union(0x102, 0x5), 0x107u);
  EXPECT_EQ(rs_compress_set_difference(0x107, 0x5), 0x102u);
}

TEST(CompressSet, IdsWithoutABitAreReported) {
  core_capture capture;
  // Id 0 would need bit -1, so it is not in the set even when all ten known bits are on.
  EXPECT_FALSE(rs_compress_set_contains(0x3FF, 0));
  EXPECT_TRUE(capture.asserted("Not a compression algorithm."));
  capture.clear();
  // Id 65 would need bit 64, one past the end. The set comes back unchanged and both reports are
  // made.
  EXPECT_EQ(rs_compress_set_add(0, 65), 0u);
  EXPECT_TRUE(capture.asserted("Compress set too small for algorithm."));
  EXPECT_TRUE(capture.asserted("Not a known compression algorithm."));
  capture.clear();
  // Id 11 fits in bit 10, so the size report must be absent while the unknown id is still
  // reported.
  rs_compress_set_remove(0, 11);
  EXPECT_FALSE(capture.asserted("Compress set too small for algorithm."));
  EXPECT_TRUE(capture.asserted("Not a known compression algorithm."));
}

}  // namespace
