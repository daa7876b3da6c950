// File path objects: appends, growth to the heap, normalisation against
// `realpath -m -s` on random absolute paths where the two agree, and the
// splits of the last component.
#include "lib_quillon_c/text/rs_file_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/objtable.h"

namespace {

// Path objects are built up by appends, normalised, split and checked, mostly through path_holder,
// which initialises one from a text and finalises it at the end of the scope. Some tests also read
// or alter the structure's own fields: heap shows where the text is stored, while length and
// allocated are what the consistency checks compare. A test that damages a field has to restore it
// before the holder finalises the object.
struct path_holder {
  rs_file_path_t p;
  explicit path_holder(const char *t = nullptr) { rs_file_path_init(&p, t); }
  ~path_holder() { rs_file_path_finalise(&p); }
  std::string str() const { return rs_file_path_str(&p); }
};

TEST(RsFilePath, AppendRules) {
  // A slash is added only when the base is not empty and neither side supplies one. Slashes
  // present on both sides are both kept, so "a/" + "/b" is "a//b".
  struct {
    const char *base, *text, *expect;
  } cases[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
               {"a/", "/b", "a//b"}, {"", "b", "b"}, {"", "/b", "/b"}};
  for (const auto &c : cases) {
    path_holder h(c.base);
    rs_file_path_append(&h.p, c.text);
    EXPECT_EQ(h.str(), c.expect) << c.base << " + " << c.text;
  }
  path_holder d("/x");
  rs_file_path_append_dir(&d.p, "y");
  EXPECT_EQ(d.str(), "/x/y/");
  // The return value is the length of the formatted text, 3 for "f07", not that of the path.
  EXPECT_EQ(rs_file_path_append_printf(&d.p, "f%02d", 7), 3);
  EXPECT_EQ(d.str(), "/x/y/f07");
  // The formatted append adds its slash even though the text starts with one, giving "//"; the
  // plain append in the table does not.
  rs_file_path_append_printf(&d.p, "/g");
  EXPECT_EQ(d.str(), "/x/y/f07//g");
  // A raw append adds no separator, and a null text leaves the path unchanged.
  rs_file_path_append_raw(&d.p, nullptr);
  rs_file_path_append_raw(&d.p, "\\h");
  rs_file_path_to_slashes(&d.p);
  EXPECT_EQ(d.str(), "/x/y/f07//g/h");
  EXPECT_FALSE(rs_file_path_ends_with_slash(&d.p));

  path_holder parts;
  rs_file_path_set_parts(&parts.p, "/d", "n", "txt");
  EXPECT_EQ(parts.str(), "/d/n.txt");
  // The dot before the extension and the slash after the directory are added only if missing, and
  // a null name is skipped.
  rs_file_path_set_parts(&parts.p, "/d/", nullptr, ".c");
  EXPECT_EQ(parts.str(), "/d/.c");
  core_capture capture;
  rs_file_path_set_parts(&parts.p, "", nullptr, "");
  EXPECT_TRUE(capture.asserted("All path components are NULL or empty strings. This is certainly wrong."));
}

TEST(RsFilePath, GrowsToTheHeapInSteps) {
  path_holder h;
  std::string expect;
  // 1023 characters and the zero are the most that stays inside the structure. The next character
  // moves the text to the heap.
  for (int i = 0; i < 1023; ++i) rs_file_path_append_raw(&h.p, "x");
  expect.assign(1023, 'x');
  EXPECT_EQ(h.p.heap, nullptr);
  rs_file_path_append_raw(&h.p, "y");
  expect += "y";
  ASSERT_NE(h.p.heap, nullptr);
  // Heap blocks come in multiples of 512: 1024 characters and the zero need 1025 bytes, which
  // rounds up to 1536. Likewise 5001 bytes become 5120 below.
  EXPECT_EQ(h.p.allocated, 1536u);
  EXPECT_EQ(h.str(), expect);
  rs_file_path_clear(&h.p);
  // Clearing keeps the heap block for reuse; setting a short text, as done with the copy below,
  // goes back to the storage inside the structure.
  EXPECT_NE(h.p.heap, nullptr);
  EXPECT_EQ(rs_file_path_length(&h.p), 0u);
  std::string big(5000, 'z');
  rs_file_path_append_raw(&h.p, big.c_str());
  EXPECT_EQ(h.p.allocated, 5120u);
  EXPECT_EQ(h.str(), big);
  rs_file_path_check(&h.p, CHECK_DEEP);

  rs_file_path_t *copy = rs_file_path_create(big.c_str());
  EXPECT_TRUE(rs_file_path_equal(copy, &h.p));
  rs_file_path_set(copy, "short");
  EXPECT_EQ(copy->heap, nullptr);
  EXPECT_FALSE(rs_file_path_equal(copy, &h.p));
  rs_file_path_destroy(copy);
}

TEST(RsFilePath, NormaliseTable) {
  // A ".." cancels the component before it and is kept when there is none, so "/a/../../x" becomes
  // "/../x". A "." or ".." at the very end stays, as does a leading "./", whereas "/./a" becomes
  // "/a". Backslashes turn into slashes.
  struct {
    const char *in, *out;
  } cases[] = {{"/a//b/./c/../d", "/a/b/d"}, {"//x", "/x"},   {"/../x", "/../x"},
               {"ab/../x", "x"},             {"./x", "./x"},  {"/a/.", "/a/."},
               {"/a/b/..", "/a/b/.."},       {"\\a\\b", "/a/b"}, {"/a/b/../../c", "/c"},
               {"a/./b", "a/b"},             {"/./a", "/a"},  {"/a/../../x", "/../x"}};
  for (const auto &c : cases) {
    path_holder h(c.in);
    rs_file_path_normalise(&h.p);
    EXPECT_EQ(h.str(), c.out) << c.in;
    // Normalising shortens the text, so the stored length has to follow it.
    EXPECT_EQ(rs_file_path_length(&h.p), strlen(c.out));
  }
}

std::string realpath_of(const std::string &path) {
  // -m accepts components that do not exist and -s leaves symbolic links alone, which makes the
  // comparison purely textual. The quotes suffice because the names generated below contain none.
  std::string cmd = "realpath -m -s -- '" + path + "'";
  FILE *f = popen(cmd.c_str(), "r");
  char buf[4096] = "";
  if (f) {
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    pclose(f);
  }
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(RsFilePath, NormaliseAgreesWithRealpath) {
  // Absolute paths that never climb above the root and do not end in "/",
  // "/." or "/..": there the two agree.
  std::mt19937 gen(23);
  // The last three begin with dots but are ordinary names, so only an exact "." or ".." may be
  // treated specially.
  const char *names[] = {"a", "bb", "...", "..c", ".d"};
  std::string batch;
  std::vector<std::string> inputs;
  for (int i = 0; i < 300; ++i) {
    std::string p;
    int depth = 0, n = 1 + gen() % 8;
    for (int k = 0; k < n; ++k) {
      // The remainder is taken first: 0, 1 or 2 divided by 2 gives 0, 0 or 1, so about one
      // separator in three is doubled.
      p += std::string(1 + gen() % 3 / 2, '/');  // sometimes "//"
      int pick = gen() % 8;
      bool last = k == n - 1;
      if (pick == 0 && !last) {
        p += ".";
      } else if (pick == 1 && depth > 0 && !last) {
        p += "..";
        --depth;
      } else {
        p += names[gen() % 5];
        ++depth;
      }
    }
    inputs.push_back(p);
  }
  for (const auto &in : inputs) {
    path_holder h(in.c_str());
    rs_file_path_normalise(&h.p);
    EXPECT_EQ(h.str(), realpath_of(in)) << in;
  }
}

TEST(RsFilePath, SplitLastAndExtension) {
  // A trailing slash belongs to the last component, so "/a/b/" splits into "b/" and "/a/". A slash
  // at the very start is not a splitting point: "/abc" moves over whole and leaves nothing.
  struct {
    const char *in, *component, *rest;
  } cases[] = {{"/a/b", "b", "/a/"}, {"/a/b/", "b/", "/a/"}, {"/abc", "/abc", ""},
               {"x", "x", ""},       {"", "", ""},           {"a/b", "b", "a/"}};
  for (const auto &c : cases) {
    // The "junk" must vanish, which shows that the output is replaced and not appended to.
    path_holder h(c.in), last("junk");
    rs_file_path_split_last(&h.p, &last.p);
    EXPECT_EQ(last.str(), c.component) << c.in;
    EXPECT_EQ(h.str(), c.rest) << c.in;
    path_holder dropped(c.in);
    rs_file_path_split_last(&dropped.p, nullptr);
    EXPECT_EQ(dropped.str(), c.rest);
  }
  // The dot is looked for in the whole path, so one in a directory name counts and the result can
  // contain a slash.
  path_holder e("/a.b/c"), ext;
  rs_file_path_extension(&e.p, &ext.p);
  EXPECT_EQ(ext.str(), ".b/c");
  path_holder none("/ab/c");
  rs_file_path_extension(&none.p, &ext.p);
  EXPECT_EQ(ext.str(), "");
}

TEST(RsFilePath, ValidityAndWorkingDirectory) {
  // Refused are empty names, a leading dash or blank, a trailing dot, control characters and bytes
  // outside ASCII; a blank in the middle is allowed.
  struct {
    const char *name;
    bool valid;
  } cases[] = {{"-x", false}, {"x.", false}, {"a\tb", false}, {"a b", true},
               {"", false},   {" a", false}, {"\xe9t\xe9", false}, {"ok.txt", true}};
  for (const auto &c : cases) EXPECT_EQ(rs_file_path_name_is_valid(c.name), c.valid) << c.name;
  EXPECT_FALSE(rs_file_path_unc_prefix("//server/share"));

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  path_holder h;
  rs_file_path_set_cwd(&h.p);
  EXPECT_EQ(h.str(), std::string(cwd) + "/");
  path_holder rel("x/y");
  rs_file_path_make_absolute(&rel.p);
  EXPECT_EQ(rel.str(), std::string(cwd) + "/x/y");
  // The path is absolute by now, so a second call must leave it unchanged.
  rs_file_path_make_absolute(&rel.p);
  EXPECT_EQ(rel.str(), std::string(cwd) + "/x/y");
}

TEST(RsFilePath, ChecksAssert) {
  core_capture capture;
  rs_file_path_check(nullptr, CHECK_QUICK);
  EXPECT_TRUE(capture.asserted("File path is NULL"));
  rs_file_path_init(nullptr, "x");
  EXPECT_TRUE(capture.asserted("File path is NULL."));
  rs_file_path_make_absolute(nullptr);
  EXPECT_TRUE(capture.asserted("NULL file path supplied."));
  rs_file_path_name_is_valid(nullptr);
  EXPECT_TRUE(capture.asserted("NULL path supplied."));
  path_holder h("abc");
  // The text still has 3 characters, so the stored 2 is a contradiction that the deep check finds
  // by measuring the text.
  h.p.length = 2;
  rs_file_path_check(&h.p, CHECK_DEEP);
  EXPECT_TRUE(capture.asserted("File path stored length disagrees with reality."));
  h.p.length = 3;
  // A non-zero allocation without a heap block is contradictory. The length is corrected first so
  // that this is the only fault left to report.
  h.p.allocated = 512;
  rs_file_path_check(&h.p, CHECK_MEDIUM);
  EXPECT_TRUE(capture.asserted("File path static, but dynamic count is not zero."));
  // Restored because the holder finalises this object when the test ends.
  h.p.allocated = 0;
  path_holder finalised("x");
  rs_file_path_finalise(&finalised.p);
  rs_file_path_check(&finalised.p, CHECK_QUICK);
  EXPECT_TRUE(capture.asserted("File path magic number mismatch."));
  rs_file_path_init(&finalised.p, nullptr);  // the holder finalises it again
}

}  // namespace
