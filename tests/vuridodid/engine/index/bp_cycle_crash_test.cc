// Cycle writes under faults: four cycles written over older images, each
// write followed by a sync, with a fail, stop or power loss at every write
// and sync in turn (counted first). Cycles carry no checksum, so what must
// hold is that each bucket on disk afterwards is the old or the new one,
// that every cycle whose write and sync finished before the fault is new,
// and that a failed write is reported with its text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kCycles = 4;

// Version v of cycle n: entries spread over the first buckets.
void version(bp_cycle_t *c, const bp_settings_t *s, uint32_t n, uint32_t v) {
  bp_cycle_reset(c, s, n, 2, uint64_t{n} << 62);
  for (uint32_t i = 0; i < 300; i++) bp_cycle_insert(c, nullptr, 1 + v * 1000 + i, (uint64_t{n} << 62) | (i * 13 % 700));
}

int scenario(const std::string &folder, const bp_settings_t *s) {
  disk_array_t *da = cycle_array_open(folder, s);
  if (da == nullptr) return 20;
  int rc = FAULT_CHILD_FINISHED;
  cycle_image c(s, 0, 0, 0);
  for (uint32_t n = 0; n < kCycles; n++) {
    version(c.c, s, n, 2);
    error_stack_t *e = bp_cycle_write(da, nullptr, nullptr, c.c);
    if (e != nullptr) {
      if (std::string(es_message(e, es_count(e) - 1)) != "Error writing index cycle " + std::to_string(n) + ".") rc = 30;
      else if (rc == 0) rc = 10;
    }
    es_free(e);
    e = bp_disk_array_sync(nullptr, da);
    if (e != nullptr && rc == 0) rc = 10;
    es_free(e);
  }
  cycle_array_close(da);
  return rc;
}

void reset(const std::string &folder, const bp_settings_t *s) {
  std::filesystem::remove(cycle_array_file(folder));
  disk_array_t *da = cycle_array_open(folder, s);
  cycle_image c(s, 0, 0, 0);
  for (uint32_t n = 0; n < kCycles; n++) {
    version(c.c, s, n, 1);
    ASSERT_EQ(bp_cycle_write(da, nullptr, nullptr, c.c), nullptr);
  }
  ASSERT_EQ(bp_disk_array_sync(nullptr, da), nullptr);
  cycle_array_close(da);
}

TEST(CycleCrash, EveryBucketIsOldOrNewAndSyncedCyclesAreNew) {
  cycle_settings s;
  bp_scratch_dir dir;
  // Events after each cycle's write and sync.
  reset(dir.path(), s.s);
  fault_counts all = fault_count([&] { return scenario(dir.path(), s.s); });
  ASSERT_GE(all.writes, kCycles);
  ASSERT_EQ(all.syncs, kCycles);
  uint64_t writes_per_cycle = all.writes / kCycles;
  uint32_t buckets = bp_cycle_bucket_count(s.s);
  std::vector<std::vector<uint8_t>> old_images, new_images;
  for (uint32_t n = 0; n < kCycles; n++) {
    for (uint32_t v : {1u, 2u}) {
      cycle_image c(s.s, 0, 0, 0);
      version(c.c, s.s, n, v);
      const auto *b = reinterpret_cast<const uint8_t *>(c.c);
      (v == 1 ? old_images : new_images).emplace_back(b, b + bp_cycle_size(s.s));
    }
  }
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t events = target == FAULT_AT_WRITE ? all.writes : all.syncs;
    for (uint64_t k = 1; k <= events; k++) {
      // Cycles whose write and sync were both done before event k.
      uint32_t finished = static_cast<uint32_t>(target == FAULT_AT_WRITE ? (k - 1) / writes_per_cycle : k - 1);
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p = cycle_fault_plan(mode, target, k);
        reset(dir.path(), s.s);
        int rc = fault_run_child(p, [&] { return scenario(dir.path(), s.s); });
        std::string what = fault_plan_text(p);
        ASSERT_GE(rc, 0) << what << ": the scenario died";
        EXPECT_EQ(rc, mode == FAULT_FAIL ? 10 : FAULT_CHILD_STOPPED) << what;
        disk_array_t *da = cycle_array_open(dir.path(), s.s);
        for (uint32_t n = 0; n < kCycles; n++) {
          cycle_image c(s.s, 0, 0, 0);
          ASSERT_EQ(bp_cycle_read(da, nullptr, nullptr, s.s, c.c, n), nullptr) << what;
          const auto *got = reinterpret_cast<const uint8_t *>(c.c);
          bool all_new = true, all_old = true;
          for (uint32_t i = 0; i < buckets; i++) {
            size_t at = 512 + 512 * size_t{i};
            bool is_old = memcmp(got + at, old_images[n].data() + at, 512) == 0;
            bool is_new = memcmp(got + at, new_images[n].data() + at, 512) == 0;
            EXPECT_TRUE(is_old || is_new) << what << ": cycle " << n << " bucket " << i;
            all_new = all_new && is_new;
            all_old = all_old && is_old;
          }
          EXPECT_EQ(bp_cycle_get_number(c.c), n);
          // Synced before the fault, or (failing) written again after it.
          if (n < finished || (mode == FAULT_FAIL && n > finished)) {
            EXPECT_TRUE(all_new) << what << ": cycle " << n;
          }
          // Never written when the process stopped or lost power first.
          if (mode != FAULT_FAIL && n > finished) {
            EXPECT_TRUE(all_old) << what << ": cycle " << n;
          }
        }
        cycle_array_close(da);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
