// A small store for the matcher tests: a Memory-mode (or other) blocklet
// index, a cluster cache with its master journal, and a view per
// transaction, joined by a Vuridodid record that names the index, the
// statistics and the hash width. Blocklets are added to clusters the view
// allocates and entered in the index under a cycle lock, as a store does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

inline std::string matcher_text(error_stack_t *e) { return cache_test_text(e); }

// Lets a cycle lock go when a failed assertion leaves the scope early, so
// that the index's close does not wait for it.
struct matcher_unlock {
  bp_index_t *index;
  bp_cycle_lock_t *lock;
  ~matcher_unlock() {
    if (bp_cycle_lock_is_locked(lock)) bp_index_unlock_cycle(index, nullptr, lock);
  }
};

// One transaction's view with its session journal.
struct matcher_view {
  bp_session_journal_t *journal = nullptr;
  bp_cluster_view_t *view = nullptr;
  matcher_view(cluster_world *w, bp_cluster_cache_t *cache, bp_master_journal_t *master) {
    EXPECT_EQ(matcher_text(bp_session_journal_create(w->settings, nullptr, cache, master, &journal)), "");
    EXPECT_EQ(matcher_text(bp_cluster_view_create(&view, nullptr, cache, w->settings, w->statistics, w->states,
                                                  journal)), "");
  }
  ~matcher_view() {
    EXPECT_EQ(matcher_text(bp_cluster_view_flush(view, nullptr)), "");
    EXPECT_EQ(matcher_text(bp_session_journal_commit(journal, nullptr, true)), "");
    bp_cluster_view_destroy(view);
    EXPECT_EQ(matcher_text(bp_session_journal_destroy(journal, nullptr)), "");
  }
  matcher_view(const matcher_view &) = delete;
  matcher_view &operator=(const matcher_view &) = delete;
};

struct matcher_store {
  cluster_world w;
  bp_scratch_dir dir;
  std::string root = dir.path() + "/";
  bp_settings_t *index_settings = bp_settings_create();
  bp_states_t *index_states = nullptr;
  bp_index_t *index = nullptr;
  bp_master_journal_t *master = nullptr;
  bp_cluster_cache_t *cache = nullptr;
  bp_vuridodid_t *vd = nullptr;
  matcher_view *main = nullptr;

  explicit matcher_store(uint32_t mode = 2) {
    cache_test_prepare(&w, root, 256, 64);
    w.set(BP_SETTING_INDEX_CACHE_MODE, 1);  // the cache index, which the view lists, comes with it
    std::filesystem::create_directories(root + "admin");
    std::filesystem::create_directories(root + "index");
    es_free(bp_settings_apply_predefined("small", index_settings));
    bp_settings_set(index_settings, BP_SETTING_INDEX_FILE_COUNT, 1);
    bp_settings_set(index_settings, BP_SETTING_INDEX_CACHE_MODE, mode);
    bp_settings_set(index_settings, BP_SETTING_DIRECT_IO, 0);
    es_free(bp_states_create(&index_states));
    EXPECT_EQ(matcher_text(bp_index_open(w.statistics, index_states, (root + "index/").c_str(), index_settings,
                                         mode, &index)), "");
    bool created = false;
    EXPECT_EQ(matcher_text(bp_index_load(index, nullptr, 2 * bp_cycle_size(index_settings), true, &created,
                                         nullptr)), "");
    EXPECT_EQ(matcher_text(bp_master_journal_open(nullptr, root.c_str(), w.settings, w.statistics, w.states,
                                                  (root + "admin/states.dat").c_str(), nullptr, &master)), "");
    EXPECT_EQ(matcher_text(bp_cluster_cache_create(&cache, nullptr, w.statistics, w.states, root.c_str(),
                                                   w.settings, true)), "");
    vd = bp_vuridodid_create(root.c_str());
    vd->statistics = w.statistics;
    vd->index = index;
    vd->hash_width = 16;
    main = new matcher_view(&w, cache, master);
  }
  ~matcher_store() {
    delete main;
    vd->statistics = nullptr;
    vd->index = nullptr;
    bp_vuridodid_destroy(vd);
    EXPECT_EQ(matcher_text(bp_cluster_cache_close(cache, nullptr)), "");
    EXPECT_EQ(matcher_text(bp_master_journal_close(master, nullptr)), "");
    EXPECT_EQ(matcher_text(bp_index_close(index, nullptr)), "");
    bp_states_destroy(index_states);
    bp_settings_destroy(index_settings);
  }
  matcher_store(const matcher_store &) = delete;
  matcher_store &operator=(const matcher_store &) = delete;

  bp_cluster_view_t *view() { return main->view; }
  // Writes what the main view stored, so that header-only check-outs read
  // the bodies from disk.
  void commit() { EXPECT_EQ(matcher_text(bp_cluster_view_flush(view(), nullptr)), ""); }
  int64_t stat(uint32_t id) { return bp_statistics_get(w.statistics, id); }

  // Enters hash -> cluster in the index unless it is there (the store's
  // find-then-insert under one lock).
  void index_entry(const bp_blocklet_hash_t &h, uint32_t cluster, log_t *log = nullptr) {
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(index, log, h.bytes, &lock);
    bool found = true;
    EXPECT_EQ(matcher_text(bp_blocklet_matcher_find_hash(vd, view(), log, cluster, &h, &lock, &found)), "");
    if (!found) {
      EXPECT_EQ(matcher_text(bp_index_insert_locked(index, log, &lock, cluster, h.bytes)), "");
    }
    bp_index_unlock_cycle(index, log, &lock);
  }

  // Adds the bytes under hash h (its own or a faked one) to a cluster the
  // view allocates for it, and enters it in the index; the cluster number.
  uint32_t store(matcher_view *v, const std::vector<uint8_t> &d, const bp_blocklet_hash_t &h,
                 uint32_t flags = 0) {
    bp_cluster_t *c = nullptr;
    bool matched = false;
    EXPECT_EQ(matcher_text(bp_cluster_view_allocate_cluster(v->view, nullptr, &h, false, &c, &matched)), "");
    if (c == nullptr) return 0;
    EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, flags, 1, nullptr));
    const uint32_t n = bp_cluster_get_number(c);
    EXPECT_EQ(matcher_text(bp_cluster_view_check_in(v->view, nullptr, c)), "");
    index_entry(h, n);
    return n;
  }
  uint32_t store(const std::vector<uint8_t> &d, const bp_blocklet_hash_t &h) { return store(main, d, h); }

  // The data of blocklet k of a held cluster.
  std::vector<uint8_t> read(bp_cluster_t *c, uint32_t k) {
    std::vector<uint8_t> out(1 << 16);
    bp_cluster_read_request_t q{out.data(), out.size(), k, 0, 0, 0};
    EXPECT_EQ(matcher_text(bp_cluster_view_read_blocklets(view(), nullptr, c, ~uint64_t{0}, nullptr, &q, 1)), "");
    out.resize(q.length);
    return out;
  }
  void give_back(bp_cluster_t **c) {
    if (*c != nullptr) {
      EXPECT_EQ(matcher_text(bp_cluster_view_check_in(view(), nullptr, *c)), "");
    }
    *c = nullptr;
  }
};

// A parsed blocklet over d (not owned) with hash h.
inline bp_parsed_blocklet_t matcher_parsed(const std::vector<uint8_t> &d, const bp_blocklet_hash_t &h) {
  bp_parsed_blocklet_t p;
  bp_parsed_blocklet_set(&p, d.data(), d.size(), 0, d.size(), d.size(), 0, 0, 0, h.bytes, h.width);
  return p;
}
