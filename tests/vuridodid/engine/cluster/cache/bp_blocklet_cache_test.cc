// The blocklet cache: which segment serves a range, the cost of a segment,
// removing what lies within a range, and reads of blocklets out of cached
// segments of a real cluster body.
#include "vuridodid/lib/engine/cluster/cache/bp_blocklet_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

namespace {

// The tests drive the cache through its public calls and judge it by the returned buffers, costs
// and errors. A segment goes in through add(), which hands back the buffer to fill; ranges are
// then looked up, removed or read by offset and length. Spare buffers are shared by the whole
// process rather than held by one cache, so the test that counts them empties them first and last.
// The last test copies part of a real cluster body into a segment and reads blocklets back from
// it.
const bool kStarted = bp_test_start_library();

// The returned buffer belongs to the cache, and filling it is the caller's job. A failed add is
// recorded but does not stop the test.
uint8_t *add(bp_blocklet_cache_t *cache, uint64_t offset, uint64_t length) {
  uint8_t *buffer = nullptr;
  EXPECT_EQ(bp_blocklet_cache_add(cache, nullptr, offset, length, &buffer), nullptr);
  return buffer;
}

TEST(BlockletCache, SegmentsServeTheRangesTheyHoldAtTheirCost) {
  bp_blocklet_cache_t *cache = bp_blocklet_cache_create();
  add(cache, 0, 8192);
  // A segment costs its length plus a fixed 4120: 8192 + 4120 = 12312.
  EXPECT_EQ(bp_blocklet_cache_get_size(cache), 12312u);
  EXPECT_TRUE(bp_blocklet_cache_contains(cache, 512, 512));
  EXPECT_TRUE(bp_blocklet_cache_contains(cache, 0, 8192));
  // Bytes 8000 to 8300 run past the segment's end at 8192, and a partly held range does not count.
  // The overlapping segment added next, 4096 to 12288, holds all of it.
  EXPECT_FALSE(bp_blocklet_cache_contains(cache, 8000, 300));
  add(cache, 4096, 8192);
  EXPECT_TRUE(bp_blocklet_cache_contains(cache, 8000, 300));
  // Both segments hold 5000 to 5010; the one with the lower offset is found.
  EXPECT_EQ(bp_blocklet_cache_find(cache, 5000, 10)->offset, 0u) << "first in order";
  bp_blocklet_cache_destroy(cache);
}

TEST(BlockletCache, RemoveWithinTakesOnlyWholeSegments) {
  bp_blocklet_cache_t *cache = bp_blocklet_cache_create();
  add(cache, 0, 4096);
  add(cache, 4096, 4096);
  // Same offset as the segment before but longer, so both are kept. It ends at 12288, past the
  // 8192 limit of the removal, and so survives it.
  add(cache, 4096, 8192);
  // The return value is the cost freed, overhead included: 2 * 8216 = 16432.
  EXPECT_EQ(bp_blocklet_cache_remove_within(cache, 0, 8192), 2 * (4096u + 4120));
  EXPECT_EQ(bp_blocklet_cache_get_size(cache), 8192u + 4120);
  EXPECT_TRUE(bp_blocklet_cache_contains(cache, 4096, 8192));
  // Must exist before the remove below, which names a segment already gone and so raises the
  // assertion it records.
  core_capture capture;
  bp_blocklet_cache_remove(cache, 0, 4096);
  EXPECT_TRUE(capture.asserted("Cached blocklet data not found."));
  bp_blocklet_cache_remove(cache, 4096, 8192);
  EXPECT_EQ(bp_blocklet_cache_get_size(cache), 0u);
  bp_blocklet_cache_destroy(cache);
}

// Buffers of large segments let go serve later segments of about their
// size, never small ones or ones far smaller, and what is kept stays
// within its bounds; costs are those of the lengths asked for.
TEST(BlockletCache, LargeBuffersLetGoAreReusedWithinBounds) {
  // Spares left by earlier tests in the process would upset the exact counts below.
  bp_blocklet_cache_spare_release();
  uint64_t buffers = 0, bytes = 0;
  bp_blocklet_cache_t *cache = bp_blocklet_cache_create();
  const uint64_t mib = 1048576;
  uint8_t *first = add(cache, 0, mib);
  bp_blocklet_cache_remove(cache, 0, mib);
  bp_blocklet_cache_spare_counts(&buffers, &bytes);
  EXPECT_EQ(buffers, 1u);
  EXPECT_EQ(bytes, mib);
  EXPECT_EQ(add(cache, 8192, mib - 40000), first) << "about the same size";
  // The charge follows the 1008576 bytes asked for, although the reused buffer is a full 1 MiB.
  EXPECT_EQ(bp_blocklet_cache_get_size(cache), mib - 40000 + 4120);
  bp_blocklet_cache_spare_counts(&buffers, &bytes);
  EXPECT_EQ(buffers, 0u);
  bp_blocklet_cache_clear(cache);
  const uint8_t *small = add(cache, 0, 8192);
  EXPECT_NE(small, first) << "small segments take fresh memory";
  EXPECT_NE(add(cache, 0, mib / 4), first) << "a quarter of the kept buffer";
  bp_blocklet_cache_clear(cache);
  bp_blocklet_cache_spare_counts(&buffers, &bytes);
  // The two kept are the 1 MiB and 256 KiB buffers.
  EXPECT_EQ(buffers, 2u) << "the 8 KiB buffer was freed";
  // Twelve adjoining 4 MiB segments fill 0 to 48 MiB, more than the eight buffers that may be
  // kept.
  for (uint64_t k = 0; k < 12; ++k) add(cache, k * 4 * mib, 4 * mib);
  EXPECT_EQ(bp_blocklet_cache_remove_within(cache, 0, 48 * mib), 12 * (4 * mib + 4120));
  bp_blocklet_cache_spare_counts(&buffers, &bytes);
  EXPECT_LE(buffers, 8u);
  EXPECT_LE(bytes, uint64_t{BP_BLOCKLET_CACHE_SPARE_BYTES});
  // At least 24 MiB, six such buffers' worth, must be kept, so freeing everything would fail too.
  EXPECT_GE(bytes, 6 * 4 * mib);
  for (uint64_t k = 0; k < 4; ++k) {
    uint8_t *b = add(cache, k * 4 * mib, 4 * mib);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % BP_BLOCKLET_CACHE_ALIGNMENT, 0u);
    memset(b, 0x5A, 4 * mib);  // the whole length is the segment's
  }
  bp_blocklet_cache_destroy(cache);
  // Comes after the destroy, so that buffers set aside by it are freed as well.
  bp_blocklet_cache_spare_release();
  bp_blocklet_cache_spare_counts(&buffers, &bytes);
  EXPECT_EQ(buffers + bytes, 0u);
}

TEST(BlockletCache, BlockletsAreReadOutOfCachedSegments) {
  cluster_world w;
  bp_cluster_t *c = bp_cluster_init(2, true, w.settings, w.states);
  std::vector<std::vector<uint8_t>> data;
  for (int k = 0; k < 4; ++k) {
    // Sizes 3000, 3100, 3200 and 3300, each with its own letter, so a mixed-up blocklet shows in
    // length and content.
    data.emplace_back(3000 + 100 * k, static_cast<uint8_t>('a' + k));
    const bp_blocklet_hash_t h = cluster_test_md5(data.back().data(), data.back().size());
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, data.back().data(), data.back().size(),
                                        data.back().size(), &h, 0, 1, nullptr));
  }
  bp_cluster_blocklet_info_t second, last;
  bp_cluster_get_blocklet_info(c, 1, &second);
  bp_cluster_get_blocklet_info(c, 3, &last);
  const uint8_t *body = bp_cluster_body_get_buffer(bp_cluster_get_body(c));
  bp_blocklet_cache_t *cache = bp_blocklet_cache_create();
  // The segment spans blocklets 1 to 3 and leaves out blocklet 0.
  const uint64_t from = second.offset, to = uint64_t{last.offset} + last.element_length;
  memcpy(add(cache, from, to - from), body + from, to - from);
  std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(4000));
  bp_cluster_read_request_t r[3] = {{buffers[0].data(), 4000, 1, 0, 0, 0},
                                    {buffers[1].data(), 4000, 2, 0, 0, 0},
                                    {buffers[2].data(), 4000, 3, 0, 0, 0}};
  // These are positions in r, not blocklet numbers: entry 0 asks for blocklet 1.
  const uint32_t all[3] = {0, 1, 2};
  ASSERT_EQ(bp_blocklet_cache_read_listed(cache, nullptr, bp_cluster_get_header(c), ~uint64_t{0},
                                          nullptr, r, all, 3),
            nullptr);
  for (int k = 0; k < 3; ++k) {
    // Checked first because the compare below runs over r[k].length bytes of both buffers.
    ASSERT_EQ(r[k].length, data[k + 1].size());
    EXPECT_EQ(0, memcmp(buffers[k].data(), data[k + 1].data(), r[k].length));
  }
  core_capture capture;
  // Blocklet 0 lies before the cached range, so the read must both assert and return an error,
  // which the caller frees.
  bp_cluster_read_request_t first{buffers[0].data(), 4000, 0, 0, 0, 0};
  const uint32_t only = 0;
  error_stack_t *e = bp_blocklet_cache_read_listed(cache, nullptr, bp_cluster_get_header(c), 0,
                                                   nullptr, &first, &only, 1);
  EXPECT_NE(e, nullptr);
  es_free(e);
  EXPECT_TRUE(capture.asserted("Data is not cached."));
  bp_blocklet_cache_destroy(cache);
  bp_cluster_destroy(c);
}

}  // namespace
