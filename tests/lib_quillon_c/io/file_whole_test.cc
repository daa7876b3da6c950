// file_whole: whole-file and span reads and writes, the truncating writer
// and the one that rewrites over a file's own blocks,
// bulk allocation that is all or nothing, sizes of sparse files and the
// re-creation of a file whose path vanished while it was open.
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/file_sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/file_whole_test.XXXXXX";
    path = mkdtemp(t);
  }
  // Permissions are restored first, because ExistsAndReadable leaves a directory of mode 0000 that
  // rm might not be able to enter.
  ~TempDir() { std::system(("chmod -R u+rwx '" + path + "'; rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string &n) const { return path + "/" + n; }
};

void put(const std::string &p, const std::string &s) { std::ofstream(p, std::ios::binary) << s; }
// Gives "" for a missing file as well as for an empty one.
std::string get(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(FileWhole, ReadAllTextAndBinary) {
  TempDir t;
  std::string f = t / "crlf";
  // The length 9 is passed because the text contains a NUL, at which a plain C string would end.
  put(f, std::string("a\r\nb\r\n\0z\r", 9));
  rope_t *r = rope_create_str("");
  EXPECT_EQ(file_read_all(f.c_str(), FILE_TEXT, r), nullptr);
  // Text mode drops all three carriage returns, the lone one at the end included, so 9 bytes
  // become 6. The NUL is kept, hence the comparison by length.
  EXPECT_EQ(std::string((char *)rope_data(r), rope_length(r)), std::string("a\nb\n\0z", 6));
  rope_clear(r);
  EXPECT_EQ(file_read_all(f.c_str(), FILE_BINARY, r), nullptr);
  EXPECT_EQ(rope_length(r), 9u);
  rope_clear(r);
  std::string big = t / "big";
  // Four bytes more than 1 MiB, so that the read needs a second, short piece.
  put(big, std::string(1048576, 'q') + "tail");
  EXPECT_EQ(file_read_all(big.c_str(), FILE_BINARY, r), nullptr);
  EXPECT_EQ(rope_length(r), 1048580u);
  rope_clear(r);
  put(big, std::string(1048576, 'q'));  // exactly one piece: a second, empty read
  EXPECT_EQ(file_read_all(big.c_str(), FILE_BINARY, r), nullptr);
  EXPECT_EQ(rope_length(r), 1048576u);
  // The rope still holds the 1048576 bytes from the read above. The reader refuses to add to
  // existing content, which is why the rope is cleared between the earlier calls.
  EXPECT_NE(files_assertion_text([&] { file_read_all(big.c_str(), FILE_BINARY, r); })
                .find("Data rope should be empty."),
            std::string::npos);
  rope_destroy(r);
}

TEST(FileWhole, WriterTruncatesSpansAndAppends) {
  TempDir t;
  std::string f = t / "w";
  int64_t written = 0;
  EXPECT_EQ(file_write_whole(f.c_str(), FILE_BINARY, true, "long old content", 16, &written),
            nullptr);
  EXPECT_EQ(written, 16);
  EXPECT_EQ(file_write_whole(f.c_str(), FILE_BINARY, false, "new", 3, &written), nullptr);
  EXPECT_EQ(get(f), "new");  // no stale tail
  // Two bytes at offset 1: the n before them stays and the length does not change.
  EXPECT_EQ(file_write_span(f.c_str(), 1, 2, "XY"), nullptr);
  EXPECT_EQ(get(f), "nXY");
  EXPECT_EQ(file_append_data(f.c_str(), "++", 2), nullptr);
  EXPECT_EQ(get(f), "nXY++");
  char buf[8] = {0};
  EXPECT_EQ(file_read_span(f.c_str(), 2, 3, buf), nullptr);
  EXPECT_EQ(std::string(buf, 3), "Y++");
  // The file has 5 bytes, so the span cannot be filled. Unlike file_read in file_test.cc, a span
  // read treats a short result as an error.
  error_stack_t *es = file_read_span(f.c_str(), 0, 100, buf);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es_get_code(es), -1);
  EXPECT_STREQ(es_message(es, 0),
               ("Error reading 100 bytes at offset 0 within file \"" + f + "\".").c_str());
  es_free(es);
  uint64_t got = 0;
  EXPECT_EQ(file_read_head(f.c_str(), 2, 0, buf, &got), nullptr);
  EXPECT_EQ(got, 2u);
  // Overwrites the content with zeros and keeps the length of 5.
  EXPECT_EQ(file_zero_whole(f.c_str(), &written), nullptr);
  EXPECT_EQ(get(f), std::string(5, '\0'));
  EXPECT_NE(files_assertion_text([&] { file_write_whole(f.c_str(), 0, false, "", 0, nullptr); })
                .find("Must pass one of FILE_BINARY or FILE_TEXT."),
            std::string::npos);
}

namespace {

// The first physical byte of the file's data (FIEMAP), 0 when the file
// system does not say.
uint64_t first_physical(const std::string &path) {
  // An open that fails also gives 0, so callers see a single value for "unknown".
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  // struct fiemap ends in an array without a length of its own, so the buffer adds room for one
  // extent. alignas is needed because a char array carries no alignment fit for the struct.
  alignas(struct fiemap) char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto *map = reinterpret_cast<struct fiemap *>(buffer);
  map->fm_length = ~0ull;
  // Makes the kernel write the file out first; with delayed allocation, new data may not have a
  // block address yet.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  // One extent is requested, so a file with data reports exactly 1. An empty file reports none and
  // gives 0.
  const bool ok = ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
  close(fd);
  return ok ? map->fm_extents[0].fe_physical : 0;
}

}  // namespace

// The rewrite over a file's own blocks ends with exactly the new bytes,
// whatever the file held, in the same inode.
TEST(FileWhole, RewriteLeavesExactlyTheNewBytesInTheSameFile) {
  const struct {
    const char *name;
    const char *old;  // nullptr: no file
    std::string now;
  } cases[] = {
      {"no file", nullptr, "fresh"},
      {"the same length", "0123456789", "abcdefghij"},
      {"a longer file", "a long old content", "short"},
      {"a shorter file", "old", "a longer new content"},
      {"emptied", "something", ""},
  };
  for (const auto &c : cases) {
    // A fresh directory for each row, so the row without an old file really finds nothing at the
    // path.
    TempDir t;
    const std::string f = t / "r";
    struct stat before {};
    if (c.old != nullptr) {
      put(f, c.old);
      ASSERT_EQ(stat(f.c_str(), &before), 0);
    }
    // The pass with false meets the old content; the pass with true then writes the same bytes
    // over the result.
    for (bool sync : {false, true}) {
      int64_t written = -1;
      EXPECT_EQ(file_rewrite_whole(f.c_str(), FILE_BINARY, sync, c.now.data(), c.now.size(), &written), nullptr)
          << c.name;
      EXPECT_EQ(written, static_cast<int64_t>(c.now.size())) << c.name;
      // For "a longer file", 5 bytes go over 18, so the remaining 13 must be cut off.
      EXPECT_EQ(get(f), c.now) << c.name;
    }
    struct stat after {};
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    if (c.old != nullptr) {
      // Writing a second file and renaming it over the first would give the right bytes but
      // another inode. A row without an old file has no inode to compare.
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    }
  }
}

// On ext4 a synced rewrite of the same length stays on the blocks it had,
// which is what lets it through on a full volume: a truncation first would
// move the bytes, since ext4 reuses the blocks a truncation frees only once
// its journal commits.
TEST(FileWhole, OnExt4ARewriteKeepsItsBlocks) {
  TempDir t;
  struct statfs fs {};
  ASSERT_EQ(statfs(t.path.c_str(), &fs), 0);
  // ext2 and ext3 report this same magic number, so they run the test too.
  if (fs.f_type != 0xEF53) GTEST_SKIP() << t.path << " is not on ext4";
  const std::string f = t / "blocks";
  const std::string a(8192, 'a'), b(8192, 'b');
  ASSERT_EQ(file_write_whole(f.c_str(), FILE_BINARY, true, a.data(), a.size(), nullptr), nullptr);
  const uint64_t at = first_physical(f);
  // Without this skip, two unknown addresses would compare as 0 == 0 and the test would pass
  // without having looked at any block.
  if (at == 0) GTEST_SKIP() << "no FIEMAP here";
  ASSERT_EQ(file_rewrite_whole(f.c_str(), FILE_BINARY, true, b.data(), b.size(), nullptr), nullptr);
  EXPECT_EQ(first_physical(f), at);
  EXPECT_EQ(get(f), b);
}

TEST(FileWhole, ExistsAndReadable) {
  TempDir t;
  // Starts at 7 so that neither 0 nor 1 can be a leftover. A missing file is an ordinary answer
  // with a null stack, not an error.
  int exists = 7;
  EXPECT_EQ(file_exists((t / "none").c_str(), &exists), nullptr);
  EXPECT_EQ(exists, 0);
  put(t / "yes", "1");
  EXPECT_EQ(file_exists((t / "yes").c_str(), &exists), nullptr);
  EXPECT_EQ(exists, 1);
  EXPECT_TRUE(file_is_readable((t / "yes").c_str()));
  EXPECT_FALSE(file_is_readable((t / "none").c_str()));
  // A null name comes back as an error stack, while the trailing slash at the end of this test
  // raises an assertion.
  error_stack_t *es = file_exists(nullptr, &exists);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), "file_exists(): Please use a non-NULL file name string address.");
  es_free(es);
  if (geteuid() != 0) {  // the superuser searches any directory
    std::string locked = t / "locked";
    mkdir(locked.c_str(), 0000);
    // Without search permission on the directory nobody can tell whether x is there, so the call
    // must report an error and not answer 0.
    es = file_exists((locked + "/x").c_str(), &exists);
    ASSERT_NE(es, nullptr);
    es_free(es);
  }
  EXPECT_NE(files_assertion_text([&] { file_exists("/tmp/", &exists); })
                .find("File name must not end with path delimiter."),
            std::string::npos);
}

TEST(FileWhole, SizesOfSparseFiles) {
  TempDir t;
  std::string f = t / "sparse";
  // The comma expression creates the empty file before truncate grows it to 10485760 bytes. No
  // data is written, so the file is one large hole.
  ASSERT_EQ(truncate((put(f, ""), f.c_str()), 10 << 20), 0);
  uint64_t allocated = 0, logical = 0;
  EXPECT_EQ(file_sizes(f.c_str(), &allocated, &logical), nullptr);
  EXPECT_EQ(logical, 10u << 20);
  EXPECT_EQ(allocated, logical);  // raised to the logical size
  // Starts at 9, so the 0 checked below must have been stored by the call.
  uint64_t released = 9;
  EXPECT_EQ(file_trim_allocation(f.c_str(), &released), nullptr);
  EXPECT_EQ(released, 0u);
  error_stack_t *es = file_sizes((t / "none").c_str(), &allocated, &logical);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(es_message(es, 0), "Internal reference #EBB61AC2.");
  es_free(es);
  es = file_extend_allocation(f.c_str());
  ASSERT_NE(es, nullptr);
  // The code has its top bit set and is negative as a signed 32-bit number, hence the cast before
  // comparing.
  EXPECT_EQ(uint32_t(es_get_code(es)), 0xCE61991Bu);
  EXPECT_STREQ(es_message(es, 0), "Operation unsupported.");
  es_free(es);
}

TEST(FileWhole, BulkAllocationIsAllOrNothing) {
  TempDir t;
  rope_t *n1 = rope_create_str((t / "one").c_str());
  rope_t *n2 = rope_create_str((t / "two").c_str());
  // The directory "missing" does not exist, so the third entry cannot be created while the first
  // two can.
  rope_t *n3 = rope_create_str((t / "missing/three").c_str());
  file_alloc_entry_t entries[] = {{n1, 4096, 2}, {n2, 100, 2}, {n3, 10, 2}};
  uint64_t total = 99;
  error_stack_t *es = file_create_allocated_bulk(entries, 3, true, &total);
  ASSERT_NE(es, nullptr);
  // The last message on the stack belongs to the bulk call itself.
  std::string last = es_message(es, es_count(es) - 1);
  EXPECT_EQ(last, "Bulk file allocation failed.");
  es_free(es);
  // Neither of the two valid entries may be left behind once the third has failed.
  EXPECT_NE(access((t / "one").c_str(), F_OK), 0);
  EXPECT_NE(access((t / "two").c_str(), F_OK), 0);
  EXPECT_EQ(file_create_allocated_bulk(entries, 2, true, &total), nullptr);
  // 4096 + 100 bytes. The second call also shows that the failed one left nothing in the way of
  // creating the same names.
  EXPECT_EQ(total, 4196u);
  EXPECT_EQ(get(t / "one"), std::string(4096, '\0'));
  // The last two arguments contradict each other: zeros are requested for a file that is not to be
  // expanded.
  EXPECT_NE(files_assertion_text([&] {
              file_create_allocated((t / "x").c_str(), 1, 2, false, true);
            }).find("zero_data TRUE but expand_file FALSE."),
            std::string::npos);
  // The entries merely point at the ropes; they still belong to the test after both calls.
  for (rope_t *r : {n1, n2, n3}) rope_destroy(r);
}

TEST(FileWhole, ReconstructVanishedFile) {
  TempDir t;
  std::string path = t / "sub/journal";
  mkdir((t / "sub").c_str(), 0777);
  put(path, "journal content");
  file_t *f = nullptr;
  ASSERT_EQ(file_open(&f, path.c_str(), FILE_RDWR | FILE_BINARY), nullptr);
  int done = 9;
  // The path is still in place, so nothing is rebuilt and done changes from 9 to 0.
  EXPECT_EQ(file_reopen_reconstructed(f, &done), nullptr);
  EXPECT_EQ(done, 0);
  // Removes the directory together with the file. The open handle keeps the content alive, and it
  // is the one place left from which the text can be recovered.
  std::system(("rm -rf '" + t.path + "/sub'").c_str());
  EXPECT_EQ(file_reopen_reconstructed(f, &done), nullptr);
  EXPECT_EQ(done, 1);
  // Both the directory and the file are back under the old path, with the content the handle still
  // held.
  EXPECT_EQ(get(path), "journal content");
  EXPECT_EQ(file_close(f), nullptr);
  // Succeeds only because the reconstruction made the directory again; the missing one below gives
  // an error.
  EXPECT_EQ(file_sync_directory((t / "sub").c_str()), nullptr);
  error_stack_t *es = file_sync_directory((t / "none").c_str());
  ASSERT_NE(es, nullptr);
  es_free(es);
}
