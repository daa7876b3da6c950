// The cycle modes through their one table: the same random inserts,
// deletes and lookups in every mode against a std::unordered_multimap, with
// a close and reopen (through the index disk cache) between batches; the
// flushed images of all modes hold the same entries, sound for the damage
// check (Disk and Extended byte for byte; the others place entries in other
// orders: sift method 6 reorders on lookups, hybrid and compact write in
// batches). Prints each mode's
// read and write amplification from the I/O statistics. Then the modes'
// own cases: disk lookups one bucket read per probe with their counts, a
// lookup over full buckets and the insert after it, disk deletes writing a
// bucket or the cycle, hybrid bitmaps and pending deletions, memory's
// pending changes reaching disk at flush only, compact sizing, growth and
// shrinking, and a disk cache record folded twice.
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/index/bp_compact_cycle.h"
#include "vuridodid/lib/engine/index/bp_disk_cache_cycle.h"
#include "vuridodid/lib/engine/index/bp_disk_cycle.h"
#include "vuridodid/lib/engine/index/bp_hybrid_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"
#include "vuridodid/engine/index/cycle_mode_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

enum : uint32_t {
  kStatCycleReads = 29,
  kStatCycleWrites = 30,
  kStatBucketReads = 31,
  kStatBucketWrites = 33,
  kStatBitmapTests = 34,
  kStatFound = 79,
  kStatNotFound = 80,
  kStatOverflow = 81,
  kStatFull = 82,
};

struct statistics {
  bp_statistics_t *s = nullptr;
  statistics() { bp_statistics_create(&s); }
  ~statistics() { bp_statistics_destroy(s); }
  int64_t operator[](uint32_t id) const { return bp_statistics_get(s, id); }
  statistics(const statistics &) = delete;
  statistics &operator=(const statistics &) = delete;
};

bool full_size() {
  const char *f = std::getenv("ORVIK_FULL");
  return f != nullptr && std::string(f) == "1";
}

// Cycle c's block as the folder's data array holds it.
void read_block(const std::string &folder, const bp_settings_t *s, uint32_t c, cycle_image *image) {
  disk_array_t *da = cycle_array_open(folder, s);
  error_stack_t *e = bp_cycle_read(da, nullptr, nullptr, s, image->c, c);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  cycle_array_close(da);
}

std::string raw_view(const std::string &folder, const bp_settings_t *s, uint32_t c) {
  cycle_image image(s, 0, 0, 0);
  read_block(folder, s, c, &image);
  return cycle_view(image.c);
}

std::vector<std::pair<uint64_t, uint32_t>> disk_entries(const std::string &folder, const bp_settings_t *s, uint32_t c) {
  cycle_image image(s, 0, 0, 0);
  read_block(folder, s, c, &image);
  return image_entries(image.c);
}

TEST(CycleModes, EveryModeAgreesWithAMultimapAcrossReopens) {
  const uint32_t bits = full_size() ? 3 : 1;
  const uint32_t batches = full_size() ? 20 : 6, per_batch = full_size() ? 2000 : 400;
  // Every mode, then Hybrid again with a copy of the block kept for one
  // cycle and for all of them, which must write the very same bytes.
  struct row {
    uint32_t mode;
    uint32_t keep;
  };
  std::vector<row> rows;
  for (uint32_t mode = 0; mode < BP_CYCLE_MODE_COUNT; mode++) rows.push_back({mode, 0});
  const size_t kept_one = rows.size(), kept_all = kept_one + 1;
  rows.push_back({BP_CYCLE_MODE_HYBRID, 1});
  rows.push_back({BP_CYCLE_MODE_HYBRID, 1u << bits});
  std::vector<std::vector<std::string>> views(rows.size());
  std::vector<std::vector<std::vector<std::pair<uint64_t, uint32_t>>>> sets(rows.size());
  std::printf("%-9s %4s %10s %12s %12s %14s\n", "mode", "kept", "operations", "read B/op", "written B/op",
              "write amp.");
  for (size_t r = 0; r < rows.size(); r++) {
    const uint32_t mode = rows[r].mode;
    cycle_settings s;
    mode_settings(s.s);
    statistics st;
    bp_scratch_dir dir;
    mode_index ix(s.s, st.s, dir.path(), mode, bits, rows[r].keep);
    ASSERT_EQ(ix.create(), nullptr);
    mode_model m;
    mode_ops_draw draw(57);
    uint64_t changes = 0;
    for (uint32_t batch = 0; batch < batches; batch++) {
      ASSERT_EQ(ix.open(), nullptr) << mode;
      for (uint32_t c = 0; c < ix.cycles() && mode != BP_CYCLE_MODE_HYBRID; c++) {
        ASSERT_EQ(ix.slot(c).entry_count, m.cycle(c, bits).size()) << mode << " cycle " << c << " batch " << batch;
      }
      for (uint32_t i = 0; i < per_batch; i++) {
        size_t before = m.live.size();
        std::string failure = draw.step(ix, m);
        ASSERT_EQ(failure, "") << bp_cycle_mode_ops(mode)->name << " batch " << batch << " step " << i;
        if (m.live.size() != before) changes++;
      }
      // Every live pair is found, through the full lookup.
      for (const auto &p : m.live) {
        bool matched = false;
        ASSERT_EQ(ix.lookup(p.first, p.second, false, &matched), nullptr);
        ASSERT_TRUE(matched) << bp_cycle_mode_ops(mode)->name << " batch " << batch;
      }
      ASSERT_EQ(ix.close(batch + 1 == batches), nullptr) << mode;
      ASSERT_EQ(ix.kept(), 0u) << "every copy given back at unload";
    }
    for (uint32_t c = 0; c < ix.cycles(); c++) {
      views[r].push_back(raw_view(dir.path(), s.s, c));
      cycle_image image(s.s, 0, 0, 0);
      disk_array_t *da = cycle_array_open(dir.path(), s.s);
      ASSERT_EQ(bp_cycle_read(da, nullptr, nullptr, s.s, image.c, c), nullptr);
      cycle_array_close(da);
      EXPECT_EQ(bp_cycle_check(image.c, bits), 0u) << mode;
      sets[r].push_back(image_entries(image.c));
      EXPECT_EQ(sets[r].back(), m.cycle(c, bits)) << bp_cycle_mode_ops(mode)->name << " cycle " << c;
    }
    uint64_t ops = uint64_t{batches} * per_batch;
    double read = 512.0 * st[kStatBucketReads] + double(bp_cycle_size(s.s)) * st[kStatCycleReads];
    double written = 512.0 * st[kStatBucketWrites] + double(bp_cycle_size(s.s)) * st[kStatCycleWrites];
    std::printf("%-9s %4u %10llu %12.0f %12.0f %14.1f\n", bp_cycle_mode_ops(mode)->name, rows[r].keep,
                static_cast<unsigned long long>(ops), read / ops, written / ops, written / (12.0 * changes));
  }
  for (size_t r = 1; r < rows.size(); r++) EXPECT_EQ(sets[r], sets[0]) << r;
  EXPECT_EQ(views[BP_CYCLE_MODE_EXTENDED], views[BP_CYCLE_MODE_DISK]);
  EXPECT_EQ(views[kept_one], views[BP_CYCLE_MODE_HYBRID]);
  EXPECT_EQ(views[kept_all], views[BP_CYCLE_MODE_HYBRID]);
}

TEST(CompactCycle, SizingAndThresholdsOfTheExamples) {
  struct row {
    uint64_t entries;
    uint32_t buckets, grow, shrink;
  } rows[] = {{0, 1, 40, 36}, {1, 1, 40, 36}, {1000, 27, 1078, 964}, {42, 2, 80, 72}};
  for (const row &r : rows) {
    uint32_t m = bp_compact_cycle_buckets_for(r.entries, 90);
    uint32_t grow = 0, shrink = 0;
    bp_compact_cycle_thresholds(m, 90, 5, &grow, &shrink);
    EXPECT_EQ(m, r.buckets) << r.entries;
    EXPECT_EQ(grow, r.grow) << r.entries;
    EXPECT_EQ(shrink, r.shrink) << r.entries;
  }
}

// An index of one used cycle (cycle 0 of two) with 3 buckets, in mode.
struct small_index {
  cycle_settings s;
  statistics st;
  bp_scratch_dir dir;
  mode_index ix;
  explicit small_index(uint32_t mode, int64_t bitmap = -1, uint32_t keep = 0)
      : ix((set(s.s, bitmap), s.s), st.s, dir.path(), mode, 1, keep) {
    EXPECT_EQ(ix.create(), nullptr);
    EXPECT_EQ(ix.open(), nullptr);
  }
  static void set(bp_settings_t *s, int64_t bitmap) {
    bp_settings_set(s, BP_SETTING_INDEX_CYCLE_SIZE, 2048);
    if (bitmap >= 0) bp_settings_set(s, BP_SETTING_BITMAP_SIZE, bitmap);
  }
  // Prefix number i of cycle 0 with home bucket home.
  static uint64_t prefix(uint32_t i, uint32_t home) { return (uint64_t{i} << 32) | (3 * i + home); }
  void fill(uint32_t n, uint32_t home) {
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(ix.insert(prefix(i, home), i + 1, false), nullptr);
  }
  int64_t delta(uint32_t id, int64_t *last) {
    int64_t now = st[id], d = now - *last;
    *last = now;
    return d;
  }
};

// Entries of cycle 0 as the data file holds them.
size_t image_entries_on_disk(small_index &t) {
  disk_array_t *da = cycle_array_open(t.dir.path(), t.s.s);
  cycle_image image(t.s.s, 0, 0, 0);
  error_stack_t *e = bp_cycle_read(da, nullptr, nullptr, t.s.s, image.c, 0);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  cycle_array_close(da);
  return image_entries(image.c).size();
}

TEST(DiskCycle, LookupsReadOneBucketPerProbeAndFullCyclesClobberEntryZero) {
  small_index t(BP_CYCLE_MODE_DISK);
  t.fill(50, 0);  // bucket 0 full, 8 in bucket 1
  struct row {
    uint64_t prefix;
    uint32_t cluster;
    bool matched;
    int64_t reads, found, not_found, overflow;
    uint32_t bucket;
  } rows[] = {
      {small_index::prefix(3, 0), 4, true, 1, 1, 0, 0, 0},      // in its home bucket
      {small_index::prefix(45, 0), 46, true, 2, 1, 0, 1, 1},    // one overflow step
      {small_index::prefix(99, 0), 7, false, 2, 0, 1, 1, 1},    // absent: ends where it belongs
      {small_index::prefix(99, 2), 7, false, 1, 0, 1, 0, 2},    // absent, other home
  };
  for (const row &r : rows) {
    int64_t base[4] = {t.st[kStatBucketReads], t.st[kStatFound], t.st[kStatNotFound], t.st[kStatOverflow]};
    wanted_cluster w{r.cluster, 0};
    bool matched = false;
    uint32_t cluster = 0;
    bp_cycle_lookup_context_t context{r.prefix, 99};
    ASSERT_EQ(t.ix.ops()->lookup(&t.ix.env(), &t.ix.slot(0), nullptr, nullptr, r.prefix, match_wanted, &w, &matched,
                                 &cluster, &context, t.ix.bucket()),
              nullptr);
    EXPECT_EQ(matched, r.matched) << r.prefix;
    EXPECT_EQ(t.st[kStatBucketReads] - base[0], r.reads) << r.prefix;
    EXPECT_EQ(t.st[kStatFound] - base[1], r.found) << r.prefix;
    EXPECT_EQ(t.st[kStatNotFound] - base[2], r.not_found) << r.prefix;
    EXPECT_EQ(t.st[kStatOverflow] - base[3], r.overflow) << r.prefix;
    EXPECT_EQ(context.bucket, r.bucket) << r.prefix;
  }
  // Every bucket full: three overflows, one full, the home bucket read again.
  t.fill(126, 1);
  int64_t reads = t.st[kStatBucketReads], overflow = t.st[kStatOverflow], full = t.st[kStatFull];
  wanted_cluster w{0, 0};
  bool matched = false;
  uint32_t cluster = 0;
  uint64_t p = small_index::prefix(500, 0);
  bp_cycle_lookup_context_t context{p, 99};
  ASSERT_EQ(t.ix.ops()->lookup(&t.ix.env(), &t.ix.slot(0), nullptr, nullptr, p, match_wanted, &w, &matched, &cluster,
                               &context, t.ix.bucket()),
            nullptr);
  EXPECT_EQ(t.st[kStatBucketReads] - reads, 4);
  EXPECT_EQ(t.st[kStatOverflow] - overflow, 3);
  EXPECT_EQ(t.st[kStatFull] - full, 1);
  EXPECT_EQ(context.bucket, 0u);
  ASSERT_EQ(t.ix.ops()->insert_at(&t.ix.env(), &t.ix.slot(0), &context, 9999, p, t.ix.bucket()), nullptr);
  std::vector<std::pair<uint64_t, uint32_t>> got;
  ASSERT_EQ(t.ix.entries(0, &got), nullptr);
  EXPECT_EQ(got.size(), 126u);
  EXPECT_TRUE(std::find(got.begin(), got.end(), std::make_pair(p, 9999u)) != got.end());
  EXPECT_EQ(t.ix.close(), nullptr);
}

TEST(DiskCycle, DeletesWriteTheBucketOrTheWholeCycle) {
  struct row {
    const char *what;
    uint32_t fill, delete_index;
    bool present;
    int64_t bucket_writes, cycle_writes, count_change;
  } rows[] = {
      {"home bucket not full", 10, 4, true, 1, 0, -1},
      {"home bucket full", 50, 4, true, 0, 1, -1},
      {"absent from a bucket not full", 10, 4, false, 0, 0, 0},
      {"absent from a full bucket", 50, 4, false, 0, 0, 0},
  };
  for (const row &r : rows) {
    small_index t(BP_CYCLE_MODE_DISK);
    t.fill(r.fill, 0);
    uint64_t count = t.ix.slot(0).entry_count;
    int64_t bw = t.st[kStatBucketWrites], cw = t.st[kStatCycleWrites];
    uint32_t cluster = r.present ? r.delete_index + 1 : 7777;
    ASSERT_EQ(t.ix.remove(small_index::prefix(r.delete_index, 0), cluster), nullptr);
    EXPECT_EQ(t.st[kStatBucketWrites] - bw, r.bucket_writes) << r.what;
    EXPECT_EQ(t.st[kStatCycleWrites] - cw, r.cycle_writes) << r.what;
    EXPECT_EQ(int64_t(t.ix.slot(0).entry_count) - int64_t(count), r.count_change) << r.what;
    bool matched = true;
    ASSERT_EQ(t.ix.lookup(small_index::prefix(r.delete_index, 0), r.delete_index + 1, false, &matched), nullptr);
    EXPECT_EQ(matched, !r.present) << r.what;
    // The entries pulled back stay reachable.
    for (uint32_t i = 0; i < r.fill; i++) {
      if (r.present && i == r.delete_index) continue;
      ASSERT_EQ(t.ix.lookup(small_index::prefix(i, 0), i + 1, false, &matched), nullptr);
      EXPECT_TRUE(matched) << r.what << " " << i;
    }
    EXPECT_EQ(t.ix.close(), nullptr);
  }
}

TEST(HybridCycle, BitmapAnswersAbsentWithoutReadsAndPendingDeletionsHideOnlyTheirCluster) {
  for (int64_t bitmap : {int64_t{-1}, int64_t{0}}) {
    small_index t(BP_CYCLE_MODE_HYBRID, bitmap);
    t.fill(20, 0);
    ASSERT_EQ(t.ix.close(true), nullptr);  // on disk, write cache empty
    ASSERT_EQ(t.ix.open(), nullptr);
    int64_t reads = t.st[kStatBucketReads], tests = t.st[kStatBitmapTests];
    bool matched = true;
    ASSERT_EQ(t.ix.lookup(small_index::prefix(700, 1), 5, false, &matched), nullptr);
    EXPECT_FALSE(matched);
    EXPECT_EQ(t.st[kStatBucketReads] - reads, bitmap == 0 ? 1 : 0) << bitmap;
    EXPECT_EQ(t.st[kStatBitmapTests] - tests, bitmap == 0 ? 0 : 1) << bitmap;
    // Two clusters under one prefix; deleting one leaves the other found.
    uint64_t p = small_index::prefix(3, 0);
    ASSERT_EQ(t.ix.insert(p, 500, false), nullptr);
    ASSERT_EQ(t.ix.close(true), nullptr);
    ASSERT_EQ(t.ix.open(), nullptr);
    ASSERT_EQ(t.ix.remove(p, 4), nullptr);
    for (bool staged : {false, true}) {
      ASSERT_EQ(t.ix.lookup(p, 4, staged, &matched), nullptr);
      EXPECT_FALSE(matched) << bitmap << staged;
      ASSERT_EQ(t.ix.lookup(p, 500, staged, &matched), nullptr);
      EXPECT_TRUE(matched) << bitmap << staged;
    }
    // Deleting from a cycle counted empty keeps the count at 0.
    t.ix.slot(0).entry_count = 0;
    ASSERT_EQ(t.ix.remove(p, 500), nullptr);
    EXPECT_EQ(t.ix.slot(0).entry_count, 0u);
    EXPECT_EQ(t.ix.close(), nullptr);
  }
}

// What a Hybrid cycle read at load or wrote itself is not read again: a
// blank block never, a written one while it keeps a copy; a merge over a
// block it knows still keeps the entries already there.
TEST(HybridCycle, ABlockItReadOrWroteIsNotReadAgain) {
  struct row {
    uint32_t keep;
    bool written;  // cycle 0 holds entries at open
    int64_t bucket_reads, cycle_reads;
    uint32_t kept;
  } rows[] = {
      {0, false, 0, 1, 0},  // blank at load, then unknown once written
      {0, true, 1, 2, 0},
      {2, false, 0, 0, 1},
      {2, true, 0, 0, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "keep " << r.keep << (r.written ? " written" : " blank"));
    small_index t(BP_CYCLE_MODE_HYBRID, 0, r.keep);
    std::vector<std::pair<uint64_t, uint32_t>> want;
    auto add = [&](uint32_t i) {
      ASSERT_EQ(t.ix.insert(small_index::prefix(i, i % 3), i + 1, i % 2 == 0), nullptr);
      want.push_back({small_index::prefix(i, i % 3), i + 1});
    };
    if (r.written) {
      for (uint32_t i = 0; i < 20; i++) add(i);
      ASSERT_EQ(t.ix.close(true), nullptr);
      ASSERT_EQ(t.ix.open(), nullptr);
    }
    int64_t buckets = t.st[kStatBucketReads], cycles = t.st[kStatCycleReads];
    bool matched = true;
    ASSERT_EQ(t.ix.lookup(small_index::prefix(700, 1), 5, true, &matched), nullptr);
    EXPECT_FALSE(matched);
    EXPECT_EQ(t.delta(kStatBucketReads, &buckets), r.bucket_reads);
    for (uint32_t round = 0; round < 2; round++) {
      for (uint32_t i = 0; i < 5; i++) add(100 + 10 * round + i);
      ASSERT_EQ(t.ix.ops()->flush(&t.ix.env(), &t.ix.slot(0), nullptr), nullptr);
    }
    EXPECT_EQ(t.delta(kStatCycleReads, &cycles), r.cycle_reads);
    EXPECT_EQ(t.ix.kept(), r.kept);
    for (const auto &p : want) {
      ASSERT_EQ(t.ix.lookup(p.first, p.second, true, &matched), nullptr);
      EXPECT_TRUE(matched) << p.first;
    }
    ASSERT_EQ(t.ix.close(true), nullptr);
    EXPECT_EQ(t.ix.kept(), 0u);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(disk_entries(t.dir.path(), t.s.s, 0), want);
  }
}

TEST(MemoryCycle, PendingChangesReachDiskAtFlushOnly) {
  small_index t(BP_CYCLE_MODE_HYBRID);
  t.fill(5, 0);
  ASSERT_EQ(t.ix.close(), nullptr);  // the five wait in the disk cache
  mode_index memory(t.s.s, t.st.s, t.dir.path(), BP_CYCLE_MODE_MEMORY, 1);
  ASSERT_EQ(memory.open(), nullptr);
  EXPECT_EQ(memory.slot(0).entry_count, 5u);
  EXPECT_EQ(image_entries_on_disk(t), 0u);
  ASSERT_EQ(memory.ops()->flush(&memory.env(), &memory.slot(0), nullptr), nullptr);
  EXPECT_EQ(image_entries_on_disk(t), 5u);
  memory.abandon();
}

TEST(CompactCycle, GrowsAtTheThresholdAndShrinksBelowIt) {
  small_index t(BP_CYCLE_MODE_COMPACT);
  auto *r = static_cast<bp_compact_cycle_t *>(t.ix.slot(0).data);
  ASSERT_EQ(r->bucket_count, 1u);
  EXPECT_EQ(r->grow_threshold, 40u);
  for (uint32_t i = 0; i < 40; i++) ASSERT_EQ(t.ix.insert(small_index::prefix(i, i % 3), i + 1, i % 2 == 0), nullptr);
  r = static_cast<bp_compact_cycle_t *>(t.ix.slot(0).data);
  EXPECT_EQ(r->bucket_count, 1u);
  ASSERT_EQ(t.ix.insert(small_index::prefix(40, 0), 41, false), nullptr);
  EXPECT_EQ(r->bucket_count, 2u);  // resized before the entry went in
  EXPECT_EQ(r->grow_threshold, 80u);
  EXPECT_EQ(r->shrink_threshold, 72u);
  EXPECT_EQ(r->entry_count, 41u);
  // The disk copy does not change until a flush.
  EXPECT_EQ(image_entries_on_disk(t), 0u);
  ASSERT_EQ(t.ix.remove(small_index::prefix(0, 0), 1), nullptr);  // 40 < 72: smaller at once
  EXPECT_EQ(r->bucket_count, bp_compact_cycle_buckets_for(40, 90));
  bool matched = false;
  for (uint32_t i = 1; i <= 40; i++) {
    ASSERT_EQ(t.ix.lookup(small_index::prefix(i, i == 40 ? 0 : i % 3), i + 1, false,
                          &matched),
              nullptr);
    EXPECT_TRUE(matched) << i;
  }
  EXPECT_EQ(t.ix.slot(0).entry_count, 40u);
  ASSERT_EQ(t.ix.close(), nullptr);
  EXPECT_EQ(image_entries_on_disk(t), 40u);
}

TEST(DiskCacheCycle, FoldingARecordTwiceLeavesWhatOnceLeaves) {
  cycle_settings s;
  cycle_image once(s.s, 0, 1, 0), twice(s.s, 0, 1, 0);
  for (bp_cycle_t *c : {once.c, twice.c}) {
    bp_cycle_insert(c, nullptr, 1, 10);
    bp_cycle_insert(c, nullptr, 2, 20);
  }
  bp_cycle_entry_t added[] = {{30, 3}, {10, 1}, {40, 4}}, deleted[] = {{20, 2}, {50, 5}};
  for (uint32_t order : {0u, 1u}) {
    auto fold = [&](bp_cycle_t *c) {
      bp_disk_cache_cycle_t r;
      bp_disk_cache_cycle_create(&r, order);
      r.added = new bp_cycle_entry_t[3];
      r.deleted = new bp_cycle_entry_t[2];
      std::copy(added, added + 3, r.added);
      std::copy(deleted, deleted + 2, r.deleted);
      r.added_count = 3;
      r.deleted_count = 2;
      bp_disk_cache_cycle_apply_to_cycle(&r, nullptr, c);
      EXPECT_EQ(bp_disk_cache_cycle_get_count(&r), 0u);
      bp_disk_cache_cycle_finalise(&r);
    };
    fold(once.c);
    fold(twice.c);
    fold(twice.c);
    EXPECT_EQ(cycle_view(once.c), cycle_view(twice.c)) << order;
    EXPECT_EQ(image_entries(once.c), (std::vector<std::pair<uint64_t, uint32_t>>{{10, 1}, {30, 3}, {40, 4}}));
  }
}

// Cycles carry no checksum: flipped or cut index data reads as whatever it
// says (counts clamped, bucket count from the settings), and every mode
// works on it without an assertion or a read past a bucket.
TEST(CycleModes, DamagedIndexDataNeverAsserts) {
  for (uint32_t mode = 0; mode < BP_CYCLE_MODE_COUNT; mode++) {
    for (int damage = 0; damage < 3; damage++) {
      cycle_settings s;
      mode_settings(s.s);
      bp_scratch_dir dir;
      mode_model m;
      mode_ops_draw draw(59 + damage);
      {
        mode_index ix(s.s, nullptr, dir.path(), mode, 1);
        ASSERT_EQ(ix.create(), nullptr);
        ASSERT_EQ(ix.open(), nullptr);
        for (uint32_t i = 0; i < 500; i++) ASSERT_EQ(draw.step(ix, m), "");
        ASSERT_EQ(ix.close(true), nullptr);
      }
      std::string file = cycle_array_file(dir.path());
      std::mt19937_64 rng(damage);
      if (damage == 2) {
        std::filesystem::resize_file(file, std::filesystem::file_size(file) / 3);
      } else {
        FILE *f = std::fopen(file.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        uint64_t size = std::filesystem::file_size(file);
        for (int k = 0; k < 400; k++) {
          std::fseek(f, static_cast<long>(rng() % size), SEEK_SET);
          uint8_t byte = static_cast<uint8_t>(damage == 0 ? rng() : 0xFF);
          std::fwrite(&byte, 1, 1, f);
        }
        std::fclose(f);
      }
      mode_index ix(s.s, nullptr, dir.path(), mode, 1);
      ASSERT_EQ(ix.open(), nullptr);
      // Results may differ from the model now; only errors are not expected.
      for (uint32_t i = 0; i < 300; i++) {
        std::string failure = draw.step(ix, m);
        EXPECT_TRUE(failure.empty() || failure.rfind("lookup ", 0) == 0) << failure;
      }
      EXPECT_EQ(ix.close(true), nullptr);
    }
  }
}

}  // namespace
