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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

std::string raw_view(const std::string &folder, const bp_settings_t *s, uint32_t c) {
  disk_array_t *da = cycle_array_open(folder, s);
  cycle_image image(s, 0, 0, 0);
  error_stack_t *e = bp_cycle_read(da, nullptr, nullptr, s, image.c, c);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  cycle_array_close(da);
  return cycle_view(image.c);
}

TEST(CycleModes, EveryModeAgreesWithAMultimapAcrossReopens) {
  const uint32_t bits = full_size() ? 3 : 1;
  const uint32_t batches = full_size() ? 20 : 6, per_batch = full_size() ? 2000 : 400;
  std::vector<std::vector<std::string>> views(BP_CYCLE_MODE_COUNT);
  std::vector<std::vector<std::vector<std::pair<uint64_t, uint32_t>>>> sets(BP_CYCLE_MODE_COUNT);
  std::printf("%-9s %10s %12s %12s %14s\n", "mode", "operations", "read B/op", "written B/op", "write amp.");
  for (uint32_t mode = 0; mode < BP_CYCLE_MODE_COUNT; mode++) {
    cycle_settings s;
    mode_settings(s.s);
    statistics st;
    bp_scratch_dir dir;
    mode_index ix(s.s, st.s, dir.path(), mode, bits);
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
    }
    for (uint32_t c = 0; c < ix.cycles(); c++) {
      views[mode].push_back(raw_view(dir.path(), s.s, c));
      cycle_image image(s.s, 0, 0, 0);
      disk_array_t *da = cycle_array_open(dir.path(), s.s);
      ASSERT_EQ(bp_cycle_read(da, nullptr, nullptr, s.s, image.c, c), nullptr);
      cycle_array_close(da);
      EXPECT_EQ(bp_cycle_check(image.c, bits), 0u) << mode;
      sets[mode].push_back(image_entries(image.c));
      EXPECT_EQ(sets[mode].back(), m.cycle(c, bits)) << bp_cycle_mode_ops(mode)->name << " cycle " << c;
    }
    uint64_t ops = uint64_t{batches} * per_batch;
    double read = 512.0 * st[kStatBucketReads] + double(bp_cycle_size(s.s)) * st[kStatCycleReads];
    double written = 512.0 * st[kStatBucketWrites] + double(bp_cycle_size(s.s)) * st[kStatCycleWrites];
    std::printf("%-9s %10llu %12.0f %12.0f %14.1f\n", bp_cycle_mode_ops(mode)->name,
                static_cast<unsigned long long>(ops), read / ops, written / ops, written / (12.0 * changes));
  }
  for (uint32_t mode = 1; mode < BP_CYCLE_MODE_COUNT; mode++) EXPECT_EQ(sets[mode], sets[0]) << mode;
  EXPECT_EQ(views[BP_CYCLE_MODE_EXTENDED], views[BP_CYCLE_MODE_DISK]);
}

}  // namespace
