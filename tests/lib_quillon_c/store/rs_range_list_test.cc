// Range lists against std::set<uint32_t>, on values near 0 and near
// 0xFFFFFFFF: after every operation the list's own full check runs and its
// ranges must be the maximal runs of the set.
#include "lib_quillon_c/store/rs_range_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

using ranges_t = std::vector<std::pair<uint32_t, uint32_t>>;

// Compares a list of inclusive 32-bit ranges with a plain set of values. The set is reduced to its
// maximal runs, so 1, 2, 3, 7 become 1-3 and 7-7, and the list is read back through its iterator
// into the same form, which makes the two directly comparable. A random run applies each change to
// both sides, a table covers merging, splitting and the ends of the value range, and the last test
// provokes assertions by misuse or by damaging a list on purpose.
ranges_t runs_of(const std::set<uint32_t> &s) {
  ranges_t out;
  for (uint32_t v : s) {
    if (!out.empty() && uint64_t{out.back().second} + 1 == v)
      out.back().second = v;
    else
      out.push_back({v, v});
  }
  return out;
}

ranges_t ranges_of(const range_list_t *l) {
  ranges_t out;
  rbtree_node_t *c = rs_rbtree_first(l->tree);
  uint32_t f, t;
  while (rs_range_list_next(l, &c, &f, &t)) out.push_back({f, t});
  // The call that ends the walk must still write both outputs, as zero. They start uninitialised,
  // so this also covers an empty list.
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(t, 0u);
  return out;
}

// The fixed parameter type makes a braced {{1, 20}} a list of pairs and keeps it from matching
// another vector constructor.
ranges_t ranges(std::initializer_list<std::pair<uint32_t, uint32_t>> r) { return ranges_t(r); }

// The caller owns the result and must destroy it. Ranges that touch or overlap are merged while
// being added.
range_list_t *list_of(const ranges_t &r) {
  range_list_t *l = rs_range_list_create();
  for (auto [f, t] : r) rs_range_list_add(l, f, t);
  return l;
}

TEST(RsRangeList, RandomOperationsMatchStdSet) {
  std::mt19937 rng(26);
  range_list_t *l = rs_range_list_create();
  std::set<uint32_t> m;
  // A value in one of two windows, at the bottom and the top of the range.
  auto value = [&] {
    // Offsets of 0 to 199 keep the values crowded, so operations often meet earlier ranges.
    const uint32_t off = rng() % 200;
    return rng() % 2 ? off : 0xFFFFFFFFu - off;
  };
  for (int step = 0; step < 4000; ++step) {
    uint32_t a = value(), b = a;
    const uint32_t len = rng() % 12;
    // The end is clamped and cannot wrap: 0xFFFFFFFA with length 11 gives 0xFFFFFFFF.
    b = a <= 0xFFFFFFFFu - len ? a + len : 0xFFFFFFFFu;
    if (a < 1000 && b >= 1000) b = 999;
    switch (rng() % 5) {
      case 0:
      case 1:
        rs_range_list_add(l, a, b);
        // The counter is 64 bits wide because a 32-bit one could never exceed 0xFFFFFFFF and the
        // loop would not end.
        for (uint64_t v = a; v <= b; ++v) m.insert(static_cast<uint32_t>(v));
        break;
      case 2:
        rs_range_list_remove(l, a, b);
        for (uint64_t v = a; v <= b; ++v) m.erase(static_cast<uint32_t>(v));
        break;
      case 3: {
        bool all = true;
        for (uint64_t v = a; v <= b; ++v) all = all && m.count(static_cast<uint32_t>(v));
        // Inside one range exactly when every value is held (ranges are maximal).
        EXPECT_EQ(rs_range_list_contains(l, a, b), all) << a << "-" << b;
        break;
      }
      case 4: {
        rbtree_node_t *c = nullptr;
        rs_range_list_find(l, a, &c);
        uint32_t f = 0, t = 0;
        const int got = rs_range_list_next(l, &c, &f, &t);
        const ranges_t r = runs_of(m);
        // The first run ending at or after a either contains a or is the next one above it, which
        // is where find must place the iterator.
        auto it = std::find_if(r.begin(), r.end(), [a](auto p) { return p.second >= a; });
        ASSERT_EQ(got, it == r.end() ? 0 : 1);
        if (got) {
          EXPECT_EQ(f, it->first);
          EXPECT_EQ(t, it->second);
        }
        break;
      }
    }
    rs_range_list_check(l, CHECK_DEEP);
    ASSERT_EQ(ranges_of(l), runs_of(m)) << "step " << step;
    // Counts values, not ranges.
    ASSERT_EQ(rs_range_list_count(l), m.size());
  }
  // Expansion, duplication, inclusion and merging of what is left.
  array_t *a = array_new(4);
  rs_range_list_expand(l, a);
  ASSERT_EQ(array_count(a), m.size());
  uint64_t i = 0;
  // Expansion must yield every value in ascending order, the order in which the set is walked.
  for (uint32_t v : m) EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, i++)), v);
  array_free(a);
  range_list_t *d = rs_range_list_duplicate(l);
  EXPECT_EQ(ranges_of(d), ranges_of(l));
  EXPECT_TRUE(rs_range_list_includes(l, d));
  // 500-600 lies outside both windows, so l cannot hold it and inclusion now works in one
  // direction only.
  rs_range_list_add(d, 500, 600);
  EXPECT_FALSE(rs_range_list_includes(l, d));
  EXPECT_TRUE(rs_range_list_includes(d, l));
  // Merges d into l. As d already includes l, merging the other way would leave the two different.
  rs_range_list_merge(l, d);
  EXPECT_EQ(ranges_of(d), ranges_of(l));
  rs_range_list_destroy(d);
  rs_range_list_destroy(l);
}

TEST(RsRangeList, EdgeCases) {
  const struct {
    ranges_t start;
    bool add;
    uint32_t a, b;
    ranges_t expect;
  } cases[] = {
      {ranges({{1, 4}, {10, 20}}), true, 5, 9, ranges({{1, 20}})},
      {ranges({{1, 20}}), true, 3, 7, ranges({{1, 20}})},
      {ranges({{5, 9}}), true, 0, 0, ranges({{0, 0}, {5, 9}})},
      {ranges({{5, 9}}), true, 0xFFFFFFFF, 0xFFFFFFFF, ranges({{5, 9}, {0xFFFFFFFF, 0xFFFFFFFF}})},
      {ranges({{0, 3}, {0xFFFFFFFE, 0xFFFFFFFF}}), true, 4, 0xFFFFFFFD, ranges({{0, 0xFFFFFFFF}})},
      {ranges({{1, 10}}), false, 5, 6, ranges({{1, 4}, {7, 10}})},
      {ranges({{1, 10}}), false, 1, 10, ranges({})},
      {ranges({{1, 10}}), false, 12, 20, ranges({{1, 10}})},
      {ranges({{1, 5}, {7, 8}, {10, 15}}), false, 3, 12, ranges({{1, 2}, {13, 15}})},
      {ranges({{0, 0xFFFFFFFF}}), false, 0, 0, ranges({{1, 0xFFFFFFFF}})},
      {ranges({{0, 0xFFFFFFFF}}), false, 0xFFFFFFFF, 0xFFFFFFFF, ranges({{0, 0xFFFFFFFE}})},
      {ranges({{2, 4}, {6, 8}}), true, 5, 5, ranges({{2, 8}})},
  };
  // The table is built around boundaries. Adding 5-9 between 1-4 and 10-20 closes the gap into
  // 1-20, while removing 3-12 from 1-5, 7-8, 10-15 trims the first, drops the second and leaves
  // 13-15. Cases at 0 and 0xFFFFFFFF have no neighbour on one side, where stepping past the end
  // would wrap.
  for (const auto &c : cases) {
    range_list_t *l = list_of(c.start);
    if (c.add)
      rs_range_list_add(l, c.a, c.b);
    else
      rs_range_list_remove(l, c.a, c.b);
    rs_range_list_check(l, CHECK_DEEP);
    EXPECT_EQ(ranges_of(l), c.expect) << (c.add ? "add " : "remove ") << c.a << "-" << c.b;
    rs_range_list_destroy(l);
  }

  range_list_t *l = list_of(ranges({{0, 0xFFFFFFFF}}));
  // The full range holds 2^32 values, one more than 32 bits can express.
  EXPECT_EQ(rs_range_list_count(l), 4294967296u);
  rs_range_list_destroy(l);

  l = list_of(ranges({{10, 20}}));
  rbtree_node_t *c = nullptr;
  rs_range_list_find(l, 5, &c);  // a gap: the next range
  EXPECT_EQ(static_cast<range_list_range_t *>(rs_rbtree_record(c))->first, 10u);
  rs_range_list_find(l, 21, &c);
  // Nonzero start values show that next writes the zeros itself once find has gone past the last
  // range.
  uint32_t f = 1, t = 1;
  EXPECT_EQ(rs_range_list_next(l, &c, &f, &t), 0);
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(t, 0u);
  range_list_t *empty = rs_range_list_create();
  EXPECT_EQ(rs_range_list_count(empty), 0u);
  EXPECT_TRUE(rs_range_list_includes(l, empty));
  array_t *a = array_new(4);
  // Expansion has to stop after the largest 32-bit value without wrapping to 0.
  range_list_t *top = list_of(ranges({{0xFFFFFFFD, 0xFFFFFFFF}}));
  rs_range_list_expand(top, a);
  ASSERT_EQ(array_count(a), 3u);
  EXPECT_EQ(*static_cast<uint32_t *>(array_get(a, 2)), 0xFFFFFFFFu);
  array_free(a);
  for (range_list_t *x : {l, empty, top}) rs_range_list_destroy(x);
}

TEST(RsRangeList, MisuseAsserts) {
  core_capture capture;
  range_list_t *l = list_of(ranges({{1, 2}}));
  array_t *a8 = array_new(8);
  // Direct access to the stored range 1-2, so that cases can damage it. All cases share l, so each
  // puts the damaged field back before the next case or the final destroy uses it.
  range_list_range_t *r = static_cast<range_list_range_t *>(rs_rbtree_record(rs_rbtree_first(l->tree)));
  const struct {
    std::function<void()> call;
    const char *text;
  } cases[] = {
      {[&] { rs_range_list_add(l, 5, 4); }, "Range list contains invalid range: [5-4]"},
      {[&] { rs_range_list_check(nullptr, CHECK_QUICK); }, "NULL."},
      {[&] { rs_range_list_find(l, 1, nullptr); }, "Iterator is NULL."},
      {[&] { rs_range_list_expand(l, a8); }, "Array elements wrong size."},
      {[&] {
         uint32_t saved = r->last;
         r->last = 0;
         rs_range_list_check(l, CHECK_DEEP);
         r->last = saved;
       },
       "Range list contains invalid range: [1-0]"},
      {[&] {
         rs_range_list_add(l, 10, 12);
         // Makes the first range 1-9, directly before 10-12: each is valid alone, but they should
         // have been one range.
         r->last = 9;
         rs_range_list_check(l, CHECK_DEEP);
         r->last = 2;
       },
       "Range list unsorted or contains non-merged adjacent range."},
      {[&] {
         uint32_t key = 1;
         rs_rbtree_find(l->tree, &key, false);
       },
       "The function must not be called"},
      {[&] {
         l->magic2 = 0;
         rs_range_list_count(l);
         l->magic2 = RANGE_LIST_MAGIC2;
       },
       "MAG2."},
  };
  for (const auto &c : cases) {
    // Cleared so that a message from an earlier case cannot satisfy this one.
    capture.clear();
    c.call();
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
  }
  array_free(a8);
  rs_range_list_destroy(l);
}

}  // namespace
