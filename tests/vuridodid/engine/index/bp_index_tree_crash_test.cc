// The tree file under faults: a saved five-cycle tree is saved again after
// splits, with a fail, stop or power loss at every write and sync in turn
// (counted first). The file is written in place, so a reload gives the old
// tree, the new one, or "not loaded" with its warning (the owner then
// rebuilds from the cycle headers): never a wrong tree, an error or an
// assertion.
#include "vuridodid/lib/engine/index/bp_index_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

// The tree's numbers, masks and counts as one text.
std::string shape(const bp_index_tree_t *t) {
  std::string out = std::to_string(bp_index_tree_get_cycle_count(t));
  for (uint32_t k = 0; k < bp_index_tree_get_cycle_count(t); k++) {
    out += " " + std::to_string(bp_index_tree_get_mask_bits(t, k)) + ":" + std::to_string(bp_index_tree_get_mask(t, k)) +
           ":" + std::to_string(bp_index_tree_get_entries(t, k));
  }
  return out;
}

void old_tree(bp_index_tree_t *t) {
  bp_index_tree_build(t, 5);
  for (uint32_t k = 0; k < 5; k++) bp_index_tree_set_entries(t, nullptr, k, 100 + k);
}

void new_tree(bp_index_tree_t *t, const bp_settings_t *s) {
  old_tree(t);
  cycle_image image(s, 0, 0, 0);
  for (uint32_t k : {0u, 3u, 5u, 1u}) {
    bp_cycle_reset(image.c, s, k, 0, 0);
    bp_index_tree_init_cycle(t, image.c, k);
    uint32_t j = bp_index_tree_split(t, image.c);
    bp_index_tree_set_entries(t, nullptr, j, 7 * j);
  }
}

TEST(IndexTreeCrash, ReloadGivesOldNewOrNotLoaded) {
  cycle_settings s;
  bp_scratch_dir dir;
  std::string old_shape, new_shape;
  {
    bp_index_tree_t *t = bp_index_tree_create(nullptr, s.s, (dir.path() + "/").c_str());
    new_tree(t, s.s);
    new_shape = shape(t);
    old_tree(t);
    old_shape = shape(t);
    bp_index_tree_destroy(t);
  }
  auto reset = [&] {
    bp_index_tree_t *t = bp_index_tree_create(nullptr, s.s, (dir.path() + "/").c_str());
    old_tree(t);
    EXPECT_EQ(bp_index_tree_save(t, nullptr, false), nullptr);
    bp_index_tree_destroy(t);
  };
  auto scenario = [&] {
    bp_index_tree_t *t = bp_index_tree_create(nullptr, s.s, (dir.path() + "/").c_str());
    new_tree(t, s.s);
    error_stack_t *e = bp_index_tree_save(t, nullptr, false);
    int rc = e == nullptr ? FAULT_CHILD_FINISHED : 10;
    es_free(e);
    bp_index_tree_destroy(t);
    return rc;
  };
  reset();
  fault_counts all = fault_count(scenario);
  ASSERT_GE(all.writes, 1u);
  ASSERT_GE(all.syncs, 1u);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t events = target == FAULT_AT_WRITE ? all.writes : all.syncs;
    for (uint64_t k = 1; k <= events; k++) {
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p = cycle_fault_plan(mode, target, k);
        reset();
        int rc = fault_run_child(p, scenario);
        std::string what = fault_plan_text(p);
        ASSERT_GE(rc, 0) << what << ": the scenario died";
        EXPECT_EQ(rc, mode == FAULT_FAIL ? 10 : FAULT_CHILD_STOPPED) << what;
        bp_index_tree_t *t = bp_index_tree_create(nullptr, s.s, (dir.path() + "/").c_str());
        bp_captured_log log;
        bool loaded = false;
        error_stack_t *e = bp_index_tree_load(t, log.log(), &loaded);
        EXPECT_EQ(e, nullptr) << what;
        es_free(e);
        if (loaded) {
          std::string got = shape(t);
          EXPECT_TRUE(got == old_shape || got == new_shape) << what << ": " << got;
        } else {
          EXPECT_TRUE(log.has("Index tree")) << what << ": " << log.text();
        }
        bp_index_tree_destroy(t);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
