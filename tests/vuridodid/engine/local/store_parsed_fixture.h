// A local Vuridodid put together piece by piece for the parsed store's
// tests (master journal, index, cluster cache, BLOB tree, access arbiter
// under one root), with a transaction, and a reader that reassembles a
// stored BLOB from its blocklet list and cluster reads alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/engine/local/blob_read_test_util.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

// Success reads as an empty string, so callers compare with "" and a failed expectation prints the
// error itself.
inline std::string store_text(error_stack_t *e) { return cache_test_text(e); }

// A setting and its value, applied before the store opens.
struct store_setting {
  uint32_t id;
  int64_t value;
};

class store_world {
 public:
  // Builds the store from the bottom up: settings first, then journal, index, cluster cache, BLOB
  // tree and access arbiter. Failures are recorded by EXPECT and do not stop the constructor.
  explicit store_world(const std::vector<store_setting> &settings = {}) {
    cache_test_prepare(&w, root, 64, 16);
    w.set(BP_SETTING_BLOB_TAG, 1);
    w.set(BP_SETTING_REFERENCE_COUNTING, 1);
    w.set(BP_SETTING_BLOB_STORES_FULL_HASH, 1);
    w.set(BP_SETTING_DUPLICATE_THRESHOLD, 0);
    // Applied after the defaults above, so a caller's value for the same id wins; passing
    // BP_SETTING_DUPLICATE_THRESHOLD with 5 replaces the 0. Every component below is opened from
    // the result.
    for (const store_setting &s : settings) w.set(s.id, s.value);
    std::filesystem::create_directories(root + "admin");
    std::filesystem::create_directories(root + "index");
    v = bp_vuridodid_create(root.c_str());
    // The settings that v was created with are released before the pointer is overwritten, or they
    // would leak. From here v and w share one settings object, one set of states and one set of
    // statistics.
    bp_settings_destroy(v->settings);
    v->settings = w.settings;
    v->states = w.states;
    v->statistics = w.statistics;
    // This and the compression function are copied out of the settings now, so changing those
    // settings after construction does not alter the fields in v.
    v->hash_function = bp_settings_get_hash_function(w.settings);
    v->hash_width = 16;
    v->compression_function = static_cast<uint32_t>(bp_settings_get(w.settings, BP_SETTING_COMPRESSION_FUNCTION));
    EXPECT_EQ(store_text(bp_master_journal_open(log(), root.c_str(), w.settings, w.statistics, w.states,
                                                (root + "admin/states.dat").c_str(), nullptr, &v->master_journal)),
              "");
    EXPECT_EQ(store_text(bp_index_open(w.statistics, w.states, (root + "index/").c_str(), w.settings, 2, &v->index)), "");
    bool created = false;
    EXPECT_EQ(store_text(bp_index_load(v->index, log(), 2 * bp_cycle_size(w.settings), true, &created, nullptr)), "");
    EXPECT_EQ(store_text(bp_cluster_cache_create(&v->cluster_cache, log(), w.statistics, w.states, root.c_str(),
                                                 w.settings, true)),
              "");
    const std::string blobs = root + "blobs/";
    // The tree is first created under blobs/ and then opened from the same path; its sub-trees are
    // opened last, through the handle that the open returns.
    EXPECT_EQ(store_text(bp_blob_tree_create(blobs.c_str(), 1, w.settings, w.states, log(), w.statistics)), "");
    EXPECT_EQ(store_text(bp_blob_tree_open(nullptr, true, log(), 0, blobs.c_str(), w.settings, w.statistics,
                                           w.states, 256, &v->blob_tree)),
              "");
    EXPECT_EQ(store_text(bp_blob_tree_open_sub_trees(v->blob_tree)), "");
    EXPECT_EQ(store_text(bp_access_create(&v->access, log())), "");
  }
  // Takes the store down in the reverse of the opening order for tree, cache, index and journal.
  // The tree is flushed before it is destroyed, while the cluster cache and index are still open.
  // Sessions on this world must have ended by now.
  ~store_world() {
    EXPECT_EQ(store_text(bp_blob_tree_flush(v->blob_tree, log())), "");
    bp_blob_tree_destroy(v->blob_tree);
    EXPECT_EQ(store_text(bp_cluster_cache_close(v->cluster_cache, log())), "");
    EXPECT_EQ(store_text(bp_index_close(v->index, log())), "");
    EXPECT_EQ(store_text(bp_master_journal_close(v->master_journal, log())), "");
    bp_access_destroy(v->access);
    // Without this swap the settings shared with w would be freed along with v and then again by
    // their owner.
    v->settings = bp_settings_create();  // the world's are freed by it
    bp_vuridodid_destroy(v);
  }
  store_world(const store_world &) = delete;
  store_world &operator=(const store_world &) = delete;

  log_t *log() { return w.log.log(); }
  // Reads the statistics object that the components were opened with, so a test sees the counts
  // they record.
  int64_t stat(uint32_t id) const { return bp_statistics_get(w.statistics, id); }

  // Every cluster the index names for the hash.
  std::vector<uint32_t> indexed(const bp_blocklet_hash_t &h) {
    std::vector<uint32_t> out;
    bp_cycle_lock_t lock{};
    // The lock is taken for the hash's cycle and held across the whole match, then released once
    // the collector has seen the last cluster.
    bp_index_lock_cycle(v->index, log(), h.bytes, &lock);
    bool found = false;
    uint32_t cluster = 0;
    // Captures nothing, so it can be passed as a plain C callback; the vector travels through the
    // argument pointer instead.
    auto collect = [](void *argument, log_t *, const uint8_t *, uint32_t c, bool *matched) -> error_stack_t * {
      static_cast<std::vector<uint32_t> *>(argument)->push_back(c);
      *matched = false;
      return nullptr;
    };
    EXPECT_EQ(store_text(bp_index_match_budgeted(v->index, log(), nullptr, &lock, h.bytes, collect, &out, &found,
                                                 &cluster)),
              "");
    bp_index_unlock_cycle(v->index, log(), &lock);
    // Sorting lets tests compare lists without depending on index order. Repeats are kept: 7, 3, 7
    // comes back as 3, 7, 7.
    std::sort(out.begin(), out.end());
    return out;
  }

  cluster_world w;
  bp_scratch_dir dir;
  // Built from dir, so dir has to be declared first. The trailing slash lets the constructor
  // append names such as admin directly.
  std::string root = dir.path() + "/";
  bp_vuridodid_t *v = nullptr;
};

// A session on the world.
class store_session {
 public:
  // The log is borrowed from the world and the transaction runs on its v, so the world must
  // outlive the session.
  explicit store_session(store_world *world) : log(world->log()) {
    EXPECT_EQ(store_text(bp_transaction_create(world->v, log, &t)), "");
  }
  // An error while ending the transaction fails the test instead of being lost.
  ~store_session() { EXPECT_EQ(store_text(bp_transaction_destroy(t, log)), ""); }
  store_session(const store_session &) = delete;
  store_session &operator=(const store_session &) = delete;
  log_t *log;
  bp_transaction_t *t = nullptr;
};

// Forwards to the overload that takes the Vuridodid and log separately, so tests need only the
// world and the tag.
inline store_readback store_read(store_world *world, const std::vector<uint8_t> &tag) {
  return store_read(world->v, world->log(), tag);
}

// The reference count the listed clusters hold for a blocklet, summed.
inline uint64_t store_references(store_world *world, const bp_blocklet_hash_t &h,
                                 const std::vector<uint32_t> &clusters) {
  bp_vuridodid_t *v = world->v;
  uint64_t total = 0;
  // Clusters holding counts 2 and 1, with a third that lacks the blocklet, give 3. A cluster
  // number listed twice is counted twice, which matters for lists from indexed(), as it keeps
  // repeats.
  for (uint32_t n : clusters) {
    bp_cluster_t *c = nullptr;
    error_stack_t *e = bp_cluster_cache_check_out(v->cluster_cache, world->log(), n, 0, &c);
    if (e != nullptr) {
      // A cluster that cannot be checked out adds nothing and does not fail the test. Its error is
      // freed here because it is not handed on to anyone.
      es_free(e);
      continue;
    }
    const int64_t k = bp_cluster_find_blocklet(c, &h);
    if (k >= 0) {
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
      total += info.reference_count;
    }
    // Returned within the same pass, whether or not the blocklet was found, so no more than one
    // cluster is checked out at a time.
    EXPECT_EQ(store_text(bp_cluster_cache_check_in(v->cluster_cache, world->log(), c)), "");
  }
  return total;
}
