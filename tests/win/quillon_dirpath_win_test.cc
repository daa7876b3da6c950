// Directory paths on Windows: drive-letter and UNC roots, both separators
// taken and backslashes written, and a walk over a real folder under wine.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/pathname.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_file_path.h"

namespace {

// Also the reason given for bad UNC roots, although its wording speaks only of drive letters.
const char *kStart = "Path must start with \"<letter>:\\\".";
const char *kEnd = "Path must end with '\\'.";

// Lets a null reason be compared and printed as text. Comparing the raw pointers would test
// addresses, and building a string from null is undefined.
std::string text_of(const char *reason) { return reason ? reason : "ok"; }

// The root is judged before the end: a UNC path without a separator after its share fails for its
// start, while "C:\data", whose root is good, fails for its end. Either separator is accepted,
// even mixed in one path.
TEST(WinDirpath, RootsAndEndsOfAbsolutePaths) {
  const struct {
    const char *path;
    const char *reason;  // null: valid
  } cases[] = {
      {"", "Path must be non-empty."},
      {"C:", kStart},  // a bare drive letter is the drive's current folder
      {"C:\\", nullptr},
      {"c:/", nullptr},
      {"C:\\data", kEnd},
      {"C:\\data\\", nullptr},
      {"C:/data\\sub/", nullptr},
      {"\\\\server\\share\\", nullptr},
      {"//server/share/dir/", nullptr},
      {"\\\\server\\share", kStart},  // the share needs its separator too
      {"\\\\server\\", kStart},
      {"\\\\\\share\\", kStart},  // empty server name
      {"\\data\\", kStart},       // no drive
      {"/tmp/", kStart},
      {"1:\\", kStart},
  };
  for (const auto &c : cases)
    EXPECT_EQ(text_of(dirpath_validate(c.path, strlen(c.path))), text_of(c.reason)) << c.path;
}

// File paths take the same roots (and a leading separator, the current
// drive's root): a rooted path is left as it is, and a
// relative one gets the working folder once however often it is made
// absolute.
TEST(WinFilePath, DriveAndShareRootsAreAbsolute) {
  // Unlike a directory path, a share without a final separator counts as absolute here. "C:" and
  // "C:x" do not, since both depend on the drive's current folder.
  const struct {
    const char *path;
    bool absolute;
  } cases[] = {{"C:\\data\\x", true}, {"c:/x", true},          {"\\\\server\\share\\x", true},
               {"//server/share/x", true}, {"x/y", false},        {"C:", false},
               {"C:x", false},             {"\\\\server\\share", true}, {"/x", true}};
  for (const auto &c : cases) {
    rs_file_path_t p;
    rs_file_path_init(&p, c.path);
    EXPECT_EQ(rs_file_path_is_absolute(&p), c.absolute) << c.path;
    // Copied into a string of its own, because making the path absolute may replace the text
    // behind the pointer.
    std::string before = rs_file_path_str(&p);
    rs_file_path_make_absolute(&p);
    std::string once = rs_file_path_str(&p);
    if (c.absolute) {
      EXPECT_EQ(once, before) << c.path;
    }
    // The second call must change nothing. A working folder added twice would show here.
    rs_file_path_make_absolute(&p);
    EXPECT_EQ(rs_file_path_str(&p), once) << c.path;
    EXPECT_TRUE(rs_file_path_is_absolute(&p)) << c.path;
    rs_file_path_finalise(&p);
  }
  char cwd[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(sizeof cwd, cwd), 0u);
  rs_file_path_t rel;
  rs_file_path_init(&rel, "x/y");
  rs_file_path_make_absolute(&rel);
  // The join uses a slash and the given separators are kept: from "C:\work", "x/y" becomes
  // "C:\work/x/y".
  EXPECT_EQ(std::string(rs_file_path_str(&rel)), std::string(cwd) + "/x/y");
  rs_file_path_finalise(&rel);
}

// Path names too: a rooted one (the current drive's root too) is taken as
// it is, a relative one after the working folder (array files and disk bitmaps open theirs this way).
TEST(WinPathname, DriveAndShareRootsAreNotRelative) {
  // A single leading separator of either kind is enough to make a name not relative, while "C:x"
  // is relative in spite of its drive letter.
  const struct {
    const char *path;
    bool relative;
  } cases[] = {{"C:\\data\\x", false}, {"c:/x", false}, {"\\\\server\\share\\x", false},
               {"\\data\\x", false},     {"/x", false},   {"x/y", true},
               {"C:x", true}};
  char cwd[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(sizeof cwd, cwd), 0u);
  for (const auto &c : cases) {
    EXPECT_EQ(pathname_is_relative(c.path), c.relative) << c.path;
    rope_t *whole = pathname_absolute(c.path);
    // The text is copied out before the rope that owns it is destroyed.
    std::string got(rope_str(whole), rope_length(whole));
    rope_destroy(whole);
    if (c.relative) {
      // Only the working folder at the front and a longer result are required, not the exact way
      // the two are joined.
      EXPECT_EQ(got.find(cwd), 0u) << c.path << " -> " << got;
      EXPECT_GT(got.size(), strlen(c.path)) << c.path;
    } else {
      EXPECT_EQ(got, c.path);
    }
  }
}

TEST(WinDirpath, NamesHoldNoSeparatorOfEitherKind) {
  // The same rules hold for directory names and file names, with their own wording. Only one or
  // two dots alone are refused; three dots are an ordinary name.
  const struct {
    const char *name;
    const char *directory;
    const char *file;
  } cases[] = {
      {"", "Directory name is empty.", "Filename is empty."},
      {"a\\b", "Directory name contains a '\\'.", "Filename contains a '\\'."},
      {"a/b", "Directory name contains a '/'.", "Filename contains a '/'."},
      {".", "Directory name is \".\".", "Filename is \".\"."},
      {"..", "Directory name is \"..\".", "Filename is \"..\"."},
      {"...", nullptr, nullptr},
      {"ok name", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    size_t n = strlen(c.name);
    EXPECT_EQ(text_of(dirpath_check_dirname(c.name, n)), text_of(c.directory)) << c.name;
    EXPECT_EQ(text_of(dirpath_check_filename(c.name, n)), text_of(c.file)) << c.name;
  }
}

// Gives the complete path as a string of its own and destroys the rope that was used to build it.
std::string full(const dirpath_t *dp) {
  rope_t *r = rope_create_str("");
  dirpath_full(dp, r);
  std::string s(rope_str(r), rope_length(r));
  rope_destroy(r);
  return s;
}

// Sets an absolute part, pushes and pops names, and checks the text after each step. Slashes in
// the input come out as backslashes.
TEST(WinDirpath, BuiltPathsUseBackslashes) {
  const struct {
    const char *absolute;
    std::string full;        // with "x" and "y" pushed
    // A root keeps its separator and gets a dot after it, because "C:" alone would mean the
    // drive's current folder and not its root.
    std::string bare;        // the absolute part alone, without its final separator
    // Counts the folders below the root. A share belongs to the root, so "\\srv\sh\" has depth 0
    // and "//srv/sh/a/b/" has depth 2.
    uint64_t absolute_depth;
  } cases[] = {
      {"C:\\", "C:\\x\\y\\", "C:\\.", 0},
      {"c:/data/", "c:\\data\\x\\y\\", "c:\\data", 1},
      {"\\\\srv\\sh\\", "\\\\srv\\sh\\x\\y\\", "\\\\srv\\sh\\.", 0},
      {"//srv/sh/a/b/", "\\\\srv\\sh\\a\\b\\x\\y\\", "\\\\srv\\sh\\a\\b", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.absolute);
    dirpath_t *dp = dirpath_new();
    dirpath_set_absolute(dp, c.absolute, strlen(c.absolute));
    EXPECT_EQ(dirpath_absolute_depth(dp), c.absolute_depth);
    rope_t *r = rope_create_str("");
    dirpath_full_no_slash(dp, r);
    EXPECT_EQ(std::string(rope_str(r)), c.bare);
    rope_destroy(r);
    dirpath_push(dp, "x", 1);
    dirpath_push(dp, "y", 1);
    EXPECT_EQ(full(dp), c.full);
    r = rope_create_str("");
    dirpath_file(dp, "f.txt", 5, r);
    EXPECT_EQ(std::string(rope_str(r)), c.full + "f.txt");
    rope_destroy(r);
    dirpath_pop(dp);
    // Popping "y" removes two characters, the name and its separator: "C:\x\y\" becomes "C:\x\".
    EXPECT_EQ(full(dp), c.full.substr(0, c.full.size() - 2));
    dirpath_free(dp);
  }
  // This path has a relative part but no absolute one, and dirpath_text must cope with that.
  dirpath_t *dp = dirpath_new();
  dirpath_push(dp, "x", 1);
  rope_t *r = rope_create_str("");
  dirpath_text(dp, true, r);
  EXPECT_STREQ(rope_str(r), "#\\x\\");
  rope_destroy(r);
  // A name with a separator, or a root without a drive, is misuse.
  core_capture capture;
  dirpath_push(dp, "a\\b", 3);
  // The absolute part is valid, so the bad name pushed above is the only thing left to complain
  // about.
  dirpath_set_absolute(dp, "D:\\", 3);
  r = rope_create_str("");
  dirpath_full(dp, r);
  EXPECT_TRUE(capture.asserted("Bad relative path."));
  rope_destroy(r);
  dirpath_set_absolute(dp, "D:", 2);
  EXPECT_TRUE(capture.asserted("Illegal absolute path."));
  dirpath_free(dp);
}

// Takes a path without its final separator and writes it as a directory path with one. The last
// part must be a real directory name, so a bare root and ".." are refused.
TEST(WinDirpath, DirectoryOfAPath) {
  const struct {
    const char *path;
    const char *reason;
    const char *directory;
  } cases[] = {
      {"C:\\data\\sub", nullptr, "C:\\data\\sub\\"},
      {"C:/data/sub", nullptr, "C:\\data\\sub\\"},
      {"\\\\srv\\sh\\d", nullptr, "\\\\srv\\sh\\d\\"},
      {"C:\\", "Directory name is empty.", ""},
      {"C:\\data\\..", "Directory name is \"..\".", ""},
      {"relative\\sub", kStart, ""},
  };
  for (const auto &c : cases) {
    rope_t *r = rope_create_str("");
    EXPECT_EQ(text_of(dirpath_of_directory(c.path, strlen(c.path), r)), text_of(c.reason))
        << c.path;
    // Checked after failures too: a refused path leaves the rope empty.
    EXPECT_EQ(std::string(rope_str(r)), c.directory) << c.path;
    rope_destroy(r);
  }
}

TEST(WinDirpath, AWalkSumsARealFolder) {
  char tmp[MAX_PATH];
  GetTempPathA(sizeof tmp, tmp);
  // The temporary path already ends with a backslash, so none is added. The process id keeps
  // parallel runs apart.
  std::string top = std::string(tmp) + "qdp-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(top.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((top + "\\in").c_str(), nullptr));
  // One file at the top, one in the subfolder and one empty: 1000 + 234 + 0 = 1234, a total
  // reached only if the walk goes down into the subfolder.
  const struct {
    const char *name;
    size_t size;
  } files[] = {{"\\a.bin", 1000}, {"\\in\\b.bin", 234}, {"\\in\\c.bin", 0}};
  for (const auto &f : files) {
    // Creation fails if the file already exists, so leftovers cannot change the sum.
    HANDLE h = CreateFileA((top + f.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string bytes(f.size, 'z');
    DWORD n = 0;
    WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr);
    CloseHandle(h);
  }
  // Given with slashes, as callers that build paths by hand do.
  std::string given = top;
  for (char &ch : given)
    if (ch == '\\') ch = '/';
  rope_t *dir = rope_create_str("");
  ASSERT_EQ(dirpath_of_directory(given.data(), given.size(), dir), nullptr);
  dirpath_t *dp = dirpath_new();
  dirpath_set_absolute(dp, rope_str(dir), rope_length(dir));
  uint64_t bytes = 0;
  EXPECT_EQ(file_dir_content_size(dp, nullptr, &bytes), nullptr);
  EXPECT_EQ(bytes, 1234u);
  // The walk has to take back every name it pushed, leaving the path as it was given.
  EXPECT_EQ(full(dp), top + "\\");
  dirpath_free(dp);
  rope_destroy(dir);
  es_free(file_delete_tree(top.data(), top.size(), FT_K_DIRECTORY));
  // The deletion's own result is only freed, so this probe is what shows that the tree is gone.
  EXPECT_FALSE(file_dir_probe(top.c_str()));
}

TEST(WinDirpath, ATreeDeletionRefusesARoot) {
  // Run from a folder of our own: a root taken as the drive's current
  // folder would empty this one, and nothing else.
  char tmp[MAX_PATH], cwd[MAX_PATH];
  GetTempPathA(sizeof tmp, tmp);
  // Remembered so that the process can return to it before the folder is deleted.
  GetCurrentDirectoryA(sizeof cwd, cwd);
  std::string here = std::string(tmp) + "qdr-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(here.c_str(), nullptr));
  std::string canary = here + "\\canary";
  HANDLE h = CreateFileA(canary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // From here on, "C:" without a separator would mean this folder, if it is on that drive, and the
  // canary would be the first thing lost.
  ASSERT_TRUE(SetCurrentDirectoryA(here.c_str()));
  const std::string drive = here.substr(0, 2);  // "C:"
  const struct {
    std::string root;
    const char *reason;
  } cases[] = {
      {drive + "\\", "Directory name is empty."},
      {drive + "/", "Directory name is empty."},
      {drive + "\\\\", "Directory name is empty."},
      {"\\\\srv\\share\\", kStart},
  };
  for (const auto &c : cases) {
    error_stack_t *e = file_delete_tree(c.root.data(), c.root.size(), FT_K_DIRECTORY);
    // Stops the test if a root was accepted, and guards the reading of the error's text below.
    ASSERT_NE(e, nullptr) << c.root;
    // Searched for within the text, which may hold more than the reason.
    EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find(c.reason), std::string::npos)
        << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    // Checked after each root, so that a failure names the one that did the damage.
    EXPECT_NE(GetFileAttributesA(canary.c_str()), INVALID_FILE_ATTRIBUTES) << c.root;
  }
  // Windows does not remove a folder that is a process's current one, so the old folder is
  // restored first.
  SetCurrentDirectoryA(cwd);
  es_free(file_delete_tree(here.data(), here.size(), FT_K_DIRECTORY));
  EXPECT_FALSE(file_dir_probe(here.c_str()));
}

}  // namespace
