// The local parsed store over a real index, cluster cache and BLOB tree:
// random and repeated blocklets against a byte model, read back through
// the BLOB's blocklet list and cluster reads alone; the budget that
// denies header writes; the duplicate threshold's copy; cancel; and the
// seam's table with its refusals, and compressed blocks the seam keeps as
// they came.
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/endian_conv.h"

#include "vuridodid/engine/local/store_parsed_fixture.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"
#include "vuridodid/lib/engine/local/bp_attempt_pool.h"
#include "vuridodid/lib/engine/ops/bp_delete.h"

namespace {

const bool kStarted = bp_test_start_library();

struct blocklet {
  std::vector<uint8_t> data;
  bp_blocklet_hash_t hash;
  bool pattern = false;
};

blocklet random_blocklet(std::mt19937 *r, uint32_t length) {
  blocklet b;
  b.data.resize(length);
  for (auto &x : b.data) x = static_cast<uint8_t>((*r)());
  b.hash = cluster_test_md5(b.data.data(), b.data.size());
  return b;
}

blocklet pattern_blocklet(uint8_t fill, uint32_t length) {
  blocklet b;
  b.data.assign(length, fill);
  b.hash = cluster_test_md5(b.data.data(), b.data.size());
  b.pattern = true;
  return b;
}

bp_parsed_blocklet_t parsed(const blocklet &b) {
  bp_parsed_blocklet_t p;
  const uint32_t flags = b.pattern ? uint32_t{BP_PARSED_BLOCKLET_PATTERN} : 0u;
  const uint32_t fill = b.pattern ? 0x01010101u * b.data[0] : 0;
  bp_parsed_blocklet_set(&p, b.data.data(), b.data.size(), 0, b.data.size(), b.data.size(), flags, 0, fill,
                         b.hash.bytes, b.hash.width);
  return p;
}

// Only the hash: the receiver has not seen the data.
bp_parsed_blocklet_t hash_only(const blocklet &b) {
  bp_parsed_blocklet_t p = parsed(b);
  p.data = nullptr;
  return p;
}

std::vector<uint8_t> tag_of(store_world *w, uint32_t n) {
  std::vector<uint8_t> tag(bp_blob_tree_tag_width(w->v->blob_tree), 0);
  for (size_t i = 0; i < tag.size(); i++) tag[i] = static_cast<uint8_t>(n * 37 + i);
  return tag;
}

bp_store_options_t options(int32_t d = 1, bool check_data = false, bool budget = false) {
  bp_store_options_t o;
  bp_store_options_init(&o);
  o.reference_count = d;
  o.check_data = check_data ? 1 : 0;
  o.use_blob_budget = budget ? 1 : 0;
  return o;
}

// Stores the blocklets with data as one BLOB; its bytes come back.
std::vector<uint8_t> store_all(store_world *w, const std::vector<blocklet> &list, const std::vector<uint8_t> &tag,
                               const bp_store_options_t &o) {
  store_session session(w);
  bp_store_parsed_t *s = nullptr;
  EXPECT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &s)), "");
  std::vector<uint8_t> bytes;
  for (const blocklet &b : list) {
    bp_parsed_blocklet_t p = parsed(b);
    EXPECT_EQ(store_text(bp_store_parsed_data(s, session.log, &p)), "");
    bytes.insert(bytes.end(), b.data.begin(), b.data.end());
  }
  EXPECT_EQ(bp_store_parsed_get_max(s), bytes.size());
  EXPECT_EQ(store_text(bp_store_parsed_finish(s, session.log, tag.data())), "");
  bp_store_parsed_destroy(s, session.log);
  return bytes;
}

// Cluster blocklet flags of the blocklet in cluster n.
uint32_t flags_in(store_world *w, uint32_t n, const bp_blocklet_hash_t &h) {
  bp_cluster_t *c = nullptr;
  EXPECT_EQ(store_text(bp_cluster_cache_check_out(w->v->cluster_cache, w->log(), n, 0, &c)), "");
  if (c == nullptr) return 0;
  const int64_t k = bp_cluster_find_blocklet(c, &h);
  uint32_t f = 0xFFFFFFFFu;
  if (k >= 0) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
    f = info.flags;
  }
  EXPECT_EQ(store_text(bp_cluster_cache_check_in(w->v->cluster_cache, w->log(), c)), "");
  return f;
}

struct model_case {
  const char *name;
  int32_t d;
  bool check_data;
};

class StoreParsedModel : public ::testing::TestWithParam<model_case> {};

// Random blocklets, repeats of earlier ones and fill patterns: the BLOB
// reads back byte for byte, each distinct blocklet is written once and
// indexed once, and the clusters hold d references per occurrence. The
// same list stored again writes nothing new.
TEST_P(StoreParsedModel, RandomAndRepeatedBlockletsReadBackWhole) {
  ASSERT_TRUE(kStarted);
  const model_case c = GetParam();
  store_world w;
  std::mt19937 r(11);
  std::vector<blocklet> pool;
  for (int i = 0; i < 40; i++) pool.push_back(random_blocklet(&r, 1000 + r() % 11000));
  std::vector<blocklet> list;
  std::map<std::string, uint32_t> occurrences;
  size_t next = 0;
  for (int i = 0; i < 150; i++) {
    const uint32_t pick = r() % 10;
    if (pick == 0) {
      list.push_back(pattern_blocklet(static_cast<uint8_t>(r() % 3), 512 + r() % 4000));
      continue;
    }
    const blocklet &b = (pick < 6 && next < pool.size()) || next == 0 ? pool[next++] : pool[r() % next];
    list.push_back(b);
    occurrences[std::string(reinterpret_cast<const char *>(b.hash.bytes), 16)]++;
  }
  const std::vector<uint8_t> tag = tag_of(&w, 1);
  const std::vector<uint8_t> bytes = store_all(&w, list, tag, options(c.d, c.check_data));
  const store_readback back = store_read(&w, tag);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.bytes, bytes);
  EXPECT_EQ(back.references, static_cast<uint32_t>(c.d));
  EXPECT_EQ(back.flags & (BP_BLOB_FLAG_PARTIAL | BP_BLOB_FLAG_BUDGET_LIMITED | BP_BLOB_FLAG_CANCELLED), 0u);
  std::vector<uint32_t> clusters(back.clusters);
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  if (!clusters.empty() && clusters[0] == 0) clusters.erase(clusters.begin());
  for (const blocklet &b : pool) {
    const std::string key(reinterpret_cast<const char *>(b.hash.bytes), 16);
    if (occurrences.count(key) == 0) continue;
    EXPECT_EQ(w.indexed(b.hash).size(), 1u);
    EXPECT_EQ(store_references(&w, b.hash, clusters), occurrences[key] * static_cast<uint64_t>(c.d));
  }
  EXPECT_EQ(w.stat(BP_STAT_INPUT_BYTES), static_cast<int64_t>(bytes.size() * c.d));
  EXPECT_EQ(w.stat(BP_STAT_INPUT_BLOCKLETS), static_cast<int64_t>(list.size() * c.d));
  EXPECT_EQ(w.stat(BP_STAT_INPUT_BLOBS), c.d);

  // Again, as another BLOB: everything is found, nothing is written.
  const uint64_t entries = bp_index_get_entry_count(w.v->index);
  const std::vector<uint8_t> tag2 = tag_of(&w, 2);
  store_all(&w, list, tag2, options(c.d, c.check_data));
  EXPECT_EQ(bp_index_get_entry_count(w.v->index), entries);
  const store_readback again = store_read(&w, tag2);
  EXPECT_EQ(again.bytes, bytes);
  for (uint32_t f : again.entry_flags) EXPECT_EQ(f & BP_STORE_PARSED_ENTRY_WRITTEN, 0u);
  for (const blocklet &b : pool) {
    const std::string key(reinterpret_cast<const char *>(b.hash.bytes), 16);
    if (occurrences.count(key) == 0) continue;
    EXPECT_EQ(store_references(&w, b.hash, clusters), 2 * occurrences[key] * static_cast<uint64_t>(c.d));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreParsedModel,
                         ::testing::Values(model_case{"one", 1, false}, model_case{"two", 2, false},
                                           model_case{"check_data", 1, true}),
                         [](const ::testing::TestParamInfo<model_case> &i) { return std::string(i.param.name); });

// A budget without header writes: the blocklets an earlier BLOB holds are
// written anew, flagged as budget limited, and the BLOB carries flag 64;
// statistics 140 to 142 count the denials and what they cost. The new
// copies are indexed (under their cycle lock) beside the old ones.
TEST(StoreParsed, BudgetDenyingWritesStoresAnew) {
  ASSERT_TRUE(kStarted);
  store_world w({{BP_SETTING_BLOB_BUDGET_OPERATIONS, 7},
                 {BP_SETTING_BLOB_BUDGET_WINDOW, int64_t{1} << 30},
                 {BP_SETTING_BLOB_BUDGET_READ_COUNT, 1000},
                 {BP_SETTING_BLOB_BUDGET_WRITE_COUNT, 0}});
  std::mt19937 r(5);
  std::vector<blocklet> list;
  uint64_t total = 0;
  for (int i = 0; i < 5; i++) {
    list.push_back(random_blocklet(&r, 4000 + 500 * i));
    total += list.back().data.size();
  }
  const std::vector<uint8_t> first = tag_of(&w, 1), second = tag_of(&w, 2);
  const std::vector<uint8_t> bytes = store_all(&w, list, first, options());
  std::vector<std::vector<uint32_t>> before;
  for (const blocklet &b : list) before.push_back(w.indexed(b.hash));
  ASSERT_EQ(before[0].size(), 1u);
  EXPECT_EQ(w.stat(BP_STAT_BUDGET_LIMITED_BLOCKLETS), 0);

  {
    store_session session(&w);
    bp_store_parsed_t *s = nullptr;
    const bp_store_options_t o = options(1, false, true);
    ASSERT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &s)), "");
    // The earlier BLOB's cluster made current by a store at it that finds
    // nothing there: the blocklet it holds is refused and written anew,
    // its index entry made under the lock the store takes for it.
    const blocklet never = random_blocklet(&r, 100);
    bp_parsed_blocklet_t h = hash_only(never);
    bool corrupt = false;
    ASSERT_EQ(store_text(bp_store_parsed_at_cluster(s, session.log, &h, before[0][0], false, &corrupt)), "");
    bp_parsed_blocklet_t p = parsed(list[0]);
    ASSERT_EQ(store_text(bp_store_parsed_data(s, session.log, &p)), "");
    EXPECT_EQ(w.stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), 1);
    EXPECT_EQ(w.stat(BP_STAT_BUDGET_LIMITED_BLOCKLETS), 1);
    // The BNP3 way: present, but the hinted cluster is refused.
    h = hash_only(list[1]);
    bool present = false, stored = true;
    uint32_t where = 0;
    ASSERT_EQ(store_text(bp_store_parsed_presence(s, session.log, &h, &present, &where)), "");
    EXPECT_TRUE(present);
    EXPECT_EQ(where, before[1][0]);
    ASSERT_EQ(store_text(bp_store_parsed_hash(s, session.log, &h, where, &stored)), "");
    EXPECT_FALSE(stored);
    EXPECT_EQ(w.stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), 2);
    for (size_t i = 1; i < list.size(); i++) {
      p = parsed(list[i]);
      ASSERT_EQ(store_text(bp_store_parsed_data(s, session.log, &p)), "");
    }
    ASSERT_EQ(store_text(bp_store_parsed_finish(s, session.log, second.data())), "");
    bp_store_parsed_destroy(s, session.log);
  }
  const store_readback back = store_read(&w, second);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.bytes, bytes);
  EXPECT_NE(back.flags & BP_BLOB_FLAG_BUDGET_LIMITED, 0u);
  for (uint32_t f : back.entry_flags) EXPECT_EQ(f & 6u, 6u);  // written, for the budget
  EXPECT_EQ(w.stat(BP_STAT_BUDGET_LIMITED_BLOCKLETS), 5);
  EXPECT_EQ(w.stat(BP_STAT_BUDGET_LIMITED_BYTES), static_cast<int64_t>(total));
  EXPECT_EQ(w.stat(BP_STAT_BUDGET_LIMITED_BLOBS), 1);
  for (size_t i = 0; i < list.size(); i++) {
    const std::vector<uint32_t> now = w.indexed(list[i].hash);
    EXPECT_EQ(now.size(), 2u) << i;
    EXPECT_TRUE(std::includes(now.begin(), now.end(), before[i].begin(), before[i].end())) << i;
    EXPECT_NE(flags_in(&w, back.clusters[i], list[i].hash) & BP_CLUSTER_BLOCKLET_BUDGET_LIMITED, 0u);
  }
  EXPECT_EQ(store_read(&w, first).bytes, bytes);
}

// A second BLOB of the same blocklets the way a BNP4 menu goes: presence
// for the whole menu first, then each stored by hash at the cluster the
// presence named (one at a cluster the caller names): every blocklet is
// referenced without a single cluster body asked for, and the BLOB reads
// back as the first with two references each.
TEST(StoreParsed, ReferencesByHashReadNoClusterBody) {
  ASSERT_TRUE(kStarted);
  store_world w({{BP_SETTING_CLUSTER_BODY_SIZE, 1 << 16}});
  std::mt19937 r(9);
  std::vector<blocklet> list;
  for (int i = 0; i < 24; i++) list.push_back(random_blocklet(&r, 3000 + 700 * i));
  const std::vector<uint8_t> first = tag_of(&w, 1), second = tag_of(&w, 2);
  const std::vector<uint8_t> bytes = store_all(&w, list, first, options());
  std::vector<std::vector<uint32_t>> where;
  for (const blocklet &b : list) where.push_back(w.indexed(b.hash));
  ASSERT_NE(where.front(), where.back()) << "the BLOB spans clusters";
  const int64_t bodies = w.stat(BP_STAT_CLUSTER_BODY_GET_REQUESTS);
  {
    store_session session(&w);
    bp_store_parsed_t *s = nullptr;
    const bp_store_options_t o = options();
    ASSERT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &s)), "");
    std::vector<uint32_t> hints;
    for (const blocklet &b : list) {
      bp_parsed_blocklet_t h = hash_only(b);
      bool present = false;
      uint32_t cluster = 0;
      ASSERT_EQ(store_text(bp_store_parsed_presence(s, session.log, &h, &present, &cluster)), "");
      ASSERT_TRUE(present);
      hints.push_back(cluster);
    }
    for (size_t i = 0; i < list.size(); i++) {
      EXPECT_EQ(hints[i], where[i][0]) << i;
      bp_parsed_blocklet_t h = hash_only(list[i]);
      bool stored = false, corrupt = true;
      if (i == 5) {
        ASSERT_EQ(store_text(bp_store_parsed_at_cluster(s, session.log, &h, where[i][0], false, &corrupt)), "");
        EXPECT_FALSE(corrupt);
      } else {
        ASSERT_EQ(store_text(bp_store_parsed_hash(s, session.log, &h, hints[i], &stored)), "");
        EXPECT_TRUE(stored) << i;
      }
    }
    ASSERT_EQ(store_text(bp_store_parsed_finish(s, session.log, second.data())), "");
    bp_store_parsed_destroy(s, session.log);
  }
  EXPECT_EQ(w.stat(BP_STAT_CLUSTER_BODY_GET_REQUESTS), bodies);
  EXPECT_EQ(store_read(&w, second).bytes, bytes);
  EXPECT_EQ(store_read(&w, first).bytes, bytes);
  for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(store_references(&w, list[i].hash, where[i]), 2u) << i;
}

// ReferenceCounting_ 1 and DuplicateThreshold 2: the first reference copies
// the blocklet into a new cluster, flagged as a duplicate, and the index
// names the copy beside the original; the original is marked as copied and
// keeps taking the references, so no later reference copies it again.
TEST(StoreParsed, DuplicateThresholdCopiesAndRepoints) {
  ASSERT_TRUE(kStarted);
  store_world w({{BP_SETTING_DUPLICATE_THRESHOLD, 2}});
  std::mt19937 r(9);
  const blocklet a = random_blocklet(&r, 6000), b = random_blocklet(&r, 3000);
  const std::vector<uint8_t> bytes = store_all(&w, {a, b}, tag_of(&w, 1), options());
  const std::vector<uint32_t> original = w.indexed(a.hash);
  ASSERT_EQ(original.size(), 1u);
  EXPECT_EQ(w.stat(BP_STAT_DUPLICATE_BLOCKLETS), 0);

  store_all(&w, {a}, tag_of(&w, 2), options());
  EXPECT_EQ(w.stat(BP_STAT_DUPLICATE_BLOCKLETS), 1);
  EXPECT_EQ(w.stat(BP_STAT_DUPLICATE_BYTES), 6000);
  std::vector<uint32_t> both = w.indexed(a.hash);
  ASSERT_EQ(both.size(), 2u);
  const uint32_t copy = both[0] == original[0] ? both[1] : both[0];
  EXPECT_TRUE(both[0] == original[0] || both[1] == original[0]);
  EXPECT_NE(flags_in(&w, original[0], a.hash) & BP_CLUSTER_BLOCKLET_DUPLICATED, 0u);
  EXPECT_NE(flags_in(&w, copy, a.hash) & BP_CLUSTER_BLOCKLET_DUPLICATE, 0u);
  EXPECT_EQ(w.indexed(b.hash).size(), 1u);

  // a is not copied again; b reaches the threshold here.
  store_all(&w, {a, a, b}, tag_of(&w, 3), options());
  EXPECT_EQ(w.stat(BP_STAT_DUPLICATE_BLOCKLETS), 2);
  EXPECT_EQ(w.stat(BP_STAT_DUPLICATE_BYTES), 9000);
  EXPECT_EQ(w.indexed(b.hash).size(), 2u);
  EXPECT_EQ(w.indexed(a.hash), both);
  const store_readback third_back = store_read(&w, tag_of(&w, 3));
  EXPECT_EQ(third_back.clusters[0], original[0]);
  EXPECT_EQ(third_back.clusters[1], original[0]);
  EXPECT_EQ(store_references(&w, a.hash, {original[0]}), 4u);
  EXPECT_EQ(store_references(&w, a.hash, {copy}), 0u);
  EXPECT_EQ(store_read(&w, tag_of(&w, 1)).bytes, bytes);
  EXPECT_EQ(store_read(&w, tag_of(&w, 2)).bytes, a.data);
  std::vector<uint8_t> third(a.data);
  third.insert(third.end(), a.data.begin(), a.data.end());
  third.insert(third.end(), b.data.begin(), b.data.end());
  EXPECT_EQ(store_read(&w, tag_of(&w, 3)).bytes, third);
}

// A cancelled store leaves no BLOB and takes back every reference it
// added, to old and to new blocklets; the BLOB stored before is intact.
// Overwriting fails with 7 without cancelling; destroy then still leaves
// nothing through the seam.
TEST(StoreParsed, CancelLeavesNothing) {
  ASSERT_TRUE(kStarted);
  store_world w;
  std::mt19937 r(3);
  std::vector<blocklet> old_ones, new_ones;
  for (int i = 0; i < 3; i++) old_ones.push_back(random_blocklet(&r, 2000 + 1000 * i));
  for (int i = 0; i < 3; i++) new_ones.push_back(random_blocklet(&r, 2500 + 1000 * i));
  const std::vector<uint8_t> bytes = store_all(&w, old_ones, tag_of(&w, 1), options());
  const store_readback first = store_read(&w, tag_of(&w, 1));
  const uint64_t blobs = bp_blob_tree_blob_count(w.v->blob_tree);

  std::vector<uint32_t> clusters;
  {
    store_session session(&w);
    bp_store_parsed_t *s = nullptr;
    const bp_store_options_t o = options(3);
    ASSERT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &s)), "");
    for (const blocklet &b : {old_ones[0], new_ones[0], old_ones[1], new_ones[1], new_ones[0], new_ones[2]}) {
      bp_parsed_blocklet_t p = parsed(b);
      ASSERT_EQ(store_text(bp_store_parsed_data(s, session.log, &p)), "");
    }
    for (const blocklet &b : new_ones) {
      std::vector<uint32_t> where = w.indexed(b.hash);
      clusters.insert(clusters.end(), where.begin(), where.end());
    }
    ASSERT_EQ(store_text(bp_store_parsed_cancel(s, session.log)), "");
    EXPECT_TRUE(bp_store_parsed_is_finished(s));
    bp_store_parsed_destroy(s, session.log);
  }
  clusters.insert(clusters.end(), first.clusters.begin(), first.clusters.end());
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  EXPECT_EQ(bp_blob_tree_blob_count(w.v->blob_tree), blobs);
  for (const blocklet &b : old_ones) EXPECT_EQ(store_references(&w, b.hash, clusters), 1u);
  for (const blocklet &b : new_ones) EXPECT_EQ(store_references(&w, b.hash, clusters), 0u);
  EXPECT_EQ(store_read(&w, tag_of(&w, 1)).bytes, bytes);

  // Through the seam: an overlapping blocklet is 7 and the store is in
  // error; destroy leaves nothing behind either.
  const bp_local_parsed_ops_t *ops = bp_store_parsed_local_ops();
  {
    store_session session(&w);
    void *s = nullptr;
    const bp_store_options_t o = options();
    ASSERT_EQ(store_text(ops->create(session.t, &o, &s)), "");
    bp_parsed_blocklet_t p = parsed(new_ones[0]);
    ASSERT_EQ(store_text(ops->store_data(s, &p)), "");
    ASSERT_EQ(store_text(ops->set_offset(s, 0)), "");
    p = parsed(new_ones[1]);
    error_stack_t *e = ops->store_data(s, &p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 7);
    es_free(e);
    EXPECT_TRUE(ops->is_finished(s));
    e = ops->store_data(s, &p);
    EXPECT_NE(e, nullptr);
    es_free(e);
    ops->destroy(s);
  }
  EXPECT_EQ(bp_blob_tree_blob_count(w.v->blob_tree), blobs);
  for (const blocklet &b : new_ones) EXPECT_EQ(store_references(&w, b.hash, clusters), 0u);
}

// The seam's table: by hash (known and unknown), presence, the content
// hash against the hash of the bytes, and its refusals as errors.
TEST(StoreParsed, SeamTable) {
  ASSERT_TRUE(kStarted);
  store_world w;
  std::mt19937 r(21);
  const blocklet a = random_blocklet(&r, 5000), b = random_blocklet(&r, 7000);
  store_all(&w, {a}, tag_of(&w, 1), options());
  const bp_local_parsed_ops_t *ops = bp_store_parsed_local_ops();
  store_session session(&w);
  void *s = nullptr;
  const bp_store_options_t o = options();
  ASSERT_EQ(store_text(ops->create(session.t, &o, &s)), "");

  bp_parsed_blocklet_t h = hash_only(b);
  bool stored = true, present = true;
  uint32_t where = 7;
  ASSERT_EQ(store_text(ops->presence(s, &h, &present, &where)), "");
  EXPECT_FALSE(present);
  EXPECT_EQ(where, 0u);
  ASSERT_EQ(store_text(ops->store_hash(s, &h, 0, &stored)), "");
  EXPECT_FALSE(stored);
  bp_parsed_blocklet_t p = parsed(b);
  ASSERT_EQ(store_text(ops->store_new(s, &p)), "");
  h = hash_only(a);
  ASSERT_EQ(store_text(ops->presence(s, &h, &present, &where)), "");
  EXPECT_TRUE(present);
  EXPECT_NE(where, 0u);
  ASSERT_EQ(store_text(ops->store_hash(s, &h, where, &stored)), "");
  EXPECT_TRUE(stored);
  EXPECT_EQ(ops->get_max(s), 12000u);
  EXPECT_EQ(ops->get_offset(s), 12000u);

  std::vector<uint8_t> bytes(b.data);
  bytes.insert(bytes.end(), a.data.begin(), a.data.end());
  uint8_t hash[16];
  ASSERT_EQ(store_text(ops->content_hash(s, hash, 16)), "");
  const bp_blocklet_hash_t want = cluster_test_md5(bytes.data(), bytes.size());
  EXPECT_EQ(memcmp(hash, want.bytes, 16), 0);

  // A hash of another width is 8; a compressed block that does not give
  // its length is 6. Either leaves its store in the error state.
  bp_parsed_blocklet_t narrow = parsed(a);
  narrow.hash.width = 8;
  bp_parsed_blocklet_t bad = parsed(a);
  bad.flags |= BP_PARSED_BLOCKLET_COMPRESSED;
  bad.compressed_length = 100;
  const struct {
    const bp_parsed_blocklet_t *blocklet;
    int32_t code;
  } refusals[] = {{&narrow, 8}, {&bad, 6}};
  store_session other(&w);  // one operation per transaction at a time
  for (const auto &refusal : refusals) {
    void *r2 = nullptr;
    ASSERT_EQ(store_text(ops->create(other.t, &o, &r2)), "");
    error_stack_t *e = ops->store_data(r2, refusal.blocklet);
    EXPECT_EQ(e == nullptr ? 0 : es_get_code(e), refusal.code);
    es_free(e);
    EXPECT_TRUE(ops->is_finished(r2));
    p = parsed(a);
    e = ops->store_data(r2, &p);
    EXPECT_NE(e, nullptr);
    es_free(e);
    ops->destroy(r2);
  }
  // A hole before the end: finish is 8.
  ASSERT_EQ(store_text(ops->set_offset(s, 20000)), "");
  p = parsed(a);
  ASSERT_EQ(store_text(ops->store_data(s, &p)), "");
  const std::vector<uint8_t> tag = tag_of(&w, 2);
  error_stack_t *e = ops->finish(s, tag.data(), static_cast<uint32_t>(tag.size()));
  EXPECT_EQ(e == nullptr ? 0 : es_get_code(e), 8);
  es_free(e);
  EXPECT_TRUE(ops->is_finished(s));
  ops->destroy(s);
  EXPECT_FALSE(store_read(&w, tag).found);
}

// References by tag: counts add up on the stored BLOB and in the
// statistics; an unknown tag is 5 and nothing changes.
TEST(StoreParsed, ReferencesByTag) {
  ASSERT_TRUE(kStarted);
  store_world w;
  std::mt19937 r(4);
  const blocklet a = random_blocklet(&r, 3000), b = random_blocklet(&r, 4000);
  const std::vector<uint8_t> tag = tag_of(&w, 1);
  const std::vector<uint8_t> bytes = store_all(&w, {a, b}, tag, options());
  const int64_t blobs = w.stat(BP_STAT_INPUT_BLOBS), input = w.stat(BP_STAT_INPUT_BYTES);
  store_session session(&w);
  bp_operation_statistics_t record;
  bp_operation_statistics_init(&record);
  ASSERT_EQ(store_text(bp_store_parsed_tag(session.t, session.log, tag.data(), 2, false, true, false, &record)), "");
  EXPECT_EQ(record.input_bytes, 2 * bytes.size());
  EXPECT_EQ(w.stat(BP_STAT_INPUT_BLOBS), blobs + 2);
  EXPECT_EQ(w.stat(BP_STAT_INPUT_BYTES), input + static_cast<int64_t>(2 * bytes.size()));
  ASSERT_EQ(store_text(bp_store_parsed_tag(session.t, session.log, tag.data(), 0, false, false, false, nullptr)), "");
  const store_readback back = store_read(&w, tag);
  EXPECT_EQ(back.references, 3u);
  EXPECT_EQ(back.bytes, bytes);
  const std::vector<uint8_t> unknown = tag_of(&w, 9);
  error_stack_t *e = bp_store_parsed_tag(session.t, session.log, unknown.data(), 1, false, false, false, nullptr);
  EXPECT_EQ(e == nullptr ? 0 : es_get_code(e), 5);
  es_free(e);
  EXPECT_EQ(w.stat(BP_STAT_INPUT_BLOBS), blobs + 2);
  EXPECT_FALSE(bp_transaction_in_operation(session.t));
  // References by tag reach no cluster, so the clusters keep the store's
  // one and a delete of all of another BLOB holding a (with a tag reference
  // of its own) takes back only its own: the first still reads.
  const std::vector<uint8_t> other = tag_of(&w, 3);
  store_all(&w, {a}, other, options());
  ASSERT_EQ(store_text(bp_store_parsed_tag(session.t, session.log, other.data(), 1, false, false, false, nullptr)), "");
  const uint32_t cluster = store_read(&w, tag).clusters[0];
  EXPECT_EQ(store_references(&w, a.hash, {cluster}), 2u);
  bp_delete_request_t request{};
  bp_blob_tag_init(&request.tag, other.data(), static_cast<uint32_t>(other.size()));
  request.wait = 1;
  ASSERT_EQ(store_text(bp_delete_blob_all(session.t, session.log, &request, nullptr)), "");
  EXPECT_EQ(store_references(&w, a.hash, {cluster}), 1u);
  EXPECT_EQ(store_read(&w, tag).bytes, bytes);
}

// Blocklets that come compressed (stored as their block, or opened first
// through the seam) and a store at a named cluster read back whole; a
// hash the named cluster lacks stores nothing and is no error.
TEST(StoreParsed, CompressedAndAtCluster) {
  ASSERT_TRUE(kStarted);
  store_world w;
  std::mt19937 r(8);
  std::vector<blocklet> list;
  for (int i = 0; i < 4; i++) {
    blocklet b;
    const std::string text = "line " + std::to_string(i) + " of a text that repeats and repeats\n";
    while (b.data.size() < 6000) b.data.insert(b.data.end(), text.begin(), text.end());
    b.hash = cluster_test_md5(b.data.data(), b.data.size());
    list.push_back(b);
  }
  const blocklet other = random_blocklet(&r, 2000);
  compress_t *gzip = compress_new(COMPRESS_GZIP, 2);
  std::vector<std::vector<uint8_t>> blocks(list.size(), std::vector<uint8_t>(8000));
  std::vector<uint8_t> work(8000);
  std::vector<bp_parsed_blocklet_t> packed;
  for (size_t i = 0; i < list.size(); i++) {
    bp_parsed_blocklet_t p = parsed(list[i]);
    ASSERT_EQ(store_text(bp_parsed_blocklet_compress(&p, gzip, 2, work.data(), work.size(), blocks[i].data(),
                                                     blocks[i].size(), w.log())),
              "");
    ASSERT_NE(p.flags & BP_PARSED_BLOCKLET_COMPRESSED, 0u);
    packed.push_back(p);
  }
  compress_free(gzip);
  std::vector<uint8_t> bytes;
  {
    store_session session(&w);
    bp_store_parsed_t *s = nullptr;
    const bp_store_options_t o = options();
    ASSERT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &s)), "");
    ASSERT_EQ(store_text(bp_store_parsed_sequence_data(s, session.log, &packed[0], 2, sizeof(bp_parsed_blocklet_t))),
              "");
    bp_parsed_blocklet_t p = parsed(other);
    ASSERT_EQ(store_text(bp_store_parsed_data(s, session.log, &p)), "");
    for (size_t i = 0; i < 2; i++) bytes.insert(bytes.end(), list[i].data.begin(), list[i].data.end());
    bytes.insert(bytes.end(), other.data.begin(), other.data.end());
    ASSERT_EQ(store_text(bp_store_parsed_finish(s, session.log, tag_of(&w, 1).data())), "");
    bp_store_parsed_destroy(s, session.log);
  }
  const store_readback first = store_read(&w, tag_of(&w, 1));
  EXPECT_EQ(first.bytes, bytes);

  const bp_local_parsed_ops_t *ops = bp_store_parsed_local_ops();
  store_session session(&w);
  void *seam_store = nullptr;
  const bp_store_options_t o = options(1, true);
  ASSERT_EQ(store_text(ops->create(session.t, &o, &seam_store)), "");
  for (size_t i = 2; i < 4; i++) ASSERT_EQ(store_text(ops->store_data(seam_store, &packed[i])), "");
  ASSERT_EQ(store_text(ops->store_new(seam_store, &packed[0])), "");
  const std::vector<uint8_t> tag = tag_of(&w, 2);
  ASSERT_EQ(store_text(ops->finish(seam_store, tag.data(), static_cast<uint32_t>(tag.size()))), "");
  ops->destroy(seam_store);
  std::vector<uint8_t> second;
  for (size_t i : {2, 3, 0}) second.insert(second.end(), list[i].data.begin(), list[i].data.end());
  EXPECT_EQ(store_read(&w, tag).bytes, second);

  bp_store_parsed_t *s = nullptr;
  const bp_store_options_t plain = options();
  ASSERT_EQ(store_text(bp_store_parsed_create(session.t, &plain, session.log, &s)), "");
  bool corrupt = true;
  bp_parsed_blocklet_t p = hash_only(other);
  ASSERT_EQ(store_text(bp_store_parsed_at_cluster(s, session.log, &p, first.clusters[0], false, &corrupt)), "");
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(bp_store_parsed_get_offset(s), other.data.size());
  const blocklet never = random_blocklet(&r, 1500);
  p = hash_only(never);
  ASSERT_EQ(store_text(bp_store_parsed_at_cluster(s, session.log, &p, first.clusters[0], false, &corrupt)), "");
  EXPECT_EQ(bp_store_parsed_get_offset(s), other.data.size());
  ASSERT_EQ(store_text(bp_store_parsed_finish(s, session.log, tag_of(&w, 3).data())), "");
  bp_store_parsed_destroy(s, session.log);
  EXPECT_EQ(store_read(&w, tag_of(&w, 3)).bytes, other.data);
}

}  // namespace

namespace {

void write_bytes(const std::string &path, const uint8_t *bytes, size_t n) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes, 1, n, f), n);
  fclose(f);
}

// The Python reader's listing of a checked-out cluster with its body.
std::string python_listing(store_world *w, bp_cluster_t *cl) {
  auto setting = [&](uint32_t id) { return std::to_string(bp_settings_get(w->w.settings, id)); };
  std::vector<uint8_t> image(bp_cluster_header_image_size(w->w.settings, w->w.states), 0);
  bp_cluster_write_header_summary(cl, image.data() + BP_CLUSTER_IMAGE_PREFIX);
  const std::string image_path = cluster_test_scratch("seam_image"), body_path = cluster_test_scratch("seam_body");
  write_bytes(image_path, image.data(), image.size());
  write_bytes(body_path, bp_cluster_body_get_buffer(bp_cluster_get_body(cl)), bp_cluster_get_body_length(cl));
  const std::string got = cluster_test_python(
      {image_path, body_path, "--max", setting(BP_SETTING_MAXIMUM_BLOCKLET_LENGTH), "--mean",
       setting(BP_SETTING_MEAN_BLOCKLET_LENGTH), "--body-size", setting(BP_SETTING_CLUSTER_BODY_SIZE),
       "--compression", setting(BP_SETTING_COMPRESSION_FUNCTION), "--round",
       setting(BP_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE), "--hash-width", "16"});
  std::remove(image_path.c_str());
  std::remove(body_path.c_str());
  return got;
}

}  // namespace

// Through the seam, a compressed block the cluster could have written
// itself (its codec, header version 2) is its stored element, byte for
// byte, also when its header checks more than the cluster's would; one of another header version or codec, or of a BLOB whose count
// puts the record at tenure or at no references, is opened and compressed
// again by the cluster. Every BLOB reads back, and the independent reader
// decodes every element to the blocklet's MD5.
TEST(StoreParsed, SeamKeepsACompressedBlockAsItCame) {
  ASSERT_TRUE(kStarted);
  store_world w({{BP_SETTING_COMPRESSION_FUNCTION, COMPRESS_LZ_JB}, {BP_SETTING_BLOCKLET_TENURE_THRESHOLD, 3}});
  const struct {
    const char *name;
    uint32_t algorithm, version;
    int32_t d;
    bool raw_checksum;  // the client's header also checks the element
    bool as_is;
  } cases[] = {
      {"the store's codec", COMPRESS_LZ_JB, 2, 1, false, true},
      {"two references", COMPRESS_LZ_JB, 2, 2, false, true},
      {"a header the cluster does not write", COMPRESS_LZ_JB, 2, 1, true, true},
      {"header version 3", COMPRESS_LZ_JB, 3, 1, false, false},
      {"another codec", COMPRESS_GZIP, 2, 1, false, false},
      {"at tenure", COMPRESS_LZ_JB, 2, 3, false, false},
      {"no references", COMPRESS_LZ_JB, 2, 0, false, false},
  };
  const bp_local_parsed_ops_t *ops = bp_store_parsed_local_ops();
  std::map<uint32_t, std::vector<std::pair<bp_blocklet_hash_t, std::string>>> by_cluster;
  for (uint32_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    blocklet b;
    const std::string text = std::string(c.name) + ": a line that repeats, and repeats again\n";
    while (b.data.size() < 7000) b.data.insert(b.data.end(), text.begin(), text.end());
    b.hash = cluster_test_md5(b.data.data(), b.data.size());
    std::vector<uint8_t> work(b.data.size() + 4), block(b.data.size() + 64);
    bp_parsed_blocklet_t p = parsed(b);
    compress_t *client = compress_new(c.algorithm, c.version);
    ASSERT_EQ(store_text(bp_parsed_blocklet_compress(&p, client, c.version, work.data(), work.size(), block.data(),
                                                     block.size(), w.log())),
              "");
    compress_free(client);
    ASSERT_NE(p.flags & BP_PARSED_BLOCKLET_COMPRESSED, 0u);
    // What the cluster makes of the plain bytes: the element's u32 length
    // and data in one LZJB block of header version 2.
    std::vector<uint8_t> element(4), own(b.data.size());
    en_store_le32(element.data(), static_cast<uint32_t>(b.data.size()));
    element.insert(element.end(), b.data.begin(), b.data.end());
    if (c.raw_checksum) {
      compress_header_t h;
      compress_header_init(&h, 2, c.algorithm, 0);
      compress_header_fill(&h, 2, true, true, true, element.data(), static_cast<uint32_t>(element.size()),
                           block.data() + COMPRESS_HEADER_SIZE,
                           static_cast<uint32_t>(p.compressed_length - COMPRESS_HEADER_SIZE));
      compress_header_write(&h, block.data());
      compress_header_clear(&h);
    }
    size_t made = 0;
    ASSERT_EQ(store_text(compress_one_block(COMPRESS_LZ_JB, 2, element.data(), element.size(), own.data(),
                                            own.size(), &made)),
              "");
    std::vector<uint8_t> want = {0xFF, 0xFF, 0xFF, 0xFF};
    if (c.as_is) {
      want.insert(want.end(), p.data, p.data + p.compressed_length);
    } else {
      want.insert(want.end(), own.begin(), own.begin() + static_cast<long>(made));
    }
    // The encoder is the same on both sides: only a header of another
    // kind makes the client's block differ from the cluster's own.
    EXPECT_EQ(std::equal(p.data, p.data + p.compressed_length, own.begin()) && made == p.compressed_length,
              c.algorithm == COMPRESS_LZ_JB && c.version == 2 && !c.raw_checksum);

    // The statistics the plain add keeps (and the recount finds) stay.
    const int64_t tenure = w.stat(BP_STAT_TENURE_BLOCKLETS), deleted = w.stat(BP_STAT_DELETED_BLOCKLETS);
    const int64_t output = w.stat(BP_STAT_COMPRESS_OUTPUT_BYTES);
    store_session session(&w);
    void *s = nullptr;
    const bp_store_options_t o = options(c.d);
    ASSERT_EQ(store_text(ops->create(session.t, &o, &s)), "");
    ASSERT_EQ(store_text(ops->store_new(s, &p)), "");
    const std::vector<uint8_t> tag = tag_of(&w, 20 + i);
    ASSERT_EQ(store_text(ops->finish(s, tag.data(), static_cast<uint32_t>(tag.size()))), "");
    ops->destroy(s);
    const store_readback back = store_read(&w, tag);
    EXPECT_EQ(back.bytes, b.data);
    ASSERT_EQ(back.clusters.size(), 1u);

    bp_cluster_t *cl = nullptr;
    ASSERT_EQ(store_text(bp_cluster_cache_check_out(w.v->cluster_cache, w.log(), back.clusters[0],
                                                    BP_CLUSTER_CACHE_BODY, &cl)),
              "");
    const int64_t k = bp_cluster_find_blocklet(cl, &b.hash);
    ASSERT_GE(k, 0);
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(cl, static_cast<uint32_t>(k), &info);
    const uint8_t *at = bp_cluster_body_get_buffer(bp_cluster_get_body(cl)) + info.offset;
    EXPECT_EQ(std::vector<uint8_t>(at, at + info.element_length), want);
    EXPECT_NE(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED, 0u);
    EXPECT_EQ(info.reference_count, static_cast<uint32_t>(c.d));
    EXPECT_EQ(w.stat(BP_STAT_TENURE_BLOCKLETS) - tenure, c.d >= 3 ? 1 : 0);
    EXPECT_EQ(w.stat(BP_STAT_DELETED_BLOCKLETS) - deleted, c.d == 0 ? 1 : 0);
    EXPECT_EQ(w.stat(BP_STAT_COMPRESS_OUTPUT_BYTES) - output, static_cast<int64_t>(want.size()));
    EXPECT_EQ(store_text(bp_cluster_cache_check_in(w.v->cluster_cache, w.log(), cl)), "");
    char line[64];
    snprintf(line, sizeof line, "element %" PRId64 " kind=compressed md5=", k);
    std::string hex;
    for (uint32_t j = 0; j < 16; j++) {
      char two[3];
      snprintf(two, sizeof two, "%02X", b.hash.bytes[j]);
      hex += two;
    }
    by_cluster[back.clusters[0]].push_back({b.hash, line + hex});
  }
  if (!cluster_test_have_python()) GTEST_SKIP() << "no python3";
  for (const auto &entry : by_cluster) {
    bp_cluster_t *cl = nullptr;
    ASSERT_EQ(store_text(bp_cluster_cache_check_out(w.v->cluster_cache, w.log(), entry.first,
                                                    BP_CLUSTER_CACHE_BODY, &cl)),
              "");
    const std::string got = python_listing(&w, cl);
    EXPECT_EQ(store_text(bp_cluster_cache_check_in(w.v->cluster_cache, w.log(), cl)), "");
    for (const auto &element : entry.second) EXPECT_NE(got.find(element.second), std::string::npos) << got;
  }
}

// The run call against the one-blocklet loop: two worlds (one after the
// other, in the same place) given the same random, compressible, repeated,
// pattern and client-compressed blocklets, one call at a time and in runs
// of 32 on a pool of workers, hold the same bodies and records, read alike
// by the Python reader, and count the same statistics; a blocklet of
// another hash width stops both at the same place.
struct run_outcome {
  std::vector<std::string> errors;
  std::vector<uint64_t> stored;
  store_readback blob;
  bool second_found = true;
  std::vector<int64_t> statistics;
  std::map<uint32_t, std::vector<uint8_t>> bodies;
  std::map<uint32_t, std::vector<std::string>> records;
  std::map<uint32_t, std::string> decoded;
  uint32_t compressed = 0;
  uint64_t made = 0;  // attempts the workers made that the store took
};

std::string record_text(const bp_cluster_blocklet_info_t &x) {
  std::string out = std::to_string(x.offset) + " " + std::to_string(x.element_length) + " " +
                    std::to_string(x.flags) + " " + std::to_string(x.reference_count) + " " +
                    std::to_string(x.data_length) + " " + std::to_string(x.input_length) + " ";
  for (uint32_t j = 0; j < 16; j++) out += std::to_string(x.hash.bytes[j]) + ",";
  return out;
}

run_outcome store_both_ways(bool in_runs) {
  run_outcome out;
  store_world w({{BP_SETTING_COMPRESSION_FUNCTION, COMPRESS_LZ_JB}, {BP_SETTING_CLUSTER_BODY_SIZE, 131072}});
  if (in_runs) {
    EXPECT_EQ(store_text(bp_attempt_pool_create(w.log(), 3, w.v->compression_function, &w.v->attempt_pool)), "");
  }
  const uint32_t longest = static_cast<uint32_t>(bp_settings_get(w.w.settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  std::mt19937 r(64);
  std::vector<blocklet> list;
  const blocklet seen = random_blocklet(&r, longest / 2);
  for (int i = 0; i < 90; i++) {
    const uint32_t length = 1000 + static_cast<uint32_t>(r() % (std::min<uint32_t>(longest, 12000) - 1000));
    switch (r() % 6) {
      case 0:
      case 1:
        list.push_back(random_blocklet(&r, length));
        break;
      case 2:
      case 3: {
        blocklet b;
        const std::string text = "line " + std::to_string(i) + " of a text that repeats\n";
        while (b.data.size() + text.size() <= length) b.data.insert(b.data.end(), text.begin(), text.end());
        b.hash = cluster_test_md5(b.data.data(), b.data.size());
        list.push_back(b);
        break;
      }
      case 4:
        list.push_back(list.empty() || r() % 3 == 0 ? seen : list[r() % list.size()]);
        break;
      default:
        list.push_back(r() % 2 == 0 ? pattern_blocklet(0x3C, length) : random_blocklet(&r, 8));
    }
  }
  std::vector<bp_parsed_blocklet_t> given;
  std::vector<std::vector<uint8_t>> blocks(list.size());
  compress_t *client = compress_new(COMPRESS_LZ_JB, 2);
  for (size_t i = 0; i < list.size(); i++) {
    given.push_back(parsed(list[i]));
    if (i % 7 == 3 && !list[i].pattern) {  // some as the client compressed them
      std::vector<uint8_t> work(list[i].data.size() + 4);
      blocks[i].resize(list[i].data.size() + 64);
      es_free(bp_parsed_blocklet_compress(&given[i], client, 2, work.data(), work.size(), blocks[i].data(),
                                          blocks[i].size(), nullptr));  // random data stays plain
    }
  }
  compress_free(client);
  const bp_local_parsed_ops_t *ops = bp_store_parsed_local_ops();
  const bp_store_options_t o = options();
  std::vector<bp_parsed_blocklet_t> bad(given.begin(), given.begin() + 40);
  bad[37].hash.width = 8;
  store_all(&w, {seen}, tag_of(&w, 9), o);
  for (const auto *blocklets : {&given, &bad}) {
    store_session session(&w);
    void *s = nullptr;
    EXPECT_EQ(store_text(ops->create(session.t, &o, &s)), "");
    uint64_t stored = 0;
    error_stack_t *e = nullptr;
    if (!in_runs) {
      for (; stored < blocklets->size() && e == nullptr; stored++) e = ops->store_data(s, &(*blocklets)[stored]);
      if (e != nullptr) stored--;
    } else {
      for (uint64_t at = 0; at < blocklets->size() && e == nullptr; at += 32) {
        uint64_t n = 0;
        e = ops->store_data_run(s, &(*blocklets)[at], std::min<uint64_t>(32, blocklets->size() - at), &n);
        stored = at + n;
      }
    }
    out.stored.push_back(stored);
    out.errors.push_back(e == nullptr ? "" : std::to_string(es_get_code(e)));
    es_free(e);
    if (out.errors.back().empty()) {
      const std::vector<uint8_t> tag = tag_of(&w, blocklets == &given ? 1 : 2);
      EXPECT_EQ(store_text(ops->finish(s, tag.data(), static_cast<uint32_t>(tag.size()))), "");
    }
    EXPECT_TRUE(ops->is_finished(s));
    ops->destroy(s);
  }
  out.blob = store_read(&w, tag_of(&w, 1));
  out.second_found = store_read(&w, tag_of(&w, 2)).found;
  for (uint32_t id = 0; id < BP_STAT_COUNT; id++) out.statistics.push_back(w.stat(id));
  const bool python = cluster_test_have_python();
  for (uint32_t n : out.blob.clusters) {
    if (n == 0 || out.bodies.count(n) != 0) continue;
    bp_cluster_t *cl = nullptr;
    EXPECT_EQ(store_text(bp_cluster_cache_check_out(w.v->cluster_cache, w.log(), n, BP_CLUSTER_CACHE_BODY, &cl)), "");
    if (cl == nullptr) continue;
    const uint8_t *bytes = bp_cluster_body_get_buffer(bp_cluster_get_body(cl));
    std::vector<uint8_t> &body = out.bodies[n];
    body.assign(bytes, bytes + bp_cluster_get_body_length(cl));
    for (uint32_t k = 0; k < bp_cluster_get_blocklet_count(cl); k++) {
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(cl, k, &info);
      out.records[n].push_back(record_text(info));
      if ((info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0) out.compressed++;
    }
    if (python && out.decoded.size() < 2) out.decoded[n] = python_listing(&w, cl);  // its start-up is the cost
    EXPECT_EQ(store_text(bp_cluster_cache_check_in(w.v->cluster_cache, w.log(), cl)), "");
  }
  if (in_runs) out.made = bp_attempt_pool_used(w.v->attempt_pool);
  bp_attempt_pool_destroy(w.v->attempt_pool);
  w.v->attempt_pool = nullptr;
  return out;
}

TEST(StoreParsed, RunCallStoresAsTheOneBlockletLoop) {
  ASSERT_TRUE(kStarted);
  const run_outcome one = store_both_ways(false);
  const run_outcome runs = store_both_ways(true);
  EXPECT_EQ(one.stored, (std::vector<uint64_t>{90, 37}));
  EXPECT_EQ(one.errors, (std::vector<std::string>{"", "8"}));
  EXPECT_EQ(runs.stored, one.stored);
  EXPECT_EQ(runs.errors, one.errors);
  ASSERT_TRUE(one.blob.found && runs.blob.found);
  EXPECT_FALSE(one.second_found || runs.second_found);
  EXPECT_EQ(one.blob.bytes, runs.blob.bytes);
  EXPECT_EQ(one.blob.clusters, runs.blob.clusters);
  EXPECT_EQ(one.blob.entry_flags, runs.blob.entry_flags);
  // Not the store's: the queue's wait in ms, and the file opens, trims and
  // header run writes its write timing decides (they differ between runs
  // of either way); so does a body's write ahead of the finish, skipped
  // while a write of that cluster is still queued, and with it the
  // writes, seeks and merges counted.
  const std::set<uint32_t> timed = {BP_STAT_CLUSTER_Q_WAIT,
                                    BP_STAT_OPEN_COUNT,
                                    BP_STAT_UNALLOC_COUNT,
                                    BP_STAT_UNALLOC_BYTES,
                                    BP_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT,
                                    BP_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH,
                                    BP_STAT_SEEK_COUNT,
                                    BP_STAT_WRITE_COUNT,
                                    BP_STAT_WRITE_BYTES,
                                    BP_STAT_CLUSTER_BODY_WRITE_COUNT,
                                    BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK,
                                    BP_STAT_CLUSTER_QUEUE_CONFLICT_COUNT};
  for (uint32_t id = 0; id < BP_STAT_COUNT; id++) {
    if (timed.count(id) == 0) {
      EXPECT_EQ(one.statistics[id], runs.statistics[id]) << "statistic " << id;
    }
  }
  EXPECT_GT(one.bodies.size(), 1u);
  EXPECT_EQ(one.bodies, runs.bodies);
  EXPECT_EQ(one.records, runs.records);
  EXPECT_EQ(one.decoded, runs.decoded);
  for (const auto &d : one.decoded) {
    EXPECT_NE(d.second.find("kind=compressed"), std::string::npos) << d.second;
  }
  EXPECT_GT(one.compressed, 10u);
  // Whether a worker made any attempt is the scheduler's call: on two busy
  // cores under a sanitizer the storing thread may make them all itself.
  if (runs.made == 0) GTEST_LOG_(INFO) << "no attempt was made on the pool's workers";
}
