// The blocklet matcher over a real index, cluster cache and view, checked
// against a std::unordered_multimap model of what was stored (hash to
// cluster and data). Crafted blocklets carry the hash of another one
// (faked, since no MD5 collision is at hand): with the same length they are
// taken for the stored data unless data are compared; any difference the
// matcher sees flags the stored blocklet, after which its hash matches only
// by data. Also: candidates that do not exist or only share the prefix,
// stale index entries, copy modes, budgets, repair of damaged blocklets and
// the program faults.
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/match/matcher_test_util.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

namespace {

const bool kStarted = bp_test_start_library();

std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n) {
  std::vector<uint8_t> d(n);
  for (auto &b : d) b = static_cast<uint8_t>(rng());
  return d;
}

// A random blocklet stored and written out.
struct stored {
  std::vector<uint8_t> d;
  bp_blocklet_hash_t h;
  uint32_t x;
  stored(matcher_store &s, std::mt19937_64 &rng, size_t n)
      : d(random_bytes(rng, n)), h(cluster_test_md5(d.data(), d.size())), x(s.store(d, h)) {
    s.commit();
  }
};

std::string key_of(const bp_blocklet_hash_t &h) { return std::string(reinterpret_cast<const char *>(h.bytes), h.width); }

struct answer {
  bool found = false;
  uint32_t cluster = 0;
  std::vector<uint8_t> data;  // read back from the held cluster
  bool collision = false;
  uint32_t state = 99;
};

// The parsed-data forms as the store runs them, each on its own: the
// index form under a cycle lock, or the view form.
answer match(matcher_store &s, const bp_parsed_blocklet_t &p, bool compare, bool through_view) {
  answer a;
  bp_cluster_t *c = nullptr;
  uint32_t k = 0;
  bool unavailable = false;
  if (through_view) {
    std::vector<uint32_t> numbers{7, 7, 7};
    EXPECT_EQ(matcher_text(bp_blocklet_matcher_match_view_data(s.vd, s.view(), nullptr, nullptr, &numbers, &p,
                                                               compare, &a.found, &c, &k, &a.collision,
                                                               &unavailable)), "");
  } else {
    bp_cycle_lock_t lock{};
    const matcher_unlock unlock_on_exit{s.index, &lock};
    bp_index_lock_cycle(s.index, nullptr, p.hash.bytes, &lock);
    EXPECT_EQ(matcher_text(bp_blocklet_matcher_match_index_data(s.vd, s.view(), nullptr, nullptr, &p, compare,
                                                                &lock, &a.state, &c, &k, &a.collision,
                                                                &unavailable)), "");
    bp_index_unlock_cycle(s.index, nullptr, &lock);
    a.found = a.state == BP_BLOCKLET_MATCHER_FOUND;
  }
  EXPECT_FALSE(unavailable);
  EXPECT_EQ(a.found, k != BP_BLOCKLET_MATCHER_NO_BLOCKLET);
  if (a.found) {
    EXPECT_NE(c, nullptr);
    a.cluster = bp_cluster_get_number(c);
    a.data = s.read(c, k);
  }
  s.give_back(&c);
  return a;
}

struct entry {
  uint32_t cluster;
  std::vector<uint8_t> data;
  bool flagged;  // the stored blocklet carries the collision flag
};
using model_t = std::unordered_multimap<std::string, entry>;

// What the model says a match of (hash, data) finds: an entry of the hash
// whose data are equal, or, when data are not compared and the entry is
// not flagged, whose length is equal.
const entry *expect(const model_t &model, const bp_parsed_blocklet_t &p, bool compare) {
  auto range = model.equal_range(key_of(p.hash));
  for (auto it = range.first; it != range.second; ++it) {
    const entry &e = it->second;
    if (e.data.size() != p.length) continue;
    if (std::memcmp(e.data.data(), p.data, p.length) == 0) return &e;
    if (!compare && !e.flagged) return &e;
  }
  return nullptr;
}
// A miss on an entry of another length, or of equal length when data are
// compared, flags it (the matcher saw the collision).
void learn(model_t &model, const bp_parsed_blocklet_t &p, bool compare) {
  auto range = model.equal_range(key_of(p.hash));
  for (auto it = range.first; it != range.second; ++it) {
    entry &e = it->second;
    const bool same = e.data.size() == p.length && std::memcmp(e.data.data(), p.data, p.length) == 0;
    if (!same && (e.data.size() != p.length || compare)) e.flagged = true;
  }
}

TEST(BlockletMatcher, AgreesWithModelAndFlagsCraftedCollisions) {
  matcher_store s;
  std::mt19937_64 rng(64121);
  model_t model;
  struct blocklet {
    std::vector<uint8_t> data;
    bp_blocklet_hash_t hash;
    bool stored;
  };
  std::vector<blocklet> all;
  for (int i = 0; i < 120; i++) {
    blocklet b;
    b.data = random_bytes(rng, 64 + rng() % 4000);
    b.hash = cluster_test_md5(b.data.data(), b.data.size());
    b.stored = i < 80;
    if (b.stored) model.emplace(key_of(b.hash), entry{s.store(b.data, b.hash), b.data, false});
    all.push_back(b);
  }
  s.commit();
  // Twins of stored blocklets under their hash: ten of the same length
  // (a collision only data can tell), ten one byte longer.
  std::vector<blocklet> twins;
  for (int i = 0; i < 20; i++) {
    blocklet t = all[static_cast<size_t>(i)];
    if (i < 10) t.data[t.data.size() / 2] ^= 0x5A;
    else t.data.push_back(0x42);
    twins.push_back(t);
  }

  int64_t collisions = 0;
  auto run = [&](const std::vector<blocklet> &set, bool compare, const char *phase) {
    for (const blocklet &b : set) {
      const bp_parsed_blocklet_t p = matcher_parsed(b.data, b.hash);
      for (bool through_view : {false, true}) {
        SCOPED_TRACE(std::string(phase) + (through_view ? " view" : " index"));
        const entry *want = expect(model, p, compare);
        const bool flags_before = want != nullptr && want->flagged;
        const int64_t before = s.stat(BP_STAT_BLOCKLET_HASH_COLLISION_COUNT);
        const answer a = match(s, p, compare, through_view);
        ASSERT_EQ(a.found, want != nullptr);
        if (!through_view) {  // Memory mode knows what it lacks
          EXPECT_EQ(a.state, a.found ? 0u : 1u);
        }
        if (want != nullptr) {
          EXPECT_EQ(a.cluster, want->cluster);
          EXPECT_EQ(a.data, want->data);  // the stored bytes, which a twin does not have
          EXPECT_EQ(a.collision, flags_before);
        }
        auto range = model.equal_range(key_of(p.hash));
        bool newly = false;
        for (auto it = range.first; it != range.second; ++it) {
          const bool same = it->second.data == b.data;
          if (!same && !it->second.flagged && (it->second.data.size() != p.length || compare)) newly = true;
        }
        if (want == nullptr && range.first != range.second) {
          EXPECT_TRUE(a.collision);
        }
        learn(model, p, compare);
        collisions += newly ? 1 : 0;
        EXPECT_EQ(s.stat(BP_STAT_BLOCKLET_HASH_COLLISION_COUNT) - before, newly ? 1 : 0);
      }
    }
  };
  // Trusting hash and length: same-length twins are taken for the stored
  // blocklet; longer ones collide and flag it.
  run(all, false, "stored and new");
  run(twins, false, "twins, hash and length");
  EXPECT_EQ(collisions, 10);
  // Comparing data refuses the same-length twins and flags their hashes.
  run(twins, true, "twins, data");
  run(all, true, "stored, data");
  EXPECT_EQ(collisions, 20);
  // Flagged hashes now match only by data, even when not asked.
  run(twins, false, "twins after flags");
  run(all, false, "stored after flags");
  EXPECT_EQ(collisions, 20);
  EXPECT_EQ(s.stat(BP_STAT_BLOCKLET_HASH_COLLISION_COUNT), 20);
}

// The hash-only forms over one candidate list: a number past the view's
// clusters is skipped with a warning, a cluster holding only the prefix
// counts a header fault, and the search goes on to the real holder. A
// cluster without the prefix at all is a stale entry, deleted at unlock.
TEST(BlockletMatcher, SkipsMissingAndPrefixOnlyCandidatesAndQueuesStaleEntries) {
  matcher_store s;
  std::mt19937_64 rng(7);
  const std::vector<uint8_t> a = random_bytes(rng, 3000);
  const bp_blocklet_hash_t ha = cluster_test_md5(a.data(), a.size());
  const uint32_t x = s.store(a, ha);
  bp_blocklet_hash_t twin = ha;  // same 8-byte prefix, other hash
  twin.bytes[15] ^= 1;
  const std::vector<uint8_t> t = random_bytes(rng, 2000);
  s.index_entry(twin, 100000);
  s.index_entry(twin, x);
  s.commit();

  // Nobody holds the twin yet: both candidates are passed over without an
  // error; once a cluster holds it, it is found past them.
  log_t *log = s.w.log.log();
  bp_cycle_lock_t lock{};
  const matcher_unlock unlock_on_exit{s.index, &lock};
  bp_cluster_t *c = nullptr;
  uint32_t k = 0;
  bool collision = true;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const uint32_t y = round == 0 ? 0 : s.store(t, twin);
    if (round == 1) s.commit();
    EXPECT_NE(y, x);
    bp_index_lock_cycle(s.index, log, twin.bytes, &lock);
    ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_index(s.vd, s.view(), log, nullptr, &twin, t.size(), false,
                                                           &lock, &c, &k, &collision)), "");
    EXPECT_EQ(c == nullptr ? 0 : bp_cluster_get_number(c), y);
    if (round == 0) {
      EXPECT_EQ(k, BP_BLOCKLET_MATCHER_NO_BLOCKLET);
      EXPECT_EQ(s.w.log.count("Request for non-existent cluster 100000. Ignored."), 1u) << s.w.log.text();
      EXPECT_EQ(s.stat(BP_STAT_CLUSTER_HEADER_FAULT_COUNT), 1);
      // No cluster has that number: the entry goes.
      EXPECT_TRUE(bp_cycle_lock_has_stale(&lock, twin.bytes, 100000));
    } else {
      ASSERT_NE(c, nullptr);
      bp_cluster_blocklet_info_t info;  // a faked hash: its bytes would not read back
      bp_cluster_get_blocklet_info(c, k, &info);
      EXPECT_EQ(info.data_length, t.size());
    }
    EXPECT_FALSE(collision);
    EXPECT_EQ(s.stat(BP_STAT_STALE_ENTRIES_FOLLOWED), 0);
    EXPECT_EQ(s.stat(BP_STAT_STALE_ENTRIES_REMOVED), 1);
    if (round == 0) bp_index_unlock_cycle(s.index, log, &lock);
  }
  // The length check: same hash, other length is a collision (no flag in
  // the hash-only form), and nothing matches; the caller's cluster was
  // given back on the way.
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_index(s.vd, s.view(), log, nullptr, &twin, t.size() + 1, false,
                                                         &lock, &c, &k, &collision)), "");
  EXPECT_EQ(k, BP_BLOCKLET_MATCHER_NO_BLOCKLET);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(collision);
  EXPECT_EQ(s.stat(BP_STAT_BLOCKLET_HASH_COLLISION_COUNT), 1);
  bp_index_unlock_cycle(s.index, log, &lock);

  // Stale: the index names x for a hash x never held.
  const std::vector<uint8_t> gone = random_bytes(rng, 100);
  const bp_blocklet_hash_t hg = cluster_test_md5(gone.data(), gone.size());
  s.index_entry(hg, x);
  bp_index_lock_cycle(s.index, log, hg.bytes, &lock);
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_index(s.vd, s.view(), log, nullptr, &hg, 0, false, &lock, &c,
                                                         &k, &collision)), "");
  EXPECT_EQ(k, BP_BLOCKLET_MATCHER_NO_BLOCKLET);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(s.stat(BP_STAT_STALE_ENTRIES_FOLLOWED), 1);
  EXPECT_EQ(s.stat(BP_STAT_STALE_ENTRIES_REMOVED), 2);
  ASSERT_NE(bp_cycle_lock_get_stale(&lock), nullptr);
  EXPECT_TRUE(bp_cycle_lock_has_stale(&lock, hg.bytes, x));
  bp_index_unlock_cycle(s.index, log, &lock);
  bp_index_lock_cycle(s.index, log, hg.bytes, &lock);
  bool found = true;
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_find_hash(s.vd, s.view(), log, x, &hg, &lock, &found)), "");
  EXPECT_FALSE(found);
  bp_index_unlock_cycle(s.index, log, &lock);
}

// One hash in two clusters, the second copy flagged duplicate: each form
// picks the copy its copy mode allows, skipping the excluded cluster.
TEST(BlockletMatcher, CopyModesAndExcludedClusters) {
  matcher_store s;
  std::mt19937_64 rng(11);
  const stored held(s, rng, 1500);
  const std::vector<uint8_t> &d = held.d;
  const bp_blocklet_hash_t &h = held.h;
  const uint32_t x = held.x;
  const uint32_t y = s.store(s.main, d, h, BP_CLUSTER_BLOCKLET_DUPLICATE);
  ASSERT_NE(x, y);
  s.commit();

  enum form { INDEX, EXCLUDING, VIEW_THEN_INDEX, VIEW };
  struct row {
    form f;
    uint32_t skip;
    uint32_t want;  // 0: none
  } rows[] = {
      {INDEX, 0, x}, {VIEW, 0, x}, {EXCLUDING, x, y}, {EXCLUDING, y, 0}, {VIEW_THEN_INDEX, x, y}, {VIEW_THEN_INDEX, y, x},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.f) + " skip " + std::to_string(r.skip));
    bp_cycle_lock_t lock{};
    const matcher_unlock unlock_on_exit{s.index, &lock};
    bp_index_lock_cycle(s.index, nullptr, h.bytes, &lock);
    bp_cluster_t *c = nullptr;
    uint32_t k = 0;
    bool collision = false, found = false;
    std::vector<uint32_t> numbers;
    error_stack_t *e = nullptr;
    switch (r.f) {
      case INDEX:
        e = bp_blocklet_matcher_match_index(s.vd, s.view(), nullptr, nullptr, &h, d.size(), false, &lock, &c, &k,
                                            &collision);
        break;
      case EXCLUDING:
        e = bp_blocklet_matcher_match_index_excluding(s.vd, s.view(), nullptr, nullptr, r.skip, &h, &lock, &c, &k,
                                                      &collision);
        break;
      case VIEW_THEN_INDEX:
        e = bp_blocklet_matcher_match_view_then_index(s.vd, s.view(), nullptr, nullptr, r.skip, &h, &lock, &c, &k,
                                                      &collision);
        break;
      case VIEW:
        e = bp_blocklet_matcher_match_view(s.vd, s.view(), nullptr, nullptr, &numbers, &h, d.size(), false, &found,
                                           &c, &k, &collision);
        EXPECT_EQ(found, r.want != 0);
        EXPECT_EQ(numbers.size(), 2u);
        break;
    }
    ASSERT_EQ(matcher_text(e), "");
    EXPECT_EQ(c == nullptr ? 0u : bp_cluster_get_number(c), r.want);
    EXPECT_EQ(k != BP_BLOCKLET_MATCHER_NO_BLOCKLET, r.want != 0);
    if (r.want != 0) {
      EXPECT_EQ(s.read(c, k), d);
    }
    s.give_back(&c);
    for (uint32_t n : {x, y, y + 1}) {
      bool f = false;
      ASSERT_EQ(matcher_text(bp_blocklet_matcher_find_hash(s.vd, s.view(), nullptr, n, &h, &lock, &f)), "");
      EXPECT_EQ(f, n != y + 1);
    }
    bp_index_unlock_cycle(s.index, nullptr, &lock);
  }
}

// Check blocklet alone, on a cluster outside any cache: hash, prefix,
// length, the damaged flag and the copy modes.
TEST(BlockletMatcher, CheckBlockletTable) {
  cluster_world w;
  bp_cluster_t *c = bp_cluster_init(5, true, w.settings, w.states);
  std::vector<uint8_t> d(700, 0x33);
  d[0] = 1;
  const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
  ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
  bp_blocklet_hash_t prefix_twin = h;
  prefix_twin.bytes[12] ^= 0xFF;
  bp_blocklet_hash_t other = h;
  other.bytes[0] ^= 0xFF;
  enum which { SAME, PREFIX, OTHER };
  const uint32_t D = BP_CLUSTER_BLOCKLET_DAMAGED, U = BP_CLUSTER_BLOCKLET_DUPLICATE, C = BP_CLUSTER_BLOCKLET_COLLISION;
  struct row {
    which hash;
    uint64_t length;
    uint32_t flags, copy;
    bool damaged_ok, matched, collision;
    int64_t faults, collisions;
  } rows[] = {
      {SAME, 0, 0, 0, false, true, false, 0, 0},      {SAME, 700, 0, 0, false, true, false, 0, 0},
      {SAME, 701, 0, 0, false, false, true, 0, 1},    {PREFIX, 700, 0, 0, false, false, false, 1, 0},
      {OTHER, 700, 0, 0, false, false, false, 0, 0},  {SAME, 700, C, 0, false, true, true, 0, 0},
      {SAME, 700, D, 0, false, false, false, 0, 0},   {SAME, 700, D, 0, true, true, false, 0, 0},
      {SAME, 700, U, 0, false, false, false, 0, 0},   {SAME, 700, U, 1, false, true, false, 0, 0},
      {SAME, 700, U, 2, false, true, false, 0, 0},    {SAME, 700, 0, 2, false, false, false, 0, 0},
      {SAME, 700, 0, 1, false, true, false, 0, 0},    {SAME, 700, D | U, 2, true, true, false, 0, 0},
  };
  const uint32_t all = C | D | U;
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(&r - rows));
    bp_cluster_set_blocklet_flags(c, 0, all & ~r.flags, false);
    if (r.flags != 0) bp_cluster_set_blocklet_flags(c, 0, r.flags, true);
    const int64_t f0 = bp_statistics_get(w.statistics, BP_STAT_CLUSTER_HEADER_FAULT_COUNT);
    const int64_t c0 = bp_statistics_get(w.statistics, BP_STAT_BLOCKLET_HASH_COLLISION_COUNT);
    const bp_blocklet_hash_t *q = r.hash == SAME ? &h : r.hash == PREFIX ? &prefix_twin : &other;
    bool collision = !r.collision;
    EXPECT_EQ(bp_blocklet_matcher_check_blocklet(nullptr, w.statistics, c, 0, q, r.length, 16, r.copy, r.damaged_ok,
                                                 &collision), r.matched);
    EXPECT_EQ(collision, r.collision);
    EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_CLUSTER_HEADER_FAULT_COUNT) - f0, r.faults);
    EXPECT_EQ(bp_statistics_get(w.statistics, BP_STAT_BLOCKLET_HASH_COLLISION_COUNT) - c0, r.collisions);
  }
  bp_cluster_destroy(c);
}

// A budget that admits no new cluster leaves every candidate unavailable:
// nothing is found and the finish counts one denied header write per match.
TEST(BlockletMatcher, BudgetRefusingEveryCandidate) {
  matcher_store s;
  std::mt19937_64 rng(3);
  const stored held(s, rng, 900);
  const std::vector<uint8_t> &d = held.d;
  const bp_blocklet_hash_t &h = held.h;
  const uint32_t x = held.x;
  bp_blob_budget_t *budget = bp_blob_budget_create(1 << 20, -1, 0, 1u << BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
  const bp_parsed_blocklet_t p = matcher_parsed(d, h);
  bp_cluster_t *c = nullptr;
  uint32_t k = 0;
  bool found = true, collision = true, unavailable = false;
  std::vector<uint32_t> numbers;
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_view_data(s.vd, s.view(), nullptr, budget, &numbers, &p, false,
                                                             &found, &c, &k, &collision, &unavailable)), "");
  EXPECT_FALSE(found);
  EXPECT_TRUE(unavailable);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(s.stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), 1);

  bp_cycle_lock_t lock{};
  const matcher_unlock unlock_on_exit{s.index, &lock};
  bp_index_lock_cycle(s.index, nullptr, h.bytes, &lock);
  uint32_t state = 9;
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_index_data(s.vd, s.view(), nullptr, budget, &p, false, &lock,
                                                              &state, &c, &k, &collision, &unavailable)), "");
  EXPECT_NE(state, 0u);
  EXPECT_TRUE(unavailable);
  EXPECT_EQ(s.stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), 2);
  // Once the cluster is the BLOB's, its header may be written again.
  bp_blob_budget_add_cluster(budget, x);
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_index_data(s.vd, s.view(), nullptr, budget, &p, false, &lock,
                                                              &state, &c, &k, &collision, &unavailable)), "");
  EXPECT_EQ(state, 0u);
  EXPECT_FALSE(unavailable);
  s.give_back(&c);
  bp_index_unlock_cycle(s.index, nullptr, &lock);
  EXPECT_EQ(s.stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), 2);
  bp_blob_budget_destroy(budget);
}

// In Disk mode the in-memory stage cannot tell; the budgeted stage reads
// buckets while the budget allows it.
TEST(BlockletMatcher, DiskModeAsksTheBudgetForBucketReads) {
  matcher_store s(0);
  std::mt19937_64 rng(5);
  const stored held(s, rng, 1200);
  const std::vector<uint8_t> &d = held.d;
  const bp_blocklet_hash_t &h = held.h;
  const uint32_t x = held.x;
  const bp_parsed_blocklet_t p = matcher_parsed(d, h);
  bp_cycle_lock_t lock{};
  const matcher_unlock unlock_on_exit{s.index, &lock};
  bp_index_lock_cycle(s.index, nullptr, h.bytes, &lock);
  bp_cluster_t *c = nullptr;
  uint32_t k = 0, state = 9;
  bool found = true, collision = true, unavailable = true;
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_index_data(s.vd, s.view(), nullptr, nullptr, &p, false, &lock,
                                                              &state, &c, &k, &collision, &unavailable)), "");
  EXPECT_EQ(state, BP_BLOCKLET_MATCHER_UNKNOWN);
  bp_blob_budget_t *none = bp_blob_budget_create(1 << 20, 0, -1, 1u << BP_BLOB_BUDGET_INDEX_BUCKET_READS);
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_index_data_budgeted(s.vd, s.view(), nullptr, none, &p, false,
                                                                       &lock, &found, &c, &k, &collision,
                                                                       &unavailable)), "");
  EXPECT_FALSE(found);
  EXPECT_TRUE(unavailable);
  EXPECT_EQ(s.stat(BP_STAT_BUDGET_DENIED_INDEX_BUCKET_READ), 1);
  bp_blob_budget_t *one = bp_blob_budget_create(1 << 20, 1, -1, 1u << BP_BLOB_BUDGET_INDEX_BUCKET_READS);
  ASSERT_EQ(matcher_text(bp_blocklet_matcher_match_index_data_budgeted(s.vd, s.view(), nullptr, one, &p, false,
                                                                       &lock, &found, &c, &k, &collision,
                                                                       &unavailable)), "");
  EXPECT_TRUE(found);
  EXPECT_FALSE(unavailable);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(bp_cluster_get_number(c), x);
  EXPECT_FALSE(bp_blob_budget_allowed(one, BP_BLOB_BUDGET_INDEX_BUCKET_READS));  // the read was charged
  s.give_back(&c);
  bp_index_unlock_cycle(s.index, nullptr, &lock);
  EXPECT_EQ(s.stat(BP_STAT_BUDGET_DENIED_INDEX_BUCKET_READ), 1);
  bp_blob_budget_destroy(none);
  bp_blob_budget_destroy(one);
}

// Stored bytes spoilt in the cached body: a blocklet already found damaged
// is refilled from the incoming data and matched; one whose damage shows
// only when data are compared is refilled by the comparison. Incoming
// bytes that do not give their hash refill nothing.
TEST(BlockletMatcher, DamagedBlockletsRepairedFromIncomingData) {
  matcher_store s;
  std::mt19937_64 rng(9);
  for (bool flag_first : {true, false}) {
    SCOPED_TRACE(flag_first ? "flagged damaged" : "found by comparison");
    const stored held(s, rng, 2500);
    const std::vector<uint8_t> &d = held.d;
    const bp_blocklet_hash_t &h = held.h;
    const uint32_t x = held.x;
    bp_cluster_t *c = nullptr;
    ASSERT_EQ(matcher_text(bp_cluster_view_check_out(s.view(), nullptr, x, BP_CLUSTER_CACHE_BODY, &c)), "");
    const int64_t k = bp_cluster_find_blocklet(c, &h);
    ASSERT_GE(k, 0);
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
    ASSERT_EQ(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED, 0u);
    bp_cluster_body_get_buffer(bp_cluster_get_body(c))[info.offset + 4 + 100] ^= 0xFF;
    if (flag_first) {
      std::vector<uint8_t> buffer(d.size());
      error_stack_t *e = bp_cluster_verify_blocklet(c, nullptr, nullptr, static_cast<uint32_t>(k), buffer.data(),
                                                    buffer.size(), nullptr);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
      es_free(e);
      bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
      ASSERT_NE(info.flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
    }
    s.give_back(&c);
    // Bytes that only claim the hash refill nothing; compared, they are a
    // collision on the stored blocklet.
    std::vector<uint8_t> crafted = d;
    crafted[7] ^= 0x11;
    const answer refused = match(s, matcher_parsed(crafted, h), !flag_first, false);
    EXPECT_FALSE(refused.found);
    EXPECT_EQ(refused.collision, !flag_first);
    const bp_parsed_blocklet_t p = matcher_parsed(d, h);
    const answer a = match(s, p, !flag_first, false);
    EXPECT_TRUE(a.found);
    EXPECT_EQ(a.cluster, x);
    EXPECT_EQ(a.data, d);
    EXPECT_EQ(a.collision, !flag_first);
  }
  EXPECT_EQ(s.stat(BP_STAT_BLOCKLET_HASH_COLLISION_COUNT), 1);
}

TEST(BlockletMatcherDeath, ProgramFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cluster_world w;
  std::vector<uint8_t> d(100, 1);
  const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
  bp_parsed_blocklet_t p = matcher_parsed(d, h);
  bp_cycle_lock_t unlocked{};
  bp_blocklet_matcher_t m;
  EXPECT_DEATH(bp_blocklet_matcher_init(&m, nullptr, nullptr, nullptr, &unlocked, nullptr, &h, 0),
               "Cycle lock object must be NULL or locked.");
  bp_cluster_t *c = nullptr;
  uint32_t k = 0, state = 0;
  bool b1 = false, b2 = false;
  EXPECT_DEATH(bp_blocklet_matcher_match_index_data(nullptr, nullptr, nullptr, nullptr, &p, false, &unlocked, &state,
                                                    &c, &k, &b1, &b2),
               "Cycle lock object must be locked.");
  bp_parsed_blocklet_t compressed = p;
  compressed.flags |= BP_PARSED_BLOCKLET_COMPRESSED;
  EXPECT_DEATH(bp_blocklet_matcher_compare_parsed(nullptr, nullptr, nullptr, nullptr, &k, &compressed, true, &b1,
                                                  &b2),
               "Checking compressed blocklet data is not currently supported.");
  bp_parsed_blocklet_t empty = p;
  empty.data = nullptr;
  EXPECT_DEATH(bp_blocklet_matcher_compare_parsed(nullptr, nullptr, nullptr, nullptr, &k, &empty, false, &b1, &b2),
               "Parsed blocklet contains no blocklet data.");
  EXPECT_DEATH(bp_blocklet_matcher_repair_blocklet(nullptr, nullptr, &k, &empty), "Parsed blocklet has no data.");
  bp_cluster_t *cl = bp_cluster_init(5, true, w.settings, w.states);
  ASSERT_TRUE(bp_cluster_add_blocklet(cl, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
  EXPECT_DEATH(bp_blocklet_matcher_check_blocklet(nullptr, w.statistics, cl, 0, &h, 0, 16, 3, false, &b1),
               "Unknown match blocklet copy flag.");
  bp_cluster_destroy(cl);
  bp_blocklet_matcher_init(&m, nullptr, nullptr, nullptr, nullptr, nullptr, &h, 0);
  m.magic2 = 0;
  EXPECT_DEATH(bp_blocklet_matcher_check(&m), "Mag2.");
  m.magic1 = 0;
  EXPECT_DEATH(bp_blocklet_matcher_check(&m), "Mag1.");
  EXPECT_DEATH(bp_blocklet_matcher_check(nullptr), "Blocklet match is NULL.");
}

}  // namespace
