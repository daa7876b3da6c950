// Master filter: scan window and skip, auto-detection and the enable mask,
// directed filters, split headers, merging, reset, and the locations a
// stream of tar members gives however it is cut into buffers.
#include "libfilter/bp_master_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter_test_util.h"
#include "lib_quillon_c/text/array.h"

namespace {

using MasterFilter = filter_framework;

constexpr uint64_t MiB = 1 << 20;

// Members whose metadata and boundaries are known: the stream and its
// locations as a reader of the format would list them.
struct tar_stream {
  std::string bytes;
  std::vector<stream_location> expected;
  void add(const std::string &name, const std::string &contents, char type = '0') {
    const int64_t at = int64_t(bytes.size());
    const uint64_t pad = (512 - contents.size() % 512) % 512;
    const bool extended = type == 'x' || type == 'g';
    const uint64_t head = extended ? 512 + contents.size() : 512;
    expected.push_back({1, at, head, 10});
    expected.push_back({0, at + 512 + int64_t(contents.size()), 0, 10});
    if (pad != 0) expected.push_back({1, at + 512 + int64_t(contents.size()), pad, 10});
    bytes += tar_member(name, contents, type);
  }
};

tar_stream sample_tar() {
  tar_stream t;
  t.add("empty", "");
  t.add("one", "1");
  t.add("PaxHeaders/long", std::string(100, 'p'), 'x');
  t.add("long", std::string(511, 'a'));
  t.add("exact", std::string(512, 'b'));
  t.add("over", std::string(513, 'c'));
  t.add("big", std::string(70000, 'd'));
  t.bytes.append(1024, '\0');  // end of archive
  return t;
}

TEST_F(MasterFilter, ScanWindowZeroTurnsFilteringOff) {
  tar_stream t = sample_tar();
  filter_run run = run_filter(t.bytes, {}, BP_FILTER_TYPE_UNKNOWN, ~0ull, 0);
  EXPECT_TRUE(run.locations.empty());
  EXPECT_EQ(run.results, std::vector<int>{BP_MASTER_FILTER_SKIPPING});
}

TEST_F(MasterFilter, TarMembersWhateverTheBufferSplits) {
  tar_stream t = sample_tar();
  const auto expected = merged(t.expected);
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    // The first header must start in the first buffer with its magic.
    const uint64_t max_piece = round % 4 == 0 ? 7 : round % 4 == 1 ? 600 : 5000;
    auto pieces = random_pieces(rng, t.bytes.size(), 262, max_piece);
    filter_run run = run_filter(t.bytes, pieces);
    ASSERT_EQ(merged(run.locations), expected) << "round " << round;
    stripped_stream s = strip_metadata(t.bytes, run.locations);
    EXPECT_EQ(reinsert_metadata(s), t.bytes);
    EXPECT_EQ(run.results.back(), BP_MASTER_FILTER_SEARCHING);
  }
}

TEST_F(MasterFilter, HeaderSplitOverTwoAndThreeBuffers) {
  std::string stream = tar_member("first", std::string(1000, 'x'));
  const uint64_t m = stream.size() + 100;  // the second header's first 100 bytes
  stream += tar_member("second", "yy");
  bp_master_filter_t *master = bp_master_filter_new(MiB, 20 * MiB, ~0ull, 3, nullptr, nullptr);
  array_t *locations = array_new(sizeof(bp_filter_location_t));
  auto data = reinterpret_cast<const uint8_t *>(stream.data());
  EXPECT_EQ(bp_master_filter_find_next(master, data, m, locations), BP_MASTER_FILTER_LOCKED);
  auto *last = static_cast<bp_filter_location_t *>(array_last(locations));
  EXPECT_EQ(last->kind, BP_FILTER_LOCATION_PARTIAL);
  EXPECT_EQ(last->offset, int64_t(m) - 100);
  EXPECT_EQ(last->length, 100u);
  EXPECT_EQ(last->filter_type, BP_FILTER_TYPE_TAR);
  // 200 more bytes: still not enough; kept behind the first 100.
  array_clear(locations);
  EXPECT_EQ(bp_master_filter_find_next(master, data + m, 200, locations), BP_MASTER_FILTER_LOCKED);
  ASSERT_EQ(array_count(locations), 1u);
  last = static_cast<bp_filter_location_t *>(array_last(locations));
  EXPECT_EQ(last->kind, BP_FILTER_LOCATION_PARTIAL);
  EXPECT_EQ(last->offset, -100);
  EXPECT_EQ(last->length, 200u);
  array_clear(locations);
  bp_master_filter_find_next(master, data + m + 200, stream.size() - m - 200, locations);
  ASSERT_GE(array_count(locations), 1u);
  auto *header = static_cast<bp_filter_location_t *>(array_get(locations, 0));
  EXPECT_EQ(header->kind, BP_FILTER_LOCATION_META_DATA);
  EXPECT_EQ(header->offset, -300);
  EXPECT_EQ(header->length, 512u);
  EXPECT_EQ(master->filter->partials_kept, 2u);
  array_free(locations);
  bp_master_filter_destroy(master);
}

TEST_F(MasterFilter, HundredMiBWithoutMagicIsSearchedOneWindowInEverySkip) {
  // One valid member planted at a time: found only where the stream is searched.
  struct row {
    uint64_t piece;  // buffer size
    uint64_t at;     // where the member starts
    bool found;
  };
  const row rows[] = {
      {100 * MiB, MiB / 2, true},
      {100 * MiB, 5 * MiB, false},
      {100 * MiB, 21 * MiB + 100, true},
      {100 * MiB, 30 * MiB, false},
      {100 * MiB, 42 * MiB + 100, true},
      {100 * MiB, 43 * MiB + 100, false},
      {3 * MiB, 21 * MiB + 100, true},
      {7 * MiB, 42 * MiB + 100, true},
      // Buffers of 8 MiB end inside skips: the third skip step takes the
      // whole buffer, so that skip is 23 MiB and the next window opens at 24.
      {8 * MiB, 21 * MiB + 100, false},
      {8 * MiB, 24 * MiB + 100, true},
  };
  std::string stream(100 * MiB, '\0');
  const std::string member = tar_member("planted", "z");
  for (const row &r : rows) {
    std::fill(stream.begin(), stream.end(), '\0');
    stream.replace(r.at, member.size(), member);
    std::vector<uint64_t> pieces(100 * MiB / r.piece + 1, r.piece);
    filter_run run = run_filter(stream, pieces, BP_FILTER_TYPE_UNKNOWN, ~0ull, MiB, 20 * MiB);
    EXPECT_EQ(!run.locations.empty(), r.found) << r.piece << " " << r.at;
    if (r.found) {
      EXPECT_EQ(run.locations[0].offset, int64_t(r.at));
    }
  }
  // Without any magic the first buffer ends in a skip.
  std::fill(stream.begin(), stream.end(), '\0');
  filter_run run = run_filter(stream, {2 * MiB, MiB / 2}, 3, ~0ull, MiB, 20 * MiB);
  EXPECT_EQ(run.results[0], BP_MASTER_FILTER_SKIPPING);
}

TEST_F(MasterFilter, DisabledFilterIsNeverChosenButALockedOneStays) {
  tar_stream t = sample_tar();
  uint64_t mask = ~0ull;
  bp_filter_mask_clear(&mask, BP_FILTER_TYPE_TAR);
  EXPECT_TRUE(run_filter(t.bytes, {}, BP_FILTER_TYPE_UNKNOWN, mask).locations.empty());
  // Directed to tar, the mask is not consulted.
  EXPECT_EQ(merged(run_filter(t.bytes, {}, BP_FILTER_TYPE_TAR, mask).locations),
            merged(t.expected));
  // Locked on tar, clearing its bit later changes nothing.
  bp_master_filter_t *m = bp_master_filter_new(MiB, 20 * MiB, ~0ull, 3, nullptr, nullptr);
  array_t *locations = array_new(sizeof(bp_filter_location_t));
  auto data = reinterpret_cast<const uint8_t *>(t.bytes.data());
  bp_master_filter_find_next(m, data, 2048, locations);
  bp_filter_mask_clear(&m->filter->enable_mask, BP_FILTER_TYPE_TAR);
  bp_master_filter_find_next(m, data + 2048, t.bytes.size() - 2048, locations);
  EXPECT_EQ(m->filter->headers_found, 7u);
  array_free(locations);
  bp_master_filter_destroy(m);
}

TEST_F(MasterFilter, DirectedToAnUnregisteredTypeAutoDetects) {
  tar_stream t = sample_tar();
  recording_log log;
  filter_run run = run_filter(t.bytes, {}, BP_FILTER_TYPE_RANDOM, ~0ull, MiB, 20 * MiB, log.log());
  EXPECT_TRUE(
      log.logged("Directed filter type is not registered. Filter type is set to \"auto detect\"."));
  EXPECT_EQ(merged(run.locations), merged(t.expected));
  // Directed to cpio, a tar stream gives nothing.
  EXPECT_TRUE(run_filter(t.bytes, {}, BP_FILTER_TYPE_CPIO_NEWC).locations.empty());
}

TEST_F(MasterFilter, HeaderBeginningInThePreviousBufferIsNotFoundByItsMagic) {
  std::string stream(300, 'q');
  stream += tar_member("a", "hello");
  stream += tar_member("b", "world");
  // The first buffer ends 100 bytes into the first header, before its magic.
  filter_run run = run_filter(stream, {400});
  ASSERT_FALSE(run.locations.empty());
  EXPECT_EQ(run.locations[0].offset, 300 + 1024);
}

TEST_F(MasterFilter, AdjacentMetadataOfOneHeaderBecomesOneLocation) {
  // An empty MTF STAN stream, then a pad stream of 100 bytes: the walk reports
  // 44 bytes of header and the pad right after it, which is one range.
  const std::string stream = mtf_stream("STAN", 0, 8) + mtf_stream("SPAD", 100) +
                             std::string(100, '\0') + std::string(50, 'r');
  filter_run run = run_filter(stream, {});
  ASSERT_EQ(run.locations.size(), 1u);
  EXPECT_EQ(run.locations[0], (stream_location{1, 0, 144, 22}));
}

TEST_F(MasterFilter, ResetSearchesAgainOnlyForTheFilterThatFoundAHeader) {
  const std::string tar = tar_member("a", std::string(2000, 'a'));
  std::string cpio = "070701";
  cpio += std::string(94 - 6, '0');
  cpio += "00000002";  // namesize at 94
  cpio += "00000000";  // check at 102
  cpio += std::string("b\0\0\0", 4);
  bp_master_filter_t *m = bp_master_filter_new(MiB, 20 * MiB, ~0ull, 3, nullptr, nullptr);
  array_t *locations = array_new(sizeof(bp_filter_location_t));
  bp_master_filter_find_next(m, reinterpret_cast<const uint8_t *>(tar.data()), 1000, locations);
  EXPECT_EQ(m->filter->locked, 1);
  bp_master_filter_reset(m);
  EXPECT_EQ(m->filter->locked, 0);
  array_clear(locations);
  const std::string next = cpio + std::string(100, 'q') + tar_member("c", "cc");
  bp_master_filter_find_next(m, reinterpret_cast<const uint8_t *>(next.data()), next.size(),
                             locations);
  ASSERT_GE(array_count(locations), 1u);
  auto *l = static_cast<bp_filter_location_t *>(array_get(locations, 0));
  EXPECT_EQ(l->filter_type, BP_FILTER_TYPE_TAR);
  EXPECT_EQ(l->offset, int64_t(cpio.size() + 100));
  array_free(locations);
  bp_master_filter_destroy(m);
}

TEST_F(MasterFilter, InconsistentReportsAreLoggedAndFilteringGoesOn) {
  // A tar header with a wrong checksum is no header; the walk picks up again
  // at the next member.
  std::string bad = tar_header("x", 0);
  bad[0] = 'y';
  tar_stream t;
  t.add("good", "1234");
  const std::string stream = t.bytes + bad + tar_member("after", "5");
  auto meta = metadata_only(run_filter(stream, {}).locations);
  ASSERT_EQ(meta.size(), 4u);
  EXPECT_EQ(meta[2].offset, int64_t(t.bytes.size() + 512));

  // An HP Data Protector block whose closing record claims the zero bytes
  // left: logged, not reported, and the next segment is still found.
  std::string segment(8112, '\0');
  segment.replace(0, 8, "nNBSABCD");
  put_be32(&segment, 32, 1000);
  put_be32(&segment, 40, 0x2000);
  std::string record(120, '\0');
  put_be32(&record, 0, 0xAAAAAAAA);
  put_be32(&record, 4, 6);
  put_be32(&record, 12, 1002);
  recording_log log;
  const std::string hpdp = segment + record + std::string(1000, 'q') + segment;
  filter_run run = run_filter(hpdp, {}, 3, ~0ull, MiB, 20 * MiB, log.log());
  EXPECT_TRUE(
      log.logged("Filter encountered unexpected meta-data. No data loss occurred. Zero "
                 "length metadata found"));
  const std::vector<stream_location> expected = {{1, 0, 8112, 14},
                                                 {1, int64_t(8112 + 120 + 1000), 8112, 14}};
  EXPECT_EQ(run.locations, expected);
}

}  // namespace
