// Disk array buffers and the buffered disk array: segment layout and fixups
// at alignment 512, padded rewrites that keep the blocks behind them,
// appends that fill their head from the saved tail without reading the
// disk, held reads served from memory and kept current by writes, and
// random buffered writes and reads (padding on and off, held reads, direct
// I/O where the directory allows it) against one flat model file; a padded
// writer stopped at every write reopens as a dense prefix; the split of
// buffer I/O reports inconsistent I/O bits.
#include "lib_quillon_c/store/rs_buffered_disk_array.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

using bytes = std::vector<unsigned char>;

// The assertion's own text, without the place it was raised.
template <class F> std::string assertion(F f) {
  std::string text = files_assertion_text(f);
  // When the text has no newline, find gives npos and substr keeps all of it.
  return text.substr(0, text.find('\n'));
}

// One array layout, filled by position in the tests, so the field order matters. Blocks go to the
// files in runs: with three files and run 2, file 0 holds blocks 0, 1, 6 and 7, and file 1 holds
// 2, 3, 8 and 9.
struct Config {
  uint32_t files;
  uint64_t run;
  uint32_t block;
  // Unit in bytes to which buffers are widened; 0 leaves segments at their blocks. open_array
  // ignores it and Buffered hands it to wrap.
  uint32_t fixup;
  bool direct;
};

// EXPECT does not stop the test, so a failed open reports its error texts and may still return
// null. The caller closes the array.
disk_array_t *open_array(const std::string &name, const Config &c) {
  rs_thread_package_init();
  disk_array_t *da = nullptr;
  bool changed = false;
  error_stack_t *es = rs_disk_array_open(&da, name.c_str(), "", c.files, 0, c.run, c.block, 0,
                                         c.direct, nullptr, &changed);
  EXPECT_EQ(es, nullptr) << store_texts(es);
  return da;
}

// The result works on da without taking it over: the caller destroys the buffered array first and
// then closes da itself.
buffered_disk_array_t *wrap(disk_array_t *da, uint32_t held, uint32_t fixup) {
  buffered_disk_array_t *bda = nullptr;
  error_stack_t *es = rs_buffered_disk_array_create(nullptr, da, held, fixup, &bda);
  EXPECT_EQ(es, nullptr) << store_texts(es);
  return bda;
}

bytes block_of(unsigned char v, uint32_t bs) { return bytes(bs, v); }

// Whether files in dir accept O_DIRECT (tmpfs and overlayfs refuse it).
bool direct_allowed(const std::string &dir) {
  std::string probe = dir + "/direct-probe";
  int fd = open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
  if (fd >= 0) close(fd);
  // The name is removed on failure too, since an open with O_CREAT can create the file and then
  // refuse O_DIRECT.
  unlink(probe.c_str());
  return fd >= 0;
}

TEST(DiskArrayBuffer, SegmentOfOneBlockWidenedToTheUnit) {
  store_temp_dir dir;
  disk_array_t *da = open_array(dir.file("one"), Config{1, 1, 64, 512, false});
  // Block 3 of 64 bytes covers bytes 192 to 255, and the 512-byte unit around it is 0 to 511. Head
  // and tail are thus the block's start and end, counted from the start of the widened segment.
  disk_array_buffer_t *b = rs_disk_array_buffer_create(da, 3, 1, 4096, 512);
  disk_array_segment_t &s = b->segments[0];
  EXPECT_EQ(s.file_offset, 0u);
  EXPECT_EQ(s.head, 192u);
  EXPECT_EQ(s.tail, 256u);
  EXPECT_EQ(s.length, 512u);
  unsigned char *memory = nullptr;
  uint64_t offset = 0, length = 0;
  // Before the fixups are filled, the I/O range is the block alone.
  rs_disk_array_buffer_segment(b, 0, &memory, &offset, &length);
  EXPECT_EQ(offset, 192u);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(memory, rs_disk_array_buffer_block(b, 3));
  bytes saved(512, 7);
  // The 200 saved bytes cover the 192-byte head, so the I/O range now starts at 0 and runs to 256.
  // No padding is given, so the bytes from 256 to 511 stay out of it.
  rs_disk_array_buffer_fill_fixups(b, 0, 0, saved.data(), 200, nullptr, 0);
  rs_disk_array_buffer_segment(b, 0, &memory, &offset, &length);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(memory[0], 7);
  EXPECT_TRUE(rs_disk_array_buffer_holds(b, 3));
  EXPECT_FALSE(rs_disk_array_buffer_holds(b, 4));
  EXPECT_EQ(assertion([&] { rs_disk_array_buffer_block(b, 4); }),
            "Block number must be within the buffer.");
  EXPECT_EQ(assertion([&] { rs_disk_array_buffer_segment(b, 1, &memory, &offset, &length); }),
            "File number is out of bounds.");
  // A padding pointer with length 0 is refused, while the null pointer with length 0 above means
  // no padding.
  EXPECT_EQ(assertion([&] { rs_disk_array_buffer_fill_fixups(b, 0, 0, nullptr, 0, saved.data(), 0); }),
            "Sequence length must be non-zero if using padding.");
  EXPECT_GE(rs_disk_array_buffer_memory_size(b), 512u);
  rs_disk_array_buffer_destroy(b);
  STORE_OK(rs_disk_array_close(da, nullptr, nullptr));
}

// A buffer whose I/O bits disagree with its segments is misuse the split of
// buffer I/O reports, on the one-file path and on the queued one.  The bad
// bit is file 0's, so no job is queued before the report.
TEST(DiskArrayBuffer, SplitOfBufferIoAssertsOnInconsistentBits) {
  store_temp_dir dir;
  disk_array_t *da = open_array(dir.file("split"), Config{3, 1, 64, 0, false});
  bytes data(192, 1);
  // With run 1 this puts one block at the start of each of the three files.
  STORE_OK(rs_disk_array_write_blocks(da, nullptr, 0, 3, data.data()));
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "one file");
    // Block 1 lies in file 1, block 2 in file 2; file 0 has no segment.
    disk_array_buffer_t *b = rs_disk_array_buffer_create(da, 1, queued ? 2 : 1, 4096, 0);
    // This is the buffer's own bitmap, so the edits below change which files the read and the
    // write take on.
    bitmap_t *bits = rs_disk_array_buffer_io_bitmap(b);
    // Without bit 1, bit 0 set below is the single one left, which gives the one-file path. The
    // queued case keeps bits 1 and 2 and adds bit 0.
    if (!queued) bitmap_clear(bits, 1);
    bitmap_put(bits, 0);
    uint8_t flag = 0;
    // es_free is there for the error a call would return if it came back without asserting.
    EXPECT_EQ(assertion([&] { es_free(rs_disk_array_read_buffer(da, nullptr, b, &flag)); }), "Length is 0.");
    EXPECT_EQ(assertion([&] { es_free(rs_disk_array_write_buffer(da, nullptr, b)); }), "Length is 0.");
    // Bit 0 is still wrong here, yet the count is what gets reported: two bits against three files
    // are noticed before any length is looked at.
    bitmap_resize(bits, 2);
    EXPECT_EQ(assertion([&] { es_free(rs_disk_array_write_buffer(da, nullptr, b)); }),
              "Bit count is not same as file count.");
    // Back to one bit per file before the buffer is destroyed.
    bitmap_resize(bits, 3);
    rs_disk_array_buffer_destroy(b);
  }
  STORE_OK(rs_disk_array_close(da, nullptr, nullptr));
}

// Blocks 0-9 over three files, run 2: each file's blocks form one segment.
TEST(DiskArrayBuffer, SegmentsPerFileAndReadsPastTheLogicalLength) {
  store_temp_dir dir;
  Config c{3, 2, 64, 0, false};
  disk_array_t *da = open_array(dir.file("three"), c);
  bytes data;
  for (int i = 0; i < 5; i++) {
    bytes b = block_of(static_cast<unsigned char>(i + 1), 64);
    data.insert(data.end(), b.begin(), b.end());
  }
  // Only blocks 0 to 4 are written, so the buffer for blocks 1 to 9 runs five blocks past the
  // logical length.
  STORE_OK(rs_disk_array_write_blocks(da, nullptr, 0, 5, data.data()));
  disk_array_buffer_t *b = rs_disk_array_buffer_create_for_read(da, 1, 9, 512, 0);
  // Block 1 is the second block of file 0, hence offset 64. Blocks 6 and 7 follow it directly in
  // that file, so the three form one range.
  EXPECT_EQ(b->segments[0].file_offset, 64u);
  EXPECT_EQ(b->segments[0].length, 3u * 64);  // blocks 1, 6, 7
  EXPECT_EQ(b->segments[1].length, 4u * 64);  // 2, 3, 8, 9
  EXPECT_EQ(b->segments[2].length, 2u * 64);  // 4, 5
  EXPECT_EQ(bitmap_count(rs_disk_array_buffer_io_bitmap(b)), 3u);
  // Blocks 6 and 7 lie in this segment and past the end. The fill makes sure that their zeros come
  // from the read and were not there before.
  memset(b->segments[0].memory, 0xee, b->segments[0].length);
  uint8_t flag = 0;
  STORE_OK(rs_disk_array_read_buffer(da, nullptr, b, &flag));
  EXPECT_EQ(flag, 0);
  for (uint64_t block = 1; block < 10; block++) {
    // Written block n holds the byte n + 1, so it cannot pass for the zeros expected from block 5
    // on.
    bytes want = block < 5 ? block_of(static_cast<unsigned char>(block + 1), 64) : bytes(64, 0);
    bytes got(rs_disk_array_buffer_block(b, block), rs_disk_array_buffer_block(b, block) + 64);
    EXPECT_EQ(got, want) << "block " << block;
  }
  rs_disk_array_buffer_destroy(b);
  STORE_OK(rs_disk_array_close(da, nullptr, nullptr));
}

// Owns a disk array and the buffered array on top of it, and can close and reopen both on the same
// files, which is how the tests get rid of state kept only in memory.
class Buffered {
 public:
  Buffered(const std::string &name, Config c, uint32_t held)
      : name_(name), c_(c), held_(held) {
    da_ = open_array(name, c);
    bda_ = wrap(da_, held, c.fixup);
  }
  ~Buffered() { close(); }
  // The buffered array goes first because it still refers to the disk array. Both pointers are
  // cleared, so the destructor may run after an explicit close.
  void close() {
    if (bda_ != nullptr) rs_buffered_disk_array_destroy(bda_);
    if (da_ != nullptr) {
      EXPECT_EQ(store_texts(rs_disk_array_close(da_, nullptr, nullptr)), "");
    }
    bda_ = nullptr;
    da_ = nullptr;
  }
  // Saved tails, held blocks and the padding sequence do not survive this; a caller that pads must
  // set the sequence again.
  void reopen() {
    close();
    da_ = open_array(name_, c_);
    bda_ = wrap(da_, held_, c_.fixup);
  }
  buffered_disk_array_t *get() const { return bda_; }
  disk_array_t *array() const { return da_; }
  std::string path(uint32_t n) const {
    rope_t *p = rs_disk_array_file_path(name_.c_str(), "", c_.files, n);
    // The string copies the rope's text before the rope is destroyed.
    std::string s = rope_str(p);
    rope_destroy(p);
    return s;
  }

 private:
  std::string name_;
  Config c_;
  uint32_t held_;
  disk_array_t *da_ = nullptr;
  buffered_disk_array_t *bda_ = nullptr;
};

// A padded rewrite of block 3 in a unit that holds blocks 0-7: the tail
// fixup lies over blocks 4-7, which must keep their bytes.
TEST(BufferedDiskArray, PaddedRewriteKeepsTheBlocksBehindIt) {
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "saved tail lost by a reopen" : "saved tail in memory");
    store_temp_dir dir;
    Buffered a(dir.file("pad"), Config{1, 1, 64, 512, false}, 0);
    bytes pad = {0xde, 0xad};
    rs_buffered_disk_array_set_padding(a.get(), pad.data(), 2);
    bytes first;
    for (int i = 0; i < 8; i++) {
      bytes b = block_of(static_cast<unsigned char>(i + 1), 64);
      first.insert(first.end(), b.begin(), b.end());
    }
    // Eight blocks of 64 bytes fill exactly one 512-byte unit.
    STORE_OK(rs_buffered_disk_array_write(a.get(), nullptr, 0, 0, 8, first.data()));
    if (reopen) {
      a.reopen();
      rs_buffered_disk_array_set_padding(a.get(), pad.data(), 2);
    }
    bytes three = block_of(0x33, 64);
    // The new block covers bytes 192 to 255. Blocks 0 to 2 make up its head and blocks 4 to 7 the
    // tail, and after a reopen neither is in memory.
    STORE_OK(rs_buffered_disk_array_write(a.get(), nullptr, RS_BDA_WRITE_PAD, 3, 1, three.data()));
    bytes want = first;
    std::copy(three.begin(), three.end(), want.begin() + 192);
    // Comparing the whole file also checks its size: still 512 bytes.
    EXPECT_EQ(store_read_file(a.path(0)), want);
    EXPECT_EQ(rs_disk_array_block_count(a.array()), 8u);
    // Appending with padding never writes padding past the end.
    bytes nine = block_of(0x99, 64);
    STORE_OK(rs_buffered_disk_array_write(a.get(), nullptr, RS_BDA_WRITE_PAD, 8, 1, nine.data()));
    want.insert(want.end(), nine.begin(), nine.end());
    // Block 8 starts a new unit at byte 512, and the file ends at 576, not at the unit's end of
    // 1024.
    EXPECT_EQ(store_read_file(a.path(0)), want);
  }
}

// Appends of one block at a time never read the disk: each head comes from
// the saved tail, and each write rewrites its unit from the start.
TEST(BufferedDiskArray, AppendsFillHeadsFromTheSavedTail) {
  store_temp_dir dir;
  Buffered a(dir.file("append"), Config{1, 1, 64, 512, false}, 0);
  // Each write gets these counters, so a disk read made to fill a head would show up in them.
  io_stat_t stats;
  iostat_init(&stats);
  bytes want;
  for (int i = 0; i < 20; i++) {
    bytes b = block_of(static_cast<unsigned char>(i + 1), 64);
    STORE_OK(rs_buffered_disk_array_write(a.get(), &stats, 0, i, 1, b.data()));
    want.insert(want.end(), b.begin(), b.end());
    // Block 11, for example, is the fourth of the unit at 512: the saved tail has offset 512 and
    // length 4 * 64 = 256. At block 7 the unit is full and the saved length is 512.
    if (i % 8 != 0) {
      EXPECT_EQ(a.get()->saved_tails[0].offset, uint64_t(i) / 8 * 512);
      EXPECT_EQ(a.get()->saved_tails[0].length, uint32_t(i % 8 + 1) * 64);
    }
  }
  EXPECT_EQ(stats.reads, 0u);
  EXPECT_EQ(stats.read_bytes, 0u);
  EXPECT_EQ(store_read_file(a.path(0)), want);
  EXPECT_EQ(rs_disk_array_block_count(a.array()), 20u);
}

// Padded appends, stopped at every write: the reopened array is a dense
// prefix of the appended blocks (or zero blocks), never padding, and keeps
// every append that finished.  One file: its writes are all this thread's,
// in order, as the fault layer needs.
TEST(BufferedDiskArray, PaddedWriterStoppedAtEveryWriteKeepsFinishedBlocks) {
  const Config c{1, 1, 64, 512, false};
  // Values run from 1 to 200, so a pattern block is never zero and never matches the padding bytes
  // 0xee and 0xdd, which are above 200.
  auto pattern = [](uint64_t b) { return block_of(static_cast<unsigned char>(b % 200 + 1), 64); };
  auto scenario = [&](const std::string &name, std::vector<uint64_t> *ends) {
    // The name and the pointer are captured by value because this callable outlives the call that
    // makes it; the rest is captured by reference and lives in the test body.
    return [&, name, ends]() -> int {
      Buffered a(name, c, 0);
      bytes pad = {0xee, 0xdd};
      rs_buffered_disk_array_set_padding(a.get(), pad.data(), 2);
      uint64_t next = 0;
      for (int op = 0; op < 9; op++) {
        // The sizes are 1, 2, 3, 1, 9, 3, 1, 2, 3, which is 25 blocks in all. The fifth append, 9
        // blocks or 576 bytes, is larger than a unit and so must cross a boundary.
        uint32_t n = op % 3 + 1 + (op == 4 ? 7 : 0);
        bytes data;
        for (uint32_t i = 0; i < n; i++) {
          bytes p = pattern(next + i);
          data.insert(data.end(), p.begin(), p.end());
        }
        if (rs_buffered_disk_array_write(a.get(), nullptr, 0, next, n, data.data()) != nullptr) return 3;
        next += n;
        // Noted only after the write has returned without error, so ends lists finished appends:
        // 1, 3, 6, 7, 16 and so on.
        if (ends != nullptr) ends->push_back(next);
      }
      return 0;
    };
  };
  store_temp_dir counting_dir;
  std::vector<uint64_t> ends;
  // An undisturbed run in its own directory records the ends. The stopped runs pass null and leave
  // that list alone.
  ASSERT_EQ(scenario(counting_dir.file("plain"), &ends)(), 0);
  auto make = [&](const std::string &name) { return scenario(name, nullptr); };
  store_stop_at_every_write(make, [&](const std::string &name) {
    disk_array_t *da = open_array(name, c);
    ASSERT_NE(da, nullptr);
    uint64_t after = rs_disk_array_block_count(da);
    bytes back(after * 64);
    uint64_t got_bytes = 0;
    uint8_t flag = 0;
    if (after != 0) {
      STORE_OK(rs_disk_array_read_blocks(da, nullptr, 0, after, &flag, back.data(), &got_bytes));
    }
    // Closed before the block checks, because a failing ASSERT returns from this lambda at once.
    STORE_OK(rs_disk_array_close(da, nullptr, nullptr));
    uint64_t kept = 0;
    for (uint64_t b = 0; b < after; b++) {
      bytes got(back.begin() + b * 64, back.begin() + (b + 1) * 64);
      ASSERT_TRUE(got == pattern(b) || got == bytes(64, 0)) << "block " << b;
      // Counts the leading blocks that hold their pattern. A zero block ends the count for good,
      // since kept then stays behind b.
      if (kept == b && got == pattern(b)) kept++;
    }
    uint64_t finished = 0;
    for (uint64_t e : ends)
      if (e <= kept) finished = e;
    EXPECT_GE(after, finished);
  });
}

TEST(BufferedDiskArray, HeldReadsServeFromMemoryAndFollowWrites) {
  store_temp_dir dir;
  Buffered a(dir.file("held"), Config{2, 1, 64, 512, false}, 8);
  bytes all;
  for (int i = 0; i < 32; i++) {
    bytes b = block_of(static_cast<unsigned char>(i + 1), 64);
    all.insert(all.end(), b.begin(), b.end());
  }
  // Each of the two files gets 16 blocks, or 1024 bytes.
  STORE_OK(rs_buffered_disk_array_write(a.get(), nullptr, 0, 0, 32, all.data()));
  io_stat_t stats;
  iostat_init(&stats);
  bytes out(64);
  uint8_t flag = 1;
  // Asks for one block but loads the whole held range, blocks 0 to 7; the loop below relies on
  // that.
  STORE_OK(rs_buffered_disk_array_read(a.get(), &stats, RS_BDA_READ_HOLD, 0, 1, &flag, out.data()));
  uint64_t reads = stats.reads;
  EXPECT_GT(reads, 0u);
  for (uint64_t b = 1; b < 8; b++) {
    // Set to 1 so that the 0 checked below must have been stored by this read.
    flag = 1;
    STORE_OK(rs_buffered_disk_array_read(a.get(), &stats, RS_BDA_READ_HOLD, b, 1, &flag, out.data()));
    EXPECT_EQ(out, block_of(static_cast<unsigned char>(b + 1), 64));
    EXPECT_EQ(flag, 0);
  }
  EXPECT_EQ(stats.reads, reads);
  // A write into the held range is seen by the next held read.
  bytes fresh = block_of(0xf0, 64);
  // No counters are passed here, so reads the write may need for its own head cannot disturb the
  // comparison below.
  STORE_OK(rs_buffered_disk_array_write(a.get(), nullptr, 0, 5, 1, fresh.data()));
  STORE_OK(rs_buffered_disk_array_read(a.get(), &stats, RS_BDA_READ_HOLD, 5, 1, &flag, out.data()));
  EXPECT_EQ(out, fresh);
  EXPECT_EQ(stats.reads, reads);
  // A read running past the held range serves the held part and holds the rest.
  bytes three(3 * 64);
  // Blocks 6 and 7 come from the held range; block 8 is outside it and makes blocks 8 to 15 the
  // new one.
  STORE_OK(rs_buffered_disk_array_read(a.get(), &stats, RS_BDA_READ_HOLD, 6, 3, &flag, three.data()));
  // Byte 128 is where the third block, number 8, begins; it was written with the value 9.
  EXPECT_EQ(bytes(three.begin() + 128, three.end()), block_of(9, 64));
  EXPECT_TRUE(rs_disk_array_buffer_holds(a.get()->held, 8));
  EXPECT_TRUE(rs_disk_array_buffer_holds(a.get()->held, 15));
  EXPECT_GT(rs_buffered_disk_array_memory_size(a.get()), 8u * 64);
  rs_buffered_disk_array_drop_buffer(a.get());
  EXPECT_EQ(a.get()->held, nullptr);
}

TEST(BufferedDiskArray, FlagAndPaddingMisuseAsserts) {
  store_temp_dir dir;
  Buffered a(dir.file("flags"), Config{1, 1, 64, 512, false}, 0);
  bytes b(64);
  uint8_t flag = 0;
  EXPECT_EQ(assertion([&] { es_free(rs_buffered_disk_array_write(a.get(), nullptr, 3, 0, 1, b.data())); }),
            "Invalid flags value (3).");
  // The value 1 is no read flag, though the write at the end of this test accepts it as a flag.
  EXPECT_EQ(assertion([&] { es_free(rs_buffered_disk_array_read(a.get(), nullptr, 1, 0, 1, &flag, b.data())); }),
            "Invalid flags value (1).");
  EXPECT_EQ(assertion([&] { rs_buffered_disk_array_set_padding(a.get(), nullptr, 1); }),
            "Padding sequence must not be NULL.");
  EXPECT_EQ(assertion([&] { rs_buffered_disk_array_set_padding(a.get(), b.data(), 0); }),
            "Sequence length must not be zero.");
  // Both calls to set the padding asserted, so this array has no sequence yet when a padded write
  // asks for one.
  EXPECT_EQ(assertion([&] { es_free(rs_buffered_disk_array_write(a.get(), nullptr, 1, 0, 1, b.data())); }),
            "If padding, pad sequence must be non-NULL.");
}

class BufferedModel : public ::testing::TestWithParam<Config> {};

TEST_P(BufferedModel, RandomWritesAndReadsMatchFlatFile) {
  Config c = GetParam();
  store_temp_dir dir;
  if (c.direct && !direct_allowed(dir.path()))
    GTEST_SKIP() << dir.path() << " refuses O_DIRECT: direct case skipped";
  const uint32_t bs = c.block;
  // Four blocks for each file.
  uint32_t held = c.files * 4;
  Buffered a(dir.file("model"), c, held);
  bytes pad = {0x5a, 0xa5, 0x01};
  rs_buffered_disk_array_set_padding(a.get(), pad.data(), 3);
  // The seed comes from the layout, so each layout repeats its own sequence of steps on every run.
  std::mt19937 rng(c.files * 1000 + static_cast<uint32_t>(c.run) * 10 + bs + c.fixup + c.direct);
  // The expected logical content as one flat run of bytes; its size is the expected block count
  // times the block size.
  bytes model;
  auto random_blocks = [&](uint32_t n) {
    bytes b(uint64_t(n) * bs);
    // Bytes are 1 to 255, never 0, so a zero block in the model is a gap left by a write past the
    // end and not data.
    for (auto &x : b) x = static_cast<unsigned char>(rng() % 255 + 1);
    return b;
  };
  for (int step = 0; step < 250; step++) {
    uint64_t blocks = model.size() / bs;
    uint32_t n = rng() % 12 + 1;
    // Out of ten draws, 0 to 2 append, 3 and 4 write at a random place, 5 to 8 read, with 5 and 6
    // as held reads, and 9 reopens one time in three.
    int op = rng() % 10;
    if (op < 5) {
      // Mostly appends, some rewrites, a few writes past the end.
      uint64_t first = op < 3 ? blocks : rng() % (blocks + 4);
      // A random start is at most three blocks past the end. With 10 blocks and first 13, blocks
      // 10 to 12 become a gap that must read as zeros.
      bytes data = random_blocks(n);
      int flags = rng() % 2 ? RS_BDA_WRITE_PAD : 0;
      if (op == 4 && n > 1) {
        // The same data handed over as two runs, one block and then the other n - 1, which is why
        // n must be above 1.
        buffered_disk_array_run_t runs[2] = {{data.data(), 1}, {data.data() + bs, n - 1}};
        STORE_OK(rs_buffered_disk_array_write_list(a.get(), nullptr, flags, first, runs, 2));
      } else {
        STORE_OK(rs_buffered_disk_array_write(a.get(), nullptr, flags, first, n, data.data()));
      }
      // The model only grows here; a rewrite inside it keeps its size, and a gap is filled with
      // zeros.
      if (model.size() < (first + n) * bs) model.resize((first + n) * bs, 0);
      std::copy(data.begin(), data.end(), model.begin() + first * bs);
    } else if (op < 9) {
      uint64_t first = blocks == 0 ? 0 : rng() % blocks;
      if (blocks == 0) continue;
      // At least one block is left from first to the end, so n stays at 1 or more and the read
      // stays inside the model.
      n = std::min<uint32_t>(n, static_cast<uint32_t>(blocks - first));
      bytes out(uint64_t(n) * bs);
      uint8_t flag = 0;
      int flags = op < 7 ? RS_BDA_READ_HOLD : 0;
      STORE_OK(rs_buffered_disk_array_read(a.get(), nullptr, flags, first, n, &flag, out.data()));
      ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin() + first * bs))
          << "step " << step << ": read of " << n << " from " << first;
    } else if (rng() % 3 == 0) {
      a.reopen();
      rs_buffered_disk_array_set_padding(a.get(), pad.data(), 3);
      while (!model.empty() &&
             std::all_of(model.end() - bs, model.end(), [](unsigned char x) { return x == 0; }))
        model.resize(model.size() - bs);
    }
    ASSERT_EQ(rs_disk_array_block_count(a.array()), model.size() / bs) << "step " << step;
  }
  // After this reopen the final comparison reads what is in the files, not held blocks or saved
  // tails.
  a.reopen();
  uint64_t count = rs_disk_array_block_count(a.array());
  ASSERT_EQ(count, model.size() / bs);
  // Aligned memory: the files may be open for direct I/O.
  auto *raw = static_cast<unsigned char *>(mem_aligned_alloc(count * bs + 1, 4096));
  uint8_t flag = 0;
  uint64_t got = 0;
  error_stack_t *es = rs_disk_array_read_blocks(a.array(), nullptr, 0, count, &flag, raw, &got);
  EXPECT_EQ(es, nullptr) << store_texts(es);
  EXPECT_EQ(bytes(raw, raw + count * bs), model);
  mem_aligned_free(raw);
  STORE_OK(rs_buffered_disk_array_sync(a.get()));
}

// The fixup unit ranges from none, through one equal to the block size, to 4096 over 64-byte
// blocks, where 64 blocks share a unit. The direct layouts all use 512-byte blocks.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BufferedModel,
    ::testing::Values(Config{1, 1, 64, 512, false}, Config{1, 1, 64, 4096, false},
                      Config{2, 1, 64, 512, false}, Config{3, 2, 64, 4096, false},
                      Config{3, 7, 512, 4096, false}, Config{8, 1, 512, 512, false},
                      Config{8, 7, 64, 0, false}, Config{1, 1, 512, 4096, true},
                      Config{3, 2, 512, 4096, true}, Config{8, 7, 512, 512, true}));

}  // namespace
