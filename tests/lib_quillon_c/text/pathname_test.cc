// Path names: the four-part split on a table of texts (joining gives the
// text back), merges, the working directory and temporary names.
#include "lib_quillon_c/text/pathname.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// The tests take path names through splitting and rejoining, single-part extraction, merging,
// resolution against the working directory and the choice of a temporary name. Results are written
// to ropes that rope_holder initialises empty and finalises at the end of its scope, so a failed
// ASSERT that leaves a test early still releases them. The working directory is state shared by
// the whole process: two tests depend on it, and the one that changes it has to put it back.
struct rope_holder {
  rope_t r;
  rope_holder() { rope_init_sized(&r, 0); }
  ~rope_holder() { rope_finalise(&r); }
  std::string str() const { return std::string(rope_str(&r), rope_length(&r)); }
};

TEST(Pathname, SplitTable) {
  // A version is the last ";" followed by nothing but digits, possibly none: "name;" yields ";",
  // while "f;1x" has no version and stays whole in the ident. The extension starts at the last dot
  // after the directory, so "file.tar.gz" gives ".gz". With PNIP_NONE the directory is not cut off
  // and remains in the ident.
  struct {
    const char *text;
    uint8_t pnip;
    const char *dir, *ident, *ext, *vers;
  } cases[] = {
      {"/usr/lib/file.tar.gz;12", PNIP_DIR, "/usr/lib/", "file.tar", ".gz", ";12"},
      {"a;b.c", PNIP_DIR, "", "a;b", ".c", ""},
      {"name;", PNIP_DIR, "", "name", "", ";"},
      {"dir/file.txt", PNIP_NONE, "", "dir/file", ".txt", ""},
      {"dir/file.txt", PNIP_DIR, "dir/", "file", ".txt", ""},
      {"d.x;1/file", PNIP_DIR, "d.x;1/", "file", "", ""},
      {"/", PNIP_DIR, "/", "", "", ""},
      {".profile", PNIP_DIR, "", "", ".profile", ""},
      {"", PNIP_DIR, "", "", "", ""},
      {"f;1;2", PNIP_DIR, "", "f;1", "", ";2"},
      {"f;1x", PNIP_DIR, "", "f;1x", "", ""},
  };
  for (const auto &c : cases) {
    pnf_t *p = pnf_new();
    pnf_split(p, c.text, strlen(c.text), c.pnip);
    EXPECT_STREQ(rope_str(&p->pnf_path), c.dir) << c.text;
    EXPECT_STREQ(rope_str(&p->pnf_ident), c.ident) << c.text;
    EXPECT_STREQ(rope_str(&p->pnf_exten), c.ext) << c.text;
    EXPECT_STREQ(rope_str(&p->pnf_vers), c.vers) << c.text;
    rope_holder joined;
    pnf_join(p, &joined.r);
    // Joining needs no separators of its own, because the slash, the dot and the semicolon are
    // kept inside the parts they delimit.
    EXPECT_EQ(joined.str(), c.text);
    pnf_free(p);
  }
}

TEST(Pathname, PartsAndTests) {
  const char *t = "/a/b/file.txt;3";
  size_t n = strlen(t);
  struct {
    void (*part)(const char *, size_t, rope_t *);
    const char *expect;
  } parts[] = {{pathname_directory, "/a/b/"}, {pathname_ident, "file"}, {pathname_extension, ".txt"},
               {pathname_version, ";3"},      {pathname_file_name, "file.txt;3"}};
  for (const auto &p : parts) {
    rope_holder r;
    p.part(t, n, &r.r);
    EXPECT_EQ(r.str(), p.expect);
  }
  rope_holder full, ident;
  pathname_file_part("x/y.c;2", 7, PITH_FULL, &full.r);
  pathname_file_part("x/y.c;2", 7, PITH_IDENT, &ident.r);
  EXPECT_EQ(full.str(), "x/y.c;2");
  // PITH_IDENT here means everything up to and including the ident, so the directory stays: "x/y"
  // out of "x/y.c;2", 3 bytes.
  EXPECT_EQ(ident.str(), "x/y");
  EXPECT_EQ(pathname_file_part_length("x/y.c;2", 7, PITH_IDENT), 3u);
  EXPECT_TRUE(pathname_has_file_name("/a/b"));
  EXPECT_FALSE(pathname_has_file_name("/a/"));
  EXPECT_FALSE(pathname_has_file_name(nullptr));
  EXPECT_TRUE(pathname_in_directory("/a/", "/a/b/c"));
  EXPECT_FALSE(pathname_in_directory("/a/b/", "/a/c"));
  EXPECT_FALSE(pathname_in_directory("a", "a/b"));
  EXPECT_TRUE(pathname_is_relative("a/b"));
  EXPECT_FALSE(pathname_is_relative("/a"));
  EXPECT_TRUE(pathname_has_directory("a/b"));
  EXPECT_FALSE(pathname_has_directory("ab"));

  core_capture capture;
  // Output ropes must be empty on entry; a rope that already holds text is reported by an
  // assertion.
  rope_holder busy;
  rope_append_str(&busy.r, "x");
  pathname_directory(t, n, &busy.r);
  EXPECT_TRUE(capture.asserted("Argument rope is not empty."));
  pathname_file_part(t, n, PITH_FULL, &busy.r);
  EXPECT_TRUE(capture.asserted("Argument rope is non-empty."));
  rope_holder empty;
  pathname_file_part(t, n, 99, &empty.r);
  EXPECT_TRUE(capture.asserted("Bad pith kind."));
  pnf_t *p = pnf_new();
  pnf_split(p, t, n, 1);
  EXPECT_TRUE(capture.asserted("pnip argument is not legal."));
  // A pnf_t must have empty parts before it is split. That is why the table test above makes a new
  // one for every row.
  rope_append_str(&p->pnf_exten, ".x");
  pnf_split(p, t, n, PNIP_DIR);
  EXPECT_TRUE(capture.asserted("pnf_exten is non-empty."));
  pnf_free(p);
}

TEST(Pathname, Merge) {
  // Parts present in the second text replace those of the base and absent ones are inherited:
  // "other" keeps "/a/b/" and ".txt", whereas "n.h;4" keeps just the directory.
  struct {
    const char *base, *over, *expect;
  } cases[] = {{"/a/b/name.txt", "other", "/a/b/other.txt"},
               {"/a/b/name.txt", ".c", "/a/b/name.c"},
               {"/a/b/name.txt", "/x/", "/x/name.txt"},
               {"/a/b/name.txt", "n.h;4", "/a/b/n.h;4"},
               {"name", "/d/", "/d/name"}};
  for (const auto &c : cases) {
    rope_holder r;
    rope_set_str(&r.r, c.base);
    pathname_merge_str(&r.r, c.over);
    EXPECT_EQ(r.str(), c.expect) << c.base << " + " << c.over;
  }
}

TEST(Pathname, WorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  rope_holder r;
  ASSERT_TRUE(pathname_cwd(&r.r));
  EXPECT_EQ(r.str(), std::string(cwd) + "/");
  rope_t *abs = pathname_absolute("x/y");
  EXPECT_EQ(std::string(rope_str(abs)), std::string(cwd) + "/x/y");
  rope_destroy(abs);
  // An absolute argument comes back with the same text, but still as a rope that the caller has to
  // destroy.
  abs = pathname_absolute("/x/y");
  EXPECT_STREQ(rope_str(abs), "/x/y");
  rope_destroy(abs);
  rope_holder rel;
  rope_set_str(&rel.r, "file.txt");
  ASSERT_TRUE(pathname_make_absolute(&rel.r));
  EXPECT_EQ(rel.str(), std::string(cwd) + "/file.txt");
}

TEST(Pathname, TempNameSkipsReadableFiles) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/pathname_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The temporary names carry no directory, so the test moves into a new, empty one where the
  // first number is certain to be free.
  ASSERT_EQ(chdir(dir), 0);
  char name[PATHNAME_TEMP_SIZE];
  EXPECT_STREQ(pathname_temp_name(name), "tmpf0001.tmp");
  FILE *f = fopen("tmpf0001.tmp", "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_STREQ(pathname_temp_name(name), "tmpf0002.tmp");
  EXPECT_EQ(pathname_temp_name(nullptr), nullptr);
  unlink("tmpf0001.tmp");
  // Later tests in this process read the working directory, so it is restored before the temporary
  // directory is removed.
  ASSERT_EQ(chdir(old), 0);
  rmdir(dir);
}

}  // namespace
