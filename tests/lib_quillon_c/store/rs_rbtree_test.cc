// Keyed red-black tree against std::map: after every operation the red-black
// rules, parent links, order, count and record addresses are checked, and a
// duplicate has the same shape and colours.
#include "lib_quillon_c/store/rs_rbtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Drives the tree and a std::map through the same random operations, then covers fixed edge cases,
// release and misuse. The map keeps each key's value and the address of its record, so check_tree
// can compare contents and addresses in one ordered walk, while check_node recurses over the raw
// nodes. Each change to the tree needs its twin in the map before check_tree runs at the end of
// the step. The key sits behind a tag, so the run also exercises a key that does not start the
// record.
struct record_t {
  uint32_t tag;
  uint32_t key;  // at offset 4
  uint64_t value;
};

// Comparing instead of subtracting keeps the order right for keys far apart, where an unsigned
// difference would wrap. memcpy spares both pointers any alignment requirement.
int compare_u32(const void *key, const void *element_key) {
  uint32_t a, b;
  std::memcpy(&a, key, 4);
  std::memcpy(&b, element_key, 4);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Black height of the subtree, checking colours, parent links and order.
int check_node(const rbtree_node_t *n, const rbtree_node_t *parent, int64_t low, int64_t high) {
  // A missing child counts as one black level, so a lone black leaf returns 2 and a lone red one
  // 1.
  if (n == nullptr) return 1;
  EXPECT_EQ(n->parent, parent);
  EXPECT_TRUE(n->colour == RBTREE_RED || n->colour == RBTREE_BLACK);
  const auto *r = static_cast<const record_t *>(rs_rbtree_record(n));
  // The bounds are exclusive and come from all ancestors, not just the parent. With 10 at the root
  // and 5 to its left, a 12 to the right of 5 suits its parent but fails against high = 10.
  EXPECT_GT(int64_t{r->key}, low);
  EXPECT_LT(int64_t{r->key}, high);
  if (n->colour == RBTREE_RED) {
    EXPECT_FALSE(n->left != nullptr && n->left->colour == RBTREE_RED) << "red under red";
    EXPECT_FALSE(n->right != nullptr && n->right->colour == RBTREE_RED) << "red under red";
  }
  const int l = check_node(n->left, n, low, r->key);
  const int h = check_node(n->right, n, r->key, high);
  EXPECT_EQ(l, h) << "black heights differ under " << r->key;
  return l + (n->colour == RBTREE_BLACK);
}

using model_t = std::map<uint32_t, std::pair<uint64_t, const record_t *>>;

void check_tree(rs_rbtree_t *t, const model_t &m) {
  ASSERT_EQ(rs_rbtree_count(t), m.size());
  rbtree_node_t *root = *rs_rbtree_root(t);
  if (root != nullptr) {
    EXPECT_EQ(root->colour, RBTREE_BLACK);
  }
  // The 64-bit limits lie outside the uint32_t range, so keys 0 and 4294967295 both pass the
  // strict comparisons.
  check_node(root, nullptr, -1, int64_t{1} << 33);
  auto it = m.begin();
  // rbtree_next returns the node the cursor was on and moves the cursor on, so the loop header
  // advances only the map iterator.
  for (rbtree_node_t *c = rs_rbtree_first(t); c != nullptr; ++it) {
    ASSERT_NE(it, m.end());
    const auto *r = static_cast<const record_t *>(rs_rbtree_record(rbtree_next(&c)));
    EXPECT_EQ(r->key, it->first);
    EXPECT_EQ(r->value, it->second.first);
    // Pointers handed out earlier must survive later inserts, removals and rebalancing; a removal
    // that copied records between nodes would fail here.
    EXPECT_EQ(r, it->second.second) << "record moved";
  }
  EXPECT_EQ(it, m.end());
  EXPECT_EQ(rs_rbtree_memory_size(t),
            sizeof(rs_rbtree_t) + m.size() * (sizeof(record_t) + rs_rbtree_element_overhead()));
}

// When either side is null, a == b holds only if both are. Otherwise a != b demands separate
// nodes, so a duplicate sharing a node with its source fails.
bool same_shape(const rbtree_node_t *a, const rbtree_node_t *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a != b && a->colour == b->colour &&
         std::memcmp(rs_rbtree_record(a), rs_rbtree_record(b), sizeof(record_t)) == 0 &&
         same_shape(a->left, b->left) && same_shape(a->right, b->right);
}

TEST(RsRbtree, RandomOperationsMatchStdMap) {
  std::mt19937 rng(26);
  rs_rbtree_t *t = rs_rbtree_create(sizeof(record_t), 4, 4, compare_u32);
  model_t m;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t key = rng() % 400;
    switch (rng() % 7) {
      case 0:
      case 1: {  // find or create
        auto *r = static_cast<record_t *>(rs_rbtree_find(t, &key, true));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->key, key);
        // The map still lacks the key exactly when the find has just created the record, which
        // must then be zero apart from its key. The test has to precede m[key], which would
        // insert.
        if (m.count(key) == 0) {
          EXPECT_EQ(r->value, 0u);
          EXPECT_EQ(r->tag, 0u);
          r->value = rng();
          m[key] = {r->value, r};
        } else {
          EXPECT_EQ(r, m[key].second);
        }
        break;
      }
      case 2: {  // insert at a searched position
        rbtree_position_t p = rs_rbtree_search(t, &key);
        // A search that hits gives the same node as prev and next, and inserting there asserts.
        // Both are also null in an empty tree, hence the separate null test.
        if (p.prev != nullptr && p.prev == p.next) break;
        record_t rec = {7, key, rng()};
        auto *r = static_cast<record_t *>(rs_rbtree_record(rs_rbtree_insert_at(t, &p, &rec)));
        m[key] = {rec.value, r};
        break;
      }
      case 3:
        // The erase inside the expectation is also what keeps the map in step with the tree.
        EXPECT_EQ(rs_rbtree_remove_key(t, &key), m.erase(key) ? 1 : 0);
        break;
      case 4: {
        auto it = m.lower_bound(key);
        rbtree_node_t *lb = rs_rbtree_lower_bound(t, &key);
        EXPECT_EQ(lb == nullptr, it == m.end());
        if (lb != nullptr) {
          EXPECT_EQ(rs_rbtree_record(lb), it->second.second);
        }
        auto ut = m.upper_bound(key);
        rbtree_node_t *ub = rs_rbtree_upper_bound(t, &key);
        EXPECT_EQ(ub == nullptr, ut == m.end());
        if (ub != nullptr) {
          EXPECT_EQ(rs_rbtree_record(ub), ut->second.second);
        }
        EXPECT_EQ(rs_rbtree_find(t, &key, false) != nullptr, m.count(key) == 1);
        break;
      }
      case 5: {  // remove by record or at a cursor
        auto it = m.lower_bound(key);
        if (it == m.end()) break;
        if (rng() % 2) {
          rs_rbtree_remove_record(t, const_cast<record_t *>(it->second.second));
        } else {
          rbtree_node_t *c = rs_rbtree_lower_bound(t, &key);
          rs_rbtree_remove_at(t, &c);
          // The successor is taken before m.erase(it) invalidates the iterator. Removing the last
          // element must leave the cursor null, and the record of a null node is expected to be
          // null.
          auto next = std::next(it);
          EXPECT_EQ(rs_rbtree_record(c), next == m.end() ? nullptr : next->second.second);
        }
        m.erase(it);
        break;
      }
      case 6: {  // remove a short range
        if (rng() % 4) break;
        // The range is half open and spans 0 to 19 key values; a span of 0 gives equal ends, and
        // nothing may be removed.
        auto b = m.lower_bound(key), e = m.lower_bound(key + rng() % 20);
        rbtree_node_t *nb = rs_rbtree_lower_bound(t, &key);
        const uint32_t end_key = e == m.end() ? 0 : e->first;
        rbtree_node_t *ne = e == m.end() ? nullptr : rs_rbtree_lower_bound(t, &end_key);
        if (nb == nullptr) break;
        rs_rbtree_remove_range(t, nb, ne);
        m.erase(b, e);
        break;
      }
    }
    check_tree(t, m);
    // A failed ASSERT in check_tree returns only from that helper, so the loop has to ask for it;
    // breaking out still reaches the destroy.
    if (HasFatalFailure()) break;
    if (step % 500 == 499) {
      rs_rbtree_t *d = rs_rbtree_duplicate(t);
      EXPECT_TRUE(same_shape(*rs_rbtree_root(t), *rs_rbtree_root(d)));
      EXPECT_EQ(rs_rbtree_count(d), rs_rbtree_count(t));
      rs_rbtree_destroy(d);
      // Checking the original again after the duplicate is destroyed shows that the two share no
      // elements.
      check_tree(t, m);
    }
  }
  rs_rbtree_destroy(t);
}

TEST(RsRbtree, EdgeCases) {
  rs_rbtree_t *t = rs_rbtree_create_whole_key(4, compare_u32);
  const uint32_t five = 5;
  rbtree_position_t p = rs_rbtree_search(t, &five);
  EXPECT_EQ(p.prev, nullptr);
  EXPECT_EQ(p.next, nullptr);
  rbtree_node_t *n = rs_rbtree_insert_at(t, &p, &five);
  EXPECT_EQ(*rs_rbtree_root(t), n);
  EXPECT_EQ(n->colour, RBTREE_BLACK);
  EXPECT_EQ(rs_rbtree_find(t, &five, true), rs_rbtree_record(n));
  EXPECT_EQ(rs_rbtree_count(t), 1u);
  EXPECT_EQ(rs_rbtree_upper_bound(t, &five), nullptr);
  const uint32_t nine = 9;
  EXPECT_EQ(rs_rbtree_lower_bound(t, &nine), nullptr);

  rbtree_position_t end;
  rbtree_end_position(rs_rbtree_root(t), &end);
  EXPECT_EQ(end.prev, n);
  EXPECT_EQ(end.next, nullptr);
  EXPECT_EQ(rbtree_first(nullptr), nullptr);

  // Removing under a cursor visits every element once.
  for (uint32_t k = 0; k < 50; ++k) rs_rbtree_find(t, &k, true);
  // Key 5 was already present, so keys 0 to 49 make 50 elements. remove_at moves the cursor to the
  // successor, so the loop never steps it.
  uint32_t expect = 0;
  for (rbtree_node_t *c = rs_rbtree_first(t); c != nullptr; ++expect) {
    EXPECT_EQ(*static_cast<uint32_t *>(rs_rbtree_record(c)), expect);
    rs_rbtree_remove_at(t, &c);
  }
  EXPECT_EQ(expect, 50u);
  EXPECT_EQ(rs_rbtree_count(t), 0u);

  // Backwards walk.
  for (uint32_t k = 0; k < 10; ++k) rs_rbtree_find(t, &k, true);
  rbtree_end_position(rs_rbtree_root(t), &end);
  rbtree_node_t *c = end.prev;
  for (uint32_t k = 10; k-- > 0;) EXPECT_EQ(*static_cast<uint32_t *>(rs_rbtree_record(rbtree_prev(&c))), k);
  EXPECT_EQ(c, nullptr);
  rs_rbtree_destroy(t);
}

TEST(RsRbtree, DestroyReleasesEveryElement) {
  rs_rbtree_t *t = rs_rbtree_create_whole_key(4, compare_u32);
  for (uint32_t k = 0; k < 100; ++k) rs_rbtree_find(t, &k, true);
  rs_rbtree_t *d = rs_rbtree_duplicate(t);
  rs_rbtree_destroy(t);  // under ASan a missed or doubled release shows
  // The source is already gone, so the duplicate must own its elements.
  EXPECT_EQ(rs_rbtree_count(d), 100u);
  rs_rbtree_destroy(d);
}

TEST(RsRbtree, MisuseAsserts) {
  core_capture capture;
  rs_rbtree_t *t = rs_rbtree_create_whole_key(4, compare_u32);
  const uint32_t one = 1;
  rs_rbtree_find(t, &one, true);
  // Passing &bogus[12] leaves 48 zero bytes in front of the false record, so a read that far back
  // stays inside the array.
  uint32_t bogus[16] = {};
  const struct {
    std::function<void()> call;
    const char *text;
  } cases[] = {
      {[&] { rs_rbtree_create(4, 0, 8, compare_u32); }, "Record size must include key size."},
      {[&] { rs_rbtree_remove_at(t, nullptr); }, "p_iterator must not be NULL."},
      {[&] { rs_rbtree_remove_range(t, nullptr, rs_rbtree_first(t)); },
       "If begin is null then end must be null"},
      {[&] { rs_rbtree_remove_record(t, &bogus[12]); }, "Tree element magic."},
      {[&] {
         rbtree_position_t p = rs_rbtree_search(t, &one);
         rs_rbtree_insert_at(t, &p, &one);
       },
       "Only one node."},
      {[&] { rbtree_next(nullptr); }, "Pointer on iterator can not be NULL."},
      {[&] { rbtree_end_position(rs_rbtree_root(t), nullptr); }, "Pointer to position cannot be NULL."},
  };
  for (const auto &c : cases) {
    // Without the clear, a text captured from an earlier case could satisfy this one.
    capture.clear();
    c.call();
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
  }
  // The refused calls must have left the single element in place.
  EXPECT_EQ(rs_rbtree_count(t), 1u);
  rs_rbtree_destroy(t);
}

}  // namespace
