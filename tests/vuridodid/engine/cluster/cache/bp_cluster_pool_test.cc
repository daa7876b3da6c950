// The cluster pool (objects made on demand, a shrink refused while objects
// are out) and the preallocator thread over a real body tree: how far ahead
// it prepares, the cap at MaxClusterCount, a failed preparation handed to
// the waiter and retried by the next request, the repair of unused reserved
// files at open and their removal at destroy.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_preallocator.h"

namespace fs = std::filesystem;

namespace {

// Initialised at namespace scope, so the library is started before a test body runs.
const bool kStarted = bp_test_start_library();

// Turns an error stack into one line and frees it, so the caller must not touch the stack
// afterwards. A null stack gives "", which is why comparing with "" means success and prints the
// error on failure.
std::string text(error_stack_t *e) {
  std::string s = e ? es_text(e, ES_LAYOUT_LINE) : "";
  es_free(e);
  return s;
}

TEST(BpClusterPool, ObjectsAreMadeOnDemandAndShrinkingWaitsForThem) {
  cluster_world w;
  bp_cluster_pool_t *p = nullptr;
  ASSERT_EQ(text(bp_cluster_pool_create(w.settings, w.states, 2, nullptr, &p)), "");
  EXPECT_EQ(bp_cluster_pool_count(p), 2u);
  bp_cluster_t *a = bp_cluster_pool_get(p, 1, true);
  bp_cluster_t *b = bp_cluster_pool_get(p, 2, false);
  bp_cluster_t *c = bp_cluster_pool_get(p, 3, true);  // none idle: a new one
  EXPECT_EQ(bp_cluster_pool_count(p), 3u);
  EXPECT_EQ(bp_cluster_pool_outstanding(p), 3u);
  bp_cluster_pool_check(p, true);
  // Three clusters exist and all are out, so going down to 1 needs two idle ones and finds none.
  // The refusal must leave the count at 3.
  error_stack_t *e = bp_cluster_pool_resize(p, 1);
  ASSERT_NE(e, nullptr);
  // The code is read before text() frees the stack.
  EXPECT_EQ(es_get_code(e), 1);
  const std::string refused = text(e);
  EXPECT_NE(refused.find("Need to shrink the cluster pool by 2 clusters, but only 0 clusters are in its object pool."),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("Error shrinking cluster pool."), std::string::npos);
  EXPECT_EQ(bp_cluster_pool_count(p), 3u);
  // With all three back and idle, the same shrink by two can now go through.
  for (bp_cluster_t *x : {a, b, c}) bp_cluster_pool_put(p, x);
  ASSERT_EQ(text(bp_cluster_pool_resize(p, 1)), "");
  EXPECT_EQ(bp_cluster_pool_count(p), 1u);
  ASSERT_EQ(text(bp_cluster_pool_resize(p, 4)), "");
  // Strictly greater: the reported memory must exceed the bare footprint of the four clusters.
  EXPECT_GT(bp_cluster_pool_memory(p), 4 * bp_cluster_footprint(w.settings, w.states));
  bp_cluster_pool_check(p, true);
  bp_cluster_pool_destroy(p, nullptr);
}

// A body tree in its own scratch directory, with 1 MiB bodies and preallocation thresholds of 4
// (low) and 8 (high). A test that starts a preallocator must destroy it before this object goes,
// because the preallocator works on the tree closed here.
class tree_world {
 public:
  // Leftovers of an earlier run are deleted first, and the settings are in place before the tree
  // opens with them. A negative maximum leaves MaxClusterCount at its default.
  explicit tree_world(const std::string &name, int64_t maximum = -1) : dir(cluster_test_scratch(name)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    w.set(BP_SETTING_CLUSTER_BODY_SIZE, 1 << 20);
    w.set(BP_SETTING_CLUSTER_ALLOCATE_LOW_THRESHOLD, 4);
    w.set(BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 8);
    if (maximum >= 0) w.set(BP_SETTING_MAX_CLUSTER_COUNT, maximum);
    open();
  }
  // The tree is closed before its directory is removed; the log and settings in w outlive this
  // body, so the close can still use them.
  ~tree_world() {
    if (tree != nullptr) {
      EXPECT_EQ(text(bp_cluster_body_tree_close(tree, nullptr, true)), "");
    }
    fs::remove_all(dir);
  }
  void open() { EXPECT_EQ(text(bp_cluster_body_tree_open(&tree, w.log.log(), w.statistics, dir.c_str(), w.settings)), ""); }
  void reopen() {
    EXPECT_EQ(text(bp_cluster_body_tree_close(tree, nullptr, true)), "");
    open();
  }
  bp_cluster_preallocator_t *start() {
    bp_cluster_preallocator_t *p = nullptr;
    EXPECT_EQ(text(bp_cluster_preallocator_create(&p, w.log.log(), tree, w.statistics, w.settings)), "");
    return p;
  }
  // Bytes reserved for cluster n's file while it holds no data: size zero but blocks allocated,
  // counted in units of 512, so 2048 blocks are 1 MiB. A missing file and a file with data both
  // give 0.
  uint64_t reserved(uint32_t n) {
    struct stat st;
    rope_t *r = bp_cluster_body_tree_path_text(tree, n);
    const std::string p = bp_take_text(r);
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_size == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }
  cluster_world w;
  std::string dir;
  bp_cluster_body_tree_t *tree = nullptr;
};

TEST(BpClusterPreallocator, PreparesAheadAndStopsAtTheMaximum) {
  tree_world x("prealloc_ahead");
  bp_cluster_preallocator_t *p = x.start();
  ASSERT_EQ(text(bp_cluster_preallocator_wait(p, 1)), "");
  EXPECT_EQ(bp_cluster_preallocator_target(p), 9u);  // 1 + high
  EXPECT_GE(x.reserved(1), 1u << 20);
  // 5 + low = 9 is not beyond the target: no new request.
  ASSERT_EQ(text(bp_cluster_preallocator_wait(p, 5)), "");
  EXPECT_EQ(bp_cluster_preallocator_target(p), 9u);
  ASSERT_EQ(text(bp_cluster_preallocator_wait(p, 6)), "");
  // 6 + low = 10 is beyond 9, so the target moves to 6 + high = 14.
  EXPECT_EQ(bp_cluster_preallocator_target(p), 14u);
  // 6 was ready already; 14 is the refill's last.
  ASSERT_EQ(text(bp_cluster_preallocator_wait(p, 14)), "");
  // 14 + low = 18 passes 14, so the target becomes 14 + high = 22.
  EXPECT_EQ(bp_cluster_preallocator_target(p), 22u);
  EXPECT_GE(x.reserved(14), 1u << 20);
  // Destroy removes the files never written.
  ASSERT_EQ(text(bp_cluster_preallocator_destroy(p)), "");
  EXPECT_EQ(x.reserved(14), 0u);
  // reserved() is also 0 for a file with data, so the absence is checked separately.
  EXPECT_FALSE(fs::exists(bp_take_text(bp_cluster_body_tree_path_text(x.tree, 14))));

  tree_world y("prealloc_max", 10);
  p = y.start();
  ASSERT_EQ(text(bp_cluster_preallocator_wait(p, 7)), "");
  // 7 + high would be 15; the maximum of 10 cuts it.
  EXPECT_EQ(bp_cluster_preallocator_target(p), 10u);
  ASSERT_EQ(text(bp_cluster_preallocator_destroy(p)), "");
}

TEST(BpClusterPreallocator, AFailureReachesTheWaiterAndTheNextRequestRetries) {
  tree_world x("prealloc_fail");
  // A file where the first leaf directory belongs.
  fs::create_directories(x.dir + "/cluster_bodies/03_0000/02_0000");
  // Placed after the tree was opened, so it is the preparation that fails and not the open.
  bp_write_bytes(x.dir + "/cluster_bodies/03_0000/02_0000/01_0000", {1});
  bp_cluster_preallocator_t *p = x.start();
  const std::string failed = text(bp_cluster_preallocator_wait(p, 1));
  // The failed request is the whole first batch, clusters 1 to 9, that is 1 + high.
  EXPECT_NE(failed.find("Preallocation failed for cluster 1 with count 9."), std::string::npos) << failed;
  fs::remove(x.dir + "/cluster_bodies/03_0000/02_0000/01_0000");
  // The same cluster is asked for again: the earlier failure must not stick once the obstacle is
  // gone.
  ASSERT_EQ(text(bp_cluster_preallocator_wait(p, 1)), "");
  EXPECT_GE(x.reserved(1), 1u << 20);
  ASSERT_EQ(text(bp_cluster_preallocator_destroy(p)), "");
}

TEST(BpClusterPreallocator, UnusedReservedFilesAtTheTopAreRemovedAtOpen) {
  tree_world x("prealloc_fix");
  ASSERT_EQ(text(bp_cluster_body_tree_preallocate(x.tree, nullptr, 1, 10, 1 << 20)), "");
  bp_cluster_body_t *b = nullptr;
  ASSERT_EQ(text(bp_cluster_body_create_sized(nullptr, "test", 4096, &b)), "");
  // Cluster 4 is left out on purpose, an unused reserved file below one that holds data.
  for (uint32_t c : {1u, 2u, 3u, 5u}) {
    int64_t delta = 4096;
    ASSERT_EQ(text(bp_cluster_body_tree_write(x.tree, nullptr, c, b, false, &delta)), "");
  }
  // The writes did not take the body over: one body served all four and is freed here.
  bp_cluster_body_destroy(b);
  x.reopen();
  // The count comes back from the files after the reopen, unused ones included, until the repair
  // below lowers it.
  EXPECT_EQ(bp_cluster_body_tree_get_prepared(x.tree), 10u);
  ASSERT_EQ(text(bp_cluster_preallocator_fix_unused(x.tree, x.w.log.log())), "");
  // 10 down to 6 go; 5 holds data and ends the walk, so 4 stays.
  EXPECT_EQ(bp_cluster_body_tree_get_prepared(x.tree), 5u);
  EXPECT_TRUE(x.w.log.has("Cluster body 6 pre-allocated but unused. Fixed."));
  EXPECT_TRUE(x.w.log.has("Unused pre-allocated cluster bodies found. 5 were fixed."));
  EXPECT_FALSE(fs::exists(bp_take_text(bp_cluster_body_tree_path_text(x.tree, 6))));
  EXPECT_GE(x.reserved(4), 1u << 20);
}

}  // namespace
