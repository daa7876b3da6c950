// Packed versions: text in both separator settings, the parser's table of
// accepted and refused texts, round trips and the wildcard comparisons.
#include "lib_quillon_c/text/version.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Sets the global separator for one scope. The member initialiser of saved runs before the
// constructor body, so it holds the old value, and the destructor puts that back even when an
// ASSERT leaves the test early.
struct separator_guard {
  char saved = version_separator;
  explicit separator_guard(char c) { version_separator = c; }
  ~separator_guard() { version_separator = saved; }
};

// Returning std::string copies the characters before the local buffer goes away.
std::string text(uint32_t v) {
  char b[VERSION_TEXT_SIZE];
  return version_to_text(v, b);
}

TEST(Version, ToText) {
  separator_guard dot('.');
  // version_pack takes the kind first and then the three numbers. Kind 0 prints no suffix, and a
  // number of 255 prints as a star, so 254 is the largest that shows as digits.
  EXPECT_EQ(text(version_pack(2, 3, 9, 7)), "V3.9.7 Beta");
  EXPECT_EQ(text(version_pack(0, 255, 255, 255)), "V*.*.*");
  EXPECT_EQ(text(version_pack(15, 1, 0, 0)), "V1.0.0 ???");
  EXPECT_EQ(text(version_pack(0x7F, 254, 254, 254)), "V254.254.254 ???");
  // With a separator of 0 nothing is put between the second and third numbers, so 9 and 7 run
  // together as "97". The dot after the first number stays.
  version_separator = 0;
  EXPECT_EQ(text(version_pack(2, 3, 9, 7)), "V3.97 Beta");
  core_capture capture;
  text(0x80000000u);
  EXPECT_TRUE(capture.asserted("Invalid argument."));
}

TEST(Version, ParseTable) {
  // Slots left out become 0, but a star fills its own slot and those after it with 255, so "V3"
  // and "v3.*" differ. Slots keep eight bits: 300 - 256 = 44. The kind word is matched without
  // regard to case, and an unknown one gives 15.
  struct {
    char separator;
    const char *text, *error;
    uint32_t value;
  } cases[] = {
      {'.', "V3", nullptr, version_pack(0, 3, 0, 0)},
      {'.', "v3.*", nullptr, version_pack(0, 3, 255, 255)},
      {'.', "V*", nullptr, version_pack(0, 255, 255, 255)},
      {'.', "V3.9 beta", nullptr, version_pack(2, 3, 9, 0)},
      {'.', "V3.9 Gamma", nullptr, version_pack(15, 3, 9, 0)},
      {'.', "V3.9.7", nullptr, version_pack(0, 3, 9, 7)},
      {'.', "V3.9.7 TERNIX extra", nullptr, version_pack(14, 3, 9, 7)},
      {'.', "V3 ", nullptr, version_pack(0, 3, 0, 0)},
      {'.', "V300", nullptr, version_pack(0, 44, 0, 0)},
      {'.', "V05", "Syntax error in first slot.", 0},
      {'.', "V", "Syntax error in first slot.", 0},
      {'.', "V3-", "Syntax error in first slot.", 0},
      {'.', "V3.", "Syntax error in second slot.", 0},
      {'.', "V3.9x", "Syntax error in second slot.", 0},
      {'.', "V3.9.", "Syntax error in third slot.", 0},
      {'.', "V3.9.7.1", "Syntax error in third slot.", 0},
      {'.', "X3", "Not a version string.", 0},
      {'.', "", "Version string is empty.", 0},
      {0, "V3.9.7", "Syntax error in second slot.", 0},
      {0, "V3.9 Orvik", nullptr, version_pack(7, 3, 9, 0)},
      {'-', "V3.9-7", nullptr, version_pack(0, 3, 9, 0)},
  };
  for (const auto &c : cases) {
    separator_guard sep(c.separator);
    // The preset 12345 has to survive each refused text, which shows that the output is written on
    // success alone.
    uint64_t v = 12345;
    const char *e = version_parse(c.text, &v);
    EXPECT_STREQ(e ? e : "OK", c.error ? c.error : "OK") << c.text;
    EXPECT_EQ(v, c.error ? 12345u : c.value) << c.text;
  }
}

TEST(Version, TextRoundTrips) {
  separator_guard dot('.');
  for (unsigned kind = 0; kind <= 14; ++kind) {
    for (unsigned n : {0u, 1u, 9u, 10u, 254u, 255u}) {
      // The second number is spread by a multiplication: 10 gives 70, and 254 gives 1778 mod 256 =
      // 242. The third is 3, or the wildcard 255 when the first is.
      uint32_t v = version_pack(kind, n, (n * 7) % 256, n == 255 ? 255 : 3);
      uint64_t back = 0;
      ASSERT_EQ(version_parse(text(v).c_str(), &back), nullptr) << text(v);
      EXPECT_EQ(back, v) << text(v);
    }
  }
}

TEST(Version, Comparisons) {
  EXPECT_TRUE(version_at_least(version_pack(0, 3, 9, 7), version_pack(0, 3, 9, 6)));
  // The second slot decides, so the larger third number of 3.8.9 doesn't help against 3.9.0.
  EXPECT_FALSE(version_at_least(version_pack(0, 3, 8, 9), version_pack(0, 3, 9, 0)));
  // The 255 in the second slot settles the comparison there; otherwise the third slot's 0 against
  // 9 would fail it.
  EXPECT_TRUE(version_at_least(version_pack(0, 3, 255, 0), version_pack(0, 3, 9, 9)));
  EXPECT_TRUE(version_at_least(version_pack(2, 3, 9, 7), version_pack(2, 3, 9, 7)));
  // Kinds aren't ranked: 2 against 1 fails although the numbers are equal, and a kind of 255
  // matches the other.
  EXPECT_FALSE(version_at_least(version_pack(2, 3, 9, 7), version_pack(1, 3, 9, 7)));
  EXPECT_TRUE(version_at_least(version_pack(255, 3, 9, 7), version_pack(1, 3, 9, 7)));
  EXPECT_TRUE(version_matches(version_pack(0, 3, 255, 7), version_pack(0, 3, 9, 7)));
  EXPECT_FALSE(version_matches(version_pack(2, 3, 9, 7), version_pack(1, 3, 9, 7)));
  // The wildcard works from either side; here it is in the second argument, two checks earlier in
  // the first.
  EXPECT_TRUE(version_matches(version_pack(2, 3, 9, 7), version_pack(255, 3, 9, 7)));
  EXPECT_FALSE(version_matches(version_pack(0, 3, 9, 7), version_pack(0, 3, 9, 8)));
  EXPECT_TRUE(version_is_valid(0x7FFFFFFFu));
  EXPECT_FALSE(version_is_valid(0x80000000u));
  EXPECT_STREQ(version_kind_name(8), "Expansion");
  EXPECT_STREQ(version_kind_name(15), "???");
}

TEST(Version, Group) {
  // Null means the text isn't a group, while "group()" gives an empty rope, so callers have to
  // tell the two apart. A returned rope belongs to the caller. The word is case-sensitive and the
  // closing parenthesis is required.
  rope_t *g = version_parse_group("group(abc)");
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(rope_str(g), "abc");
  rope_destroy(g);
  g = version_parse_group("group()");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(rope_is_empty(g));
  rope_destroy(g);
  EXPECT_EQ(version_parse_group("Group(abc)"), nullptr);
  EXPECT_EQ(version_parse_group("group(abc"), nullptr);
  EXPECT_EQ(version_parse_group("group("), nullptr);
}

}  // namespace
