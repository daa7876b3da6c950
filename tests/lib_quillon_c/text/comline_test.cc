// comline: parsing, the caret reports for each kind of fault, and writing a
// parsed line back.
#include "lib_quillon_c/text/comline.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

// Parses in the constructor and owns the comline for the scope. cl_par returns null for a good
// line, so an empty report means success; otherwise the returned rope is copied and destroyed
// here.
struct Parsed {
  comline_t *cl = cl_new();
  std::string report;
  Parsed(const char *line, bool os = false) {
    rope_t *r = cl_par(cl, line, 7, this, os);
    if (r) {
      report = rope_str(r);
      rope_destroy(r);
    }
  }
  ~Parsed() { cl_free(cl); }
};

// Columns count from 1, so column 2 puts one space before the caret. Column 0 must not be passed,
// as the unsigned subtraction would wrap.
std::string caret(const std::string &line, size_t column, const std::string &message) {
  return line + "\n" + std::string(column - 1, ' ') + "^\n" + message + "\n";
}

}  // namespace

TEST(Comline, ParsesSignsValuesAndQuotes) {
  {
    Parsed p("   ");
    EXPECT_EQ(p.report, "");
    for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
      EXPECT_EQ(cl_g_b(p.cl, c), CL_NEUTRAL);
      EXPECT_TRUE(cl_value_empty(p.cl, c));
    }
  }
  // The value follows the name letter directly, quotes let it contain a blank, and a word without
  // a sign becomes the first unnamed argument, '0'.
  Parsed a("+Nnode7 -V =Ax \"+Tva lue\" abc --verbose");
  EXPECT_EQ(a.report, "");
  EXPECT_EQ(cl_g_b(a.cl, 'N'), CL_PLUS);
  EXPECT_STREQ(cl_value(a.cl, 'N'), "node7");
  EXPECT_EQ(cl_g_b(a.cl, 'V'), CL_MINUS);
  EXPECT_EQ(cl_g_b(a.cl, 'A'), CL_NEUTRAL);
  EXPECT_STREQ(cl_value(a.cl, 'A'), "x");
  EXPECT_STREQ(cl_value(a.cl, 'T'), "va lue");
  EXPECT_STREQ(cl_value(a.cl, '0'), "abc");
  EXPECT_EQ(cl_caller_int(a.cl), 7);
  EXPECT_TRUE(cl_is(a.cl, 'T'));
  // The last argument is only a fallback: V was given as minus and stays false, while Q was not
  // given and takes it.
  EXPECT_FALSE(cl_ihb(a.cl, 'V', true));
  EXPECT_TRUE(cl_ihb(a.cl, 'Q', true));
  rope_t *s = cl_switch_summary(a.cl);
  // Minus shows as a small letter, and the neutral A is left out although it has a value.
  EXPECT_STREQ(rope_str(s), "0NTv");
  rope_destroy(s);
  Parsed lower("+nx");  // a small name letter means the capital
  EXPECT_STREQ(cl_value(lower.cl, 'N'), "x");
  Parsed os("+3x", true);
  // On the OS command line digit names move up by one, so +3 lands in '4'. The fault table below
  // shows +9 being refused there.
  EXPECT_STREQ(cl_value(os.cl, '4'), "x");
}

TEST(Comline, OverrideKeepsLastValue) {
  Parsed p("+Nfirst +N");
  EXPECT_EQ(p.report, "");
  EXPECT_STREQ(cl_value(p.cl, 'N'), "first");  // an empty value leaves it
}

TEST(Comline, FaultReports) {
  // Columns may point just past the text: the unclosed quote has four characters and is marked at
  // 5. Ten one-digit arguments with their blanks fill 20 columns, so the eleventh starts at 21.
  struct {
    const char *line;
    bool os;
    size_t column;
    const char *message;
  } rows[] = {
      {"0 1 2 3 4 5 6 7 8 9 ten", false, 21, "Too many unnamed arguments (max is 10)."},
      {"+9x", true, 2, "Arguments -9 and +9 can't be specified on the OS command line."},
      {"\"+Nx\"y", false, 6, "Arguments must be separated by one or more spaces."},
      {"\"+Nx", false, 5, "Missing closing double quote."},
      {"+#", false, 2, "Argument name character expected."},
  };
  for (auto &r : rows) {
    Parsed p(r.line, r.os);
    EXPECT_EQ(p.report, caret(r.line, r.column, r.message)) << r.line;
    EXPECT_EQ(cl_g_b(p.cl, 'N'), CL_NEUTRAL) << r.line;  // reset after a fault
  }
  // A tab is shown as '?', one column wide, which keeps the carets lined up. Every bad character
  // in the line is marked in one report.
  Parsed tab("a\tb");
  EXPECT_EQ(tab.report, "a?b\n ^\nNon-printable character in command line.\n");
  Parsed two("\ta\t");
  EXPECT_EQ(two.report, "?a?\n^ ^\nNon-printable characters in command line.\n");
}

TEST(Comline, UnparseAndMisuse) {
  Parsed p("+Nhost =Ax");
  rope_t *r = rope_create_str("");
  cl_unp(p.cl, r);
  // Arguments come out in name order, not in the order given.
  EXPECT_STREQ(rope_str(r), "=Ax +Nhost");
  rope_clear(r);
  cl_set(p.cl, 'B', CL_MINUS, "two words");
  cl_unp(p.cl, r);
  // Quotes are added where a value contains a blank, so that the line can be parsed again below.
  EXPECT_STREQ(rope_str(r), "=Ax \"-Btwo words\" +Nhost");
  Parsed back(rope_str(r));
  EXPECT_STREQ(cl_value(back.cl, 'B'), "two words");
  rope_destroy(r);
  rope_t *d = cl_dump(p.cl);
  EXPECT_NE(std::string(rope_str(d)).find("   +N: \"host\"\n"), std::string::npos);
  rope_destroy(d);
  comline_t *dup = cl_dup(p.cl);
  EXPECT_STREQ(cl_value(dup, 'N'), "host");
  cl_free(dup);
  // A default does not replace a parameter that is already set.
  cl_default(p.cl, 'N', CL_MINUS, "other");
  EXPECT_EQ(cl_g_b(p.cl, 'N'), CL_PLUS);
  // A small name letter is accepted in a command line but not by the accessors.
  EXPECT_NE(files_assertion_text([&] { cl_g_b(p.cl, 'n'); }).find("cl_cti: Bad parameter name"),
            std::string::npos);
  EXPECT_NE(files_assertion_text([&] { cl_is(p.cl, 'Q'); }).find("cl_is: Parameter has unspecified value."),
            std::string::npos);
}
