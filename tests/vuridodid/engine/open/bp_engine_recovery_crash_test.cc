// A body whose header never reached the cluster header log (a run stopped
// between the two): the recovery after the stop logs the header it
// rebuilds from the body, and that recovery stopped or cut by a power loss
// at every write and sync is done again by the next open. Children are
// forked for the stops, so this runs in the normal build only.
#include "vuridodid/lib/engine/bp_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/engine/local/blob_read_test_util.h"
#include "vuridodid/engine/open/engine_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string code_text(error_stack_t *e) { return blob_read_text(e); }

const std::vector<std::string> kPieces = {std::string(3000, 'a'), std::string(5000, 'b'), std::string(3000, 'a')};

// A run stopped between a cluster's body and its header leaves a body the
// header log has nothing for. Here: cluster 1's body copied as cluster
// 2's, with the lock file left as a stop leaves it.
class HeaderlessBody : public ::testing::Test {
 protected:
  bp_scratch_dir dir;
  std::string root = dir.path() + "/store/";

  bp_vuridodid_t *open() {
    bp_vuridodid_t *v = nullptr;
    EXPECT_EQ(code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v)), "");
    return v;
  }
  void close(bp_vuridodid_t *v) { EXPECT_EQ(code_text(bp_vuridodid_close(v, true, nullptr)), ""); }
  void SetUp() override {
    bp_settings_t *s = bp_settings_create();
    ASSERT_EQ(code_text(bp_settings_apply_predefined("small", s)), "");
    ASSERT_EQ(code_text(bp_engine_create(root.c_str(), s, nullptr)), "");
    bp_settings_destroy(s);
    bp_vuridodid_t *v = open();
    ASSERT_NE(v, nullptr);
    store_pieces(v, std::vector<uint8_t>(tag_width_of(v), 0x33), kPieces, true);
    bp_cluster_body_tree_t *tree = bp_cluster_cache_get_body_tree(v->cluster_cache, nullptr);
    const std::string first = body_path(tree, 1), second = body_path(tree, 2);
    close(v);
    ASSERT_TRUE(std::filesystem::exists(first));
    ASSERT_FALSE(std::filesystem::exists(second));
    std::filesystem::copy_file(first, second);
    std::ofstream(root + "admin/file_lock.txt").put('\n');
  }
  static std::string body_path(bp_cluster_body_tree_t *tree, uint32_t n) {
    rope_t *r = bp_cluster_body_tree_path_text(tree, n);
    std::string p(reinterpret_cast<const char *>(rope_data(r)), rope_length(r));
    rope_destroy(r);
    return p;
  }
  static bool logged(bp_vuridodid_t *v, uint32_t n) {
    bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(v->cluster_cache, nullptr);
    return chl != nullptr && bp_cluster_header_log_index_lookup(chl, n) != BP_CLUSTER_HEADER_NO_SLOT;
  }
  // The store as a clean open finds it after recovering: both clusters
  // logged, cluster 2 with the blocklets of the body it was given, the
  // BLOB whole.
  void expect_recovered() {
    bp_vuridodid_t *v = open();
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(bp_engine_found_unclean(v));
    EXPECT_TRUE(logged(v, 1));
    EXPECT_TRUE(logged(v, 2));
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(code_text(bp_cluster_cache_check_out(v->cluster_cache, nullptr, 2, 0, &c)), "");
    EXPECT_GT(bp_cluster_get_blocklet_count(c), 0u);
    EXPECT_EQ(code_text(bp_cluster_cache_check_in(v->cluster_cache, nullptr, c)), "");
    EXPECT_EQ(listed(v), std::vector<std::string>{entry(std::vector<uint8_t>(tag_width_of(v), 0x33), 11000)});
    close(v);
  }
};

// The open after the stop rebuilds that header from the body and logs it,
// so the next open finds it logged instead of rebuilding it (and a verify
// reporting it) every time.
TEST_F(HeaderlessBody, TheRecoveryLogsTheHeaderRebuiltFromTheBody) {
  bp_vuridodid_t *v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(bp_engine_found_unclean(v));
  EXPECT_TRUE(logged(v, 2));
  close(v);
  expect_recovered();
}

// That recovery stopped, or cut by a power loss, at each of its writes and
// syncs: the open after it recovers again and the store comes out whole.
TEST_F(HeaderlessBody, TheRecoveryStoppedAtEveryWriteAndSyncIsDoneAgain) {
  const std::string saved = dir.path() + "/saved";
  std::filesystem::copy(root, saved, std::filesystem::copy_options::recursive);
  auto recovering_open = [&] {
    bp_vuridodid_t *v = nullptr;
    error_stack_t *e = bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
    if (e != nullptr) {
      es_free(e);
      return 1;
    }
    return bp_vuridodid_close(v, true, nullptr) == nullptr ? 0 : 2;
  };
  const fault_counts counted = fault_count(recovering_open);
  ASSERT_GT(counted.writes, 0u);
  ASSERT_GT(counted.syncs, 0u);
  int runs = 0;
  for (fault_mode mode : {FAULT_STOP, FAULT_POWER_LOSS}) {
    for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
      const uint64_t last = target == FAULT_AT_WRITE ? counted.writes : counted.syncs;
      for (uint64_t n = 1; n <= last; n++) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.durable_root = dir.path();
        SCOPED_TRACE(fault_plan_text(p));
        std::filesystem::remove_all(root);
        std::filesystem::copy(saved, root, std::filesystem::copy_options::recursive);
        ASSERT_EQ(fault_run_child(p, recovering_open), FAULT_CHILD_STOPPED);
        bp_vuridodid_t *v = open();
        ASSERT_NE(v, nullptr);
        close(v);
        expect_recovered();
        runs++;
      }
    }
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
