// The cluster header: reference counts with their statistics, saturation
// at the tenure threshold and the untrusted-counts fallback; status bits of
// flag changes; moving a placeholder last; damage noticed across a rebuild;
// and checked reads of blocklets out of a body segment (compressed blocks
// handed out or decompressed, damaged data code 6 with the record flagged;
// a read of many blocklets, whose hash checks are batched, stops at the
// first bad one as a read in turn would).
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Drives cluster headers and whole clusters through their C interface and checks records,
// counters, log lines and buffers afterwards. One fixture works on a bare header, whose records
// append() lays back to back with no body behind them; the other fills a real cluster with three
// repetitive blocklets and reads them through arrays of requests. The batch tests build a fresh
// cluster for each table row, spoil a hash or a body byte, and derive from the row which blocklets
// must come out. Settings, states, statistics and log belong to a cluster_world shared by the
// headers made from it. This initialiser starts the library before a test runs.
const bool kStarted = bp_test_start_library();

class ClusterHeader : public ::testing::Test {
 protected:
  void SetUp() override { h_ = bp_cluster_header_init(12, w_.settings, w_.states); }
  void TearDown() override { bp_cluster_header_destroy(h_); }
  // Makes a record without any element bytes behind it. The data length is the element length less
  // 4, so the default 104 gives 100 and an element of 60 gives 56; an element of 0 stands for a
  // placeholder and keeps a data length of 100. The seed fills all 16 hash bytes, so records with
  // different seeds have different hashes.
  void append(uint8_t seed, uint32_t refs, uint32_t flags = 0, uint32_t element = 104) {
    std::vector<uint8_t> hash(16, seed);
    bp_cluster_header_append(h_, element == 0 ? 100 : element - 4, 100, offset_, element,
                             hash.data(), flags, refs);
    // Keeps the elements contiguous. A placeholder adds 0, so the record after it has the same
    // offset.
    offset_ += element;
  }
  int64_t stat(uint32_t id) { return bp_statistics_get(w_.statistics, id); }
  cluster_world w_;
  bp_cluster_header_t *h_ = nullptr;
  uint32_t offset_ = 0;
};

TEST_F(ClusterHeader, CountsIntoAndOutOfUseMoveTheStatistics) {
  append(1, 0, BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_DUPLICATE, 60);
  // The record was appended with a count of 0 and no statistics, so this first step from 0 to 3 is
  // what counts it as data in use and as resurrected.
  bp_cluster_header_set_reference_count(h_, nullptr, w_.statistics, 0, 3, nullptr);
  EXPECT_EQ(stat(BP_STAT_RESURRECTED_BLOCKLETS), 1);
  EXPECT_EQ(stat(BP_STAT_DATA_BLOCKLETS), 1);
  EXPECT_EQ(stat(BP_STAT_DATA_BYTES), 100);
  EXPECT_EQ(stat(BP_STAT_COMPRESS_INPUT_BYTES), 60);  // data length 56 + 4
  EXPECT_EQ(stat(BP_STAT_COMPRESS_OUTPUT_BYTES), 60);
  EXPECT_EQ(stat(BP_STAT_DUPLICATE_BYTES), 100);
  // The append never added these 60 bytes to the deleted ones, so taking them out goes below zero;
  // the return to 0 further down brings the figure back to 0.
  EXPECT_EQ(stat(BP_STAT_DELETED_BYTES), -60);
  EXPECT_EQ(bp_cluster_header_get_unreferenced_count(h_), 0u);
  bp_operation_statistics_t op;
  bp_operation_statistics_init(&op);
  bp_cluster_header_set_reference_count(h_, nullptr, w_.statistics, 0, 0, &op);
  EXPECT_EQ(stat(BP_STAT_DATA_BLOCKLETS), 0);
  EXPECT_EQ(stat(BP_STAT_DELETED_BYTES), 0);
  // Resurrection is counted as an event: dropping the blocklet again does not take it back, unlike
  // the data figures.
  EXPECT_EQ(stat(BP_STAT_RESURRECTED_BLOCKLETS), 1);
  // Both figures are 60 here, because the size before compression is the data length with its 4
  // bytes, 56 + 4, and the size after it is the element length.
  EXPECT_EQ(op.unique_bytes_before_compression, 60u);
  EXPECT_EQ(op.unique_bytes_after_compression, 60u);
  EXPECT_EQ(bp_cluster_header_get_unreferenced_count(h_), 1u);
  EXPECT_EQ(bp_cluster_header_get_unreferenced_bytes(h_), 60u);
}

TEST_F(ClusterHeader, CountsAtTheDefaultThresholdStay) {
  append(1, 0xFFFFFFFFu);
  // A count at the threshold no longer moves in either direction, so taking 5 away returns the
  // same value. Such a call reports nothing, which is why null statistics and log will do.
  EXPECT_EQ(bp_cluster_header_decrement_reference_count(nullptr, nullptr, h_, 0, 5, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(bp_cluster_header_increment_reference_count(nullptr, nullptr, h_, 0, 5), 0xFFFFFFFFu);
  append(2, 0xFFFFFFF0u);
  // Plain 32-bit addition would wrap here: 0xFFFFFFF0 + 100 is 0x100000054, which would leave a
  // count of 84. The count has to stop at 0xFFFFFFFF instead.
  EXPECT_EQ(bp_cluster_header_increment_reference_count(nullptr, nullptr, h_, 1, 100), 0xFFFFFFFFu);
  // Reaching the threshold is normal and must not mark the store's counts as suspect; the next
  // test shows that an underflow does.
  EXPECT_EQ(bp_states_get(w_.states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 0u);
}

TEST_F(ClusterHeader, AnUnderflowDistrustsTheClusterAndTheStoreOnce) {
  w_.set(BP_SETTING_BLOCKLET_TENURE_THRESHOLD, 50);
  // The header from SetUp was made under the old threshold, so it is replaced by one made after
  // the setting changed. TearDown then destroys the new one.
  bp_cluster_header_destroy(h_);
  h_ = bp_cluster_header_init(12, w_.settings, w_.states);
  append(1, 1);
  append(2, 0);
  append(3, 7);
  // Taking 2 from a count of 1 cannot be right, so the count becomes the threshold, 50, rather
  // than 0 or a wrapped value. At 50 it sticks, and the blocklet cannot be dropped on the strength
  // of a wrong count.
  EXPECT_EQ(bp_cluster_header_decrement_reference_count(w_.statistics, w_.log.log(), h_, 0, 2, nullptr), 50u);
  for (uint32_t i = 0; i < 3; ++i) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_header_get_info(h_, i, &info);
    // The other two records, at 0 and 7, were not touched by the call and still go to 50: one bad
    // count makes every count in this header doubtful. The record that was at 0 is thereby
    // referenced again, so the unreferenced count falls to 0.
    EXPECT_EQ(info.reference_count, 50u);
  }
  EXPECT_EQ(bp_cluster_header_get_unreferenced_count(h_), 0u);
  EXPECT_EQ(stat(BP_STAT_TENURE_BLOCKLETS), 3);
  EXPECT_EQ(bp_states_get(w_.states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1u);
  EXPECT_TRUE(w_.log.has("Cluster 12 contains a blocklet with hash 01010101010101010101010101010101, "
                         "whose reference count was too low. Reference count was 1, decrement was 2. Fixed."));
  // A second header sharing the same states. Its own underflow is logged as well, but the store is
  // already marked suspect, so the message about untrusted counts must not appear a second time.
  bp_cluster_header_t *other = bp_cluster_header_init(13, w_.settings, w_.states);
  std::vector<uint8_t> hash(16, 9);
  bp_cluster_header_append(other, 10, 10, 0, 14, hash.data(), 0, 0);
  bp_cluster_header_decrement_reference_count(nullptr, w_.log.log(), other, 0, 1, nullptr);
  EXPECT_EQ(w_.log.count("Cluster blocklet reference counts are now untrusted."), 1u);
  EXPECT_EQ(w_.log.count("whose reference count was too low."), 2u);
  bp_cluster_header_destroy(other);
}

TEST_F(ClusterHeader, FlagChangesMarkTheHeaderOnlyWhenTheyChangeSomething) {
  append(1, 1, BP_CLUSTER_BLOCKLET_DUPLICATED);
  bp_cluster_header_set_clean(h_);
  // The flag is already set, so this call changes nothing and the header has to stay clean;
  // otherwise a needless write of the header would follow from it.
  bp_cluster_header_set_flag(h_, 0, BP_CLUSTER_BLOCKLET_DUPLICATED, true);
  EXPECT_FALSE(bp_cluster_header_is_modified(h_));
  bp_cluster_header_set_flag(h_, 0, BP_CLUSTER_BLOCKLET_DAMAGED, true);
  EXPECT_EQ(bp_cluster_header_get_status(h_), BP_CLUSTER_STATUS_HEADER_MODIFIED);
  EXPECT_EQ(bp_cluster_header_get_damaged_count(h_), 1u);
  EXPECT_EQ(bp_cluster_header_cluster_flags(h_), 16);
  EXPECT_TRUE(bp_cluster_header_take_damage_noticed(h_));
  // Taking the notice also clears it, so one piece of damage is reported to one caller only.
  EXPECT_FALSE(bp_cluster_header_take_damage_noticed(h_));
  // Captures the failed assertion, so that the bad argument below can be checked for its message
  // without ending the test run.
  core_capture capture;
  bp_cluster_header_set_modified(h_, BP_CLUSTER_STATUS_CLEAN);
  EXPECT_TRUE(capture.asserted("Bad modified type."));
}

TEST_F(ClusterHeader, APlaceholderMovesLastAndTheMapFollows) {
  append(1, 1);
  append(2, 1, BP_CLUSTER_BLOCKLET_DAMAGED, 0);
  append(3, 1);
  append(4, 1);
  // The index is passed by address because the call changes it: it goes in as the placeholder's
  // place, 1, and comes back as its new place, 3.
  uint32_t i = 1;
  bp_cluster_header_move_placeholder_last(h_, &i);
  EXPECT_EQ(i, 3u);
  const uint8_t seeds[] = {1, 3, 4, 2};
  // The real elements keep their offsets, since only records move. The placeholder appended at 104
  // now takes the end of the last element, 208 + 104 = 312, which keeps the offsets rising along
  // the table.
  const uint32_t offsets[] = {0, 104, 208, 312};
  for (uint32_t k = 0; k < 4; ++k) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_header_get_info(h_, k, &info);
    EXPECT_EQ(bp_blocklet_hash_bytes(&info.hash)[0], seeds[k]);
    EXPECT_EQ(info.offset, offsets[k]);
    // The lookup by hash must give the new places too: seeds 3 and 4 have each moved down by one,
    // and seed 2 has gone from 1 to 3.
    EXPECT_EQ(bp_cluster_header_find(h_, &info.hash), int64_t{k});
  }
}

TEST_F(ClusterHeader, DamageNoticedSurvivesARebuildOnlyForNewDamage) {
  append(1, 1, BP_CLUSTER_BLOCKLET_DAMAGED);
  append(2, 1);
  // Clears any notice the old header still holds, so that a notice found on a fresh header comes
  // from comparing the two sets of records.
  bp_cluster_header_take_damage_noticed(h_);
  struct row {
    uint8_t seed;
    // Seed 1 was already damaged in the old header, so it is no news. Seed 2 was there undamaged,
    // and seed 7 was not there at all; damage on either is new.
    bool expected;
  } rows[] = {{1, false}, {2, true}, {7, true}};
  for (const row &r : rows) {
    bp_cluster_header_t *fresh = bp_cluster_header_init(12, w_.settings, w_.states);
    std::vector<uint8_t> hash(16, r.seed);
    bp_cluster_header_append(fresh, 100, 100, 0, 104, hash.data(), BP_CLUSTER_BLOCKLET_DAMAGED, 1);
    bp_cluster_header_merge_damage_noticed(fresh, h_);
    EXPECT_EQ(bp_cluster_header_take_damage_noticed(fresh), r.expected) << int{r.seed};
    bp_cluster_header_destroy(fresh);
  }
}

class ClusterRead : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = bp_cluster_init(5, true, w_.settings, w_.states);
    for (char fill : {'a', 'b', 'c'}) {
      // 5000 equal bytes compress well, so the three blocklets are stored compressed, as the tests
      // below rely on. Each has its own fill byte, hence its own hash and an index in the order a,
      // b, c.
      blocklets_.emplace_back(5000, fill);
      const std::vector<uint8_t> &d = blocklets_.back();
      const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
      ASSERT_TRUE(bp_cluster_add_blocklet(c_, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
    }
  }
  void TearDown() override { bp_cluster_destroy(c_); }
  cluster_world w_;
  bp_cluster_t *c_ = nullptr;
  std::vector<std::vector<uint8_t>> blocklets_;
};

TEST_F(ClusterRead, CompressedBlocksAreHandedOutUnlessAskedToDecompress) {
  std::vector<std::vector<uint8_t>> out(3, std::vector<uint8_t>(6000));
  // The fields are the buffer, its size, the blocklet index, the compressed mark, the flags and
  // the length. The mark starts at 9, which is neither of its results, so a field left unwritten
  // shows. The indexes are given out of order on purpose.
  bp_cluster_read_request_t r[3] = {{out[0].data(), 6000, 2, 9, 0, 0},
                                    {out[1].data(), 6000, 0, 9, 0, 0},
                                    {out[2].data(), 6000, 0, 9, 0, 0}};
  // The third argument is a mask of the compression functions the read may undo. With 0 the blocks
  // are handed out as stored.
  ASSERT_EQ(bp_cluster_read_blocklets(c_, nullptr, 0, nullptr, r, 3), nullptr);
  EXPECT_EQ(r[0].blocklet_index, 0u) << "sorted by index";
  for (const bp_cluster_read_request_t &q : r) {
    EXPECT_EQ(q.compressed, 1u);
    EXPECT_EQ(q.flags, uint32_t{BP_CLUSTER_BLOCKLET_COMPRESSED});
    // A block decompresses to a 4-byte length word followed by the data, hence 5004 bytes here and
    // the comparison from byte 4 on.
    std::vector<uint8_t> raw(5004);
    size_t produced = 0;
    // Goes by the request's own buffer and index, since sorting has moved the requests: out[0] was
    // lent to blocklet 2.
    ASSERT_EQ(decompress_one_block(q.buffer, q.length, raw.data(), raw.size(), &produced), nullptr);
    EXPECT_EQ(0, memcmp(raw.data() + 4, blocklets_[q.blocklet_index].data(), 5000));
  }
  // Bit f - 1 of the mask stands for compression function f, so this allows just the one function
  // the blocklets were compressed with.
  const uint64_t lzjb = uint64_t{1} << (COMPRESS_LZ_JB - 1);
  bp_cluster_read_request_t d{out[0].data(), 6000, 1, 0, 0, 0};
  ASSERT_EQ(bp_cluster_read_blocklets(c_, nullptr, lzjb, nullptr, &d, 1), nullptr);
  EXPECT_EQ(d.compressed, 0u);
  EXPECT_EQ(d.length, 5000u);
  EXPECT_EQ(0, memcmp(out[0].data(), blocklets_[1].data(), 5000));
}

TEST_F(ClusterRead, DamagedDataIsCodeSixAndFlagsTheRecord) {
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c_, 1, &info);
  // A byte of the compressed body: the block check fails.
  bp_cluster_body_get_buffer(bp_cluster_get_body(c_))[info.offset + 4 + 33] ^= 1;
  std::vector<uint8_t> out(6000);
  bp_cluster_read_request_t r{out.data(), out.size(), 1, 0, 0, 0};
  error_stack_t *e = bp_cluster_read_blocklets(c_, nullptr, 0, nullptr, &r, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("Internal reference #0x88A854F4."), std::string::npos);
  es_free(e);
  EXPECT_EQ(bp_cluster_get_damaged_count(c_), 1u);
  // Once flagged, the blocklet is not served again.
  e = bp_cluster_read_blocklets(c_, nullptr, 0, nullptr, &r, 1);
  ASSERT_NE(e, nullptr);
  // A different reference from the first failure shows that the read now stops at the damage flag
  // and does not test the bytes again.
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("#0x45AC5412."), std::string::npos);
  es_free(e);
}

// Blocklets stored compressed among the first count.
uint32_t compressed_count(bp_cluster_t *c, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < count; ++k) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, k, &info);
    n += (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
  }
  return n;
}

// A byte flipped at of compressed blocklet k's body (past its length word).
void spoil_body(bp_cluster_t *c, uint32_t k, uint32_t at) {
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, k, &info);
  // A fatal assertion leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well. A plain element has to be refused, because its bytes would fail the hash
  // check and not the block check.
  ASSERT_TRUE(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED);
  bp_cluster_body_get_buffer(bp_cluster_get_body(c))[info.offset + 4 + at] ^= 0x5A;
}

// Blocklets of random and repetitive bytes (stored plain and compressed),
// lengths about MD5 block edges, more than a batch holds; some recorded
// with a wrong hash. A read of all of them, in shuffled order, must leave
// what a read of one blocklet at a time leaves: those before the first bad
// one copied and trusted, the bad one flagged with its error, the rest and
// their buffers untouched.
TEST(ClusterBatchRead, StopsAtTheFirstBadBlockletAsAReadInTurn) {
  struct row {
    const char *name;
    // In ascending order, because the expected stopping place is taken from the first entry.
    std::vector<uint32_t> bad;  // recorded with a wrong hash
    int32_t spoilt;             // a compressed one with a byte of its body flipped, or -1
  };
  // Odd indexes are compressed and even ones plain, so the numbers pick the kind that fails. In
  // the last row blocklet 44 has a wrong hash and 45 a block that will not decompress: the hash
  // check of 44 may still be waiting in a batch when 45 fails, yet 44 is the one to report.
  const row rows[] = {{"none bad", {}, -1},
                      {"first", {0}, -1},
                      {"a plain one past a batch", {36}, -1},
                      {"a compressed one past a batch", {39}, -1},
                      {"two, the first counts", {21, 50}, -1},
                      {"last", {69}, -1},
                      {"a spoilt body", {}, 45},
                      {"a wrong hash before a spoilt body", {44}, 45}};
  const uint32_t kCount = 70;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cluster_world w;
    bp_cluster_t *c = bp_cluster_init(5, true, w.settings, w.states);
    // Seeded anew for each row, so all rows work on the same blocklets and differ only in what is
    // spoilt.
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t k = 0; k < kCount; ++k) {
      // MD5 works on 64-byte blocks and pads with at least 9 bytes: 119 + 9 = 128 is the longest
      // input that still ends in two blocks, while 128 needs a third. The lengths of 63 to 65 lie
      // about the first block edge.
      const uint32_t edges[] = {1, 63, 64, 65, 119, 128, 4000, 9001};
      const uint32_t length = k < 8 ? edges[k] : 1 + random() % 9000;
      std::vector<uint8_t> d(length);
      // Odd blocklets repeat a short pattern and compress; even ones do not.
      for (uint32_t b = 0; b < length; ++b)
        d[b] = k % 2 == 1 ? static_cast<uint8_t>("abcab"[b % 5] + k) : static_cast<uint8_t>(random());
      bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
      // The cluster takes the hash as it is given, so a wrong one is stored without complaint and
      // comes to light only in the read.
      if (std::find(r.bad.begin(), r.bad.end(), k) != r.bad.end()) h.bytes[5] ^= 0x10;
      ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
      data.push_back(std::move(d));
    }
    if (r.spoilt >= 0) {
      ASSERT_NO_FATAL_FAILURE(spoil_body(c, static_cast<uint32_t>(r.spoilt), 20));
    }
    const uint32_t compressed = compressed_count(c, kCount);
    // Both kinds must be well represented, or the batches would not mix plain and compressed
    // blocklets.
    ASSERT_GT(compressed, 20u);
    ASSERT_LT(compressed, 50u);
    std::vector<std::vector<uint8_t>> out(kCount, std::vector<uint8_t>(9100, 0xEE));
    std::vector<bp_cluster_read_request_t> q;
    // The 9, the 77 and the 0xEE in the buffers are marks that a finished read would overwrite;
    // where they remain, the read did not get that far. Each buffer of 9100 bytes has room for the
    // longest blocklet, 9001.
    for (uint32_t k = 0; k < kCount; ++k) q.push_back({out[k].data(), out[k].size(), k, 9, 77, 0});
    std::shuffle(q.begin(), q.end(), random);
    error_stack_t *e = bp_cluster_read_blocklets(c, nullptr, ~uint64_t{0}, nullptr, q.data(), kCount);
    // kCount stands for no bad blocklet, which lets every k below it pass as good in the checks
    // that follow.
    uint32_t first_bad = r.bad.empty() ? kCount : r.bad[0];
    if (r.spoilt >= 0) first_bad = std::min(first_bad, static_cast<uint32_t>(r.spoilt));
    if (first_bad == kCount) {
      EXPECT_EQ(e, nullptr);
    } else if (static_cast<int32_t>(first_bad) == r.spoilt) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
      es_free(e);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(c, first_bad, &info);
      const bool was_compressed = (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
      EXPECT_EQ(was_compressed, first_bad % 2 == 1) << "the table names the kind";
      // The two kinds are refused at different places, each with its own reference.
      EXPECT_NE(cluster_test_text(e).find(was_compressed ? "#A6934712" : "#9B044AE3"), std::string::npos);
    }
    // One at most, even in the row with 21 and 50 bad: the read ends at 21 and never gets to flag
    // 50.
    EXPECT_EQ(bp_cluster_get_damaged_count(c), first_bad == kCount ? 0u : 1u);
    for (uint32_t k = 0; k < kCount; ++k) {
      SCOPED_TRACE(k);
      const bp_cluster_read_request_t &got = q[k];
      EXPECT_EQ(got.blocklet_index, k) << "sorted by index";
      const std::vector<uint8_t> &buffer = out[k];
      if (k < first_bad) {
        EXPECT_EQ(got.length, data[k].size());
        EXPECT_EQ(got.compressed, 0u);
        EXPECT_TRUE(std::equal(data[k].begin(), data[k].end(), buffer.begin()));
      } else {
        // This covers the bad blocklet too: its bytes are checked before they reach the caller's
        // buffer, so no wrong data is left there.
        EXPECT_EQ(got.length, 0u);
        EXPECT_EQ(got.compressed, 9u);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
      }
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(c, k, &info);
      // The flags are filled in before the blocklet is checked, so the bad one has them as well,
      // but without the damage mark it received afterwards. With 21 bad, request 21 holds the
      // record's earlier flags and request 22 still holds 77.
      EXPECT_EQ(got.flags, k <= first_bad ? info.flags & ~uint32_t{BP_CLUSTER_BLOCKLET_DAMAGED} : 77u);
      const bool damaged = bp_cluster_blocklets_has_flag(bp_cluster_get_blocklets(c), k, BP_CLUSTER_BLOCKLET_DAMAGED);
      EXPECT_EQ(damaged, k == first_bad);
    }
    bp_cluster_destroy(c);
  }
}

}  // namespace

namespace {

// Blocklets read back to back into one buffer, each request lending the 4
// bytes before it to the next (as the retrieve lays a window out): the
// compressed ones decompress in place, their length words landing on the
// end of the blocklet before, which must come out whole. The bytes before
// the first and after the last are not the read's and stay as they were;
// a bad blocklet fails the read, and those before it are whole. The
// context's slots go unused.
TEST(ClusterBatchRead, BlockletsDecompressedInPlaceLeaveTheirNeighboursWhole) {
  struct row {
    const char *name;
    int32_t bad;      // recorded with a wrong hash, or -1
    int32_t spoilt;   // compressed, a byte of its body flipped, or -1
  };
  const row rows[] = {{"all good", -1, -1}, {"a wrong hash", 17, -1}, {"a spoilt body", -1, 23}};
  const uint32_t kCount = 40;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cluster_world w;
    bp_cluster_t *c = bp_cluster_init(5, true, w.settings, w.states);
    std::mt19937 random(11);
    std::vector<uint8_t> all;
    std::vector<uint32_t> lengths;
    for (uint32_t k = 0; k < kCount; ++k) {
      // No length is below 4, so the 4 bytes lent before a blocklet lie wholly within its
      // neighbour and never reach the one before that.
      const uint32_t length = k < 4 ? 4 + k : 5 + random() % 7000;
      std::vector<uint8_t> d(length);
      // Most repeat a pattern and compress; every fifth is random and plain.
      for (uint32_t b = 0; b < length; ++b)
        d[b] = k % 5 == 4 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>("xyzzy"[b % 5] + k);
      bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
      if (static_cast<int32_t>(k) == r.bad) h.bytes[3] ^= 1;
      ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
      all.insert(all.end(), d.begin(), d.end());
      lengths.push_back(length);
    }
    if (r.spoilt >= 0) {
      ASSERT_NO_FATAL_FAILURE(spoil_body(c, static_cast<uint32_t>(r.spoilt), 40));
    }
    // With every fifth of the 40 plain, 32 can compress; 28 remain if the four shortest do not.
    ASSERT_GT(compressed_count(c, kCount), 25u);
    const size_t kEdge = 16;
    std::vector<uint8_t> window(kEdge + all.size() + kEdge, 0xEE);
    std::vector<bp_cluster_read_request_t> q;
    uint64_t at = kEdge;
    for (uint32_t k = 0; k < kCount; ++k) {
      // Each buffer is exactly as long as its blocklet, with no room for the length word, so the
      // last field says that the 4 bytes before it may be borrowed. Lengths of 4, 5 and 6 give
      // starts of 16, 20 and 25. The first request gets 0, because the bytes before it belong to
      // the edge.
      q.push_back({window.data() + at, lengths[k], k, 0, 0, 0, k == 0 ? 0u : 1u});
      at += lengths[k];
    }
    bp_cluster_context_t *context = bp_cluster_context_create(w.settings, w.states);
    const uint32_t slot_size = bp_cluster_context_get_buffer_size(context);
    // Filled with a pattern so that any use of a slot as a staging place would show after the
    // read.
    for (uint32_t s = 0; s < bp_cluster_context_get_slot_count(context); ++s)
      memset(bp_cluster_context_get_slot(context, s), 0xA5, slot_size);
    error_stack_t *e = bp_cluster_read_blocklets(c, nullptr, ~uint64_t{0}, context, q.data(), kCount);
    // A row has one bad blocklet at most and -1 for the rest, so the larger value is its index, or
    // -1 if all are good.
    const int32_t first_bad = std::max(r.bad, r.spoilt);
    if (first_bad < 0) {
      // The text is built only if the expectation fails, so it is never asked for with a null
      // error.
      EXPECT_EQ(e, nullptr) << cluster_test_text(e);
      EXPECT_TRUE(std::equal(all.begin(), all.end(), window.begin() + kEdge));
      for (uint32_t s = 0; s < bp_cluster_context_get_slot_count(context); ++s) {
        const uint8_t *slot = bp_cluster_context_get_slot(context, s);
        EXPECT_TRUE(std::all_of(slot, slot + slot_size, [](uint8_t b) { return b == 0xA5; })) << "slot " << s;
      }
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
      es_free(e);
      uint64_t before = 0;
      for (int32_t k = 0; k < first_bad; ++k) before += lengths[k];
      // Includes the last 4 bytes of the blocklet just before the bad one. They may have been lent
      // to the bad one and must be put back even though its check failed.
      EXPECT_TRUE(std::equal(all.begin(), all.begin() + before, window.begin() + kEdge));
      EXPECT_EQ(bp_cluster_get_damaged_count(c), 1u);
    }
    EXPECT_TRUE(std::all_of(window.begin(), window.begin() + kEdge, [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(std::all_of(window.end() - kEdge, window.end(), [](uint8_t b) { return b == 0xEE; }));
    bp_cluster_context_destroy(context);
    bp_cluster_destroy(c);
  }
}

}  // namespace
