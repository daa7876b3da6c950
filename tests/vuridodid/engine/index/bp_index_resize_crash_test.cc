// The resize under faults: a grow, and a shrink that first reorders an
// index split out of order, each stopped (and, in turn, losing power) at
// every write, rename and unlink it makes (counted first). The next open
// settles "_reorder", checks the tree against the cycles and rebuilds it
// when they differ; then the cycles hold exactly the entries they held
// before, each in the cycle that owns it.
#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/index/index_files_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

struct scenario_row {
  const char *what;
  uint32_t start;
  std::vector<uint32_t> splits;  // out of order, before the resize
  uint32_t target;               // cycles
};

void prepare(const scenario_row &r, bp_settings_t *s, const std::string &folder, entry_model *model) {
  bool ok = false;
  bp_test_run("rm -rf '" + folder + "' && mkdir -p '" + folder + "'", &ok);
  ASSERT_TRUE(ok);
  index_files x(s, folder);
  ASSERT_EQ(x.create(r.start), nullptr);
  x.fill(model, 250 * static_cast<int>(r.start), 11);
  x.split(r.splits);
  ASSERT_EQ(bp_disk_array_sync(nullptr, x.f.data), nullptr);
}

TEST(IndexResizeCrash, ReopenKeepsEveryEntry) {
  const scenario_row rows[] = {
      {"grow from two cycles to five", 2, {}, 5},
      {"reorder and shrink from seven cycles to three", 4, {3, 1, 4}, 3},
  };
  for (const scenario_row &r : rows) {
    SCOPED_TRACE(r.what);
    cycle_settings cs;
    bp_settings_set(cs.s, BP_SETTING_INDEX_FILE_COUNT, 1);
    // The layer puts files back through descriptors that direct I/O would
    // refuse its unaligned buffers.
    bp_settings_set(cs.s, BP_SETTING_DIRECT_IO, 0);
    bp_scratch_dir dir;
    std::string folder = dir.path() + "/index";
    entry_model model;
    prepare(r, cs.s, folder, &model);
    auto scenario = [&] {
      index_files x(cs.s, folder);
      bool created = false, loaded = false;
      error_stack_t *e = bp_index_data_open(&x.f, nullptr, &created);
      if (e == nullptr) e = bp_index_tree_load(x.f.tree, nullptr, &loaded);
      if (e == nullptr) e = bp_index_resize_files(&x.f, nullptr, r.target * x.cycle());
      int rc = e == nullptr ? FAULT_CHILD_FINISHED : 10;
      es_free(e);
      return rc;
    };
    fault_counts all = fault_count(scenario);
    ASSERT_GE(all.writes, 3u);
    int runs = 0;
    for (fault_mode mode : {FAULT_STOP, FAULT_POWER_LOSS}) {
      for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_RENAME, FAULT_AT_UNLINK}) {
        uint64_t events = target == FAULT_AT_WRITE ? all.writes : target == FAULT_AT_RENAME ? all.renames : all.unlinks;
        for (uint64_t n = 1; n <= events; n++) {
          fault_plan plan;
          plan.mode = mode;
          plan.target = target;
          plan.n = n;
          SCOPED_TRACE(fault_plan_text(plan));
          entry_model unused;
          prepare(r, cs.s, folder, &unused);
          int rc = fault_run_child(plan, scenario);
          ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == FAULT_CHILD_FINISHED) << rc;
          index_files x(cs.s, folder);
          error_stack_t *e = x.reopen(nullptr);
          ASSERT_EQ(e, nullptr) << (e ? es_text(e, 2) : "");
          bp_index_tree_check(x.f.tree, 0x31EC0A17u);
          EXPECT_EQ(x.entries(), model);
          runs++;
        }
      }
    }
    printf("%s: %d faulted runs (%lu writes, %lu renames, %lu unlinks)\n", r.what, runs,
           static_cast<unsigned long>(all.writes), static_cast<unsigned long>(all.renames),
           static_cast<unsigned long>(all.unlinks));
  }
}

}  // namespace
