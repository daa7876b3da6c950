// BLOB map: runs built from blocklets added in any order match a std::map
// model of the BLOB's layout; holes, start numbers and the assertions.
#include "vuridodid/lib/parse/bp_blob_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

using MapRun = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;  // first, last, offset, length

// Lists the runs in the map's own index order, so comparing the result checks their order as well
// as their contents. The last number is inclusive: {5, 7, 0, 300} is three blocklets.
std::vector<MapRun> runs_of(const bp_blob_map_t *m) {
  std::vector<MapRun> v;
  for (uint64_t i = 0; i < bp_blob_map_count(m); ++i) {
    uint64_t f, l, o, n;
    bp_blob_map_get(m, i, &f, &l, &o, &n);
    v.emplace_back(f, l, o, n);
  }
  return v;
}

TEST(BpBlobMap, JoinsAndInserts) {
  bp_blob_map_t *m = bp_blob_map_create();
  bp_blob_map_add_blocklet(m, 5, 0, 100);
  bp_blob_map_add_blocklet(m, 6, 100, 100);
  bp_blob_map_add_blocklet(m, 7, 200, 100);
  EXPECT_EQ(runs_of(m), (std::vector<MapRun>{{5, 7, 0, 300}}));
  bp_blob_map_add_blocklet(m, 9, 400, 100);
  // Fits both neighbours: 7 ends at offset 300 and 9 starts at 400, so this one add fuses two runs
  // into one.
  bp_blob_map_add_blocklet(m, 8, 300, 100);
  EXPECT_EQ(runs_of(m), (std::vector<MapRun>{{5, 9, 0, 500}}));
  bp_blob_map_clear(m);
  bp_blob_map_add_blocklet(m, 10, 400, 100);
  bp_blob_map_add_blocklet(m, 8, 300, 100);  // next run starts with 10: separate
  EXPECT_EQ(runs_of(m), (std::vector<MapRun>{{8, 8, 300, 100}, {10, 10, 400, 100}}));
  // Touches the end of 10 at offset 500, but a join also needs the next number. The runs stay in
  // offset order, which leaves 9 behind 10.
  bp_blob_map_add_blocklet(m, 9, 500, 100);  // after 10, but not 11
  bp_blob_map_add_blocklet(m, 11, 600, 100);
  EXPECT_EQ(runs_of(m), (std::vector<MapRun>{{8, 8, 300, 100}, {10, 10, 400, 100}, {9, 9, 500, 100},
                                          {11, 11, 600, 100}}));
  core_capture capture;
  // Covers 350 to 450 and so cuts into both the run of 8 and the run of 10.
  bp_blob_map_add_blocklet(m, 20, 350, 100);
  EXPECT_TRUE(capture.asserted("Overlaps are not supported."));
  capture.clear();
  // Lies wholly inside blocklet 11, which covers 600 to 700.
  bp_blob_map_add_range(m, 30, 31, 650, 10);
  EXPECT_TRUE(capture.asserted("Overlaps are not supported."));
  capture.clear();
  bp_blob_map_add_range(m, 30, 31, 650, 0);  // empty runs never overlap
  EXPECT_TRUE(capture.asserts().empty());
  bp_blob_map_destroy(m);
}

TEST(BpBlobMap, StartNumbersAndHoles) {
  core_capture capture;
  bp_blob_map_t *m = bp_blob_map_create();
  bp_blob_map_add_range(m, 3, 4, 1000, 200);
  // Added second but lower in offset, so its three blocklets take positions 0 to 2 and the range
  // at 1000 takes 3 and 4.
  bp_blob_map_add_range(m, 10, 12, 0, 300);
  bp_blob_map_number_at(m, 0);
  EXPECT_TRUE(capture.asserted("Complete start numbers has not been called."));
  bp_blob_map_complete_start_numbers(m);
  EXPECT_TRUE(bp_blob_map_start_numbers_complete(m));
  EXPECT_EQ(bp_blob_map_number_at(m, 3), 3u);
  EXPECT_EQ(bp_blob_map_number_at(m, 1), 11u);
  EXPECT_EQ(bp_blob_map_number_at(m, 4), 4u);
  EXPECT_EQ(bp_blob_map_number_at(m, 0), 10u);
  capture.clear();
  // Five blocklets fill positions 0 to 4, so 5 is the first one outside; besides asserting, the
  // lookup answers 0.
  EXPECT_EQ(bp_blob_map_number_at(m, 5), 0u);
  EXPECT_TRUE(capture.asserted("The blocklet number is not found."));
  capture.clear();
  bp_blob_map_complete_start_numbers(m);
  EXPECT_TRUE(capture.asserted("Complete start numbers already called."));
  // Even a blocklet that continues the last run, number 5 at offset 1200, makes the start numbers
  // incomplete again.
  bp_blob_map_add_blocklet(m, 5, 1200, 10);
  EXPECT_FALSE(bp_blob_map_start_numbers_complete(m));
  bp_blob_map_destroy(m);

  m = bp_blob_map_create();
  bp_blob_map_add_range(m, 0, 0, 0, 100);
  bp_blob_map_add_range(m, 1, 1, 200, 100);
  // The gap runs from 100 to 200. A search from inside it reports only the rest, 50 bytes from
  // 150; space after the last run is no hole, so 250 and 300 find none.
  struct Case {
    uint64_t offset;
    bool hole;
    uint64_t start, length;
  } cases[] = {{0, true, 100, 100}, {150, true, 150, 50}, {300, false, 0, 0}, {250, false, 0, 0}};
  for (const Case &c : cases) {
    uint64_t s = 0, n = 0;
    EXPECT_EQ(bp_blob_map_next_hole(m, c.offset, &s, &n), c.hole) << c.offset;
    if (c.hole) {
      EXPECT_EQ(std::make_pair(s, n), std::make_pair(c.start, c.length)) << c.offset;
    }
  }
  EXPECT_TRUE(bp_blob_map_contains(m, 0));
  EXPECT_TRUE(bp_blob_map_contains(m, 299));
  EXPECT_FALSE(bp_blob_map_contains(m, 100));
  EXPECT_FALSE(bp_blob_map_contains(m, 300));
  EXPECT_TRUE(bp_blob_map_overlaps(m, 50, 100));
  // Ends at 201, one byte into the second run, while 100 bytes from 100 fill the gap exactly and
  // touch neither run.
  EXPECT_TRUE(bp_blob_map_overlaps(m, 150, 51));
  EXPECT_FALSE(bp_blob_map_overlaps(m, 100, 100));
  EXPECT_FALSE(bp_blob_map_overlaps(m, 50, 0));
  uint64_t a, b, c, d;
  capture.clear();
  bp_blob_map_get(m, 2, &a, &b, &c, &d);
  EXPECT_TRUE(capture.asserted("Range out of bounds."));
  bp_blob_map_add_range(m, 2, 2, 50, 0);  // unsorted now
  capture.clear();
  // The search depends on runs sorted by offset, which the empty range at 50, inside the first
  // run, has upset.
  bp_blob_map_next_hole(m, 250, &a, &b);
  EXPECT_TRUE(capture.asserted("Ranges are not sorted."));
  bp_blob_map_destroy(m);
}

// Random BLOB layouts: blocklets numbered in runs, laid out with gaps,
// added in random order, against a model built from a std::map.
TEST(BpBlobMap, MatchesAModelUnderRandomAdds) {
  // The fixed seed repeats the same layouts, so the round printed by a failure can be run again.
  std::mt19937_64 rng(12);
  for (int round = 0; round < 300; ++round) {
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> model;  // offset -> number, length
    uint64_t offset = rng() % 50, number = rng() % 1000;
    const int count = 1 + rng() % 200;
    for (int i = 0; i < count; ++i) {
      const uint64_t length = 1 + rng() % 500;
      model[offset] = {number, length};
      // Gaps of 1 to 300 bytes and number jumps of 2 to 10 are drawn separately, so neighbours may
      // break in offset, in number, in both or in neither. Offsets never step back, so no
      // blocklets overlap.
      offset += length + (rng() % 4 == 0 ? 1 + rng() % 300 : 0);
      number += rng() % 5 == 0 ? 2 + rng() % 9 : 1;
    }
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> order(model.begin(),
                                                                          model.end());
    std::shuffle(order.begin(), order.end(), rng);
    bp_blob_map_t *m = bp_blob_map_create();
    for (auto &[o, nl] : order) bp_blob_map_add_blocklet(m, nl.first, o, nl.second);

    std::vector<MapRun> want;
    // Builds the expected runs in offset order. A blocklet extends the last run only if it starts
    // where that run ends and has the next number: 5 at 0 and 6 at 100, each of 100 bytes, give
    // {5, 6, 0, 200}.
    for (auto &[o, nl] : model) {
      if (!want.empty()) {
        auto &[f, l, ro, rn] = want.back();
        if (ro + rn == o && l + 1 == nl.first) {
          l = nl.first;
          rn += nl.second;
          continue;
        }
      }
      want.emplace_back(nl.first, nl.first, o, nl.second);
    }
    ASSERT_EQ(runs_of(m), want) << round;
    // Positions map to numbers in offset order.
    bp_blob_map_complete_start_numbers(m);
    uint64_t position = 0;
    for (auto &[o, nl] : model) {
      ASSERT_EQ(bp_blob_map_number_at(m, position), nl.first);
      ++position;
      // Any byte of the blocklet will do; lengths start at 1, so the modulus is never zero.
      const uint64_t probe = o + rng() % nl.second;
      ASSERT_TRUE(bp_blob_map_contains(m, probe));
    }
    // Holes are the gaps between blocklets.
    uint64_t at = 0, s, n;
    std::vector<std::pair<uint64_t, uint64_t>> holes, model_holes;
    // Each search resumes where the last hole ended, which is the start of the next run, and the
    // loop stops once no run follows.
    while (bp_blob_map_next_hole(m, at, &s, &n)) {
      holes.emplace_back(s, n);
      at = s + n;
    }
    // Starting from 0 makes the space before the first blocklet, up to 49 bytes, count as a hole
    // too.
    uint64_t end = 0;
    for (auto &[o, nl] : model) {
      if (o > end) model_holes.emplace_back(end, o - end);
      end = o + nl.second;
    }
    ASSERT_EQ(holes, model_holes) << round;
    bp_blob_map_destroy(m);
  }
}

}  // namespace
