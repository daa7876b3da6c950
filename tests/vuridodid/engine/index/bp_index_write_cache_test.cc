// The index write cache: capacities drawn per cycle number (fixed for a
// number, spread over c .. 2c), full with one slot left, deletions of
// pending and of on-disk entries, lookups through the caller's match
// function (its answer, its error, the deleted status), what stays visible
// after a reset, and the misuse assertions.
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/files_assert_catch.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

template <class F> std::string assertion(F f) {
  std::string text = files_assertion_text(f);
  return text.substr(0, text.find('\n'));
}

struct cache {
  bp_index_write_cache_t c;
  cache(const bp_settings_t *s, uint32_t cycle) { bp_index_write_cache_init(&c, s, cycle); }
  ~cache() { bp_index_write_cache_destroy(&c); }
  cache(const cache &) = delete;
  cache &operator=(const cache &) = delete;
};

// The match function: clusters in the set hold the blocklet; cluster 666
// fails the lookup.
struct holder {
  std::set<uint32_t> clusters;
  int calls = 0;
};
error_stack_t *match(void *argument, log_t *, const uint8_t *, uint32_t cluster, bool *found) {
  auto *h = static_cast<holder *>(argument);
  h->calls++;
  if (cluster == 666) return es_new(10007, "Cluster read failed.");
  *found = h->clusters.count(cluster) != 0;
  return nullptr;
}

struct lookup {
  bp_index_write_cache_status_t status;
  uint32_t cluster;
};
lookup look(cache &w, uint64_t prefix, holder *h, bp_statistics_t *stats = nullptr) {
  lookup r{BP_INDEX_WRITE_CACHE_UNKNOWN, 12345};
  uint8_t hash[20] = {};
  error_stack_t *e = bp_index_write_cache_match(&w.c, nullptr, prefix, hash, match, h, stats, &r.status, &r.cluster);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  return r;
}

TEST(IndexWriteCache, CapacitiesPerCycleNumber) {
  struct row {
    int64_t size;
    uint32_t lo, hi, max;
  } rows[] = {{16384, 910, 1820, 1820}, {1024, 56, 112, 113}, {23, 0, 0, 1}, {12, 0, 0, 1}};
  for (const row &r : rows) {
    cycle_settings s;
    bp_settings_set(s.s, BP_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, r.size);
    EXPECT_EQ(bp_index_write_cache_max_capacity(s.s), r.max) << r.size;
    std::set<uint32_t> seen;
    for (uint32_t k = 0; k < 300; k++) {
      cache a(s.s, k), b(s.s, k);
      EXPECT_EQ(a.c.capacity, b.c.capacity);
      EXPECT_GE(a.c.capacity, r.lo) << r.size;
      EXPECT_LE(a.c.capacity, r.hi) << r.size;
      seen.insert(a.c.capacity);
      if (r.hi == 0) {
        EXPECT_TRUE(bp_index_write_cache_is_full(&a.c));
      }
    }
    if (r.hi > 0) {  // neighbouring numbers differ
      EXPECT_GT(seen.size(), std::min<size_t>(300, r.hi - r.lo + 1) / 2) << r.size;
    }
  }
}

TEST(IndexWriteCache, FullLeavesOneSlotAndAddingPastItAsserts) {
  cycle_settings s;
  cache w(s.s, 3);
  uint32_t n = 0;
  for (; !bp_index_write_cache_is_full(&w.c); n++) bp_index_write_cache_add(&w.c, 1 + n, 100 + n);
  EXPECT_EQ(n, w.c.capacity - 1u);
  EXPECT_EQ(bp_index_write_cache_get_count(&w.c), n);
  EXPECT_FALSE(bp_index_write_cache_fits(&w.c, 1));
  EXPECT_TRUE(bp_index_write_cache_fits(&w.c, 0));
  bp_index_write_cache_add(&w.c, 9, 9);  // the last slot still takes one
  EXPECT_EQ(assertion([&] { bp_index_write_cache_add(&w.c, 10, 10); }), "Cache is already full.");
  EXPECT_EQ(assertion([&] { bp_index_write_cache_delete(&w.c, 10, 10); }), "Cache is already full.");
  cache v(s.s, 4);
  EXPECT_EQ(assertion([&] { bp_index_write_cache_add(&v.c, 0, 1); }), "Can't add BP_CLUSTER_NONE.");
}

TEST(IndexWriteCache, DeletionsPendingAndOnDisk) {
  cycle_settings s;
  cache w(s.s, 5);
  bp_index_write_cache_add(&w.c, 1, 100);
  bp_index_write_cache_add(&w.c, 2, 200);
  bp_index_write_cache_add(&w.c, 3, 300);
  // A pending entry: gone from the new run (the last moves into its slot),
  // recorded once as deleted, however often deleted.
  for (int i = 0; i < 2; i++) bp_index_write_cache_delete(&w.c, 1, 100);
  EXPECT_EQ(bp_index_write_cache_get_new_count(&w.c), 2u);
  EXPECT_EQ(bp_index_write_cache_get_deleted_count(&w.c), 1u);
  const bp_cycle_entry_t *fresh = bp_index_write_cache_get_new(&w.c);
  EXPECT_EQ(fresh[0].cluster, 3u);
  EXPECT_EQ(fresh[1].cluster, 2u);
  EXPECT_TRUE(bp_index_write_cache_is_deleted(&w.c, 1, 100));
  // Entries only on disk: the newest deletion is deleted entry 0.
  bp_index_write_cache_delete(&w.c, 7, 700);
  bp_index_write_cache_delete(&w.c, 8, 800);
  const bp_cycle_entry_t *gone = bp_index_write_cache_get_deleted(&w.c);
  EXPECT_EQ(gone[0].cluster, 8u);
  EXPECT_EQ(gone[1].cluster, 7u);
  EXPECT_EQ(gone[2].cluster, 1u);
  holder h{{1, 2, 3, 7, 8}};
  lookup r = look(w, 700, &h);
  EXPECT_EQ(r.status, BP_INDEX_WRITE_CACHE_DELETED);
  EXPECT_EQ(r.cluster, 0u);
  EXPECT_EQ(look(w, 200, &h).status, BP_INDEX_WRITE_CACHE_FOUND);
  EXPECT_EQ(look(w, 900, &h).status, BP_INDEX_WRITE_CACHE_UNKNOWN);
  // Re-adding a deleted pair: the pending entry answers first.
  bp_index_write_cache_add(&w.c, 7, 700);
  r = look(w, 700, &h);
  EXPECT_EQ(r.status, BP_INDEX_WRITE_CACHE_FOUND);
  EXPECT_EQ(r.cluster, 7u);
  bp_index_write_cache_reset(&w.c);
  EXPECT_EQ(bp_index_write_cache_get_new(&w.c), nullptr);
  EXPECT_EQ(bp_index_write_cache_get_deleted(&w.c), nullptr);
}

TEST(IndexWriteCache, LookupsThroughTheMatchFunction) {
  cycle_settings s;
  bp_statistics_t *stats = nullptr;
  bp_statistics_create(&stats);
  cache w(s.s, 6);
  bp_index_write_cache_add(&w.c, 4, 50);
  bp_index_write_cache_add(&w.c, 5, 50);
  bp_index_write_cache_add(&w.c, 6, 51);
  holder h{{5}};
  lookup r = look(w, 50, &h, stats);
  EXPECT_EQ(r.status, BP_INDEX_WRITE_CACHE_FOUND);
  EXPECT_EQ(r.cluster, 5u);
  EXPECT_EQ(h.calls, 2);  // 4 asked and refused, then 5
  EXPECT_EQ(bp_statistics_get(stats, 28), 1);
  holder none;
  EXPECT_EQ(look(w, 50, &none, stats).status, BP_INDEX_WRITE_CACHE_UNKNOWN);
  EXPECT_EQ(bp_statistics_get(stats, 28), 1);
  bp_index_write_cache_add(&w.c, 666, 52);
  bp_index_write_cache_status_t status;
  uint32_t cluster = 0;
  uint8_t hash[20] = {};
  error_stack_t *e = bp_index_write_cache_match(&w.c, nullptr, 52, hash, match, &h, stats, &status, &cluster);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "Cluster read failed.");
  es_free(e);
  bp_statistics_destroy(stats);
}

TEST(IndexWriteCache, WrittenEntriesStayVisibleAfterAResetUntilOverwritten) {
  cycle_settings s;
  cache w(s.s, 7);
  for (uint32_t i = 0; i < 5; i++) bp_index_write_cache_add(&w.c, 10 + i, 1000 + i);
  bp_index_write_cache_reset(&w.c);
  holder h{{10, 11, 12, 13, 14, 20}};
  EXPECT_EQ(look(w, 1003, &h).cluster, 13u);
  bp_index_write_cache_add(&w.c, 20, 2000);  // overwrites slot 0
  EXPECT_EQ(look(w, 1000, &h).status, BP_INDEX_WRITE_CACHE_UNKNOWN);
  EXPECT_EQ(look(w, 1004, &h).cluster, 14u);
  // Deleting a previous entry clears its slot and records the deletion.
  bp_index_write_cache_delete(&w.c, 14, 1004);
  EXPECT_EQ(look(w, 1004, &h).status, BP_INDEX_WRITE_CACHE_DELETED);
  EXPECT_EQ(bp_index_write_cache_get_new_count(&w.c), 1u);
}

}  // namespace
