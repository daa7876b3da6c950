// Storing, finding, opening, querying and deleting BLOBs by tag over
// several sub-trees: the collision search's outcomes in a table (the data
// comparison reads clusters through a cluster-view double), and a random
// run of stores, queries and deletes against a std::multimap model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "tests/vuridodid/engine/blob/blob_subtree_test_util.h"
#include "tests/vuridodid/support/bp_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/parse/bp_compare_blocklets.h"

namespace {

using namespace blob_subtree_test;

const bool kStarted = bp_test_start_library();

using tag_t = std::vector<uint8_t>;

tag_t tag_of(uint32_t k) {
  tag_t t(16, 0);
  t[0] = 1;
  t[14] = static_cast<uint8_t>(k >> 8);
  t[15] = static_cast<uint8_t>(k);
  return t;
}

// The cluster-view double: one blocklet per cluster, its bytes by cluster
// number; a cluster in `missing` has lost it (error 6), one in `away`
// cannot be checked out (17, its sub-tree is out of service).
struct view_double {
  std::map<uint64_t, std::string> data;
  std::set<uint64_t> missing, away;
  int out = 0, in = 0;
  uint8_t hash[64] = {};
};
error_stack_t *check_out(void *view, log_t *, uint64_t n, bool, void **cluster) {
  auto *v = static_cast<view_double *>(view);
  if (v->away.count(n)) return es_new(17, "Cluster %llu is away.", static_cast<unsigned long long>(n));
  v->out++;
  *cluster = reinterpret_cast<void *>(static_cast<uintptr_t>(n));
  return nullptr;
}
view_double *g_view = nullptr;
error_stack_t *check_in(void *view, void *) {
  static_cast<view_double *>(view)->in++;
  return nullptr;
}
uint64_t cluster_of(void *c) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c)); }
int64_t find(void *c, uint64_t) { return g_view->missing.count(cluster_of(c)) ? -1 : 0; }
uint64_t length_of(void *c, int64_t) { return g_view->data[cluster_of(c)].size(); }
const uint8_t *hash_of(void *, int64_t) { return g_view->hash; }
error_stack_t *read_blocklet(void *c, log_t *, int64_t, void *buffer, uint64_t length) {
  const std::string &d = g_view->data[cluster_of(c)];
  if (length != d.size()) return es_new(6, "Length.");
  std::memcpy(buffer, d.data(), length);
  return nullptr;
}
const bp_cluster_view_ops_t kOps = {check_out, check_in, find, length_of, hash_of, read_blocklet};

// A BLOB's content: blocklets by cluster number, all 100 bytes; pat(p)
// is a pattern blocklet of fill p instead.
using content_t = std::vector<uint32_t>;
constexpr uint32_t kPattern = 0x80000000u;
constexpr uint32_t pat(uint32_t fill) { return kPattern | fill; }

class BlobStore : public ::testing::Test {
 public:
  bp_scratch_dir scratch;
  bp_captured_log captured;
  ground g;
  std::string dir = scratch.path() + "/blob/";
  bp_blob_tree_t *tree = nullptr;
  view_double fake;
  bp_cluster_view_t view{&kOps, &fake};

  void SetUp() override {
    g_view = &fake;
    bp_settings_set(g.settings, BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, 16);
    bp_settings_set(g.settings, BP_SETTING_REFERENCE_COUNTING, 1);
    bp_states_set(g.states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 1);
  }
  void TearDown() override {
    if (tree != nullptr) bp_blob_tree_destroy(tree);
    g_view = nullptr;
  }
  log_t *log() { return captured.log(); }
  void make(uint32_t n) {
    ASSERT_EQ(text_of(bp_blob_tree_create(dir.c_str(), n, g.settings, g.states, log(), g.statistics)), "");
    // No work queue: a sub-tree taken out of service stays out.
    ASSERT_EQ(text_of(bp_blob_tree_open(nullptr, true, log(), 0, dir.c_str(), g.settings, g.statistics, g.states,
                                        256, &tree)),
              "");
    ASSERT_EQ(text_of(bp_blob_tree_open_sub_trees(tree)), "");
    tree->sequence_tags = 0;  // tags name content here; one test turns them back on
  }
  // A built BLOB of the tag and content, Write-locked; in sub-tree `at`, or
  // where the tree places it.
  bp_blob_t *build(const tag_t &tag, const content_t &c, uint32_t refs, int at = -1, uint32_t flag = 0) {
    bp_blob_t *b = nullptr;
    if (at < 0) {
      EXPECT_EQ(text_of(bp_blob_tree_create_blob(tree, log(), 0, false, &b)), "");
    } else {
      b = bp_blob_new(g.settings, g.statistics, log(), tree->space,
                      bp_blob_tree_sub_tree(tree, static_cast<uint32_t>(at)), 0, false);
    }
    if (b == nullptr) return nullptr;
    std::vector<uint8_t> hash(32);
    content_t clusters;
    for (uint64_t i = 0; i < c.size(); i++) {
      for (uint64_t k = 0; k < hash.size(); k++) hash[k] = static_cast<uint8_t>(c[i] * 7 + k);
      if ((c[i] & kPattern) != 0) {
        EXPECT_EQ(text_of(bp_blob_add_blocklet(b, i * 100, 0, c[i] & ~kPattern, hash.data(), hash.size(), 100, 100,
                                               BP_BLOB_BLOCKLET_PATTERN, log())),
                  "");
        continue;
      }
      EXPECT_EQ(text_of(bp_blob_add_blocklet(b, i * 100, c[i], 0, hash.data(), hash.size(), 100, 100, 0, log())),
                "");
      if (!fake.data.count(c[i])) fake.data[c[i]] = "bytes of " + std::to_string(c[i]) + std::string(80, '.');
      fake.data[c[i]].resize(100, '.');
      clusters.push_back(c[i]);
    }
    // As a store builds one: written Partial under the zero tag, locked,
    // then given its tag.
    EXPECT_EQ(text_of(bp_blob_save(b, log())), "");
    EXPECT_EQ(text_of(bp_blob_lock(b, log(), BP_BLOB_LOCK_WRITE)), "");
    bp_blob_set_flag(b, log(), BP_BLOB_FLAG_PARTIAL, false);
    if (flag != 0) bp_blob_set_flag(b, log(), flag, true);
    bp_blob_set_tag(b, tag.data());
    bp_blob_set_reference_counts(b, log(), refs, refs);
    if (!clusters.empty())
      bp_blob_set_cluster_counts(b, log(), static_cast<uint32_t>(clusters.size()),
                                 *std::min_element(clusters.begin(), clusters.end()),
                                 *std::max_element(clusters.begin(), clusters.end()));
    return b;
  }
  // Builds and stores; the store's error code.
  int32_t store(const tag_t &tag, const content_t &c, uint32_t refs, int at = -1, bool compare = true,
                uint32_t flag = 0) {
    bp_blob_t *b = build(tag, c, refs, at, flag);
    if (b == nullptr) return -1;
    const int32_t code = code_of(bp_blob_tree_store_blob(tree, &view, compare, b, 0, log()));
    bp_blob_destroy(b);
    return code;
  }
  // The stored BLOBs of the tag as (sub-tree, BLOB references), every sub-tree.
  std::multiset<std::pair<uint32_t, uint32_t>> stored(const tag_t &tag) {
    std::multiset<std::pair<uint32_t, uint32_t>> out;
    bp_blob_iterator_t *it = bp_blob_tree_iterate_tag(tree, tag.data(), 0, BP_BLOB_ITERATOR_FORWARD);
    for (;;) {
      bp_blob_header_t *h = nullptr;
      uint32_t at = 0;
      error_stack_t *es = bp_blob_iterator_next_header(it, log(), &h, &at);
      EXPECT_EQ(text_of(es), "");
      if (h == nullptr) break;
      out.emplace(at, bp_blob_header_get_blob_references(h));
      bp_blob_header_destroy(h);
    }
    bp_blob_iterator_destroy(it);
    return out;
  }
  bp_blob_query_t query(const tag_t &tag) {
    bp_blob_query_t q{};
    EXPECT_EQ(text_of(bp_blob_tree_query_blob(tree, tag.data(), BP_BLOB_LOCK_READ, log(), &q)), "");
    return q;
  }
};

using stored_t = std::multiset<std::pair<uint32_t, uint32_t>>;

// One stored BLOB of the tag in sub-tree 2 (content 11,12,13 unless the row
// gives its own, 2 references), then a built one stored into sub-tree 0
// after the collision search.
TEST_F(BlobStore, CollisionSearchOutcomes) {
  make(4);
  const content_t kStored = {11, 12, 13};
  struct row {
    const char *name;
    content_t built;
    bool compare;
    uint32_t stored_flag;
    void (*stage)(view_double &);
    int32_t code;
    stored_t after;
    const char *log_text;
    content_t stored = {};
  } rows[] = {
      {"identical: references folded in", kStored, true, 0, nullptr, 0, {{2, 5}}, nullptr},
      {"identical, references required", kStored, true, BP_BLOB_FLAG_REFERENCES_REQUIRED, nullptr, 0,
       {{0, 3}, {2, 2}}, "no BLOB with a matching blocklet list"},
      {"other blocklets, same bytes", {21, 22, 23}, true, 0,
       [](view_double &v) {
         for (uint32_t k = 0; k < 3; k++) v.data[21 + k] = v.data[11 + k];
       },
       0, {{0, 3}, {2, 2}}, "no BLOB with a matching blocklet list"},
      {"other blocklets, no data comparison", {31, 32, 33}, false, 0, nullptr, 0, {{0, 3}, {2, 2}}, nullptr},
      {"other bytes: hash collision", {41, 12, 13}, true, 0, nullptr, 12, {{2, 2}}, nullptr},
      {"other length: hash collision", {11, 12}, true, 0, nullptr, 12, {{2, 2}}, nullptr},
      // An unreadable stored blocklet proves nothing equal: stored apart,
      // never folded into the stored BLOB.
      {"stored blocklet unreadable (6)", {51, 12, 13}, true, 0, [](view_double &v) { v.missing.insert(11); }, 0,
       {{0, 3}, {2, 2}}, "counts as different"},
      {"stored blocklet unreadable, a later one differs", {81, 82, 13}, true, 0,
       [](view_double &v) { v.missing.insert(11); }, 0, {{0, 3}, {2, 2}}, "counts as different"},
      // The only candidate cannot be compared: saved as when none is stored.
      {"candidate unreachable (17)", {61, 12, 13}, true, 0, [](view_double &v) { v.away.insert(11); }, 0,
       {{0, 3}, {2, 2}}, nullptr},
      // One client's parser matched a pattern where another's stored the
      // same bytes as data: the data is compared with the pattern's fill.
      {"data where a pattern is stored, same bytes", {11, 22, 13}, true, 0,
       [](view_double &v) { v.data[22] = std::string(100, 'A'); }, 0, {{0, 3}, {2, 2}},
       "no BLOB with a matching blocklet list", {11, pat(0x41414141), 13}},
      {"a pattern where data is stored, same bytes", {11, pat(0x41414141), 13}, true, 0,
       [](view_double &v) { v.data[24] = std::string(100, 'A'); }, 0, {{0, 3}, {2, 2}},
       "no BLOB with a matching blocklet list", {11, 24, 13}},
      {"a four-byte fill, low byte first", {11, pat(0x04030201), 13}, true, 0,
       [](view_double &v) {
         v.data[26].clear();
         for (int i = 0; i < 25; i++) v.data[26] += "\x01\x02\x03\x04";
       },
       0, {{0, 3}, {2, 2}}, "no BLOB with a matching blocklet list", {11, 26, 13}},
      {"a four-byte fill, high byte first: hash collision", {11, pat(0x01020304), 13}, true, 0,
       [](view_double &v) {
         v.data[27].clear();
         for (int i = 0; i < 25; i++) v.data[27] += "\x01\x02\x03\x04";
       },
       12, {{2, 2}}, nullptr, {11, 27, 13}},
      {"a pattern where other data is stored: hash collision", {11, pat(0x41414141), 13}, true, 0, nullptr, 12,
       {{2, 2}}, nullptr, {11, 25, 13}},
      {"patterns of other fills: hash collision", {11, pat(0x41414141), 13}, true, 0, nullptr, 12, {{2, 2}},
       nullptr, {11, pat(0x42424242), 13}},
      {"a stored pattern's data unreadable (6)", {11, pat(0), 13}, true, 0,
       [](view_double &v) { v.missing.insert(28); }, 0, {{0, 3}, {2, 2}}, "counts as different", {11, 28, 13}},
  };
  uint32_t k = 100;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const tag_t tag = tag_of(k++);
    fake.missing.clear();
    fake.away.clear();
    ASSERT_EQ(store(tag, r.stored.empty() ? kStored : r.stored, 2, 2, true, r.stored_flag), 0);
    if (r.stage != nullptr) r.stage(fake);
    const size_t lines = r.log_text != nullptr ? captured.count(r.log_text) : 0;
    const int64_t collisions = bp_statistics_get(g.statistics, BP_STAT_BLOB_HASH_COLLISION_COUNT);
    EXPECT_EQ(store(tag, r.built, 3, -1, r.compare), r.code);
    EXPECT_EQ(stored(tag), r.after);
    EXPECT_EQ(bp_statistics_get(g.statistics, BP_STAT_BLOB_HASH_COLLISION_COUNT) - collisions, r.code == 12);
    if (r.log_text != nullptr) {
      EXPECT_EQ(captured.count(r.log_text), lines + 1) << captured.text();
    }
    EXPECT_EQ(fake.out, fake.in);
  }
  // Sequence tags: any stored BLOB of the tag is a tag collision.
  tree->sequence_tags = 1;
  const tag_t tag = tag_of(k++);
  ASSERT_EQ(store(tag, kStored, 1, 1), 0);
  EXPECT_EQ(store(tag, {71}, 1), 10000);
  EXPECT_EQ(stored(tag), (stored_t{{1, 1}}));
}

TEST_F(BlobStore, QueryFindOpenAndDelete) {
  make(3);
  bp_settings_set(g.settings, BP_SETTING_BLOB_TENURE_THRESHOLD, 4);
  const tag_t tag = tag_of(1);
  // References 2, 0 and 3 in three sub-trees, different content each so
  // none is folded; no data comparison.
  ASSERT_EQ(store(tag, {1, 2}, 2, 0, false), 0);
  ASSERT_EQ(store(tag, {3, 4}, 0, 1, false), 0);
  ASSERT_EQ(store(tag, {5, 6}, 3, 2, false), 0);
  bp_blob_query_t q = query(tag);
  EXPECT_TRUE(q.found);
  EXPECT_EQ(q.reference_count, 4u);
  EXPECT_EQ(q.length, 200u);
  EXPECT_EQ(q.unique_clusters, 2u);  // the 0-reference BLOB does not count
  EXPECT_EQ(q.lowest_cluster, 1u);
  EXPECT_EQ(q.highest_cluster, 6u);
  // A tag whose only BLOB is unusable.
  const tag_t lone = tag_of(4);
  ASSERT_EQ(store(lone, {7}, 0, 1, false), 0);
  EXPECT_EQ(query(tag_of(2)).found, false);

  // Find prefers a usable header; asked for unusable, the 0-reference one.
  bp_blob_header_t *h = nullptr;
  uint32_t at = 9;
  ASSERT_EQ(text_of(bp_blob_tree_find_header(tree, tag.data(), false, BP_BLOB_ITERATOR_EVERY_SUB_TREE, log(),
                                             nullptr, &h, &at)),
            "");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(at, 0u);
  bp_blob_header_destroy(h);
  ASSERT_EQ(text_of(bp_blob_tree_find_header(tree, tag.data(), true, BP_BLOB_ITERATOR_EVERY_SUB_TREE, log(),
                                             nullptr, &h, &at)),
            "");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(bp_blob_header_get_blob_references(h), 0u);
  bp_blob_header_destroy(h);

  // Sub-tree 0 out of service: delete is 17; the pass-over find gives
  // sub-tree 2's usable BLOB and says something was unavailable.
  bp_blob_t *b = nullptr;
  ASSERT_EQ(text_of(bp_blob_tree_open_blob(tree, tag.data(), BP_BLOB_LOCK_DELETE, false,
                                           BP_BLOB_ITERATOR_EVERY_SUB_TREE, log(), nullptr, &b)),
            "");
  ASSERT_NE(b, nullptr);
  bp_blob_bplus_tree_t *s0 = bp_blob_tree_sub_tree(tree, 0);
  {
    std::lock_guard<std::mutex> guard(s0->mutex);
    s0->corruption_code = 211;
    s0->handler(s0->handler_tree, 0, log());
  }
  EXPECT_EQ(code_of(bp_blob_tree_delete_blob(tree, b, log())), 17);
  bp_blob_destroy(b);
  bool unavailable = false;
  EXPECT_EQ(code_of(bp_blob_tree_find_header(tree, tag.data(), false, BP_BLOB_ITERATOR_EVERY_SUB_TREE, log(),
                                             &unavailable, &h, &at)),
            17);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(text_of(bp_blob_tree_find_header(tree, tag.data(), false, BP_BLOB_ITERATOR_PASS_OVER, log(),
                                             &unavailable, &h, &at)),
            "");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(at, 2u);
  EXPECT_FALSE(unavailable);  // found before the walk reached its end
  bp_blob_header_destroy(h);
  // Walked to the end for a usable one: the unusable one, and "unavailable".
  ASSERT_EQ(text_of(bp_blob_tree_find_header(tree, lone.data(), false, BP_BLOB_ITERATOR_PASS_OVER, log(),
                                             &unavailable, &h, &at)),
            "");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(at, 1u);
  EXPECT_TRUE(unavailable);
  bp_blob_header_destroy(h);
  bp_blob_query_t none{};
  EXPECT_EQ(code_of(bp_blob_tree_query_blob(tree, tag.data(), 0, log(), &none)), 17);
  // New BLOBs go to the first sub-tree in service.
  ASSERT_EQ(store(tag_of(3), {9}, 1, -1, false), 0);
  bp_blob_iterator_t *it = bp_blob_tree_iterate_tag_available(tree, tag_of(3).data(), 0, BP_BLOB_ITERATOR_FORWARD);
  ASSERT_EQ(text_of(bp_blob_iterator_next_header(it, log(), &h, &at)), "");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(at, 1u);
  bp_blob_header_destroy(h);
  bp_blob_iterator_destroy(it);
}

// Random stores, queries and deletes over 4 sub-trees against a multimap of
// tag -> (content, references); contents of one tag are all alike or all
// collide, so the model needs no search order.
TEST_F(BlobStore, RandomRunAgainstAMultimapModel) {
  make(4);
  bp_settings_set(g.settings, BP_SETTING_BLOB_TENURE_THRESHOLD, 1000000);
  std::multimap<tag_t, std::pair<uint32_t, uint32_t>> model;  // tag -> (content id, references)
  std::mt19937 rng(63);
  const int steps = std::getenv("ORVIK_FULL") != nullptr ? 3000 : 300;
  for (int step = 0; step < steps; step++) {
    SCOPED_TRACE(step);
    const uint32_t t = rng() % 12;
    const tag_t tag = tag_of(t);
    const uint32_t content = rng() % 2;
    const content_t c = {t * 10 + content + 1, 500 + t};
    auto range = model.equal_range(tag);
    switch (rng() % 3) {
      case 0: {
        const uint32_t refs = 1 + rng() % 3;
        const int32_t code = store(tag, c, refs, static_cast<int>(rng() % 4));
        if (range.first == range.second) {
          EXPECT_EQ(code, 0);
          model.emplace(tag, std::make_pair(content, refs));
        } else if (range.first->second.first == content) {
          EXPECT_EQ(code, 0);
          range.first->second.second += refs;
        } else {
          EXPECT_EQ(code, 12);
        }
        break;
      }
      case 1: {
        bp_blob_query_t q = query(tag);
        EXPECT_EQ(q.found, range.first != range.second);
        EXPECT_EQ(q.reference_count, q.found ? range.first->second.second : 0u);
        break;
      }
      default: {
        bp_blob_t *b = nullptr;
        ASSERT_EQ(text_of(bp_blob_tree_open_blob(tree, tag.data(), BP_BLOB_LOCK_DELETE, false,
                                                 BP_BLOB_ITERATOR_EVERY_SUB_TREE, log(), nullptr, &b)),
                  "");
        EXPECT_EQ(b != nullptr, range.first != range.second);
        if (b == nullptr) break;
        EXPECT_EQ(text_of(bp_blob_tree_delete_blob(tree, b, log())), "");
        bp_blob_destroy(b);
        model.erase(range.first);
      }
    }
  }
  uint64_t n = 0;
  for (uint32_t t = 0; t < 12; t++) n += stored(tag_of(t)).size();
  EXPECT_EQ(n, model.size());
  EXPECT_EQ(bp_blob_tree_blob_count(tree), model.size());
}

}  // namespace
