// Range list. Searches run over the core tree with a value-against-range
// comparison in signed 64-bit arithmetic, so first - 1 below 0 and
// last + 1 above 0xFFFFFFFF search outside every range instead of wrapping.
#include "lib_quillon_c/store/rs_range_list.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/array.h"

namespace {

using range_t = range_list_range_t;

// The tree wants a comparison at creation, but this list finds its places through search() and
// links records at positions it worked out itself. A keyed call such as rs_rbtree_find on a tree
// made here would end in this assertion.
int never_called(const void *, const void *) {
  RS_FAIL("The function must not be called");
  return 0;
}

range_t *range_of(const rbtree_node_t *node) {
  return static_cast<range_t *>(rs_rbtree_record(node));
}

// A search leaves prev and next on the same node when the value lies inside a range, and on its
// two neighbours otherwise. An empty tree gives two nulls, so prev is tested for null first.
bool is_match(const rbtree_position_t &p) { return p.prev != nullptr && p.prev == p.next; }

// Equal positions for two values mean that no range begins or ends between them: both lie in one
// range or both in one gap.
bool same(const rbtree_position_t &a, const rbtree_position_t &b) {
  return a.prev == b.prev && a.next == b.next;
}

rbtree_position_t search(const range_list_t *list, int64_t v) {
  rbtree_position_t position = {nullptr, nullptr};
  rbtree_node_t *cursor = list->tree->root;
  while (cursor != nullptr) {
    const range_t *r = range_of(cursor);
    // With the ranges [10, 20] and [30, 40], v = 15 matches the first, while v = 25 orders after
    // it and before the second, so prev and next end on those two.
    const int c = r->last < v ? 1 : v < r->first ? -1 : 0;
    rbtree_search_step(&position, &cursor, c);
  }
  return position;
}

bool pair_ok(uint32_t first, uint32_t last) {
  if (first > last) {
    RS_FAIL("Range list contains invalid range: [%u-%u]", first, last);
    return false;
  }
  return true;
}

rbtree_node_t *successor(rbtree_node_t *node) {
  rbtree_next(&node);
  return node;
}

range_list_t *make(rs_rbtree_t *tree) {
  auto *list = static_cast<range_list_t *>(mem_alloc(sizeof(range_list_t)));
  list->magic1 = RANGE_LIST_MAGIC1;
  list->tree = tree;
  list->magic2 = RANGE_LIST_MAGIC2;
  // The walk matters for wrap and duplicate, whose trees arrive filled: each later search depends
  // on their order.
  rs_range_list_check(list, CHECK_DEEP);
  return list;
}

}  // namespace

void rs_range_list_check(const range_list_t *list, uint32_t strength) {
  if (list == nullptr) {
    RS_FAIL("NULL.");
    return;
  }
  if (list->magic1 != RANGE_LIST_MAGIC1) RS_FAIL("MAG1.");
  if (list->magic2 != RANGE_LIST_MAGIC2) RS_FAIL("MAG2.");
  if (strength == CHECK_QUICK) return;
  const range_t *before = nullptr;
  for (rbtree_node_t *c = rs_rbtree_first(list->tree); c != nullptr;) {
    const range_t *r = range_of(rbtree_next(&c));
    if (r->first > r->last) RS_FAIL("Range list contains invalid range: [%u-%u]", r->first, r->last);
    // Widened to 64 bits so that a last of 0xFFFFFFFF cannot wrap to 0 and pass. [1, 4] followed
    // by [5, 9] fails here, as 5 >= 5: the two should have been one range.
    if (before != nullptr && uint64_t{before->last} + 1 >= r->first)
      RS_FAIL("Range list unsorted or contains non-merged adjacent range.");
    before = r;
  }
}

range_list_t *rs_range_list_create(void) {
  return make(rs_rbtree_create_whole_key(sizeof(range_t), never_called));
}

range_list_t *rs_range_list_wrap(rs_rbtree_t *tree) { return make(tree); }

void rs_range_list_destroy(range_list_t *list) {
  rs_range_list_check(list, CHECK_DEEP);
  if (list == nullptr) return;
  rs_rbtree_destroy(list->tree);
  list->magic1 = RANGE_LIST_MAGIC1_FREED;
  list->magic2 = RANGE_LIST_MAGIC2_FREED;
  mem_free(list);
}

range_list_t *rs_range_list_duplicate(const range_list_t *list) {
  rs_range_list_check(list, CHECK_QUICK);
  return make(rs_rbtree_duplicate(list->tree));
}

void rs_range_list_add(range_list_t *list, uint32_t a, uint32_t b) {
  rs_range_list_check(list, CHECK_QUICK);
  if (!pair_ok(a, b)) return;
  // Searching one value beyond each end also finds ranges that merely touch [a, b]. Adding [4, 9]
  // to {[1, 3], [10, 12]} finds the first through 3 and the second through 10, and the result is
  // the single range [1, 12].
  const rbtree_position_t pa = search(list, int64_t{a} - 1);
  const rbtree_position_t pb = search(list, int64_t{b} + 1);
  if (same(pa, pb)) {
    if (is_match(pa)) return;  // one range already holds a - 1 and b + 1
    // Both outer values lie in the same gap, so the new range touches no neighbour, and pa is
    // already the place to link it.
    const range_t r = {a, b};
    rs_rbtree_insert_at(list->tree, &pa, &r);
    return;
  }
  if (pa.next == nullptr) {
    RS_FAIL("Invalid start pair.");
    return;
  }
  if (pb.prev == nullptr) {
    RS_FAIL("Invalid end pair.");
    return;
  }
  // Everything from the range at a - 1 to the one at b + 1 becomes one range.
  range_t *keep = range_of(pb.prev);
  // Read before the removal, which may free the node at pa.next. The node of keep is the exclusive
  // end of that removal, so it survives and takes over the whole span.
  const uint32_t first = range_of(pa.next)->first < a ? range_of(pa.next)->first : a;
  rs_rbtree_remove_range(list->tree, pa.next, pb.prev);
  keep->first = first;
  if (keep->last < b) keep->last = b;
}

void rs_range_list_remove(range_list_t *list, uint32_t a, uint32_t b) {
  rs_range_list_check(list, CHECK_QUICK);
  if (!pair_ok(a, b)) return;
  // The outer values tell which ranges survive in part. Removing [4, 9] from {[1, 5], [8, 12]}
  // matches the first through 3 and the second through 10, which leaves [1, 3] and [10, 12].
  const rbtree_position_t pa = search(list, int64_t{a} - 1);
  const rbtree_position_t pb = search(list, int64_t{b} + 1);
  if (!same(pa, pb)) {
    if (pa.next == nullptr) {
      RS_FAIL("Invalid start position.");
      return;
    }
    if (pb.prev == nullptr) {
      RS_FAIL("Invalid end position.");
      return;
    }
    rbtree_node_t *start = pa.next;
    if (is_match(pa)) {  // a - 1 stays: its range is cut to end there
      range_t *r = range_of(pa.prev);
      if (uint32_t{a - 1} > r->last) RS_FAIL("Invalid truncation.");
      // No wrap for a = 0: the search then ran for -1, which no range holds, so this branch is not
      // entered. The cut at b + 1 is protected in the same way at 0xFFFFFFFF.
      r->last = a - 1;
      start = successor(pa.prev);
    }
    if (is_match(pb)) {  // b + 1 stays: its range is cut to start there
      range_t *r = range_of(pb.next);
      if (uint32_t{b + 1} < r->first) RS_FAIL("Invalid truncation.");
      r->first = b + 1;
    }
    // What remains between the two cuts lies wholly inside [a, b]. pb.next is the range just cut
    // or the first one past b + 1, and it stays.
    if (start != pb.next) rs_rbtree_remove_range(list->tree, start, pb.next);
    return;
  }
  if (!is_match(pa)) return;  // no value of [a, b] is held
  // One range holds a - 1 and b + 1: split it around [a, b].
  range_t *r = range_of(pa.prev);
  if (r->first >= a) {
    RS_FAIL("The first element of a tree range must be less than the first element of removing range.");
    return;
  }
  if (r->last <= b) {
    RS_FAIL("The last element of a tree range must be greater than the last element of removing range.");
    return;
  }
  // Copied before r->last is overwritten. Removing [4, 6] from [1, 10] makes the tail [7, 10] and
  // leaves [1, 3] in the old node.
  const range_t tail = {b + 1, r->last};
  r->last = a - 1;
  // The position is built by hand, as the tail belongs directly behind the range it was cut from.
  const rbtree_position_t after = {pa.prev, successor(pa.prev)};
  rs_rbtree_insert_at(list->tree, &after, &tail);
}

bool rs_range_list_contains(const range_list_t *list, uint32_t a, uint32_t b) {
  rs_range_list_check(list, CHECK_QUICK);
  if (!pair_ok(a, b)) return false;
  const rbtree_position_t p = search(list, a);
  if (!is_match(p)) return false;
  // Ranges never touch, so one range must cover the whole of [a, b]: {[1, 3], [5, 9]} does not
  // contain [2, 6].
  const range_t *r = range_of(p.prev);
  return r->first <= a && b <= r->last;
}

bool rs_range_list_includes(const range_list_t *list, const range_list_t *other) {
  rs_range_list_check(list, CHECK_QUICK);
  rs_range_list_check(other, CHECK_QUICK);
  // An empty other is included in every list, as the loop finds nothing to refuse.
  for (rbtree_node_t *c = rs_rbtree_first(other->tree); c != nullptr;) {
    const range_t *r = range_of(rbtree_next(&c));
    if (!rs_range_list_contains(list, r->first, r->last)) return false;
  }
  return true;
}

void rs_range_list_merge(range_list_t *list, const range_list_t *other) {
  rs_range_list_check(list, CHECK_QUICK);
  rs_range_list_check(other, CHECK_QUICK);
  for (rbtree_node_t *c = rs_rbtree_first(other->tree); c != nullptr;) {
    const range_t *r = range_of(rbtree_next(&c));
    rs_range_list_add(list, r->first, r->last);
  }
}

uint64_t rs_range_list_count(const range_list_t *list) {
  rs_range_list_check(list, CHECK_QUICK);
  uint64_t total = 0;
  for (rbtree_node_t *c = rs_rbtree_first(list->tree); c != nullptr;) {
    const range_t *r = range_of(rbtree_next(&c));
    // The sum needs 64 bits: the single range [0, 0xFFFFFFFF] alone counts 4294967296 values.
    total += uint64_t{uint32_t(r->last - r->first)} + 1;
  }
  return total;
}

void rs_range_list_expand(const range_list_t *list, array_t *array) {
  rs_range_list_check(list, CHECK_QUICK);
  if (array_element_size(array) != 4) {
    RS_FAIL("Array elements wrong size.");
    return;
  }
  for (rbtree_node_t *c = rs_rbtree_first(list->tree); c != nullptr;) {
    const range_t *r = range_of(rbtree_next(&c));
    array_set_min_capacity(array, array_count(array) + uint64_t{r->last - r->first} + 1);
    for (uint32_t v = r->first; v < r->last; ++v) array_append(array, &v);
    array_append(array, &r->last);  // on its own: last may be 0xFFFFFFFF
  }
}

void rs_range_list_find(const range_list_t *list, uint32_t value, rbtree_node_t **cursor) {
  rs_range_list_check(list, CHECK_QUICK);
  if (cursor == nullptr) {
    RS_FAIL("Iterator is NULL.");
    return;
  }
  *cursor = search(list, value).next;
}

int rs_range_list_next(const range_list_t *list, rbtree_node_t **cursor, uint32_t *first,
                       uint32_t *last) {
  rs_range_list_check(list, CHECK_QUICK);
  if (cursor == nullptr) {
    RS_FAIL("Iterator is NULL.");
    return 0;
  }
  if (*cursor == nullptr) {
    *first = *last = 0;
    return 0;
  }
  // The cursor moves on before the range is handed out, so the caller may remove that range and
  // still continue from the cursor.
  const range_t *r = range_of(rbtree_next(cursor));
  *first = r->first;
  *last = r->last;
  return 1;
}
