// dirread and dirpath: listing with kinds (links followed or not), and
// directory paths built from an absolute part and pushed names.
#include "lib_quillon_c/io/dirpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "lib_quillon_c/io/dirread.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/dirpath_test.XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Reads a directory to its end and maps each name to its kind number. The directory must be given
// with a trailing slash, or dirread_open refuses it.
std::map<std::string, int> list(const std::string &dir, bool nofollow) {
  std::map<std::string, int> out;
  dirread_t *r = dirread_new();
  EXPECT_EQ(dirread_open(r, dir.c_str(), dir.size()), nullptr);
  rope_t *name = rope_create_str("");
  for (;;) {
    bool end = false;
    uint8_t kind = 0;
    rope_clear(name);
    EXPECT_EQ(dirread_next(r, name, &end, nofollow, &kind), nullptr);
    // The end is reported by a successful call with no entry, so it is tested before anything is
    // stored.
    if (end) break;
    out[rope_str(name)] = kind;
  }
  rope_destroy(name);
  EXPECT_EQ(dirread_close_dir(r), nullptr);
  dirread_free(r);
  return out;
}

// One helper for the dirpath functions that share this signature; each call starts from an empty
// rope, so the result holds that function's text alone.
std::string built(dirpath_t *dp, void (*fn)(const dirpath_t *, rope_t *)) {
  rope_t *r = rope_create_str("");
  fn(dp, r);
  std::string s = rope_str(r);
  rope_destroy(r);
  return s;
}

}  // namespace

TEST(Dirread, KindsWithAndWithoutFollowing) {
  TempDir t;
  std::string d = t.path + "/";
  mkdir((d + "sub").c_str(), 0777);
  std::system(("touch '" + d + "file'").c_str());
  symlink("sub", (d + "to_dir").c_str());
  symlink("nowhere", (d + "dangling").c_str());
  // Binding a Unix socket creates its file, and the file stays after the Python process has ended.
  std::system(("python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.bind('" + d +
               "sock')\"").c_str());
  auto follow = list(d, false);
  auto nofollow = list(d, true);
  // Followed, to_dir takes the kind of its target, 1 as for sub, while dangling has no target and
  // gets 4. Not followed, both are links, kind 3. The socket is 7 either way.
  std::map<std::string, int> want_follow = {
      {"sub", 1}, {"file", 2}, {"to_dir", 1}, {"dangling", 4}, {"sock", 7}};
  std::map<std::string, int> want_nofollow = {
      {"sub", 1}, {"file", 2}, {"to_dir", 3}, {"dangling", 3}, {"sock", 7}};
  EXPECT_EQ(follow, want_follow);
  EXPECT_EQ(nofollow, want_nofollow);
  // The two dot entries must not be listed; tmp shows that the listing was not simply empty.
  auto root = list("/", true);
  EXPECT_EQ(root.count("."), 0u);
  EXPECT_EQ(root.count(".."), 0u);
  EXPECT_EQ(root.count("tmp"), 1u);
}

TEST(Dirread, BadPaths) {
  dirread_t *r = dirread_new();
  // One reader serves all the failed opens, so a refused open must leave it closed and ready for
  // another try.
  error_stack_t *es = dirread_open(r, "/tmp", 4);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), "Directory path specification invalid (does not end with a /).");
  es_free(es);
  // The length is passed separately, so the NUL at index 2 is seen. The path ends with a slash, so
  // the check before cannot refuse it first.
  es = dirread_open(r, "/t\0p/", 5);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), "Directory specification contains a NUL (0) byte.");
  es_free(es);
  es = dirread_open(r, "/no/such/dir/", 13);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es_get_code(es), ES_CODE_ENOENT);
  es_free(es);
  // No open succeeded, so closing now is a misuse and asserts instead of returning an error.
  EXPECT_NE(files_assertion_text([&] { dirread_close_dir(r); }).find("Incorrect open status."),
            std::string::npos);
  dirread_free(r);
}

TEST(Dirpath, BuildsPathsAndTexts) {
  dirpath_t *dp = dirpath_new();
  dirpath_set_absolute(dp, "/data/", 6);
  dirpath_push(dp, "a", 1);
  dirpath_push(dp, "b", 1);
  EXPECT_EQ(built(dp, dirpath_full), "/data/a/b/");
  EXPECT_EQ(built(dp, dirpath_full_no_slash), "/data/a/b");
  EXPECT_EQ(built(dp, dirpath_relative_text), "a/b/");
  rope_t *r = rope_create_str("");
  // With false the absolute part is shortened to "#", while the pushed names stay visible.
  dirpath_text(dp, false, r);
  EXPECT_STREQ(rope_str(r), "#/a/b/");
  rope_clear(r);
  dirpath_file(dp, "f.txt", 5, r);
  EXPECT_STREQ(rope_str(r), "/data/a/b/f.txt");
  rope_destroy(r);
  EXPECT_EQ(dirpath_absolute_depth(dp), 1u);
  const char *name;
  uint64_t len;
  // Index 2 is "b", the second pushed name, so the index counts pushed names from 1 and leaves out
  // the absolute part. The name comes as pointer and length.
  dirpath_component(dp, 2, &name, &len);
  EXPECT_EQ(std::string(name, len), "b");
  dirpath_pop(dp);
  EXPECT_EQ(built(dp, dirpath_full), "/data/a/");
  dirpath_clear(dp);
  EXPECT_EQ(dirpath_depth(dp), 0u);
  dirpath_set_absolute(dp, "/", 1);
  // Without its slash the root would be an empty string, so "/." stands for it.
  EXPECT_EQ(built(dp, dirpath_full_no_slash), "/.");
  EXPECT_NE(files_assertion_text([&] { dirpath_pop(dp); }).find("Zero length path."),
            std::string::npos);
  EXPECT_NE(files_assertion_text([&] { dirpath_component(dp, 1, &name, &len); })
                .find("Index is out of range."),
            std::string::npos);
  EXPECT_NE(files_assertion_text([&] { dirpath_set_absolute(dp, "rel/", 4); })
                .find("Illegal absolute path."),
            std::string::npos);
  // The push itself takes the name; the check comes when the path is built, so the assertion is
  // expected there.
  dirpath_push(dp, "..", 2);
  EXPECT_NE(files_assertion_text([&] { built(dp, dirpath_full); }).find("Bad relative path."),
            std::string::npos);
  dirpath_free(dp);
}

TEST(Dirpath, DepthLimit) {
  dirpath_t *dp = dirpath_new();
  dirpath_set_absolute(dp, "/", 1);
  // 999 names are the most that pass the depth check.
  for (int i = 0; i < 999; i++) dirpath_push(dp, "d", 1);
  EXPECT_EQ(dirpath_depth(dp), 999u);
  dirpath_push(dp, "d", 1);  // the 1000th: the next check fails
  EXPECT_NE(files_assertion_text([&] { dirpath_depth(dp); }).find("Relative path is too deep."),
            std::string::npos);
  // Writes the field directly to make the depth disagree with the stored names. 999 is within the
  // limit, so the check after that one has to fail.
  dp->depth = 999;  // the records no longer end at the rope's end
  EXPECT_NE(files_assertion_text([&] { dirpath_depth(dp); }).find("Relpath ptr (post)."),
            std::string::npos);
}

TEST(Dirpath, NameChecksAndPrefixes) {
  struct {
    const char *name;
    size_t len;
    const char *file, *dir;
  } rows[] = {
      {"", 0, "Filename is empty.", "Directory name is empty."},
      {"a/b", 3, "Filename contains a slash (/).", "Directory name contains a slash (/)."},
      {"a\0b", 3, "Filename contains a nul.", "Directory name contains a nul."},
      {".", 1, "Filename is \".\".", "Directory name is \".\"."},
      {"..", 2, "Filename is \"..\".", "Directory name is \"..\"."},
      {"...", 3, nullptr, nullptr},
  };
  // The rows carry lengths because "a\0b" would otherwise end at "a". A null result means that the
  // name is allowed, as for "...", and EXPECT_STREQ treats two nulls as equal.
  for (auto &r : rows) {
    const char *f = dirpath_check_filename(r.name, r.len);
    const char *d = dirpath_check_dirname(r.name, r.len);
    EXPECT_STREQ(f, r.file);
    EXPECT_STREQ(d, r.dir);
  }
  EXPECT_STREQ(dirpath_validate("", 0), "Path must be non-empty.");
  EXPECT_STREQ(dirpath_validate("a/", 2), "Path must start with '/'.");
  EXPECT_STREQ(dirpath_validate("/a", 2), "Path must end with '/'.");
  // The closing slashes make this a test on whole names: "/a/" is no prefix of "/ab/". A path
  // counts as a prefix of itself.
  EXPECT_TRUE(dirpath_is_prefix("/a/", 3, "/a/b/", 5));
  EXPECT_FALSE(dirpath_is_prefix("/a/b/", 5, "/a/", 3));
  EXPECT_FALSE(dirpath_is_prefix("/a/", 3, "/ab/", 4));
  EXPECT_TRUE(dirpath_is_prefix("/a/", 3, "/a/", 3));
  rope_t *r = rope_create_str("");
  // Adds the slash that directory paths need. On a bad path the reason comes back as text instead
  // of null.
  EXPECT_EQ(dirpath_of_directory("/x/y", 4, r), nullptr);
  EXPECT_STREQ(rope_str(r), "/x/y/");
  rope_clear(r);
  EXPECT_STREQ(dirpath_of_directory("x/y", 3, r), "Path must start with '/'.");
  EXPECT_STREQ(dirpath_of_directory("/x/..", 5, r), "Directory name is \"..\".");
  rope_destroy(r);
}
