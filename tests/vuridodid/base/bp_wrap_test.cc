// Vuridodid runtime wrappers: code mapping, the statistics each file
// wrapper counts, positioned reads of missing and short files, directory
// listings.  The cases with a second process are in bp_wrap_posix_test.cc.
#include "vuridodid/lib/base/bp_wrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/usebanks.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/pid_file.h"
#include "lib_quillon_c/sig/hash_thread.h"
#include "lib_quillon_c/store/rs_bitmap.h"
#include "lib_quillon_c/store/rs_disk_bitmap.h"
#include "tests/support/needs.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"
#include "bp_wrap_fixture.h"

namespace {

// Checks the runtime wrappers by their results, by the statistics they add to and by the errors
// they return. The cases built on the Wrap fixture start with fresh counters and an own scratch
// directory; within a case the counters add up from call to call, so the expected numbers depend
// on the order of the calls. A wrapper returns null on success and otherwise an error stack, which
// the test frees. The boolean passed along with a path picks the family of error codes, for
// example 10007 when true and 11 when false.
const bool kStarted = bp_test_start_library();

// The flag matters for some codes only: 50007 becomes 10014 with it and 10015 without, while 50010
// becomes 10009 either way. The rows for -1 and 9 end at 10007 and 11, the same pair that 50005
// gives.
TEST(BpWrapCodes, Mapping) {
  struct Case {
    int32_t runtime;
    bool vuridodid_file;
    int32_t mapped;
  } cases[] = {{50007, true, 10014}, {50007, false, 10015}, {50010, true, 10009}, {50010, false, 10009},
               {50005, true, 10007}, {50005, false, 11},    {-1, true, 10007},    {9, false, 11}};
  for (const Case &c : cases) {
    // The mapping call takes over the new error, so only its result is freed.
    error_stack_t *e = bp_error_map_rs_code(es_new(c.runtime, "x"), c.vuridodid_file);
    EXPECT_EQ(es_get_code(e), c.mapped) << c.runtime << " " << c.vuridodid_file;
    es_free(e);
  }
  EXPECT_EQ(bp_error_map_rs_code(nullptr, true), nullptr);
}

TEST_F(Wrap, FileWrappersCount) {
  std::string path = dir_.file("data");
  int64_t written = 0;
  ASSERT_EQ(bp_file_write_whole(s_, nullptr, true, path.c_str(), FILE_BINARY, "hello world", 11, &written), nullptr);
  EXPECT_EQ(written, 11);
  EXPECT_EQ(stat(BP_STAT_OPEN_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_WRITE_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_WRITE_BYTES), 11);

  char buffer[16] = {};
  uint64_t got = 0;
  // Offset 6 and length 5 pick "world" out of the 11 bytes. The call opens the file itself, which
  // takes the open count from 1 to 2.
  ASSERT_EQ(bp_file_read_at(s_, nullptr, true, path.c_str(), 6, 5, 0, buffer, &got), nullptr);
  EXPECT_EQ(std::string(buffer, got), "world");
  EXPECT_EQ(stat(BP_STAT_OPEN_COUNT), 2);
  EXPECT_EQ(stat(BP_STAT_SEEK_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_READ_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_READ_BYTES), 5);

  bp_captured_log log;
  // From offset 8 only 11 - 8 = 3 of the 10 requested bytes exist. The short read succeeds with a
  // log line, and got tells how much of the buffer counts.
  ASSERT_EQ(bp_file_read_at(s_, log.log(), true, path.c_str(), 8, 10, 0, buffer, &got), nullptr);
  EXPECT_EQ(got, 3u);
  EXPECT_TRUE(log.has("File \"" + path + "\" is truncated."));
  // A missing file is no error for a positioned read either, unlike for the load further down,
  // which fails with 10007.
  ASSERT_EQ(bp_file_read_at(s_, log.log(), true, dir_.file("none").c_str(), 0, 10, 0, buffer, &got), nullptr);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(log.has("File \"" + dir_.file("none") + "\" is missing."));

  int exists = -1;
  ASSERT_EQ(bp_file_exists(s_, nullptr, true, path.c_str(), &exists), nullptr);
  EXPECT_EQ(exists, 1);
  std::vector<uint8_t> load(100);
  uint64_t size = 0;
  // Starts at 7 so that the 0 checked after the load must have been written by the call.
  int missing = 7;
  ASSERT_EQ(bp_file_load(s_, nullptr, 0, true, path.c_str(), load.size(), 0, &missing, load.data(), &size), nullptr);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(missing, 0);
  error_stack_t *e = bp_file_load(s_, nullptr, 0, true, dir_.file("none").c_str(), 100, 0, &missing,
                                  load.data(), &size);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(es_get_code(e), 10007);
  es_free(e);

  // A copy onto an existing file counts two opens and one delete.
  int64_t opens = stat(BP_STAT_OPEN_COUNT);
  std::string copy = dir_.file("copy");
  std::ofstream(copy) << "old";
  ASSERT_EQ(bp_file_copy(s_, nullptr, true, path.c_str(), copy.c_str()), nullptr);
  EXPECT_EQ(stat(BP_STAT_OPEN_COUNT), opens + 2);
  EXPECT_EQ(stat(BP_STAT_DELETE_COUNT), 1);
  ASSERT_EQ(bp_file_rename(s_, nullptr, true, copy.c_str(), dir_.file("renamed").c_str()), nullptr);
  // The copy has just been renamed away, so the source no longer exists. The failed attempt is
  // counted as well, which makes the rename count 2.
  e = bp_file_rename(s_, nullptr, false, copy.c_str(), dir_.file("again").c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 11);
  EXPECT_STREQ(es_message(e, es_count(e) - 1),
               ("Error renaming file from \"" + copy + "\" to \"" + dir_.file("again") + "\".").c_str());
  es_free(e);
  EXPECT_EQ(stat(BP_STAT_RENAME_COUNT), 2);
  ASSERT_EQ(bp_file_truncate(s_, nullptr, true, path.c_str(), 4), nullptr);
  EXPECT_EQ(stat(BP_STAT_TRUNCATE_COUNT), 1);
}

// Deferred folder syncs: root and what is below it are skipped (the sync
// wrapper counts an open when it syncs), a sibling sharing root's prefix and
// the folder holding root are not, and after the end every sync is done.
TEST_F(Wrap, DeferredFolderSyncs) {
  // The text "store2" begins with "store" without lying below it, so it catches a prefix
  // comparison that ignores the path separator.
  const std::string root = dir_.file("store"), sibling = dir_.file("store2");
  for (const std::string &d : {root, root + "/sub", sibling})
    ASSERT_EQ(bp_path_create(s_, nullptr, true, (d + "/").c_str(), FT_K_DIRECTORY, 0700), nullptr);
  struct sync_case {
    std::string path;
    bool parent;   // through bp_dir_sync_parent
    int deferred;  // syncs done while deferred: 0 or 1
  };
  // In the parent rows the folder above the path decides: the parent of root/sub is root, so its
  // sync is skipped, while the parent of root is the scratch directory, so it is synced.
  const sync_case cases[] = {
      {root, false, 0},          {root + "/", false, 0}, {root + "/sub/", false, 0}, {root + "/sub", true, 0},
      {root + "/sub/x", true, 0}, {sibling, false, 1},    {root, true, 1},
  };
  // The syncs one case does (0 or 1).
  auto syncs = [this](const sync_case &c) {
    // The counter also holds the opens of earlier cases, so only the difference belongs to this
    // one.
    const int64_t before = stat(BP_STAT_OPEN_COUNT);
    error_stack_t *e = c.parent ? bp_dir_sync_parent(s_, nullptr, true, c.path.c_str())
                                : bp_dir_sync(s_, nullptr, true, c.path.c_str());
    EXPECT_EQ(e, nullptr) << c.path;
    es_free(e);
    return stat(BP_STAT_OPEN_COUNT) - before;
  };
  // The begin call gets root with a trailing slash and the end call gets it without; both have to
  // mean the same folder.
  bp_dir_sync_defer_begin((root + "/").c_str());
  for (const sync_case &c : cases) EXPECT_EQ(syncs(c), c.deferred) << c.path << (c.parent ? " (its parent)" : "");
  bp_dir_sync_defer_end(root.c_str());
  for (const sync_case &c : cases) EXPECT_EQ(syncs(c), 1) << c.path << " after the end";
}

TEST_F(Wrap, PathsAndFileObjects) {
  std::string sub = dir_.file("sub");
  ASSERT_EQ(bp_path_create(s_, nullptr, true, sub.c_str(), FT_K_DIRECTORY, 0755), nullptr);
  error_stack_t *e = bp_path_create(s_, nullptr, true, sub.c_str(), FT_K_DIRECTORY, 0755);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 2);
  es_free(e);
  int exists = 0;
  ASSERT_EQ(bp_dir_exists(s_, nullptr, nullptr, sub.c_str(), &exists), nullptr);
  EXPECT_EQ(exists, 1);

  file_t *f = nullptr;
  std::string path = sub + "/lines";
  ASSERT_EQ(bp_file_create(s_, nullptr, true, path.c_str(), FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY, &f), nullptr);
  ASSERT_EQ(bp_file_write_line(s_, nullptr, true, f, "first"), nullptr);
  ASSERT_EQ(bp_file_write(s_, nullptr, true, f, "second\n", 7), nullptr);
  EXPECT_EQ(stat(BP_STAT_WRITE_COUNT), 2);
  // The line counts as 5 bytes: the newline that bp_file_write_line adds reaches the file, as the
  // read below shows, but not the statistic.
  EXPECT_EQ(stat(BP_STAT_WRITE_BYTES), 5 + 7);
  // The writes left the position at the end of the file, so without this seek the read would find
  // nothing.
  ASSERT_EQ(bp_file_seek(s_, nullptr, true, f, 0, SEEK_SET), nullptr);
  char buffer[32] = {};
  uint64_t got = 0;
  // Asks for 32 bytes where 13 exist; reaching the end early is a success, and got holds the real
  // length.
  ASSERT_EQ(bp_file_read(s_, nullptr, true, f, buffer, sizeof buffer, &got), nullptr);
  EXPECT_EQ(std::string(buffer, got), "first\nsecond\n");
  ASSERT_EQ(bp_file_close(f, nullptr, true), nullptr);
  // f still holds the address of the closed file, so the null check below shows that a failed
  // create clears it.
  e = bp_file_create(s_, nullptr, false, (sub + "/no/such").c_str(), FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY, &f);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(es_get_code(e), 11);
  EXPECT_STREQ(es_message(e, es_count(e) - 1), ("Error creating file \"" + sub + "/no/such\".").c_str());
  es_free(e);

  dirread_t *reader = nullptr;
  ASSERT_EQ(bp_dir_open(nullptr, true, (sub + "/").c_str(), &reader), nullptr);
  rope_t *name = rope_create_str(nullptr);
  bool end = false;
  uint8_t kind = 0;
  ASSERT_EQ(bp_dir_read_next(nullptr, true, reader, name, &end, &kind), nullptr);
  EXPECT_FALSE(end);
  EXPECT_STREQ(rope_str(name), "lines");
  rope_destroy(name);
  ASSERT_EQ(bp_dir_close(nullptr, true, reader), nullptr);
  ASSERT_EQ(bp_path_delete(s_, nullptr, true, path.c_str(), FT_K_FILE, false), nullptr);
  EXPECT_EQ(stat(BP_STAT_DELETE_COUNT), 1);
}

// The listing appends to what the caller holds; names that only start with
// dots are entries like any other.
TEST_F(Wrap, DirList) {
  // Stands for what the caller already had: it must survive a failed listing and stay first after
  // a successful one.
  const bp_dir_entry_t held{"held", FT_K_FILE};
  for (bool ours : {true, false}) {
    std::vector<bp_dir_entry_t> entries{held};
    error_stack_t *e = bp_dir_list(nullptr, ours, dir_.file("missing/").c_str(), &entries);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), ours ? 10007 : 11);
    es_free(e);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "held");
  }

  const std::string root = dir_.file("list") + "/";
  ASSERT_EQ(bp_path_create(nullptr, nullptr, true, root.c_str(), FT_K_DIRECTORY, 0755), nullptr);
  std::vector<bp_dir_entry_t> entries{held};
  // An empty directory adds nothing, so "." and ".." are left out, though "..x" must be listed
  // later.
  ASSERT_EQ(bp_dir_list(nullptr, true, root.c_str(), &entries), nullptr);
  ASSERT_EQ(entries.size(), 1u);

  std::set<std::pair<std::string, uint8_t>> want = {
      {"held", FT_K_FILE}, {"a", FT_K_FILE}, {".hidden", FT_K_FILE}, {"..x", FT_K_FILE}, {"d", FT_K_DIRECTORY}};
  for (const auto &w : want) {
    if (w.first == "held") continue;
    if (w.second == FT_K_DIRECTORY) {
      ASSERT_EQ(bp_path_create(nullptr, nullptr, true, (root + w.first).c_str(), FT_K_DIRECTORY, 0755), nullptr);
    } else {
      std::ofstream(root + w.first) << "x";
    }
  }
  ASSERT_EQ(bp_dir_list(nullptr, true, root.c_str(), &entries), nullptr);
  ASSERT_EQ(entries[0].name, "held");
  std::set<std::pair<std::string, uint8_t>> got;
  // Directory order is not fixed, so sets are compared. The size check that follows catches an
  // entry listed twice, which the set alone would hide.
  for (const bp_dir_entry_t &entry : entries) got.insert({entry.name, entry.kind});
  EXPECT_EQ(got.size(), entries.size());
  EXPECT_EQ(got, want);
}

TEST_F(Wrap, DiskBitmaps) {
  std::string path = dir_.file("bits");
  disk_bitmap_t *bitmap = nullptr;
  bool created = false, torn = false;
  ASSERT_EQ(bp_disk_bitmap_open(s_, nullptr, &bitmap, path.c_str(), 1024, false, false, &created, &torn), nullptr);
  EXPECT_TRUE(created);
  EXPECT_GT(stat(BP_STAT_OPEN_COUNT), 0);
  rs_bitmap_t *run = rs_bitmap_create(1024);
  // Sets bits 0, 3, 6 and so on up to 1023, 342 in all.
  for (uint64_t bit = 0; bit < 1024; bit += 3) rs_bitmap_set(run, bit);
  uint64_t result = 0;
  int64_t writes = stat(BP_STAT_WRITE_COUNT);
  ASSERT_EQ(bp_disk_bitmap_put(s_, nullptr, bitmap, run, 3, &result), nullptr);
  EXPECT_GT(stat(BP_STAT_WRITE_COUNT), writes);
  // Flushing and closing before the second open means the later get has to find the bits in the
  // file, not in the first object's memory.
  ASSERT_EQ(bp_disk_bitmap_flush(s_, nullptr, bitmap), nullptr);
  ASSERT_EQ(bp_disk_bitmap_close(s_, nullptr, bitmap), nullptr);
  ASSERT_EQ(bp_disk_bitmap_open(s_, nullptr, &bitmap, path.c_str(), 1024, false, false, &created, &torn), nullptr);
  EXPECT_FALSE(created);
  rs_bitmap_t *back = rs_bitmap_create(1024);
  ASSERT_EQ(bp_disk_bitmap_get(s_, nullptr, bitmap, back, 3, &result), nullptr);
  EXPECT_TRUE(rs_bitmap_equal(run, back));
  int64_t change = 0;
  ASSERT_EQ(bp_disk_bitmap_truncate(s_, nullptr, bitmap, 1, &change), nullptr);
  EXPECT_LT(change, 0);
  ASSERT_EQ(bp_disk_bitmap_sync(s_, nullptr, bitmap), nullptr);
  ASSERT_EQ(bp_disk_bitmap_close(s_, nullptr, bitmap), nullptr);
  EXPECT_EQ(bp_disk_bitmap_close(s_, nullptr, nullptr), nullptr);
  ASSERT_EQ(bp_disk_bitmap_delete(path.c_str()), nullptr);
  rs_bitmap_destroy(run);
  rs_bitmap_destroy(back);
  // bitmap still points to the object closed above, so the null check shows that a failed open
  // resets it; size starts at 7 further down for the same reason.
  error_stack_t *e = bp_disk_bitmap_open(s_, nullptr, &bitmap, (dir_.path() + "/no/such/bits").c_str(), 1024,
                                         false, false, &created, &torn);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(bitmap, nullptr);
  EXPECT_EQ(es_get_code(e), 10007);
  es_free(e);
  uint64_t size = 7;
  e = bp_disk_bitmap_create(s_, nullptr, (dir_.path() + "/no/such/bits").c_str(), &size);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(size, 0u);
  es_free(e);
}

TEST(BpWrapMemory, ErrorsNameTheObject) {
  void *block = nullptr;
  ASSERT_EQ(bp_malloc(nullptr, "cycle buffer", 64, &block), nullptr);
  ASSERT_NE(block, nullptr);
  mem_free(block);
  // Under a memory limit the request cannot be met.
  uint64_t limit = usebanks_get_limit();
  // Leaves 1 MiB above what is in use, so the 64 MiB request below has to fail.
  usebanks_set_limit(usebanks_in_use() + (1u << 20));
  error_stack_t *e = bp_malloc_aligned(nullptr, "index", 64u << 20, 4096, &block);
  // The limit is put back before the checks, because a failing ASSERT leaves the test at once and
  // would keep the limit in force for later tests.
  usebanks_set_limit(limit);
  ASSERT_NE(e, nullptr);
  // block held the address freed above, so null here must come from the failed call. The caller's
  // name for the object, "index", returns in the message.
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(es_get_code(e), 10008);
  EXPECT_STREQ(es_message(e, 0), "Internal reference #index.");
  es_free(e);
  array_t *array = nullptr;
  ASSERT_EQ(bp_array_create(nullptr, "pairs", 8, 0, &array), nullptr);
  EXPECT_EQ(array_count(array), 0u);
  array_free(array);
  hash_thread_object_t *hasher = nullptr;
  ASSERT_EQ(bp_hash_thread_create(&hasher, nullptr, 9), nullptr);  // md5
  // The digest is there only once finish has filled it in, so the bytes are checked after that
  // call.
  hash_thread_submit(hasher, "abc", 3);
  uint8_t md5[16];
  hash_thread_finish(hasher, md5);
  hash_thread_free(hasher);
  EXPECT_EQ(md5[0], 0x90);  // MD5("abc") = 900150983cd24fb0...
  EXPECT_EQ(md5[15], 0x72);
  mutex_t *mutex = nullptr;
  // The name is a format with its arguments: "%d" and 1 give "Work queue mutex 1".
  ASSERT_EQ(bp_mutex_create(nullptr, &mutex, 33, "Work queue mutex %d", 1), nullptr);
  ASSERT_NE(mutex, nullptr);
  rs_mutex_destroy(mutex);
}

}  // namespace
