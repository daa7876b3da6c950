// The reuse table and the allocator over a real cluster table: which number
// comes next (reuse off, an empty table, a run with 1983 or 1984 reusable
// clusters, the cluster limit), the cursor moved back by a freed cluster,
// the recent stack, the limit, a failure half-way through a batch, and the
// fill-cluster choice, as tables of cases.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_allocator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/store/rs_range_list.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_reuse_table.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t R = 3968;

std::string text(error_stack_t *e) {
  std::string s = e ? es_text(e, ES_LAYOUT_LINE) : "";
  es_free(e);
  return s;
}

// A cluster table of `count` clusters, all in use but those listed free.
class world {
 public:
  world(const std::string &name, uint32_t count, const std::vector<std::pair<uint32_t, uint32_t>> &free = {},
        int64_t maximum = -1, bool reuse = true)
      : dir(cluster_test_scratch(name)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (maximum >= 0) w.set(BP_SETTING_MAX_CLUSTER_COUNT, maximum);
    if (!reuse) w.set(BP_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS, 0);
    EXPECT_EQ(text(bp_cluster_table_open(&table, w.statistics, w.log.log(), dir.c_str(), w.settings, w.states, false, count)), "");
    if (count > 0) {
      EXPECT_EQ(text(bp_cluster_table_set_flag_range(table, 1, count, BP_CLUSTER_FLAGS_SKIP_REUSE, true, BP_CLUSTER_TABLE_QUIET)), "");
    }
    for (auto r : free)
      EXPECT_EQ(text(bp_cluster_table_set_flag_range(table, r.first, r.second, BP_CLUSTER_FLAGS_SKIP_REUSE, false, BP_CLUSTER_TABLE_QUIET)), "");
  }
  ~world() {
    EXPECT_EQ(text(bp_cluster_table_close(table)), "");
    fs::remove_all(dir);
  }
  cluster_world w;
  std::string dir;
  bp_cluster_table_t *table = nullptr;
};

// Each number taken joins the excluded list, as the allocator's do.
std::vector<uint32_t> next_numbers(world &x, uint32_t n) {
  range_list_t *excluded = rs_range_list_create();
  bp_cluster_reuse_table_t *r = nullptr;
  EXPECT_EQ(text(bp_cluster_reuse_table_open(&r, x.table, x.w.statistics, x.w.log.log(), x.w.settings)), "");
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t c = 0;
    error_stack_t *e = bp_cluster_reuse_table_next_cluster(r, excluded, &c);
    if (e != nullptr) {
      EXPECT_EQ(es_get_code(e), 10016);
      EXPECT_NE(text(e).find("Vuridodid is full."), std::string::npos);
      out.push_back(0);
      break;
    }
    out.push_back(c);
    rs_range_list_add(excluded, c, c);
  }
  EXPECT_EQ(text(bp_cluster_reuse_table_close(r)), "");
  rs_range_list_destroy(excluded);
  return out;
}

TEST(BpClusterReuseTable, WhichNumberComesNext) {
  struct row {
    const char *what;
    uint32_t count;
    std::vector<std::pair<uint32_t, uint32_t>> free;
    int64_t maximum;
    bool reuse;
    std::vector<uint32_t> want;  // 0: "Vuridodid is full."
  } rows[] = {
      {"reuse off counts on", 10, {{2, 5}}, -1, false, {11, 12, 13}},
      {"empty table", 0, {}, -1, true, {1, 2, 3}},
      {"1983 reusable: never-used first", 2 * R, {{101, 101 + 1982}}, -1, true, {2 * R + 1, 2 * R + 2}},
      {"1984 reusable: the run is reused", 2 * R, {{101, 101 + 1983}}, -1, true, {101, 102, 103}},
      {"the denser run wins", 2 * R, {{10, 2009}, {R + 1, R + 2100}}, -1, true, {R + 1, R + 2}},
      {"all used up to the maximum", 100, {}, 100, true, {0}},
      {"a few left at the maximum", 100, {{50, 51}}, 100, true, {50, 51, 0}},
      {"never-used up to the maximum", 98, {}, 100, true, {99, 100, 0}},
  };
  int i = 0;
  for (const row &r : rows) {
    world x("reuse_" + std::to_string(i++), r.count, r.free, r.maximum, r.reuse);
    EXPECT_EQ(next_numbers(x, static_cast<uint32_t>(r.want.size()) + (r.want.back() == 0 ? 1 : 0)), r.want) << r.what;
  }
}

TEST(BpClusterReuseTable, AFreedClusterBeforeTheCursorComesNext) {
  world x("reuse_cursor", 2 * R, {{1, 2000}});
  bp_cluster_reuse_table_t *r = nullptr;
  ASSERT_EQ(text(bp_cluster_reuse_table_open(&r, x.table, x.w.statistics, nullptr, x.w.settings)), "");
  range_list_t *held = rs_range_list_create();
  for (uint32_t want = 1; want <= 3; want++) {
    uint32_t c = 0;
    ASSERT_EQ(text(bp_cluster_reuse_table_next_cluster(r, held, &c)), "");
    EXPECT_EQ(c, want);
    rs_range_list_add(held, c, c);
    ASSERT_EQ(text(bp_cluster_reuse_table_set_reusable(r, c, false, BP_CLUSTER_TABLE_QUIET)), "");
  }
  // 2 is freed again: it is before the cursor, so it is next.
  rs_range_list_remove(held, 2, 2);
  ASSERT_EQ(text(bp_cluster_reuse_table_set_reusable(r, 2, true, BP_CLUSTER_TABLE_QUIET)), "");
  uint32_t c = 0;
  ASSERT_EQ(text(bp_cluster_reuse_table_next_cluster(r, held, &c)), "");
  EXPECT_EQ(c, 2u);
  // A cluster set at or above the next unused number moves it past.
  ASSERT_EQ(bp_cluster_reuse_table_next_unused(r), 2 * R + 1);
  ASSERT_EQ(text(bp_cluster_reuse_table_set_reusable(r, 2 * R + 50, false, BP_CLUSTER_TABLE_QUIET)), "");
  EXPECT_EQ(bp_cluster_reuse_table_next_unused(r), 2 * R + 51);
  // A wrong record is corrected, logged at level 3.
  ASSERT_EQ(text(bp_cluster_reuse_table_correct(r, 1, true)), "");
  bool set = true;
  ASSERT_EQ(text(bp_cluster_table_get_flag(x.table, 1, BP_CLUSTER_FLAGS_SKIP_REUSE, false, &set)), "");
  EXPECT_FALSE(set);
  rs_range_list_destroy(held);
  ASSERT_EQ(text(bp_cluster_reuse_table_close(r)), "");
}

struct allocation {
  std::vector<uint32_t> numbers;
  uint32_t fill = 0;
  std::string error;
};

allocation allocate(bp_cluster_allocator_t *a, uint32_t count) {
  allocation out;
  array_t *numbers = array_new(4);
  out.error = text(bp_cluster_allocator_allocate(a, count, &out.fill, numbers));
  for (uint64_t i = 0; i < array_count(numbers); i++) out.numbers.push_back(*static_cast<uint32_t *>(array_get(numbers, i)));
  array_free(numbers);
  return out;
}

void release(bp_cluster_allocator_t *a, uint32_t fill, const std::vector<uint32_t> &numbers, bool keep) {
  array_t *array = array_new(4);
  for (uint32_t n : numbers) array_append(array, &n);
  bp_cluster_allocator_release(a, fill, array, keep);
  array_free(array);
}

bp_cluster_allocator_t *make(world &x) {
  bp_cluster_allocator_t *a = nullptr;
  EXPECT_EQ(text(bp_cluster_allocator_create(&a, x.table, x.w.statistics, nullptr, x.w.settings)), "");
  return a;
}

TEST(BpClusterAllocator, KeptNumbersComeBackLastFirst) {
  world x("alloc_stack", 0);
  bp_cluster_allocator_t *a = make(x);
  allocation one = allocate(a, 5);
  EXPECT_EQ(one.numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  release(a, 0, one.numbers, true);
  // Released from the last to the first, popped last-given-back first.
  EXPECT_EQ(allocate(a, 3).numbers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(allocate(a, 3).numbers, (std::vector<uint32_t>{4, 5, 6}));
  release(a, 0, {1, 2, 3, 4, 5, 6}, false);
  EXPECT_EQ(bp_cluster_allocator_outstanding(a), 0u);
  // A full stack frees the next kept number.
  allocation many = allocate(a, BP_CLUSTER_ALLOCATOR_STACK + 1);
  ASSERT_EQ(many.error, "");
  release(a, 0, many.numbers, true);
  EXPECT_EQ(bp_cluster_allocator_outstanding(a), BP_CLUSTER_ALLOCATOR_STACK);
  allocation again = allocate(a, BP_CLUSTER_ALLOCATOR_STACK);
  EXPECT_EQ(again.numbers.front(), 2u);  // 1 was the eleventh-thousandth kept: freed
  release(a, 0, again.numbers, false);
  bp_cluster_allocator_destroy(a);
}

TEST(BpClusterAllocator, TheLimitHoldsAndAFailedBatchIsUndone) {
  world x("alloc_limit", 0, {}, 4);
  bp_cluster_allocator_t *a = make(x);
  allocation two = allocate(a, 2);
  EXPECT_EQ(two.numbers, (std::vector<uint32_t>{1, 2}));
  release(a, 0, two.numbers, true);
  // Five asked, four exist: the batch fails on the fifth, leaving nothing.
  allocation five = allocate(a, 5);
  EXPECT_NE(five.error.find("Vuridodid is full."), std::string::npos);
  EXPECT_TRUE(five.numbers.empty());
  EXPECT_EQ(bp_cluster_allocator_outstanding(a), 0u);
  allocation four = allocate(a, 4);
  ASSERT_EQ(four.error, "");
  for (uint32_t n : four.numbers) EXPECT_LE(n, 4u);
  EXPECT_NE(allocate(a, 1).error, "");
  release(a, 0, four.numbers, false);
  bp_cluster_allocator_destroy(a);
}

TEST(BpClusterAllocator, FillClusterChoice) {
  struct row {
    std::vector<uint32_t> fills;
    uint32_t first;  // the first number the allocation hands out
    uint32_t want;
  } rows[] = {
      {{7, 40, 25}, 30, 25},
      {{7, 40, 25}, 5, 7},
      {{40, 7, 25}, 30, 40},
      {{40, 7, 25}, 5, 40},
  };
  int i = 0;
  for (const row &r : rows) {
    // Reuse off: numbers come from the cluster count on.
    world x("alloc_fill_" + std::to_string(i++), r.first - 1, {}, -1, false);
    bp_cluster_allocator_t *a = make(x);
    for (uint32_t f : r.fills) release(a, f, {}, false);
    allocation got = allocate(a, 2);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.numbers.front(), r.first);
    EXPECT_EQ(got.fill, r.want) << "first " << r.first;
    release(a, 0, got.numbers, false);
    bp_cluster_allocator_give_back(a, got.fill, false);
    bp_cluster_allocator_destroy(a);
  }
  // A fill cluster already handed out (here from the stack, to this very
  // allocation) is not offered again.
  world x("alloc_fill_held", 10, {}, -1, false);
  bp_cluster_allocator_t *a = make(x);
  ASSERT_EQ(allocate(a, 1).numbers, std::vector<uint32_t>{11});
  release(a, 11, {11}, true);
  allocation got = allocate(a, 1);
  EXPECT_EQ(got.numbers, std::vector<uint32_t>{11});
  EXPECT_EQ(got.fill, 0u);
  release(a, 0, got.numbers, false);
  bp_cluster_allocator_destroy(a);
}

}  // namespace
