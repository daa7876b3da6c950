// Regular expressions: first matches against `grep -P -o -b` on a table of
// patterns, capture groups, whole-text tests, compile errors, and that PCRE
// allocates through the runtime's memory API.
#include "lib_quillon_c/text/rs_regexp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Owns one compiled pattern for the length of a scope. A failed compile is reported as a test
// failure with the error's text, and r then stays null, so the destructor skips it.
struct compiled {
  rs_regexp_t *r = nullptr;
  compiled(const char *pattern, uint32_t flags) {
    error_stack_t *e = rs_regexp_create(&r, pattern, flags);
    EXPECT_EQ(e, nullptr) << pattern << ": " << (e ? es_text(e, ES_LAYOUT_LINE) : "");
    es_free(e);
  }
  ~compiled() {
    if (r) rs_regexp_destroy(r);
  }
};

// "start:length" of grep's first match in the one-line subject, or "none".
std::string grep_first(const std::string &pattern, const std::string &subject, bool caseless) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/rs_regexp_test.XXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  std::string pat = std::string(dir) + "/p", sub = std::string(dir) + "/s";
  // The pattern travels in a file so the shell cannot alter its backslashes, dollars or quotes.
  // The temporary stream closes at the end of the statement, so the text is on disk before grep
  // starts.
  std::ofstream(pat) << pattern << "\n";
  std::ofstream(sub) << subject << "\n";
  std::string cmd = std::string("grep -P -o -b ") + (caseless ? "-i " : "") + "-f " + pat + " " + sub;
  FILE *f = popen(cmd.c_str(), "r");
  char buf[4096] = "";
  // With -o grep prints one match per line, so the first line is the first match.
  bool got = f && fgets(buf, sizeof buf, f);
  if (f) pclose(f);
  unlink(pat.c_str());
  unlink(sub.c_str());
  rmdir(dir);
  if (!got) return "none";
  std::string line = buf;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  size_t colon = line.find(':');
  // The first colon ends the offset, even if the match holds colons too. The line "6:66" has 4
  // characters and its colon at 1, so the length is 4 - 1 - 1 = 2 and the result "6:2".
  return line.substr(0, colon) + ":" + std::to_string(line.size() - colon - 1);
}

TEST(RsRegexp, FirstMatchAgreesWithGrep) {
  // Some rows have no match, such as "x*y" on "xxxz" or "HELLO" without the caseless flag, so both
  // sides must also agree on "none".
  struct {
    const char *pattern, *subject;
    bool caseless;
  } cases[] = {
      {"b", "abc", false},
      {"a.c", "xxabcxx", false},
      {"[0-9]+", "order 66 and 7", false},
      {"\\d{3}-\\d{4}", "call 555-1234 now", false},
      {"(foo|bar)+baz", "xx foobarbaz yy", false},
      {"^abc", "abcabc", false},
      {"abc$", "abcabc", false},
      {"HELLO", "say hello world", true},
      {"HELLO", "say hello world", false},
      {"\\bword\\b", "swordfish word", false},
      {"a(?=b)", "acab", false},
      {"(?<=x)y+", "yxyyy", false},
      {"[[:alpha:]]+", "123abc456", false},
      {"\\s+\\S", "a   b", false},
      {"colou?r", "my color", false},
      {"(a|ab)(c|bcd)(d*)", "abcd", false},
      {"x*y", "xxxz", false},
      {"[^aeiou ]{3}", "a strength", false},
      {"\\.tar\\.gz$", "file.tar.gz", false},
      {"ä", "Bär", false},
  };
  for (const auto &c : cases) {
    compiled re(c.pattern, c.caseless ? RS_REGEXP_CASELESS : 0);
    ASSERT_NE(re.r, nullptr);
    array_t *m = array_new(sizeof(rs_regexp_match_t));
    // A slot count of 0 leaves room for the pattern's own groups; GroupsAndSlots gets three
    // entries this way.
    rs_regexp_matches(re.r, c.subject, strlen(c.subject), 0, m);
    std::string ours = "none";
    if (array_count(m) > 0) {
      // Entry 0 is the whole match and later entries are the groups. The end is exclusive, so end
      // minus start is the length.
      auto *whole = static_cast<rs_regexp_match_t *>(array_get(m, 0));
      ours = std::to_string(whole->start) + ":" + std::to_string(whole->end - whole->start);
    }
    EXPECT_EQ(ours, grep_first(c.pattern, c.subject, c.caseless)) << c.pattern << " on " << c.subject;
    EXPECT_EQ(rs_regexp_match(re.r, c.subject, strlen(c.subject), false), ours != "none");
    array_free(m);
  }
}

TEST(RsRegexp, GroupsAndSlots) {
  compiled re("(a)|(b)", 0);
  array_t *m = array_new(sizeof(rs_regexp_match_t));
  // The second alternative matches, so group 1 took no part and reads -1 for both ends, while
  // group 2 covers the same byte as the whole match.
  rs_regexp_matches(re.r, "b", 1, 0, m);
  ASSERT_EQ(array_count(m), 3u);
  auto at = [&](uint64_t i) { return *static_cast<rs_regexp_match_t *>(array_get(m, i)); };
  EXPECT_EQ(at(0).start, 0);
  EXPECT_EQ(at(0).end, 1);
  EXPECT_EQ(at(1).start, -1);
  EXPECT_EQ(at(1).end, -1);
  EXPECT_EQ(at(2).start, 0);
  EXPECT_EQ(at(2).end, 1);
  rs_regexp_matches(re.r, "b", 1, 1, m);  // too few slots for the groups that took part
  EXPECT_EQ(array_count(m), 0u);
  // The array is reused from call to call, so a miss has to leave it empty and not keep earlier
  // entries.
  rs_regexp_matches(re.r, "zz", 2, 0, m);
  EXPECT_EQ(array_count(m), 0u);
  array_free(m);
  // One slot for the whole match and one for each of the two groups.
  EXPECT_EQ(re.r->slots, 3u);
  // A match whose groups do not fit the default slots is still a match.
  compiled escaped("\\(x\\)(y)", 0);
  // The escaped parentheses are literal characters, leaving (y) as the only group, and the pattern
  // covers all four characters as the whole-text flag demands.
  EXPECT_TRUE(rs_regexp_match(escaped.r, "(x)y", 4, true));
}

TEST(RsRegexp, WholeTextAndBinarySubjects) {
  compiled b("b", 0), dot("a.c", 0);
  EXPECT_TRUE(rs_regexp_match(b.r, "abc", 3, false));
  // The last argument demands that the match span the whole subject, and "b" covers one byte of
  // three.
  EXPECT_FALSE(rs_regexp_match(b.r, "abc", 3, true));
  EXPECT_TRUE(rs_regexp_match(dot.r, "abc", 3, true));
  EXPECT_TRUE(rs_regexp_match(dot.r, "abcd", 3, true));  // the length bounds the subject
  compiled nul("x\\x00y", 0);
  // The subject is 5 bytes with a zero byte at index 2, where strlen would stop, so the length is
  // given by hand. The pattern spells that byte as an escape and so remains an ordinary C string.
  EXPECT_TRUE(rs_regexp_match(nul.r, "ax\0yb", 5, false));
}

TEST(RsRegexp, CompileErrorsAndChecks) {
  // Starting from a non-null value shows that a failed create sets the pointer to null and does
  // not just leave it alone.
  rs_regexp_t *r = reinterpret_cast<rs_regexp_t *>(1);
  error_stack_t *e = rs_regexp_create(&r, "a(b)(c", 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(es_get_code(e), -1);
  std::string text = es_message(e, 0);
  // rfind limited to position 0 can only match at the front, so this is a prefix test.
  EXPECT_EQ(text.rfind("Unable to create regexp, ", 0), 0u) << text;
  // The pattern has 6 characters and the second group is still open when it ends, so the error
  // sits at offset 6.
  EXPECT_NE(text.find(" at character 6"), std::string::npos) << text;
  es_free(e);

  core_capture capture;
  rs_regexp_check(nullptr);
  EXPECT_TRUE(capture.asserted("rs_regexp_check: Regexp is NULL."));
  compiled re("a", 0);
  array_t *wrong = array_new(8);
  rs_regexp_matches(re.r, "a", 1, 0, wrong);
  EXPECT_TRUE(capture.asserted("rs_regexp_matches: p_matches not an array of rs_regexp_match_t."));
  array_free(wrong);
}

TEST(RsRegexp, PcreAllocatesFromTheRootBank) {
  uint64_t before = mem_bank_in_use(mem_root_bank());
  rs_regexp_t *r = nullptr;
  ASSERT_EQ(rs_regexp_create(&r, "(\\w+)@(\\w+)\\.com", 0), nullptr);
  // Growth beyond the size of rs_regexp_t itself means that PCRE's own blocks were counted in this
  // bank too. After destroy the figure must return exactly to the earlier one, so nothing stays
  // allocated.
  EXPECT_GT(mem_bank_in_use(mem_root_bank()), before + sizeof(rs_regexp_t));
  rs_regexp_destroy(r);
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), before);
}

}  // namespace
