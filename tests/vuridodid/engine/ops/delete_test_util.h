// BLOBs over shared blocklets in a real store (test_store), put there the
// way a store would (a new blocklet into a cluster the view allocates and
// into the index, a known one gaining a reference), beside a model: each
// live BLOB's references and blocklets, and from them every blocklet's
// expected reference count. check() compares the store with the model:
// every referenced blocklet is in its cluster with the model's count and
// in the index, every reclaimed one is gone from both, and every live BLOB
// reads back its bytes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "vuridodid/engine/ops/store_test_util.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"
#include "vuridodid/lib/engine/ops/bp_delete.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

struct delete_blocklet {
  std::vector<uint8_t> d;
  bp_blocklet_hash_t h;
  uint32_t cluster = 0;  // 0 until stored
};

struct delete_blob {
  std::vector<uint8_t> tag;
  std::vector<int> blocklets;  // pool indices, in BLOB order
  uint32_t references = 1;
};

class delete_world {
 public:
  // create: lay the store out (else it is there already).
  explicit delete_world(const std::string &root, uint32_t pool = 48, uint64_t seed = 66, bool create = true)
      : s(root), rng(seed) {
    if (create) s.create();
    for (uint32_t i = 0; i < pool; ++i) {
      delete_blocklet b;
      b.d.resize(500 + rng() % 12000);
      for (auto &x : b.d) x = static_cast<uint8_t>(rng());
      b.h = cluster_test_md5(b.d.data(), b.d.size());
      blocklets.push_back(b);
    }
  }

  void open() {
    s.open();
    // As the engine's open will: clusters a stop may have left half
    // written are verified (and repaired) at their first check-out.
    hooks_.context = s.v()->integrity;
    hooks_.check_cluster = [](void *x, const bp_cluster_t *c) {
      return bp_integrity_check_cluster(static_cast<bp_integrity_t *>(x), c);
    };
    hooks_.stamp_cluster = [](void *x, bp_cluster_t *c) {
      bp_integrity_stamp_cluster(static_cast<bp_integrity_t *>(x), c);
    };
    bp_cluster_cache_set_integrity(s.v()->cluster_cache, &hooks_, nullptr);
    ASSERT_EQ(store_text(bp_transaction_create(s.v(), nullptr, &t)), "");
  }
  // Commits and closes (save: cleanly).
  void close(bool save = true) {
    EXPECT_EQ(store_text(bp_transaction_destroy(t, nullptr)), "");
    t = nullptr;
    EXPECT_EQ(s.close(save), "");
    // The engine opens into fresh statistics; the world's object is reused.
    bp_statistics_reset(s.world().statistics);
  }
  bp_cluster_view_t *view() { return bp_transaction_get_cluster_view(t); }

  // A BLOB of k random blocklets of the pool (repeats allowed) with refs
  // BLOB references, each holding one reference on its blocklets.
  void put(uint32_t k, uint32_t refs) {
    delete_blob b;
    b.tag.resize(bp_blob_tree_tag_width(s.v()->blob_tree));
    for (auto &x : b.tag) x = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < k; ++i) b.blocklets.push_back(static_cast<int>(rng() % blocklets.size()));
    b.references = refs;
    ASSERT_EQ(store_text(bp_transaction_start_operation(t, nullptr, 1, 0, BP_TRANSACTION_WAIT)), "");
    for (int i : b.blocklets) reference(blocklets[i]);
    bp_blob_tree_t *tree = s.v()->blob_tree;
    bp_blob_t *o = nullptr;
    ASSERT_EQ(store_text(bp_blob_tree_create_blob(tree, nullptr, 0, false, &o)), "");
    uint64_t offset = 0;
    for (int i : b.blocklets) {
      const delete_blocklet &x = blocklets[i];
      const auto n = static_cast<uint32_t>(x.d.size());
      ASSERT_EQ(store_text(bp_blob_add_blocklet(o, offset, x.cluster, 0, x.h.bytes, x.h.width, n, n, 0, nullptr)), "");
      offset += n;
    }
    ASSERT_EQ(store_text(bp_blob_save(o, nullptr)), "");
    ASSERT_EQ(store_text(bp_blob_lock(o, nullptr, BP_BLOB_LOCK_WRITE)), "");
    bp_blob_set_flag(o, nullptr, BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_tag(o, b.tag.data());
    bp_blob_set_reference_counts(o, nullptr, refs, 1);
    ASSERT_EQ(store_text(bp_blob_tree_store_blob(tree, view(), false, o, BP_BLOB_LOCK_WRITE, nullptr)), "");
    bp_blob_destroy(o);
    // As a store's end does: its clusters written and closed in the journal.
    ASSERT_EQ(store_text(bp_cluster_view_flush(view(), nullptr)), "");
    bp_transaction_finish_operation(t);
    blobs.push_back(b);
  }

  bp_delete_request_t request(const delete_blob &b, uint32_t n, bool defer) {
    bp_delete_request_t r{};
    bp_blob_tag_init(&r.tag, b.tag.data(), b.tag.size());
    r.references = n;
    r.defer_reclaim = defer ? 1 : 0;
    r.wait = 1;
    return r;
  }
  // Deletes n references (0: all) of live BLOB i and follows in the model.
  std::string remove(size_t i, uint32_t n, bool defer) {
    bp_delete_request_t r = request(blobs[i], n, defer);
    error_stack_t *e = n == 0 ? bp_delete_blob_all(t, nullptr, &r, nullptr) : bp_delete_blob(t, nullptr, &r, nullptr);
    const std::string text = store_text(e);
    if (text.empty()) {
      if (n == 0 || n >= blobs[i].references) {
        blobs.erase(blobs.begin() + static_cast<long>(i));
      } else {
        blobs[i].references -= n;
      }
    }
    return text;
  }

  // Expected reference count of every stored pool blocklet.
  std::map<int, uint32_t> expected() const {
    std::map<int, uint32_t> refs;
    for (size_t i = 0; i < blocklets.size(); ++i)
      if (blocklets[i].cluster != 0) refs[static_cast<int>(i)] = 0;
    for (const delete_blob &b : blobs)
      for (int i : b.blocklets) refs[i] += 1;
    return refs;
  }

  bool indexed(const delete_blocklet &b) {
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(s.v()->index, nullptr, b.h.bytes, &lock);
    bool found = false;
    EXPECT_EQ(store_text(bp_blocklet_matcher_find_hash(s.v(), view(), nullptr, b.cluster, &b.h, &lock, &found)), "");
    bp_index_unlock_cycle(s.v()->index, nullptr, &lock);
    return found;
  }

  // reclaimed: blocklets at 0 must be gone (no deferred reclaim pending).
  // at_least: after a stop, counts may stay above the model's (references
  // a cut delete did not drop yet), never below.
  void check(bool reclaimed, bool at_least = false) {
    for (const auto &[i, want] : expected()) {
      const delete_blocklet &b = blocklets[static_cast<size_t>(i)];
      SCOPED_TRACE("blocklet " + std::to_string(i) + " cluster " + std::to_string(b.cluster));
      bp_cluster_t *c = nullptr;
      ASSERT_EQ(store_text(bp_cluster_view_check_out(view(), nullptr, b.cluster, 0, &c)), "");
      ASSERT_NE(c, nullptr);
      const int64_t k = bp_cluster_find_blocklet(c, &b.h);
      // Without reclaim pending, a blocklet at 0 is gone; with it, one at 0
      // may already have gone with a later reclaim of its cluster.
      const bool kept = want > 0 || ((!reclaimed || at_least) && k >= 0);
      if (kept) {
        EXPECT_GE(k, 0);
        bp_cluster_blocklet_info_t info{};
        if (k >= 0) bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
        if (at_least) {
          EXPECT_GE(info.reference_count, want);
        } else {
          EXPECT_EQ(info.reference_count, want);
        }
      } else {
        EXPECT_LT(k, 0);
      }
      EXPECT_EQ(store_text(bp_cluster_view_check_in(view(), nullptr, c)), "");
      if (!at_least) {  // after a stop the index is a hint
        EXPECT_EQ(indexed(b), kept);
      }
    }
    for (const delete_blob &b : blobs) read_back(b);
  }

  // The BLOB's references and bytes, through its list and the clusters.
  void read_back(const delete_blob &b) {
    bp_blob_tree_t *tree = s.v()->blob_tree;
    bp_blob_t *o = nullptr;
    bool unavailable = false;
    ASSERT_EQ(store_text(bp_blob_tree_open_blob(tree, b.tag.data(), BP_BLOB_LOCK_READ, false, 0, nullptr,
                                                &unavailable, &o)), "");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(bp_blob_get_reference_count(o), b.references);
    ASSERT_EQ(bp_blob_get_blocklet_count(o), b.blocklets.size());
    bp_blob_blocklet_t *entry = bp_blob_blocklet_create(bp_blob_get_list_hash_width(o));
    for (uint64_t k = 0; k < b.blocklets.size(); ++k) {
      ASSERT_EQ(store_text(bp_blob_get_blocklet(o, k, nullptr, entry)), "");
      const delete_blocklet &x = blocklets[static_cast<size_t>(b.blocklets[k])];
      bp_cluster_t *c = nullptr;
      ASSERT_EQ(store_text(bp_cluster_view_check_out(view(), nullptr, bp_blob_blocklet_get_cluster(entry), 0, &c)),
                "");
      ASSERT_NE(c, nullptr);
      const int64_t at = bp_cluster_find_blocklet(c, &x.h);
      EXPECT_GE(at, 0);
      if (at >= 0) {
        std::vector<uint8_t> out(1 << 16);
        bp_cluster_read_request_t q{out.data(), out.size(), static_cast<uint32_t>(at), 0, 0, 0};
        EXPECT_EQ(store_text(bp_cluster_view_read_blocklets(view(), nullptr, c, ~uint64_t{0}, nullptr, &q, 1)), "");
        out.resize(q.length);
        EXPECT_TRUE(out == x.d);
      }
      EXPECT_EQ(store_text(bp_cluster_view_check_in(view(), nullptr, c)), "");
    }
    bp_blob_blocklet_destroy(entry);
    bp_blob_destroy(o);
  }

  test_store s;
  std::mt19937_64 rng;
  std::vector<delete_blocklet> blocklets;
  std::vector<delete_blob> blobs;
  bp_transaction_t *t = nullptr;

 private:
  bp_cluster_cache_integrity_t hooks_{};
  // One more reference on a pool blocklet, stored at its first use.
  void reference(delete_blocklet &b) {
    bp_cluster_t *c = nullptr;
    if (b.cluster == 0) {
      bool matched = false;
      ASSERT_EQ(store_text(bp_cluster_view_allocate_cluster(view(), nullptr, &b.h, false, &c, &matched)), "");
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(bp_cluster_add_blocklet(c, s.world().statistics, nullptr, b.d.data(), b.d.size(), b.d.size(), &b.h,
                                          0, 1, nullptr));
      b.cluster = bp_cluster_get_number(c);
      ASSERT_EQ(store_text(bp_cluster_view_check_in(view(), nullptr, c)), "");
      bp_cycle_lock_t lock{};
      bp_index_lock_cycle(s.v()->index, nullptr, b.h.bytes, &lock);
      EXPECT_EQ(store_text(bp_index_add_entry_locked(s.v()->index, nullptr, &lock, b.cluster, b.h.bytes)), "");
      bp_index_unlock_cycle(s.v()->index, nullptr, &lock);
      return;
    }
    ASSERT_EQ(store_text(bp_cluster_view_check_out(view(), nullptr, b.cluster, 0, &c)), "");
    const int64_t k = bp_cluster_find_blocklet(c, &b.h);
    ASSERT_GE(k, 0);
    bp_cluster_increment_reference_count(s.world().statistics, nullptr, c, static_cast<uint32_t>(k), 1);
    ASSERT_EQ(store_text(bp_cluster_view_check_in(view(), nullptr, c)), "");
  }
};

// A store laid out once (fill puts its BLOBs) and copied afresh for each
// run of a scenario that may stop or be cut short; reopen gives a world
// over the copy that knows the BLOBs and blocklets put.
struct delete_copies {
  bp_scratch_dir dir;
  std::string base = dir.path() + "/base/";
  std::string work = dir.path() + "/work/";
  std::vector<delete_blocklet> blocklets;
  std::vector<delete_blob> blobs;
  delete_copies(uint32_t pool, const std::function<void(delete_world &)> &fill) {
    std::filesystem::create_directories(base);
    delete_world w(base, pool);
    w.open();
    fill(w);
    w.close();
    blocklets = w.blocklets;
    blobs = w.blobs;
  }
  void fresh() {
    std::filesystem::remove_all(work);
    std::filesystem::copy(base, work, std::filesystem::copy_options::recursive);
  }
  std::unique_ptr<delete_world> reopen() {
    auto w = std::make_unique<delete_world>(work, 0, 1, false);
    w->blocklets = blocklets;
    w->blobs = blobs;
    return w;
  }
};
