// A local store for the flush and integrity tests, opened and closed the
// way the engine does in the parts these tests need: the lock file first
// (left behind means the last run stopped uncleanly), states and
// statistics from their files, the master journal, integrity, the index,
// the cluster cache and a BLOB tree of one sub-tree, an access arbiter and
// an engine table whose flush is bp_flush. A clean close saves states and
// statistics last and removes the lock file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib_quillon_c/text/rope.h"
#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/ops/bp_flush.h"
#include "vuridodid/lib/engine/ops/bp_integrity.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

inline std::string store_text(error_stack_t *e) { return cache_test_text(e); }

class test_store {
 public:
  // folder ends with "/"; it is laid out once by create().
  // log: where the parts report (default: the store's own captured log).
  explicit test_store(const std::string &folder, log_t *log = nullptr)
      : root_(folder), log_(log != nullptr ? log : own_log_.log()) {
    cache_test_settings(&w_, 16, 8);
    table_.flush = bp_flush;
  }
  ~test_store() {
    if (v_ != nullptr) close(false);
  }
  test_store(const test_store &) = delete;
  test_store &operator=(const test_store &) = delete;

  void create() {
    cache_test_prepare(&w_, root_, 16, 8);
    for (const char *d : {"admin", "journal", "index"}) std::filesystem::create_directories(root_ + d);
    ASSERT_EQ(store_text(bp_blob_tree_create((root_ + "blobs/").c_str(), 1, w_.settings, w_.states, log_,
                                             w_.statistics)), "");
    ASSERT_EQ(store_text(bp_states_save(w_.states, log_, w_.statistics, (root_ + "admin/states.dat").c_str(), true)),
              "");
  }

  // Any error is a test failure; *unclean tells what the lock file said.
  void open(bool *unclean = nullptr) {
    std::string lock = root_ + "admin/file_lock.txt";
    bool left = std::filesystem::exists(lock);
    if (unclean != nullptr) *unclean = left;
    std::ofstream(lock) << "test\n";
    v_ = bp_vuridodid_create(root_.c_str());
    bp_settings_destroy(v_->settings);
    v_->settings = w_.settings;
    ASSERT_EQ(store_text(bp_states_load(w_.states, log_, w_.statistics, rope_str(v_->states_file), false)), "");
    if (std::filesystem::exists(rope_str(v_->statistics_file))) {
      ASSERT_EQ(store_text(bp_statistics_load(w_.statistics, log_, rope_str(v_->statistics_file))), "");
    }
    v_->states = w_.states;
    v_->statistics = w_.statistics;
    ASSERT_EQ(store_text(bp_master_journal_open(log_, root_.c_str(), w_.settings, w_.statistics, w_.states,
                                                rope_str(v_->states_file), nullptr, &v_->master_journal)), "");
    ASSERT_EQ(store_text(bp_integrity_open(v_->master_journal, log_, w_.statistics, w_.states, left, &v_->integrity)),
              "");
    bool created = false;
    ASSERT_EQ(store_text(bp_index_open(w_.statistics, w_.states, rope_str(v_->index_dir), w_.settings, 2, &v_->index)),
              "");
    ASSERT_EQ(store_text(bp_index_load(v_->index, log_, 2 * bp_cycle_size(w_.settings), true, &created, nullptr)), "");
    ASSERT_EQ(store_text(bp_cluster_cache_create(&v_->cluster_cache, log_, w_.statistics, w_.states, root_.c_str(),
                                                 w_.settings, true)), "");
    ASSERT_EQ(store_text(bp_blob_tree_open(nullptr, true, log_, 0, rope_str(v_->blobs_dir), w_.settings, w_.statistics,
                                           w_.states, 64, &v_->blob_tree)), "");
    ASSERT_EQ(store_text(bp_blob_tree_open_sub_trees(v_->blob_tree)), "");
    ASSERT_EQ(store_text(bp_access_create(&v_->access, log_)), "");
    v_->engine = &table_;
  }

  // In the engine's close order; save writes states and statistics last.
  // Returns the first error's text.
  std::string close(bool save) {
    error_stack_t *e = nullptr;
    if (v_->blob_tree != nullptr) bp_blob_tree_destroy(v_->blob_tree);
    if (v_->cluster_cache != nullptr) e = es_merge(e, bp_cluster_cache_close(v_->cluster_cache, log_));
    bp_integrity_destroy(v_->integrity);
    if (v_->master_journal != nullptr) e = es_merge(e, bp_master_journal_close(v_->master_journal, log_));
    if (v_->index != nullptr) e = es_merge(e, bp_index_close(v_->index, log_));
    if (save) {
      std::filesystem::remove(root_ + "admin/file_lock.txt");
      e = es_merge(e, bp_states_save(w_.states, log_, w_.statistics, rope_str(v_->states_file), true));
      e = es_merge(e, bp_statistics_save(w_.statistics, log_, rope_str(v_->statistics_file)));
    }
    if (v_->access != nullptr) bp_access_destroy(v_->access);
    v_->settings = bp_settings_create();  // the world's are its own
    v_->engine = nullptr;
    bp_vuridodid_destroy(v_);
    v_ = nullptr;
    return store_text(e);
  }

  bp_vuridodid_t *v() { return v_; }
  cluster_world &world() { return w_; }
  log_t *log() { return log_; }
  const std::string &root() const { return root_; }

 private:
  cluster_world w_;
  bp_captured_log own_log_;
  std::string root_;
  log_t *log_;
  bp_vuridodid_engine_t table_{};
  bp_vuridodid_t *v_ = nullptr;
};
