// Index bitmaps: the sizes the thresholds give; no false negatives, and the
// false-positive rate at the design load (the split threshold's entries)
// beside (1 - e^(-kn/m))^k, within 20%, plain and in 16 compressed runs;
// which prefixes share positions; deletions that clear nothing until a
// rebuild from the cycle image; the fatal shapes.
#include "vuridodid/lib/engine/index/bp_index_bitmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>

#include "lib_quillon_c/support/files_assert_catch.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Every test follows the same path: take a cycle_settings object, change the settings under test,
// then build a bitmap from them, so the setters must come before the create call. The small RAII
// wrapper ties a bitmap to its scope, and a shared helper measures false positives for two
// layouts. The rebuild test pairs the bitmap with a cycle image holding the same prefixes, which
// becomes the source of truth once an entry is deleted.
const bool kStarted = bp_test_start_library();

// Keeps the first line of the assertion text, so tests can compare the whole message with ==.
// Without a newline, find gives npos and substr returns the full text.
template <class F> std::string assertion(F f) {
  std::string text = files_assertion_text(f);
  return text.substr(0, text.find('\n'));
}

// Copying is deleted because two copies would each finalise the same contents.
struct bitmap {
  bp_index_bitmap_t b;
  bitmap(const bp_settings_t *s, uint64_t threshold) { bp_index_bitmap_create(&b, s, threshold); }
  ~bitmap() { bp_index_bitmap_finalise(&b); }
  bitmap(const bitmap &) = delete;
  bitmap &operator=(const bitmap &) = delete;
};

TEST(IndexBitmap, SizesFollowTheThreshold) {
  cycle_settings s;
  bp_settings_set(s.s, BP_SETTING_BITMAP_SIZE, 55296);
  uint64_t per_cent = bp_cycle_capacity(s.s) / 100;
  struct row {
    // Size grows in proportion to the threshold: 36864 / 45 = 819.2 bytes per percent, so 67 gives
    // 54886.4, cut to 54886, and 90 gives 73728. The configured 55296 is the mean of the 45 and 90
    // rows.
    uint64_t percent, bytes;
  } rows[] = {{45, 36864}, {67, 54886}, {90, 73728}};
  for (const row &r : rows) {
    EXPECT_EQ(bp_index_bitmap_bytes(s.s, r.percent * per_cent), r.bytes) << r.percent;
    bitmap b(s.s, r.percent * per_cent);
    EXPECT_EQ(b.b.bits_per_run, 8 * r.bytes);
    EXPECT_EQ(bp_index_bitmap_memory(&b.b), r.bytes + sizeof(bp_index_bitmap_t));
  }
  bp_settings_set(s.s, BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 45);  // no spread: the setting itself
  EXPECT_EQ(bp_index_bitmap_bytes(s.s, 12345), 55296u);
}

// Rate of false positives after setting the threshold's count of random
// prefixes, printed beside the formula.
void expect_design_rate(const bp_settings_t *s, const char *what) {
  uint64_t t = bp_index_cycle_split_threshold(s, 0);
  bitmap b(s, t);
  std::mt19937_64 rng(120);
  // Distinctness is judged on the low 32 bits, since the high word does not affect the positions;
  // repeats there would make the real load smaller than t.
  std::unordered_set<uint32_t> lows;
  while (lows.size() < t) {
    uint64_t p = rng();
    if (lows.insert(static_cast<uint32_t>(p)).second) bp_index_bitmap_set(&b.b, p);
  }
  for (uint32_t low : lows) ASSERT_TRUE(bp_index_bitmap_test(&b.b, low));
  uint64_t tried = 0, positive = 0;
  while (tried < 400000) {
    uint64_t p = rng();
    // A probe whose low word was set is a true member and would inflate the false-positive count.
    if (lows.count(static_cast<uint32_t>(p)) != 0) continue;
    tried++;
    positive += bp_index_bitmap_test(&b.b, p);
  }
  // m covers all runs together, so the same formula serves the plain and the compressed layout.
  double k = b.b.set_bits, m = static_cast<double>(b.b.bits_per_run) * b.b.run_count;
  double want = std::pow(1 - std::exp(-k * static_cast<double>(t) / m), k);
  double got = static_cast<double>(positive) / static_cast<double>(tried);
  printf("%s: n %llu, m %.0f bits, k %.0f: false positives %.5f, (1 - e^(-kn/m))^k %.5f\n", what,
         static_cast<unsigned long long>(t), m, k, got, want);
  // The tolerance is relative: a predicted 0.010 accepts 0.008 to 0.012.
  EXPECT_NEAR(got, want, 0.2 * want) << what;
}

TEST(IndexBitmap, FalsePositivesAtTheDesignLoad) {
  cycle_settings plain;
  expect_design_rate(plain.s, "plain");
  cycle_settings runs;
  bp_settings_set(runs.s, BP_SETTING_BITMAP_COMPRESSION_FUNCTION, 1);
  bp_settings_set(runs.s, BP_SETTING_BITMAP_RUNS_PER_CYCLE, 16);
  expect_design_rate(runs.s, "16 runs");
}

TEST(IndexBitmap, SharedPositionsDeletionsAndRebuild) {
  cycle_settings s;
  bitmap b(s.s, 20000);
  bp_index_bitmap_set(&b.b, 0x123456789ABCDEF0ull);
  EXPECT_TRUE(bp_index_bitmap_test(&b.b, 0x123456789ABCDEF0ull));
  EXPECT_TRUE(bp_index_bitmap_test(&b.b, 0xFFFFFFFF9ABCDEF0ull));  // high word differs
  EXPECT_TRUE(bp_index_bitmap_test(&b.b, 0x123456786ABCDEF0ull));  // bits 28-31 differ, one run
  EXPECT_FALSE(bp_index_bitmap_test(&b.b, 0x123456789ABCDEF1ull));
  // The result tells whether the prefix was there before the call, so the absent 0x42 gives false
  // and is found afterwards.
  EXPECT_TRUE(bp_index_bitmap_test_and_set(&b.b, 0x123456789ABCDEF0ull));
  EXPECT_FALSE(bp_index_bitmap_test_and_set(&b.b, 0x42));
  EXPECT_TRUE(bp_index_bitmap_test(&b.b, 0x42));

  cycle_settings c;
  bp_settings_set(c.s, BP_SETTING_BITMAP_COMPRESSION_FUNCTION, 1);
  bp_settings_set(c.s, BP_SETTING_BITMAP_RUNS_PER_CYCLE, 4);
  for (const bp_settings_t *settings : {s.s, c.s}) {
    bitmap m(settings, 20000);
    cycle_image image(settings, 0, 0, 0);
    for (uint32_t i = 0; i < 300; i++) {
      uint64_t p = 0x9E3779B97F4A7C15ull * (i + 1);
      bp_cycle_insert(image.c, nullptr, 1 + i, p);
      bp_index_bitmap_set(&m.b, p);
    }
    // Multiplier 7 belongs to i = 6, stored as cluster 7, which is why the loop below skips i = 6.
    uint64_t gone = 0x9E3779B97F4A7C15ull * 7;
    ASSERT_TRUE(bp_cycle_delete(image.c, nullptr, 7, gone, false));
    EXPECT_TRUE(bp_index_bitmap_test(&m.b, gone));  // deletions clear nothing
    uint64_t before = bp_index_bitmap_memory(&m.b);
    bp_index_bitmap_rebuild(&m.b, nullptr, image.c);
    EXPECT_FALSE(bp_index_bitmap_test(&m.b, gone));
    for (uint32_t i = 0; i < 300; i++) {
      if (i != 6) {
        EXPECT_TRUE(bp_index_bitmap_test(&m.b, 0x9E3779B97F4A7C15ull * (i + 1))) << i;
      }
    }
    if (settings == c.s) {  // sparse runs compress
      EXPECT_LT(bp_index_bitmap_memory(&m.b), before / 4);
    }
  }
}

TEST(IndexBitmap, FatalShapes) {
  cycle_settings s;
  // Never finalised, because each create call on it is expected to assert.
  bp_index_bitmap_t b;
  bp_settings_set(s.s, BP_SETTING_BITMAP_RUNS_PER_CYCLE, 2);
  EXPECT_EQ(assertion([&] { bp_index_bitmap_create(&b, s.s, 20000); }), "Bad run count.");
  bp_settings_set(s.s, BP_SETTING_BITMAP_COMPRESSION_FUNCTION, 1);
  // One more than the 16 runs accepted below, whose valid numbers are 0 to 15.
  bp_settings_set(s.s, BP_SETTING_BITMAP_RUNS_PER_CYCLE, 17);
  EXPECT_EQ(assertion([&] { bp_index_bitmap_create(&b, s.s, 20000); }),
            "BP_INDEX_MASK_RUN_BITS too small for run count.");
  bp_settings_set(s.s, BP_SETTING_BITMAP_RUNS_PER_CYCLE, 16);
  {
    bitmap ok(s.s, 20000);
    EXPECT_EQ(assertion([&] { bp_index_bitmap_run(&ok.b, 16); }), "Run number too high.");
    EXPECT_NE(bp_index_bitmap_run(&ok.b, 15), nullptr);
  }
  cycle_settings p;
  bitmap plain(p.s, 20000);
  EXPECT_EQ(assertion([&] { bp_index_bitmap_run(&plain.b, 0); }), "Bitmap is not compressed.");
  bp_settings_set(p.s, BP_SETTING_BITMAP_SIZE, 0);
  EXPECT_EQ(assertion([&] { bp_index_bitmap_create(&b, p.s, 20000); }), "Bits per run is zero.");
}

}  // namespace
