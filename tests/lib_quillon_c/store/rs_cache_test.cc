// Key cache under LRU, LFU and None against a std::list plus unordered_map
// model of the aging rules: after every operation the order from both ends,
// the items, the count and the capacity must match.
#include "lib_quillon_c/store/rs_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

struct item_t {
  uint64_t key;  // the item carries its key so walks can name entries
  uint64_t value;
};

// The aging rules, written over a std::list (front = head).
struct model_t {
  uint32_t aging;
  std::list<uint64_t> order;
  // The iterator at stays valid while other keys are moved or erased, because list splice and
  // erase leave the remaining nodes in place. That lets age and the removal step reach a key's
  // node without searching the list.
  struct entry {
    uint64_t value;
    uint64_t count;
    std::list<uint64_t>::iterator at;
  };
  std::unordered_map<uint64_t, entry> map;

  // The key must already be in the map, since map[key] would otherwise create an entry whose
  // iterator points nowhere. Under CACHE_AGING_NONE neither branch runs, so the order stays that
  // of insertion.
  void age(uint64_t key) {
    entry &e = map[key];
    if (aging == CACHE_AGING_LRU) {
      order.splice(order.begin(), order, e.at);
    } else if (aging == CACHE_AGING_LFU) {
      ++e.count;
      // With counts 3, 1, 1 and the last raised to 2, p steps back over one lower count and stops
      // behind the 3, so the splice gives 3, 2, 1. An equal count also stops the walk, so ties
      // keep the earlier arrival in front.
      auto p = e.at;
      // Walk towards the front past every lower count; stand behind the first
      // entry that is at least as high.
      while (p != order.begin() && map[*std::prev(p)].count < e.count) --p;
      if (p != e.at) order.splice(p, order, e.at);
    }
  }
  // A new key joins at the tail with count 0 and is then aged, so insertion itself counts as one
  // use. Inserting a present key replaces its value and ages it in the same way.
  void insert(uint64_t key, uint64_t value) {
    if (map.count(key) == 0) {
      order.push_back(key);
      map[key] = {value, 0, std::prev(order.end())};
    }
    map[key].value = value;
    age(key);
  }
};

std::vector<uint64_t> walk(cache_t *c, uint32_t direction) {
  std::vector<uint64_t> keys;
  cache_iterator_t it;
  rs_cache_iterator_initialise(&it, c, direction);
  while (void *item = rs_cache_iterator_next(&it)) keys.push_back(static_cast<item_t *>(item)->key);
  rs_cache_iterator_finalise(&it);
  return keys;
}

// The items are read with peek because a lookup would age them and disturb the order under test. A
// failed ASSERT here leaves only this helper, so the caller has to check for a fatal failure
// itself.
void expect_same(cache_t *c, const model_t &m, uint64_t capacity) {
  std::vector<uint64_t> front(m.order.begin(), m.order.end());
  ASSERT_EQ(walk(c, CACHE_ITERATE_HEAD), front);
  std::vector<uint64_t> back(m.order.rbegin(), m.order.rend());
  ASSERT_EQ(walk(c, CACHE_ITERATE_TAIL), back);
  ASSERT_EQ(rs_cache_count(c), m.map.size());
  ASSERT_EQ(rs_cache_capacity(c), capacity);
  for (const auto &[k, e] : m.map) {
    auto *item = static_cast<item_t *>(rs_cache_peek(c, &k));
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->value, e.value);
  }
}

class RsCacheAging : public testing::TestWithParam<uint32_t> {};

TEST_P(RsCacheAging, RandomOperationsMatchModel) {
  std::mt19937_64 rng(26 + GetParam());
  const uint64_t initial = 8;
  cache_t *c = rs_cache_create(initial, 8, sizeof(item_t), GetParam());
  model_t m{GetParam(), {}, {}};
  // The expected capacity goes up by the initial size when a new key meets a full cache, so the
  // ninth key takes it from 8 to 16. Removals never lower it.
  uint64_t capacity = initial;
  for (int step = 0; step < 3000; ++step) {
    // Keys spread over the hash table's leading bytes.
    const uint64_t key = (rng() % 40 + 1) * 0x9E3779B97F4A7C15ull;
    const item_t item = {key, rng()};
    switch (rng() % 7) {
      case 0:
        rs_cache_insert(c, &key, &item);
        // This must run before m.insert, because the test needs to know whether the key was new
        // and the cache full beforehand.
        if (m.map.count(key) == 0 && m.map.size() == capacity) capacity += initial;
        m.insert(key, item.value);
        break;
      case 1: {
        // A key that is already present can be refreshed even in a full cache, as it takes no new
        // slot.
        const bool room = m.map.count(key) == 1 || m.map.size() < capacity;
        ASSERT_EQ(rs_cache_insert_if_room(c, &key, &item), room ? 1 : 0);
        if (room) m.insert(key, item.value);
        break;
      }
      case 2:
      case 3: {
        auto *got = static_cast<item_t *>(rs_cache_lookup(c, &key));
        ASSERT_EQ(got != nullptr, m.map.count(key) == 1);
        if (got != nullptr) {
          EXPECT_EQ(got->value, m.map[key].value);
          m.age(key);
        }
        break;
      }
      case 4: {
        // Removing an absent key asserts, which MisuseAsserts covers, so the random run skips it.
        if (m.map.count(key) == 0) break;
        auto *got = static_cast<item_t *>(rs_cache_remove(c, &key));
        EXPECT_EQ(got->value, m.map[key].value);  // readable until the next insertion
        // The list node goes first, because the iterator to it is stored in the map entry erased
        // next.
        m.order.erase(m.map[key].at);
        m.map.erase(key);
        break;
      }
      case 5: {
        // With age set, fetching the tail counts as a use: under LRU the tail moves to the front,
        // under LFU its count rises by one.
        const bool age = rng() % 2;
        auto *got = static_cast<item_t *>(rs_cache_tail(c, age));
        ASSERT_EQ(got == nullptr, m.order.empty());
        if (got != nullptr) {
          EXPECT_EQ(got->key, m.order.back());
          if (age) m.age(got->key);
        }
        break;
      }
      // A peek must leave the order alone; the model is not aged here, so expect_same would show
      // any movement.
      case 6:
        EXPECT_EQ(rs_cache_peek(c, &key) != nullptr, m.map.count(key) == 1);
        break;
    }
    expect_same(c, m, capacity);
    // Breaking out instead of returning still lets the cache be destroyed below.
    if (HasFatalFailure()) break;
  }
  EXPECT_GE(rs_cache_memory_size(c), capacity * sizeof(item_t));
  rs_cache_destroy(c);
}

INSTANTIATE_TEST_SUITE_P(Rules, RsCacheAging,
                         testing::Values(CACHE_AGING_LRU, CACHE_AGING_LFU, CACHE_AGING_NONE),
                         [](const testing::TestParamInfo<uint32_t> &i) {
                           return std::string(rs_cache_aging_name(i.param));
                         });

// The capacity starts at 2, so a longer key list also exercises growth. The caller owns the cache
// and must destroy it.
cache_t *filled(uint32_t aging, std::initializer_list<uint64_t> keys) {
  cache_t *c = rs_cache_create(2, 8, sizeof(item_t), aging);
  for (uint64_t k : keys) {
    const item_t item = {k, 0};
    rs_cache_insert(c, &k, &item);
  }
  return c;
}

void look(cache_t *c, uint64_t key, int times) {
  for (int i = 0; i < times; ++i) rs_cache_lookup(c, &key);
}

TEST(RsCache, EdgeCases) {
  // Order from the front after inserting 1, 2, 3 and looking up 1.
  const struct {
    uint32_t aging;
    std::vector<uint64_t> front;
  } orders[] = {
      {CACHE_AGING_LRU, {1, 3, 2}},
      {CACHE_AGING_NONE, {1, 2, 3}},
  };
  for (const auto &o : orders) {
    // Under LRU the three insertions give 3, 2, 1 from the front, and looking up 1 moves it ahead
    // of 3. Under None the lookup changes nothing.
    cache_t *c = filled(o.aging, {1, 2, 3});
    look(c, 1, 1);
    EXPECT_EQ(walk(c, CACHE_ITERATE_HEAD), o.front) << rs_cache_aging_name(o.aging);
    rs_cache_destroy(c);
  }

  // LFU: counts 5, 3, 1, 1 from the front (keys 1, 2, 3, 4); looking up the
  // last gives 5, 3, 2, 1 (1, 2, 4, 3); again, 5, 3, 3, 1 in the same order.
  cache_t *c = filled(CACHE_AGING_LFU, {1, 2, 3, 4});
  // Insertion already gave each key a count of 1, so four lookups bring key 1 to 5 and two bring
  // key 2 to 3.
  look(c, 1, 4);
  look(c, 2, 2);
  EXPECT_EQ(walk(c, CACHE_ITERATE_HEAD), (std::vector<uint64_t>{1, 2, 3, 4}));
  look(c, 4, 1);
  EXPECT_EQ(walk(c, CACHE_ITERATE_HEAD), (std::vector<uint64_t>{1, 2, 4, 3}));
  look(c, 4, 1);
  EXPECT_EQ(walk(c, CACHE_ITERATE_HEAD), (std::vector<uint64_t>{1, 2, 4, 3}));
  look(c, 4, 1);  // count 4 passes key 2's 3
  EXPECT_EQ(walk(c, CACHE_ITERATE_HEAD), (std::vector<uint64_t>{1, 4, 2, 3}));
  rs_cache_destroy(c);

  // Room: a cache for 2 grows to 4 on insert and refuses with insert_if_room.
  c = filled(CACHE_AGING_LRU, {1, 2});
  const uint64_t three = 3;
  const item_t item = {3, 0};
  EXPECT_EQ(rs_cache_insert_if_room(c, &three, &item), 0);
  EXPECT_EQ(rs_cache_capacity(c), 2u);
  rs_cache_insert(c, &three, &item);
  EXPECT_EQ(rs_cache_capacity(c), 4u);
  EXPECT_EQ(rs_cache_count(c), 3u);

  // Removing every item a head iterator returns empties the cache.
  cache_iterator_t *it = rs_cache_iterator_create(c, CACHE_ITERATE_HEAD);
  int seen = 0;
  // Only the item just returned is removed, and the walk must still reach the others; a count of 3
  // shows that none was skipped.
  while (auto *i = static_cast<item_t *>(rs_cache_iterator_next(it))) {
    rs_cache_remove(c, &i->key);
    ++seen;
  }
  rs_cache_iterator_destroy(it);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(rs_cache_count(c), 0u);
  EXPECT_EQ(rs_cache_tail(c, true), nullptr);
  rs_cache_destroy(c);

  EXPECT_STREQ(rs_cache_aging_name(CACHE_AGING_LRU), "LRU");
  EXPECT_STREQ(rs_cache_aging_name(CACHE_AGING_LFU), "LFU");
  EXPECT_STREQ(rs_cache_aging_name(CACHE_AGING_NONE), "None");
}

TEST(RsCache, MisuseAsserts) {
  core_capture capture;
  cache_t *c = filled(CACHE_AGING_LRU, {1});
  cache_iterator_t it;
  const uint64_t absent = 99;
  const struct {
    std::function<void()> call;
    const char *text;
  } cases[] = {
      {[&] { rs_cache_create(0, 8, 8, CACHE_AGING_LRU); }, "Attempt to create 0 size cache!"},
      {[&] { rs_cache_create(1, 8, 8, 3); }, "Unknown cache aging algorithm."},
      {[&] { rs_cache_aging_name(3); }, "Unknown cache enumeration!"},
      {[&] { rs_cache_remove(c, &absent); }, "Attempt to remove non-existent key."},
      {[&] { rs_cache_count(nullptr); }, "Cache is NULL."},
      {[&] {
         // The last case relies on this one having run first, since it calls next on the iterator
         // finalised here.
         rs_cache_iterator_initialise(&it, c, 2);
         rs_cache_iterator_finalise(&it);
       },
       "Unknown iteration type."},
      {[&] { rs_cache_iterator_next(&it); }, "Cache Iterator MAG1."},
  };
  for (const auto &k : cases) {
    // Clearing first keeps an assertion from an earlier case from satisfying this one.
    capture.clear();
    k.call();
    EXPECT_TRUE(capture.asserted(k.text)) << k.text;
  }
  rs_cache_destroy(c);
}

}  // namespace
