// The disk cache file under faults. Over a synced file of old records, a
// close (two records consumed, then new records saved for cycles 0 .. 7,
// one of them empty, and the object destroyed) and a consumption of every
// record (which deletes the file) meet a fail, stop or power loss at every
// write, sync and unlink in turn (counted first). A reopen then gives each
// cycle its old record, its new one or none (pending changes lost, the
// cycles keeping what they hold): never another record's entries, an error
// or an assertion; a record torn over an older one is refused by its
// entries' MD5. A finished close's records survive a power loss after it.
#include "vuridodid/lib/engine/index/bp_index_disk_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint64_t kTop = uint64_t{1} << 63;
const bp_index_disk_cache_cycle_t kExpect{1, kTop, 1000};
const uint32_t kOld = 6, kNew = 8;

struct fault_case {
  fault_mode mode;
  int64_t torn;  // bytes of the torn write that land; -1 half
};

std::string text_of(const bp_cycle_entry_t *e, uint64_t n, const char *tag) {
  std::string out;
  for (uint64_t i = 0; i < n; i++) out += std::string(tag) + std::to_string(e[i].prefix) + ":" + std::to_string(e[i].cluster) + " ";
  return out;
}

// Saves write caches of cycles 0 .. count - 1 drawn from seed (cycle 2 of
// the new ones empty) and returns their texts.
std::vector<std::string> save(bp_index_disk_cache_t *c, const bp_settings_t *s, uint32_t count, uint64_t seed,
                              bool *failed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> texts;
  for (uint32_t k = 0; k < count; k++) {
    bp_index_write_cache_t w;
    bp_index_write_cache_init(&w, s, k);
    uint32_t n = seed == 2 && k == 2 ? 0 : 5 + static_cast<uint32_t>(rng() % 40);
    for (uint32_t i = 0; i < n && !bp_index_write_cache_is_full(&w); i++) {
      if (i % 4 == 3) {
        bp_index_write_cache_delete(&w, 1 + static_cast<uint32_t>(rng() % 1000), kTop | (rng() >> 1));
      } else {
        bp_index_write_cache_add(&w, 1 + static_cast<uint32_t>(rng() % 1000), kTop | (rng() >> 1));
      }
    }
    texts.push_back(text_of(bp_index_write_cache_get_new(&w), bp_index_write_cache_get_new_count(&w), "n") +
                    text_of(bp_index_write_cache_get_deleted(&w), bp_index_write_cache_get_deleted_count(&w), "d"));
    error_stack_t *e = bp_index_disk_cache_save_write_cache(c, nullptr, k, &w);
    if (e != nullptr) *failed = true;
    es_free(e);
    bp_index_write_cache_destroy(&w);
  }
  return texts;
}

std::string load(bp_index_disk_cache_t *c, uint32_t k, bool keep, bool *failed) {
  bp_disk_cache_cycle_t d;
  error_stack_t *e = bp_index_disk_cache_load_cycle(c, nullptr, k, kExpect, keep, &d);
  if (e != nullptr) {
    *failed = true;
    es_free(e);
    return "";
  }
  std::string out = text_of(d.added, d.added_count, "n") + text_of(d.deleted, d.deleted_count, "d");
  bp_disk_cache_cycle_finalise(&d);
  return out;
}

TEST(IndexDiskCacheCrash, ReopenGivesOldNewOrNoRecord) {
  cycle_settings s;
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  std::vector<std::string> old_texts, new_texts;
  auto reset = [&] {
    std::filesystem::remove(dir.file("index_cache.dat"));
    bp_index_disk_cache_t *c = nullptr;
    ASSERT_EQ(bp_index_disk_cache_open(s.s, nullptr, nullptr, folder.c_str(), &c), nullptr);
    bool failed = false;
    old_texts = save(c, s.s, kOld, 1, &failed);
    ASSERT_FALSE(failed);
    ASSERT_EQ(bp_index_disk_cache_destroy(c, nullptr), nullptr);
  };
  auto scenario = [&](bool close) {
    bp_index_disk_cache_t *c = nullptr;
    error_stack_t *e = bp_index_disk_cache_open(s.s, nullptr, nullptr, folder.c_str(), &c);
    if (e != nullptr) {
      es_free(e);
      return 10;
    }
    bool failed = false;
    if (close) {
      load(c, 1, false, &failed);
      load(c, 4, false, &failed);
      new_texts = save(c, s.s, kNew, 2, &failed);
    } else {
      for (uint32_t k = 0; k < kOld; k++) load(c, k, false, &failed);
    }
    e = bp_index_disk_cache_destroy(c, nullptr);
    if (e != nullptr) failed = true;
    es_free(e);
    return failed ? 10 : FAULT_CHILD_FINISHED;
  };
  // The new texts, from a run without faults.
  reset();
  ASSERT_EQ(scenario(true), FAULT_CHILD_FINISHED);
  for (bool close : {true, false}) {
    auto run = [&] { return scenario(close); };
    reset();
    fault_counts all = fault_count(run);
    ASSERT_GE(close ? all.writes : all.unlinks, 1u);
    ASSERT_GE(all.syncs, close ? 1u : 0u);
    for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC, FAULT_AT_UNLINK}) {
      uint64_t events = target == FAULT_AT_WRITE ? all.writes : target == FAULT_AT_SYNC ? all.syncs : all.unlinks;
      for (uint64_t n = 1; n <= events; n++) {
        // A power loss tears a write at its middle or inside the entries.
        for (fault_case fc : {fault_case{FAULT_FAIL, -1}, fault_case{FAULT_STOP, -1},
                              fault_case{FAULT_POWER_LOSS, -1}, fault_case{FAULT_POWER_LOSS, 80}}) {
          fault_mode mode = fc.mode;
          fault_plan p = cycle_fault_plan(mode, target, n);
          p.torn_bytes = fc.torn;
          reset();
          int rc = fault_run_child(p, run);
          std::string what = (close ? "close, " : "consume, ") + fault_plan_text(p) + ", torn " + std::to_string(fc.torn);
          ASSERT_GE(rc, 0) << what << ": the scenario died";
          EXPECT_EQ(rc, mode == FAULT_FAIL ? 10 : FAULT_CHILD_STOPPED) << what;
          bp_index_disk_cache_t *c = nullptr;
          error_stack_t *e = bp_index_disk_cache_open(s.s, nullptr, nullptr, folder.c_str(), &c);
          ASSERT_EQ(e, nullptr) << what;
          for (uint32_t k = 0; k < kNew; k++) {
            bool failed = false;
            std::string got = load(c, k, true, &failed);
            EXPECT_FALSE(failed) << what;
            bool fits = got.empty() || (k < kOld && got == old_texts[k]) || (close && got == new_texts[k]);
            EXPECT_TRUE(fits) << what << ": cycle " << k << " " << got;
          }
          es_free(bp_index_disk_cache_destroy(c, nullptr));
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
  // A power loss at the first write after a finished close keeps every
  // record it saved.
  reset();
  fault_counts close_counts = fault_count([&] { return scenario(true); });
  reset();
  fault_plan after = cycle_fault_plan(FAULT_POWER_LOSS, FAULT_AT_WRITE, close_counts.writes + 1);
  int rc = fault_run_child(after, [&] {
    int r = scenario(true);
    if (r != FAULT_CHILD_FINISHED) return r;
    uint8_t one = 1;
    error_stack_t *e = bp_file_write_whole(nullptr, nullptr, true, dir.file("other").c_str(), FILE_BINARY, &one, 1, nullptr);
    es_free(e);
    return 11;
  });
  ASSERT_EQ(rc, FAULT_CHILD_STOPPED);
  bp_index_disk_cache_t *c = nullptr;
  ASSERT_EQ(bp_index_disk_cache_open(s.s, nullptr, nullptr, folder.c_str(), &c), nullptr);
  for (uint32_t k = 0; k < kNew; k++) {
    bool failed = false;
    EXPECT_EQ(load(c, k, false, &failed), new_texts[k]) << k;
  }
  EXPECT_TRUE(bp_index_disk_cache_is_empty(c));
  es_free(bp_index_disk_cache_destroy(c, nullptr));
}

}  // namespace
