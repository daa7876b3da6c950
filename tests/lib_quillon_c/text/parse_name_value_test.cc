// Name/value files: records, comments and separators, the field table, and
// line-numbered errors on a table of malformed inputs.
#include "lib_quillon_c/text/parse_name_value.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Gives a known name its index, under which the parser remembers the field's line. Unknown names
// get -1 and are not tracked, so "unknown" may appear twice where a second "key" is refused.
int64_t field_id(const char *name) {
  static const char *known[] = {"alpha", "key", "size", "name"};
  for (int64_t i = 0; i < 4; ++i) {
    if (strcmp(name, known[i]) == 0) return i;
  }
  return -1;
}

// Holds a parser together with the stream and ropes it works on. The stream must be attached to
// the text before use, and the same reader serves both the tuple tests and the pair tests.
struct reader {
  i_stream_t *s = is_new();
  rope_t *text;
  parse_name_value_t *pnv;
  rope_t *name = rope_create_sized(0), *value = rope_create_sized(0);
  explicit reader(const std::string &t, char separator = ' ') : text(rope_create_bytes(t.data(), t.size())) {
    pnv_attach_rope(s, text);
    pnv = pnv_new(s, field_id, 8);
    pnv_set_separator(pnv, separator);
  }
  // Frees in reverse order of dependence: the parser before its stream, and the stream before the
  // rope it is attached to.
  ~reader() {
    pnv_free(pnv);
    is_free(s);
    rope_destroy(text);
    rope_destroy(name);
    rope_destroy(value);
  }
  // Every tuple as "name=value", then the first error's messages.
  std::string all() {
    std::string out;
    for (;;) {
      // Blank lines and comments have to be skipped before the end test. Otherwise a file that
      // ends in a comment would lead to one more read with no tuple left.
      pnv_skip_blank(s);
      if (is_eof(s)) return out;
      int64_t id = 0;
      // A null result means a tuple was read; otherwise the caller owns the error stack and has to
      // free it.
      error_stack_t *e = pnv_read_tuple(pnv, name, value, &id);
      if (e) {
        out += "ERROR: ";
        for (uint64_t i = 0; i < es_count(e); ++i) out += es_message(e, i);
        es_free(e);
        return out;
      }
      out += std::string(rope_str(name)) + "=" + rope_str(value) + ";";
    }
  }
};

TEST(ParseNameValue, RecordsCommentsAndSeparators) {
  struct {
    const char *text;
    char separator;
    // The name ends at the first separator, and the value runs to the end of the line with
    // trailing blanks cut, so "alpha   beta gamma   " gives "beta gamma". A tab does not separate
    // when the separator is a blank. A "#" starts a comment at the start of a line but is kept
    // inside a value.
    const char *expect;
  } cases[] = {
      {"alpha   beta gamma   \n", ' ', "alpha=beta gamma;"},
      {"# comment\n\n   key value # not a comment\n", ' ', "key=value # not a comment;"},
      {"a\tb c\n", ' ', "a\tb=c;"},
      {"key = value\nsize=4K\n", '=', "key=value;size=4K;"},
      {"key value", ' ', "key=value;"},
      {"x  y \t\n#end", ' ', "x=y;"},
  };
  for (const auto &c : cases) {
    reader r(c.text, c.separator);
    EXPECT_EQ(r.all(), c.expect) << c.text;
  }
}

TEST(ParseNameValue, MalformedInputsNameTheirLine) {
  struct {
    const char *text;
    char separator;
    const char *expect;
  } cases[] = {
      {"key value\nlonely\n", ' ', "key=value;ERROR: Expecting a value after the name on line 2."},
      {"key value\n\n# c\nsize\n", ' ', "key=value;ERROR: Expecting a value after the name on line 4."},
      {"key value\n\n\nkey other\n", ' ',
       "key=value;ERROR: Field key on line 4 has been specified twice."},
      {"key = v\nsize 4\n", '=', "key=v;ERROR: Tuple separator not found on line 2."},
      {"key =\n", '=', "ERROR: Expecting a value after the name on line 1."},
      {"=v\n", '=', "=v;"},
      {"unknown 1\nunknown 2\n", ' ', "unknown=1;unknown=2;"},
  };
  for (const auto &c : cases) {
    reader r(c.text, c.separator);
    EXPECT_EQ(r.all(), c.expect) << c.text;
  }
}

TEST(ParseNameValue, FieldTableRemembersLines) {
  reader r("alpha 1\n\nsize 2\nname 3\n");
  EXPECT_EQ(r.all(), "alpha=1;size=2;name=3;");
  EXPECT_EQ(pnv_field_line(r.pnv, 0), 1u);
  EXPECT_EQ(pnv_field_line(r.pnv, 2), 3u);
  EXPECT_EQ(pnv_field_line(r.pnv, 3), 4u);
  // Index 1 is "key", which does not occur in this text; 0 means the field was not seen.
  EXPECT_EQ(pnv_field_line(r.pnv, 1), 0u);
  EXPECT_EQ(pnv_stream(r.pnv), r.s);
  // The second "key" is refused as a duplicate, yet its line is recorded all the same.
  reader twice("key a\nkey b\n");
  twice.all();
  EXPECT_EQ(pnv_field_line(twice.pnv, 1), 2u);  // the newer line
}

TEST(ParseNameValue, Pairs) {
  struct {
    const char *text;
    bool line_flag;
    const char *expect;
  } cases[] = {
      {"\n# c\nalpha   beta gamma  \n", false, "alpha=beta gamma"},
      {"name\n", false, "ERROR: Expecting a value after the name on this line."},
      {"\n\nname\n", true, "ERROR: Expecting a value after the name on this line.|Error on line 3."},
      {"# only a comment\n", true, "ERROR: Expecting a name and a value.|Error on line 2."},
  };
  for (const auto &c : cases) {
    reader r(c.text);
    error_stack_t *e = pnv_read_pair(r.s, c.line_flag, r.name, r.value);
    std::string got;
    if (e) {
      got = "ERROR: ";
      for (uint64_t i = 0; i < es_count(e); ++i) got += std::string(i ? "|" : "") + es_message(e, i);
      es_free(e);
    } else {
      got = std::string(rope_str(r.name)) + "=" + rope_str(r.value);
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
  reader words("# header\n  begin yes\n");
  // The header comment and the blanks before "begin" are passed over without a call to
  // pnv_skip_blank.
  EXPECT_EQ(pnv_expect(words.s, "begin", false), nullptr);
  EXPECT_EQ(pnv_alt2(words.s, "no", "yes", false), nullptr);
  error_stack_t *e = pnv_alt2(words.s, "no", "yes", false);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "Expecting one of \"no\", \"yes\",  on line 3.");
  es_free(e);
}

TEST(ParseNameValue, ReadsFilesInTextMode) {
  // mkstemp writes the chosen name over the X characters, so the path must be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/pnv_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char body[] = "key value\r\nsize 4\r\n";
  // sizeof counts the terminating null, which must not go into the file.
  ASSERT_EQ(write(fd, body, sizeof body - 1), (ssize_t)(sizeof body - 1));
  close(fd);
  rope_t *text = rope_create_sized(0);
  ASSERT_EQ(pnv_read_file(path, text), nullptr);
  // Reading in text mode turns each carriage return and line feed pair into a single line feed.
  EXPECT_STREQ(rope_str(text), "key value\nsize 4\n");
  rope_destroy(text);
  rope_t *missing = rope_create_sized(0);
  error_stack_t *e = pnv_read_file("/nonexistent/pnv", missing);
  EXPECT_NE(e, nullptr);
  es_free(e);
  rope_destroy(missing);
  unlink(path);

  core_capture capture;
  pnv_check(nullptr);
  EXPECT_TRUE(capture.asserted("NULL parse name value object."));
}

}  // namespace
