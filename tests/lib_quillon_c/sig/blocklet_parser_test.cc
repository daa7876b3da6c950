// The partitioner table and object: lookups by id and by either name, what
// every row answers, the divisor solver's values, the check of a server's
// id and lengths, and the object's life (zeroed context, defaults, dead
// magics, misuse reported).
#include "lib_quillon_c/sig/blocklet_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_quillon_c/sig/pf_flex5.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Checks the parser registry by calling each row's single entry function with an op code, and
// through the lookups, length check and object calls built on it. Lookup results pass through this
// helper, which turns a null function into "(null)", so a miss compares as plain text. The object
// tests create parsers from functions found by name, or from stub functions defined here. The
// switch that allows the vector form outlives a single test, so a test that turns it off has to
// turn it back on.
std::string versioned(blocklet_parser_function_t f) {
  return f == nullptr ? "(null)"
                      : blocklet_parser_text(f(BLOCKLET_PARSER_OP_VERSIONED_NAME, nullptr,
                                               nullptr, 0));
}

TEST(BlockletParser, TableOrderAndAnswers) {
  struct row {
    const char *versioned, *name;
    uint32_t id;
    uint64_t context;
    const char *description;
  };
  // Order matters as well as content: four rows share id 5, and a lookup by id or plain name
  // settles on the earliest one that is available.
  const row rows[] = {
      {"Fixed-01", "Fixed", 0, 8, "Fixed-length parser with settable blocklet lengths"},
      {"Flex5-03", "Flex5", 5, 128, "High-speed parser with settable blocklet lengths"},
      {"Flex5-02", "Flex5", 5, 128, "High-speed parser with settable blocklet lengths"},
      {"Flex5-01", "Flex5", 5, 128, "High-speed parser with settable blocklet lengths"},
      {"Flex5-CK", "Flex5", 5, 128, "High-speed parser with settable blocklet lengths"},
      {"MD5-02", "MD5", 6, 48, "MD5 based parser with settable blocklet lengths"},
      {"Playback_Flex5-01", "Playback_Flex5", 7, 128,
       "Playback parser simulating flex5 performance."},
  };
  size_t i = 0;
  // A null function ends the table. The index is kept outside the loop because the ending row is
  // examined afterwards.
  for (; blocklet_parser_table[i].function != nullptr; ++i) {
    // Stops the test before rows[i] is read past its end, should the table gain a row.
    ASSERT_LT(i, sizeof rows / sizeof rows[0]);
    const auto f = blocklet_parser_table[i].function;
    SCOPED_TRACE(rows[i].versioned);
    EXPECT_EQ(versioned(f), rows[i].versioned);
    // Every op returns a uint64_t, so text answers need converting back to a string. The null
    // context shows that these questions need no object.
    EXPECT_STREQ(blocklet_parser_text(f(BLOCKLET_PARSER_OP_NAME, nullptr, nullptr, 0)),
                 rows[i].name);
    EXPECT_STREQ(blocklet_parser_text(f(BLOCKLET_PARSER_OP_DESCRIPTION, nullptr, nullptr, 0)),
                 rows[i].description);
    EXPECT_EQ(blocklet_parser_table[i].id, rows[i].id);
    EXPECT_EQ(f(BLOCKLET_PARSER_OP_IDENTIFY, nullptr, nullptr, 0), 0xF59C711Du);
    EXPECT_EQ(f(BLOCKLET_PARSER_OP_CONTEXT_SIZE, nullptr, nullptr, 0), rows[i].context);
    EXPECT_TRUE(blocklet_parser_available(f));  // x86-64 always has SSE2
  }
  // Catches a table that lost rows, which the loop alone would pass. The ending row's id, 8, is
  // also what the id lookup returns for an unknown name.
  EXPECT_EQ(i, 7u);
  EXPECT_EQ(blocklet_parser_table[i].id, 8u);
}

TEST(BlockletParser, LookupsByIdAndName) {
  EXPECT_EQ(versioned(blocklet_parser_lookup(0)), "Fixed-01");
  EXPECT_EQ(versioned(blocklet_parser_lookup(5)), "Flex5-03");
  EXPECT_EQ(versioned(blocklet_parser_lookup(6)), "MD5-02");
  EXPECT_EQ(versioned(blocklet_parser_lookup(7)), "Playback_Flex5-01");
  // Covers the gap between used ids, the ending row's own id 8, and values beyond it.
  for (uint32_t id : {1u, 2u, 3u, 4u, 8u, 9u, 0xFFFFFFFFu}) {
    EXPECT_EQ(blocklet_parser_lookup(id), nullptr) << id;
  }
  struct by_id {
    const char *text;
    uint32_t id;
  };
  // Only a whole plain name matches, in any case of letters. A versioned name, a prefix and the
  // empty string all give 8.
  for (const by_id &c : {by_id{"flex5", 5}, by_id{"FIXED", 0}, by_id{"md5", 6},
                         by_id{"playback_flex5", 7}, by_id{"Flex5-01", 8}, by_id{"", 8},
                         by_id{"Flex", 8}}) {
    EXPECT_EQ(blocklet_parser_id_by_name(c.text), c.id) << c.text;
  }
  struct by_name {
    const char *text, *versioned;
  };
  // Here both kinds of name work. A versioned name picks its exact row, while a plain name shared
  // by several rows gives the preferred one.
  for (const by_name &c : {by_name{"fLeX5-cK", "Flex5-CK"}, by_name{"md5", "MD5-02"},
                           by_name{"Flex5", "Flex5-03"}, by_name{"flex5-01", "Flex5-01"},
                           by_name{"FIXED-01", "Fixed-01"}, by_name{"md5-02", "MD5-02"},
                           by_name{"Flex5-04", "(null)"}, by_name{"", "(null)"}}) {
    EXPECT_EQ(versioned(blocklet_parser_by_name(c.text)), c.versioned) << c.text;
  }
}

TEST(BlockletParser, WithoutTheVectorFormIdFiveIsFlex502) {
  // The checks up to the restore are EXPECTs, which do not leave the test on failure, so the
  // switch is always set back.
  pf_flex5_set_vector_allowed(false);
  EXPECT_FALSE(blocklet_parser_available(pf_flex5_03));
  EXPECT_EQ(versioned(blocklet_parser_lookup(5)), "Flex5-02");
  EXPECT_EQ(versioned(blocklet_parser_by_name("flex5")), "Flex5-02");
  // By versioned name it is found all the same, available or not.
  EXPECT_EQ(versioned(blocklet_parser_by_name("Flex5-03")), "Flex5-03");
  // Also shows that availability is judged at each lookup and not remembered from an earlier one.
  pf_flex5_set_vector_allowed(true);
  EXPECT_EQ(versioned(blocklet_parser_lookup(5)), "Flex5-03");
}

TEST(BlockletParser, SolvedDivisors) {
  struct c {
    uint64_t min, mean, max, divisor;
  };
  // Each divisor is a prime a little above mean - min: 2048 - 512 = 1536 gives 1549, and 128 - 64
  // = 64 gives 71.
  for (const c &t : {c{512, 2048, 8192, 1549}, c{8192, 16384, 32768, 8713},
                     c{128, 2048, 8192, 1951}, c{64, 128, 256, 71}}) {
    EXPECT_EQ(blocklet_parser_solve_divisor(t.min, t.mean, t.max), t.divisor)
        << t.min << " " << t.mean << " " << t.max;
  }
  // Settings no server may send still give a number, never a fault: the
  // mean stands in when the solution is unusable.
  EXPECT_EQ(blocklet_parser_solve_divisor(100, 100, 200), 101u);   // mean - min = 0
  // A zero mean yields zero, so the result cannot be assumed to be nonzero.
  EXPECT_EQ(blocklet_parser_solve_divisor(0, 0, 0), 0u);
  EXPECT_EQ(blocklet_parser_solve_divisor(900, 100, 200), 101u);  // mean below min
}

TEST(BlockletParser, LengthCheck) {
  struct c {
    uint32_t id;
    uint64_t min, mean, max;
    bool ok;
  };
  // For ids 5 and 7 the minimum is at least 64, both gaps are at least 64 and the maximum is at
  // most 1048576. So 64, 128, 192 passes, while 64, 127, 192 fails with a gap of 63. Id 6 has a
  // lower ceiling, 102400. In the row of huge values, min + 64 would wrap to 0. For id 0 only the
  // mean counts, so 9999, 2048, 1 passes.
  const c cases[] = {
      {5, 8192, 16384, 32768, true},     {5, 64, 128, 192, true},
      {5, 63, 128, 192, false},          {5, 64, 127, 192, false},
      {5, 64, 128, 191, false},          {5, 512, 2048, 1048576, true},
      {5, 512, 2048, 1048577, false},    {7, 64, 128, 192, true},
      {7, 64, 128, 1048577, false},      {6, 128, 2048, 102400, true},
      {6, 128, 2048, 102401, false},     {6, 128, 191, 8192, false},
      {5, 16384, 8192, 32768, false},    {5, 8192, 32768, 16384, false},
      {5, 0xFFFFFFFFFFFFFFC0u, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu, false},
      {0, 0, 64, 0, true},               {0, 0, 63, 0, false},
      {0, 9999, 2048, 1, true},          {1, 8192, 16384, 32768, false},
      {8, 8192, 16384, 32768, false},
  };
  for (const c &t : cases) {
    const char *why = blocklet_parser_lengths_check(t.id, t.min, t.mean, t.max);
    EXPECT_EQ(why == nullptr, t.ok) << t.id << " " << t.min << " " << t.mean << " " << t.max
                                    << ": " << (why ? why : "accepted");
  }
  // The lengths are bad too, so this also fixes that the id is judged first.
  EXPECT_STREQ(blocklet_parser_lengths_check(3, 0, 0, 0), "Unknown parser.");
}

TEST(BlockletParser, NewObjectsReportTheirDefaults) {
  struct c {
    const char *name;
    uint64_t min, mean, max;
  };
  for (const c &t : {c{"Fixed-01", 2048, 2048, 2048}, c{"Flex5-01", 512, 2048, 8192},
                     c{"Flex5-03", 512, 2048, 8192}, c{"MD5-02", 128, 2048, 8192},
                     c{"Playback_Flex5-01", 512, 2048, 8192}}) {
    blocklet_parser_t *p = blocklet_parser_new(blocklet_parser_by_name(t.name));
    ASSERT_NE(p, nullptr);
    // The object sits on a 64-byte boundary and its context on a 512-byte one, however small the
    // context is.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p->context) % 512, 0u);
    EXPECT_EQ(blocklet_parser_min(p), t.min) << t.name;
    EXPECT_EQ(blocklet_parser_mean(p), t.mean) << t.name;
    EXPECT_EQ(blocklet_parser_max(p), t.max) << t.name;
    EXPECT_STREQ(blocklet_parser_versioned_name(p), t.name);
    // Fixed-01 reports one length for all three, so it is not asked to hold three different ones.
    if (std::strcmp(t.name, "Fixed-01") != 0) {
      blocklet_parser_set_min(p, 1000);
      blocklet_parser_set_mean(p, 3000);
      blocklet_parser_set_max(p, 9000);
      EXPECT_EQ(blocklet_parser_min(p), 1000u);
      EXPECT_EQ(blocklet_parser_mean(p), 3000u);
      EXPECT_EQ(blocklet_parser_max(p), 9000u);
    }
    blocklet_parser_free(p);
  }
}

// A partitioner that records whether its context was zero at initialise.
bool g_context_was_zero;
// A minimal parser: it identifies itself, asks for 300 bytes and answers 0 to other ops.
// Initialise dirties the whole context after checking it, so memory handed out again without
// clearing would show.
uint64_t probe(uint32_t op, void *context, const void *, uint64_t) {
  switch (op) {
    case BLOCKLET_PARSER_OP_IDENTIFY: return BLOCKLET_PARSER_FUNCTION_MAGIC;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE: return 300;
    case BLOCKLET_PARSER_OP_INITIALISE: {
      const unsigned char *c = static_cast<const unsigned char *>(context);
      g_context_was_zero = true;
      for (int i = 0; i < 300; ++i) g_context_was_zero &= c[i] == 0;
      std::memset(context, 0xA5, 300);
      return 0;
    }
    default: return 0;
  }
}

// Answers 7 even to the identify op, so it fails the magic test.
uint64_t not_a_parser(uint32_t, void *, const void *, uint64_t) { return 7; }

TEST(BlockletParser, ObjectLifeAndMisuse) {
  for (int round = 0; round < 3; ++round) {  // reused memory must be zeroed again
    // Reset each round, so a constructor that never ran initialise would fail too.
    g_context_was_zero = false;
    blocklet_parser_t *p = blocklet_parser_new(probe);
    EXPECT_TRUE(g_context_was_zero);
    blocklet_parser_free(p);
  }

  // While this is in place a failed check is recorded and control comes back, which lets the test
  // go on to inspect the message.
  core_capture capture;
  EXPECT_EQ(blocklet_parser_new(not_a_parser), nullptr);
  EXPECT_TRUE(capture.asserted("Not a blocklet parser function."));
  EXPECT_TRUE(capture.asserted("lib_quillon_c/blocklet_parser"));

  capture.clear();
  blocklet_parser_check(nullptr);
  EXPECT_TRUE(capture.asserted("Parser is NULL."));

  // The checks in their order, on records as a freed or damaged object
  // leaves them.
  struct c {
    uint32_t mag1;
    blocklet_parser_function_t function;
    uint32_t mag2;
    const char *text;
  };
  // The first row has both magics dead yet must report the first, which pins the order. The other
  // two rows each spoil a single field.
  for (const c &t : {c{BLOCKLET_PARSER_MAG1_DEAD, probe, BLOCKLET_PARSER_MAG2_DEAD, "Mag1."},
                     c{BLOCKLET_PARSER_MAG1, not_a_parser, BLOCKLET_PARSER_MAG2, "Function."},
                     c{BLOCKLET_PARSER_MAG1, probe, BLOCKLET_PARSER_MAG2_DEAD, "Mag2."}}) {
    capture.clear();
    blocklet_parser_t record{t.mag1, t.function, nullptr, t.mag2};
    blocklet_parser_check(&record);
    // Must stop here when nothing was recorded, since front() on an empty container is undefined.
    ASSERT_FALSE(capture.asserts().empty());
    EXPECT_NE(capture.asserts().front().find(t.text), std::string::npos) << t.text;
  }
}

}  // namespace
