// The cluster blocklet table: sizes from the settings, the counters against
// a plain model through random appends, count and flag changes, the image
// round trip and its digests, and images whose counts cannot fit (code 6,
// no read past the image).
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"

namespace {

// The initialiser runs while the program's globals are set up, before gtest runs a test, so the
// tests below can create settings and tables at once. The value itself is not read here.
const bool kStarted = bp_test_start_library();

// One row holds four settings and the sizes they must give. The widths are bytes per stored field,
// record is the bytes per blocklet in the main part, and image is the whole serialised table.
struct sizes_row {
  int64_t body, mean, max, compression;
  uint32_t cap, width_element, width_length, record;
  uint64_t image;
};

// The expected numbers hang together. A record is its element width, two length widths, 4 bytes
// and a 16-byte hash, so 2 + 2*2 + 4 + 16 = 26. The image fits 32 bytes of digests, 4 per
// reference count and the records at full capacity, rounded up to 1024: 32 + 1070*4 + 1070*26 =
// 32132, which gives 32768. Compression doubles the capacity from 535 to 1070.
TEST(ClusterBlocklets, SizesFollowTheSettings) {
  // The maxima sit on the edges of the widths. An element is 4 bytes longer than its data, so 251
  // gives 255 and still fits one byte, 65531 gives 65535 and fits two, and 65532 gives 65536 and
  // needs three while its data length still fits two. 16777216 is 2^24, one more than three bytes
  // hold, so both widths become 4.
  const sizes_row rows[] = {
      {8388608, 16384, 32768, 7, 1070, 2, 2, 26, 32768},  // the defaults
      {8388608, 16384, 32768, 0, 535, 2, 2, 26, 16384},
      {65536, 16384, 251, 0, 6, 1, 1, 23, 1024},
      {8388608, 16384, 65531, 7, 1070, 2, 2, 26, 32768},
      {8388608, 16384, 65532, 7, 1070, 3, 2, 27, 33792},
      {8388608, 16384, 16777216, 7, 1070, 4, 4, 32, 38912},
  };
  for (const sizes_row &r : rows) {
    cluster_world w;
    w.set(BP_SETTING_CLUSTER_BODY_SIZE, r.body);
    w.set(BP_SETTING_MEAN_BLOCKLET_LENGTH, r.mean);
    w.set(BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, r.max);
    w.set(BP_SETTING_COMPRESSION_FUNCTION, r.compression);
    SCOPED_TRACE(r.max);
    EXPECT_EQ(bp_cluster_blocklets_capacity(w.settings, w.states), r.cap);
    EXPECT_EQ(bp_cluster_blocklets_record_size(w.settings), r.record);
    EXPECT_EQ(bp_cluster_blocklets_serialised_size(w.settings, w.states), r.image);
    bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(w.settings, w.states);
    EXPECT_EQ(t->width_element, r.width_element);
    EXPECT_EQ(t->width_data_length, r.width_length);
    // The hash is the last field of a record, so its position plus 16 must equal the record size.
    // In the default row that is 10 + 16 = 26.
    EXPECT_EQ(t->position_hash, r.width_element + 2 * r.width_length + 4);
    bp_cluster_blocklets_destroy(t);
  }
}

TEST(ClusterBlocklets, EmptyImageIsTheDigestOfNothingThenZeroes) {
  cluster_world w;
  bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(w.settings, w.states);
  // Filling with 0xAA first shows up any byte that serialising leaves unwritten, since the rest of
  // the test expects digests or zeroes throughout.
  std::vector<uint8_t> image(bp_cluster_blocklets_image_size(t), 0xAA);
  bp_cluster_blocklets_serialise(t, image.data(), image.size());
  uint8_t empty[16];
  sf_md5_buffer("", 0, empty);
  EXPECT_EQ(0, memcmp(image.data(), empty, 16));
  // The last 16 bytes are the digest of the main part. With no records there are no reference
  // counts either, so the main part starts right after the first digest, at 16, and its digest
  // covers the zero filling as well.
  const size_t main_at = image.size() - 16;
  for (size_t i = 16; i < main_at; ++i) ASSERT_EQ(image[i], 0) << i;
  EXPECT_TRUE(sf_md5_check(image.data() + 16, main_at - 16, image.data() + main_at));
  bp_cluster_blocklets_destroy(t);
}

// A small table (capacity 6) for the stack rules of compacted records.
class SmallClusterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.set(BP_SETTING_CLUSTER_BODY_SIZE, 65536);
    w_.set(BP_SETTING_COMPRESSION_FUNCTION, 0);
    t_ = bp_cluster_blocklets_create(w_.settings, w_.states);
    ASSERT_EQ(bp_cluster_blocklets_get_capacity(t_), 6u);
  }
  void TearDown() override { bp_cluster_blocklets_destroy(t_); }
  // All 16 bytes equal the seed, so the first byte of a stored hash is enough to tell which record
  // it came from.
  std::vector<uint8_t> hash(uint8_t seed) { return std::vector<uint8_t>(16, seed); }
  // The element is 104 bytes, the 100 of data plus 4, and that is the figure the unreferenced byte
  // count must show later. The offset is 0 for each record because these tests don't look at
  // offsets.
  void live(uint8_t seed, uint32_t refs = 1) {
    bp_cluster_blocklets_append(t_, refs, 100, 100, 0, 104, 0, hash(seed).data());
  }
  // The 0x20 passed as flags is there to be stripped: the stack test expects it gone from the
  // stored record.
  void compacted(uint8_t seed) {
    bp_cluster_blocklets_append_compacted(t_, 100, 100, 0x20, hash(seed).data());
  }
  uint8_t compacted_seed(uint32_t k) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_blocklets_get_compacted_info(t_, k, &info);
    return bp_blocklet_hash_bytes(&info.hash)[0];
  }
  cluster_world w_;
  bp_cluster_blocklets_t *t_ = nullptr;
};

// Three live and three compacted records fill the six slots. Compacted records give way to live
// ones but never push anything out themselves, so 14 is dropped on arrival while live record 4
// takes the slot of 13. Index 0 is the oldest compacted record.
TEST_F(SmallClusterTable, LiveRecordsTakeTheNewestCompactedSlotWhenFull) {
  for (uint8_t s = 1; s <= 3; ++s) live(s);
  for (uint8_t s = 11; s <= 13; ++s) compacted(s);
  EXPECT_EQ(bp_cluster_blocklets_get_compacted_count(t_), 3u);
  compacted(14);  // full: ignored
  EXPECT_EQ(bp_cluster_blocklets_get_compacted_count(t_), 3u);
  live(4);  // drops 13, the most recent
  ASSERT_EQ(bp_cluster_blocklets_get_compacted_count(t_), 2u);
  EXPECT_EQ(compacted_seed(0), 11);
  EXPECT_EQ(compacted_seed(1), 12);
  bp_cluster_blocklet_info_t info;
  bp_cluster_blocklets_get_compacted_info(t_, 0, &info);
  EXPECT_EQ(info.flags, 0x402u);  // 0x20 cleared, 0x402 set
  EXPECT_EQ(info.reference_count, 0u);
  EXPECT_EQ(info.element_length, 0u);
}

// Each call breaks one precondition, and the capture records the assertion so that the test can go
// on. With default lengths a data length has two bytes, so 65536 is the first value that does not
// fit. 0x100000000 is likewise one past the UINT32 range, and index 7 lies beyond the capacity of
// 6 however the earlier appends ended.
TEST_F(SmallClusterTable, ProgramFaultsAreAssertions) {
  core_capture capture;
  bp_cluster_blocklets_append(t_, 1, 65536, 1, 0, 5, 0, hash(1).data());
  EXPECT_TRUE(capture.asserted("Field is out of bounds."));
  bp_cluster_blocklets_append(t_, 1, 1, 1, 0, 5, BP_CLUSTER_BLOCKLET_COMPACTED, hash(2).data());
  EXPECT_TRUE(capture.asserted("Must not set compacted flag."));
  bp_cluster_blocklets_set_reference_override(t_, 0x100000000ull);
  EXPECT_TRUE(capture.asserted("Reference count override must be within the UINT32 range."));
  bp_cluster_blocklet_info_t info;
  bp_cluster_blocklets_get_info(t_, 7, &info);
  EXPECT_TRUE(capture.asserted("Blocklet is out of bounds."));
}

// The override hides the stored count on reading but does not block storing. The count of 5 reads
// as 9, then the stored 0 moves the record's 104 bytes to the unreferenced totals at once.
// Removing the override shows the 0 underneath and must not count the record a second time.
TEST_F(SmallClusterTable, OverrideMakesAZeroStoreCountAsUnreferenced) {
  live(1, 5);
  bp_cluster_blocklets_set_reference_override(t_, 9);
  EXPECT_EQ(bp_cluster_blocklets_get_reference_count(t_, 0), 9u);
  bp_cluster_blocklets_store_reference_count(t_, 0, 0);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(t_), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_bytes(t_), 104u);
  bp_cluster_blocklets_set_reference_override(t_, BP_CLUSTER_BLOCKLETS_NO_OVERRIDE);
  EXPECT_EQ(bp_cluster_blocklets_get_reference_count(t_, 0), 0u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(t_), 1u);
}

// The counters a table must show for its records.
struct model_record {
  uint32_t refs, flags, element;
};

// The totals are added up afresh from the model on each call, so an update that the table misses
// or applies twice shows at the step where it happens. A failed ASSERT leaves just this helper, so
// callers must look for failures themselves.
void expect_counters(const bp_cluster_blocklets_t *t, const std::vector<model_record> &m) {
  uint32_t damaged = 0, compression = 0, dedupe = 0, unreferenced = 0;
  uint64_t bytes = 0;
  for (const model_record &r : m) {
    damaged += (r.flags & BP_CLUSTER_BLOCKLET_DAMAGED) != 0;
    compression += (r.flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION) != 0;
    dedupe += (r.flags & BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE) != 0;
    if (r.refs == 0) {
      unreferenced++;
      bytes += r.element;
    }
  }
  ASSERT_EQ(bp_cluster_blocklets_get_count(t), m.size());
  EXPECT_EQ(bp_cluster_blocklets_get_damaged_count(t), damaged);
  EXPECT_EQ(bp_cluster_blocklets_get_skipped_compression_count(t), compression);
  EXPECT_EQ(bp_cluster_blocklets_get_skipped_dedupe_count(t), dedupe);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(t), unreferenced);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_bytes(t), bytes);
}

// The generator has a fixed seed, so a failing step comes back on the next run. Reference counts
// are drawn from 0 to 2 to make moves into and out of the unreferenced totals frequent.
TEST(ClusterBlocklets, CountersFollowRandomChangesAndSurviveTheImage) {
  cluster_world w;
  std::mt19937_64 rng(56);
  bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(w.settings, w.states);
  std::vector<model_record> m;
  const uint32_t flag_bits[] = {BP_CLUSTER_BLOCKLET_DAMAGED, BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION,
                                BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE, BP_CLUSTER_BLOCKLET_META_DATA};
  uint32_t offset = 0;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t op = rng() % 4;
    // Stopping at 900 stays under the default capacity of 1070, so an append never meets a full
    // table. When the limit is reached, operation 0 falls through to the set_info case below.
    if (op == 0 && m.size() < 900) {
      model_record r{static_cast<uint32_t>(rng() % 3), 0, static_cast<uint32_t>(4 + rng() % 30000)};
      for (uint32_t bit : flag_bits)
        if (rng() % 4 == 0) r.flags |= bit;
      uint8_t hash[16];
      for (uint8_t &b : hash) b = static_cast<uint8_t>(rng());
      bp_cluster_blocklets_append(t, r.refs, r.element - 4, r.element, offset, r.element, r.flags,
                                  hash);
      offset += r.element;
      m.push_back(r);
    } else if (!m.empty()) {
      const uint32_t i = static_cast<uint32_t>(rng() % m.size());
      if (op == 1) {
        m[i].refs = static_cast<uint32_t>(rng() % 3);
        bp_cluster_blocklets_store_reference_count(t, i, m[i].refs);
      } else if (op == 2) {
        // The XOR toggles one flag, so the old and new flags differ in exactly one bit and the
        // matching counter must move by one, or not at all for the meta-data flag.
        m[i].flags ^= flag_bits[rng() % 4];
        bp_cluster_blocklets_replace_flags(t, i, m[i].flags);
      } else {
        // The record is read first so that its hash and its two other lengths go back unchanged.
        // Only the three fields that feed the counters are replaced.
        bp_cluster_blocklet_info_t info;
        bp_cluster_blocklets_get_info(t, i, &info);
        m[i] = {static_cast<uint32_t>(rng() % 3), m[i].flags ^ flag_bits[rng() % 4],
                static_cast<uint32_t>(4 + rng() % 30000)};
        info.reference_count = m[i].refs;
        info.flags = m[i].flags;
        info.element_length = m[i].element;
        bp_cluster_blocklets_set_info(t, i, &info);
      }
    }
    expect_counters(t, m);
    if (::testing::Test::HasFailure()) break;
  }
  std::vector<uint8_t> image(bp_cluster_blocklets_image_size(t));
  bp_cluster_blocklets_serialise(t, image.data(), image.size());
  const char *failing = nullptr;
  // The image does not supply the record counts: both the digest check and the parse are told them
  // by the caller. The digest check needs the count to know where the reference counts end and the
  // main part begins.
  ASSERT_TRUE(bp_cluster_blocklets_check_digests(image.data(), image.size(), m.size(), w.settings,
                                                 w.states, &failing));
  bp_cluster_blocklets_t *back = bp_cluster_blocklets_create(w.settings, w.states);
  ASSERT_EQ(bp_cluster_blocklets_parse(back, image.data(), image.size(),
                                       static_cast<uint32_t>(m.size()), 0),
            nullptr);
  expect_counters(back, m);
  uint64_t running = 0;
  for (uint32_t i = 0; i < m.size(); ++i) {
    bp_cluster_blocklet_info_t a, b;
    bp_cluster_blocklets_get_info(t, i, &a);
    bp_cluster_blocklets_get_info(back, i, &b);
    // The sum is compared rather than a.offset, because set_info has changed element lengths in
    // the first table after its offsets were given.
    EXPECT_EQ(b.offset, running);  // offsets are running sums, never stored
    running += a.element_length;
    EXPECT_EQ(a.reference_count, b.reference_count);
    EXPECT_EQ(a.element_length, b.element_length);
    EXPECT_EQ(a.data_length, b.data_length);
    EXPECT_EQ(a.input_length, b.input_length);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_TRUE(bp_blocklet_hash_equal(&a.hash, &b.hash));
  }
  bp_cluster_blocklets_destroy(back);
  bp_cluster_blocklets_destroy(t);
}

TEST(ClusterBlocklets, DigestsNameTheFailingPart) {
  cluster_world w;
  bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(w.settings, w.states);
  for (uint8_t s = 1; s <= 4; ++s) {
    std::vector<uint8_t> hash(16, s);
    bp_cluster_blocklets_append(t, s, 10, 10, 0, 14, 0, hash.data());
  }
  std::vector<uint8_t> image(bp_cluster_blocklets_image_size(t));
  bp_cluster_blocklets_serialise(t, image.data(), image.size());
  struct row {
    size_t at;
    const char *part;
  } rows[] = {{3, "blocklet reference"}, {16, "blocklet reference"}, {40, "blocklet main"},
              {image.size() - 300, "blocklet main"}, {image.size() - 1, "blocklet main"}};
  for (const row &r : rows) {
    std::vector<uint8_t> bad = image;
    bad[r.at] ^= 0x10;
    const char *failing = nullptr;
    EXPECT_FALSE(bp_cluster_blocklets_check_digests(bad.data(), bad.size(), 4, w.settings, w.states,
                                                    &failing));
    EXPECT_STREQ(failing, r.part) << r.at;
  }
  bp_cluster_blocklets_destroy(t);
}

TEST(ClusterBlocklets, CountsThatCannotFitAreCorruptNotReadsPastTheImage) {
  cluster_world w;
  bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(w.settings, w.states);
  const uint64_t size = bp_cluster_blocklets_image_size(t);
  // An image exactly as long as it must be, on the heap, so that ASan sees
  // any byte read past it.
  std::vector<uint8_t> image(size, 0);
  const uint32_t cap = bp_cluster_blocklets_get_capacity(t);
  const struct {
    uint32_t n, t;
  } rows[] = {{cap + 1, 0}, {0, cap + 1}, {cap, 1}, {0xFFFFFFFFu, 0}, {1, 0xFFFFFFFFu},
              {0x40000000u, 0x40000000u}};
  core_capture capture;
  for (const auto &r : rows) {
    const char *failing = nullptr;
    // This check gets the live count alone. Where that count does fit, as in the row with 0, it
    // still fails because zeroes are not the digest the image should carry.
    EXPECT_FALSE(bp_cluster_blocklets_check_digests(image.data(), size, r.n, w.settings, w.states,
                                                    &failing));
    error_stack_t *e = bp_cluster_blocklets_parse(t, image.data(), size, r.n, r.t);
    ASSERT_NE(e, nullptr) << r.n << " " << r.t;
    EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
    es_free(e);
    // A refused parse must leave the table empty, and the same table is then used for the next
    // row.
    EXPECT_EQ(bp_cluster_blocklets_get_count(t), 0u);
  }
  // The largest counts that fit do parse.
  EXPECT_EQ(bp_cluster_blocklets_parse(t, image.data(), size, cap - 3, 3), nullptr);
  EXPECT_TRUE(capture.asserts().empty());
  bp_cluster_blocklets_destroy(t);
}

}  // namespace
