// file_sys: directory paths, tree deletion that never follows links, copies
// and renames checked with cmp (also across file systems), disk usage checked
// with du -B1, free space with df, kinds and the same-file test.
#include "lib_quillon_c/io/file_sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

// The base directory can be chosen, which lets a test place its files on another file system.
struct TempDir {
  std::string path;
  explicit TempDir(const char *base = "/tmp") {
    std::string t = std::string(base) + "/file_sys_test.XXXXXX";
    // mkdtemp replaces the X characters inside t, so it needs the string's own buffer.
    path = mkdtemp(&t[0]);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string &n) const { return path + "/" + n; }
};

// The seed fixes the content, so each run uses the same bytes. The stream is a temporary that
// closes at the end of its statement, so the file is complete on return.
void write_random(const std::string &path, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = char(rng());
  std::ofstream(path, std::ios::binary) << s;
}

// Returns what the command prints, without the newlines and blanks at its end, so results can be
// compared or turned into numbers directly.
std::string shell(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool exists(const std::string &p) {
  struct stat st;
  // lstat looks at the name itself, so a link counts as existing even when its target is gone.
  return lstat(p.c_str(), &st) == 0;
}

bool same_bytes(const std::string &a, const std::string &b) {
  // cmp also fails when a file is missing, so true means that both exist and are equal.
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

// Joins the whole stack, so a test can look for a message without knowing its position. The stack
// still belongs to the caller.
std::string messages(error_stack_t *es) {
  std::string all;
  for (uint64_t i = 0; i < es_count(es); i++) all += std::string(es_message(es, i)) + "\n";
  return all;
}

// Adds the closing slash that an absolute part must have. The caller frees the result.
dirpath_t *dirpath_of(const std::string &dir) {
  dirpath_t *dp = dirpath_new();
  std::string d = dir + "/";
  dirpath_set_absolute(dp, d.c_str(), d.size());
  return dp;
}

}  // namespace

TEST(FileSys, CreateDirPath) {
  TempDir t;
  std::string p = t.path + "/a/b/c/";
  rope_t *r = rope_create_str(p.c_str());
  EXPECT_EQ(file_create_dir_path(r), nullptr);
  struct stat st;
  EXPECT_EQ(stat((t.path + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(file_create_dir_path(r), nullptr);  // exists already
  // The same kind of path without its closing slash must be refused, and the message must quote
  // it.
  rope_set_str(r, (t.path + "/x/y").c_str());
  error_stack_t *es = file_create_dir_path(r);
  ASSERT_NE(es, nullptr);
  EXPECT_NE(messages(es).find("Invalid directory specification \"" + t.path + "/x/y\". Path must end with '/'."),
            std::string::npos) << messages(es);
  es_free(es);
  rope_destroy(r);
}

TEST(FileSys, DeleteTreeRemovesLinksNotTargets) {
  TempDir t, outside;
  std::string tree = t / "tree";
  std::system(("mkdir -p '" + tree + "/sub/deeper' && touch '" + tree + "/f' '" + tree +
               "/sub/g' '" + outside.path + "/keep'")
                  .c_str());
  // Links to a directory outside the tree, one near the top and one deep down. Following either
  // would delete the file that is looked for at the end.
  symlink(outside.path.c_str(), (tree + "/link").c_str());
  symlink(outside.path.c_str(), (tree + "/sub/deeper/link2").c_str());
  EXPECT_EQ(file_delete_tree(tree.data(), tree.size(), FT_K_DIRECTORY), nullptr);
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(exists(outside.path + "/keep"));
  error_stack_t *es = file_delete_tree("rel/dir", 7, FT_K_DIRECTORY);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), "Path must start with '/'.");
  es_free(es);
  es = file_delete_tree("/no/such/file", 13, FT_K_FILE);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es_get_code(es), ES_CODE_ENOENT);
  es_free(es);
}

TEST(FileSys, CopyAndRenameCheckedWithCmp) {
  TempDir t;
  std::string a = t / "a", b = t / "b", c = t / "c";
  // 1574098 bytes, not a multiple of 512 KiB, so a copy made in large power-of-two blocks has to
  // finish with a partly filled one.
  write_random(a, 3 * 524288 + 1234, 1);
  EXPECT_EQ(file_copy(a.data(), a.size(), b.data(), b.size()), nullptr);
  EXPECT_TRUE(same_bytes(a, b));
  // A shorter source replaces a longer destination completely.
  write_random(c, 100, 2);
  EXPECT_EQ(file_copy(c.data(), c.size(), b.data(), b.size()), nullptr);
  EXPECT_TRUE(same_bytes(c, b));
  // Reading a directory fails the copy.
  error_stack_t *es = file_copy(t.path.data(), t.path.size(), b.data(), b.size());
  ASSERT_NE(es, nullptr);
  EXPECT_NE(messages(es).find("Error reading copy source file"), std::string::npos);
  es_free(es);
  es = file_copy("/no/such", 8, b.data(), b.size());
  ASSERT_NE(es, nullptr);
  es_free(es);

  std::string moved = t / "moved";
  std::string ref = t / "ref";
  // Kept for comparison, because the rename takes the original name away.
  EXPECT_EQ(file_copy(a.data(), a.size(), ref.data(), ref.size()), nullptr);
  EXPECT_EQ(file_rename(a.data(), a.size(), moved.data(), moved.size(), FT_K_FILE), nullptr);
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(same_bytes(ref, moved));
  // Renaming a file to its own name succeeds.
  EXPECT_EQ(file_rename(moved.data(), moved.size(), moved.data(), moved.size(), FT_K_FILE),
            nullptr);
  // The source has been gone since the first rename. The stack must hold both the failed system
  // call and an outer message with the two paths.
  es = file_rename(a.data(), a.size(), moved.data(), moved.size(), FT_K_FILE);
  ASSERT_NE(es, nullptr);
  EXPECT_NE(messages(es).find("Rename file system call failed."), std::string::npos);
  EXPECT_NE(messages(es).find("Error renaming file \"" + a + "\" to \"" + moved + "\"."),
            std::string::npos);
  es_free(es);
  // The source does not exist here either, yet the message is about links: the kind is refused
  // before the file is looked for.
  es = file_rename(a.data(), a.size(), b.data(), b.size(), FT_K_SYMLINK);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), "The renaming of symbolic links is not yet supported.");
  es_free(es);
}

TEST(FileSys, RenameAcrossFileSystems) {
  TempDir disk, shm("/dev/shm");
  // Equal file system ids mean that a plain rename would do, and the case under test would not
  // arise.
  if (shell("stat -f -c %i '" + disk.path + "'") == shell("stat -f -c %i '" + shm.path + "'"))
    GTEST_SKIP() << "/tmp and /dev/shm are one file system";
  std::string src = disk / "src", ref = disk / "ref", dst = shm / "dst";
  write_random(src, 1000000, 3);
  ASSERT_EQ(file_copy(src.data(), src.size(), ref.data(), ref.size()), nullptr);
  // The rename system call cannot cross file systems, so the bytes have to be copied and the
  // source removed afterwards; both halves are checked.
  EXPECT_EQ(file_rename(src.data(), src.size(), dst.data(), dst.size(), FT_K_FILE), nullptr);
  EXPECT_FALSE(exists(src));
  EXPECT_TRUE(same_bytes(ref, dst));
  // A directory cannot travel that way; its source stays.
  std::string d = disk / "dir", d2 = shm / "dir";
  mkdir(d.c_str(), 0777);
  error_stack_t *es = file_rename(d.data(), d.size(), d2.data(), d2.size(), FT_K_DIRECTORY);
  ASSERT_NE(es, nullptr);
  EXPECT_TRUE(exists(d));
  es_free(es);
}

TEST(FileSys, UsageMatchesDu) {
  TempDir t, outside;
  std::string root = t / "tree";
  std::system(("mkdir -p '" + root + "/a/b' '" + root + "/c'").c_str());
  // Sizes in whole blocks so that file sizes equal their allocation.
  write_random(root + "/f1", 8192, 4);
  write_random(root + "/a/f2", 4096, 5);
  write_random(root + "/a/b/f3", 65536, 6);
  write_random(outside.path + "/big", 1 << 20, 7);
  symlink(outside.path.c_str(), (root + "/c/link").c_str());  // never descended
  dirpath_t *dp = dirpath_of(root);
  uint64_t usage = 0, content = 0;
  EXPECT_EQ(file_dir_usage(dp, nullptr, &usage), nullptr);
  EXPECT_EQ(file_dir_content_size(dp, nullptr, &content), nullptr);
  // The walks must hand the path back at its starting depth, since the same object is used for the
  // next one.
  EXPECT_EQ(dirpath_depth(dp), 0u);
  uint64_t du = std::stoull(shell("du -B1 -s '" + root + "' | cut -f1"));
  // stat counts in units of 512 bytes. du includes the link's own blocks but file_dir_usage does
  // not, so they are taken off.
  uint64_t link_blocks = std::stoull(shell("stat -c %b '" + root + "/c/link'")) * 512;
  EXPECT_EQ(usage, du - link_blocks);
  // Only the three files inside the tree count, 77824 bytes. The directories add nothing, and the
  // megabyte behind the link must not appear.
  EXPECT_EQ(content, 8192u + 4096u + 65536u);
  uint64_t below = 0;
  EXPECT_EQ(file_dir_usage_below(dp, nullptr, &below), nullptr);
  // The "below" figure leaves out the blocks of the top directory itself; adding them gives the
  // full usage.
  EXPECT_EQ(below + std::stoull(shell("stat -c %b '" + root + "'")) * 512, usage);
  dirpath_free(dp);
}

TEST(FileSys, SpaceAndBlockSize) {
  TempDir t;
  uint64_t avail = 0, bs = 0;
  // As the superuser the reserve counts: size minus used, as df reports it.
  auto df_free = [&] {
    std::string col = geteuid() == 0 ? "size,used" : "avail";
    std::string df = shell("df -B1 --output=" + col + " '" + t.path + "' | tail -1");
    if (geteuid() != 0) return static_cast<uint64_t>(std::stoull(df));
    unsigned long long size = 0, used = 0;
    sscanf(df.c_str(), "%llu %llu", &size, &used);
    return static_cast<uint64_t>(size - used);
  };
  // Other processes write meanwhile: the answer lies between df's before
  // and after, give or take rounding.
  const uint64_t before = df_free();
  EXPECT_EQ(fs_space_available(t.path.c_str(), &avail), nullptr);
  const uint64_t after = df_free();
  // The slack is 64 MiB. It is added to the larger side in both comparisons, because subtracting
  // it from a small unsigned number would wrap round.
  const uint64_t low = std::min(before, after), high = std::max(before, after), slack = 64u << 20;
  EXPECT_GE(avail + slack, low) << avail << " vs df " << before << " then " << after;
  EXPECT_LE(avail, high + slack) << avail << " vs df " << before << " then " << after;
  EXPECT_EQ(fs_block_size(t.path.c_str(), &bs), nullptr);
  EXPECT_EQ(bs, std::stoull(shell("stat -f -c %s '" + t.path + "'")));
  std::string f = t / "plain";
  write_random(f, 10, 8);
  // A plain file is not accepted as the place to measure, although it lies on the same file
  // system.
  error_stack_t *es = fs_space_available(f.c_str(), &avail);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), ("No such directory " + f + ".").c_str());
  es_free(es);
  fs_info_t a, b;
  fs_info_init(&a);
  fs_info_init(&b);
  EXPECT_TRUE(fs_info_path(&a, t.path.c_str()));
  EXPECT_TRUE(fs_info_path(&b, f.c_str()));
  // The comparison is about file systems and not paths: a directory and a file in it are the same,
  // while /proc is a mount of its own.
  EXPECT_TRUE(fs_info_same(&a, &b));
  EXPECT_FALSE(fs_info_same_path(&a, "/proc"));
}

TEST(FileSys, KindsSameAndStat) {
  TempDir t;
  std::string f = t / "f", h = t / "hard";
  write_random(f, 10, 9);
  ASSERT_EQ(link(f.c_str(), h.c_str()), 0);
  // 7 is neither possible answer, so the call must have set the value. The failing call further
  // down must set it back to 0.
  int same = 7;
  EXPECT_EQ(file_same(f.c_str(), h.c_str(), &same), nullptr);
  EXPECT_EQ(same, 1);
  std::string missing = t / "missing";
  error_stack_t *es = file_same(f.c_str(), missing.c_str(), &same);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(same, 0);
  EXPECT_EQ(es_get_code(es), ES_CODE_ENOENT);  // mapped, not the raw errno
  EXPECT_STREQ(es_message(es, 0), "Internal reference #2C29BADE.");
  es_free(es);
  ft_k kind = 0;
  // A closing slash is accepted, and the root, which is nothing but a slash, must work as well.
  EXPECT_EQ(file_query_kind("/tmp/", 5, true, &kind), nullptr);
  EXPECT_EQ(kind, FT_K_DIRECTORY);
  EXPECT_EQ(file_query_kind("/", 1, true, &kind), nullptr);
  EXPECT_EQ(kind, FT_K_DIRECTORY);
  symlink(f.c_str(), (t / "l").c_str());
  bool is_link = false;
  EXPECT_EQ(file_is_symlink((t / "l").c_str(), &is_link), nullptr);
  EXPECT_TRUE(is_link);
  uint64_t size = 0;
  EXPECT_EQ(file_size(f.data(), f.size(), true, &size), nullptr);
  EXPECT_EQ(size, 10u);
  struct stat st;
  // The length of 3 carries the NUL into the call, where a plain C string would have ended after
  // "a".
  es = file_stat("a\0b", 3, true, &st);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es_get_code(es), 50003);
  es_free(es);
  struct {
    ft_k k;
    char c;
    const char *name;
  } rows[] = {{1, 'D', "directory"}, {2, 'F', "file"}, {3, 'S', "symbolic link"},
              {4, 'V', "volatile file"}, {5, 'K', "registry key"}, {6, 'A', "registry value"},
              {7, 'T', "socket"}};
  // Checks the letter table in both directions, so a letter used twice could not pass.
  for (auto &r : rows) {
    EXPECT_EQ(ft_ktc(r.k), r.c);
    EXPECT_EQ(ft_ctk(r.c), r.k);
    EXPECT_STREQ(ft_k_name(r.k), r.name);
  }
  // The kinds run from 1 to 7, so 9 has no letter and asserts.
  EXPECT_NE(files_assertion_text([] { ft_ktc(9); }).find("ft_ktc: Bad argument."),
            std::string::npos);
  es = file_create_kind(f.data(), f.size(), FT_K_SOCKET);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), "The creation of sockets is not supported.");
  es_free(es);
}

TEST(FileSys, SmallUtilities) {
  struct {
    // The ending after the last dot decides, in either case: "x.tar.gz" counts by its "gz". A name
    // that is only an ending, like ".gz", does not count, nor does a longer word such as "gzip".
    const char *name;
    bool compressed;
  } rows[] = {{"backup.TGZ", true}, {".gz", false}, {"name.", false}, {"x.tar.gz", true},
              {"plain", false},     {"a.Mp3", true}, {"a.gzip", false}};
  for (auto &r : rows) {
    rope_t *n = rope_create_str(r.name);
    EXPECT_EQ(file_name_is_compressed(n), r.compressed) << r.name;
    rope_destroy(n);
  }
  rope_t *s = rope_create_str("/a/b///");
  file_strip_trailing_separators(s);
  EXPECT_STREQ(rope_str(s), "/a/b");
  // The root gets no exception: a text made only of slashes becomes empty.
  rope_set_str(s, "///");
  file_strip_trailing_separators(s);
  EXPECT_STREQ(rope_str(s), "");
  rope_destroy(s);
  TempDir t;
  std::string f = t / "text";
  EXPECT_TRUE(file_write_text_file(f.c_str(), "one line"));
  // shell() drops newlines at the end, so this holds whether or not the function writes one.
  EXPECT_EQ(shell("cat '" + f + "'"), "one line");
  // Missing directories are not created; the failure comes back as false, without an error stack.
  EXPECT_FALSE(file_write_text_file((t / "no/such/x").c_str(), "x"));
}
