// Chunked bitmap against a std::vector<bool> model, with the shrink rule:
// bits cut off by a shorter length do not come back when it grows again.
#include "lib_quillon_c/text/bitmap2.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// Wraps the out parameter so that a search can stand inside an EXPECT. The start index is
// inclusive and must lie below the length: starting at 10 in a bitmap of 10 bits is reported in
// MisuseIsReported.
uint64_t first(const bitmap2_t *b, bool v, uint64_t start) {
  uint64_t out = 0;
  bitmap2_find_next(b, v, start, &out);
  return out;
}

TEST(Bitmap2, ChunksAndSearches) {
  // The second argument is the chunk size in bytes. Chunks of 4 bytes hold 32 bits, so 100 bits
  // need four of them and the last one uses just 4 bits.
  bitmap2_t *b = bitmap2_new(100, 4);
  EXPECT_EQ(bitmap2_chunk_count(b), 4u);
  EXPECT_EQ(bitmap2_length(b), 100u);
  uint64_t out = 0;
  bitmap2_find_first(b, true, &out);
  EXPECT_EQ(out, BITMAP2_NONE);
  bitmap2_set(b, 70);
  bitmap2_find_first(b, true, &out);
  EXPECT_EQ(out, 70u);
  // Bit 70 is the sole set bit, so a search from 71 runs off the end, while the search for a clear
  // bit from 70 has to step over it.
  EXPECT_EQ(first(b, true, 71), BITMAP2_NONE);
  EXPECT_EQ(first(b, false, 70), 71u);
  EXPECT_TRUE(bitmap2_test(b, 70));
  bitmap2_clear(b, 70);
  EXPECT_FALSE(bitmap2_test(b, 70));
  bitmap2_free(b);

  // All 40 bits set: the clear bits beyond the length are never reported.
  b = bitmap2_new(40, 4);
  // 40 bits take two 32-bit chunks, which leaves 24 clear bits past the end. A search that ran on
  // into them would answer 40.
  for (uint64_t i = 0; i < 40; ++i) bitmap2_set(b, i);
  bitmap2_find_first(b, false, &out);
  EXPECT_EQ(out, BITMAP2_NONE);
  EXPECT_EQ(first(b, true, 39), 39u);
  bitmap2_free(b);

  // An empty bitmap owns no chunk at all, and find_first must still answer BITMAP2_NONE.
  b = bitmap2_new(0, 8);
  EXPECT_EQ(bitmap2_chunk_count(b), 0u);
  bitmap2_find_first(b, true, &out);
  EXPECT_EQ(out, BITMAP2_NONE);
  bitmap2_free(b);
}

TEST(Bitmap2, ShrinkClearsAndGrowAddsClearedChunks) {
  bitmap2_t *b = bitmap2_new(100, 4);
  for (uint64_t i = 0; i < 100; ++i) bitmap2_set(b, i);
  uint64_t fp100 = bitmap2_footprint(b);
  // 33 bits keep two chunks, the second for bit 32 alone. Its other 31 bits stay allocated, so the
  // shrink itself has to clear them.
  bitmap2_set_length(b, 33);
  EXPECT_EQ(bitmap2_chunk_count(b), 2u);
  EXPECT_LT(bitmap2_footprint(b), fp100);
  EXPECT_EQ(first(b, false, 0), BITMAP2_NONE);
  bitmap2_set_length(b, 40);  // same chunk count: bit 33..39 were cleared by the shrink
  EXPECT_EQ(bitmap2_chunk_count(b), 2u);
  EXPECT_TRUE(bitmap2_test(b, 32));
  for (uint64_t i = 33; i < 40; ++i) EXPECT_FALSE(bitmap2_test(b, i)) << i;
  bitmap2_set_length(b, 100);
  EXPECT_EQ(bitmap2_chunk_count(b), 4u);
  // This search covers both the rest of the kept chunk and the two chunks added by the growth.
  EXPECT_EQ(first(b, true, 33), BITMAP2_NONE);
  EXPECT_EQ(first(b, false, 0), 33u);
  // 64 bits fill two chunks exactly, so there is no partly used last chunk to clear.
  bitmap2_set_length(b, 64);  // on a chunk boundary
  bitmap2_set_length(b, 0);
  EXPECT_EQ(bitmap2_chunk_count(b), 0u);
  bitmap2_free(b);
}

TEST(Bitmap2, RandomAgainstModel) {
  std::mt19937_64 rng(11);
  // Chunks of 8, 24 and 64 bits. 24 is not a power of two, so shifts and masks alone would not
  // find the right chunk.
  for (uint64_t chunk : {1u, 3u, 8u}) {
    bitmap2_t *b = bitmap2_new(0, chunk);
    std::vector<bool> model;
    for (int step = 0; step < 4000; ++step) {
      // 0 resizes, 1 to 3 set, 4 and 5 clear, 6 to 9 search. While the model is empty only a
      // resize acts, which also keeps the modulo by its size from dividing by zero.
      int op = (int)(rng() % 10);
      if (op == 0) {
        uint64_t n = rng() % 300;
        bitmap2_set_length(b, n);
        model.resize(n, false);
      } else if (!model.empty() && op < 6) {
        uint64_t i = rng() % model.size();
        if (op < 4) {
          bitmap2_set(b, i);
          model[i] = true;
        } else {
          bitmap2_clear(b, i);
          model[i] = false;
        }
      } else if (!model.empty()) {
        uint64_t s = rng() % model.size();
        bool v = rng() % 2;
        uint64_t want = BITMAP2_NONE;
        for (uint64_t i = s; i < model.size(); ++i)
          if (model[i] == v) {
            want = i;
            break;
          }
        ASSERT_EQ(first(b, v, s), want) << "chunk " << chunk << " step " << step;
      }
      ASSERT_EQ(bitmap2_length(b), model.size());
      // Division rounded up: with 3-byte chunks 25 bits give (25 + 23) / 24 = 2, and 0 bits give
      // 23 / 24 = 0.
      ASSERT_EQ(bitmap2_chunk_count(b), (model.size() + chunk * 8 - 1) / (chunk * 8));
    }
    for (uint64_t i = 0; i < model.size(); ++i) ASSERT_EQ(bitmap2_test(b, i), model[i]);
    bitmap2_free(b);
  }
}

TEST(Bitmap2, MisuseIsReported) {
  bitmap2_t *b = bitmap2_new(10, 2);
  struct {
    std::function<void()> f;
    const char *text;
  } cases[] = {
      {[&] { bitmap2_test(b, 10); }, "Bit out of range."},
      {[&] { bitmap2_set(b, 10); }, "Bit out of range. Attempt to set bit 10 of 10.\n"},
      {[&] { bitmap2_clear(b, 11); }, "Bit out of range. Attempt to clear bit 11 of 10.\n"},
      {[&] { uint64_t o; bitmap2_find_next(b, true, 10, &o); },
       "Bit out of range. Start: 10 Length: 10.\n"},
      {[&] { bitmap2_length(nullptr); }, "Bitmap2 is NULL."},
  };
  // Only the start of each report is compared, so a row needs no more text than it wants to pin
  // down.
  for (auto &c : cases) {
    std::string t = first_assertion(c.f);
    EXPECT_EQ(t.substr(0, strlen(c.text)), c.text);
  }
  // The marker is spoiled in a struct copy, so b itself stays valid for bitmap2_free. The copy
  // must not be freed.
  bitmap2_t copy = *b;
  copy.magic2 = 0;
  EXPECT_EQ(first_assertion([&] { bitmap2_length(&copy); }).substr(0, 13), "Bitmap2 MAG2.");
  bitmap2_free(b);
}

}  // namespace
