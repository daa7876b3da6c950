// The disk-array wrappers over the library's arrays: under a fault plan
// that fails writes and syncs (ENOSPC, ENOMEM, EIO) or reads (a bad patch),
// every wrapper answers 10014, 10009 or 10007 with the storage texts first
// and its call-site reference last, with or without statistics; the I/O is
// counted also when a call fails part-way; the growth reported equals what
// the files grew on disk; and the files' life (create, exists, open,
// locate, cut, rename, delete) through the wrappers.
#include "vuridodid/lib/engine/disk/bp_disk_array.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/store/rs_buffered_disk_array.h"
#include "lib_quillon_c/store/rs_disk_array.h"
#include "lib_quillon_c/store/rs_disk_array_buffer.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Initialising this constant starts the library while the program's globals are set up, so no test
// has to make the call itself.
const bool kStarted = bp_test_start_library();
const uint32_t kBlock = 512;

using bytes = std::vector<uint8_t>;

// The product i * 7 alone would repeat in every block, because 512 * 7 is 3584, a multiple of 256.
// Adding i / kBlock makes neighbouring blocks differ: with seed 1, block 0 starts with 1 and block
// 1 with 3586 mod 256, which is 2. Without that term, blocks written to or read from the wrong
// place would still compare equal.
bytes pattern(uint64_t blocks, uint8_t seed) {
  bytes b(blocks * kBlock);
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(seed + i * 7 + i / kBlock);
  return b;
}

// The stack must be non-null and hold at least one message, since the index is the count less one.
std::string last_text(error_stack_t *e) { return es_message(e, es_count(e) - 1); }

// Total bytes of the array's files on disk.
uint64_t disk_bytes(const std::string &name, uint32_t files) {
  uint64_t total = 0;
  for (uint32_t n = 0; n < files; n++) {
    // The path depends on the number of files as well as on n, so files must be the count the
    // array was opened with. The rope belongs to this loop and is destroyed in each round.
    rope_t *path = rs_disk_array_file_path(name.c_str(), ".dat", files, n);
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(rope_str(path), ec);
    // A file that does not exist yet counts as zero bytes. On an error file_size returns the
    // largest value of its type, so adding it unchecked would spoil the total.
    if (!ec) total += size;
    rope_destroy(path);
  }
  return total;
}

// An array of files files (runs of one block) under dir, holding blocks
// blocks of pattern(blocks, 1).
class array {
 public:
  // With blocks 0 the array stays empty and nothing is written. The checks here are EXPECT and not
  // ASSERT because ASSERT returns from the function, which a constructor does not allow; after a
  // failed open the test therefore goes on.
  array(const std::string &name, uint32_t files, uint64_t blocks, uint64_t growth = 0) : name_(name), files_(files) {
    rs_thread_package_init();
    bool created = false;
    error_stack_t *e = bp_disk_array_open(nullptr, nullptr, name.c_str(), ".dat", files, 1, kBlock, growth, false,
                                          &da_, &created);
    EXPECT_EQ(e, nullptr);
    es_free(e);
    int64_t grown = 0;
    bytes data = pattern(blocks, 1);
    if (blocks > 0) {
      EXPECT_EQ(bp_disk_array_write_blocks(nullptr, nullptr, da_, 0, blocks, data.data(), &grown), nullptr);
    }
  }
  // The object owns the array that get() lends out. A buffered array made over it is destroyed by
  // the test before this runs. An error from the close is freed without being checked.
  ~array() { es_free(bp_disk_array_close(nullptr, nullptr, da_)); }
  disk_array_t *get() const { return da_; }
  // The sizes are asked from the file system at each call, so the difference of two calls is what
  // the files grew in between.
  uint64_t on_disk() const { return disk_bytes(name_, files_); }
  std::string file_of(uint64_t block) const {
    uint64_t offset = 0;
    rope_t *path = bp_disk_array_block_location(da_, block, &offset);
    // The text is copied before the rope that holds it is destroyed.
    std::string p = rope_str(path);
    rope_destroy(path);
    return p;
  }

 private:
  std::string name_;
  uint32_t files_;
  disk_array_t *da_ = nullptr;
};

// One wrapper call on an array of 4 blocks (the buffered ones through a
// buffered array over it).
struct call {
  const char *name;
  fault_target target;  // FAULT_AT_WRITE or FAULT_AT_SYNC; reads: a bad patch
  // Selects the bad patch in the fault plan and limits the row to the EIO case.
  bool reads;
  // A null here also skips the check that at least two messages are present, so such a row is
  // checked for its code alone.
  const char *reference;  // null: none appended
  // The statistics pointer may be null. Each row uses one of the two arrays and ignores the other,
  // and the sync rows ignore the statistics too.
  std::function<error_stack_t *(bp_statistics_t *, disk_array_t *, buffered_disk_array_t *)> run;
};

std::vector<call> calls() {
  // Both buffers are static because the lambdas use them without a capture and run after calls()
  // has returned. Eight blocks are more than any row transfers; the largest takes four.
  static bytes out(8 * kBlock);
  static const bytes in = pattern(8, 9);
  return {
      {"write_blocks", FAULT_AT_WRITE, false, "Internal reference #164B8B93.",
       [](bp_statistics_t *s, disk_array_t *da, buffered_disk_array_t *) {
         int64_t grown = 0;
         // Blocks 2 to 5 of an array that holds 0 to 3, so the call both overwrites two blocks and
         // adds two.
         return bp_disk_array_write_blocks(s, nullptr, da, 2, 4, in.data(), &grown);
       }},
      {"write_block", FAULT_AT_WRITE, false, "Internal reference #675DC012.",
       [](bp_statistics_t *s, disk_array_t *da, buffered_disk_array_t *) {
         return bp_disk_array_write_block(s, nullptr, da, 1, 100, in.data(), 50);
       }},
      {"zero_blocks", FAULT_AT_WRITE, false, "Internal reference #F516478D.",
       [](bp_statistics_t *s, disk_array_t *da, buffered_disk_array_t *) {
         return bp_disk_array_zero_blocks(s, nullptr, da, 1, 2, false);
       }},
      {"buffered write", FAULT_AT_WRITE, false, "Internal reference #DE1AFA2D.",
       [](bp_statistics_t *s, disk_array_t *, buffered_disk_array_t *bda) {
         int64_t grown = 0;
         // Blocks 3 and 4: the last one present and one past the end.
         return bp_buffered_disk_array_write(s, nullptr, bda, 0, 3, 2, in.data(), &grown);
       }},
      {"buffered write_list", FAULT_AT_WRITE, false, "Internal reference #6791813E.",
       [](bp_statistics_t *s, disk_array_t *, buffered_disk_array_t *bda) {
         int64_t grown = 0;
         // Each run is a pointer and its number of blocks. The second starts one block into the
         // buffer, so the two together hold three consecutive blocks of the pattern.
         buffered_disk_array_run_t runs[] = {{in.data(), 1}, {in.data() + kBlock, 2}};
         return bp_buffered_disk_array_write_list(s, nullptr, bda, 0, 1, runs, 2, &grown);
       }},
      {"sync", FAULT_AT_SYNC, false, nullptr,
       [](bp_statistics_t *, disk_array_t *da, buffered_disk_array_t *) { return bp_disk_array_sync(nullptr, da); }},
      {"buffered sync", FAULT_AT_SYNC, false, "Internal reference #45A5A1DC.",
       [](bp_statistics_t *, disk_array_t *, buffered_disk_array_t *bda) {
         return bp_buffered_disk_array_sync(nullptr, bda);
       }},
      {"read_blocks", FAULT_AT_WRITE, true, "Internal reference #B3A41DE0.",
       [](bp_statistics_t *s, disk_array_t *da, buffered_disk_array_t *) {
         uint8_t short_flag = 0;
         uint64_t got = 0;
         // Reads all four blocks, the same range that the test marks as bad.
         return bp_disk_array_read_blocks(s, nullptr, da, 0, 4, &short_flag, out.data(), &got);
       }},
      {"read_block", FAULT_AT_WRITE, true, "Internal reference #495C349B.",
       [](bp_statistics_t *s, disk_array_t *da, buffered_disk_array_t *) {
         uint8_t short_flag = 0;
         return bp_disk_array_read_block(s, nullptr, da, 2, 10, &short_flag, out.data(), 100);
       }},
      {"read_buffer", FAULT_AT_WRITE, true, "Internal reference #146F590E.",
       [](bp_statistics_t *s, disk_array_t *da, buffered_disk_array_t *) {
         disk_array_buffer_t *buffer = rs_disk_array_buffer_create(da, 0, 4, 512, 0);
         uint8_t short_flag = 0;
         // The result is kept so that the buffer can be destroyed on the failing path too before
         // the error is handed back.
         error_stack_t *e = bp_disk_array_read_buffer(s, nullptr, da, buffer, &short_flag);
         rs_disk_array_buffer_destroy(buffer);
         return e;
       }},
      {"buffered read", FAULT_AT_WRITE, true, "Internal reference #34B6FCA8.",
       [](bp_statistics_t *s, disk_array_t *, buffered_disk_array_t *bda) {
         uint8_t short_flag = 0;
         return bp_buffered_disk_array_read(s, nullptr, bda, 0, 0, 4, &short_flag, out.data());
       }},
  };
}

// Every combination starts from a new array. The seven writing and syncing rows run with three
// errors, the four reading rows with one, and each of these with and without statistics: (7 * 3 +
// 4) * 2 is 50 rounds.
TEST(BpDiskArray, FailuresMapToEngineCodesWithTheCallSiteLast) {
  bp_scratch_dir dir;
  struct errno_case {
    int error;
    int32_t code;
  };
  const errno_case errors[] = {{ENOSPC, 10014}, {ENOMEM, 10009}, {EIO, 10007}};
  for (const call &c : calls()) {
    for (const errno_case &x : errors) {
      if (c.reads && x.error != EIO) continue;  // a bad patch reads as EIO
      for (bool with_statistics : {true, false}) {
        std::string what = std::string(c.name) + ", errno " + std::to_string(x.error) +
                           (with_statistics ? "" : ", no statistics");
        std::string name = dir.file("a");
        // The previous round's file has to go, or the open would find it, possibly longer than
        // four blocks. In the first round there is nothing to remove, which is no error.
        std::filesystem::remove(name + ".dat");
        array a(name, 1, 4);
        buffered_disk_array_t *bda = nullptr;
        ASSERT_EQ(bp_buffered_disk_array_create(nullptr, a.get(), 2, kBlock, &bda), nullptr);
        bp_statistics_t *s = nullptr;
        if (with_statistics) bp_statistics_create(&s);
        fault_plan plan;
        plan.mode = FAULT_FAIL;
        plan.target = c.target;
        // The first matching event fails. The four blocks written by the array's constructor do
        // not count, since the faults are not yet in place then.
        plan.n = 1;
        plan.error = x.error;
        if (c.reads) {
          plan.bad_file = a.file_of(0);
          plan.bad_offset = 0;
          // The array has a single file, so these 2048 bytes cover all four blocks and every
          // reading row meets the patch, whichever block it starts at.
          plan.bad_length = 4 * kBlock;
        }
        error_stack_t *e;
        {
          // The faults last only for this inner scope, so that the clean-up below runs without
          // them; e is declared outside to outlive it.
          fault_files faults(plan);
          e = c.run(s, a.get(), bda);
        }
        ASSERT_NE(e, nullptr) << what;
        EXPECT_EQ(es_get_code(e), x.code) << what;
        if (c.reference != nullptr) {
          EXPECT_EQ(last_text(e), c.reference) << what;
          EXPECT_GE(es_count(e), 2u) << what << ": the storage texts come first";
        }
        es_free(e);
        // Must come before the end of the round, where the array underneath is closed.
        bp_buffered_disk_array_destroy(bda);
        if (s != nullptr) bp_statistics_destroy(s);
      }
    }
  }
}

// Every call's I/O is counted, a call that fails part-way included: over two
// files, the first block's write lands and the second fails.
TEST(BpDiskArray, StatisticsCountTheIoOfFailedCallsToo) {
  bp_scratch_dir dir;
  // Two files with runs of one block: neighbouring blocks lie in different files and cannot be
  // joined into one write.
  array a(dir.file("b"), 2, 0);
  bp_statistics_t *s = nullptr;
  bp_statistics_create(&s);
  bytes data = pattern(4, 3);
  int64_t grown = 0;
  ASSERT_EQ(bp_disk_array_write_blocks(s, nullptr, a.get(), 0, 4, data.data(), &grown), nullptr);
  EXPECT_EQ(bp_statistics_get(s, BP_STAT_WRITE_BYTES), 4 * kBlock);
  // Only a lower bound, one write for each file; how the blocks within a file are grouped into
  // writes is left open.
  EXPECT_GE(bp_statistics_get(s, BP_STAT_WRITE_COUNT), 2);
  bytes back(4 * kBlock);
  uint8_t short_flag = 0;
  uint64_t got = 0;
  ASSERT_EQ(bp_disk_array_read_blocks(s, nullptr, a.get(), 0, 4, &short_flag, back.data(), &got), nullptr);
  EXPECT_EQ(back, data);
  // The amount read is reported in bytes, not in blocks.
  EXPECT_EQ(got, 4u * kBlock);
  EXPECT_EQ(bp_statistics_get(s, BP_STAT_READ_BYTES), 4 * kBlock);

  // The counters add up over calls, so the failing call is measured against their values just
  // before it.
  int64_t writes = bp_statistics_get(s, BP_STAT_WRITE_COUNT);
  int64_t written = bp_statistics_get(s, BP_STAT_WRITE_BYTES);
  fault_plan plan;
  plan.mode = FAULT_FAIL;
  // The call below writes blocks 4 and 5, one to each file, so the second write is the one for
  // block 5.
  plan.n = 2;
  plan.error = ENOSPC;
  error_stack_t *e;
  {
    fault_files faults(plan);
    e = bp_disk_array_write_blocks(s, nullptr, a.get(), 4, 2, data.data(), &grown);
    // Shows that the error came from the plan; it has to be asked while the faults object still
    // exists.
    EXPECT_TRUE(faults.fired());
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10014);
  es_free(e);
  // The failed write adds neither to the count nor to the bytes: 2048 bytes before the call become
  // 2560, the one block that landed.
  EXPECT_EQ(bp_statistics_get(s, BP_STAT_WRITE_COUNT), writes + 1);
  EXPECT_EQ(bp_statistics_get(s, BP_STAT_WRITE_BYTES), written + kBlock);
  bp_statistics_destroy(s);
}

// The growth a write reports is what the files grew, with and without
// growth increments, plain and buffered; a rewrite grows nothing.
TEST(BpDiskArray, ReportedGrowthIsWhatTheFilesGrew) {
  bp_scratch_dir dir;
  for (uint64_t growth : {uint64_t{0}, uint64_t{8}}) {
    for (uint32_t files : {1u, 3u}) {
      // A name for each combination, so that every array starts with no files and the first write
      // has to grow them.
      std::string name = dir.file("g" + std::to_string(growth) + "_" + std::to_string(files));
      array a(name, files, 0, growth);
      bytes data = pattern(5, 4);
      // The repeated 0 rewrites the same five blocks. Starting at 3 overlaps two blocks and adds
      // three, and starting at 20 leaves a gap of blocks 8 to 19 behind the earlier writes.
      for (uint64_t first : {uint64_t{0}, uint64_t{0}, uint64_t{3}, uint64_t{20}}) {
        uint64_t before = a.on_disk();
        // Set to -1, which no growing or unchanged file can match, so a call that leaves the value
        // unset is noticed.
        int64_t grown = -1;
        ASSERT_EQ(bp_disk_array_write_blocks(nullptr, nullptr, a.get(), first, 5, data.data(), &grown), nullptr);
        EXPECT_EQ(grown, static_cast<int64_t>(a.on_disk() - before))
            << "growth " << growth << ", " << files << " files, first " << first;
      }
      if (files != 1) continue;
      buffered_disk_array_t *bda = nullptr;
      ASSERT_EQ(bp_buffered_disk_array_create(nullptr, a.get(), 0, kBlock, &bda), nullptr);
      uint64_t before = a.on_disk();
      int64_t grown = -1;
      // Blocks 40 to 42 lie well past the last plain write, which ended at block 24, so this write
      // has to grow the file over a gap.
      ASSERT_EQ(bp_buffered_disk_array_write(nullptr, nullptr, bda, 0, 40, 3, data.data(), &grown), nullptr);
      EXPECT_EQ(grown, static_cast<int64_t>(a.on_disk() - before)) << "buffered, growth " << growth;
      bp_buffered_disk_array_destroy(bda);
    }
  }
}

TEST(BpDiskArray, FilesThroughTheirLife) {
  bp_scratch_dir dir;
  std::string name = dir.file("life"), moved = dir.file("moved");
  // The flags start at the opposite of what is expected, here and for created below, so that the
  // answer must come from the call.
  bool exists = true;
  ASSERT_EQ(bp_disk_array_exists(nullptr, nullptr, name.c_str(), ".dat", 2, &exists), nullptr);
  EXPECT_FALSE(exists);
  uint64_t created_bytes = 0;
  ASSERT_EQ(bp_disk_array_create_files(nullptr, nullptr, name.c_str(), ".dat", 2, 1, kBlock, 0, &created_bytes), nullptr);
  ASSERT_EQ(bp_disk_array_exists(nullptr, nullptr, name.c_str(), ".dat", 2, &exists), nullptr);
  EXPECT_TRUE(exists);
  {
    disk_array_t *da = nullptr;
    bool created = true;
    ASSERT_EQ(bp_disk_array_open(nullptr, nullptr, name.c_str(), ".dat", 2, 1, kBlock, 0, false, &da, &created), nullptr);
    // The files were made by the create call above, so the open has to find them and not report
    // them as new.
    EXPECT_FALSE(created);
    bytes data = pattern(6, 5);
    int64_t grown = 0;
    ASSERT_EQ(bp_disk_array_write_blocks(nullptr, nullptr, da, 0, 6, data.data(), &grown), nullptr);
    EXPECT_EQ(bp_disk_array_block_count(da), 6u);
    EXPECT_EQ(bp_disk_array_byte_size(da), 6u * kBlock);
    EXPECT_GE(bp_disk_array_capacity(da), 6u);
    EXPECT_EQ(std::string(bp_disk_array_name(da)), name);
    // Each block is where its location says, read straight from the file.
    for (uint64_t b = 0; b < 6; b++) {
      uint64_t offset = 0;
      rope_t *path = bp_disk_array_block_location(da, b, &offset);
      // A separate stream reads the file while the array is still open, so a block that was held
      // back in memory would show up as a difference.
      std::ifstream f(rope_str(path), std::ios::binary);
      rope_destroy(path);
      bytes on_disk(kBlock);
      f.seekg(static_cast<std::streamoff>(offset));
      f.read(reinterpret_cast<char *>(on_disk.data()), kBlock);
      EXPECT_EQ(on_disk, bytes(data.begin() + b * kBlock, data.begin() + (b + 1) * kBlock)) << b;
    }
    uint64_t removed = 0;
    ASSERT_EQ(bp_disk_array_set_block_count(nullptr, nullptr, da, 3, &removed), nullptr);
    // The number of blocks cut off, 6 less 3; the next check is for the number left.
    EXPECT_EQ(removed, 3u);
    EXPECT_EQ(bp_disk_array_block_count(da), 3u);
    // The array is closed before its files are renamed and deleted below, which work by name and
    // need no open array.
    ASSERT_EQ(bp_disk_array_close(nullptr, nullptr, da), nullptr);
  }
  ASSERT_EQ(bp_disk_array_rename(nullptr, name.c_str(), moved.c_str(), ".dat", 2), nullptr);
  ASSERT_EQ(bp_disk_array_exists(nullptr, nullptr, moved.c_str(), ".dat", 2, &exists), nullptr);
  EXPECT_TRUE(exists);
  ASSERT_EQ(bp_disk_array_delete(nullptr, nullptr, moved.c_str(), ".dat", 2), nullptr);
  ASSERT_EQ(bp_disk_array_exists(nullptr, nullptr, moved.c_str(), ".dat", 2, &exists), nullptr);
  EXPECT_FALSE(exists);
  // Closing a null array is allowed and gives no error.
  EXPECT_EQ(bp_disk_array_close(nullptr, nullptr, nullptr), nullptr);
}

// An open that cannot make its files fails as the engine's I/O code and
// leaves no array behind.
TEST(BpDiskArray, AFailedOpenLeavesNothing) {
  bp_scratch_dir dir;
  std::string blocker = dir.file("file");
  // An ordinary file stands where the path below needs a directory, so the array's files cannot be
  // created under it.
  bp_write_bytes(blocker, bytes(3, 0));
  // A non-null mark that is never followed: finding null afterwards proves that the failing open
  // cleared the pointer itself.
  disk_array_t *da = reinterpret_cast<disk_array_t *>(1);
  bool created = true;
  error_stack_t *e = bp_disk_array_open(nullptr, nullptr, (blocker + "/under").c_str(), ".dat", 2, 1, kBlock, 0,
                                        false, &da, &created);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10007);
  es_free(e);
  EXPECT_EQ(da, nullptr);
  EXPECT_FALSE(created);
}

TEST(BpDiskArray, BufferedArrayRoundTrip) {
  bp_scratch_dir dir;
  array a(dir.file("buffered"), 1, 0);
  buffered_disk_array_t *bda = nullptr;
  ASSERT_EQ(bp_buffered_disk_array_create(nullptr, a.get(), 4, kBlock, &bda), nullptr);
  static const uint8_t pad[] = {0xFE};
  bp_buffered_disk_array_set_padding(bda, pad, 1);
  bytes data = pattern(5, 6);
  // Two runs of 2 and 3 blocks taken from one buffer, the second starting at byte 1024, so the
  // result can be compared with data as a whole.
  buffered_disk_array_run_t runs[] = {{data.data(), 2}, {data.data() + 2 * kBlock, 3}};
  int64_t grown = 0;
  ASSERT_EQ(bp_buffered_disk_array_write_list(nullptr, nullptr, bda, RS_BDA_WRITE_PAD, 0, runs, 2, &grown), nullptr);
  // The array was opened without a growth increment, so the file grows by exactly the five blocks,
  // 2560 bytes.
  EXPECT_EQ(grown, 5 * kBlock);
  bytes back(5 * kBlock);
  uint8_t short_flag = 0;
  ASSERT_EQ(bp_buffered_disk_array_read(nullptr, nullptr, bda, RS_BDA_READ_HOLD, 0, 5, &short_flag, back.data()), nullptr);
  EXPECT_EQ(back, data);
  // Asked before the buffer is dropped below, while the read has just used it.
  EXPECT_GT(bp_buffered_disk_array_memory_size(bda), 0u);
  EXPECT_EQ(bp_buffered_disk_array_capacity(bda), bp_disk_array_capacity(a.get()));
  bp_buffered_disk_array_drop_buffer(bda);
  // A sync must still succeed once the buffer has been dropped.
  ASSERT_EQ(bp_buffered_disk_array_sync(nullptr, bda), nullptr);
  bp_buffered_disk_array_destroy(bda);
}

}  // namespace
