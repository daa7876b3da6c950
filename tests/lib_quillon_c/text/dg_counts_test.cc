// Diagnostic counts: tuple texts, their parser, the sentence and severity.
#include "lib_quillon_c/text/dg_counts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// Arguments follow the letter order of the tuple text, W, E, S, F, A, X, Y, Z, so make(5, 0, 0, 0,
// 1) stands for "(W5,A1)". The braces fill dg_counts_t by position, so this order must match the
// declaration of its fields.
dg_counts_t make(uint64_t w, uint64_t e, uint64_t s = 0, uint64_t f = 0, uint64_t a = 0,
                 uint64_t x = 0, uint64_t y = 0, uint64_t z = 0) {
  return dg_counts_t{w, e, s, f, a, x, y, z};
}

TEST(DgCounts, TupleSentenceAndSeverity) {
  struct {
    dg_counts_t set;
    const char *tup;
    const char *sentence;
    // The severity is the rank of the worst class with a nonzero count: 1 for W, 2 for E, 3 for S,
    // 4 for F, 5 for A. X, Y and Z do not take part, so "(X3)" gives 0 and the success sentence.
    int severity;
  } cases[] = {
      {make(0, 0), "()", "SUCCESS: No diagnostics.", 0},
      {make(1, 2), "(W1,E2)", "There were 2 Errors and 1 Warning.", 2},
      {make(1, 1, 1), "(W1,E1,S1)", "There was 1 Severe error, 1 Error and 1 Warning.", 3},
      {make(5, 0, 0, 0, 1), "(W5,A1)", "There was 1 Assertion error and 5 Warnings.", 5},
      {make(0, 0, 0, 0, 0, 3), "(X3)", "SUCCESS: No diagnostics.", 0},
      {make(1, 0), "(W1)", "There was 1 Warning.", 1},
      {make(2, 0, 0, 3), "(W2,F3)", "There were 3 Fatal errors and 2 Warnings.", 4},
      {make(1, 1, 1, 1, 2), "(W1,E1,S1,F1,A2)",
       "There were 2 Assertion errors, 1 Fatal error, 1 Severe error, 1 Error and 1 Warning.", 5},
      {make(4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
            4294967295u, 4294967295u),
       "(W4294967295,E4294967295,S4294967295,F4294967295,A4294967295,X4294967295,Y4294967295,"
       "Z4294967295)",
       nullptr, 5},
  };
  for (auto &c : cases) {
    char tup[DG_TUP_SIZE], str[DG_STR_SIZE];
    EXPECT_STREQ(dg_tup(&c.set, tup), c.tup);
    if (c.sentence) {
      EXPECT_STREQ(dg_str(&c.set, str), c.sentence);
    }
    EXPECT_EQ(dg_severity(&c.set), c.severity) << c.tup;
    // Nothing initialises this set, so the comparison below holds only if the parser also writes
    // zeros for letters absent from the tuple.
    dg_counts_t back;
    EXPECT_TRUE(dg_parse_tup(&back, tup)) << tup;
    EXPECT_TRUE(dg_equal(&back, &c.set)) << tup;
  }
  // The longest tuple has 8 letters, 8 times 10 digits, 7 commas and 2 parentheses, 97 characters
  // before the terminator.
  EXPECT_EQ(strlen(cases[8].tup), 97u);
}

TEST(DgCounts, ParserRejects) {
  // These texts are in canonical form, so writing the parsed set again must give the same
  // characters.
  const char *good[] = {"(W1,E2,S3,F4,A5,X6,Y7,Z8)", "()", "(Z1)", "(W4294967295)", "(E10,Y20)"};
  for (const char *t : good) {
    dg_counts_t s;
    EXPECT_TRUE(dg_parse_tup(&s, t)) << t;
    char out[DG_TUP_SIZE];
    EXPECT_STREQ(dg_tup(&s, out), t);
  }
  // Letters must come in their fixed order without repeats, counts must lie between 1 and
  // 4294967295 without leading zeros, and nothing may follow the closing parenthesis.
  const char *bad[] = {"(E1,W2)", "(W01)", "(W0)", "(W1,)", "(W1)x", "W1", "(W4294967296)",
                       "(W1,W2)", "(", "", "(W)", "(Q1)", "(W1 ,E2)", "(W1;E2)", "(W1",
                       "(W99999999999999999999999)", "()x", "(w1)"};
  for (const char *t : bad) {
    dg_counts_t s;
    EXPECT_FALSE(dg_parse_tup(&s, t)) << t;
  }
  dg_counts_t s;
  EXPECT_FALSE(dg_parse_tup(&s, "(W3,E2,Q1)"));
  EXPECT_EQ(s.warnings, 3u);  // counts read before the failure stay
  EXPECT_EQ(s.errors, 2u);
}

TEST(DgCounts, SetOperations) {
  dg_counts_t *a = dg_new();
  EXPECT_EQ(dg_sum(a), 0u);
  dg_counts_t b = make(1, 2, 3, 4, 5, 6, 7, 8);
  dg_add(a, &b);
  dg_add(a, &b);
  EXPECT_EQ(a->user3, 16u);
  // Two additions double the set, and the sum leaves out the user counts: 2 * (1 + 2 + 3 + 4 + 5)
  // = 30.
  EXPECT_EQ(dg_sum(a), 30u);
  dg_counts_t c;
  dg_copy(&c, a);
  EXPECT_TRUE(dg_equal(&c, a));
  // Equality does look at the user counts, unlike the sum and the severity.
  c.user2 = 0;
  EXPECT_FALSE(dg_equal(&c, a));
  dg_clear(a);
  EXPECT_EQ(dg_severity(a), 0);
  dg_free(a);

  // 2^32 is one more than a tuple can carry, so writing this set must raise an assertion that
  // names the field.
  dg_counts_t big = make(4294967296ull, 0);
  std::string text = first_assertion([&] {
    char tup[DG_TUP_SIZE];
    dg_tup(&big, tup);
  });
  EXPECT_EQ(text.substr(0, 12), "dg_tup: war.");
}

TEST(DgCounts, RandomRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    dg_counts_t s;
    uint64_t *f = &s.warnings;
    // About a third of the counts are zero, which varies the letters left out. The rest stay below
    // 2^32, because a larger count would trip the assertion in dg_tup.
    for (int k = 0; k < 8; ++k) f[k] = rng() % 3 == 0 ? 0 : rng() % 4294967296ull;
    char tup[DG_TUP_SIZE];
    dg_tup(&s, tup);
    dg_counts_t back;
    ASSERT_TRUE(dg_parse_tup(&back, tup)) << tup;
    ASSERT_TRUE(dg_equal(&s, &back)) << tup;
  }
}

}  // namespace
