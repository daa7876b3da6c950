// The cluster view over a real cache, allocator and session journal: a
// batch journalled as opened before its first cluster is used, the fill
// cluster handed out again, a blocklet matched by a thin allocation, a
// colliding prefix skipped, and a flush that closes everything so the
// master journal is left with nothing pending.
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string text(error_stack_t *e) { return cache_test_text(e); }

struct fixture {
  cluster_world w;
  bp_scratch_dir dir;
  std::string root = dir.path() + "/";
  bp_master_journal_t *master = nullptr;
  bp_cluster_cache_t *cache = nullptr;
  bp_session_journal_t *journal = nullptr;
  bp_cluster_view_t *view = nullptr;
  fixture() {
    cache_test_prepare(&w, root, 16, 8);
    std::filesystem::create_directories(root + "admin");
    EXPECT_EQ(text(bp_master_journal_open(nullptr, root.c_str(), w.settings, w.statistics, w.states,
                                          (root + "admin/states.dat").c_str(), nullptr, &master)), "");
    EXPECT_EQ(text(bp_cluster_cache_create(&cache, nullptr, w.statistics, w.states, root.c_str(), w.settings, true)), "");
    EXPECT_EQ(text(bp_session_journal_create(w.settings, nullptr, cache, master, &journal)), "");
    EXPECT_EQ(text(bp_cluster_view_create(&view, nullptr, cache, w.settings, w.statistics, w.states, journal)), "");
  }
  ~fixture() {
    if (view != nullptr) bp_cluster_view_destroy(view);
    if (journal != nullptr) {
      EXPECT_EQ(text(bp_session_journal_destroy(journal, nullptr)), "");
    }
    EXPECT_EQ(text(bp_cluster_cache_close(cache, nullptr)), "");
    EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
  }
  int64_t stat(uint32_t id) { return bp_statistics_get(w.statistics, id); }
  // A cluster allocated (not thin) for the blocklet d, not yet added; h
  // gets its hash.
  bp_cluster_t *allocate(const std::vector<uint8_t> &d, bp_blocklet_hash_t *h, bool *matched) {
    *h = cluster_test_md5(d.data(), d.size());
    bp_cluster_t *c = nullptr;
    EXPECT_EQ(text(bp_cluster_view_allocate_cluster(view, nullptr, h, false, &c, matched)), "");
    return c;
  }
};

std::vector<uint8_t> data_of(uint32_t seed) { return std::vector<uint8_t>(5000, static_cast<uint8_t>(seed)); }

TEST(ClusterView, BatchJournalledFillClusterMatchCollisionAndFlush) {
  fixture f;
  const std::vector<uint8_t> d = data_of(1);
  bp_blocklet_hash_t h;
  bool matched = true;
  bp_cluster_t *c = f.allocate(d, &h, &matched);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(matched);
  const uint32_t first = bp_cluster_get_number(c);
  const uint64_t batch = bp_cluster_view_allocated_count(f.view);
  EXPECT_EQ(batch, static_cast<uint64_t>(bp_settings_get(f.w.settings, BP_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT)));
  // The whole batch is open in the journal before the cluster is touched.
  EXPECT_EQ(bp_session_journal_open_count(f.journal), batch);
  ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");
  EXPECT_EQ(bp_cluster_view_modified_count(f.view), 1u);

  // Thin: the cluster holding the blocklet is the answer.
  ASSERT_EQ(text(bp_cluster_view_allocate_cluster(f.view, nullptr, &h, true, &c, &matched)), "");
  EXPECT_TRUE(matched);
  EXPECT_EQ(bp_cluster_get_number(c), first);
  EXPECT_EQ(f.stat(BP_STAT_CHECKOUT_THIN_MATCH), 1);
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");

  // The same 64-bit prefix with another full hash collides: the next
  // allocated number is used and the first stays allocated.
  bp_blocklet_hash_t twin = h;
  twin.bytes[twin.width - 1] ^= 0xFF;
  ASSERT_EQ(bp_blocklet_hash_key(&twin), bp_blocklet_hash_key(&h));
  ASSERT_EQ(text(bp_cluster_view_allocate_cluster(f.view, nullptr, &twin, false, &c, &matched)), "");
  EXPECT_NE(bp_cluster_get_number(c), first);
  EXPECT_EQ(f.stat(BP_STAT_CHECKOUT_THIN_COLLISION), 1);
  EXPECT_EQ(bp_cluster_view_allocated_count(f.view), batch);
  const std::vector<uint8_t> other = data_of(2);
  bp_blocklet_hash_t oh = cluster_test_md5(other.data(), other.size());
  ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, other.data(), other.size(), other.size(), &oh, 0, 1, nullptr));
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");
  EXPECT_EQ(bp_cluster_view_modified_count(f.view), 2u);

  // Flush: the numbers go back, the clusters are written, the journal
  // keeps nothing open.
  ASSERT_EQ(text(bp_cluster_view_flush(f.view, nullptr)), "");
  EXPECT_EQ(bp_cluster_view_allocated_count(f.view), 0u);
  EXPECT_EQ(bp_cluster_view_modified_count(f.view), 0u);
  EXPECT_EQ(bp_session_journal_open_count(f.journal), 0u);
  EXPECT_TRUE(bp_cluster_cache_is_quiescent(f.cache, first));
  ASSERT_EQ(text(bp_cluster_view_flush(f.view, nullptr)), "");  // nothing modified: nothing done
  ASSERT_EQ(text(bp_session_journal_commit(f.journal, nullptr, true)), "");
  EXPECT_EQ(text(bp_session_journal_destroy(f.journal, nullptr)), "");
  f.journal = nullptr;
  EXPECT_TRUE(bp_master_journal_pending_clusters(f.master).empty());
}

// A stale cluster-table flag is put right from the header, logged once;
// flags outside 2, 4, 8 and 16 are left alone. Blocklet reads and the
// header index pass through to the cache and the header log.
TEST(ClusterView, ReconcileFlagsAndPassThroughs) {
  fixture f;
  const std::vector<uint8_t> d = data_of(3);
  bp_blocklet_hash_t h;
  bool matched = false;
  bp_cluster_t *c = f.allocate(d, &h, &matched);
  ASSERT_NE(c, nullptr);
  const uint32_t n = bp_cluster_get_number(c);
  ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");
  ASSERT_EQ(text(bp_cluster_view_flush(f.view, nullptr)), "");
  EXPECT_GE(bp_cluster_view_get_cluster_count(f.view, nullptr), n);
  EXPECT_EQ(bp_cluster_view_header_index_lookup(f.view, nullptr, 100000), 0xFFFFFFFFu);  // no entry

  bp_cluster_table_t *table = bp_cluster_cache_get_table(f.cache, nullptr);
  // Stale bits set while the cluster is out (a read corrects the table
  // itself).
  ASSERT_EQ(text(bp_cluster_view_check_out(f.view, nullptr, n, BP_CLUSTER_CACHE_REREAD, &c)), "");
  ASSERT_EQ(text(bp_cluster_table_set_flag(table, n, BP_CLUSTER_FLAGS_SKIPPED_COMPRESSION, true, BP_CLUSTER_TABLE_QUIET)), "");
  ASSERT_EQ(text(bp_cluster_table_set_flag(table, n, BP_CLUSTER_FLAGS_VERIFIED, true, BP_CLUSTER_TABLE_QUIET)), "");
  ASSERT_FALSE(bp_cluster_is_complete(c));
  std::vector<uint8_t> got(d.size() + 16);
  bp_cluster_read_request_t q{got.data(), got.size(), 0, 0, 0, 0};
  ASSERT_EQ(text(bp_cluster_view_read_blocklets(f.view, nullptr, c, ~uint64_t{0}, nullptr, &q, 1)), "");
  ASSERT_EQ(q.length, d.size());
  EXPECT_EQ(memcmp(got.data(), d.data(), d.size()), 0);
  const std::string line = "flag \"Skipped compression\" is stale (set)";
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(text(bp_cluster_view_reconcile_flags(f.view, f.w.log.log(), c)), "");
    bool set = true;
    ASSERT_EQ(text(bp_cluster_view_get_table_flag(f.view, nullptr, n, BP_CLUSTER_FLAGS_SKIPPED_COMPRESSION, false, &set)), "");
    EXPECT_FALSE(set);
    ASSERT_EQ(text(bp_cluster_view_get_table_flag(f.view, nullptr, n, BP_CLUSTER_FLAGS_VERIFIED, false, &set)), "");
    EXPECT_TRUE(set);
    EXPECT_EQ(f.w.log.count(line), 1u) << f.w.log.text();
  }
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");
}

uint64_t bytes_under(const std::string &folder) {
  uint64_t bytes = 0;
  for (auto &f : std::filesystem::recursive_directory_iterator(folder))
    if (f.is_regular_file()) bytes += f.file_size();
  return bytes;
}

// Verification, compaction and temporary-body deletes through the view,
// and the metadata's bytes on disk measured against the files.
TEST(ClusterView, VerifyCompactDeleteTempAndMetadataSize) {
  fixture f;
  bp_blocklet_hash_t h[3];
  bool matched = false;
  bp_cluster_t *c = f.allocate(data_of(1), &h[0], &matched);
  ASSERT_NE(c, nullptr);
  const uint32_t n = bp_cluster_get_number(c);
  for (uint32_t i = 0; i < 3; i++) {
    const std::vector<uint8_t> d = data_of(10 + i);
    h[i] = cluster_test_md5(d.data(), d.size());
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h[i], 0, 1, nullptr));
  }
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");
  ASSERT_EQ(text(bp_cluster_view_flush(f.view, nullptr)), "");
  ASSERT_EQ(text(bp_cluster_table_flush(bp_cluster_cache_get_table(f.cache, nullptr))), "");
  const uint64_t metadata = bp_cluster_view_get_metadata_disk_size(f.view, nullptr);
  const uint64_t files = bytes_under(f.root + "cluster_table") + bytes_under(f.root + "cluster_headers");
  EXPECT_GT(metadata, 0u);
  EXPECT_EQ(metadata, files);

  ASSERT_EQ(text(bp_cluster_view_check_out(f.view, nullptr, n, BP_CLUSTER_CACHE_REREAD, &c)), "");
  bool corrupt = true;
  ASSERT_EQ(text(bp_cluster_view_verify_cluster(f.view, nullptr, nullptr, c, true, &corrupt)), "");
  EXPECT_FALSE(corrupt);
  EXPECT_TRUE(bp_cluster_is_complete(c));
  bp_cluster_decrement_reference_count(nullptr, c, nullptr, 1, 1, nullptr);
  uint64_t freed = 0;
  ASSERT_EQ(text(bp_cluster_view_compact(f.view, nullptr, c, &freed)), "");
  EXPECT_GT(freed, 0u);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 2u);
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");
  EXPECT_EQ(bp_cluster_view_modified_count(f.view), 1u);
  ASSERT_EQ(text(bp_cluster_view_delete_temp_body(f.view, nullptr, n)), "");
  ASSERT_EQ(text(bp_cluster_view_flush(f.view, nullptr)), "");
  ASSERT_EQ(text(bp_cluster_view_check_out(f.view, nullptr, n, BP_CLUSTER_CACHE_REREAD | BP_CLUSTER_CACHE_BODY, &c)), "");
  std::vector<uint8_t> got(6000);
  for (uint32_t i : {0u, 2u}) {
    const std::vector<uint8_t> want = data_of(10 + i);
    const int64_t at = bp_cluster_find_blocklet(c, &h[i]);
    ASSERT_GE(at, 0) << i;
    uint32_t length = 0;
    ASSERT_EQ(text(bp_cluster_verify_blocklet(c, nullptr, nullptr, static_cast<uint32_t>(at), got.data(), got.size(), &length)), "");
    ASSERT_EQ(length, want.size());
    EXPECT_EQ(memcmp(got.data(), want.data(), length), 0) << i;
  }
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");
}

// The child dies inside destroy; the parent gives the numbers back, so its
// scratch folder is removed as usual.
TEST(ClusterViewDeath, DestroyWithNumbersAllocatedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  fixture f;
  const std::vector<uint8_t> d = data_of(3);
  bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
  bp_cluster_t *c = nullptr;
  bool matched = false;
  ASSERT_EQ(text(bp_cluster_view_allocate_cluster(f.view, nullptr, &h, false, &c, &matched)), "");
  ASSERT_EQ(text(bp_cluster_view_check_in(f.view, nullptr, c)), "");
  EXPECT_DEATH(bp_cluster_view_destroy(f.view), "Clusters are still allocated.");
  ASSERT_EQ(text(bp_cluster_view_release_allocated(f.view, nullptr)), "");
  ASSERT_EQ(text(bp_session_journal_commit(f.journal, nullptr, true)), "");
}

}  // namespace
