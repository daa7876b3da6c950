// Error stacks: messages, the four layouts and their parse, merges, errno
// mapping, the pool's high-water warning, exhaustion and leak report.
#include "lib_quillon_c/core/errstack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Returns a stack with code 11 whose oldest message, M1, has index 0. The caller frees it.
error_stack_t *three() {
  error_stack_t *s = es_new(11, "M1");
  es_add(s, "M2");
  es_add(s, "M3");
  return s;
}

// Copies the texts, oldest first, so the result stays valid after the stack is freed.
std::vector<std::string> messages(const error_stack_t *s) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < es_count(s); ++i) out.emplace_back(es_message(s, i));
  return out;
}

// A message holds at most 255 characters. One of 255 is kept whole; one of 256 keeps its first 252
// and ends in three dots, 255 again. A run of line breaks becomes a single blank, which keeps the
// serial separator, itself made with line breaks, out of the messages.
TEST(ErrstackTest, MessagesAreCutAndFlattened) {
  std::string m255(255, 'x'), m256(256, 'y'), m300(300, 'z');
  error_stack_t *s = es_new(1, "%s", m255.c_str());
  es_add(s, "%s", m256.c_str());
  es_add(s, "%s", m300.c_str());
  es_add(s, "a\r\n\nb");
  es_add(s, "ends\n");
  EXPECT_EQ(es_message(s, 0), m255);
  EXPECT_EQ(es_message(s, 1), std::string(252, 'y') + "...");
  EXPECT_EQ(es_message(s, 2), std::string(252, 'z') + "...");
  EXPECT_STREQ(es_message(s, 3), "a b");
  EXPECT_STREQ(es_message(s, 4), "ends ");
  es_free(s);
}

// The nested and line layouts put the newest message first, while the serial one runs from the
// oldest, so that a parser can add the pieces in order.
TEST(ErrstackTest, Layouts) {
  error_stack_t *s = three();
  EXPECT_STREQ(es_text(s, ES_LAYOUT_NESTED), "M3\n     M2\n       M1\n");
  EXPECT_STREQ(es_text(s, ES_LAYOUT_NESTED_NO_NL), "M3\n     M2\n       M1");
  EXPECT_STREQ(es_text(s, ES_LAYOUT_LINE), "M3 M2 M1");
  EXPECT_STREQ(es_text(s, ES_LAYOUT_SERIAL), "M1\n-\nM2\n-\nM3");
  es_free(s);
}

TEST(ErrstackTest, SerialLayoutParsesBack) {
  error_stack_t *s = es_new(7, "first message");
  for (int i = 0; i < 19; ++i) es_add(s, "context %d with - dash", i);
  error_stack_t *back = es_parse(ES_LAYOUT_SERIAL, es_text(s, ES_LAYOUT_SERIAL));
  // The serial text carries messages only. A parsed stack has code -1, and the real code is set
  // before the comparison.
  EXPECT_EQ(es_get_code(back), -1);
  es_set_code(back, 7);
  EXPECT_EQ(es_equal(s, back), 1);
  es_free(s);
  es_free(back);
}

// Only a dash between two line breaks separates. In "-\n-\n-" the split falls in the middle and
// leaves two dashes as messages; the lone break in "a\nb" is flattened to a blank. Empty text
// still gives one empty message, so the result has at least one.
TEST(ErrstackTest, ParseCases) {
  struct row {
    const char *text;
    std::vector<std::string> want;
  } rows[] = {
      {"M1\n-\nM2", {"M1", "M2"}},
      // Every separator ends a message, a trailing one too.
      {"M1\n-\n", {"M1", ""}},
      {"a\n-\n\n-\n", {"a", "", ""}},
      {"", {""}},
      {"\n-\n", {"", ""}},
      {"-\n-\n-", {"-", "-"}},
      {"a\nb\n-\nc", {"a b", "c"}},
  };
  for (const row &r : rows) {
    error_stack_t *s = es_parse(ES_LAYOUT_SERIAL, r.text);
    EXPECT_EQ(es_get_code(s), -1);
    EXPECT_EQ(messages(s), r.want) << r.text;
    es_free(s);
  }
}

TEST(ErrstackTest, ParseOfMoreThanTwentyPiecesFoldsTheRest) {
  core_capture capture;
  std::string text;
  for (int i = 1; i <= 25; ++i) text += (i > 1 ? "\n-\n" : "") + std::string("P") + std::to_string(i);
  error_stack_t *s = es_parse(ES_LAYOUT_SERIAL, text.c_str());
  // The first 19 pieces get messages of their own; pieces 20 to 25 share the twentieth, joined by
  // a dash between blanks, so nothing is lost while the result fits in 255 characters.
  ASSERT_EQ(es_count(s), 20u);
  EXPECT_STREQ(es_message(s, 18), "P19");
  EXPECT_STREQ(es_message(s, 19), "P20 - P21 - P22 - P23 - P24 - P25");
  EXPECT_TRUE(capture.asserts().empty());
  es_free(s);
}

// Only the serial layout can be read back. A known layout without a parser and an unknown number
// assert with different texts, and both return null.
TEST(ErrstackTest, ParseOfOtherLayoutsAsserts) {
  core_capture capture;
  EXPECT_EQ(es_parse(ES_LAYOUT_NESTED, "x"), nullptr);
  EXPECT_TRUE(capture.asserted("Unimplemented deserialisation."));
  EXPECT_EQ(es_parse(9, "x"), nullptr);
  EXPECT_TRUE(capture.asserted("Unknown error stack text format."));
}

TEST(ErrstackTest, RenderIntoSmallBuffers) {
  error_stack_t *s = three();
  char buf[64];
  size_t len = 99;
  // Size 1 has room for the terminator alone. The length is written even then, replacing the 99.
  EXPECT_EQ(es_render(s, buf, 1, &len, ES_LAYOUT_NESTED), 0u);
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(buf, "");
  // "M1\n-\nM2\n-\nM3" with room for 6 characters: the second separator does not fit.
  es_render(s, buf, 7, &len, ES_LAYOUT_SERIAL);
  EXPECT_STREQ(buf, "M1\n-\nM");
  es_render(s, buf, 6, &len, ES_LAYOUT_SERIAL);
  EXPECT_STREQ(buf, "M1\n-\n");
  // Room for 4 characters: M1 takes 2 and the separator needs 3, so the separator is left out
  // whole. A message may be cut in the middle but a separator may not, or a parser would read its
  // remains as text.
  es_render(s, buf, 5, &len, ES_LAYOUT_SERIAL);
  EXPECT_STREQ(buf, "M1");
  EXPECT_EQ(len, 2u);
  es_free(s);
}

TEST(ErrstackTest, LongNestedTextIsCut) {
  error_stack_t *s = es_new(1, "%s", std::string(300, 'a').c_str());
  for (int i = 0; i < 19; ++i) es_add(s, "%s", std::string(300, 'b').c_str());
  EXPECT_EQ(strlen(es_text(s, ES_LAYOUT_NESTED)), static_cast<size_t>(ES_TEXT_CAPACITY - 1));
  // The 20 messages are cut to 255 each, with 19 separators of 3 characters between them: 5100 +
  // 57 = 5157, which fits. The nested text is longer because of its indentation and is cut to the
  // capacity.
  EXPECT_EQ(strlen(es_text(s, ES_LAYOUT_SERIAL)), 20u * 255 + 19 * 3);
  es_free(s);
}

// What es_text writes in layout 2, es_parse reads back as the same
// messages, whatever they hold (empty, dashes, blanks).
TEST(ErrstackTest, SerialTextRoundTrips) {
  const std::vector<std::vector<std::string>> stacks = {
      {"a", ""},
      {"a", "", ""},
      {"", ""},
      {""},
      {"", "x"},
      {"-", "", "-", " - ", "--"},
      {"a", "-", "b"},
      std::vector<std::string>(20, ""),
  };
  for (const std::vector<std::string> &want : stacks) {
    error_stack_t *s = es_new(5, "%s", want[0].c_str());
    for (size_t i = 1; i < want.size(); ++i) es_add(s, "%s", want[i].c_str());
    std::string text = es_text(s, ES_LAYOUT_SERIAL);
    error_stack_t *back = es_parse(ES_LAYOUT_SERIAL, text.c_str());
    EXPECT_EQ(messages(back), want) << testing::PrintToString(text);
    es_free(s);
    es_free(back);
  }
}

// A full stack (one parsed from a peer can be) takes further context into
// its last message, as es_parse folds pieces beyond the twentieth.
TEST(ErrstackTest, FullStackFoldsIntoTheLastMessage) {
  core_capture capture;
  error_stack_t *s = es_new(1, "m0");
  for (int i = 1; i < 20; ++i) EXPECT_NE(es_add(s, "m%d", i), nullptr);
  uint64_t cells = es_pool_cells_used();
  const char *last = es_add(s, "one %s", "too many");
  EXPECT_EQ(last, es_message(s, 19));
  EXPECT_STREQ(last, "m19 - one too many");
  EXPECT_EQ(es_count(s), 20u);
  EXPECT_EQ(es_pool_cells_used(), cells);
  es_add(s, "%s", std::string(300, 'q').c_str());
  // The old text has 18 characters and the joint adds 3, so 231 of the 300 new ones fit before the
  // dots: 18 + 3 + 231 + 3 = 255.
  EXPECT_EQ(es_message(s, 19), "m19 - one too many - " + std::string(231, 'q') + "...");
  es_add(s, "more");
  EXPECT_EQ(strlen(es_message(s, 19)), 255u);
  EXPECT_TRUE(capture.asserts().empty());
  es_free(s);

  // Adding one by one and parsing the joined text fold alike.
  std::vector<std::string> pieces;
  // Lengths run through 0, 13 and so on up to 78, so empty pieces are folded as well. Pieces 19 to
  // 29 all go into the last message.
  for (int i = 0; i < 30; ++i) pieces.push_back(std::string(i % 7 * 13, char('a' + i % 26)));
  std::string text;
  error_stack_t *added = es_new(-1, "%s", pieces[0].c_str());
  for (size_t i = 0; i < pieces.size(); ++i) {
    text += (i ? "\n-\n" : "") + pieces[i];
    if (i) es_add(added, "%s", pieces[i].c_str());
  }
  error_stack_t *parsed = es_parse(ES_LAYOUT_SERIAL, text.c_str());
  EXPECT_EQ(messages(parsed), messages(added));
  EXPECT_TRUE(capture.asserts().empty());
  es_free(added);
  es_free(parsed);
}

// A peer's text of twenty pieces fills a stack; the context its receivers
// then add must neither stop the process nor spoil the text sent on.
TEST(ErrstackTest, ParsedFullStackTakesMoreContextAndReadsBack) {
  core_capture capture;
  std::string text;
  for (int i = 0; i < 19; ++i) text += "x\n-\n";
  text += "x";
  error_stack_t *s = es_parse(ES_LAYOUT_SERIAL, text.c_str());
  ASSERT_EQ(es_count(s), 20u);
  es_set_code(s, 10021);
  // The joint used for folding has no line breaks, so the text still parses into 20 pieces however
  // much context is added.
  for (int i = 0; i < 100; ++i) EXPECT_NE(es_add(s, "context %d", i), nullptr);
  EXPECT_EQ(es_count(s), 20u);
  EXPECT_EQ(strlen(es_message(s, 19)), 255u);
  error_stack_t *back = es_parse(ES_LAYOUT_SERIAL, es_text(s, ES_LAYOUT_SERIAL));
  es_set_code(back, 10021);
  EXPECT_EQ(es_equal(s, back), 1);
  EXPECT_TRUE(capture.asserts().empty());
  es_free(s);
  es_free(back);
}

TEST(ErrstackTest, Merges) {
  EXPECT_EQ(es_merge(nullptr, nullptr), nullptr);
  uint64_t before = es_pool_cells_used();
  error_stack_t *a = es_new(7, "a"), *b = es_new(8, "b");
  // A merge takes over both stacks: it returns one and frees the other, which must not be used
  // again. A one-message stack takes two cells, so the count below shows that b is gone.
  EXPECT_EQ(es_merge(a, b), a);
  EXPECT_EQ(es_pool_cells_used(), before + 2);
  b = es_new(8, "b");
  EXPECT_EQ(es_merge(nullptr, b), b);
  EXPECT_EQ(es_merge_prefer(a, b, 7), b);  // a had the code to avoid
  a = es_new(7, "a");
  error_stack_t *c = es_new(7, "c");
  EXPECT_EQ(es_merge_prefer(a, c, 7), a);
  c = es_new(9, "c");
  EXPECT_EQ(es_merge_prefer_code(a, c, 9), c);
  error_stack_t *d = es_new(9, "d");
  EXPECT_EQ(es_merge_prefer_code(c, d, 9), c);
  es_free(b);
  es_free(c);
  EXPECT_EQ(es_pool_cells_used(), before);
}

TEST(ErrstackTest, CopyAddOrNewAndEqual) {
  error_stack_t *s = es_add_or_new(nullptr, 42, "x%d", 1);
  // The code passed here is used only when a new stack is made; an existing one keeps its 42.
  EXPECT_EQ(es_add_or_new(s, 7, "y"), s);
  EXPECT_EQ(es_get_code(s), 42);
  error_stack_t *c = es_copy(s);
  EXPECT_EQ(es_equal(s, c), 1);
  es_add(c, "z");
  EXPECT_EQ(es_equal(s, c), 0);
  EXPECT_EQ(es_code_or_zero(nullptr), 0);
  es_free(s);
  es_free(c);
}

TEST(ErrstackTest, ErrnoCodesAndTexts) {
  struct row {
    int number;
    int32_t code;
  } rows[] = {{0, 0},          {ENOENT, 50005}, {ENOMEM, 50010}, {EFAULT, 50003}, {EINVAL, 50003},
              {EEXIST, 50006}, {ENOSPC, 50007}, {EACCES, 50000}, {EPIPE, 50000}};
  for (const row &r : rows) {
    EXPECT_EQ(rs_errno_to_code(r.number), r.code) << r.number;
    EXPECT_STREQ(rs_errno_text(r.number), strerror(r.number)) << r.number;
  }
  EXPECT_STREQ(rs_errno_text(50009), "Failure point triggered");
  // Set directly before the call that reads it, since calls in between could change errno.
  errno = ENOENT;
  error_stack_t *s = es_from_errno("Opening %s.", "x");
  EXPECT_EQ(es_get_code(s), 50005);
  // The system text comes first and the caller's context follows; es_internal_reference below does
  // it the other way round.
  EXPECT_EQ(messages(s), (std::vector<std::string>{std::string(strerror(ENOENT)) + ".", "Opening x."}));
  es_free(s);
  s = es_internal_reference(EEXIST, "#F3BB00D8");
  EXPECT_EQ(es_get_code(s), 50006);
  EXPECT_STREQ(es_message(s, 0), "Internal reference #F3BB00D8.");
  EXPECT_EQ(es_message(s, 1), std::string(strerror(EEXIST)) + ".");
  es_free(s);
}

TEST(ErrstackTest, ChecksReportDamage) {
  core_capture capture;
  es_check(nullptr);
  EXPECT_TRUE(capture.asserted("Error stack is NULL."));
  error_stack_t *s = es_new(1, "x");
  s->magic2 = 0;
  es_check(s);
  EXPECT_TRUE(capture.asserted("Error stack magic2."));
  s->magic2 = ES_MAGIC2;
  es_free(s);
  es_check(s);  // a freed stack
  EXPECT_TRUE(capture.asserted("Error stack magic1."));
}

}  // namespace

namespace {

// The pool tests take many cells; each starts from an empty pool.
class ErrstackPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    es_package_finalise();
    es_package_init();
    ASSERT_EQ(es_pool_cells_used(), 0u);
  }
  void TearDown() override {
    // Must come before the finalise, which reports stacks still in use as a leak.
    for (error_stack_t *s : stacks_) es_free(s);
    es_package_finalise();
  }
  std::vector<error_stack_t *> stacks_;
};

TEST_F(ErrstackPoolTest, HighWaterWarningOnce) {
  core_capture capture;
  ASSERT_EQ(es_high_water_threshold(), 73728u);
  while (es_pool_cells_used() < 73728) stacks_.push_back(es_new(1, "x"));
  EXPECT_TRUE(capture.logged("W: Error stack high water mark hit: 73728."));
  EXPECT_EQ(capture.lines().size(), 1u);
  es_free(stacks_.back());
  stacks_.pop_back();
  // Freeing one stack gave back two cells, so this one reaches 73728 again, but the warning has
  // already been given.
  stacks_.push_back(es_new(1, "again"));  // crosses the mark a second time
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(es_pool_bytes_used(), es_pool_cells_used() * 256);
}

TEST_F(ErrstackPoolTest, ExhaustionKeepsTheCount) {
  core_capture capture;
  while (es_pool_cells_used() < es_pool_cells_total()) stacks_.push_back(es_new(1, "fill"));
  EXPECT_TRUE(capture.asserts().empty());
  error_stack_t *s = es_new(3, "no room");
  EXPECT_TRUE(capture.asserted("Error stack memory exhausted."));
  EXPECT_EQ(es_pool_cells_used(), es_pool_cells_total());
  ASSERT_NE(s, nullptr);  // never null: null would mean success
  EXPECT_NE(es_get_code(s), 0);
  EXPECT_STREQ(es_text(s, ES_LAYOUT_LINE), "Error stack memory exhausted.");
  EXPECT_EQ(es_add(s, "more"), nullptr);
  // This stack took no pool cells, so freeing it leaves the count as it is. From the full pool,
  // the next free returns 2 cells and es_add takes 1, which leaves the single free cell that the
  // last case needs.
  es_free(s);
  es_free(stacks_.back());
  stacks_.pop_back();
  const char *added = es_add(stacks_.front(), "takes a freed cell");
  EXPECT_EQ(added, es_message(stacks_.front(), 1));
  capture.clear();
  error_stack_t *t = es_new(3, "needs two cells");  // one cell left only
  EXPECT_TRUE(capture.asserted("Error stack memory exhausted."));
  EXPECT_EQ(es_pool_cells_used(), es_pool_cells_total() - 1);  // the message cell went back
  es_free(t);
}

TEST_F(ErrstackPoolTest, LeakDump) {
  core_capture capture;
  EXPECT_FALSE(es_leak_dump());
  error_stack_t *s = es_new(5, "leaked one");
  es_add(s, "while testing");
  // The dump only reports; the stack stays valid and is freed below.
  EXPECT_TRUE(es_leak_dump());
  EXPECT_TRUE(capture.logged("W: AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
                             "es_leak_dump: Dumping errstack\nwhile testing\n     leaked one\n"));
  es_free(s);
  capture.clear();
  EXPECT_FALSE(es_leak_dump());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ErrstackPoolTest, SecondStartAssertsAndFinaliseEmptiesThePool) {
  core_capture capture;
  es_package_init();
  EXPECT_TRUE(capture.asserted("errstack package already initialised."));
  stacks_.push_back(es_new(1, "left over"));
  es_package_finalise();
  // The finalise above emptied the pool, so these pointers must be dropped before TearDown would
  // free them.
  stacks_.clear();
  EXPECT_TRUE(capture.logged("AN ERROR STACK LEAK HAS OCCURRED"));
  EXPECT_EQ(es_pool_cells_used(), 0u);
  es_package_finalise();  // not started: nothing happens
  // Started again so that TearDown finds a running package.
  es_package_init();
}

}  // namespace
