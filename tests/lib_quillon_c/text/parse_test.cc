// Line parser: every reader on a table of inputs, with the line-numbered
// messages of malformed ones and what stays consumed.
#include "lib_quillon_c/text/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Keeps its own copy of the text, because the stream is attached to the characters of that string
// and the argument may be a temporary that is gone after the constructor.
struct input {
  i_stream_t *s;
  std::string text;
  explicit input(const std::string &t) : s(is_new()), text(t) { is_att_str(s, text.c_str()); }
  ~input() { is_free(s); }
  // Collects what a reader left unread. It consumes the stream, so a second call would return an
  // empty string.
  std::string rest() {
    std::string r;
    while (!is_eof(s)) {
      r += (char)is_char(s);
      is_advance(s);
    }
    return r;
  }
};

// Turns a result into text and frees the stack, so a stack may be passed here just once. A null
// stack means success and gives "OK" without looking at the code.
std::string take(error_stack_t *e, int32_t code = -1) {
  if (!e) return "OK";
  std::string t;
  for (uint64_t i = 0; i < es_count(e); ++i) t += std::string(i ? " | " : "") + es_message(e, i);
  EXPECT_EQ(es_get_code(e), code);
  es_free(e);
  return t;
}

TEST(Parse, CharactersAndTexts) {
  struct {
    const char *in;
    // Lambdas without captures convert to this plain function pointer, so each row carries its own
    // calls.
    error_stack_t *(*read)(i_stream_t *);
    // A failed pa_expect keeps what it matched: on "begun" it consumes "beg", reports that "in" is
    // still needed to complete "begin", and leaves "un". A true flag drops the line number from
    // the message.
    const char *result, *rest;
  } cases[] = {
      {"\n\nx", [](i_stream_t *s) { pa_skip_white(s); return pa_char(s, 'x', false); }, "OK", ""},
      {"\n\ny", [](i_stream_t *s) { pa_skip_white(s); return pa_char(s, 'x', false); },
       "Expecting \"x\" on line 3.", "y"},
      {"y", [](i_stream_t *s) { return pa_char(s, 'x', true); }, "Expecting \"x\".", "y"},
      // Error-stack messages hold no line feed: the stack stores it as a blank.
      {"", [](i_stream_t *s) { return pa_newline(s); }, "Expecting \" \".", ""},
      {"\nz", [](i_stream_t *s) { return pa_newline(s); }, "OK", "z"},
      {"begin;", [](i_stream_t *s) { return pa_expect(s, "begin", false); }, "OK", ";"},
      {"a\nbegun", [](i_stream_t *s) { pa_char(s, 'a', false); pa_skip_white(s); return pa_expect(s, "begin", false); },
       "Expecting \"in\" (to complete \"begin\") on line 2.", "un"},
      {"beg", [](i_stream_t *s) { return pa_expect(s, "begin", true); },
       "Expecting \"in\" (to complete \"begin\").", ""},
  };
  for (const auto &c : cases) {
    input in(c.in);
    EXPECT_EQ(take(c.read(in.s)), c.result) << c.in;
    EXPECT_EQ(in.rest(), c.rest) << c.in;
  }
}

TEST(Parse, SkipTo) {
  struct {
    const char *in, *text;
    // A mismatch must fall back to the longest start of the text that still fits. In "aaab" the
    // third "a" breaks "aab" after "aa", but the last two letters can still begin a match. When
    // the text is not found the input is used up, and an empty text matches at once.
    bool found;
    const char *rest;
  } cases[] = {{"xxabyy", "ab", true, "yy"}, {"aab!", "ab", true, "!"}, {"abab", "bab", true, ""},
               {"aaab", "aab", true, ""},    {"abc", "abd", false, ""}, {"q", "", true, "q"}};
  for (const auto &c : cases) {
    input in(c.in);
    EXPECT_EQ(pa_skip_to(in.s, c.text), c.found) << c.in;
    EXPECT_EQ(in.rest(), c.rest) << c.in;
  }
}

TEST(Parse, Numbers) {
  struct {
    const char *in;
    int kind;  // 0 decimal, else the hex case option
    // Zero takes as many digits as follow. Any other number is exact: with 4, "12345" gives 1234
    // and leaves "5", while "12" is an error.
    uint64_t digits;
    bool line_flag;
    const char *result;
    // The value stays 0 when reading fails. The digit that would pass 2^32 - 1 is not consumed, so
    // "4294967296" leaves "6".
    uint32_t value;
    const char *rest;
  } cases[] = {
      {"12345", 0, 4, false, "OK", 1234, "5"},
      {"12", 0, 4, false, "Not enough decimal digits (expecting 4 digits) on line 1.", 0, ""},
      {"4294967295x", 0, 0, false, "OK", 4294967295u, "x"},
      {"4294967296", 0, 0, false, "Decimal number is too large (>=2^32) on line 1.", 0, "6"},
      {"x1", 0, 0, false, "Expecting a decimal digit on line 1.", 0, "x1"},
      {"", 0, 0, true, "Expecting a decimal digit.", 0, ""},
      {"FFFFFFFF", RS_HEX_UPPER, 0, false, "OK", 0xFFFFFFFFu, ""},
      {"FFFFFFFFF", RS_HEX_UPPER, 0, false, "Hexadecimal number is too large (>=2^32) on line 1.", 0, "F"},
      {"abcG", RS_HEX_MIXED, 0, false, "OK", 0xabc, "G"},
      {"aB", RS_HEX_LOWER, 0, false, "OK", 0xa, "B"},
      {"AB", RS_HEX_LOWER, 0, false, "Expecting a lower case hexadecimal digit on line 1.", 0, "AB"},
      {"g", RS_HEX_MIXED, 0, true, "Expecting a mixed case hexadecimal digit.", 0, "g"},
      {"ab", RS_HEX_UPPER, 0, false, "Expecting an upper case hexadecimal digit on line 1.", 0, "ab"},
      {"12345", RS_HEX_UPPER, 2, false, "OK", 0x12, "345"},
      {"1", RS_HEX_UPPER, 2, false,
       "Too few hexadecimal digits. Expecting (upper case) hexadecimal digits) on line 1.", 0, ""},
  };
  for (const auto &c : cases) {
    input in(c.in);
    uint32_t v = 0;
    // Kind 0 selects the decimal reader, which works as long as no hex case option is itself zero.
    error_stack_t *e = c.kind ? pa_hex(in.s, c.digits, c.kind, c.line_flag, &v)
                              : pa_decimal(in.s, c.digits, c.line_flag, &v);
    EXPECT_EQ(take(e), c.result) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
    EXPECT_EQ(in.rest(), c.rest) << c.in;
  }
  core_capture capture;
  input in("1");
  uint32_t v = 0;
  // 7 is none of the three case options used above, so the reader must report it by an assertion.
  take(pa_hex(in.s, 0, 7, false, &v));
  EXPECT_TRUE(capture.asserted("Bad case argument."));
}

TEST(Parse, Alternatives) {
  {
    input in("Yesterday");
    // The start value 9 is no valid result, so it shows whether the reader wrote the index.
    // Indexes count from 1, and 0 means that nothing matched.
    uint32_t index = 9;
    EXPECT_EQ(take(pa_alt2(in.s, "Yes", "Yesterday", false, &index)), "OK");
    EXPECT_EQ(index, 1u);
    // The first alternative that is complete wins: "Yes" is accepted before the longer "Yesterday"
    // is tried to its end.
    EXPECT_EQ(in.rest(), "terday");
  }
  {
    input in("Maybe");
    uint32_t index = 9;
    EXPECT_EQ(take(pa_alt2(in.s, "Yes", "No", false, &index)),
              "Expecting one of \"Yes\", \"No\",  on line 1.");
    EXPECT_EQ(index, 0u);
  }
  {
    // "Blue" and "Black" share two letters, so the reader cannot settle on one alternative at the
    // first matching character.
    input in("\nBlue!");
    pa_skip_white(in.s);
    uint32_t index = 0;
    EXPECT_EQ(take(pa_alt3(in.s, "Red", "Blue", "Black", false, &index)), "OK");
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(in.rest(), "!");
  }
  {
    input in("Bla");  // matched characters stay consumed
    uint32_t index = 0;
    EXPECT_EQ(take(pa_alt3(in.s, "Red", "Blue", "Black", true, &index)),
              "Expecting one of \"Red\", \"Blue\", \"Black\", .");
    EXPECT_EQ(in.rest(), "");
  }
  core_capture capture;
  input in("x");
  uint32_t index = 0;
  // One alternative is too few and eleven are too many; both calls must end in an assertion.
  // take() frees any stack they return.
  const char *one[] = {"x"};
  take(pa_alt(in.s, 1, one, false, &index));
  EXPECT_TRUE(capture.asserted("pa_alt: Too few alternatives."));
  const char *many[11] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  take(pa_alt(in.s, 11, many, false, &index));
  EXPECT_TRUE(capture.asserted("pa_alt: Too many alternatives."));
}

TEST(Parse, FieldValues) {
  // The field readers parse the rope they are given; the stream serves here to supply the line
  // number for messages.
  input in("\n\n");
  pa_skip_white(in.s);  // now on line 3
  struct {
    const char *value;
    int kind;  // 0 u32, 1 unlimited, 2 yes/no, 3 ip, 4 ip address list
    bool line_flag;
    const char *result;
    uint32_t number;
    // The usual code of an error is -1, so the double comma row alone names another.
    int32_t code = -1;
  } cases[] = {
      {"42", 0, false, "OK", 42},
      {"4x", 0, false, "Bad decimal constant.", 0},
      {"4x", 0, true, "Bad decimal constant. | Parsing error on line 3.", 0},
      {"unlimited", 1, false, "OK", 0xFFFFFFFFu},
      {"UNLIMITED", 1, false, "OK", 0xFFFFFFFFu},
      {"7", 1, false, "OK", 7},
      {"yes", 2, false, "OK", 1},
      {"NO", 2, false, "OK", 0},
      {"maybe", 2, false, "Error on line 3, field must have a value of either \"Yes\" or \"No\".", 0},
      {"10.0.0.0/8", 3, false, "OK", 0},
      {"*", 3, false, "OK", 0},
      {"fe80::1/64", 3, false, "OK", 0},
      {"host.example", 3, false, "Invalid IP address specification on line 3.", 0},
      {"10.0.0.0/8,192.168.*.*", 4, false, "OK", 0},
      {"fe80::/10,::1", 4, false, "OK", 0},
      {"10.0.0.0/8,fe80::/10", 4, false, "OK", 0},
      {"anything", 4, false, "OK", 0},  // neither '.' nor ':': not tested
      {"10.0.0.0/33", 4, false, "Mask /width value is greater than 32.", 0},
      {"10.0.0.0/33", 4, true, "Mask /width value is greater than 32. | Parsing error on line 3.", 0},
      {"10.0.0.1,,10.0.0.2", 4, false, "Error parsing filters.  Check for double commas", 0, 50008},
      {"10.0.0.0/8,fe80::/129", 4, false, "Mask /width value is greater than 128.", 0},
  };
  for (const auto &c : cases) {
    rope_t *value = rope_create_str(c.value);
    // A null field means that it has not yet appeared in the record, so it has to start as null
    // for each row.
    rope_t *field = nullptr;
    uint32_t n = 0;
    // 9 is neither yes nor no, so a value that the reader did not write can be told apart and
    // counts as 0 below.
    uint8_t yes = 9;
    error_stack_t *e = nullptr;
    switch (c.kind) {
      case 0: e = pa_u32(in.s, c.line_flag, &field, &n, value); break;
      case 1: e = pa_u32_unlimited(in.s, c.line_flag, &field, &n, value); break;
      case 2: e = pa_yes_no(in.s, c.line_flag, &field, &yes, value); n = yes == 9 ? 0 : yes; break;
      case 3: e = pa_ip_spec(in.s, c.line_flag, &field, value); break;
      default: e = pa_ip_address_list(in.s, c.line_flag, &field, value); break;
    }
    EXPECT_EQ(take(e, c.code), c.result) << c.value;
    EXPECT_EQ(n, c.number) << c.value;
    // The field is set even when its value is malformed, so a bad first appearance still counts as
    // an appearance.
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(rope_str(field), c.value);
    // A second appearance in the same record is refused.
    EXPECT_EQ(take(pa_field_once(in.s, false, &field, value)),
              "Error on line 3, field has already appeared in this record.");
    // The reader made a rope of its own for the field, so both ropes have to be destroyed here.
    rope_destroy(field);
    rope_destroy(value);
  }
}

}  // namespace
