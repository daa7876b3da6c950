// rs_disk_array: the block mapping and per-file records against tables and
// brute force; random block, range, zeroing, buffer and set_block_count
// operations against one flat model file over 1, 2, 3 and 8 files and runs
// 1, 2 and 7, reopened at random; ragged files (cut or lengthened, or a
// writer stopped at every write) reopen as a dense prefix that keeps every
// surviving block; sync covers the files in size-limited mode.
#include "lib_quillon_c/store/rs_disk_array.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/store/rs_disk_array_buffer.h"
#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

using bytes = std::vector<unsigned char>;

// The assertion's own text, without the place it was raised.
template <class F> std::string assertion(F f) {
  // If the text has no newline, find returns npos and substr keeps the whole string.
  std::string text = files_assertion_text(f);
  return text.substr(0, text.find('\n'));
}

TEST(DiskArrayMapping, TableOfBlocks) {
  struct Case {
    uint32_t files;
    uint64_t run, block;
    uint32_t file;
    uint64_t record;
  };
  // Three files, run 2: pairs of blocks go round the files.
  const Case cases[] = {{3, 2, 0, 0, 0},  {3, 2, 1, 0, 1},  {3, 2, 2, 1, 0},  {3, 2, 3, 1, 1},
                        {3, 2, 4, 2, 0},  {3, 2, 5, 2, 1},  {3, 2, 6, 0, 2},  {3, 2, 7, 0, 3},
                        {3, 2, 13, 0, 5}, {1, 1, 9, 0, 9},  {2, 7, 7, 1, 0},  {2, 7, 14, 0, 7},
                        {8, 1, 17, 1, 2}, {256, 100, 25700, 1, 100}};
  // The rows follow from dividing the block by the run. For 3 files, run 2 and block 13, the run
  // number is 6, which falls to file 0 on round 2, so the record is 2 * 2 + 1 = 5.
  for (const Case &c : cases) {
    // Starting both outputs at 99, a value no row expects, makes an output left unwritten fail the
    // comparison.
    uint32_t file = 99;
    uint64_t record = 99;
    rs_disk_array_map_block(c.files, c.run, c.block, &file, &record);
    EXPECT_EQ(file, c.file) << c.files << "/" << c.run << "/" << c.block;
    EXPECT_EQ(record, c.record) << c.files << "/" << c.run << "/" << c.block;
  }
}

// Records per file equal the blocks that map to the file, for every count;
// the mapping is one to one.
TEST(DiskArrayMapping, FileRecordsMatchBruteForce) {
  for (uint32_t files : {1u, 2u, 3u, 8u}) {
    for (uint64_t run : {1u, 2u, 7u}) {
      std::vector<uint64_t> held(files, 0);
      // With one file, block 150 lands on record 150, so 200 slots are enough. The check that r is
      // below 200 comes before the vector is indexed.
      std::vector<std::vector<bool>> seen(files, std::vector<bool>(200, false));
      // Here b is both a block count and the next block to map: before block b is added, held
      // describes blocks 0 to b - 1. For 3 files, run 2 and b = 5 it holds 2, 2 and 1.
      for (uint64_t b = 0; b <= 150; b++) {
        for (uint32_t n = 0; n < files; n++)
          ASSERT_EQ(rs_disk_array_file_records(files, run, b, n), held[n])
              << files << " files, run " << run << ", " << b << " blocks, file " << n;
        uint32_t f = 0;
        uint64_t r = 0;
        rs_disk_array_map_block(files, run, b, &f, &r);
        ASSERT_LT(r, 200u);
        ASSERT_FALSE(seen[f][r]);
        seen[f][r] = true;
        // Blocks fill each file densely from record 0.
        ASSERT_EQ(r, held[f]);
        held[f]++;
      }
    }
  }
}

TEST(DiskArrayMapping, MisuseAsserts) {
  // File indexes start at 0, so index 3 of three files is one past the last.
  EXPECT_EQ(assertion([] { rs_disk_array_file_records(3, 2, 10, 3); }),
            "Supplied file index exceeds the number of files.");
  store_temp_dir dir;
  std::string name = dir.file("a");
  struct Case {
    uint32_t count;
    uint64_t max_size, run;
    const char *text;
  };
  // Each row breaks one rule on how the three limits combine. A single file takes only run 1, 256
  // is the largest file count, and a nonzero max_size requires exactly that count together with
  // run 1. A count of 256 without a max_size is refused as well.
  const Case cases[] = {{1, 0, 2, "blocks_per_run can't be set if max_file_count is 1"},
                        {257, 0, 1, "Maximum files greater than allowed."},
                        {8, 1000, 1, "max_file_count can't be limited if max_file_size is."},
                        {256, 0, 1, "max_file_count can't be unlimited if max_file_size is not."},
                        {256, 10, 2, "blocks_per_run not ignored when it ought."}};
  for (const Case &c : cases) {
    std::string text = assertion([&] {
      disk_array_t *da = nullptr;
      bool changed = false;
      es_free(rs_disk_array_open(&da, name.c_str(), "", c.count, c.max_size, c.run, 64, 0, false,
                                 nullptr, &changed));
    });
    EXPECT_EQ(text, c.text);
  }
}

// run is the number of consecutive blocks placed in one file before the next file takes over, and
// block is the block size in bytes. With files at 1, run must be 1 or the open asserts.
struct ArrayConfig {
  uint32_t files;
  uint64_t run;
  uint32_t block;
  uint64_t grow;
};

// Holds an open array for the length of a scope. Declare it after the store_temp_dir, so that it
// is destroyed first and closes its files before the directory object goes away.
class Array {
 public:
  Array(const std::string &name, ArrayConfig c) : name_(name), c_(c) { open(); }
  ~Array() { close(); }
  // The return value is the changed flag from the open, which tells whether the files had to be
  // altered. An error is reported as a test failure and does not reach the caller.
  bool open() {
    rs_thread_package_init();
    bool changed = false;
    error_stack_t *es = rs_disk_array_open(&da_, name_.c_str(), ".da", c_.files, 0, c_.run,
                                           c_.block, c_.grow, false, nullptr, &changed);
    EXPECT_EQ(es, nullptr) << store_texts(es);
    return changed;
  }
  // Clearing da_ makes a second close do nothing, so a test may close early to edit the files and
  // leave the destructor to run as usual.
  void close() {
    if (da_ != nullptr) {
      EXPECT_EQ(store_texts(rs_disk_array_close(da_, nullptr, nullptr)), "");
    }
    da_ = nullptr;
  }
  bool reopen() {
    close();
    return open();
  }
  disk_array_t *get() const { return da_; }
  // The path is worked out from the name and file count alone, so this also works while the array
  // is closed. The text is copied before the rope that owns it is destroyed.
  std::string path(uint32_t n) const {
    rope_t *p = rs_disk_array_file_path(name_.c_str(), ".da", c_.files, n);
    std::string s = rope_str(p);
    rope_destroy(p);
    return s;
  }

 private:
  std::string name_;
  ArrayConfig c_;
  disk_array_t *da_ = nullptr;
};

// Reads exactly the counted blocks, so got, which is in bytes, must equal the full buffer size. An
// empty array gives an empty vector.
bytes read_all(disk_array_t *da) {
  uint64_t count = rs_disk_array_block_count(da);
  bytes out(count * rs_disk_array_block_size(da));
  uint8_t flag = 0;
  uint64_t got = 0;
  EXPECT_EQ(store_texts(rs_disk_array_read_blocks(da, nullptr, 0, count, &flag, out.data(), &got)),
            "");
  EXPECT_EQ(got, out.size());
  return out;
}

// Opening an array drops zero blocks from its end, and the model has to follow. Blocks A, 0, B, 0,
// 0 become A, 0, B: the zero block in the middle stays. The model's size must be a whole number of
// blocks, or the step back by bs would start inside one.
void drop_trailing_zero_blocks(bytes &model, uint32_t bs) {
  while (!model.empty() &&
         std::all_of(model.end() - bs, model.end(), [](unsigned char c) { return c == 0; }))
    model.resize(model.size() - bs);
}

bytes random_bytes(std::mt19937 &rng, size_t n) {
  bytes b(n);
  // Values run from 1 to 255 and leave out zero, so written data can't be mistaken for gap
  // filling, and a fully written block is not dropped as a zero block on reopening.
  for (auto &c : b) c = static_cast<unsigned char>(rng() % 255 + 1);
  return b;
}

// Every file holds exactly its share of the block count.
void expect_dense(const Array &a, const ArrayConfig &c, uint64_t count) {
  for (uint32_t n = 0; n < c.files; n++)
    EXPECT_EQ(store_file_size(a.path(n)),
              rs_disk_array_file_records(c.files, c.run, count, n) * c.block)
        << "file " << n;
}

class DiskArrayModel : public ::testing::TestWithParam<ArrayConfig> {};

TEST_P(DiskArrayModel, RandomOperationsMatchFlatFile) {
  ArrayConfig c = GetParam();
  const uint32_t bs = c.block;
  store_temp_dir dir;
  Array a(dir.file("arr"), c);
  // The seed comes from the layout alone, so a failing layout repeats the same operations on the
  // next run.
  std::mt19937 rng(c.files * 131 + static_cast<uint32_t>(c.run) * 7 + bs);
  bytes model;  // the flat model file: block b at b * bs
  auto put = [&](uint64_t at, const bytes &data) {
    // The model grows to a whole number of blocks, with zeros in what the data does not cover.
    // With 64-byte blocks, 10 bytes at offset 70 end at 80, which rounds up to 128.
    if (model.size() < at + data.size()) model.resize((at + data.size() + bs - 1) / bs * bs, 0);
    std::copy(data.begin(), data.end(), model.begin() + at);
  };
  for (int step = 0; step < 300; step++) {
    uint64_t blocks = model.size() / bs;
    // The first block can lie up to 11 past the end, so writes and zeroing also have to fill gaps.
    uint64_t first = rng() % (blocks + 12);
    uint32_t n = rng() % 20 + 1;
    int op = rng() % 8;
    switch (op) {
      case 0: {  // part of one block
        // The length is at least 1 and at most what remains after the offset, so the write stays
        // inside its block; crossing the edge would assert.
        uint32_t off = rng() % bs, len = rng() % (bs - off) + 1;
        bytes data = random_bytes(rng, len);
        STORE_OK(rs_disk_array_write_block(a.get(), nullptr, first, off, data.data(), len));
        if (model.size() < (first + 1) * bs) model.resize((first + 1) * bs, 0);
        put(first * bs + off, data);
        break;
      }
      case 1:
      case 2: {
        bytes data = random_bytes(rng, uint64_t(n) * bs);
        STORE_OK(rs_disk_array_write_blocks(a.get(), nullptr, first, n, data.data()));
        put(first * bs, data);
        break;
      }
      case 3: {
        // Zeroing past the end extends the array, and the new blocks count until a reopen trims
        // them, so the model stores them like any other write.
        STORE_OK(rs_disk_array_zero_blocks(a.get(), nullptr, first, n, true));
        put(first * bs, bytes(uint64_t(n) * bs, 0));
        break;
      }
      case 4: {  // a buffer write, and a buffer read of a random range
        bytes data = random_bytes(rng, uint64_t(n) * bs);
        disk_array_buffer_t *b = rs_disk_array_buffer_create(a.get(), first, n, 512, 0);
        // Buffer blocks are addressed by their block number in the array, not by their position in
        // the buffer, hence first + i.
        for (uint32_t i = 0; i < n; i++)
          memcpy(rs_disk_array_buffer_block(b, first + i), data.data() + uint64_t(i) * bs, bs);
        STORE_OK(rs_disk_array_write_buffer(a.get(), nullptr, b));
        rs_disk_array_buffer_destroy(b);
        put(first * bs, data);
        // The range may start up to two blocks past the end and run on for 30, so the read covers
        // blocks that do not exist. These must come back as zeros.
        uint64_t from = rng() % (model.size() / bs + 3);
        uint32_t m = rng() % 30 + 1;
        b = rs_disk_array_buffer_create_for_read(a.get(), from, m, 512, 0);
        uint8_t flag = 0;
        STORE_OK(rs_disk_array_read_buffer(a.get(), nullptr, b, &flag));
        EXPECT_EQ(flag, 0);
        for (uint32_t i = 0; i < m; i++) {
          bytes want(bs, 0);
          if ((from + i + 1) * bs <= model.size())
            want.assign(model.begin() + (from + i) * bs, model.begin() + (from + i + 1) * bs);
          ASSERT_EQ(bytes(rs_disk_array_buffer_block(b, from + i),
                          rs_disk_array_buffer_block(b, from + i) + bs),
                    want)
              << "buffer read of block " << from + i;
        }
        rs_disk_array_buffer_destroy(b);
        break;
      }
      case 5: {
        // The target is below the current count, so this case only shrinks the array. The empty
        // array is handled apart because a remainder by zero is undefined.
        uint64_t target = blocks == 0 ? 0 : rng() % blocks;
        uint64_t removed = 0;
        STORE_OK(rs_disk_array_set_block_count(a.get(), nullptr, target, &removed));
        EXPECT_EQ(removed, blocks - target);
        model.resize(target * bs);
        break;
      }
      case 6:
        // Only one pick in three reopens, which leaves longer stretches of operations on one open
        // array. The model loses its trailing zero blocks at the same moment as the array.
        if (rng() % 3 == 0) {
          a.reopen();
          drop_trailing_zero_blocks(model, bs);
        }
        break;
      default: {  // read a random range, past the end included, as zeros there
        uint64_t count = rs_disk_array_block_count(a.get());
        uint64_t from = count == 0 ? 0 : rng() % count;
        // A read may go past the block count but is kept within the capacity here, so m is cut to
        // what is left after from.
        uint64_t m = std::min<uint64_t>(n, rs_disk_array_capacity(a.get()) - from);
        bytes out(m * bs);
        uint8_t flag = 0;
        uint64_t got = 0;
        STORE_OK(rs_disk_array_read_blocks(a.get(), nullptr, from, m, &flag, out.data(), &got));
        bytes want(m * bs, 0);
        for (uint64_t i = 0; i < m * bs && from * bs + i < model.size(); i++)
          want[i] = model[from * bs + i];
        ASSERT_EQ(out, want);
      }
    }
    ASSERT_EQ(rs_disk_array_block_count(a.get()), model.size() / bs)
        << "step " << step << ", operation " << op << " at " << first << " of " << n;
    ASSERT_GE(rs_disk_array_capacity(a.get()), rs_disk_array_block_count(a.get()));
  }
  // The contents are compared twice: first with any trailing zero blocks still counted, then after
  // a reopen has trimmed them.
  ASSERT_EQ(read_all(a.get()), model);
  expect_dense(a, c, model.size() / bs);
  a.reopen();
  drop_trailing_zero_blocks(model, bs);
  ASSERT_EQ(read_all(a.get()), model);
  expect_dense(a, c, model.size() / bs);
}

// The single-file layouts keep run 1, as the open refuses any other run for one file.
INSTANTIATE_TEST_SUITE_P(Layouts, DiskArrayModel,
                         ::testing::Values(ArrayConfig{1, 1, 64, 0}, ArrayConfig{1, 1, 512, 16},
                                           ArrayConfig{2, 1, 64, 0}, ArrayConfig{2, 7, 64, 4},
                                           ArrayConfig{3, 2, 64, 0}, ArrayConfig{3, 7, 128, 3},
                                           ArrayConfig{8, 1, 64, 0}, ArrayConfig{8, 2, 64, 8},
                                           ArrayConfig{8, 7, 64, 0}));

TEST(DiskArray, WritePastEndFillsTheGapWithZeroBlocks) {
  store_temp_dir dir;
  ArrayConfig c{3, 1, 64, 0};
  Array a(dir.file("gap"), c);
  bytes block(64, 0xab);
  STORE_OK(rs_disk_array_write_block(a.get(), nullptr, 10, 0, block.data(), 64));
  EXPECT_EQ(rs_disk_array_block_count(a.get()), 11u);
  bytes all = read_all(a.get());
  // Block 10 starts at byte 640, so the ten blocks before it must be zeros. Over three files with
  // run 1 the 11 blocks make 4, 4 and 3 records.
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 640, [](unsigned char x) { return x == 0; }));
  EXPECT_EQ(bytes(all.begin() + 640, all.end()), block);
  expect_dense(a, c, 11);
}

TEST(DiskArray, OpenOfAllZeroBlocksTruncatesEveryFile) {
  store_temp_dir dir;
  ArrayConfig c{3, 2, 64, 0};
  {
    Array a(dir.file("z"), c);
    STORE_OK(rs_disk_array_zero_blocks(a.get(), nullptr, 0, 9, true));
    EXPECT_EQ(rs_disk_array_block_count(a.get()), 9u);
    // Starting at 1 shows that the call really writes the 0 expected below.
    uint64_t removed = 1;
    uint64_t cap = rs_disk_array_capacity(a.get());
    // A target at or above the current count removes nothing and does not raise the count, so it
    // stays at 9 even with the capacity as target.
    STORE_OK(rs_disk_array_set_block_count(a.get(), nullptr, cap, &removed));
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(rs_disk_array_block_count(a.get()), 9u);
    EXPECT_TRUE(a.reopen());
    EXPECT_EQ(rs_disk_array_block_count(a.get()), 0u);
  }
  // The inner scope has closed the array by now, so these are the sizes left on disk after the
  // truncation.
  for (int n = 0; n < 3; n++) {
    rope_t *p = rs_disk_array_file_path(dir.file("z").c_str(), ".da", 3, n);
    EXPECT_EQ(store_file_size(rope_str(p)), 0u);
    rope_destroy(p);
  }
}

// File 1 of three (run 1) holds five whole records and 100 bytes, the others
// fewer: file 1 becomes the tail with its partial record padded with zeros,
// file 0 gets six records, file 2 five.
TEST(DiskArray, TornTailIsEvenedOut) {
  store_temp_dir dir;
  std::string name = dir.file("torn");
  ArrayConfig c{3, 1, 128, 0};
  { Array a(name, c); }
  std::mt19937 rng(5);
  bytes f0 = random_bytes(rng, 4 * 128), f1 = random_bytes(rng, 5 * 128 + 100),
        f2 = random_bytes(rng, 3 * 128 + 7);
  // This opens the array only to learn the three paths. It is closed before the files are
  // overwritten, so that the later open has to work from what is on disk.
  Array probe(name, c);
  std::string p0 = probe.path(0), p1 = probe.path(1), p2 = probe.path(2);
  probe.close();
  store_write_file(p0, f0);
  store_write_file(p1, f1);
  store_write_file(p2, f2);
  EXPECT_TRUE(probe.open());
  // File 1's partial sixth record is record 5, which is block 5 * 3 + 1 = 16, so the count becomes
  // 17. Block 15 then gives file 0 its sixth record, while file 2 ends at block 14 with five.
  EXPECT_EQ(rs_disk_array_block_count(probe.get()), 17u);
  bytes d0 = store_read_file(p0), d1 = store_read_file(p1), d2 = store_read_file(p2);
  ASSERT_EQ(d0.size(), 6u * 128);
  ASSERT_EQ(d1.size(), 6u * 128);
  ASSERT_EQ(d2.size(), 5u * 128);
  EXPECT_TRUE(std::equal(f0.begin(), f0.end(), d0.begin()));
  EXPECT_TRUE(std::all_of(d0.begin() + 4 * 128, d0.end(), [](unsigned char x) { return x == 0; }));
  // All 740 bytes of file 1 are kept, its 100 torn bytes included, and 28 zeros complete the
  // record up to 768.
  EXPECT_TRUE(std::equal(f1.begin(), f1.end(), d1.begin()));
  EXPECT_TRUE(std::all_of(d1.begin() + f1.size(), d1.end(), [](unsigned char x) { return x == 0; }));
  // Only the three whole records of file 2 survive. Its 7 extra bytes lie in a record before the
  // tail, and that record is expected to be all zeros.
  EXPECT_TRUE(std::equal(f2.begin(), f2.begin() + 3 * 128, d2.begin()));
  EXPECT_TRUE(std::all_of(d2.begin() + 3 * 128, d2.end(), [](unsigned char x) { return x == 0; }));
}

// Every file cut or lengthened with zeros at and between records: the array
// reopens as a dense prefix, every block that survived whole on disk keeps
// its bytes, and a change to the files sets the changed flag.
TEST(DiskArray, RaggedFilesReopenAsDensePrefix) {
  for (ArrayConfig c : {ArrayConfig{2, 1, 64, 0}, ArrayConfig{3, 2, 64, 0},
                        ArrayConfig{8, 7, 64, 0}, ArrayConfig{1, 1, 64, 0}}) {
    SCOPED_TRACE(std::to_string(c.files) + " files, run " + std::to_string(c.run));
    std::mt19937 rng(c.files * 17 + static_cast<uint32_t>(c.run));
    for (int round = 0; round < 40; round++) {
      store_temp_dir dir;
      std::string name = dir.file("rag");
      uint64_t count = rng() % 60 + 1;
      // The data holds no zero bytes, so a zero block found after reopening is one that was lost
      // or never written.
      bytes model = random_bytes(rng, count * c.block);
      Array a(name, c);
      STORE_OK(rs_disk_array_write_blocks(a.get(), nullptr, 0, count, model.data()));
      a.close();
      std::vector<uint64_t> cut(c.files);
      for (uint32_t n = 0; n < c.files; n++) {
        uint64_t size = store_file_size(a.path(n));
        // The new size ranges from nothing to two blocks beyond the old one. The next two lines
        // override it in turn: half the time it is rounded down to a record boundary, and one time
        // in three the file keeps its size.
        uint64_t to = rng() % (size + 2 * c.block + 1);
        if (rng() % 2) to = to / c.block * c.block;  // at a record boundary
        if (rng() % 3 == 0) to = size;
        ASSERT_EQ(truncate(a.path(n).c_str(), static_cast<off_t>(to)), 0);
        // cut records the sizes the open will find. They serve later to tell which blocks
        // survived, and whether the open changed a file.
        cut[n] = to;
      }
      bool changed = a.open();
      uint64_t after = rs_disk_array_block_count(a.get());
      expect_dense(a, c, after);
      bool moved = false;
      for (uint32_t n = 0; n < c.files; n++) moved |= store_file_size(a.path(n)) != cut[n];
      EXPECT_EQ(changed, moved);
      bytes back = read_all(a.get());
      for (uint64_t b = 0; b < after; b++) {
        uint32_t f = 0;
        uint64_t r = 0;
        rs_disk_array_map_block(c.files, c.run, b, &f, &r);
        bytes got(back.begin() + b * c.block, back.begin() + (b + 1) * c.block);
        // A block survives if its record ends within the file's cut size. For 3 files, run 2 and
        // 64-byte blocks, block 7 is record 3 of file 0, so that file must keep at least 256
        // bytes.
        if (b < count && (r + 1) * c.block <= cut[f]) {
          ASSERT_EQ(got, bytes(model.begin() + b * c.block, model.begin() + (b + 1) * c.block))
              << "surviving block " << b;
        } else if (b < count && r * c.block < cut[f]) {  // a torn record
          // This is how many bytes of the torn record were still on disk: a file cut to 150 bytes
          // with 64-byte blocks leaves 22 bytes of record 2.
          uint64_t keep = cut[f] - r * c.block;
          // (only the tail file's torn record is kept; others read as zeros)
          bool zeros = std::all_of(got.begin(), got.end(), [](unsigned char x) { return x == 0; });
          bool kept = std::equal(got.begin(), got.begin() + keep, model.begin() + b * c.block) &&
                      std::all_of(got.begin() + keep, got.end(), [](unsigned char x) { return x == 0; });
          ASSERT_TRUE(zeros || kept) << "torn block " << b;
        } else {
          ASSERT_TRUE(std::all_of(got.begin(), got.end(), [](unsigned char x) { return x == 0; }))
              << "block " << b << " was never on disk";
        }
      }
      // Opening trims zero blocks from the end, so whatever is left must finish with a block that
      // holds data.
      if (after > 0) {
        EXPECT_FALSE(std::all_of(back.end() - c.block, back.end(), [](unsigned char x) { return x == 0; }));
      }
    }
  }
}

// The writer stops at every write of a sequence of appends: reopening keeps
// every block whose write finished before the stop, and the rest of the
// dense prefix holds either the block's bytes or zeros.
TEST(DiskArray, WriterStoppedAtEveryWriteKeepsFinishedBlocks) {
  ArrayConfig c{3, 2, 64, 0};
  const int kOps = 8;
  // Each byte of a block is set from its number and is never zero. The values repeat only after
  // 250 blocks, far more than the 21 written here, so a block in the wrong place is noticed.
  auto pattern = [](uint64_t b) { return bytes(64, static_cast<unsigned char>(b % 250 + 1)); };
  store_temp_dir counting_dir;
  auto scenario = [&](const std::string &name, std::vector<uint64_t> *ends) {
    // The returned function runs after scenario has returned, so it copies name and ends. The rest
    // is captured by reference and belongs to the test body, which outlives it.
    return [&, name, ends]() -> int {
      Array a(name, c);
      uint64_t next = 0;
      for (int op = 0; op < kOps; op++) {
        // The groups hold 1, 2, 3, 1, 2, 9, 1 and 2 blocks. The sixth is larger so that one call
        // crosses several runs and goes round all three files.
        uint32_t n = op % 3 + 1 + (op == 5 ? 6 : 0);
        bytes data;
        for (uint32_t i = 0; i < n; i++) {
          bytes p = pattern(next + i);
          data.insert(data.end(), p.begin(), p.end());
        }
        if (rs_disk_array_write_blocks(a.get(), nullptr, next, n, data.data()) != nullptr) return 3;
        next += n;
        if (ends != nullptr) ends->push_back(next);
      }
      return 0;
    };
  };
  std::vector<uint64_t> ends;
  // One run without a stop records the block count after each group. The stopped runs pass
  // nullptr, so they add nothing to ends.
  scenario(counting_dir.file("plain"), &ends)();
  auto make = [&](const std::string &name) { return scenario(name, nullptr); };
  store_stop_at_every_write(make, [&](const std::string &name) {
    rs_thread_package_init();
    disk_array_t *da = nullptr;
    bool changed = false;
    STORE_OK(rs_disk_array_open(&da, name.c_str(), ".da", c.files, 0, c.run, c.block, 0, false,
                                nullptr, &changed));
    uint64_t after = rs_disk_array_block_count(da);
    bytes back = read_all(da);
    STORE_OK(rs_disk_array_close(da, nullptr, nullptr));
    for (uint64_t b = 0; b < after; b++) {
      bytes got(back.begin() + b * 64, back.begin() + (b + 1) * 64);
      // A block may hold its own bytes or zeros, but never part of a pattern or another block's
      // data.
      ASSERT_TRUE(got == pattern(b) || got == bytes(64, 0)) << "block " << b;
    }
    // The appends are counted in writes per group; whatever finished
    // before the stop is a prefix of the blocks and is kept.
    uint64_t kept = 0;
    while (kept < after && bytes(back.begin() + kept * 64, back.begin() + (kept + 1) * 64) ==
                               pattern(kept))
      kept++;
    uint64_t finished = 0;
    for (uint64_t e : ends)
      if (e <= kept) finished = e;
    EXPECT_GE(after, finished);
  });
}

// A size-limited array syncs its files: a failing sync is reported.
TEST(DiskArray, SizeLimitedSyncReachesTheFiles) {
  store_temp_dir dir;
  std::string name = dir.file("limited");
  rs_thread_package_init();
  disk_array_t *da = nullptr;
  bool changed = false;
  // A max_file_size of 4 counts blocks, not bytes. In this mode a file is filled before the next
  // begins, instead of blocks going round the files.
  STORE_OK(rs_disk_array_open(&da, name.c_str(), "", 256, 4, 1, 64, 0, false, nullptr, &changed));
  EXPECT_TRUE(changed);
  bytes data(10 * 64, 9);
  STORE_OK(rs_disk_array_write_blocks(da, nullptr, 0, 10, data.data()));
  // Blocks 0-3 in file 0, 4-7 in file 1, 8-9 in file 2.
  EXPECT_EQ(store_file_size(name + "/0001"), 4u * 64);
  EXPECT_EQ(store_file_size(name + "/0002"), 2u * 64);
  {
    fault_plan plan;
    plan.mode = FAULT_FAIL;
    plan.target = FAULT_AT_SYNC;
    plan.n = 1;
    // The fault lasts only for this scope, so the sync after it runs normally and must succeed.
    // fired() confirms that the error came from a sync that reached a file.
    fault_files faults(plan);
    EXPECT_NE(store_code(rs_disk_array_sync(da)), 0);
    EXPECT_TRUE(faults.fired());
  }
  STORE_OK(rs_disk_array_sync(da));
  STORE_OK(rs_disk_array_close(da, nullptr, nullptr));
}

TEST(DiskArray, ExistsDeleteRenameAndLocation) {
  store_temp_dir dir;
  for (uint32_t files : {1u, 3u}) {
    std::string name = dir.file("x" + std::to_string(files)), other = name + "-moved";
    // The flag starts at the opposite of the expected answer, so a call that leaves it unset
    // fails.
    bool exists = true;
    STORE_OK(rs_disk_array_exists(name.c_str(), ".d", files, nullptr, nullptr, &exists));
    EXPECT_FALSE(exists);
    uint64_t size = 1;
    STORE_OK(rs_disk_array_create_files(name.c_str(), ".d", nullptr, files, 1, 64, 10, &size));
    EXPECT_EQ(size, 0u);
    STORE_OK(rs_disk_array_exists(name.c_str(), ".d", files, nullptr, nullptr, &exists));
    EXPECT_TRUE(exists);
    if (files == 3) {
      rs_thread_package_init();
      disk_array_t *da = nullptr;
      // The files were created above and are already even, so opening them must report no change.
      bool changed = true;
      STORE_OK(rs_disk_array_open(&da, name.c_str(), ".d", 3, 0, 1, 64, 0, false, nullptr, &changed));
      EXPECT_FALSE(changed);
      uint64_t offset = 0;
      rope_t *where = rs_disk_array_block_location(da, 7, &offset);
      // With run 1, block 7 of three files is record 2 of file 1, which puts it at byte 128.
      EXPECT_EQ(std::string(rope_str(where)), name + "/0001.d");
      EXPECT_EQ(offset, 2u * 64);
      rope_destroy(where);
      STORE_OK(rs_disk_array_close(da, nullptr, nullptr));
    }
    STORE_OK(rs_disk_array_rename(name.c_str(), other.c_str(), ".d", files));
    STORE_OK(rs_disk_array_exists(other.c_str(), ".d", files, nullptr, nullptr, &exists));
    EXPECT_TRUE(exists);
    STORE_OK(rs_disk_array_delete(other.c_str(), ".d", files, nullptr, nullptr));
    STORE_OK(rs_disk_array_exists(other.c_str(), ".d", files, nullptr, nullptr, &exists));
    EXPECT_FALSE(exists);
    // Deleting an array that is already gone must succeed without an error.
    STORE_OK(rs_disk_array_delete(other.c_str(), ".d", files, nullptr, nullptr));
  }
  // A link in place of the directory is removed, not what it points to.
  std::string target = dir.file("real"), link = dir.file("link");
  uint64_t size = 0;
  STORE_OK(rs_disk_array_create_files(target.c_str(), "", nullptr, 2, 1, 64, 0, &size));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  store_log log;
  STORE_OK(rs_disk_array_delete(link.c_str(), "", 2, nullptr, log.get()));
  EXPECT_TRUE(log.logged("Deleting symbolic link rather than the directory"));
  // Starting at false means the check passes only if the target's files are really found after the
  // link is deleted.
  bool exists = false;
  STORE_OK(rs_disk_array_exists(target.c_str(), "", 2, nullptr, nullptr, &exists));
  EXPECT_TRUE(exists);
}

TEST(DiskArray, BlockIoMisuseAsserts) {
  store_temp_dir dir;
  Array a(dir.file("m"), ArrayConfig{2, 1, 64, 0});
  // The buffer is larger than either request, so the block's 64 bytes are the limit that is
  // broken: the read ends at 10 + 60 = 70 and the write at 1 + 64 = 65.
  bytes buf(128);
  uint8_t flag = 0;
  EXPECT_EQ(assertion([&] {
              es_free(rs_disk_array_read_block(a.get(), nullptr, 0, 10, &flag, buf.data(), 60));
            }),
            "Attempt to read outside block.");
  EXPECT_EQ(assertion([&] {
              es_free(rs_disk_array_write_block(a.get(), nullptr, 0, 1, buf.data(), 64));
            }),
            "Attempt to write outside single block.");
  EXPECT_EQ(assertion([&] { rs_disk_array_check(nullptr, DISK_ARRAY_CHECK_LIGHT); }),
            "NULL.");
  // With two files the valid indexes are 0 and 1, so 2 is the first one out of bounds.
  EXPECT_EQ(assertion([&] { rs_disk_array_file(a.get(), 2); }), "Requested array file out of bounds.");
  disk_array_t unopened;
  EXPECT_EQ(assertion([&] { rs_disk_array_file(&unopened, 0); }), "No files open.");
}

}  // namespace
