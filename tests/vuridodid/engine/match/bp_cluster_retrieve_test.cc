// Blocklet retrieval and cluster repair over a real index, cluster cache
// and views. Blocklets stored in several clusters are read back, in
// shuffled runs mixed with patterns, against a std::map model; a flipped
// body byte is repaired from another cluster's copy where there is one,
// and otherwise fails the read with code 6 (the destination never gets the
// bad bytes) while the index is pointed at the damaged cluster; counts of
// 0 are raised and the store's counts declared untrusted once.
#include "vuridodid/lib/engine/match/bp_cluster_retrieve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/match/matcher_test_util.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"

namespace {

const bool kStarted = bp_test_start_library();

// Random bytes and their MD5.
struct piece {
  std::vector<uint8_t> d;
  bp_blocklet_hash_t h;
  piece(std::mt19937_64 &rng, size_t n) : d(n) {
    for (auto &b : d) b = static_cast<uint8_t>(rng());
    h = cluster_test_md5(d.data(), d.size());
  }
};

struct held {
  std::vector<uint8_t> data;
  bp_blocklet_hash_t hash;
  uint32_t cluster;
};

// Both into the main view's one cluster; its number.
uint32_t store_pair(matcher_store &s, const piece &a, const piece &b) {
  const uint32_t x = s.store(a.d, a.h);
  EXPECT_EQ(s.store(b.d, b.h), x);
  return x;
}

// Flips one byte of a stored (uncompressed) element's data in the cached body.
void flip(matcher_store &s, uint32_t cluster, const bp_blocklet_hash_t &h, uint32_t at) {
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, cluster, BP_CLUSTER_CACHE_BODY, &c)), "");
  const int64_t k = bp_cluster_find_blocklet(c, &h);
  ASSERT_GE(k, 0);
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
  ASSERT_EQ(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED, 0u);
  bp_cluster_body_get_buffer(bp_cluster_get_body(c))[info.offset + 4 + at] ^= 0x5A;
  s.give_back(&c);
}

bp_cluster_blocklet_info_t info_of(matcher_store &s, uint32_t cluster, const bp_blocklet_hash_t &h) {
  bp_cluster_t *c = nullptr;
  bp_cluster_blocklet_info_t info{};
  EXPECT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, cluster, 0, &c)), "");
  const int64_t k = bp_cluster_find_blocklet(c, &h);
  EXPECT_GE(k, 0);
  if (k >= 0) bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
  s.give_back(&c);
  return info;
}

bool indexed_here(matcher_store &s, uint32_t cluster, const bp_blocklet_hash_t &h) {
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(s.index, nullptr, h.bytes, &lock);
  bool found = false;
  EXPECT_EQ(matcher_text(bp_blocklet_matcher_find_hash(s.vd, s.view(), nullptr, cluster, &h, &lock, &found)), "");
  bp_index_unlock_cycle(s.index, nullptr, &lock);
  return found;
}

// One record and its destination, prefilled so that any write shows.
struct wanted {
  std::vector<uint8_t> out;
  bp_retrieve_blocklet_t record;
  wanted(uint32_t cluster, const bp_blocklet_hash_t &h, size_t length, uint32_t pattern = 0)
      : out(length, 0xEE) {
    bp_retrieve_blocklet_init(&record, nullptr, out.data(), bp_blocklet_hash_key(&h), cluster, pattern, length);
  }
};

error_stack_t *retrieve_one(matcher_store &s, wanted *w, log_t *log = nullptr) {
  return bp_retrieve_blocklets(s.vd, s.view(), log, BP_RETRIEVE_NO_FLAGS, nullptr, &w->record, 1);
}

// Several clusters (one per view) of random blocklets, read back in one
// call as shuffled runs with patterns mixed in.
TEST(ClusterRetrieve, ReadsBackAgainstModel) {
  matcher_store s;
  std::mt19937_64 rng(5);
  std::vector<held> model;
  for (int v = 0; v < 4; v++) {
    matcher_view view(&s.w, s.cache, s.master);
    for (int i = 0; i < 40; i++) {
      // Half of them large, so that bodies fill and the blocklets spread.
      const piece p(rng, i % 2 == 0 ? 20000 + rng() % 12769 : 1 + rng() % 3000);
      held b{p.d, p.h, 0};
      b.cluster = s.store(&view, b.data, b.hash);
      ASSERT_NE(b.cluster, 0u);
      model.push_back(b);
    }
  }
  std::map<uint32_t, int> per_cluster;
  for (const held &b : model) per_cluster[b.cluster]++;
  EXPECT_GE(per_cluster.size(), 3u);
  const bp_blocklet_hash_t none = cluster_test_md5("", 0);  // patterns have none
  std::vector<std::unique_ptr<wanted>> asks;
  std::vector<std::vector<uint8_t>> expected;
  for (int round = 0; round < 2; round++) {  // every blocklet twice
    for (const held &b : model) {
      asks.push_back(std::make_unique<wanted>(b.cluster, b.hash, b.data.size()));
      expected.push_back(b.data);
    }
  }
  const std::vector<std::pair<uint32_t, size_t>> patterns{{0, 7}, {0x04030201u, 6}, {0xA0B0C0D0u, 4097}};
  for (const auto &p : patterns) {
    asks.push_back(std::make_unique<wanted>(0, none, p.second, p.first));
    std::vector<uint8_t> e(p.second);
    for (size_t i = 0; i < e.size(); i++) e[i] = static_cast<uint8_t>(p.first >> (8 * (i % 4)));
    expected.push_back(e);
  }
  std::vector<size_t> order(asks.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bp_retrieve_blocklet_t> records;
  for (size_t i : order) records.push_back(asks[i]->record);
  bp_retrieve_blocklets_sort(records.data(), records.size());
  s.commit();
  ASSERT_EQ(matcher_text(bp_retrieve_blocklets(s.vd, s.view(), nullptr, BP_RETRIEVE_NO_FLAGS, nullptr, records.data(),
                                               records.size())), "");
  for (size_t i = 0; i < asks.size(); i++) EXPECT_EQ(asks[i]->out, expected[i]) << "ask " << i;
  EXPECT_EQ(asks[asks.size() - 2]->out, (std::vector<uint8_t>{1, 2, 3, 4, 1, 2}));
  // The lookup set each record's index in its cluster.
  for (const bp_retrieve_blocklet_t &r : records) EXPECT_EQ(r.index >= 0, r.cluster != 0);
}

// A flipped byte: refilled from another cluster's copy when there is one;
// otherwise the read fails with code 6 after its verify-and-repair retry,
// the destination untouched, and the index names the damaged cluster.
TEST(ClusterRetrieve, FlippedByteRepairedOrFailed) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "another copy" : "only copy");
    matcher_store s;
    std::mt19937_64 rng(copy ? 11 : 12);
    const piece p(rng, 3000), q(rng, 900);
    const std::vector<uint8_t> &d = p.d, &other = q.d;
    const bp_blocklet_hash_t &h = p.h, &oh = q.h;
    const uint32_t x = store_pair(s, p, q);
    uint32_t y = 0;
    if (copy) {
      matcher_view second(&s.w, s.cache, s.master);
      y = s.store(&second, d, h);
      ASSERT_NE(y, x);
    }
    s.commit();
    flip(s, x, h, 1234);
    wanted w(x, h, d.size());
    wanted intact(x, oh, other.size());
    bp_captured_log log;
    error_stack_t *e = retrieve_one(s, &w, log.log());
    if (copy) {
      EXPECT_EQ(matcher_text(e), "");
      EXPECT_EQ(w.out, d);
      EXPECT_TRUE(log.has("Repaired all referenced blocklets in cluster " + std::to_string(x) + "."));
      EXPECT_EQ(info_of(s, x, h).flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
      es_free(e);
      EXPECT_EQ(w.out, std::vector<uint8_t>(d.size(), 0xEE));
      EXPECT_FALSE(log.has("Repaired"));
      EXPECT_NE(info_of(s, x, h).flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
      EXPECT_TRUE(indexed_here(s, x, h));
      // A second read fails the same way; the intact neighbour still reads.
      wanted again(x, h, d.size());
      e = retrieve_one(s, &again);
      EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
      es_free(e);
      EXPECT_EQ(again.out, std::vector<uint8_t>(d.size(), 0xEE));
      // The data offered again (as a later store would) refills the placeholder.
      bool fixed = false;
      EXPECT_EQ(matcher_text(bp_cluster_view_refill_blocklet(s.view(), nullptr, x, &h, d.data(), d.size(), &fixed)), "");
      EXPECT_TRUE(fixed);
      wanted healed(x, h, d.size());
      EXPECT_EQ(matcher_text(retrieve_one(s, &healed)), "");
      EXPECT_EQ(healed.out, d);
    }
    EXPECT_EQ(matcher_text(retrieve_one(s, &intact)), "");
    EXPECT_EQ(intact.out, other);
    if (copy) {
      wanted from_copy(y, h, d.size());
      EXPECT_EQ(matcher_text(retrieve_one(s, &from_copy)), "");
      EXPECT_EQ(from_copy.out, d);
    }
  }
}

// Repair on its own: nothing damaged gives result 2 and no log; two
// damaged blocklets of which one has a copy elsewhere give result 1 and
// leave the other indexed here.
TEST(ClusterRetrieve, RepairResults) {
  matcher_store s;
  std::mt19937_64 rng(21);
  const piece pa(rng, 2000), pb(rng, 2100);
  const std::vector<uint8_t> &a = pa.d;
  const bp_blocklet_hash_t &ha = pa.h, &hb = pb.h;
  const uint32_t x = store_pair(s, pa, pb);
  {
    matcher_view second(&s.w, s.cache, s.master);
    ASSERT_NE(s.store(&second, a, ha), x);
  }
  s.commit();
  bp_captured_log log;
  int32_t result = -1;
  EXPECT_EQ(matcher_text(bp_repair_cluster(s.vd, s.view(), log.log(), x, &result)), "");
  EXPECT_EQ(result, BP_REPAIR_NONE);
  EXPECT_EQ(log.text(), "");
  // Flag both damaged the way a verify does.
  flip(s, x, ha, 7);
  flip(s, x, hb, 7);
  bp_cluster_t *c = nullptr;
  ASSERT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, x, BP_CLUSTER_CACHE_BODY, &c)), "");
  error_stack_t *e = bp_cluster_verify(c, nullptr, s.w.statistics, nullptr, nullptr, true, false);
  if (e != nullptr) {
    EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
  }
  es_free(e);
  s.give_back(&c);
  ASSERT_NE(info_of(s, x, ha).flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
  ASSERT_NE(info_of(s, x, hb).flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
  // b's index entry is gone, as when it was never indexed.
  {
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(s.index, nullptr, hb.bytes, &lock);
    EXPECT_EQ(matcher_text(bp_index_delete_entry_locked(s.index, nullptr, &lock, hb.bytes, x)), "");
    bp_index_unlock_cycle(s.index, nullptr, &lock);
  }
  ASSERT_FALSE(indexed_here(s, x, hb));
  EXPECT_EQ(matcher_text(bp_repair_cluster(s.vd, s.view(), log.log(), x, &result)), "");
  EXPECT_EQ(result, BP_REPAIR_SOME);
  EXPECT_TRUE(log.has("Repaired some blocklets in cluster " + std::to_string(x) + "."));
  EXPECT_EQ(info_of(s, x, ha).flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
  EXPECT_NE(info_of(s, x, hb).flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
  EXPECT_TRUE(indexed_here(s, x, hb));
}

// Reads that fail without any data written: a cluster beyond the store, a
// hash prefix its cluster does not hold (after the retry), a record too
// short for the blocklet.
TEST(ClusterRetrieve, BadRecordsFail) {
  matcher_store s;
  std::mt19937_64 rng(31);
  const piece p(rng, 1500);
  const std::vector<uint8_t> &d = p.d;
  const bp_blocklet_hash_t &h = p.h;
  const uint32_t x = s.store(d, h);
  s.commit();
  const bp_blocklet_hash_t missing = cluster_test_md5("x", 1);
  struct row {
    const char *name;
    uint32_t cluster;
    const bp_blocklet_hash_t *hash;
    size_t length;
    const char *reference;
  } rows[] = {
      {"beyond the store", x + 1000, &h, d.size(), "#0x9F3AD471"},
      {"prefix not held", x, &missing, d.size(), "#0xA8F23415"},
      {"record too short", x, &h, d.size() - 1, "#0xA8F23416"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    wanted w(r.cluster, *r.hash, r.length);
    const std::string text = matcher_text(retrieve_one(s, &w));
    EXPECT_NE(text.find(r.reference), std::string::npos) << text;
    EXPECT_NE(text.find("BLOB or blocklet data is missing or corrupt."), std::string::npos) << text;
    EXPECT_EQ(w.out, std::vector<uint8_t>(r.length, 0xEE));
  }
}

// A referenced blocklet found with count 0 is delivered; the cluster's
// counts go to the tenure threshold and state 38 is set, warned once.
TEST(ClusterRetrieve, ZeroCountRaisedAndStoreDistrusted) {
  matcher_store s;
  std::mt19937_64 rng(41);
  const piece pa(rng, 1000), pb(rng, 1200);
  const std::vector<uint8_t> &a = pa.d;
  const bp_blocklet_hash_t &ha = pa.h, &hb = pb.h;
  const uint32_t x = store_pair(s, pa, pb);
  s.commit();
  for (int pass = 0; pass < 2; pass++) {
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, x, 0, &c)), "");
    bp_cluster_set_reference_count(s.w.statistics, nullptr, c, static_cast<uint32_t>(bp_cluster_find_blocklet(c, &ha)),
                                   0);
    s.give_back(&c);
    bp_captured_log log;
    wanted w(x, ha, a.size());
    EXPECT_EQ(matcher_text(retrieve_one(s, &w, log.log())), "");
    EXPECT_EQ(w.out, a);
    EXPECT_TRUE(log.has("Cluster " + std::to_string(x) + " contains a blocklet with hash "));
    EXPECT_TRUE(log.has("whose reference count was too low. Reference count was 0. Fixed."));
    EXPECT_EQ(log.count("Cluster blocklet reference counts are now untrusted."), pass == 0 ? 1u : 0u);
    EXPECT_EQ(bp_states_get(s.w.states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1u);
    const uint32_t tenure = bp_cluster_header_tenure_threshold(s.w.settings);
    EXPECT_EQ(info_of(s, x, ha).reference_count, tenure);
    EXPECT_EQ(info_of(s, x, hb).reference_count, tenure);
  }
}

// Parsed-blocklet flags after a read, as a table.
TEST(ClusterRetrieve, ParsedFlagsFromTheRead) {
  cluster_world w;
  struct row {
    uint32_t blocklet_flags;
    uint32_t compressed;
    uint32_t want;
  } rows[] = {
      {0, 0, 0},
      {BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE, 0, BP_PARSED_BLOCKLET_INCOMPRESSIBLE},
      {BP_CLUSTER_BLOCKLET_COMPRESSED, 1, BP_PARSED_BLOCKLET_COMPRESSED},
      {BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE, 1,
       BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_INCOMPRESSIBLE},
  };
  for (const row &r : rows) {
    bp_parsed_blocklet_t p{};
    bp_cluster_read_request_t q{nullptr, 0, 0, r.compressed, r.blocklet_flags, 77};
    bp_retrieve_blocklet_set_flags(&p, &q, nullptr, w.settings);
    EXPECT_EQ(p.flags, r.want) << r.blocklet_flags;
    EXPECT_EQ(p.compressed_length, r.compressed ? 77u : 0u);
  }
}

TEST(ClusterRetrieveDeath, ProgramFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cluster_world w;
  bp_cluster_read_request_t q{nullptr, 0, 0, 0, 0, 0};
  EXPECT_DEATH(bp_retrieve_blocklet_set_flags(nullptr, &q, nullptr, w.settings), "Expecting parsed blocklet.");
  bp_parsed_blocklet_t p{};
  p.flags = BP_PARSED_BLOCKLET_COMPRESSED;
  EXPECT_DEATH(bp_retrieve_blocklet_set_flags(&p, &q, nullptr, w.settings),
               "Parsed blocklet is erroneously flagged as compressed.");
  EXPECT_DEATH(bp_retrieve_blocklets(nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0), "No data to read.");
}

}  // namespace
