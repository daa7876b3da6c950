// Deferred stitches: first in, first out per source BLOB, the bounds on
// source BLOBs and preallocated records, clear and destroy.
#include "vuridodid/lib/parse/bp_defer_blob_stitches.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <tuple>

#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_blob_tag.h"

namespace {

// Adds stitches to a deferral table under BLOB tags and pops them again, first in short sequences
// and then at random beside a map of queues. The three numbers given to create are the most source
// BLOBs held at once, the records shared by all of them, and the tag width. Tag derives its bytes
// from a small seed, so different seeds stand for different BLOBs and the same seed always gives
// the same tag. A BLOB takes up a place in the table only while it has stitches waiting.
struct Tag {
  explicit Tag(uint8_t seed, uint64_t width = 16) {
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(seed * 31 + i);
    bp_blob_tag_init(&tag, bytes, width);
  }
  bp_blob_tag_t tag;
};

using Stitch = std::tuple<uint64_t, uint64_t, uint64_t, uint8_t>;

// Gathers the four outputs into one tuple for comparison. When nothing is waiting it returns false
// and leaves *s as it was.
bool pop(bp_defer_blob_stitches_t *t, const Tag &tag, Stitch *s) {
  uint64_t a, b, c;
  uint8_t f;
  if (!bp_defer_blob_stitches_pop(t, &tag.tag, &a, &b, &c, &f)) return false;
  *s = {a, b, c, f};
  return true;
}

TEST(BpDeferBlobStitches, FirstInFirstOut) {
  bp_defer_blob_stitches_t *t = bp_defer_blob_stitches_create(4, 10, 16);
  Tag a(1);
  for (uint64_t i = 0; i < 3; ++i)
    EXPECT_TRUE(bp_defer_blob_stitches_add(t, &a.tag, i * 10, i * 20, i + 1, uint8_t(i)));
  EXPECT_TRUE(bp_defer_blob_stitches_has(t, &a.tag));
  // Starts as an unrelated tag that the call must overwrite. With one BLOB held, the answer can
  // only be a.
  Tag any(9);
  EXPECT_TRUE(bp_defer_blob_stitches_any(t, &any.tag));
  EXPECT_TRUE(bp_blob_tag_equal(&any.tag, &a.tag));
  Stitch s;
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(pop(t, a, &s));
    EXPECT_EQ(s, Stitch(i * 10, i * 20, i + 1, uint8_t(i)));
    // True after the first two pops and false after the third, which takes the last stitch.
    EXPECT_EQ(bp_defer_blob_stitches_has(t, &a.tag), i < 2);
  }
  EXPECT_FALSE(pop(t, a, &s));
  EXPECT_FALSE(bp_defer_blob_stitches_any(t, &any.tag));
  core_capture capture;
  EXPECT_FALSE(bp_defer_blob_stitches_add(t, &a.tag, 0, 0, 0, 0));
  EXPECT_TRUE(capture.asserted("Invalid length."));
  // A tag of 20 bytes in a table made for 16.
  Tag wide(2, 20);
  EXPECT_FALSE(bp_defer_blob_stitches_add(t, &wide.tag, 0, 0, 1, 0));
  EXPECT_TRUE(capture.asserted("Invalid BLOB tag width."));
  bp_defer_blob_stitches_destroy(t);
}

TEST(BpDeferBlobStitches, Bounds) {
  Tag a(1), b(2);
  Stitch s;
  bp_defer_blob_stitches_t *t = bp_defer_blob_stitches_create(1, 10, 16);
  EXPECT_TRUE(bp_defer_blob_stitches_add(t, &a.tag, 0, 0, 1, 0));
  // The single place belongs to a. Popping a's only stitch frees it, and then b is accepted.
  EXPECT_FALSE(bp_defer_blob_stitches_add(t, &b.tag, 0, 0, 1, 0));
  EXPECT_TRUE(pop(t, a, &s));
  EXPECT_TRUE(bp_defer_blob_stitches_add(t, &b.tag, 0, 0, 1, 0));
  bp_defer_blob_stitches_clear(t);
  bp_defer_blob_stitches_destroy(t);

  t = bp_defer_blob_stitches_create(4, 0, 16);
  // With no records even the first add is refused, although there is room for four BLOBs.
  EXPECT_FALSE(bp_defer_blob_stitches_add(t, &a.tag, 0, 0, 1, 0));
  bp_defer_blob_stitches_destroy(t);

  t = bp_defer_blob_stitches_create(4, 2, 16);
  EXPECT_TRUE(bp_defer_blob_stitches_add(t, &a.tag, 0, 0, 1, 0));
  EXPECT_TRUE(bp_defer_blob_stitches_add(t, &b.tag, 0, 0, 1, 0));
  // The two records are a total and not a limit per BLOB. Since a is already in the table, only
  // the lack of a record can refuse this.
  EXPECT_FALSE(bp_defer_blob_stitches_add(t, &a.tag, 0, 0, 1, 0));
  EXPECT_TRUE(pop(t, b, &s));
  // Takes the record that popping b gave back.
  EXPECT_TRUE(bp_defer_blob_stitches_add(t, &a.tag, 5, 0, 1, 0));
  EXPECT_FALSE(bp_defer_blob_stitches_has(t, &b.tag));
  core_capture capture;
  bp_defer_blob_stitches_clear(t);
  EXPECT_TRUE(capture.asserts().empty());
  EXPECT_FALSE(bp_defer_blob_stitches_has(t, &a.tag));
  bp_defer_blob_stitches_destroy(t);
  EXPECT_TRUE(capture.asserts().empty());
}

// Random adds and pops across source BLOBs against per-BLOB queues.
TEST(BpDeferBlobStitches, MatchesQueuesUnderRandomUse) {
  std::mt19937_64 rng(6);
  bp_defer_blob_stitches_t *t = bp_defer_blob_stitches_create(8, 64, 16);
  std::map<int, std::deque<Stitch>> model;
  std::vector<Tag> tags;
  // Twelve tags against room for eight, so that adds can run into the BLOB bound.
  for (int i = 0; i < 12; ++i) tags.emplace_back(uint8_t(i));
  size_t held = 0;
  for (int step = 0; step < 20000; ++step) {
    const int k = int(rng() % tags.size());
    if (rng() % 2) {
      Stitch s(rng() % 1000, rng() % 1000, 1 + rng() % 100, uint8_t(rng()));
      // An add needs a free record, and either a BLOB already present or a free place for a new
      // one.
      const bool fits = held < 64 && (model.count(k) != 0 || model.size() < 8);
      ASSERT_EQ(bp_defer_blob_stitches_add(t, &tags[k].tag, std::get<0>(s), std::get<1>(s),
                                           std::get<2>(s), std::get<3>(s)),
                fits);
      if (fits) {
        model[k].push_back(s);
        ++held;
      }
    } else {
      Stitch s;
      const bool has = model.count(k) != 0;
      ASSERT_EQ(pop(t, tags[k], &s), has);
      if (has) {
        ASSERT_EQ(s, model[k].front());
        model[k].pop_front();
        // An emptied queue must go, because model.size() stands for the number of BLOBs with
        // stitches waiting.
        if (model[k].empty()) model.erase(k);
        --held;
      }
    }
  }
  bp_defer_blob_stitches_clear(t);
  bp_defer_blob_stitches_destroy(t);
}

}  // namespace
