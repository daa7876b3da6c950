// rs_array_file: random operations checked against a byte-vector model of
// the file (data size, logical length, content), torn records, tolerated
// short reads, bounds, and the close that reports a failed sync.
#include "lib_quillon_c/store/rs_array_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <sys/stat.h>

#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

// Checks an array file that keeps two lengths: the data bytes present on disk and a logical length
// that may reach past them and reads as zeros there. The model holds both, in bytes, and the
// random test applies each operation to model and file before comparing lengths, disk content and
// a full read. The other tests use fixed sizes for cases the model leaves out, such as files
// changed from outside, punched blocks and a failing sync. Writes need room in the logical length,
// so tests resize before they write.
struct model_file {
  std::vector<unsigned char> disk;
  uint64_t logical = 0;
};

class ArrayFile : public ::testing::Test {
 protected:
  // Creates the file on disk and then opens it into af_. The random test starts from an empty
  // model, so a fresh file must report zero data bytes and a zero logical length, whatever count
  // was passed to create.
  void make(uint32_t record_size, bool direct = false) {
    path_ = dir_.file("a.dat");
    STORE_OK(rs_array_file_create(nullptr, path_.c_str(), record_size, 10));
    STORE_OK(rs_array_file_new(path_.c_str(), record_size, direct, true, nullptr, &af_));
  }
  void TearDown() override {
    // Runs for tests that closed af_ themselves too, since closing does not free the object. An
    // error from this last step is dropped.
    if (af_ != nullptr) es_free(rs_array_file_free(af_, nullptr, nullptr));
  }
  // A failed ASSERT leaves just this helper, so the caller has to test HasFatalFailure() to stop.
  // The content is read through the path, independently of af_.
  void expect_matches(const model_file &m) {
    ASSERT_EQ(rs_array_file_data_bytes(af_), m.disk.size());
    ASSERT_EQ(rs_array_file_logical_bytes(af_), m.logical);
    ASSERT_EQ(store_read_file(path_), m.disk);
  }
  store_temp_dir dir_;
  std::string path_;
  array_file_t *af_ = nullptr;
};

TEST_F(ArrayFile, RandomOperationsMatchTheModel) {
  const uint32_t rs = 24;
  make(rs);
  model_file m;
  std::mt19937_64 rng(39);
  for (int step = 0; step < 600; step++) {
    // The logical length can end inside a record after set_length, so this counts whole records:
    // 30 bytes give 1.
    uint64_t logical_records = m.logical / rs;
    uint64_t op = rng() % 7;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0: {  // grow the logical length
        int64_t delta = static_cast<int64_t>(rng() % 5);
        STORE_OK(rs_array_file_resize(af_, nullptr, delta, rng() % 2));
        m.logical = (logical_records + delta) * rs;
        break;
      }
      case 1: {  // shrink, possibly below the data
        int64_t delta = -static_cast<int64_t>(rng() % 4);
        STORE_OK(rs_array_file_resize(af_, nullptr, delta, false));
        // Shrinking by more than there is stops at zero: 2 records less 3 give 0. The comparison
        // comes first because the unsigned sum would wrap.
        uint64_t n = logical_records < static_cast<uint64_t>(-delta) ? 0 : logical_records + delta;
        if (delta != 0) {
          m.logical = n * rs;
          // Data past the new end is cut: 110 bytes in 5 records, shrunk by one, become 96 bytes.
          if (m.logical < m.disk.size()) m.disk.resize(m.logical);
        }
        break;
      }
      case 2:
      case 3: {  // whole records anywhere inside the logical length
        if (logical_records == 0) break;
        uint64_t first = rng() % logical_records;
        // Keeps first + count within the logical length: with 5 records and first = 3, count is 1
        // or 2.
        uint64_t count = 1 + rng() % (logical_records - first);
        std::vector<unsigned char> data(count * rs);
        for (auto &b : data) b = static_cast<unsigned char>(rng());
        STORE_OK(rs_array_file_write(af_, nullptr, first, count, data.data()));
        uint64_t end = (first + count) * rs;
        // A write beyond the data leaves a gap that reads as zeros, which resize() supplies in the
        // model. Writing record 4 after 24 bytes of data makes bytes 24 to 95 zero.
        if (m.disk.size() < end) m.disk.resize(end);
        std::copy(data.begin(), data.end(), m.disk.begin() + first * rs);
        break;
      }
      case 4: {  // part of a record
        if (logical_records == 0) break;
        uint64_t record = rng() % logical_records;
        uint32_t offset = static_cast<uint32_t>(rng() % rs);
        // The range stays inside one record: at offset 20 of 24 the length is 1 to 4.
        uint64_t length = 1 + rng() % (rs - offset);
        std::vector<unsigned char> data(length, static_cast<unsigned char>(rng()));
        STORE_OK(rs_array_file_write_partial(af_, nullptr, record, offset, data.data(), length));
        uint64_t at = record * rs + offset;
        // The data ends at the last byte written, not at the end of the record: record 2, offset
        // 5, length 3 gives 56 bytes. This is how the model gets data sizes that are no multiple
        // of rs.
        if (m.disk.size() < at + length) m.disk.resize(at + length);
        std::copy(data.begin(), data.end(), m.disk.begin() + at);
        break;
      }
      case 5: {  // zero-fill, with or without extension
        if (logical_records == 0) break;
        uint64_t first = rng() % logical_records;
        uint64_t count = 1 + rng() % (logical_records - first);
        bool extend = rng() % 2;
        STORE_OK(rs_array_file_zero(af_, nullptr, first, count, extend));
        uint64_t at = first * rs, end = (first + count) * rs;
        if (extend && m.disk.size() < end) m.disk.resize(end);
        // Without extension the zeroing stops at the end of the data, and the data size stays as
        // it was.
        for (uint64_t i = at; i < end && i < m.disk.size(); i++) m.disk[i] = 0;
        break;
      }
      case 6: {  // set the length or truncate
        uint64_t n = rng() % (logical_records + 3);
        if (rng() % 2) {
          STORE_OK(rs_array_file_set_length(af_, nullptr, n));
          // Setting the length cannot cut data: asking for 1 record with 30 bytes on disk leaves a
          // logical length of 30.
          m.logical = std::max<uint64_t>(n * rs, m.disk.size());
        } else {
          STORE_OK(rs_array_file_truncate(af_, nullptr, n));
          // Truncation acts when the data holds at least n whole records, and otherwise changes
          // neither length. With 56 bytes, n = 2 cuts both to 48, while n = 3 does nothing.
          if (m.disk.size() / rs >= n) {
            m.disk.resize(n * rs);
            m.logical = n * rs;
          }
        }
        break;
      }
    }
    expect_matches(m);
    if (HasFatalFailure()) return;
    // Every record inside the logical length reads as the model says.
    uint64_t n = m.logical / rs;
    if (n > 0) {
      // The filler shows up any byte the read fails to set, including the zeros due past the data.
      std::vector<unsigned char> got(n * rs, 0xEE);
      uint8_t flag = 0;
      STORE_OK(rs_array_file_read(af_, nullptr, 0, n, &flag, got.data()));
      EXPECT_EQ(flag, 0);
      std::vector<unsigned char> want(m.disk.begin(), m.disk.begin() + std::min<uint64_t>(n * rs, m.disk.size()));
      want.resize(n * rs, 0);
      ASSERT_EQ(got, want) << "step " << step;
    }
  }
}

TEST_F(ArrayFile, TornRecordIsCutOffAndCounted) {
  make(100);
  std::vector<unsigned char> bytes(1003, 7);
  store_write_file(path_, bytes);
  uint64_t records = 0, rest = 0;
  bool complete = true;
  // The file was replaced from outside, so the count is taken anew: 1003 bytes are 10 records of
  // 100 and 3 bytes over.
  STORE_OK(rs_array_file_refresh_count(af_, &records, &complete));
  EXPECT_EQ(records, 10u);
  EXPECT_FALSE(complete);
  rs_array_file_count(af_, &records, &rest);
  EXPECT_EQ(records, 10u);
  EXPECT_EQ(rest, 3u);
  bool dropped = false;
  uint64_t torn = 0;
  uint64_t logical = rs_array_file_logical_bytes(af_);
  STORE_OK(rs_array_file_drop_torn_record(af_, nullptr, &dropped, &torn));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(torn, 3u);
  EXPECT_EQ(store_file_size(path_), 1000u);
  EXPECT_EQ(rs_array_file_logical_bytes(af_), logical);  // left alone
  // A second call finds 1000 bytes, an exact multiple, and has nothing to drop.
  STORE_OK(rs_array_file_drop_torn_record(af_, nullptr, &dropped, &torn));
  EXPECT_FALSE(dropped);
}

TEST_F(ArrayFile, ShortReadInsideTheDataIsAnErrorUnlessTolerated) {
  make(100);
  std::vector<unsigned char> bytes(1000, 9);
  STORE_OK(rs_array_file_resize(af_, nullptr, 12, false));
  STORE_OK(rs_array_file_write(af_, nullptr, 0, 10, bytes.data()));
  // Past the data but inside the logical length: zeros, no short read.
  std::vector<unsigned char> buf(200, 0xAA);
  uint8_t flag = 0;
  STORE_OK(rs_array_file_read(af_, nullptr, 10, 2, &flag, buf.data()));
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(buf, std::vector<unsigned char>(200, 0));
  // The file is cut behind the object's back.
  ASSERT_EQ(truncate(path_.c_str(), 550), 0);
  flag = 0;
  std::fill(buf.begin(), buf.end(), 0xAA);
  // Records 5 and 6 cover bytes 500 to 699, of which 50 remain. The object still counts 1000 data
  // bytes, so this is a short read and not the zero tail. With the flag at 0 on entry it is an
  // error, and the flag comes back as 1.
  error_stack_t *es = rs_array_file_read(af_, nullptr, 5, 2, &flag, buf.data());
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(es_get_code(es), -1);
  EXPECT_NE(store_texts(es).find("Short read."), std::string::npos);
  // Set to 1 on entry, the flag allows the short read: the call succeeds with the 50 bytes found
  // and zeros for the other 150.
  flag = 1;
  STORE_OK(rs_array_file_read(af_, nullptr, 5, 2, &flag, buf.data()));
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 50, 9), 50);
  EXPECT_EQ(std::count(buf.begin() + 50, buf.end(), 0), 150);
}

TEST_F(ArrayFile, LastNonzeroRecord) {
  make(64);
  uint64_t index = 0;
  // The search runs backwards from the given record, and UINT64_MAX in index means that none was
  // found, as in this file without data.
  STORE_OK(rs_array_file_last_nonzero(af_, nullptr, 5, &index));
  EXPECT_EQ(index, UINT64_MAX);
  STORE_OK(rs_array_file_resize(af_, nullptr, 8, false));
  std::vector<unsigned char> rec(64, 0);
  // Record 6 is present but zero, and the records before it are a gap, so having data is not
  // enough to be found.
  STORE_OK(rs_array_file_write(af_, nullptr, 6, 1, rec.data()));
  STORE_OK(rs_array_file_last_nonzero(af_, nullptr, 7, &index));
  EXPECT_EQ(index, UINT64_MAX);
  // Setting just the last byte makes sure the whole record is examined.
  rec[63] = 1;
  STORE_OK(rs_array_file_write(af_, nullptr, 0, 1, rec.data()));
  STORE_OK(rs_array_file_last_nonzero(af_, nullptr, 7, &index));
  EXPECT_EQ(index, 0u);
  STORE_OK(rs_array_file_write(af_, nullptr, 3, 1, rec.data()));
  STORE_OK(rs_array_file_last_nonzero(af_, nullptr, 7, &index));
  EXPECT_EQ(index, 3u);
  // Starting from 2 leaves record 3 out, so the answer falls back to record 0.
  STORE_OK(rs_array_file_last_nonzero(af_, nullptr, 2, &index));
  EXPECT_EQ(index, 0u);
  // As a start, UINT64_MAX means no record at all, so nothing is found although records 0 and 3
  // are nonzero.
  STORE_OK(rs_array_file_last_nonzero(af_, nullptr, UINT64_MAX, &index));
  EXPECT_EQ(index, UINT64_MAX);
}

TEST_F(ArrayFile, BoundsAndDirectIoAssert) {
  make(100);
  STORE_OK(rs_array_file_resize(af_, nullptr, 3, false));
  std::vector<unsigned char> buf(301);
  // Three records end at byte 300. Offset 1 in record 2 would end at 301 and asserts, while offset
  // 0 ends exactly at 300 and passes.
  EXPECT_NE(files_assertion_text([&] {
              es_free(rs_array_file_write_partial(af_, nullptr, 2, 1, buf.data(), 100));
            }).find("IO out of bounds."),
            std::string::npos);
  EXPECT_EQ(files_assertion_text([&] {
              es_free(rs_array_file_write_partial(af_, nullptr, 2, 0, buf.data(), 100));
            }),
            "");
  array_file_t *direct = nullptr;
  STORE_OK(rs_array_file_new(path_.c_str(), 520, false, false, nullptr, &direct));
  EXPECT_NE(files_assertion_text([&] { es_free(rs_array_file_open(direct, nullptr, true)); })
                .find("Direct IO unsupported."),
            std::string::npos);
  // Whether the refused open left the file open is not assumed: the record size is changed on a
  // closed object.
  if (rs_array_file_is_open(direct)) es_free(rs_array_file_close(direct, nullptr, nullptr));
  rs_array_file_set_record_size(direct, 1024);
  STORE_OK(rs_array_file_open(direct, nullptr, true));
  EXPECT_TRUE(rs_array_file_is_open(direct));
  STORE_OK(rs_array_file_free(direct, nullptr, nullptr));
}

TEST_F(ArrayFile, ResizeBelowZeroAndCreateOverExisting) {
  make(100);
  std::vector<unsigned char> buf(300, 1);
  STORE_OK(rs_array_file_resize(af_, nullptr, 3, false));
  STORE_OK(rs_array_file_write(af_, nullptr, 0, 3, buf.data()));
  // 3 - 5 stops at zero, and the data on disk goes with the logical length.
  STORE_OK(rs_array_file_resize(af_, nullptr, -5, false));
  EXPECT_EQ(rs_array_file_logical_bytes(af_), 0u);
  EXPECT_EQ(store_file_size(path_), 0u);
  STORE_OK(rs_array_file_close(af_, nullptr, nullptr));
  store_write_file(path_, std::vector<unsigned char>(300, 5));
  // Creating over an existing file discards its 300 bytes.
  STORE_OK(rs_array_file_create(nullptr, path_.c_str(), 100, 0));
  EXPECT_EQ(store_file_size(path_), 0u);
  // A small file opens with its allocated blocks as logical length.
  store_write_file(path_, std::vector<unsigned char>(300, 5));
  STORE_OK(rs_array_file_open(af_, nullptr, false));
  uint64_t records = 0, rest = 0;
  rs_array_file_count(af_, &records, &rest);
  EXPECT_EQ(records, 3u);
  uint64_t allocated = 0;
  STORE_OK(rs_array_file_count_on_disk(af_, &allocated));
  // The expected value comes from count_on_disk and not from a constant, because the allocation
  // unit depends on the file system.
  rs_array_file_logical_count(af_, &records, &rest);
  EXPECT_EQ(records, allocated);
  EXPECT_GE(records, 3u);
}

// Bytes the file system holds for a file.
uint64_t allocated_bytes(const std::string &path) {
  struct stat st {};
  // st_blocks counts units of 512 bytes whatever block size the file system uses. A failed stat
  // gives 0.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Records of four file-system blocks, each block zero or not by a pattern:
// the zero blocks go back, the file reads the same byte for byte, the punch
// keeps the last record's bytes (so the count an open finds stays).
TEST_F(ArrayFile, PunchedZeroBlocksGoBackAndEveryByteReadsTheSame) {
  const uint32_t block = RS_ARRAY_FILE_PUNCH_BLOCK, rs = 4 * block;
  make(rs);
  const bool patterns[][4] = {{1, 0, 0, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 1, 0, 1}, {1, 0, 0, 0}, {0, 0, 1, 0}};
  const uint64_t n = sizeof patterns / sizeof patterns[0];
  std::vector<unsigned char> bytes(n * rs, 0);
  uint64_t kept = 0;
  for (uint64_t r = 0; r < n; r++)
    for (int b = 0; b < 4; b++)
      if (patterns[r][b]) {
        // One nonzero byte must be enough to keep a block. The value differs by record, so a
        // mixed-up record would show in the comparison. The patterns keep 10 of the 24 blocks.
        bytes[r * rs + b * block + 7] = static_cast<unsigned char>(1 + r);
        kept += block;
      }
  STORE_OK(rs_array_file_resize(af_, nullptr, static_cast<int64_t>(n), false));
  STORE_OK(rs_array_file_write(af_, nullptr, 0, n, bytes.data()));
  // File systems may put off allocation until the data is written out, so the block count means
  // little before a sync.
  STORE_OK(rs_array_file_sync(af_, true));
  ASSERT_GE(allocated_bytes(path_), n * rs);
  STORE_OK(rs_array_file_punch_zeros(af_, nullptr, 0, n));
  const uint64_t after = allocated_bytes(path_);
  if (after >= n * rs) GTEST_SKIP() << "the file system gives no holes";
  // A block more where the file system keeps its extent map in one.
  EXPECT_GE(after, kept);
  EXPECT_LE(after, kept + block);
  EXPECT_EQ(store_read_file(path_), bytes);
  // Punching records 3 to 5 frees them but the last, whose zero blocks go.
  STORE_OK(rs_array_file_punch(af_, nullptr, 3, 10));
  for (uint64_t i = 3 * rs; i < (n - 1) * rs; i++) bytes[i] = 0;
  // Record 3 still held two blocks and record 4 one, so three more go and 7 of the original 24
  // stay, plus the spare one.
  EXPECT_LE(allocated_bytes(path_), kept - 3 * block + block);
  EXPECT_LT(allocated_bytes(path_), after);
  EXPECT_EQ(store_read_file(path_), bytes);
  uint64_t records = 0, rest = 0;
  rs_array_file_count(af_, &records, &rest);
  // Punching frees blocks without changing the file size, so the record count holds.
  EXPECT_EQ(records, n);
}

TEST_F(ArrayFile, CloseReportsAFailedSync) {
  // The data may never reach the disk: the caller must hear of it.
  make(100);
  std::vector<unsigned char> buf(100, 3);
  STORE_OK(rs_array_file_resize(af_, nullptr, 1, false));
  STORE_OK(rs_array_file_write(af_, nullptr, 0, 1, buf.data()));
  fault_plan plan;
  plan.mode = FAULT_FAIL;
  plan.target = FAULT_AT_SYNC;
  // The first sync after this point fails. The plan is installed after the write, so the close is
  // what meets it.
  plan.n = 1;
  plan.error = EIO;
  fault_files faults(plan);
  error_stack_t *es = rs_array_file_close(af_, nullptr, nullptr);
  EXPECT_TRUE(faults.fired());
  EXPECT_NE(es, nullptr);
  EXPECT_NE(store_texts(es).find("Error synchronizing file"), std::string::npos);
  // The object ends up closed in spite of the error, and TearDown just has to free it.
  EXPECT_FALSE(rs_array_file_is_open(af_));
}

TEST_F(ArrayFile, WriteAndReadLists) {
  make(16);
  STORE_OK(rs_array_file_resize(af_, nullptr, 6, false));
  std::vector<unsigned char> a(32, 'a'), b(48, 'b');
  // The counts are in records of 16 bytes: a fills records 1 and 2, b fills 3 to 5, which is
  // exactly the end of the logical length.
  array_file_run_t runs[] = {{a.data(), 2}, {b.data(), 3}};
  STORE_OK(rs_array_file_write_list(af_, nullptr, 1, runs, 2));
  std::vector<unsigned char> x(32), y(48);
  array_file_run_t back[] = {{x.data(), 2}, {y.data(), 3}};
  uint8_t flag = 0;
  STORE_OK(rs_array_file_read_list(af_, nullptr, 1, back, 2, &flag));
  EXPECT_EQ(x, a);
  EXPECT_EQ(y, b);
  auto disk = store_read_file(path_);
  ASSERT_EQ(disk.size(), 96u);
  // Record 0 was skipped by the list, so it is a gap of 16 zeros.
  EXPECT_EQ(std::count(disk.begin(), disk.begin() + 16, 0), 16);
}

}  // namespace
