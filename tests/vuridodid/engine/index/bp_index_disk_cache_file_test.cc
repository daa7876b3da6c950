// The index disk cache file's encoder and decoder: what the code writes,
// Python's independent reader decodes field by field; what Python writes
// (a good record, an empty one, one with its entries' MD5, and records
// whose digest is good but whose entries were flipped, name another cycle,
// overflow K, lie outside the cycle's mask, name a cluster above the
// highest or disagree with their entries' MD5) decodes GOOD only when every
// entry is one the cycle can hold; headers with a bad digest, format
// 3, flag 2, R below the header's 160 bytes or cut short are refused; and
// hostile bytes under ASan/UBSan.
#include "vuridodid/lib/engine/index/bp_index_disk_cache_file_internal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "fuzz/disk_cache_fuzz_util.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint64_t kTop = uint64_t{1} << 63;

std::string script() { return ORVIK_SOURCE_DIR "/tests/vuridodid/engine/index/disk_cache_file.py"; }

TEST(IndexDiskCacheFile, PythonReadsWhatIsWritten) {
  bp_scratch_dir dir;
  uint32_t k = 113;  // the "small" write cache's maximum
  bp_index_disk_cache_header_t h{2, bp_index_disk_cache_record_size(k), k};
  EXPECT_EQ(h.record_size, 1400u);
  EXPECT_EQ(bp_index_disk_cache_record_size(1820), 21884u);  // the default geometry
  std::vector<uint8_t> file(3 * h.record_size);
  bp_index_disk_cache_encode_header(h, file.data());
  std::string want = "h 2 1400 113\n";
  std::mt19937_64 rng(105);
  for (uint32_t cycle = 0; cycle < 2; cycle++) {
    bp_index_disk_cache_record_t r;
    r.cycle = cycle;
    for (int i = 0; i < 40 + 60 * static_cast<int>(cycle); i++) r.added.push_back({kTop | (rng() >> 1), 1 + static_cast<uint32_t>(rng() % 900)});
    for (int i = 0; i < 13; i++) r.deleted.push_back({kTop | (rng() >> 1), 1 + static_cast<uint32_t>(rng() % 900)});
    ASSERT_TRUE(bp_index_disk_cache_encode_record(r, h.record_size, file.data() + (cycle + 1) * h.record_size));
    want += "r " + std::to_string(cycle) + " " + std::to_string(r.added.size()) + " " + std::to_string(r.deleted.size()) + "\n";
    for (const auto &e : r.added) want += "n " + std::to_string(e.prefix) + " " + std::to_string(e.cluster) + "\n";
    for (const auto &e : r.deleted) want += "d " + std::to_string(e.prefix) + " " + std::to_string(e.cluster) + "\n";
    // And back through the decoder.
    bp_index_disk_cache_record_t back;
    bp_index_disk_cache_expect_t x{cycle, 1, kTop, 900};
    ASSERT_EQ(bp_index_disk_cache_decode_record(file.data() + (cycle + 1) * h.record_size, h.record_size, h, x, &back),
              BP_INDEX_DISK_CACHE_GOOD);
    EXPECT_EQ(back.added.size(), r.added.size());
    EXPECT_EQ(back.deleted.back().prefix, r.deleted.back().prefix);
  }
  bp_index_disk_cache_record_t too_big;
  too_big.added.resize(k + 1, {kTop, 1});
  EXPECT_FALSE(bp_index_disk_cache_encode_record(too_big, h.record_size, file.data()));
  bp_write_bytes(dir.file("index_cache.dat"), file);
  bool ok = false;
  EXPECT_EQ(cycle_python_script(script(), "read " + dir.file("index_cache.dat"), &ok), want);
  EXPECT_TRUE(ok);
  bp_index_disk_cache_header_t back;
  EXPECT_EQ(bp_index_disk_cache_decode_header(file.data(), file.size(), &back), BP_INDEX_DISK_CACHE_GOOD);
  EXPECT_EQ(back.record_size, h.record_size);
  EXPECT_EQ(back.capacity, k);
}

TEST(IndexDiskCacheFile, RecordsAreGoodOnlyWhenTheCycleCanHoldThem) {
  bp_scratch_dir dir;
  bool ok = false;
  std::string statuses = cycle_python_script(script(), "write " + dir.path(), &ok);
  ASSERT_TRUE(ok);
  std::vector<uint8_t> file = bp_read_bytes(dir.file("records.dat"));
  bp_index_disk_cache_header_t h;
  ASSERT_EQ(bp_index_disk_cache_decode_header(file.data(), file.size(), &h), BP_INDEX_DISK_CACHE_GOOD);
  ASSERT_EQ(h.record_size, 164u);
  std::istringstream in(statuses);
  int seen = 0;
  for (std::string s, name; in >> s;) {
    uint32_t cycle;
    in >> cycle >> name;
    bp_index_disk_cache_expect_t x{cycle, 1, kTop, 1000};
    bp_index_disk_cache_record_t r;
    const uint8_t *slot = file.data() + uint64_t{cycle + 1} * h.record_size;
    bp_index_disk_cache_status_t got = bp_index_disk_cache_decode_record(slot, h.record_size, h, x, &r);
    EXPECT_EQ(got, name == "good" ? BP_INDEX_DISK_CACHE_GOOD : BP_INDEX_DISK_CACHE_CORRUPT) << cycle;
    if (got != BP_INDEX_DISK_CACHE_GOOD) {
      EXPECT_TRUE(r.added.empty() && r.deleted.empty()) << cycle;
    }
    if (cycle == 0) {
      EXPECT_EQ(r.added.size(), 2u);
      EXPECT_EQ(r.deleted.size(), 1u);
      EXPECT_EQ(r.deleted[0].cluster, 3u);
    }
    seen++;
  }
  EXPECT_EQ(seen, 10);
  // A record cut short.
  bp_index_disk_cache_record_t r;
  EXPECT_EQ(bp_index_disk_cache_decode_record(file.data() + h.record_size, 100, h, {0, 1, kTop, 1000}, &r),
            BP_INDEX_DISK_CACHE_CORRUPT);
  struct row {
    const char *file;
    bp_index_disk_cache_status_t status;
  } headers[] = {{"bad_md5.dat", BP_INDEX_DISK_CACHE_CORRUPT},
                 {"format3.dat", BP_INDEX_DISK_CACHE_UNKNOWN_FORMAT},
                 {"flag2.dat", BP_INDEX_DISK_CACHE_CORRUPT},
                 {"small.dat", BP_INDEX_DISK_CACHE_CORRUPT},
                 {"short.dat", BP_INDEX_DISK_CACHE_CORRUPT}};
  for (const row &x : headers) {
    std::vector<uint8_t> b = bp_read_bytes(dir.file(x.file));
    EXPECT_EQ(bp_index_disk_cache_decode_header(b.data(), b.size(), &h), x.status) << x.file;
  }
}

TEST(IndexDiskCacheFile, HostileBytes) {
  bp_index_disk_cache_record_t r{0, {{kTop | 1, 2}, {kTop | 3, 4}}, {{kTop | 5, 6}}};
  std::vector<uint8_t> good(bp_index_disk_cache_record_size(10));
  ASSERT_TRUE(bp_index_disk_cache_encode_record(r, static_cast<uint32_t>(good.size()), good.data()));
  EXPECT_EQ(fuzz_disk_cache(good.data(), good.size()), 0);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; i++) {
    std::vector<uint8_t> b = good;
    b.resize(rng() % 4 == 0 ? rng() % 400 : good.size());
    for (int f = 0; f < 2 && !b.empty(); f++) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_EQ(fuzz_disk_cache(b.data(), b.size()), 0);
  }
}

}  // namespace
