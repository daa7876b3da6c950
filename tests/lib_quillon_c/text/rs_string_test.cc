// String utilities: case-mode comparisons, the number parsers' limits and
// error texts (checked against strtoull/strtoll where they agree), splitting
// and the in-place edits.
#include "lib_quillon_c/text/rs_string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Turns the parsers' null-for-success into "OK", so results compare by text and a null never
// reaches the std::string constructor, where it would be undefined behaviour.
std::string err(const char *e) { return e ? e : "OK"; }

TEST(RsString, CharacterClasses) {
  for (int c = 0; c < 256; ++c) {
    // Where char is signed, values from 128 up become negative here, so the loop also covers
    // negative arguments. The int c stays in 0 to 255, the range isxdigit accepts.
    char ch = (char)c;
    EXPECT_EQ(rs_char_is_digit(ch), c >= '0' && c <= '9');
    EXPECT_EQ(rs_char_is_alpha(ch), (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    EXPECT_EQ(rs_char_is_printable(ch), c >= 32 && c <= 126);
    EXPECT_EQ(rs_char_is_blank(ch), c == ' ' || c == '\t');
    EXPECT_EQ(rs_char_is_hex(ch, RS_HEX_MIXED), isxdigit(c) != 0);
    EXPECT_EQ(rs_char_is_hex(ch, RS_HEX_UPPER), isxdigit(c) && !(c >= 'a' && c <= 'f'));
    EXPECT_EQ(rs_char_is_hex(ch, RS_HEX_LOWER), isxdigit(c) && !(c >= 'A' && c <= 'F'));
    if (c >= 'a' && c <= 'z') {
      EXPECT_EQ(rs_char_to_upper(ch), c - 32);
    } else if (c < 'A' || c > 'Z') {
      EXPECT_EQ(rs_char_to_upper(ch), ch);
    }
  }
  for (unsigned v = 0; v < 64; ++v) {
    char d = rs_char_base64_digit(v);
    EXPECT_TRUE(rs_char_is_base64(d));
    EXPECT_EQ(rs_char_base64_value(d), v);
  }
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(rs_char_hex_value(rs_char_hex_digit(v, true)), v);
    EXPECT_EQ(rs_char_hex_value(rs_char_hex_digit(v, false)), v);
  }
  EXPECT_EQ(rs_char_digit(7), '7');
  EXPECT_EQ(rs_char_digit_value('7'), 7);

  // The capture records assertions and lets the test go on, so a refused call still returns. For
  // 'g' that return is 100, which can't be mistaken for a digit value of 0 to 15.
  core_capture capture;
  EXPECT_EQ(rs_char_hex_value('g'), 100u);
  EXPECT_TRUE(capture.asserted("Bad argument."));
  rs_char_base64_value('-');
  EXPECT_TRUE(capture.asserted("Argument is not a base64 digit."));
  rs_char_base64_digit(64);
  EXPECT_TRUE(capture.asserted("Argument not in [0,63]."));
  rs_char_is_hex('a', 1);
  EXPECT_TRUE(capture.asserted("Bad case options argument."));
  rs_string_equal("a", "a", 0);
  EXPECT_TRUE(capture.asserted("Invalid case sensitivity argument."));
}

TEST(RsString, Comparisons) {
  const uint32_t S = rs_case_sensitive, I = rs_case_insensitive;
  // The order column holds exact results, not just signs. The byte 0xe9 sorts below 'a' when case
  // counts (as a signed char it is -23 against 97) but above it when case is ignored (as an
  // unsigned one it is 233), so the two modes order non-ASCII text differently.
  struct {
    const char *a, *b;
    uint32_t mode;
    int order;
  } cases[] = {{"abc", "ab", S, 1}, {"ab", "abc", S, -1}, {"abc", "abc", S, 0},
               {"\xe9", "a", S, -1}, {"\xe9", "a", I, 1},  {"ABC", "abd", I, -1},
               {"Abc", "aBC", I, 0}, {"Abc", "aBC", S, -1}, {"", "", S, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(rs_string_compare(c.a, c.b, c.mode), c.order) << c.a << " " << c.b;
    EXPECT_EQ(rs_string_equal(c.a, c.b, c.mode), c.order == 0);
  }
  // '[' and '{' are 32 apart, just like 'A' and 'a', so folding case by flipping that bit on every
  // byte would make these two strings equal.
  EXPECT_FALSE(rs_string_equal("a[", "A{", I));
  // The prefix or suffix comes first and the text second; swapping them would ask whether "AB"
  // starts with "abc".
  EXPECT_TRUE(rs_string_starts_with("AB", "abc", I));
  EXPECT_FALSE(rs_string_starts_with("AB", "abc", S));
  EXPECT_FALSE(rs_string_starts_with("abcd", "abc", S));
  EXPECT_TRUE(rs_string_ends_with("BC", "abc", I));
  EXPECT_FALSE(rs_string_ends_with("xabc", "abc", S));
  EXPECT_TRUE(rs_string_ends_with("", "abc", S));
}

TEST(RsString, TestsAndSearches) {
  EXPECT_EQ(rs_string_length("abc"), 3u);
  EXPECT_EQ(rs_string_count_char("a,b,,c", ','), 3u);
  EXPECT_TRUE(rs_string_contains_char("abc", 'c'));
  // An empty text passes even against an empty set, because no character in it can fail. One
  // character is enough to fail.
  EXPECT_TRUE(rs_string_chars_in_set("", ""));
  EXPECT_FALSE(rs_string_chars_in_set("a", ""));
  EXPECT_TRUE(rs_string_chars_in_set("10.0.0.1", "0123456789."));
  EXPECT_TRUE(rs_string_is_printable(""));
  EXPECT_FALSE(rs_string_is_printable("a\tb"));
  // The answer isn't a plain test for a, e, i, o or u: "hour" counts although it starts with h,
  // while "Apple" with its capital doesn't.
  EXPECT_TRUE(rs_string_starts_with_vowel("hour"));
  EXPECT_FALSE(rs_string_starts_with_vowel("Apple"));
  // White space ends the span as the separator does, so "ab cd" stops at 2 without a comma in it.
  EXPECT_EQ(rs_string_span_until("ab cd", ','), 2u);
  EXPECT_EQ(rs_string_span_until("ab,cd", ','), 2u);
  EXPECT_EQ(rs_string_span_until("", ','), 0u);
  EXPECT_EQ(rs_string_leading_space(" \n\r\f\vx"), 5u);
  core_capture capture;
  // Both an empty string here and a null one below break a precondition and raise an assertion,
  // unlike the empty texts above, which get ordinary answers.
  rs_string_starts_with_vowel("");
  EXPECT_TRUE(capture.asserted("String too small!"));
  rs_string_length(nullptr);
  EXPECT_TRUE(capture.asserted("NULL string!"));
}

TEST(RsString, ListContains) {
  // Blanks are ignored inside an element as well as around it, so "a b" matches "ab" and "  D "
  // matches "D". The empty element between the two commas doesn't match an empty search text.
  rope_t *list = rope_create_str("a b, c,,  D ");
  EXPECT_TRUE(rs_string_list_contains(list, "ab", rs_case_sensitive));
  EXPECT_FALSE(rs_string_list_contains(list, "a", rs_case_sensitive));
  EXPECT_TRUE(rs_string_list_contains(list, "c", rs_case_sensitive));
  EXPECT_TRUE(rs_string_list_contains(list, "d", rs_case_insensitive));
  EXPECT_FALSE(rs_string_list_contains(list, "d", rs_case_sensitive));
  EXPECT_FALSE(rs_string_list_contains(list, "", rs_case_sensitive));
  rope_destroy(list);
}

TEST(RsString, InPlaceEdits) {
  // Each edit has the type void(char *). Functions that need more arguments are wrapped in lambdas
  // without captures, which convert to that pointer type. In the join_lines row, the run \r\n\n
  // becomes one space, and the final \r becomes one too.
  struct {
    const char *in;
    void (*edit)(char *);
    const char *out;
  } cases[] = {
      {"aBc1", rs_string_to_upper, "ABC1"},
      {"aBc1", rs_string_to_lower, "abc1"},
      {"a.b.c", [](char *t) { rs_string_replace_char(t, '.', '/'); }, "a/b/c"},
      {"a.b.c", [](char *t) { rs_string_replace_first_char(t, '.', '/'); }, "a/b.c"},
      {"a.b.c", [](char *t) { rs_string_remove_char(t, '.'); }, "abc"},
      {"one\r\n\ntwo\nthree\r", [](char *t) { rs_string_join_lines(t, ' '); }, "one two three "},
      {"x \t ", rs_string_trim_trailing, "x"},
      {" \t ", rs_string_trim_trailing, ""},
      {" \t x y", rs_string_trim_leading, "x y"},
  };
  for (const auto &c : cases) {
    // The edits write in place, and a literal may not be modified, so each row works on its own
    // copy. An edit that shortens the text moves the terminating NUL but not buf.size(), which is
    // why the result is read through c_str().
    std::string buf = c.in;
    c.edit(&buf[0]);
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
  // UINT64_MAX has 20 digits, so the buffer needs at least 21 bytes with the NUL. The calls share
  // it, so each text is checked before the next overwrites it.
  char b[RS_STRING_NUMBER_SIZE];
  EXPECT_STREQ(rs_string_from_u64(UINT64_MAX, b), "18446744073709551615");
  EXPECT_STREQ(rs_string_from_long(-5, b), "-5");
  EXPECT_STREQ(rs_string_from_ulong(7, b), "7");
}

TEST(RsString, UnsignedParsers) {
  // One text is tried at three widths, and null means accepted: 65536 is too large for 16 bits but
  // fits 32 and 64. 29999999999999999999 catches a weak overflow test: its last step,
  // 2999999999999999999 * 10 + 9, wraps to 11553255926290448383, which is still larger than the
  // value before it.
  struct {
    const char *text;
    const char *u16, *u32, *u64;
  } cases[] = {
      {"0", nullptr, nullptr, nullptr},
      {"65535", nullptr, nullptr, nullptr},
      {"65536", RS_ERR_DECIMAL_LARGE, nullptr, nullptr},
      {"4294967296", RS_ERR_DECIMAL_LARGE, RS_ERR_DECIMAL_LARGE, nullptr},
      {"18446744073709551615", RS_ERR_DECIMAL_LARGE, RS_ERR_DECIMAL_LARGE, nullptr},
      {"18446744073709551616", RS_ERR_DECIMAL_LARGE, RS_ERR_DECIMAL_LARGE, RS_ERR_DECIMAL_LARGE},
      {"29999999999999999999", RS_ERR_DECIMAL_LARGE, RS_ERR_DECIMAL_LARGE, RS_ERR_DECIMAL_LARGE},
      {"12a", RS_ERR_DECIMAL_BAD, RS_ERR_DECIMAL_BAD, RS_ERR_DECIMAL_BAD},
      {"+1", RS_ERR_DECIMAL_BAD, RS_ERR_DECIMAL_BAD, RS_ERR_DECIMAL_BAD},
      {"", RS_ERR_DECIMAL_EMPTY, RS_ERR_DECIMAL_EMPTY, RS_ERR_DECIMAL_EMPTY},
  };
  for (const auto &c : cases) {
    // The outputs start at 7, a value no accepted row yields, so a refused parse that wrote
    // anything would show.
    uint16_t a = 7;
    uint32_t b = 7;
    uint64_t d = 7;
    EXPECT_EQ(err(rs_string_to_u16(c.text, &a)), err(c.u16)) << c.text;
    EXPECT_EQ(err(rs_string_to_u32(c.text, &b)), err(c.u32)) << c.text;
    EXPECT_EQ(err(rs_string_to_u64(c.text, &d)), err(c.u64)) << c.text;
    if (!c.u64) { EXPECT_EQ(d, strtoull(c.text, nullptr, 10)); }
    if (c.u64) { EXPECT_EQ(d, 7u) << "written only on success"; }
  }
  uint32_t s = 0;
  // The arguments are a start and a length: 2 and 4 select "1234", while 3 and 4 select "234c",
  // which fails on the letter. A zero length is reported as empty even though text follows.
  EXPECT_EQ(err(rs_string_slice_to_u32("ab1234cd", 2, 4, &s)), "OK");
  EXPECT_EQ(s, 1234u);
  EXPECT_EQ(err(rs_string_slice_to_u32("ab1234cd", 2, 0, &s)), RS_ERR_DECIMAL_EMPTY);
  EXPECT_EQ(err(rs_string_slice_to_u32("ab1234cd", 3, 4, &s)), RS_ERR_DECIMAL_BAD);

  // Random decimal texts agree with strtoull where it reports no overflow.
  std::mt19937_64 gen(7);
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the lengths: no shift leaves up to 20 digits, and a shift of 63
    // leaves 0 or 1. Without it nearly every text would have 18 to 20 digits.
    std::string t = std::to_string(gen() >> (gen() % 64));
    // No 64-bit value overflows when printed, so the extra digit on every third text is what
    // produces the overflow cases.
    if (i % 3 == 0) t += std::to_string(gen() % 10);
    uint64_t v = 0;
    // strtoull sets errno on overflow but doesn't clear it on success, so an ERANGE from an
    // earlier round would otherwise count against this one.
    errno = 0;
    unsigned long long ref = strtoull(t.c_str(), nullptr, 10);
    bool overflow = errno == ERANGE;
    EXPECT_EQ(rs_string_to_u64(t.c_str(), &v) != nullptr, overflow) << t;
    if (!overflow) { EXPECT_EQ(v, ref) << t; }
  }
}

TEST(RsString, HexAndNumberParsers) {
  uint64_t v = 0;
  // Sixteen digits fill 64 bits exactly, and a seventeenth is too large. This parser takes bare
  // digits, so the x of "0x1" is a bad character.
  EXPECT_EQ(err(rs_string_hex_to_u64("ffffFFFFffffFFFF", &v)), "OK");
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_EQ(err(rs_string_hex_to_u64("10000000000000000", &v)), RS_ERR_HEX_LARGE);
  EXPECT_EQ(err(rs_string_hex_to_u64("0x1", &v)), RS_ERR_HEX_BAD);
  EXPECT_EQ(err(rs_string_hex_to_u64("", &v)), RS_ERR_HEX_EMPTY);
  // The number parser picks its base by the prefix. "0x" therefore fails as empty hex, not as an
  // empty number, and "017" is decimal 17 since a leading zero doesn't mean octal.
  EXPECT_EQ(err(rs_string_number_to_u64("0x", &v)), RS_ERR_HEX_EMPTY);
  EXPECT_EQ(err(rs_string_number_to_u64("", &v)), RS_ERR_NUMBER_EMPTY);
  EXPECT_EQ(err(rs_string_number_to_u64("0X1f", &v)), "OK");
  EXPECT_EQ(v, 31u);
  EXPECT_EQ(err(rs_string_number_to_u64("017", &v)), "OK");
  EXPECT_EQ(v, 17u);
  EXPECT_EQ(err(rs_string_number_to_u64("0", &v)), "OK");
  EXPECT_EQ(v, 0u);

  int64_t s = 0;
  // The negative range reaches one further than the positive, so 9223372036854775808 is accepted
  // with a minus sign and too large without one. A leading space is skipped, but a trailing one is
  // an error.
  struct {
    const char *text;
    const char *error;
    int64_t value;
  } cases[] = {{" 12", nullptr, 12},
               {"+12", nullptr, 12},
               {"-9223372036854775808", nullptr, INT64_MIN},
               {"9223372036854775807", nullptr, INT64_MAX},
               {"9223372036854775808", RS_ERR_DECIMAL_LARGE, 0},
               {"-9223372036854775809", RS_ERR_DECIMAL_LARGE, 0},
               {"12 ", RS_ERR_DECIMAL_BAD, 0},
               {"x", RS_ERR_DECIMAL_BAD, 0},
               {"", RS_ERR_DECIMAL_EMPTY, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(err(rs_string_to_i64(c.text, &s)), err(c.error)) << c.text;
    if (!c.error) { EXPECT_EQ(s, c.value); }
  }
  // Hex digits give the 64-bit pattern itself, so values above INT64_MAX aren't refused but come
  // out negative: sixteen F digits are -1.
  EXPECT_EQ(err(rs_string_number_to_i64("0xFFFFFFFFFFFFFFFF", &s)), "OK");
  EXPECT_EQ(s, -1);
  // Presetting 5 shows that a failed hex parse stores 0 here, whereas rs_string_to_u64 leaves its
  // output untouched on failure.
  s = 5;
  EXPECT_EQ(err(rs_string_number_to_i64("0xg", &s)), RS_ERR_HEX_BAD);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(err(rs_string_number_to_i64("-42", &s)), "OK");
  EXPECT_EQ(s, -42);
}

TEST(RsString, DoubleParser) {
  // The limit is on the digits before the point: UINT64_MAX is accepted and one more is too large.
  // A lone "-" or "." counts as zero, and exponents are refused.
  struct {
    const char *text;
    const char *error;
    double value;
  } cases[] = {{"1.5", nullptr, 1.5},
               {"-2.25", nullptr, -2.25},
               {"-", nullptr, -0.0},
               {".", nullptr, 0.0},
               {"0.001", nullptr, 0.001},
               {"18446744073709551615", nullptr, 18446744073709551615.0},
               {"18446744073709551616", RS_ERR_FLOAT_LARGE, 0},
               {"184467440737095516150", RS_ERR_FLOAT_LARGE, 0},
               {"1.5.2", RS_ERR_FLOAT_DECIMALS, 0},
               {"1e5", RS_ERR_FLOAT_CHARACTER, 0},
               {"--1", RS_ERR_FLOAT_CHARACTER, 0},
               {"", RS_ERR_FLOAT_EMPTY, 0}};
  for (const auto &c : cases) {
    double d = 99;
    EXPECT_EQ(err(rs_string_to_double(c.text, &d)), err(c.error)) << c.text;
    if (!c.error) {
      EXPECT_DOUBLE_EQ(d, c.value) << c.text;
      // -0.0 and 0.0 compare equal, so the sign of the zero parsed from "-" needs its own check.
      EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(RsString, Extractors) {
  uint32_t u = 0;
  // The first run of digits is taken and the later 34 ignored. A number too large for the output
  // type gives false, the same answer as no digits at all.
  EXPECT_TRUE(rs_string_extract_u32("x12y34", &u));
  EXPECT_EQ(u, 12u);
  EXPECT_FALSE(rs_string_extract_u32("xy", &u));
  EXPECT_FALSE(rs_string_extract_u32("v4294967296", &u));
  uint64_t w = 0;
  EXPECT_TRUE(rs_string_extract_u64("v4294967296", &w));
  EXPECT_EQ(w, 4294967296u);
  int64_t s = 0;
  EXPECT_TRUE(rs_string_extract_i64("at -5 now", &s));
  EXPECT_EQ(s, -5);
  // A minus after a digit makes the text fail instead of giving 12 or -5. In "a-b7" the minus
  // doesn't touch the digit, so the result is positive.
  EXPECT_FALSE(rs_string_extract_i64("12-5", &s));
  EXPECT_TRUE(rs_string_extract_i64("a-b7", &s));
  EXPECT_EQ(s, 7);
}

// array_get returns the address of a slot and each slot holds a char *, hence the double pointer.
// The texts are copied, so the result stays valid after rs_string_split_free.
std::vector<std::string> pieces(array_t *a) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < array_count(a); ++i) out.push_back(*static_cast<char **>(array_get(a, i)));
  return out;
}

TEST(RsString, Split) {
  // Empty pieces are dropped wherever they fall: leading, doubled or trailing. An empty text still
  // gives an array, with no elements, that has to be freed.
  array_t *a = rs_string_split(",a,,b,", ',');
  EXPECT_EQ(pieces(a), (std::vector<std::string>{"a", "b"}));
  rs_string_split_free(a);
  a = rs_string_split("", ',');
  EXPECT_EQ(array_count(a), 0u);
  rs_string_split_free(a);

  // On success the caller owns the array and releases it with array_free. Its elements are plain
  // numbers, unlike the strings above, which go through rs_string_split_free.
  array_t *values = nullptr;
  EXPECT_EQ(rs_string_split_u32("1,22,,333", ',', &values), nullptr);
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(array_count(values), 3u);
  EXPECT_EQ(*static_cast<uint32_t *>(array_get(values, 2)), 333u);
  array_free(values);

  // The pointer still holds the freed array, so it is cleared first; otherwise the null check
  // after the failure would mean nothing. The valid 1 before the bad piece isn't handed out.
  values = nullptr;
  error_stack_t *e = rs_string_split_u32("1,x,3", ',', &values);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(es_get_code(e), 50003);
  ASSERT_EQ(es_count(e), 2u);
  // The stack starts with the cause, and the later entry adds the context by quoting the piece
  // that failed.
  EXPECT_STREQ(es_message(e, 0), "Bad decimal constant.");
  EXPECT_STREQ(es_message(e, 1), "Error parsing \"x\".");
  es_free(e);

  core_capture capture;
  // Null is also what success returns, so the assertion is what shows that the missing output was
  // noticed.
  EXPECT_EQ(rs_string_split_u32("1", ',', nullptr), nullptr);
  EXPECT_TRUE(capture.asserted("pp_array is NULL."));
}

}  // namespace
