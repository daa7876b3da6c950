// The cluster body tree: where numbers live (a table of fan-outs and
// depths), what the open scan finds, bodies written, replaced and read back
// (ranges past the end, a ".tmp" standing in for a missing ".dat"), reserved
// files as stat(2) sees them, a vanished directory recreated, the null
// pool that touches no file, and directory syncs that hold up no write yet
// leave no name owed when the sync of what is pending returns.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

namespace fs = std::filesystem;

namespace {

// Each test opens a tree on its own scratch directory, drives it through the write and read
// helpers or direct calls, and compares the result with the files, the statistics counters and the
// log text. open_tree publishes the world's log in g_log, and the helpers hand that log to the
// tree, so they belong between open_tree and close_tree. Bodies come from pattern, so an expected
// body can be rebuilt from its number and length alone. Tests that need another layout or pool
// change the settings before the open. The last test also swaps the file call table, and puts the
// real one back before it checks.
const bool kStarted = bp_test_start_library();
log_t *g_log = nullptr;  // the running test's log

// Clears the directory before use as well as after, so files left by a run that died cannot reach
// the open scan. The tests declare it ahead of the cluster_world, so it is destroyed after it and
// the directory outlives the world.
class scratch {
 public:
  explicit scratch(const std::string &name) : path(cluster_test_scratch(name)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~scratch() { fs::remove_all(path); }
  std::string path;
};

// g_log is borrowed from w, so w must outlive the tree. The expectation turns a failed open into
// its error text.
bp_cluster_body_tree_t *open_tree(cluster_world &w, const std::string &dir) {
  bp_cluster_body_tree_t *t = nullptr;
  g_log = w.log.log();
  error_stack_t *e = bp_cluster_body_tree_open(&t, w.log.log(), w.statistics, dir.c_str(), w.settings);
  EXPECT_EQ(e, nullptr) << (e ? es_text(e, ES_LAYOUT_LINE) : "");
  return t;
}

void close_tree(bp_cluster_body_tree_t *t) {
  EXPECT_EQ(bp_cluster_body_tree_close(t, nullptr, true), nullptr);
  g_log = nullptr;
}

// A byte depends only on the number and its offset, so a longer pattern of one number starts with
// the shorter one. i * 7 alone repeats every 256 bytes and would make all 512-byte blocks alike; i
// >> 9 adds one per block, so a block from the wrong place shows. For number 3, byte 0 is 93 and
// byte 512 is 94.
std::vector<uint8_t> pattern(uint32_t number, uint64_t length) {
  std::vector<uint8_t> v(length);
  for (uint64_t i = 0; i < length; i++) v[i] = static_cast<uint8_t>(number * 31 + i * 7 + (i >> 9));
  return v;
}

bp_cluster_body_t *body_of(const std::vector<uint8_t> &bytes) {
  bp_cluster_body_t *b = bp_cluster_body_create();
  EXPECT_EQ(bp_cluster_body_resize_copy(b, nullptr, "test", bytes.data(), bytes.size()), nullptr);
  return b;
}

// Prepares the number first and skips the write if that fails; the body is destroyed either way
// and the error goes to the caller. delta is the change in disk use that the caller works out:
// 8192 for a new body of that size, 3000 - 8192 when 3000 bytes replace it.
error_stack_t *write(bp_cluster_body_tree_t *t, uint32_t number, const std::vector<uint8_t> &bytes,
                     bool temporary, int64_t delta = 0) {
  bp_cluster_body_t *b = body_of(bytes);
  error_stack_t *e = bp_cluster_body_tree_prepare(t, g_log, number);
  if (e == nullptr) e = bp_cluster_body_tree_write(t, g_log, number, b, temporary, &delta);
  bp_cluster_body_destroy(b);
  return e;
}

// Copies the bytes out because the buffer belongs to the body destroyed here. A body of length 0
// gives an empty vector, which is how the tests see a missing file.
std::vector<uint8_t> read(bp_cluster_body_tree_t *t, uint32_t number) {
  bp_cluster_body_t *b = bp_cluster_body_create();
  error_stack_t *e = bp_cluster_body_tree_read(t, g_log, number, b);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  const uint8_t *p = bp_cluster_body_get_buffer(b);
  std::vector<uint8_t> out(p, p + bp_cluster_body_get_length(b));
  bp_cluster_body_destroy(b);
  return out;
}

// Cuts the base and the slash after it from the path; with an empty base the full path comes back.
std::string relative(bp_cluster_body_tree_t *t, const std::string &base, uint32_t number, bool temporary) {
  rope_t *r = rope_create_str("");
  bp_cluster_body_tree_file_path(t, number, temporary, r);
  std::string p = bp_take_text(r);
  return base.empty() ? p : p.substr(base.size() + 1);
}

TEST(BpClusterBodyTree, PathsFollowTheDigitsOfTheNumber) {
  // Number n has index n - 1, split into digits of base furcation: the highest digits name the
  // directories and the lowest names the file. With 256 and 4, number 257 has index 256 = 1 * 256
  // + 0, hence 01_0001 and 0000. The largest number has index 0xFFFFFFFE, hence 255, 255, 255 and
  // 254.
  struct row {
    uint32_t furcation, depth, number;
    bool temporary;
    const char *path;
  } rows[] = {
      {256, 4, 1, false, "cluster_bodies/03_0000/02_0000/01_0000/0000.dat"},
      {256, 4, 256, false, "cluster_bodies/03_0000/02_0000/01_0000/0255.dat"},
      {256, 4, 257, false, "cluster_bodies/03_0000/02_0000/01_0001/0000.dat"},
      {256, 4, 65537, false, "cluster_bodies/03_0000/02_0001/01_0000/0000.dat"},
      {256, 4, 0xFFFFFFFFu, true, "cluster_bodies/03_0255/02_0255/01_0255/0254.tmp"},
      {256, 1, 7, false, "cluster_bodies/0006.dat"},
      {10, 2, 11, false, "cluster_bodies/01_0001/0000.dat"},
      {20000, 2, 20000, false, "cluster_bodies/01_0000/19999.da"},
  };
  scratch dir("paths");
  // The rows can share one directory because only paths are asked for and no body is written.
  for (const row &r : rows) {
    cluster_world w;
    w.set(BP_SETTING_CLUSTER_TREE_FURCATION, r.furcation);
    w.set(BP_SETTING_CLUSTER_TREE_DEPTH, r.depth);
    bp_cluster_body_tree_t *t = open_tree(w, dir.path);
    EXPECT_EQ(relative(t, dir.path, r.number, r.temporary), r.path) << r.furcation << "/" << r.depth << " #" << r.number;
    close_tree(t);
  }
}

TEST(BpClusterBodyTree, OpenFindsTheHighestBodyAndSkipsForeignFiles) {
  scratch dir("scan");
  cluster_world w;
  w.set(BP_SETTING_CLUSTER_TREE_FURCATION, 16);
  w.set(BP_SETTING_CLUSTER_TREE_DEPTH, 3);
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  EXPECT_EQ(bp_cluster_body_tree_get_prepared(t), 0u);
  // With fan-out 16, number 40 has index 39 = 2 * 16 + 7, so these four bodies spread over three
  // leaf directories below 02_0000.
  for (uint32_t n : {1u, 2u, 17u, 40u}) ASSERT_EQ(write(t, n, pattern(n, 1024), false), nullptr);
  close_tree(t);

  t = open_tree(w, dir.path);
  EXPECT_EQ(bp_cluster_body_tree_get_prepared(t), 40u);
  close_tree(t);

  // A higher leaf holding only foreign files gives way to the next lower;
  // a ".tmp" alone counts as a body.
  const std::string bodies = dir.path + "/cluster_bodies";
  // This leaf would hold numbers 305 to 320, all above 40, so a scan for the highest body has to
  // look here and then fall back.
  fs::create_directories(bodies + "/02_0001/01_0003");
  bp_write_bytes(bodies + "/02_0001/01_0003/notes.txt", {1, 2});
  // The name has the right form, but 99 is no index in a leaf of 16, so it must not count as a
  // body.
  bp_write_bytes(bodies + "/02_0001/01_0003/0099.dat", {1});
  bp_write_bytes(bodies + "/stray", {1});
  t = open_tree(w, dir.path);
  EXPECT_EQ(bp_cluster_body_tree_get_prepared(t), 40u);
  EXPECT_TRUE(w.log.has("Found foreign file \"" + bodies + "/02_0001/01_0003/notes.txt\" in repository. Ignored."));
  EXPECT_TRUE(w.log.has("/stray\" in repository. Ignored."));
  close_tree(t);
  bp_write_bytes(bodies + "/02_0001/01_0003/0004.tmp", {1});
  t = open_tree(w, dir.path);
  // The index is 1 * 256 + 3 * 16 + 4 = 308, and numbers start at 1, so the body is 309.
  EXPECT_EQ(bp_cluster_body_tree_get_prepared(t), 256u + 3 * 16 + 5);
  close_tree(t);
}

TEST(BpClusterBodyTree, BodiesWriteReplaceAndReadBack) {
  scratch dir("rw");
  cluster_world w;
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  const std::vector<uint8_t> a = pattern(3, 8192), b = pattern(4, 3000);
  ASSERT_EQ(write(t, 3, a, false, 8192), nullptr);
  EXPECT_EQ(read(t, 3), a);
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_DISK), 8192);
  // A shorter replacement, through ".tmp": no tail of the old body stays.
  ASSERT_EQ(write(t, 3, b, true, 3000 - 8192), nullptr);
  EXPECT_EQ(read(t, 3), b);
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_DISK), 3000);
  // The empty base makes this the full path of the ".tmp", which must be gone once the replacement
  // is in place.
  EXPECT_FALSE(fs::exists(relative(t, "", 3, true)));
  // A shorter body in place is cut to its length.
  ASSERT_EQ(write(t, 3, pattern(5, 512), false, 512 - 3000), nullptr);
  EXPECT_EQ(read(t, 3), pattern(5, 512));

  // Ranges: whole blocks, and past the end filled with 0xFE.
  std::vector<uint8_t> range(1024, 0);
  uint64_t got = 0;
  ASSERT_EQ(write(t, 9, a, false), nullptr);
  void *aligned = nullptr;
  ASSERT_EQ(posix_memalign(&aligned, 512, 1024), 0);
  // 7680 is one 512-byte block before the end of the 8192 bytes: got counts only the 512 bytes
  // that exist, while the other 512 of the buffer still get the filler.
  ASSERT_EQ(bp_cluster_body_tree_read_range(t, nullptr, 9, 7680, 1024, aligned, &got), nullptr);
  EXPECT_EQ(got, 512u);
  std::vector<uint8_t> want(a.begin() + 7680, a.end());
  want.resize(1024, 0xFE);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(aligned), static_cast<uint8_t *>(aligned) + 1024), want);
  // Neither the offset nor the length falls on a block boundary here, and the buffer is ordinary
  // vector memory.
  ASSERT_EQ(bp_cluster_body_tree_read_range(t, nullptr, 9, 100, 17, range.data(), &got), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(range.begin(), range.begin() + 17), std::vector<uint8_t>(a.begin() + 100, a.begin() + 117));
  free(aligned);

  // A missing ".dat" with its ".tmp": the read renames it and returns it.
  const std::string dat = bp_take_text(bp_cluster_body_tree_path_text(t, 9));
  // Drops the four characters of ".dat" to build the ".tmp" name beside it.
  fs::rename(dat, dat.substr(0, dat.size() - 4) + ".tmp");
  EXPECT_EQ(read(t, 9), a);
  EXPECT_TRUE(fs::exists(dat));
  EXPECT_TRUE(w.log.has("is missing. Checking temporary cluster."));
  // Neither: an empty body, no error.
  fs::remove(dat);
  EXPECT_TRUE(read(t, 9).empty());
  EXPECT_TRUE(w.log.has("Cluster file \"" + dat + "\" is missing."));
  // Missing targets of truncate and delete_temp are no error.
  EXPECT_EQ(bp_cluster_body_tree_truncate(t, g_log, 9, 0, 0, 0), nullptr);
  EXPECT_EQ(bp_cluster_body_tree_delete_temp(t, nullptr, 9), nullptr);
  EXPECT_TRUE(w.log.has("Cluster body 9 not found for truncation. Ignored."));
  close_tree(t);
}

// A rewrite in place of a body this open wrote goes from the last block
// the two bodies share; anything else writes the whole body.
TEST(BpClusterBodyTree, RewritesInPlaceWriteOnlyWhereTheBodyChanged) {
  scratch dir("tail");
  cluster_world w;
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  const std::vector<uint8_t> old_bytes = pattern(7, 8192);
  // The first 8192 bytes equal old_bytes, so this is the old body with 4096 bytes added.
  std::vector<uint8_t> grown = pattern(7, 12288);
  std::vector<uint8_t> changed = grown;
  // One flipped bit in the first 512-byte block leaves no shared block ahead of it, so the rewrite
  // has to start at 0.
  changed[100] ^= 1;
  // The steps depend on their order, since each count rests on what the step before left known.
  // Growing from 8192 starts at the old last block, 8192 - 512 = 7680, and writes 12288 - 7680 =
  // 4608 bytes. Repeating that body starts at 12288 - 512 = 11776 and writes 512. A truncate or a
  // write through ".tmp" drops that knowledge, so the next write in place is a whole one.
  struct step {
    const char *what;
    std::function<void()> before;
    const std::vector<uint8_t> *body;
    bool temporary;
    uint64_t written;  // bytes the write puts on disk
  } steps[] = {
      {"first write of the open, making the file", [] {}, &old_bytes, false, 8192},
      {"grown: from the old body's last block", [] {}, &grown, false, 12288 - 7680},
      {"same body again: its last block only", [] {}, &grown, false, 512},
      {"a byte changed near the start", [] {}, &changed, false, 12288},
      {"after a truncate", [&] { EXPECT_EQ(bp_cluster_body_tree_truncate(t, g_log, 7, 12288, 12288, 0), nullptr); },
       &changed, false, 12288},
      {"through a .tmp", [] {}, &grown, true, 12288},
      {"after a .tmp write", [] {}, &grown, false, 12288},
      {"shorter than what was kept", [] {}, &old_bytes, false, 8192},
  };
  // Holds the length of the previous body, so that each write gets the right change in disk use.
  int64_t on_disk = 0;
  for (const step &s : steps) {
    s.before();
    // The counter runs on over all steps, so only the difference across one write tells its size.
    const int64_t before = bp_statistics_get(w.statistics, BP_STAT_WRITE_BYTES);
    const int64_t size = static_cast<int64_t>(s.body->size());
    ASSERT_EQ(write(t, 7, *s.body, s.temporary, size - on_disk), nullptr) << s.what;
    on_disk = size;
    EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_WRITE_BYTES) - before, static_cast<int64_t>(s.written))
        << s.what;
    EXPECT_EQ(read(t, 7), *s.body) << s.what;
  }
  close_tree(t);
  // A new open knows nothing of what the last one wrote.
  t = open_tree(w, dir.path);
  const int64_t before = bp_statistics_get(w.statistics, BP_STAT_WRITE_BYTES);
  // The file holds the 8192 bytes of old_bytes, a prefix of this body. Within one open that cost
  // 4608 bytes; here all 12288 are written.
  ASSERT_EQ(write(t, 7, grown, false), nullptr);
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_WRITE_BYTES) - before, 12288);
  EXPECT_EQ(read(t, 7), grown);
  close_tree(t);
}

TEST(BpClusterBodyTree, AVanishedDirectoryIsRecreatedForTheWrite) {
  scratch dir("vanish");
  cluster_world w;
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  ASSERT_EQ(bp_cluster_body_tree_prepare(t, nullptr, 257), nullptr);
  // Index 256 is the first of the second leaf, so only the directory of the body about to be
  // written is taken away, behind the tree's back.
  fs::remove_all(dir.path + "/cluster_bodies/03_0000/02_0000/01_0001");
  ASSERT_EQ(write(t, 257, pattern(257, 4096), false), nullptr);
  EXPECT_EQ(read(t, 257), pattern(257, 4096));
  // The bytes alone would not tell whether the tree noticed the loss; the message does.
  EXPECT_TRUE(w.log.has("Internal reference #50FF6D26. Recreating..."));
  close_tree(t);
}

TEST(BpClusterBodyTree, ReservedFilesShowInAllocatedBlocks) {
  scratch dir("prealloc");
  cluster_world w;
  w.set(BP_SETTING_CLUSTER_ALLOCATE_LOW_THRESHOLD, 4);
  w.set(BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 8);
  w.set(BP_SETTING_CLUSTER_BODY_SIZE, 1 << 20);
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  const uint64_t size = bp_cluster_body_tree_preallocation_size(t);
  ASSERT_EQ(size, 1u << 20);
  // 250..260 cross a leaf directory: two bulk calls.
  const int64_t bulks = bp_statistics_get(w.statistics, BP_STAT_BULK_ALLOC_COUNT);
  // Numbers 250 to 256 fill the end of the first leaf and 257 to 260 begin the second, 7 + 4 = 11
  // files.
  ASSERT_EQ(bp_cluster_body_tree_preallocate(t, nullptr, 250, 11, size), nullptr);
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_BULK_ALLOC_COUNT) - bulks, 2);
  EXPECT_EQ(bp_cluster_body_tree_get_prepared(t), 260u);
  struct stat st;
  const std::string p = bp_take_text(bp_cluster_body_tree_path_text(t, 251));
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The length stays 0,
  // so only this field shows the reservation.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, size) << "stat shows no reserved blocks";
  bool present = true;
  // The flag decides whether an empty reserved file counts as present: with false only a written
  // body does, with true the reservation is enough.
  ASSERT_EQ(bp_cluster_body_tree_body_present(t, nullptr, 251, false, &present), nullptr);
  EXPECT_FALSE(present);
  ASSERT_EQ(bp_cluster_body_tree_body_present(t, nullptr, 251, true, &present), nullptr);
  EXPECT_TRUE(present);
  // The caller owns the returned set and frees it, here and after the removals.
  array_t *set = bp_cluster_body_tree_get_preallocated(t);
  EXPECT_EQ(array_count(set), 11u);
  array_free(set);

  // A written body leaves the set; the reserved space is kept until unallocate.
  ASSERT_EQ(write(t, 251, pattern(251, 4096), false), nullptr);
  ASSERT_EQ(bp_cluster_body_tree_body_present(t, nullptr, 251, false, &present), nullptr);
  EXPECT_TRUE(present);
  ASSERT_EQ(bp_cluster_body_tree_unallocate(t, nullptr, 251), nullptr);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Giving back the reservation must cut only the space past the 4096 written bytes, which the
  // read below confirms.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, size);
  EXPECT_EQ(read(t, 251), pattern(251, 4096));
  // Removing: an empty one goes, one with data stays.
  ASSERT_EQ(bp_cluster_body_tree_remove_preallocated(t, g_log, 252), nullptr);
  EXPECT_FALSE(fs::exists(bp_take_text(bp_cluster_body_tree_path_text(t, 252))));
  ASSERT_EQ(bp_cluster_body_tree_remove_preallocated(t, g_log, 251), nullptr);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(w.log.has("is unexpectedly not empty."));
  set = bp_cluster_body_tree_get_preallocated(t);
  // Of the 11 reserved, 251 left when it was written and 252 when it was removed.
  EXPECT_EQ(array_count(set), 9u);
  array_free(set);
  close_tree(t);
}

TEST(BpClusterBodyTree, DirectIoWhereTheFileSystemTakesIt) {
  scratch dir("direct");
  cluster_world w;
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  // Asks about the same directory the tree uses, so the test holds whether or not the file system
  // takes direct I/O.
  const bool probe = file_direct_supported((dir.path + "/cluster_bodies").c_str());
  EXPECT_EQ(bp_cluster_body_tree_direct(t), probe);
  EXPECT_TRUE(w.log.has(probe ? ": direct I/O." : "refuses direct I/O"));
  ASSERT_EQ(write(t, 1, pattern(1, 8192), false), nullptr);
  EXPECT_EQ(read(t, 1), pattern(1, 8192));
  // Ranges of a whole number of sectors from anywhere, as a compaction's
  // runs of blocklets are: read, not refused for the alignment.
  const std::vector<uint8_t> all = pattern(1, 8192);
  void *aligned = nullptr;
  ASSERT_EQ(posix_memalign(&aligned, 4096, 4096), 0);
  // into shifts the buffer off its 4096-byte alignment, so the rows cover an odd file offset, odd
  // buffers and a row with both aligned. The last range ends exactly at 8192, so every row must
  // get its full length.
  const struct {
    uint64_t offset, length, into;
  } ranges[] = {{100, 1024, 0}, {512, 1024, 1}, {4096, 2048, 0}, {7168, 1024, 7}};
  for (const auto &r : ranges) {
    uint8_t *buffer = static_cast<uint8_t *>(aligned) + r.into;
    uint64_t got = 0;
    ASSERT_EQ(bp_cluster_body_tree_read_range(t, nullptr, 1, r.offset, r.length, buffer, &got), nullptr) << r.offset;
    EXPECT_EQ(got, r.length);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + r.length),
              std::vector<uint8_t>(all.begin() + r.offset, all.begin() + r.offset + r.length))
        << r.offset;
  }
  free(aligned);
  close_tree(t);
}

// A forensic copy: the original file goes to the quarantine, a copy of its
// bytes takes its place.
TEST(BpClusterBodyTree, PreserveMovesTheOriginalAndLeavesACopy) {
  scratch dir("preserve");
  cluster_world w;
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  ASSERT_EQ(write(t, 3, pattern(3, 8192), false), nullptr);
  const std::string dat = bp_take_text(bp_cluster_body_tree_path_text(t, 3));
  struct stat before;
  ASSERT_EQ(stat(dat.c_str(), &before), 0);
  quarantine_t *q = nullptr;
  ASSERT_EQ(rs_quarantine_manager_create(nullptr, (dir.path + "/quarantine").c_str(), 1 << 20, &q), nullptr);
  quarantine_event_t *event = nullptr;
  ASSERT_EQ(rs_quarantine_open(q, nullptr, "body", &event), nullptr);
  ASSERT_EQ(bp_cluster_body_tree_preserve(t, event, g_log, 3), nullptr);
  uint64_t bytes = 0;
  // Closing the event yields its byte count, so it comes before the manager is destroyed.
  ASSERT_EQ(rs_quarantine_close(event, nullptr, &bytes), nullptr);
  rs_quarantine_manager_destroy(q);
  EXPECT_GE(bytes, 8192u);  // the data and its description
  struct stat after;
  ASSERT_EQ(stat(dat.c_str(), &after), 0);
  // Another inode under the same name shows that the file itself was replaced, not just left in
  // place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(read(t, 3), pattern(3, 8192));
  bool found = false;
  // Searches all levels and matches part of the name, so the test does not depend on how the
  // quarantine arranges its directories.
  for (const auto &e : fs::recursive_directory_iterator(dir.path + "/quarantine"))
    found |= e.path().string().find("preserve.dat") != std::string::npos &&
             bp_read_bytes(e.path().string()) == pattern(3, 8192);
  EXPECT_TRUE(found);
  close_tree(t);
}

TEST(BpClusterBodyTree, NullPoolTouchesNoFile) {
  scratch dir("null");
  cluster_world w;
  w.set(BP_SETTING_POOL_TYPE, 1);
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  ASSERT_EQ(write(t, 1, pattern(1, 4096), false, 4096), nullptr);
  EXPECT_FALSE(fs::exists(bp_take_text(bp_cluster_body_tree_path_text(t, 1))));
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_DISK), 4096);
  // With no file to ask, the read gives a body of the full preallocation size, not the 4096 bytes
  // written.
  EXPECT_EQ(read(t, 1).size(), bp_cluster_body_tree_preallocation_size(t));
  // The statistics are still kept without files: the -4096 takes back what the write added.
  EXPECT_EQ(bp_cluster_body_tree_truncate(t, nullptr, 1, 0, 0, -4096), nullptr);
  EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_DISK), 0);
  close_tree(t);
}

// Directory syncs, slowed down, as points on one clock shared with the
// test's own steps.
struct dir_syncs {
  // Every ++ gives a distinct value, so two points from different threads can be ordered by
  // comparing them.
  static std::atomic<uint64_t> clock;
  static std::atomic<int> running;
  // Guards done, which syncing threads append to.
  static std::mutex mutex;
  static std::vector<std::pair<uint64_t, uint64_t>> done;  // start, end
  static const file_syscalls_t *real;
  static int fdatasync(int fd) {
    struct stat st;
    // Syncs of ordinary files pass straight through, neither slowed nor recorded.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return real->fdatasync(fd);
    const uint64_t start = ++clock;
    // Raised after the start point is taken, so whoever sees running above 0 knows that start is
    // already on the clock.
    running++;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int r = real->fdatasync(fd);
    running--;
    std::lock_guard<std::mutex> lock(mutex);
    done.emplace_back(start, ++clock);
    return r;
  }
};
std::atomic<uint64_t> dir_syncs::clock{0};
std::atomic<int> dir_syncs::running{0};
std::mutex dir_syncs::mutex;
std::vector<std::pair<uint64_t, uint64_t>> dir_syncs::done;
const file_syscalls_t *dir_syncs::real = nullptr;

// Body 1 makes a name; while its directory syncs for one caller, body 2
// makes another there and a second caller syncs what is pending. The write
// goes on during the sync, and the second caller returns only after a sync
// that began once body 2's name was made.
TEST(BpClusterBodyTree, DirectorySyncsHoldUpNoWriteAndCoverEveryNameOwed) {
  scratch dir("dirsync");
  cluster_world w;
  bp_cluster_body_tree_t *t = open_tree(w, dir.path);
  ASSERT_EQ(bp_cluster_body_tree_prepare(t, g_log, 2), nullptr);
  // Settles what the prepare left pending, so the syncs recorded later belong to the names of the
  // two bodies.
  ASSERT_EQ(bp_cluster_body_tree_sync_pending(t, g_log), nullptr);
  dir_syncs::real = file_syscalls();
  // A copy of the real table with one entry changed. It is a local, so the real table must be back
  // before the test returns.
  file_syscalls_t table = *dir_syncs::real;
  table.fdatasync = dir_syncs::fdatasync;
  file_set_syscalls(&table);
  ASSERT_EQ(write(t, 1, pattern(1, 4096), false), nullptr);
  std::thread first([&] { EXPECT_EQ(bp_cluster_body_tree_sync_pending(t, g_log), nullptr); });
  while (dir_syncs::running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Runs while the first caller is inside its slowed directory sync.
  ASSERT_EQ(write(t, 2, pattern(2, 4096), false), nullptr);
  // Taken after the write returned, so a sync with a later start began when body 2's name already
  // existed.
  const uint64_t written = ++dir_syncs::clock;
  ASSERT_EQ(bp_cluster_body_tree_sync_pending(t, g_log), nullptr);
  const uint64_t returned = ++dir_syncs::clock;
  // The first caller may still be in its sync; it must finish before the real table returns and
  // done is read.
  first.join();
  file_set_syscalls(dir_syncs::real);
  std::lock_guard<std::mutex> lock(dir_syncs::mutex);
  ASSERT_FALSE(dir_syncs::done.empty());
  // The first recorded sync must end after body 2 was written. One good order is start 1, written
  // 2, end 3, second sync 4 to 5, returned 6.
  EXPECT_GT(dir_syncs::done.front().second, written) << "body 2 waited for the sync of body 1's name";
  bool covered = false;
  // A sync already running when the name was made does not count: it must start after written and
  // end before returned, as 4 to 5 does between 2 and 6.
  for (const auto &s : dir_syncs::done) covered = covered || (s.first > written && s.second < returned);
  EXPECT_TRUE(covered) << "returned before a sync that took in body 2's name";
  close_tree(t);
}

}  // namespace
