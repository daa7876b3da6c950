// Test helpers of the cluster cache, session journal and view tests: an
// error's code and text, and a repository folder with the body tree and
// cluster table in place and small caches.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"

// "" for none, else "code text"; the stack is freed.
inline std::string cache_test_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

// 1 MiB bodies, `headers` cached clusters, `bodies` bodies, no
// preallocation; the folder gets its body tree and cluster table.
// The settings alone, for reopening a prepared folder.
inline void cache_test_settings(cluster_world *w, uint32_t headers, uint32_t bodies) {
  w->set(BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 0);
  w->set(BP_SETTING_CLUSTER_BODY_SIZE, 1 << 20);
  w->set(BP_SETTING_CLUSTER_HEADER_CACHE_SIZE, static_cast<int64_t>(bp_cluster_footprint(w->settings, w->states) * headers));
  w->set(BP_SETTING_CLUSTER_BODY_CACHE_SIZE, int64_t{bodies} << 20);
  w->set(BP_SETTING_INDEX_CACHE_MODE, 2);
}

inline void cache_test_prepare(cluster_world *w, const std::string &folder, uint32_t headers, uint32_t bodies) {
  cache_test_settings(w, headers, bodies);
  EXPECT_EQ(cache_test_text(bp_cluster_body_tree_create_directory(w->statistics, nullptr, folder.c_str())), "");
  EXPECT_EQ(cache_test_text(bp_cluster_table_create(w->statistics, nullptr, folder.c_str())), "");
}

// A repository with room for `headers` cached clusters and `bodies` bodies.
struct cache_repo {
  cluster_world w;
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  bp_cluster_cache_t *cache = nullptr;
  std::map<uint32_t, std::vector<uint32_t>> model;  // cluster: blocklet seeds

  cache_repo(uint32_t headers, uint32_t bodies) { cache_test_prepare(&w, folder, headers, bodies); }
  ~cache_repo() { close(); }
  void open() { ASSERT_EQ(cache_test_text(bp_cluster_cache_create(&cache, w.log.log(), w.statistics, w.states, folder.c_str(), w.settings, false)), ""); }
  void close() {
    if (cache != nullptr) {
      EXPECT_EQ(cache_test_text(bp_cluster_cache_close(cache, w.log.log())), "");
    }
    cache = nullptr;
  }
  void reopen() {
    close();
    open();
  }
  // Clusters 1..last written with 12 blocklets each under 4 KiB transfer
  // blocks and the given read gap; the cache is closed.
  void written_for_reads(uint32_t last, int64_t gap) {
    w.set(BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE, 4096);
    w.set(BP_SETTING_RETRIEVE_MAX_GAP_SIZE, gap);
    open();
    fill(1, last, 12);
    close();
  }
  // Clusters 1 and 3..last written with two blocklets each, 2 skipped
  // (below the highest, never written), then a fresh cache.
  void written_without_2(uint32_t last) {
    open();
    fill(1, 1, 2);
    fill(3, last, 2);
    reopen();
  }
  static std::vector<uint8_t> data(uint32_t seed) {
    std::vector<uint8_t> d(3000 + seed % 5000);
    std::mt19937 r(seed);
    for (auto &b : d) b = static_cast<uint8_t>(r() % 7);  // compressible
    return d;
  }
  // Adds a blocklet made from seed to a checked-out complete cluster.
  bool add(bp_cluster_t *c, uint32_t seed) {
    std::vector<uint8_t> d = data(seed);
    bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    if (!bp_cluster_add_blocklet(c, w.statistics, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr)) return false;
    model[bp_cluster_get_number(c)].push_back(seed);
    return true;
  }
  // Fills clusters first..last with a few blocklets each, checked in.
  void fill(uint32_t first, uint32_t last, uint32_t per) {
    for (uint32_t n = first; n <= last; n++) {
      bp_cluster_t *c = nullptr;
      ASSERT_EQ(cache_test_text(bp_cluster_cache_check_out(cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c)), "");
      ASSERT_NE(c, nullptr);
      for (uint32_t i = 0; i < per; i++) ASSERT_TRUE(add(c, n * 1000 + i));
      ASSERT_EQ(cache_test_text(bp_cluster_cache_check_in(cache, nullptr, c)), "");
    }
  }
  // The cluster's blocklets read back equal the model's.
  std::string check(uint32_t n) {
    bp_cluster_t *c = nullptr;
    std::string e = cache_test_text(bp_cluster_cache_check_out(cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c));
    if (!e.empty()) return "cluster " + std::to_string(n) + ": " + e;
    const std::vector<uint32_t> &seeds = model[n];
    std::string out;
    if (bp_cluster_get_blocklet_count(c) != seeds.size())
      out = "cluster " + std::to_string(n) + " count " + std::to_string(bp_cluster_get_blocklet_count(c)) + " not " +
            std::to_string(seeds.size());
    for (uint32_t i = 0; out.empty() && i < seeds.size(); i++) {
      std::vector<uint8_t> want = data(seeds[i]), got(want.size() + 16);
      uint32_t length = 0;
      error_stack_t *x = bp_cluster_verify_blocklet(c, nullptr, nullptr, i, got.data(), got.size(), &length);
      if (x != nullptr || length != want.size() || memcmp(got.data(), want.data(), length) != 0)
        out = "cluster " + std::to_string(n) + " blocklet " + std::to_string(i) + " " + cache_test_text(x);
    }
    EXPECT_EQ(cache_test_text(bp_cluster_cache_check_in(cache, nullptr, c)), "");
    return out;
  }
  std::string check_all() {
    for (auto &m : model) {
      std::string e = check(m.first);
      if (!e.empty()) return e;
    }
    return "";
  }
  int64_t stat(uint32_t id) { return bp_statistics_get(w.statistics, id); }
};
