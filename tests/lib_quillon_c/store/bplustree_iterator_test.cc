// B+ tree iterators under mutation: styles 1 to 3 forward and style 2 in
// reverse, with inserts, removes (also through the iterator), refreshes
// and data close/reopen between steps; every step yields what the model
// says follows the previous position.  Plus the fixed cases of each style.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "lib_quillon_c/store/bplustree_test_util.h"

namespace {

using opt_pair = std::optional<bpt_pair>;

// The model's end becomes nullopt, which expect_at reads as "the iterator must be at its end".
opt_pair at(const bpt_model &m, bpt_model::const_iterator it) {
  if (it == m.end()) return std::nullopt;
  return it->first;
}

// style and direction go straight to bplustree_iterate. The seed fixes the whole sequence of
// mutations, so a failing step number can be reproduced.
struct walk_case {
  const char *name;
  uint32_t style;
  uint32_t direction;
  uint64_t seed;
};

// What the iterator must stand on after a step from prev (which may be
// gone from the model).
opt_pair expected_step(const bpt_model &m, const walk_case &c, const bpt_bytes &key, const bpt_pair &prev) {
  bool exists = m.count(prev) != 0;
  // upper_bound looks for the first pair strictly above prev, so it gives the same answer whether
  // prev is still in the model or was just removed.
  if (c.style == BPLUSTREE_ITERATE_ALL) return at(m, m.upper_bound(prev));
  if (c.style == BPLUSTREE_ITERATE_ALL_KEYS) {
    // The remaining serials of prev's key are skipped as well. From a 1 with a 2 and a 3 still
    // present, the loop passes both and stops on b 1.
    auto it = m.upper_bound(prev);
    while (it != m.end() && it->first.first == prev.first) ++it;
    return at(m, it);
  }
  opt_pair r;
  // A reverse walk whose element is gone is expected to step forward. Standing on serial 4 of 2,
  // 4, 6 after 4 was removed, the answer is 6, not 2.
  if (c.direction == BPLUSTREE_FORWARD || !exists) {
    r = at(m, m.upper_bound(prev));
  } else {
    // prev is known to exist here, so lower_bound lands on prev itself and its predecessor is the
    // reverse step. The model's first element has no predecessor, which means the end.
    auto it = m.lower_bound(prev);
    r = it == m.begin() ? std::nullopt : opt_pair(std::prev(it)->first);
  }
  // ALL and ALL_KEYS have returned above, so this bounds the single-key style: a neighbour that
  // belongs to another key counts as the end.
  if (r && r->first != key) r.reset();
  return r;
}

opt_pair expected_first(const bpt_model &m, const walk_case &c, const bpt_bytes &key) {
  // The random test passes a null key for the other styles, so their walk begins at the smallest
  // element of the model.
  if (c.style != BPLUSTREE_ITERATE_ONE_KEY) return at(m, m.begin());
  // Stored serials start at 1, so the pair with serial 0 sorts just below the key's first element
  // and lower_bound finds that element.
  auto it = m.lower_bound({key, 0});
  if (it == m.end() || it->first.first != key) return std::nullopt;
  if (c.direction == BPLUSTREE_FORWARD) return it->first;
  // The last element of the key either has the highest possible serial and is found directly, or
  // is the one just before this position. Stepping back is valid because the check above proved
  // that the key has at least one element.
  auto last = m.lower_bound({key, UINT32_MAX});
  if (last != m.end() && last->first.first == key) return last->first;
  return std::prev(last)->first;
}

// A fatal assertion here returns from this helper only. The caller goes on running and has to look
// for the failure itself.
void expect_at(bplustree_iterator_t *it, const bpt_model &m, const opt_pair &want, const std::string &where) {
  if (!want) {
    EXPECT_TRUE(bplustree_iterator_at_end(it)) << where;
    return;
  }
  ASSERT_FALSE(bplustree_iterator_at_end(it)) << where;
  bpt_pair got = {bpt_copy(bplustree_iterator_key(it)), bplustree_iterator_serial(it)};
  ASSERT_TRUE(got == *want) << where << ": serial " << got.second << ", want " << want->second;
  // want was taken from the model, so the entry exists. Value and user data are compared too,
  // since an iterator could stand on the right pair and still show a neighbour's contents.
  const auto &entry = m.at(*want);
  EXPECT_EQ(bplustree_iterator_value(it), entry.first) << where;
  EXPECT_TRUE(bpt_copy(bplustree_iterator_user_data(it)) == entry.second) << where;
}

class BplustreeIterator : public ::testing::TestWithParam<walk_case> {};

TEST_P(BplustreeIterator, StepsUnderMutationFollowTheModel) {
  const walk_case &c = GetParam();
  bpt_temp_dir dir;
  bpt_shape shape;
  // Leaves of 512-byte blocks hold 7 elements at these widths, so the 500 starting elements need
  // at least 72 leaves. With a leaf cache of 4, most of the tree is not in memory at any moment of
  // the walk.
  shape.block = 512;
  shape.leaves = 4;
  shape.internals = 8;
  bpt_tree t(dir.file("it"), shape);
  STORE_OK(t.create());
  STORE_OK(t.open(32));
  std::mt19937_64 rng(c.seed);
  bpt_model model;
  // With 3 keys, key 1 gets about 167 of the 500 starting elements, so the single-key walk is long
  // and crosses many leaves. The other styles spread over 40 keys.
  const uint64_t keys = c.style == BPLUSTREE_ITERATE_ONE_KEY ? 3 : 40;
  auto insert = [&](uint64_t k) {
    uint32_t s = 0;
    uint64_t value = rng(), d = rng();
    STORE_OK(t.insert(k, d, value, &s));
    // The tree assigns the serial, so the model can be updated only after the insert has returned
    // it.
    model[{bpt_key(k), s}] = {value, bpt_data(d)};
  };
  for (int i = 0; i < 500; i++) insert(rng() % keys);
  bpt_bytes key = bpt_key(1);
  block_t kb = bpt_block(key);
  bplustree_iterator_t *it = nullptr;
  STORE_OK(bplustree_iterate(t.get(), c.style, c.direction, c.style == BPLUSTREE_ITERATE_ONE_KEY ? &kb : nullptr,
                             t.log(), &it));
  expect_at(it, model, expected_first(model, c, key), "first");
  for (int step = 0; step < 3000 && !bplustree_iterator_at_end(it); step++) {
    std::string where = "step " + std::to_string(step);
    // The position is copied before anything changes, because the expected next element is worked
    // out from it after the tree and the iterator have moved on.
    bpt_pair current = {bpt_copy(bplustree_iterator_key(it)), bplustree_iterator_serial(it)};
    // Of ten values, 0 to 2 insert, 3 and 4 remove an element through the tree, 5 removes through
    // the iterator, 6 closes and reopens the data, 7 refreshes, and 8 and 9 only step. In reverse,
    // 5 is a plain step too.
    uint64_t action = rng() % 10;
    if (action < 3) {
      insert(rng() % keys);
    } else if (action < 5 && !model.empty()) {
      // Remove some element; in reverse never the current one, whose loss
      // turns the next step forward.
      auto victim = model.begin();
      std::advance(victim, static_cast<long>(rng() % model.size()));
      if (!(c.direction == BPLUSTREE_REVERSE && victim->first == current)) {
        uint64_t v = 0;
        block_t vk = bpt_block(victim->first.first);
        // The removal goes past the iterator, which may be standing on this very element in a
        // forward walk. The model's entry is erased last because its key and value are still read
        // here.
        STORE_OK(bplustree_remove(t.get(), &vk, victim->first.second, t.log(), &v));
        EXPECT_EQ(v, victim->second.first);
        model.erase(victim);
      }
    } else if (action == 5 && c.direction == BPLUSTREE_FORWARD) {
      // True asks the iterator to move on by its own style after the removal, false to take the
      // next element in order.
      bool in_style = rng() % 2 == 0;
      uint64_t v = 0;
      STORE_OK(bplustree_iterator_remove(it, in_style, t.log(), &v));
      EXPECT_EQ(v, model.at(current).first) << where;
      model.erase(current);
      walk_case plain = c;
      // The two choices differ only for ALL_KEYS: removing a 1 out of style leads to a 2, in style
      // to the first element of the next key.
      if (!in_style && c.style == BPLUSTREE_ITERATE_ALL_KEYS) plain.style = BPLUSTREE_ITERATE_ALL;
      expect_at(it, model, expected_step(model, plain, key, current), where + " after remove");
      // The removal has already moved the iterator to its next element, so a further step here
      // would skip one.
      continue;
    } else if (action == 6) {
      // The iterator stays alive across the close, and the step below must carry on from the same
      // position.
      bplustree_close_data(t.get(), t.log());
      STORE_OK(bplustree_open_data(t.get(), t.path().c_str(), t.log()));
    } else if (action == 7) {
      // 9 is neither of the two expected results, so a refresh that fails to write moved is
      // noticed.
      uint8_t moved = 9;
      STORE_OK(bplustree_iterator_refresh(it, t.log(), &moved));
      bool exists = model.count(current) != 0;
      EXPECT_EQ(moved, exists ? 0 : 1) << where;
      if (!exists) {
        walk_case plain = c;
        plain.direction = BPLUSTREE_FORWARD;
        plain.style = c.style == BPLUSTREE_ITERATE_ONE_KEY ? c.style : BPLUSTREE_ITERATE_ALL;
        expect_at(it, model, expected_step(model, plain, key, current), where + " after refresh");
        continue;
      }
    }
    STORE_OK(bplustree_iterator_next(it, t.log()));
    expect_at(it, model, expected_step(model, c, key, current), where);
    // The helper's fatal assertions do not end this loop. Once tree and model disagree, later
    // steps would only add follow-on failures.
    if (::testing::Test::HasFailure()) break;
  }
  bplustree_iterator_destroy(it);
  uint64_t count = 0;
  // Destroying the iterator comes first, then the verifier checks that the mixture of removals
  // left a sound tree with as many elements as the model.
  STORE_OK(bplustree_verify(t.get(), t.log(), &count));
  EXPECT_EQ(count, model.size());
  STORE_OK(t.close());
}

INSTANTIATE_TEST_SUITE_P(
    Styles, BplustreeIterator,
    ::testing::Values(walk_case{"all", BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, 1},
                      walk_case{"one_key", BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, 2},
                      walk_case{"one_key_reverse", BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_REVERSE, 3},
                      walk_case{"all_keys", BPLUSTREE_ITERATE_ALL_KEYS, BPLUSTREE_FORWARD, 4}),
    [](const ::testing::TestParamInfo<walk_case> &info) { return std::string(info.param.name); });

// Keys a (serials 1, 2, 3), b (1) and c (4, 5).
class BplustreeIteratorFixed : public ::testing::Test {
 protected:
  void SetUp() override {
    STORE_OK(t.create());
    STORE_OK(t.open(32));
    uint32_t s = 0;
    // The value uses s before the insert overwrites it, so it carries the serial of the previous
    // insert: a 1 gets 1000, a 2 gets 1001 and a 3 gets 1002.
    for (uint64_t k : {10, 10, 10, 20, 30, 30, 30, 30, 30}) STORE_OK(t.insert(k, k, k * 100 + s, &s));
    uint64_t v = 0;
    // Taking out serials 1 to 3 leaves c starting at 4, so a walk that took 1 for a key's first
    // serial would miss it.
    for (uint32_t serial : {1u, 2u, 3u}) STORE_OK(t.remove(30, serial, &v));
  }
  // Collects the positions of one complete walk. A null key is passed on as null, not as an empty
  // block, so the walk starts without a key.
  std::vector<bpt_pair> walk(uint32_t style, uint32_t direction, const bpt_bytes *key) {
    std::vector<bpt_pair> out;
    block_t kb = key ? bpt_block(*key) : block_t{nullptr, 0};
    bplustree_iterator_t *it = nullptr;
    error_stack_t *es = bplustree_iterate(t.get(), style, direction, key ? &kb : nullptr, t.log(), &it);
    // An error ends the loop before the iterator is asked anything more, and the check after the
    // loop reports its text.
    while (es == nullptr && !bplustree_iterator_at_end(it)) {
      out.push_back({bpt_copy(bplustree_iterator_key(it)), bplustree_iterator_serial(it)});
      es = bplustree_iterator_next(it, t.log());
    }
    EXPECT_EQ(es, nullptr) << store_texts(es);
    bplustree_iterator_destroy(it);
    return out;
  }
  // dir must be declared before t: t's path comes from it, and members are destroyed in reverse
  // order, so the directory outlives the tree.
  bpt_temp_dir dir;
  bpt_tree t{dir.file("fixed"), bpt_shape()};
};

TEST_F(BplustreeIteratorFixed, EachStyleYieldsItsElements) {
  bpt_bytes a = bpt_key(10), b = bpt_key(20), c = bpt_key(30), between = bpt_key(15), past = bpt_key(40);
  struct style_case {
    uint32_t style, direction;
    const bpt_bytes *key;
    std::vector<bpt_pair> want;
  };
  // A key given to ALL is a starting point: 15 is absent and the walk begins at 20, while 40 lies
  // past the end and gives nothing. For ONE_KEY an absent key gives an empty walk instead of a
  // neighbour.
  const style_case cases[] = {
      {BPLUSTREE_ITERATE_ALL_KEYS, BPLUSTREE_FORWARD, nullptr, {{a, 1}, {b, 1}, {c, 4}}},
      {BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, &b, {{b, 1}}},
      {BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_REVERSE, &c, {{c, 5}, {c, 4}}},
      {BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_REVERSE, &between, {}},
      {BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &b, {{b, 1}, {c, 4}, {c, 5}}},
      {BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &between, {{b, 1}, {c, 4}, {c, 5}}},
      {BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &past, {}},
      {BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, {{a, 1}, {a, 2}, {a, 3}, {b, 1}, {c, 4}, {c, 5}}},
  };
  for (const style_case &sc : cases) EXPECT_TRUE(walk(sc.style, sc.direction, sc.key) == sc.want) << sc.style;
}

// The second removal depends on the first: a 2 goes in the first walk, a 1 in the second, and the
// final walk over key 10 must find a 3 alone.
TEST_F(BplustreeIteratorFixed, RemoveThroughTheIterator) {
  bplustree_iterator_t *it = nullptr;
  STORE_OK(bplustree_iterate(t.get(), BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, t.log(), &it));
  STORE_OK(bplustree_iterator_next(it, t.log()));
  uint64_t v = 0;
  STORE_OK(bplustree_iterator_remove(it, true, t.log(), &v));
  EXPECT_EQ(v, 1001u);  // a 2
  EXPECT_EQ(bplustree_iterator_serial(it), 3u);
  bplustree_iterator_destroy(it);
  STORE_OK(bplustree_iterate(t.get(), BPLUSTREE_ITERATE_ALL_KEYS, BPLUSTREE_FORWARD, nullptr, t.log(), &it));
  // An in-style removal under ALL_KEYS takes out a 1 and moves to key 20, although a 3 is still
  // there.
  STORE_OK(bplustree_iterator_remove(it, true, t.log(), &v));
  EXPECT_TRUE(bpt_copy(bplustree_iterator_key(it)) == bpt_key(20));
  bplustree_iterator_destroy(it);
  bpt_bytes a = bpt_key(10);
  EXPECT_TRUE(walk(BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, &a) == std::vector<bpt_pair>({{a, 3}}));
}

TEST_F(BplustreeIteratorFixed, RefreshReadsNothingWhenNothingChanged) {
  bplustree_iterator_t *it = nullptr;
  STORE_OK(bplustree_iterate(t.get(), BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, t.log(), &it));
  // Hits and misses of both caches are summed, so a single node lookup by the refresh, cached or
  // not, would change one of the totals.
  uint64_t misses = t.get()->leaf_misses + t.get()->internal_misses;
  uint64_t hits = t.get()->leaf_hits + t.get()->internal_hits;
  uint8_t moved = 9;
  STORE_OK(bplustree_iterator_refresh(it, t.log(), &moved));
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(t.get()->leaf_misses + t.get()->internal_misses, misses);
  EXPECT_EQ(t.get()->leaf_hits + t.get()->internal_hits, hits);
  uint64_t v = 0;
  // This removal goes through the tree, not the iterator, so the refresh has to discover that a 1
  // is gone and move on to a 2.
  STORE_OK(t.remove(10, 1, &v));
  STORE_OK(bplustree_iterator_refresh(it, t.log(), &moved));
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(bplustree_iterator_serial(it), 2u);
  bplustree_iterator_destroy(it);
}

}  // namespace
