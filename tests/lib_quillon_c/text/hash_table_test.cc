// hash_table: home slots and capacities from the table's definition, and a
// long randomized comparison with std::unordered_map that also checks the
// probing invariant and the exact capacity after every operation.
#include "lib_quillon_c/text/hash_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

// Eight raw bytes, compared and hashed as a whole, so the reference map tells apart keys that
// share their first four bytes.
struct Key {
  unsigned char b[8];
  bool operator==(const Key &o) const { return memcmp(b, o.b, 8) == 0; }
};
struct KeyHash {
  size_t operator()(const Key &k) const {
    uint64_t v;
    memcpy(&v, k.b, 8);
    return std::hash<uint64_t>()(v);
  }
};

// The head goes into the first four bytes, most significant first, and the tail into the other
// four. hash_table_home_slot takes no key length and is also given four-byte keys, so keys with
// equal heads share a home slot and must collide.
Key key_of(uint32_t head, uint32_t tail) {
  Key k;
  k.b[0] = head >> 24, k.b[1] = head >> 16, k.b[2] = head >> 8, k.b[3] = head;
  memcpy(k.b + 4, &tail, 4);
  return k;
}

// The expected capacity is n / 0.75 rounded up, with one more slot if that would equal n. For 5
// entries it is 7 and for 32 it is 43; for 0 the second rule gives 1, so a table has at least one
// slot.
uint64_t capacity_for(uint64_t n) {
  uint64_t c = (uint64_t)std::ceil(double(n) / 0.75);
  return c == n ? n + 1 : c;
}

// Every entry is reached from its home slot through occupied slots only.
void check_invariant(const hash_table_t *t) {
  // A count below the limit and a limit no larger than the capacity leave at least one slot empty.
  // A probe for an absent key needs that empty slot to stop.
  ASSERT_LT(t->count, t->limit);
  ASSERT_LE(t->limit, t->capacity);
  std::vector<bool> occ(t->capacity);
  uint64_t pos = 0, n = 0;
  std::vector<const unsigned char *> at(t->capacity);
  // The iterator leaves pos one past the slot it returned, hence the pos - 1 below.
  while (void *k = hash_table_iter_next(t, &pos, nullptr)) {
    occ[pos - 1] = true;
    at[pos - 1] = (const unsigned char *)k;
    n++;
  }
  ASSERT_EQ(n, t->count);
  for (uint64_t s = 0; s < t->capacity; s++) {
    if (!occ[s]) continue;
    uint64_t h = hash_table_home_slot(at[s], t->capacity);
    // The walk wraps at the end of the table: with 43 slots, an entry in slot 1 whose home is 42
    // requires slots 42 and 0 to be occupied. A gap on the way would make a lookup stop too early
    // and miss the entry.
    for (uint64_t i = h; i != s; i = (i + 1) % t->capacity) ASSERT_TRUE(occ[i]) << s;
  }
}

}  // namespace

TEST(HashTable, HomeSlots) {
  const unsigned char abcd[4] = {0x61, 0x62, 0x63, 0x64};
  const unsigned char zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(hash_table_home_slot(abcd, 43), 31u);
  EXPECT_EQ(hash_table_home_slot(abcd, 1024), 747u);
  EXPECT_EQ(hash_table_home_slot(zero, 43), 14u);
}

TEST(HashTable, CreationCapacities) {
  struct {
    // The limit is capacity * 3 / 4 + 1 in integer arithmetic: 43 * 3 / 4 is 32, which gives 33.
    // The table grows when its count reaches the limit, so a table made for 32 entries holds 32
    // without growing.
    uint64_t n, capacity, limit;
  } rows[] = {{0, 1, 1}, {1, 2, 2}, {4, 6, 5}, {32, 43, 33}, {100, 134, 101}};
  for (auto r : rows) {
    hash_table_t *t = hash_table_new(r.n, 4, 4);
    EXPECT_EQ(t->capacity, r.capacity) << r.n;
    EXPECT_EQ(t->limit, r.limit) << r.n;
    // Exactly n entries before the first growth.
    for (uint32_t i = 0; i < r.n; i++) {
      // Multiplying by an odd constant modulo 2^32 maps different i to different heads, so each
      // insertion adds a new entry.
      Key k = key_of(i * 2654435761u, 0);
      hash_table_insert(t, k.b, &i);
    }
    EXPECT_EQ(t->capacity, r.capacity) << r.n;
    // One more new key brings the count to the limit and doubles the capacity. For n = 4 the fifth
    // entry turns 6 slots into 12, and the limit becomes 12 * 3 / 4 + 1 = 10.
    Key k = key_of(0xFFFFFFFFu, 0);
    uint32_t v = 0;
    hash_table_insert(t, k.b, &v);
    EXPECT_EQ(t->capacity, r.capacity * 2) << r.n;
    EXPECT_EQ(t->limit, r.capacity * 2 * 3 / 4 + 1) << r.n;
    hash_table_free(t);
  }
}

TEST(HashTable, SharedPrefixAndSets) {
  // A value size of zero makes the table a set, and callers then pass null for the value.
  hash_table_t *t = hash_table_new(4, 8, 0);
  // Both keys have the head 7 and so the same home slot; the last four bytes must tell them apart.
  Key a = key_of(7, 1), b = key_of(7, 2);
  // The two insert functions report in opposite senses: hash_table_insert returns true if the key
  // was already there, hash_table_insert_if_absent returns true if it added the key.
  EXPECT_FALSE(hash_table_insert(t, a.b, nullptr));
  EXPECT_TRUE(hash_table_insert_if_absent(t, b.b, nullptr));
  EXPECT_FALSE(hash_table_insert_if_absent(t, b.b, nullptr));
  unsigned char *pa = (unsigned char *)hash_table_find(t, a.b);
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(memcmp(pa - 8, a.b, 8), 0);  // just past the stored key
  uint64_t pos;
  hash_table_iter_init(t, &pos);
  // A non-null start value shows that the iterator itself writes null for a table without values.
  void *value = (void *)1;
  EXPECT_NE(hash_table_iter_next(t, &pos, &value), nullptr);
  EXPECT_EQ(value, nullptr);
  hash_table_free(t);

  // A table made for zero entries still has one slot, so finding and deleting in it must end
  // normally.
  t = hash_table_new(0, 4, 4);
  EXPECT_EQ(hash_table_find(t, "abcd"), nullptr);
  EXPECT_FALSE(hash_table_delete(t, "abcd"));
  hash_table_free(t);
}

TEST(HashTable, InsertNoGrowIsBounded) {
  // For ten entries the capacity is 14 and the limit 14 * 3 / 4 + 1 = 11. Ten entries fit, and an
  // eleventh would reach the limit, so it is refused.
  hash_table_t *t = hash_table_new(10, 4, 4);
  bool existed = true;
  for (uint32_t i = 0; i < 10; i++) {
    Key k = key_of(i * 7919u, 0);
    EXPECT_TRUE(hash_table_insert_no_grow(t, k.b, &i, &existed));
    EXPECT_FALSE(existed);
  }
  Key extra = key_of(123456789u, 0);
  uint32_t v = 5;
  EXPECT_FALSE(hash_table_insert_no_grow(t, extra.b, &v, &existed));
  EXPECT_EQ(hash_table_count(t), 10u);
  EXPECT_EQ(hash_table_find(t, extra.b), nullptr);
  // This is the key inserted for i = 0. Overwriting needs no new slot, so it succeeds even when a
  // new key is refused.
  Key first = key_of(0, 0);
  EXPECT_TRUE(hash_table_insert_no_grow(t, first.b, &v, &existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(*(uint32_t *)hash_table_find(t, first.b), 5u);
  check_invariant(t);
  hash_table_free(t);
}

TEST(HashTable, DeleteAcrossTheWrap) {
  // Keys whose home is the last slot of a 43-slot table wrap into slot 0.
  hash_table_t *t = hash_table_new(32, 4, 4);
  std::vector<uint32_t> last, first;
  // Searches upwards for three keys whose home is slot 42 and two whose home is slot 0. The 43
  // must match the capacity that hash_table_new(32, 4, 4) gives.
  for (uint32_t k = 0; last.size() < 3 || first.size() < 2; k++) {
    unsigned char b[4] = {uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
    uint64_t h = hash_table_home_slot(b, 43);
    if (h == 42 && last.size() < 3) last.push_back(k);
    if (h == 0 && first.size() < 2) first.push_back(k);
  }
  // Mixing the two homes makes one run through slots 42, 0, 1, 2 and 3, in which keys of both
  // homes are displaced.
  std::vector<uint32_t> all = {last[0], last[1], first[0], last[2], first[1]};
  for (uint32_t k : all) {
    unsigned char b[4] = {uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
    hash_table_insert(t, b, &k);
  }
  std::set<uint32_t> gone;
  // Each deletion opens a gap inside the run, and the table has to close it without moving an
  // entry ahead of its home slot. So the invariant and the lookup of each key, deleted or not, are
  // checked after every step.
  for (uint32_t del : all) {
    unsigned char b[4] = {uint8_t(del >> 24), uint8_t(del >> 16), uint8_t(del >> 8), uint8_t(del)};
    EXPECT_TRUE(hash_table_delete(t, b));
    gone.insert(del);
    check_invariant(t);
    for (uint32_t k : all) {
      unsigned char c[4] = {uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
      void *p = hash_table_find(t, c);
      if (gone.count(k)) {
        EXPECT_EQ(p, nullptr);
      } else {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*(uint32_t *)p, k);
      }
    }
  }
  EXPECT_EQ(hash_table_count(t), 0u);
  hash_table_free(t);
}

TEST(HashTable, IterDeleteEmptiesAndToArray) {
  hash_table_t *t = hash_table_new(0, 8, 8);
  std::mt19937 rng(7);
  for (int i = 0; i < 500; i++) {
    // With 64 heads there are at most 64 different home slots for up to 500 keys.
    Key k = key_of(rng() % 64, rng());  // many shared prefixes: long runs
    uint64_t v = i;
    hash_table_insert(t, k.b, &v);
  }
  array_t *keys = hash_table_to_array(t);
  EXPECT_EQ(array_count(keys), hash_table_count(t));
  // Starting at position 0 walks the table from its first slot, and the array must list the keys
  // in that same order.
  uint64_t pos = 0, idx = 0;
  while (void *k = hash_table_iter_next(t, &pos, nullptr))  // slot order
    EXPECT_EQ(memcmp(k, array_get(keys, idx++), 8), 0);
  array_free(keys);

  hash_table_iter_init(t, &pos);
  while (void *k = hash_table_iter_next(t, &pos, nullptr)) {
    // The key is copied first, since k points into the table and the deletion may overwrite that
    // slot.
    Key copy;
    memcpy(copy.b, k, 8);
    // Passing pos lets the deletion correct the iteration when it moves another entry into the
    // freed slot. Without that the loop could skip entries and the count would not reach zero.
    EXPECT_TRUE(hash_table_iter_delete(t, copy.b, &pos));
  }
  EXPECT_EQ(hash_table_count(t), 0u);
  keys = hash_table_to_array(t);
  EXPECT_EQ(array_count(keys), 0u);
  array_free(keys);
  hash_table_free(t);
}

TEST(HashTable, MisuseIsReported) {
  EXPECT_NE(files_assertion_text([] { hash_table_free(hash_table_new(1, 3, 0)); })
                .find("Key size too small."),
            std::string::npos);
  hash_table_t *t = hash_table_new(1, 4, 0);
  EXPECT_NE(files_assertion_text([&] { hash_table_assign(t, t); })
                .find("Source and destination must be different."),
            std::string::npos);
  hash_table_free(t);
}

TEST(HashTable, RandomizedAgainstUnorderedMap) {
  std::mt19937_64 rng(99);
  hash_table_t *t = hash_table_new(5, 8, 8);
  std::unordered_map<Key, uint64_t, KeyHash> ref;
  // The test keeps its own model of the capacity and updates it by the table's rules, so a growth
  // at the wrong moment shows at once.
  uint64_t capacity = capacity_for(5);
  auto limit = [&] { return (capacity * 3) / 4 + 1; };
  auto grow = [&] {
    // Runs after the new key is in ref, so the size compared already includes it. From capacity 7
    // the limit is 6, and the sixth entry doubles the capacity to 14.
    if (ref.size() >= limit()) capacity *= 2;
  };
  for (int step = 0; step < 300000; step++) {
    // Keys from a small universe with frequently shared 4-byte prefixes.
    Key k = key_of(uint32_t(rng() % 3000), uint32_t(rng() % 3));
    uint64_t v = rng();
    int op = int(rng() % 100);
    if (op < 35) {
      bool present = ref.count(k) != 0;
      EXPECT_EQ(hash_table_insert(t, k.b, &v), present);
      ref[k] = v;
      // Overwriting an existing key leaves the count alone and must not cause growth.
      if (!present) grow();
    } else if (op < 45) {
      bool present = ref.count(k) != 0;
      EXPECT_EQ(hash_table_insert_if_absent(t, k.b, &v), !present);
      if (!present) {
        ref[k] = v;
        grow();
      }
    } else if (op < 50) {
      bool present = ref.count(k) != 0, existed = false;
      // There is room if the count after the insertion would still be below the limit. This
      // operation leaves the modelled capacity as it is, and so does deletion.
      bool room = ref.size() + 1 < limit();
      EXPECT_EQ(hash_table_insert_no_grow(t, k.b, &v, &existed), present || room);
      EXPECT_EQ(existed, present);
      if (present || room) ref[k] = v;
    } else if (op < 75) {
      EXPECT_EQ(hash_table_delete(t, k.b), ref.erase(k) == 1);
    } else if (op < 99) {
      void *p = hash_table_find(t, k.b);
      auto it = ref.find(k);
      if (it == ref.end()) {
        ASSERT_EQ(p, nullptr);
      } else {
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(memcmp(p, &it->second, 8), 0);
      }
    } else {
      uint64_t n = rng() % 4000;
      hash_table_resize(t, n);
      // A resize cannot go below the entries already held: asking for 10 with 600 present gives
      // capacity_for(600) = 800. Unlike the other operations, it can also shrink the table.
      uint64_t m = n > ref.size() ? n : ref.size();
      capacity = capacity_for(m);
    }
    ASSERT_EQ(hash_table_count(t), ref.size()) << step;
    ASSERT_EQ(t->capacity, capacity) << step;
    // The full check walks the whole table and copies it twice, which is too slow to do at each of
    // the 300000 steps.
    if (step % 1000 == 0) {
      check_invariant(t);
      hash_table_t *d = hash_table_dup(t);
      // The destination starts with a single slot, so the assignment has to take over the size of
      // the source as well as its entries.
      hash_table_t *a = hash_table_new(0, 8, 8);
      hash_table_assign(a, t);
      for (auto &e : ref) {
        ASSERT_EQ(memcmp(hash_table_find(d, e.first.b), &e.second, 8), 0);
        ASSERT_EQ(memcmp(hash_table_find(a, e.first.b), &e.second, 8), 0);
      }
      EXPECT_EQ(hash_table_footprint(d), hash_table_footprint(t));
      hash_table_free(d);
      hash_table_free(a);
    }
  }
  hash_table_clear(t);
  EXPECT_EQ(hash_table_count(t), 0u);
  // Clearing removes the entries but keeps the slots.
  EXPECT_EQ(t->capacity, capacity);
  hash_table_free(t);
}
