// Index cycles: the geometry's figures; a random run of inserts, deletes and
// lookups (homes crowded round the wrap so probing and backward shift cross
// it) against std::unordered_multimap, written to the index data array and
// read back between batches; the full-cycle clobber; sifting by method and
// frequency; merge and rehash; what Python's independent reader sees in what
// was written and what the code reads from awkward files Python wrote; and
// hostile images (random bytes) under ASan/UBSan.
#include "vuridodid/lib/engine/index/bp_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "fuzz/cycle_fuzz_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/files_assert_catch.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// The initialiser runs the library start before gtest enters a test body, so no test has to start
// it for itself.
const bool kStarted = bp_test_start_library();
// Bit 63, the first bit a cycle mask uses. With one mask bit it parts the prefixes into a lower
// half (mask 0) and an upper half (mask kTop).
const uint64_t kTop = uint64_t{1} << 63;

// The text of the assertion f raises, without the place ("" when none).
template <class F> std::string assertion(F f) {
  // The place follows the message on a later line, so the text is cut at the first newline.
  // Without a newline find gives npos and substr keeps the whole string, which also leaves "" as
  // it is.
  std::string text = files_assertion_text(f);
  return text.substr(0, text.find('\n'));
}

// The generator behind bp_cycle_random_t. The context is a borrowed pointer to the test's
// std::mt19937_64, which each call advances, so the engine must outlive the struct that carries
// it.
uint64_t next_random(void *context) { return (*static_cast<std::mt19937_64 *>(context))(); }

TEST(CycleGeometry, FiguresFromTheCycleSize) {
  // 524288 / 512 is 1024, of which one 512-byte unit is not a bucket: 1023 buckets of 42 entries
  // hold 42966. A setting 511 bytes larger does not complete another unit and rounds down to the
  // same figures.
  struct row {
    int64_t setting;
    uint32_t buckets;
    uint64_t size, capacity;
  } rows[] = {{524288, 1023, 524288, 42966}, {524288 + 511, 1023, 524288, 42966}, {1048576, 2047, 1048576, 85974}};
  for (const row &r : rows) {
    cycle_settings s;
    bp_settings_set(s.s, BP_SETTING_INDEX_CYCLE_SIZE, r.setting);
    EXPECT_EQ(bp_cycle_bucket_count(s.s), r.buckets) << r.setting;
    EXPECT_EQ(bp_cycle_size(s.s), r.size) << r.setting;
    EXPECT_EQ(bp_cycle_capacity(s.s), r.capacity) << r.setting;
  }
  cycle_settings s;
  // The home is the low half of the prefix modulo the bucket count: 0x400 is 1024, and 1024 % 1023
  // is 1. Taking all 64 bits of the second prefix would give 13 instead.
  EXPECT_EQ(bp_cycle_home_bucket(s.s, 0x400), 1u);
  EXPECT_EQ(bp_cycle_home_bucket(s.s, 0xFFFFFFFF00000400ull), 1u);  // only the low 32 bits count
  EXPECT_EQ(bp_cycle_next_bucket(s.s, 1022), 0u);
  // The mask keeps the given number of top bits. Zero bits is the edge case, since shifting a
  // 64-bit value by 64 is undefined in C.
  EXPECT_EQ(bp_cycle_mask_of(0xABCD123456789ABCull, 0), 0u);
  EXPECT_EQ(bp_cycle_mask_of(0xABCD123456789ABCull, 4), 0xA000000000000000ull);
  EXPECT_EQ(bp_cycle_mask_of(0xABCD123456789ABCull, 32), 0xABCD123400000000ull);
  // The first argument is tested against the upper half of the prefix. 0 excludes nothing, even
  // with every prefix bit set. 3 looks at bits 32 and 33: both are clear in 0xFFFFFFFCFFFFFFFF,
  // while bit 32 is set in the last prefix.
  EXPECT_FALSE(bp_cycle_hash_is_excluded(0, ~0ull));
  EXPECT_FALSE(bp_cycle_hash_is_excluded(3, 0xFFFFFFFCFFFFFFFFull));
  EXPECT_TRUE(bp_cycle_hash_is_excluded(3, 0x0000000100000000ull));
}

// The model: prefix -> clusters, as a multimap.
using model_t = std::unordered_multimap<uint64_t, uint32_t>;

std::vector<uint32_t> model_lookup(const model_t &m, uint64_t p) {
  std::vector<uint32_t> v;
  auto range = m.equal_range(p);
  for (auto it = range.first; it != range.second; ++it) v.push_back(it->second);
  // A multimap gives equal keys in its own order and the cycle gives them in slot order, so both
  // lookups sort before they are compared.
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<uint32_t> cycle_lookup(const bp_cycle_t *c, uint64_t p) {
  std::vector<uint32_t> v(64);
  // The returned count is limited to the 64 slots supplied before the vector is resized. A prefix
  // with more than 64 clusters would therefore come back cut short and not equal the model.
  uint64_t n = bp_cycle_lookup(c, p, v.data(), v.size());
  v.resize(std::min<uint64_t>(n, v.size()));
  std::sort(v.begin(), v.end());
  return v;
}

// Compares both ways: equal totals, equal clusters for each prefix drawn (absent ones included),
// and every model pair found in the cycle. The tree depth of 1 given to the check fits the one
// mask bit of the caller's image. An ASSERT that fails here leaves this helper only, not the
// calling test.
void expect_matches(const bp_cycle_t *c, const model_t &m, const std::vector<uint64_t> &prefixes) {
  EXPECT_EQ(bp_cycle_count_entries(c), m.size());
  EXPECT_EQ(bp_cycle_check(c, 1), 0u);
  for (uint64_t p : prefixes) ASSERT_EQ(cycle_lookup(c, p), model_lookup(m, p)) << p;
  for (const auto &e : m) ASSERT_GE(bp_cycle_find(c, e.second, e.first), 0);
}

TEST(CycleEntries, RandomRunAgreesWithMultimapAcrossWriteAndRead) {
  cycle_settings s;
  bp_scratch_dir dir;
  uint32_t buckets = bp_cycle_bucket_count(s.s);
  std::mt19937_64 rng(57);
  // 900 prefixes, every home within 6 buckets of the wrap: runs of full
  // buckets from 1020 round to 0 and on.
  std::vector<uint64_t> prefixes;
  for (int i = 0; i < 900; i++) {
    // With 1023 buckets the first term is 1020 to 1022 or 0 to 2; a draw of 4, for example, gives
    // (1020 + 4) % 1023 = 1. Adding a multiple of the bucket count varies the prefix without
    // moving its home, and the sum stays below 32 bits.
    uint64_t low = (buckets - 3 + rng() % 6) % buckets + uint64_t{buckets} * (rng() % 1000);
    // Bit 63 must be set to match the cycle's one-bit mask, or the check would count the entry as
    // misplaced. The random part fills bits 32 to 62 and leaves the home bits alone.
    prefixes.push_back(kTop | ((rng() & 0x7FFFFFFF) << 32) | low);
  }
  cycle_image c(s.s, 0, 1, kTop);
  model_t m;
  for (int batch = 0; batch < 8; batch++) {
    for (int op = 0; op < 2500; op++) {
      uint64_t p = prefixes[rng() % prefixes.size()];
      // Eight clusters make repeats of the same pair common, so duplicates are exercised too.
      // Cluster 0 is left out because insert and delete assert on it.
      uint32_t cl = 1 + rng() % 8;
      int kind = static_cast<int>(rng() % 20);
      // Out of 20 draws 11 insert, 6 delete and 3 look up, so the cycle keeps growing from batch
      // to batch while deletes still shift entries back.
      if (kind < 11) {
        bp_cycle_insert(c.c, nullptr, cl, p);
        m.emplace(p, cl);
      } else if (kind < 17) {
        auto range = m.equal_range(p);
        auto it = std::find_if(range.first, range.second, [cl](const auto &e) { return e.second == cl; });
        bool present = it != range.second;
        EXPECT_EQ(bp_cycle_delete(c.c, nullptr, cl, p, true), present);
        // Erasing by iterator removes one copy of a duplicated pair, as the cycle's delete does.
        // Erasing by key would drop every cluster of the prefix.
        if (present) m.erase(it);
      } else {
        ASSERT_EQ(cycle_lookup(c.c, p), model_lookup(m, p));
      }
    }
    expect_matches(c.c, m, prefixes);
    // Through the disk and back, with the array closed between.
    disk_array_t *da = cycle_array_open(dir.path(), s.s);
    ASSERT_EQ(bp_cycle_write(da, nullptr, nullptr, c.c), nullptr);
    cycle_array_close(da);
    da = cycle_array_open(dir.path(), s.s);
    // The target starts with another number and no mask bits, so the byte comparison passes only
    // if the read replaced the header as well as the buckets.
    cycle_image back(s.s, 9, 0, 0);
    ASSERT_EQ(bp_cycle_read(da, nullptr, nullptr, s.s, back.c, 0), nullptr);
    cycle_array_close(da);
    ASSERT_EQ(memcmp(back.c, c.c, bp_cycle_size(s.s)), 0);
  }
  EXPECT_GT(m.size(), 42u * 6);  // the run really overflowed its homes
  // Rehash returns how many entries it placed again. The full comparison after it shows that none
  // was lost, doubled or left where a lookup could not reach it.
  EXPECT_EQ(bp_cycle_rehash(c.c, nullptr, s.s), m.size());
  expect_matches(c.c, m, prefixes);
}

TEST(CycleEntries, FullCycleClobbersEntryZeroOfTheHome) {
  cycle_settings s;
  cycle_image c(s.s, 0, 0, 0);
  uint64_t capacity = bp_cycle_capacity(s.s);
  // Consecutive prefixes spread evenly: 42966 over 1023 homes is exactly 42 each, so each bucket
  // fills from its own home without overflow. Clusters stay within 1 to 7, which keeps 99 free for
  // the entry that clobbers.
  for (uint64_t i = 0; i < capacity; i++) bp_cycle_insert(c.c, nullptr, 1 + static_cast<uint32_t>(i % 7), i);
  EXPECT_EQ(bp_cycle_check(c.c, 0), 0u);
  bp_captured_log log;
  bp_cycle_insert(c.c, log.log(), 99, 0x400);
  EXPECT_TRUE(log.has("Adding entry to full index bucket. Clobbering old entry."));
  // The count stays at capacity because the new entry replaces one. Prefix 0x400 has home 1, whose
  // slot 0 held prefix 1 with cluster 2.
  EXPECT_EQ(bp_cycle_count_entries(c.c), capacity);
  bp_cycle_entry_t e = bp_cycle_bucket_entry(bp_cycle_get_bucket(c.c, 1), 0);
  EXPECT_EQ(e.prefix, 0x400u);
  EXPECT_EQ(e.cluster, 99u);
  // A full cycle: finding an absent entry walks every bucket and gives up.
  EXPECT_EQ(bp_cycle_find(c.c, 5, 0x123456789ull), -1);
}

TEST(CycleEntries, AbsentDeleteChangesNothingAndWarnsOnlyWhenAsked) {
  cycle_settings s;
  cycle_image c(s.s, 0, 0, 0);
  bp_cycle_insert(c.c, nullptr, 3, 77);
  // A copy of the whole cycle, so that a delete that misses is shown to leave the header and every
  // bucket untouched, not just the entry count.
  std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(c.c), reinterpret_cast<uint8_t *>(c.c) + bp_cycle_size(s.s));
  for (bool warn : {false, true}) {
    bp_captured_log log;
    EXPECT_FALSE(bp_cycle_delete(c.c, log.log(), 4, 77, warn));
    EXPECT_EQ(log.has("Error deleting cycle entry, entry is missing."), warn);
    EXPECT_EQ(memcmp(before.data(), c.c, before.size()), 0);
  }
  EXPECT_EQ(assertion([&] { bp_cycle_insert(c.c, nullptr, 0, 1); }), "Cluster none.");
  EXPECT_EQ(assertion([&] { bp_cycle_delete(c.c, nullptr, 0, 1, false); }), "Cluster none.");
}

TEST(CycleBucket, MoveToBackKeepsTheOthersInOrder) {
  // 512 zero bytes form a valid empty bucket, since its count reads as 0.
  std::vector<uint8_t> raw(512);
  auto *b = reinterpret_cast<bp_cycle_bucket_t *>(raw.data());
  for (uint32_t k = 0; k < 5; k++) bp_cycle_bucket_append(b, nullptr, 10 + k, k);
  bp_cycle_bucket_move_to_back(b, 1);
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < 5; k++) order.push_back(bp_cycle_bucket_entry(b, k).cluster);
  EXPECT_EQ(order, (std::vector<uint32_t>{10, 12, 13, 14, 11}));
  bp_cycle_bucket_move_to_back(b, 4);  // already last
  EXPECT_EQ(bp_cycle_bucket_entry(b, 4).cluster, 11u);
  EXPECT_TRUE(bp_cycle_bucket_remove(b, nullptr, 12, 2, false));
  EXPECT_EQ(bp_cycle_bucket_entry_count(b), 4u);
  // Four entries remain in slots 0 to 3, so this reads the slot just past the count. It must be
  // zeroed, because the check reports anything left there as a fault.
  EXPECT_EQ(bp_cycle_bucket_entry(b, 4).cluster, 0u);  // freed slot is zero
}

// A cycle of n entries, entry i at slot i / 10 of bucket i % 10 and
// cluster 1000 - i; excluded[i] gives it bit 32 (excluded at frequency 4).
void fill(bp_cycle_t *c, uint32_t n, const std::vector<bool> &excluded) {
  for (uint32_t i = 0; i < n; i++) {
    // Bit 32 lies outside the half that picks the home, so excluding an entry does not move it.
    // Each of the ten homes used gets at most ten entries here and none overflows.
    uint64_t p = (excluded[i] ? uint64_t{1} << 32 : 0) | (i % 10);
    bp_cycle_insert(c, nullptr, 1000 - i, p);
  }
}

TEST(CycleSift, MethodsStrengthsAndFrequency) {
  // Of the 100 entries, strengths 50 and 20 remove 50 and 20 under methods 3 and 5, and strength 0
  // still removes one. Excluded entries go first: 50 wanted with 30 excluded takes 20 real ones
  // and sets real, while 20 wanted is met by excluded ones alone and leaves it false.
  struct row {
    int method, strength, frequency;
    uint32_t excluded;  // the first this many entries are excluded at frequency 4
    uint64_t removed;
    bool real;
    uint32_t gone_cluster;  // a cluster that must be gone (0: none checked)
  } rows[] = {
      {3, 0, 1, 0, 1, true, 1000 - 0},  // slot 0 goes (one of the ten)
      {6, 0, 1, 0, 1, true, 0},
      {5, 0, 1, 0, 1, true, 1000 - 99},  // lowest cluster goes
      {1, 0, 1, 0, 50, true, 1000 - 0},  // even indices go, index 0 among them
      {1, 100, 1, 0, 50, true, 0},       // whatever the strength
      {4, 10, 1, 0, 100, true, 0},
      {3, 50, 4, 30, 50, true, 0},   // 30 excluded, 20 real entries more
      {3, 20, 4, 30, 20, false, 0},  // excluded ones are enough
      {5, 20, 4, 30, 20, false, 0},
  };
  for (const row &r : rows) {
    cycle_settings s;
    bp_settings_set(s.s, BP_SETTING_INDEX_SIFT_METHOD, r.method);
    bp_settings_set(s.s, BP_SETTING_INDEX_SIFT_STRENGTH, r.strength);
    bp_settings_set(s.s, BP_SETTING_BLOCKLET_INDEX_FREQUENCY, r.frequency);
    cycle_image c(s.s, 4, 0, 0);
    std::vector<bool> excluded(100, false);
    // A step of 3 marks entries 0, 3, 6 and so on up to 87, which spreads the excluded ones over
    // all ten buckets.
    for (uint32_t i = 0; i < r.excluded; i++) excluded[i * 3] = true;
    fill(c.c, 100, excluded);
    // Starts as the opposite of what is expected, so a sift that never wrote the flag would fail.
    bool real = !r.real;
    std::mt19937_64 rng(1);
    bp_cycle_random_t random{next_random, &rng};
    EXPECT_EQ(bp_cycle_sift(c.c, nullptr, s.s, &random, &real), r.removed) << r.method << " " << r.strength;
    EXPECT_EQ(real, r.real) << r.method << " " << r.strength;
    EXPECT_EQ(bp_cycle_get_number(c.c), 4u);
    EXPECT_EQ(bp_cycle_check(c.c, 0), 0u);
    if (r.gone_cluster != 0) {
      // Turns the cluster back into its entry: 901 gives i = 99, whose prefix is 9 when not
      // excluded. The find needs both cluster and prefix.
      uint32_t i = 1000 - r.gone_cluster;
      uint64_t p = (excluded[i] ? uint64_t{1} << 32 : 0) | (i % 10);
      EXPECT_EQ(bp_cycle_find(c.c, r.gone_cluster, p), -1) << r.method;
    }
    if (r.frequency == 4 && !r.real) {
      for (uint32_t i = 0; i < 100; i++) {  // only excluded ones went
        uint64_t p = (excluded[i] ? uint64_t{1} << 32 : 0) | (i % 10);
        if (!excluded[i]) {
          EXPECT_GE(bp_cycle_find(c.c, 1000 - i, p), 0) << i;
        }
      }
    }
  }
  cycle_settings s;
  bp_settings_set(s.s, BP_SETTING_INDEX_SIFT_METHOD, 2);
  cycle_image c(s.s, 0, 0, 0);
  fill(c.c, 100, std::vector<bool>(100, false));
  std::mt19937_64 rng(2);
  bp_cycle_random_t random{next_random, &rng};
  bool real = false;
  uint64_t removed = bp_cycle_sift(c.c, nullptr, s.s, &random, &real);
  // The expected number is 50 with a standard deviation of 5, so these bounds lie six deviations
  // out and do not depend on the exact draws.
  EXPECT_GT(removed, 20u);  // a fair coin per entry
  EXPECT_LT(removed, 80u);
  bp_settings_set(s.s, BP_SETTING_INDEX_SIFT_METHOD, 7);
  EXPECT_EQ(assertion([&] { bp_cycle_sift(c.c, nullptr, s.s, &random, &real); }), "Unknown sift method.");
}

TEST(CycleMerge, SiblingsBecomeOneUnderTheThreshold) {
  cycle_settings s;
  std::mt19937_64 rng(3);
  bp_cycle_random_t random{next_random, &rng};
  // The two cycles hold 800 entries together. A threshold of 10000 lets all of them through and
  // leaves real false; 300 forces sifting of entries that are not excluded, as the default
  // settings exclude none here.
  for (uint64_t threshold : {uint64_t{10000}, uint64_t{300}}) {
    cycle_image a(s.s, 2, 1, 0), b(s.s, 3, 1, kTop);
    model_t m;
    // Both cycles get the same low bits and clusters and differ in bit 63 only, so each pair from
    // A shares its home with one from B and the merge has to keep both.
    for (uint32_t i = 0; i < 400; i++) {
      bp_cycle_insert(a.c, nullptr, 1 + i, i * 7);
      bp_cycle_insert(b.c, nullptr, 1 + i, kTop | (i * 7));
      m.emplace(i * 7, 1 + i);
      m.emplace(kTop | (i * 7), 1 + i);
    }
    bool real = false;
    bp_cycle_merge(a.c, b.c, nullptr, s.s, &random, threshold, &real);
    EXPECT_EQ(bp_cycle_get_number(a.c), 2u);
    uint64_t n = bp_cycle_count_entries(a.c);
    if (threshold > 800) {
      EXPECT_EQ(n, 800u);
      EXPECT_FALSE(real);
    } else {
      EXPECT_LE(n, threshold);
      EXPECT_TRUE(real);
    }
    // Each model pair is distinct and takes one off n when found. An entry in A that came from
    // neither side, or was doubled, would leave n above 0.
    for (const auto &e : m) {
      if (bp_cycle_find(a.c, e.second, e.first) >= 0) n--;
    }
    EXPECT_EQ(n, 0u);  // everything in A came from A or B
  }
  cycle_image a(s.s, 0, 0, 0), b(s.s, 1, 0, 0);
  bool real;
  EXPECT_EQ(assertion([&] {
              // The threshold must stay below the capacity; a value equal to it already asserts.
              bp_cycle_merge(a.c, b.c, nullptr, s.s, &random, bp_cycle_capacity(s.s), &real);
            }),
            "Invalid split threshold!");
}

TEST(CycleDisk, PythonReadsWhatWasWrittenAndStatisticsCount) {
  cycle_settings s;
  bp_scratch_dir dir;
  bp_statistics_t *stats = nullptr;
  bp_statistics_create(&stats);
  disk_array_t *da = cycle_array_open(dir.path(), s.s, stats);
  std::mt19937_64 rng(5);
  std::vector<std::string> views;
  for (uint32_t n = 0; n < 3; n++) {
    cycle_image c(s.s, n, 2, uint64_t{n} << 62);
    for (int i = 0; i < 3000; i++) {
      // The shift and mask clear the top two bits, which then carry the cycle's number n, and bits
      // 20 to 31. The low 20 bits still reach every home.
      bp_cycle_insert(c.c, nullptr, 1 + static_cast<uint32_t>(rng() % 100000),
                      (uint64_t{n} << 62) | (rng() >> 2 & 0x3FFFFFFF000FFFFFull));
    }
    ASSERT_EQ(bp_cycle_check(c.c, 2), 0u);
    ASSERT_EQ(bp_cycle_write(da, nullptr, stats, c.c), nullptr);
    views.push_back(cycle_view(c.c));
  }
  EXPECT_EQ(bp_statistics_get(stats, 30), 3);
  // This counter adds up bytes, not calls: three cycles of 524288 bytes make 1572864.
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), static_cast<int64_t>(3 * bp_cycle_size(s.s)));
  // One bucket rewritten on its own, another read on its own.
  cycle_image one(s.s, 1, 2, uint64_t{1} << 62);
  ASSERT_EQ(bp_cycle_read(da, nullptr, stats, s.s, one.c, 1), nullptr);
  bp_cycle_bucket_t *b = bp_cycle_get_bucket(one.c, 5);
  // The prefix has home 5 and the top bits 01 of cycle 1, so the entry is valid in this bucket.
  // With 3000 entries over 1023 buckets, about three each, there is room for it.
  bp_cycle_bucket_append(b, nullptr, 424242, (uint64_t{1} << 62) | 5);
  ASSERT_EQ(bp_cycle_write_bucket(da, nullptr, stats, b, 1, 5), nullptr);
  // Only bucket 5 went to disk, yet the file now equals this image, so the view Python must
  // reproduce is taken again.
  views[1] = cycle_view(one.c);
  std::vector<uint8_t> raw(512);
  auto *rb = reinterpret_cast<bp_cycle_bucket_t *>(raw.data());
  int budgeted = 0;
  // A lambda without captures converts to the plain function pointer the budget needs, so the
  // counter travels through the context. One bucket read must call it once.
  bp_cycle_budget_t budget{[](void *ctx) { ++*static_cast<int *>(ctx); }, &budgeted};
  ASSERT_EQ(bp_cycle_read_bucket(da, nullptr, stats, &budget, rb, 1, 5), nullptr);
  EXPECT_EQ(memcmp(raw.data(), b, 512), 0);
  EXPECT_EQ(budgeted, 1);
  EXPECT_EQ(bp_statistics_get(stats, 29), 1);
  EXPECT_EQ(bp_statistics_get(stats, 31), 1);
  EXPECT_EQ(bp_statistics_get(stats, 33), 1);
  // The array was opened with these statistics, so it is closed before they are destroyed, and
  // before Python opens its file.
  cycle_array_close(da);
  bp_statistics_destroy(stats);
  for (uint32_t n = 0; n < 3; n++) {
    bool ok = false;
    std::string py = cycle_python("read " + cycle_array_file(dir.path()) + " " +
                                      std::to_string(bp_cycle_bucket_count(s.s)) + " " + std::to_string(n),
                                  &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(py, views[n]) << n;
  }
}

TEST(CycleDisk, AwkwardFilesFromPythonReadWithTheFixUp) {
  cycle_settings s;
  bp_scratch_dir dir;
  // Opening and closing once leaves the array's file in place, with no handle on it, for Python to
  // write into.
  cycle_array_close(cycle_array_open(dir.path(), s.s));
  bool ok = false;
  std::string want = cycle_python("write " + cycle_array_file(dir.path()) + " " +
                                      std::to_string(bp_cycle_bucket_count(s.s)),
                                  &ok);
  ASSERT_TRUE(ok);
  std::string got;
  bp_captured_log log;
  disk_array_t *da = cycle_array_open(dir.path(), s.s);
  std::vector<uint64_t> faults;
  for (uint32_t n = 0; n < 3; n++) {
    // Number 50 matches none of the cycles read, so a number left unset by the read would show in
    // the view.
    cycle_image c(s.s, 50, 0, 0);
    ASSERT_EQ(bp_cycle_read(da, log.log(), nullptr, s.s, c.c, n), nullptr);
    EXPECT_EQ(bp_cycle_get_bucket_count(c.c), bp_cycle_bucket_count(s.s));
    got += cycle_view(c.c);
    // The check runs on the image after the fix-up at load, so the faults counted are those that
    // the fix-up leaves standing.
    faults.push_back(bp_cycle_check(c.c, 2));
    if (n == 0) {
      // The count byte of 200 now reads and stays 42.
      EXPECT_EQ(reinterpret_cast<const uint8_t *>(bp_cycle_get_bucket(c.c, 3))[0], 42u);
    }
  }
  cycle_array_close(da);
  EXPECT_EQ(got, want);
  // Cycle 0: 32 mask bits against a tree of 2; cycle 1: junk past a count;
  // cycle 2, cut short, reads as its stored part and zeros.
  EXPECT_GT(faults[0], 0u);
  EXPECT_GT(faults[1], 0u);
  EXPECT_EQ(faults[2], 0u);
}

TEST(CycleDisk, RangesAndSortedWrites) {
  cycle_settings s;
  bp_scratch_dir dir;
  disk_array_t *da = cycle_array_open(dir.path(), s.s);
  bp_cycle_buffer_t *buffer = nullptr;
  ASSERT_EQ(bp_cycle_buffer_create("idxtest1", nullptr, s.s, 3, &buffer), nullptr);
  // Out of order and with gaps on purpose: the sorted write must put 1, 2 and 4 in their own
  // blocks, and reaching block 4 makes the array five blocks long.
  uint32_t numbers[] = {4, 1, 2};
  for (uint32_t i = 0; i < 3; i++) {
    bp_cycle_t *c = bp_cycle_buffer_get(buffer, i);
    bp_cycle_reset(c, s.s, numbers[i], 0, 0);
    bp_cycle_insert(c, nullptr, 100 + numbers[i], numbers[i]);
  }
  ASSERT_EQ(bp_cycle_write_buffer_sorted(da, nullptr, nullptr, buffer, 3), nullptr);
  EXPECT_EQ(bp_disk_array_block_count(da), 5u);  // block 3 and 0 filled with zeros
  buffered_disk_array_t *bda = nullptr;
  ASSERT_EQ(bp_buffered_disk_array_create(nullptr, da, 0, 512, &bda), nullptr);
  // Reads cycles 1 to 3 into buffer slots 0 to 2. Slot 2 gets the zero-filled block 3, which loads
  // as an empty cycle that still carries number 3.
  ASSERT_EQ(bp_cycle_read_range(bda, nullptr, nullptr, s.s, buffer, 1, 3), nullptr);
  for (uint32_t i = 0; i < 3; i++) {
    bp_cycle_t *c = bp_cycle_buffer_get(buffer, i);
    EXPECT_EQ(bp_cycle_get_number(c), 1 + i);
    EXPECT_EQ(bp_cycle_count_entries(c), i == 2 ? 0u : 1u);
    if (i != 2) {
      EXPECT_GE(bp_cycle_find(c, 101 + i, 1 + i), 0);
    }
  }
  bp_cycle_insert(bp_cycle_buffer_get(buffer, 2), nullptr, 9, 3);
  ASSERT_EQ(bp_cycle_write_range(bda, nullptr, nullptr, buffer, 1, 3), nullptr);
  // The read below goes through the plain array, so the range just written must have left this
  // buffered array by then. It also has to go before the array it wraps is closed.
  bp_buffered_disk_array_destroy(bda);
  cycle_image c(s.s, 0, 0, 0);
  ASSERT_EQ(bp_cycle_read(da, nullptr, nullptr, s.s, c.c, 3), nullptr);
  EXPECT_GE(bp_cycle_find(c.c, 9, 3), 0);
  EXPECT_EQ(assertion([&] { bp_cycle_buffer_get(buffer, 3); }),
            "Request for cycle at index 3, but buffer only has room for 3.");
  bp_cycle_buffer_destroy(buffer);
  cycle_array_close(da);
}

TEST(CycleHostile, RandomImagesNeverReadPastABucket) {
  cycle_settings s;
  std::mt19937_64 rng(11);
  uint64_t size = bp_cycle_size(s.s);
  for (int round = 0; round < 20; round++) {
    cycle_image c(s.s, 0, 0, 0);
    auto *bytes = reinterpret_cast<uint8_t *>(c.c);
    // Sparse junk at first, then denser, so some buckets look nearly sane.
    for (uint64_t i = 0; i < size; i++) {
      // The chance of a junk byte grows from 1 in 64 in the first round to 58 in 64 in the last.
      if (rng() % 64 < static_cast<uint64_t>(round * 3 + 1)) bytes[i] = static_cast<uint8_t>(rng());
    }
    // Must come before any other call on the image: it brings the mask bits and bucket counts into
    // range and takes the bucket count from the settings, and the later calls rely on that.
    bp_cycle_prepare_loaded(s.s, c.c, 7);
    EXPECT_LE(bp_cycle_get_mask_bits(c.c), 32u);
    EXPECT_EQ(bp_cycle_get_bucket_count(c.c), bp_cycle_bucket_count(s.s));
    // The result is ignored, since random bytes may well be faulty; the call only has to stay
    // within the image.
    bp_cycle_check(c.c, 32);
    for (int op = 0; op < 200; op++) {
      uint64_t p = rng();
      uint32_t cl = 1 + static_cast<uint32_t>(rng() % 5);
      bp_cycle_find(c.c, cl, p);
      cycle_lookup(c.c, p);
      bp_cycle_insert(c.c, nullptr, cl, p);
      // The entry just inserted must be found even when every bucket is full, because the insert
      // then overwrites slot 0 of the home bucket.
      EXPECT_TRUE(bp_cycle_delete(c.c, nullptr, cl, p, false));
    }
    EXPECT_LE(bp_cycle_count_entries(c.c), bp_cycle_capacity(s.s));
  }
  // The fuzz target's body on random inputs of every length class.
  for (size_t size : {size_t{0}, size_t{1}, size_t{511}, size_t{1500}, size_t{size + 100}}) {
    // The lengths cover no input, one byte, one short of a bucket, a partly filled third bucket,
    // and more than a whole cycle. The size in the list is still the outer one, as the loop
    // variable comes into scope only in the body.
    std::vector<uint8_t> bytes(size);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
    EXPECT_EQ(fuzz_cycle(s.s, bytes.data(), bytes.size()), 0);
  }
}

}  // namespace
