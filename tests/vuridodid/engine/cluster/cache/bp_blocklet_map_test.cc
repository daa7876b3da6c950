// The blocklet map against a std::set of (prefix, cluster) pairs as the
// model: random puts and removes over few distinct homes (so runs collide,
// wrap past the last slot and shift back), lookups agreeing with the
// model's clusters per prefix, in probe order and each once; the sizing
// rule; resizing keeping every pair.
#include "vuridodid/lib/engine/cluster/cache/bp_blocklet_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

bp_blocklet_map_t *make(uint64_t n) {
  bp_blocklet_map_t *m = nullptr;
  EXPECT_EQ(bp_blocklet_map_create(n, nullptr, &m), nullptr);
  return m;
}

std::vector<uint32_t> sorted_lookup(const bp_blocklet_map_t *m, uint64_t prefix) {
  std::vector<uint32_t> v;
  const uint32_t found = bp_blocklet_map_lookup(m, prefix, &v);
  EXPECT_EQ(found, v.size());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BpBlockletMap, SizingRule) {
  struct size_case {
    uint64_t n, slots;
  } cases[] = {{0, 1}, {1, 2}, {3, 4}, {4, 6}, {6, 8}, {75, 100}, {76, 102}};
  for (const size_case &c : cases) {
    bp_blocklet_map_t *m = make(c.n);
    EXPECT_EQ(bp_blocklet_map_get_slots(m), c.slots) << c.n;
    EXPECT_EQ(bp_blocklet_map_memory(m), bp_blocklet_map_memory_for(c.n));
    EXPECT_EQ(bp_blocklet_map_memory_for(c.n) - bp_blocklet_map_memory_for(0), (c.slots + 1) / 2 * 24 - 24);
    bp_blocklet_map_destroy(m);
  }
}

TEST(BpBlockletMap, PairsAreHeldOnce) {
  bp_blocklet_map_t *m = make(8);
  EXPECT_EQ(bp_blocklet_map_put(m, 5, 1), 0u);
  EXPECT_EQ(bp_blocklet_map_put(m, 5, 1), 1u);  // the identical pair, met and kept once
  EXPECT_EQ(bp_blocklet_map_put(m, 5, 2), 1u);
  EXPECT_EQ(bp_blocklet_map_get_count(m), 2u);
  std::vector<uint32_t> v;
  EXPECT_EQ(bp_blocklet_map_lookup(m, 5, &v), 2u);
  EXPECT_EQ(v, (std::vector<uint32_t>{1, 2}));  // probe order
  EXPECT_EQ(bp_blocklet_map_find_first(m, 5), 1u);
  EXPECT_EQ(bp_blocklet_map_find_first(m, 6), 0u);
  EXPECT_FALSE(bp_blocklet_map_remove(m, 5, 3));
  EXPECT_FALSE(bp_blocklet_map_remove(m, 7, 1));
  EXPECT_EQ(bp_blocklet_map_get_count(m), 2u);
  bp_blocklet_map_destroy(m);
}

TEST(BpBlockletMap, RemovalShiftsDisplacedEntriesBack) {
  // Every prefix with low 32 bits 0 has home slot 0; slot 0 is also where
  // a run that wraps from the last slot ends up.
  bp_blocklet_map_t *m = make(6);  // 8 slots
  const uint64_t last_home = 0xFFFFFFFFull;  // home slot 7
  bp_blocklet_map_add(m, last_home, 1);
  bp_blocklet_map_add(m, last_home | (1ull << 32), 2);  // wraps to slot 0
  bp_blocklet_map_add(m, 1ull << 40, 3);                // home 0, displaced to 1
  EXPECT_TRUE(bp_blocklet_map_remove(m, last_home, 1));
  EXPECT_EQ(sorted_lookup(m, last_home | (1ull << 32)), (std::vector<uint32_t>{2}));
  EXPECT_EQ(sorted_lookup(m, 1ull << 40), (std::vector<uint32_t>{3}));
  uint64_t position = 0, prefix = 0;
  uint32_t cluster = 0;
  std::set<uint32_t> seen;
  while (bp_blocklet_map_next(m, &position, &prefix, &cluster)) seen.insert(cluster);
  EXPECT_EQ(seen, (std::set<uint32_t>{2, 3}));
  EXPECT_EQ(position, bp_blocklet_map_get_slots(m));
  bp_blocklet_map_destroy(m);
}

TEST(BpBlockletMap, AgreesWithASetModel) {
  std::mt19937_64 rng(61);
  const uint64_t n = 300;
  bp_blocklet_map_t *m = make(n);
  std::set<std::pair<uint64_t, uint32_t>> model;
  // Few homes and a few prefixes per home, so runs are long and collide.
  auto prefix_of = [&](uint64_t r) { return ((r % 7) << 32) | ((r % 40) * 0x0F0F0F0Full & 0xFFFFFFFFull); };
  for (int step = 0; step < 40000; step++) {
    uint64_t p = prefix_of(rng());
    uint32_t c = 1 + static_cast<uint32_t>(rng() % 6);
    if (rng() % 2 == 0 && model.size() < n) {
      bp_blocklet_map_add(m, p, c);
      model.insert({p, c});
    } else {
      EXPECT_EQ(bp_blocklet_map_remove(m, p, c), model.erase({p, c}) == 1);
    }
    ASSERT_EQ(bp_blocklet_map_get_count(m), model.size());
    if (step % 97 == 0) {
      for (uint64_t r = 0; r < 280; r++) {
        uint64_t q = prefix_of(r);
        std::vector<uint32_t> want;
        for (auto it = model.lower_bound({q, 0}); it != model.end() && it->first == q; ++it) want.push_back(it->second);
        ASSERT_EQ(sorted_lookup(m, q), want) << "step " << step;
      }
    }
  }
  // Resizing keeps every pair; the same slot count keeps the storage.
  const uint64_t memory = bp_blocklet_map_memory(m);
  ASSERT_EQ(bp_blocklet_map_resize(m, n, nullptr), nullptr);
  EXPECT_EQ(bp_blocklet_map_memory(m), memory);
  for (uint64_t target : {uint64_t{2 * n}, uint64_t{model.size()}}) {
    ASSERT_EQ(bp_blocklet_map_resize(m, target, nullptr), nullptr);
    EXPECT_EQ(bp_blocklet_map_get_slots(m), bp_blocklet_map_slots_for(target));
    std::set<std::pair<uint64_t, uint32_t>> have;
    uint64_t position = 0, prefix = 0;
    uint32_t cluster = 0;
    while (bp_blocklet_map_next(m, &position, &prefix, &cluster)) have.insert({prefix, cluster});
    EXPECT_EQ(have, model);
  }
  bp_blocklet_map_destroy(m);
}

TEST(BpBlockletMap, MisuseIsAnAssertion) {
  bp_blocklet_map_t *m = make(0);
  bp_blocklet_map_add(m, 1, 1);
  auto text = [](std::function<void()> f) {
    std::string t = files_assertion_text(f);
    return t.substr(0, t.find('\n'));
  };
  EXPECT_EQ(text([&] { bp_blocklet_map_add(m, 2, 2); }), "Blocklet map hash table is full.");
  EXPECT_EQ(text([&] { bp_blocklet_map_add(m, 2, 0); }), "Invalid cluster number.");
  EXPECT_EQ(text([&] { bp_blocklet_map_put(m, 2, 0); }), "Must not put the \"empty slot\" value.");
  uint64_t position = 2, prefix;
  uint32_t cluster;
  EXPECT_EQ(text([&] { bp_blocklet_map_next(m, &position, &prefix, &cluster); }), "Iterator advanced past end.");
  EXPECT_EQ(bp_blocklet_map_get_count(m), 1u);
  bp_blocklet_map_destroy(m);
}

}  // namespace
