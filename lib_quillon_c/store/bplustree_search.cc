// bplustree_search: the descent, insertion with serial numbers and splits,
// removal with borrowing and merging, user-data updates and the small
// lookups.  Every modifying call ends in bplustree_commit.
//
// Invariant restored by every operation: an internal element names a child
// and carries the child's last (key, serial), the largest pair beneath it.
// Splits put the new node on the left with the lower half; merges keep the
// right-hand node.
#include <cstring>

#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/store/bplustree_internal.h"
#include "lib_quillon_c/text/rope.h"

namespace {

using held = bplustree_held;

// Overwrites key and serial in place and leaves the value alone, so the element goes on naming the
// same child. The caller marks the node dirty.
void set_pair(bplustree_element_t *to, const bplustree_element_t *from) {
  memcpy(to->key.address, from->key.address, to->key.length);
  to->serial = from->serial;
}

void check_key(const bplustree_t *tree, const block_t *key) {
  if (key == nullptr || key->address == nullptr) RS_FAIL("Key is NULL.");
  if (key->length != tree->key_width) RS_FAIL("Key width does not match the tree.");
}

// Moves from's elements after the first `keep` to the front of to, in order.
void move_tail_to_front(bplustree_node_t *from, uint32_t keep, bplustree_node_t *to) {
  // The insertion point is fixed once, which preserves the order. Keeping 3 of 1, 2, 3, 4, 5 with
  // 6, 7 in the target puts 4 before 6 and then 5 before 6, giving 4, 5, 6, 7. An empty target
  // gives null here, and the elements are appended.
  bplustree_element_t *front = element_first(to);
  bplustree_element_t *e = element_nth(from, keep + 1);
  while (e != nullptr) {
    bplustree_element_t *next = element_next(from, e);
    element_move(from, e, to, front);
    e = next;
  }
}

// Moves from's first `n` elements to the end of to.
void move_head_to_end(bplustree_node_t *from, uint32_t n, bplustree_node_t *to) {
  // The first element is looked up anew each time because the previous one has just left the list.
  for (uint32_t i = 0; i < n; i++) element_move(from, element_first(from), to, nullptr);
}

error_stack_t *split(bplustree_t *tree, held &node, log_t *log);

// Finds the parent and the element that names this node. A root has no parent, so a new root one
// level up is made with the node as its single child. That is below the root's minimum until split
// adds the second child.
error_stack_t *split_parent_of(bplustree_t *tree, held &node, held &parent,
                               bplustree_element_t **e, log_t *log) {
  bplustree_node_t *n = node.n;
  if (n->index == tree->root_index) {
    error_stack_t *es = node_create_new(tree, n->level + 1, &parent.r, &parent.n);
    if (es != nullptr) return es;
    *e = element_add_child(parent.n, nullptr, n);
    bplustree_set_root(tree, parent.n);
    return nullptr;
  }
  return node_get_parent(tree, n, false, log, &parent.r, &parent.n, e);
}

// The node keeps its index and its largest pair, so the parent's existing element remains correct
// and only one for the new left node is added. Parent, left neighbour and new node are all
// obtained before any element moves.
error_stack_t *split(bplustree_t *tree, held &node, log_t *log) {
  bplustree_node_t *n = node.n;
  node.dirty();
  held parent;
  bplustree_element_t *e = nullptr;
  error_stack_t *es = split_parent_of(tree, node, parent, &e, log);
  if (es != nullptr) return es;
  held left;
  if (n->left != 0) {
    es = node_get_required(tree, n->level, n->left, log, &left.r, &left.n);
    if (es != nullptr) return es;
  }
  held m;
  es = node_create_new(tree, n->level, &m.r, &m.n);
  if (es != nullptr) return es;
  uint32_t cap = bplustree_capacity(tree, n->level);
  // A full leaf of 10 gives away 5 and keeps 5. An internal node with capacity 10 is split when it
  // holds 11, so 5 leave and 6 stay. Both halves meet node_minimum.
  move_head_to_end(n, (cap + 1) / 2, m.n);
  // Links the new node between the old left neighbour and this one. At the left end of the level
  // there is no neighbour to correct.
  m.n->right = n->index;
  m.n->left = n->left;
  n->left = m.n->index;
  if (left.n != nullptr) {
    left.n->right = m.n->index;
    left.dirty();
  }
  // Placed directly before the element of the split node, which keeps the parent in order. The
  // parent may now use its spare slot.
  element_add_child(parent.n, e, m.n);
  parent.dirty();
  // These nodes are finished, and letting them go before the recursion keeps a chain of splits
  // from holding more and more of the cache.
  m.release();
  left.release();
  if (parent.n->count > tree->internal_capacity) return split(tree, parent, log);
  return nullptr;
}

// Gives the new element the serial after the highest one in use for its key. The search looks for
// the largest possible serial, so it ends just behind all existing duplicates.
error_stack_t *insert_element(bplustree_t *tree, const block_t *key, const block_t *user_data,
                              uint64_t value, log_t *log, uint32_t *serial, bool *exhausted) {
  held leaf;
  bplustree_element_t *before = nullptr;
  bool exact = false;
  uint32_t highest = 0;
  error_stack_t *es = search(tree, key->address, log, &leaf.r, &leaf.n, &before, &exact, &highest);
  if (es != nullptr) return es;
  const void *data = tree->user_data_width != 0 ? user_data->address : nullptr;
  // An empty tree gets a single leaf that is also the root, and the first serial is 1.
  if (leaf.n == nullptr) {
    es = node_create_new(tree, 1, &leaf.r, &leaf.n);
    if (es != nullptr) return es;
    element_add(leaf.n, nullptr, key->address, 1, data, value);
    bplustree_set_root(tree, leaf.n);
    *serial = 1;
    return nullptr;
  }
  if (leaf.n->count >= tree->leaf_capacity) {
    // Splitting comes before the insertion because a leaf has no spare slot. The new element may
    // belong to either half, so the position, the leaf and the highest serial all have to be found
    // again.
    es = split(tree, leaf, log);
    if (es != nullptr) return es;
    leaf.release();
    es = search(tree, key->address, log, &leaf.r, &leaf.n, &before, &exact, &highest);
    if (es != nullptr) return es;
    if (leaf.n == nullptr) return bplustree_corrupt("B+ tree lost its root in a split.");
  }
  // An exact hit means that the largest 32-bit serial is taken, so adding one would wrap to zero.
  if (exact) {
    rope_t *hex = rope_create_str("");
    misc_bintohex(key->address, key->length, hex);
    es = es_new(BPLUSTREE_ERROR_IO, "B+ tree no remaining serial numbers for key %s.", rope_str(hex));
    rope_destroy(hex);
    *exhausted = true;
    return es;
  }
  // A key with serials 1, 2 and 5 gets 6, and a new key gets 1. If the highest duplicate was
  // removed earlier, its number is given out again.
  uint32_t s = highest + 1;
  bplustree_element_t *added = element_add(leaf.n, before, key->address, s, data, value);
  leaf.dirty();
  // Appending at the end gives the leaf a new largest pair that its ancestors must carry too. The
  // descent reaches this case in the rightmost leaf, when the new pair exceeds everything in the
  // tree.
  if (before == nullptr && leaf.n->index != tree->root_index) {
    es = bplustree_propagate_max(tree, leaf.n, log);
    if (es != nullptr) {
      // Takes the new element out again so that the leaf does not keep an entry reported as
      // failed.
      element_remove(leaf.n, added);
      return es;
    }
  }
  *serial = s;
  return nullptr;
}

}  // namespace

// Scans in order for a key and serial, where serial 0 accepts the first element with the key.
// Among (k,1), (k,4) and (m,1), a search for (k,3) with nearest set returns (k,4), not exact, with
// a highest serial of 1. Without nearest the element stays null.
void find_element_by_value(const bplustree_t *tree, const bplustree_node_t *node, const void *key,
                           uint32_t serial, bool nearest, bplustree_element_t **element,
                           bool *exact, uint32_t *highest_serial) {
  *element = nullptr;
  *exact = false;
  for (bplustree_element_t *e = element_first(node); e != nullptr; e = element_next(node, e)) {
    int c = memcmp(e->key.address, key, tree->key_width);
    if (c < 0) continue;
    if (c == 0) {
      if (serial == 0 || e->serial == serial) {
        *element = e;
        *exact = true;
        return;
      }
      if (e->serial < serial) {
        // Only ever raised here, so the value accumulates over all levels of a descent, which
        // resets it at the start.
        if (highest_serial != nullptr && e->serial > *highest_serial) *highest_serial = e->serial;
        continue;
      }
    }
    if (nearest) *element = e;
    return;
  }
}

// Walks from the root to the leaf where the pair is or would be, and hands that leaf to the caller
// still held. An empty tree gives null outputs and no error.
error_stack_t *bplustree_descend(bplustree_t *tree, const void *key, uint32_t serial, bool nearest,
                                 log_t *log, cache_reference **reference, bplustree_node_t **leaf,
                                 bplustree_element_t **element, bool *exact,
                                 uint32_t *highest_serial) {
  *reference = nullptr;
  *leaf = nullptr;
  *element = nullptr;
  *exact = false;
  if (highest_serial != nullptr) *highest_serial = 0;
  if (tree->root_index == 0) return nullptr;
  held cur;
  error_stack_t *es = node_get_required(tree, tree->levels, tree->root_index, log, &cur.r, &cur.n);
  if (es != nullptr) return es;
  while (cur.n->level > 1) {
    bplustree_element_t *e = nullptr;
    bool hit = false;
    // Serials seen in internal nodes count as well. If a leaf ends in (k,5), a search for a higher
    // serial passes on to the next leaf, which may hold no k at all, and the 5 is then known only
    // from the parent's element.
    find_element_by_value(tree, cur.n, key, serial, true, &e, &hit, highest_serial);
    // A pair beyond every element goes to the last child, so that a new maximum lands in the
    // rightmost leaf.
    if (e == nullptr) e = element_last(cur.n);
    if (e == nullptr) RS_FAIL("Internal node with no elements.");
    held child;
    // The child is fetched while its parent is still held, because the index comes from an element
    // inside the parent.
    es = node_get_required(tree, cur.n->level - 1, e->value, log, &child.r, &child.n);
    if (es != nullptr) return es;
    cur.take(child);
  }
  // With serial 0 this finds the first duplicate: the descent took the first child whose last key
  // is not below the key, and the child before it ends in a smaller key.
  find_element_by_value(tree, cur.n, key, serial, nearest, element, exact, highest_serial);
  *reference = cur.r;
  *leaf = cur.n;
  // Clearing both fields passes the hold on to the caller instead of ending it here.
  cur.r = nullptr;
  cur.n = nullptr;
  return nullptr;
}

error_stack_t *search(bplustree_t *tree, const void *key, log_t *log, cache_reference **reference,
                      bplustree_node_t **leaf, bplustree_element_t **element, bool *exact,
                      uint32_t *highest_serial) {
  // The largest serial sorts behind every other for the same key, so the element returned is the
  // one to insert before, or null for the end of the leaf.
  return bplustree_descend(tree, key, 0xFFFFFFFFu, true, log, reference, leaf, element, exact,
                           highest_serial);
}

// Nodes store no parent link, so the parent is found by descending again from the root. For the
// root itself the outputs stay null and there is no error, which callers must test for.
error_stack_t *node_get_parent(bplustree_t *tree, const bplustree_node_t *node, bool check,
                               log_t *log, cache_reference **reference, bplustree_node_t **parent,
                               bplustree_element_t **parent_element) {
  *reference = nullptr;
  *parent = nullptr;
  *parent_element = nullptr;
  if (tree->root_index == 0) RS_FAIL("Called with empty tree.");
  if (node->level > tree->levels) RS_FAIL("Called with node of higher level than root.");
  if (node->level == tree->levels) {
    if (node->index != tree->root_index) return bplustree_corrupt("B+ Tree non-root node has root level.");
    return nullptr;
  }
  const bplustree_element_t *first = element_first(node);
  const bplustree_element_t *last = element_last(node);
  if (first == nullptr) return bplustree_corrupt("B+ Tree node with no elements.");
  held cur;
  error_stack_t *es = node_get_required(tree, tree->levels, tree->root_index, log, &cur.r, &cur.n);
  if (es != nullptr) return es;
  while (cur.n->level > node->level + 1) {
    bplustree_element_t *e = nullptr;
    bool hit = false;
    // Steered by the first pair, because the last one may have changed already while the ancestors
    // still carry the old value. This is the situation in which bplustree_propagate_max calls.
    find_element_by_value(tree, cur.n, first->key.address, first->serial, true, &e, &hit, nullptr);
    if (e == nullptr) e = element_last(cur.n);
    held child;
    es = node_get_required(tree, cur.n->level - 1, e->value, log, &child.r, &child.n);
    if (es != nullptr) return es;
    cur.take(child);
  }
  // At the parent's level the child's index decides, not its key, so an outdated key in the parent
  // cannot select the wrong element.
  bplustree_element_t *e = element_first(cur.n);
  while (e != nullptr && e->value != node->index) e = element_next(cur.n, e);
  if (e == nullptr) {
    es = bplustree_corrupt("B+ Tree error searching for index.");
    es_add(es, "Error finding parent node.");
    return es;
  }
  if (e->level != static_cast<int32_t>(node->level) + 1)
    return bplustree_corrupt("B+ Tree child node level inconsistent with parent.");
  // Demands that the parent's copy equals the child's last pair. Removal asks for this before it
  // rebalances, whereas bplustree_propagate_max must not, since it is about to correct that very
  // copy.
  if (check) {
    if (memcmp(e->key.address, last->key.address, tree->key_width) != 0)
      return bplustree_corrupt("B+ Tree child node key inconsistent.");
    if (e->serial != last->serial) return bplustree_corrupt("B+ Tree child node serial number inconsistent.");
  }
  *reference = cur.r;
  *parent = cur.n;
  *parent_element = e;
  cur.r = nullptr;
  cur.n = nullptr;
  return nullptr;
}

// Copies a node's last pair upwards for as long as it is also the last of its parent. If 40
// becomes 35 under a parent with 20, 40, 60, the parent changes and the climb stops, as 60 is
// still its maximum. With 20, 40 it goes on. The node passed in must not be empty.
error_stack_t *bplustree_propagate_max(bplustree_t *tree, bplustree_node_t *node, log_t *log) {
  held parent;
  bplustree_node_t *cur = node;
  while (cur->level < tree->levels) {
    held next;
    bplustree_element_t *e = nullptr;
    error_stack_t *es = node_get_parent(tree, cur, false, log, &next.r, &next.n, &e);
    if (es != nullptr) return es;
    if (next.n == nullptr) return nullptr;
    set_pair(e, element_last(cur));
    next.dirty();
    bool was_last = e == element_last(next.n);
    parent.take(next);
    // The parent stays held in the outer variable, so this pointer remains good while the next
    // ancestor is looked up.
    cur = parent.n;
    if (!was_last) break;
  }
  return nullptr;
}

// The outputs are filled only as the insertion succeeds, and duplicate keys are allowed, told
// apart by the serial returned.
error_stack_t *bplustree_insert(bplustree_t *tree, const block_t *key, const block_t *user_data,
                                uint64_t value, log_t *log, uint8_t *inserted, uint32_t *serial) {
  bplustree_check(tree);
  check_key(tree, key);
  if (inserted == nullptr || serial == nullptr) RS_FAIL("Passed NULL output pointer.");
  if (tree->user_data_width != 0 &&
      (user_data == nullptr || user_data->address == nullptr || user_data->length != tree->user_data_width))
    RS_FAIL("User data does not match the tree.");
  *inserted = 0;
  *serial = 0;
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  // The counter rises and the clean flag falls before the change starts, because
  // bplustree_set_root rejects a clean tree.
  tree->counter++;
  tree->clean = 0;
  bool exhausted = false;
  es = insert_element(tree, key, user_data, value, log, serial, &exhausted);
  if (es != nullptr) {
    es_set_code(es, BPLUSTREE_ERROR_IO);
    // Running out of serials is the caller's condition, not a fault: the
    // split before it is sound and commits like any other change.
    if (exhausted) {
      // The commit is called without the error, so the split is treated as a good change. The
      // caller still receives the error about serials, merged with a commit error if there is one.
      error_stack_t *flushed = bplustree_commit(tree, log, nullptr, false);
      return flushed != nullptr ? es_merge(es, flushed) : es;
    }
    return bplustree_commit(tree, log, es, false);
  }
  *inserted = 1;
  return bplustree_commit(tree, log, nullptr, false);
}

// Removes one element and rebalances upwards, without committing. If the element is absent, the
// counter is untouched, and bplustree_remove uses that to tell the case apart.
error_stack_t *bplustree_remove_element(bplustree_t *tree, const void *key, uint32_t serial,
                                        log_t *log, uint64_t *value) {
  *value = 0;
  held n;
  bplustree_element_t *found = nullptr;
  bool exact = false;
  error_stack_t *es = bplustree_descend(tree, key, serial, false, log, &n.r, &n.n, &found, &exact, nullptr);
  if (es != nullptr || !exact) return es;
  tree->counter++;
  tree->clean = 0;
  *value = found->value;
  // Must be determined while the element is still linked.
  bool was_last = found == element_last(n.n);
  element_remove(n.n, found);
  n.dirty();
  // The ancestors are corrected before any rebalancing, since the parent lookup below insists that
  // they match. An emptied node has no last pair to pass on.
  if (was_last && n.n->index != tree->root_index && n.n->count != 0)
    es = bplustree_propagate_max(tree, n.n, log);
  // Each round settles one level. Borrowing ends the loop, while a merge takes one element from
  // the parent and continues there.
  while (es == nullptr && node_underflows(tree, n.n)) {
    bplustree_node_t *N = n.n;
    uint32_t m = node_minimum(tree, N->level, N->index);
    // A single element leaves a node per round, so it can be only one short of its minimum.
    if (N->count + 1 != m) RS_FAIL("Node underflow error.");
    if (N->index == tree->root_index) {
      // The last element is gone, so the tree returns to its empty state. Root and leaf index must
      // be cleared together, or bplustree_set_root would fail on the next insertion.
      if (N->level == 1) {
        node_free_block(tree, n.r, N);
        n.r = nullptr;
        n.n = nullptr;
        tree->root_index = 0;
        tree->leaf_index = 0;
        tree->levels = 0;
        break;
      }
      held child;
      // An internal root with one child left is replaced by that child, which lowers the tree by
      // one level. An only child cannot have neighbours, so links on either side mean damage.
      es = node_get_required(tree, N->level - 1, element_first(N)->value, log, &child.r, &child.n);
      if (es != nullptr) break;
      if (child.n->left != 0 || child.n->right != 0) {
        es = bplustree_corrupt("New root node has a sibling.");
        break;
      }
      // The tree points to the new root before the old root's block is given up.
      bplustree_set_root(tree, child.n);
      node_free_block(tree, n.r, N);
      n.r = nullptr;
      n.n = nullptr;
      break;
    }
    held p;
    bplustree_element_t *e = nullptr;
    es = node_get_parent(tree, N, true, log, &p.r, &p.n, &e);
    if (es != nullptr) break;
    if (p.n == nullptr) {
      es = bplustree_corrupt("B+ Tree neighbors with no parent");
      break;
    }
    // These two share the parent, while the chain neighbours fetched below may hang under a
    // different one. Where both exist they must name the same node.
    bplustree_element_t *f = element_prev(p.n, e), *g = element_next(p.n, e);
    if (f != nullptr && f->value != N->left) {
      es = bplustree_corrupt("B+ Tree left sibling node has different index.");
      break;
    }
    if (g != nullptr && g->value != N->right) {
      es = bplustree_corrupt("B+ Tree right sibling node has different index.");
      break;
    }
    held ln, rn;
    // Either neighbour may come back null at an end of the level.
    es = node_get(tree, N->level, N->left, log, &ln.r, &ln.n);
    if (es == nullptr) es = node_get(tree, N->level, N->right, log, &rn.r, &rn.n);
    if (es != nullptr) break;
    if (f != nullptr && ln.n->count > m) {
      // With 9 on the left and 4 here, the left keeps 13 / 2 = 6 and 3 move over, leaving 6 and 7.
      // This node's largest pair is unchanged, so only the left sibling's element needs a new one.
      move_tail_to_front(ln.n, (ln.n->count + N->count) / 2, N);
      set_pair(f, element_last(ln.n));
      ln.dirty();
      p.dirty();
      break;
    }
    if (rn.n != nullptr && rn.n->count > m) {
      // With 9 on the right and 4 here, 9 - 6 = 3 elements move, leaving 7 here and 6 there. The
      // right neighbour keeps its largest pair, so borrowing works even when it has another
      // parent.
      move_head_to_end(rn.n, rn.n->count - (rn.n->count + N->count) / 2, N);
      set_pair(e, element_last(N));
      rn.dirty();
      p.dirty();
      if (e == element_last(p.n)) es = bplustree_propagate_max(tree, p.n, log);
      break;
    }
    // Reached only when the node is its parent's first child, so the left neighbour belongs to the
    // parent's left neighbour and must be named by the last element there.
    if (ln.n != nullptr && ln.n->count > m) {
      held pl;
      es = node_get(tree, p.n->level, p.n->left, log, &pl.r, &pl.n);
      if (es != nullptr) break;
      if (pl.n == nullptr) {
        es = bplustree_corrupt("B+ Tree parent inconsistent.");
        break;
      }
      bplustree_element_t *pe = element_last(pl.n);
      if (pe->value != ln.n->index) {
        es = bplustree_corrupt("B+ Tree parent left neighbors inconsistent.");
        break;
      }
      move_tail_to_front(ln.n, (ln.n->count + N->count) / 2, N);
      set_pair(pe, element_last(ln.n));
      ln.dirty();
      pl.dirty();
      // That element is the last of its node, so the lowered pair has to travel further up on the
      // left side.
      es = bplustree_propagate_max(tree, pl.n, log);
      break;
    }
    if (f != nullptr) {
      // Merge the left neighbour into N; the right one is not needed, and
      // a cache of three must hold N, Ln and Ln's left.
      rn.release();
      // Neither side has more than the minimum, so the merged node fits: with a minimum of 5, it
      // holds 4 + 5 = 9 of 10. Index and largest pair of this node survive, so its parent element
      // stays right.
      move_tail_to_front(ln.n, 0, N);
      N->left = ln.n->left;
      if (N->left != 0) {
        held ll;
        es = node_get_required(tree, N->level, N->left, log, &ll.r, &ll.n);
        if (es != nullptr) break;
        // The node beyond the merged one must point here before that block is freed.
        ll.n->right = N->index;
        ll.dirty();
      }
      node_free_block(tree, ln.r, ln.n);
      // The node no longer exists, so the holder must forget it.
      ln.r = nullptr;
      ln.n = nullptr;
      element_remove(p.n, f);
    } else if (g != nullptr) {
      // Merge N into its right neighbour.
      move_tail_to_front(N, 0, rn.n);
      rn.n->left = N->left;
      rn.dirty();
      if (ln.n != nullptr) {
        ln.n->right = rn.n->index;
        ln.dirty();
      }
      node_free_block(tree, n.r, N);
      n.r = nullptr;
      n.n = nullptr;
      element_remove(p.n, e);
    } else {
      es = bplustree_corrupt("B+ Tree parent inconsistent.");
      break;
    }
    p.dirty();
    // The parent has lost one element and becomes the node tested in the next round.
    n.take(p);
  }
  return es;
}

// Serial 0 removes the first element with the key. The value of the removed element is returned,
// or zero when none was found.
error_stack_t *bplustree_remove(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log,
                                uint64_t *value) {
  bplustree_check(tree);
  check_key(tree, key);
  if (value == nullptr) RS_FAIL("Passed NULL value pointer.");
  *value = 0;
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  uint64_t before = tree->counter;
  es = bplustree_remove_element(tree, key->address, serial, log, value);
  if (es == nullptr && tree->counter == before) return nullptr;  // absent: nothing changed
  return bplustree_commit(tree, log, es, false);
}

// Overwrites the user data in place. Keys and counts stay the same, so neither a split nor a
// change to the ancestors can follow. With defer set, that wish is passed on to the commit.
error_stack_t *bplustree_set_user_data(bplustree_t *tree, const block_t *key, uint32_t serial,
                                       const block_t *user_data, bool defer, log_t *log) {
  bplustree_check(tree);
  check_key(tree, key);
  if (user_data == nullptr || user_data->length != tree->user_data_width)
    RS_FAIL("User data does not match the tree.");
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  held leaf;
  bplustree_element_t *e = nullptr;
  bool exact = false;
  es = bplustree_descend(tree, key->address, serial, false, log, &leaf.r, &leaf.n, &e, &exact, nullptr);
  if (es != nullptr) return bplustree_commit(tree, log, es, defer);
  // Not found changes nothing, so it must not throw away pending work.
  if (!exact) return es_new(BPLUSTREE_ERROR_NOT_FOUND, "Couldn't find element to update header in B+ tree.");
  tree->counter++;
  tree->clean = 0;
  if (tree->user_data_width != 0) memcpy(e->user_data.address, user_data->address, tree->user_data_width);
  leaf.dirty();
  // The leaf is marked and let go first, so the commit runs without this function holding it.
  leaf.release();
  return bplustree_commit(tree, log, nullptr, defer);
}

// Finds the first element with the key, which is the one with the lowest serial. Serial, value and
// user data may each be null when not wanted, and they are left unwritten when nothing is found.
error_stack_t *bplustree_lookup(bplustree_t *tree, const block_t *key, log_t *log, uint32_t *serial,
                                uint64_t *value, block_t *user_data, uint8_t *found) {
  bplustree_check(tree);
  check_key(tree, key);
  if (user_data != nullptr && user_data->length != tree->user_data_width) RS_FAIL("Header not correct length.");
  *found = 0;
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  held leaf;
  bplustree_element_t *e = nullptr;
  bool exact = false;
  es = bplustree_descend(tree, key->address, 0, false, log, &leaf.r, &leaf.n, &e, &exact, nullptr);
  if (es != nullptr || !exact) return es;
  *found = 1;
  if (serial != nullptr) *serial = e->serial;
  if (value != nullptr) *value = e->value;
  if (user_data != nullptr && tree->user_data_width != 0)
    memcpy(user_data->address, e->user_data.address, tree->user_data_width);
  return nullptr;
}

error_stack_t *bplustree_find_value(bplustree_t *tree, const block_t *key, log_t *log,
                                    uint64_t *value, uint8_t *found) {
  return bplustree_lookup(tree, key, log, nullptr, value, nullptr, found);
}

error_stack_t *bplustree_last_key(bplustree_t *tree, log_t *log, block_t **key) {
  bplustree_check(tree);
  *key = nullptr;
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr || tree->root_index == 0) return es;
  held root;
  es = node_get_required(tree, tree->levels, tree->root_index, log, &root.r, &root.n);
  if (es != nullptr) return es;
  // An internal element carries the largest pair beneath it, so the root's last element already
  // has the largest key of the tree and no descent is needed.
  const bplustree_element_t *last = element_last(root.n);
  *key = block_create_copy(last->key.address, last->key.length);
  return nullptr;
}

// Follows the first child down to the requested level and returns that node held. An empty tree,
// or a level above the root, gives null and no error.
error_stack_t *bplustree_leftmost(bplustree_t *tree, uint32_t level, log_t *log,
                                  cache_reference **reference, bplustree_node_t **node) {
  *reference = nullptr;
  *node = nullptr;
  if (tree->root_index == 0 || level > tree->levels) return nullptr;
  held cur;
  error_stack_t *es = node_get_required(tree, tree->levels, tree->root_index, log, &cur.r, &cur.n);
  while (es == nullptr && cur.n->level > level) {
    held child;
    es = node_get_required(tree, cur.n->level - 1, element_first(cur.n)->value, log, &child.r, &child.n);
    if (es == nullptr) cur.take(child);
  }
  if (es != nullptr) return es;
  *reference = cur.r;
  *node = cur.n;
  cur.r = nullptr;
  cur.n = nullptr;
  return nullptr;
}

// Adds up the counts of the leaves along the right links and does not look at single elements. On
// an error the count may hold a partial sum.
error_stack_t *bplustree_count_elements(bplustree_t *tree, log_t *log, uint64_t *count) {
  bplustree_check(tree);
  *count = 0;
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  held cur;
  es = bplustree_leftmost(tree, 1, log, &cur.r, &cur.n);
  // A chain longer than the file has blocks is a loop in damaged links.
  uint64_t limit = tree->stash->block_count, steps = 0;
  while (es == nullptr && cur.n != nullptr) {
    *count += cur.n->count;
    if (++steps > limit) return bplustree_corrupt("B+ Tree leaf chain loops.");
    held next;
    es = node_get(tree, 1, cur.n->right, log, &next.r, &next.n);
    // Past the last leaf the fetched node is null, and taking it over ends the loop.
    if (es == nullptr) cur.take(next);
  }
  return es;
}

namespace {

int pair_order(const bplustree_element_t *a, const bplustree_element_t *b, uint32_t width) {
  return element_compare(a->key.address, a->serial, b->key.address, b->serial, width);
}

// Moves a held position by one element, crossing to the neighbour node at the edge. At the end of
// the chain reference, node and element all become null. On an error they stay as they were, so
// the caller still holds the old node.
error_stack_t *step(bplustree_t *tree, cache_reference **reference, bplustree_node_t **node,
                    bplustree_element_t **element, bool check, bool forward, log_t *log) {
  bplustree_element_t *next = forward ? element_next(*node, *element) : element_prev(*node, *element);
  if (next != nullptr) {
    *element = next;
    return nullptr;
  }
  uint64_t index = forward ? (*node)->right : (*node)->left;
  // The neighbour is kept in local variables until it has passed the checks, so the caller's
  // position is replaced only as a whole.
  cache_reference *r = nullptr;
  bplustree_node_t *n = nullptr;
  error_stack_t *es = node_get(tree, (*node)->level, index, log, &r, &n);
  if (es != nullptr) return es;
  bplustree_element_t *entered = n == nullptr ? nullptr : forward ? element_first(n) : element_last(n);
  // Only the step between two nodes is compared, not those within a node.
  if (check && n != nullptr) {
    // Arranged by position in the chain and not by direction, so one comparison serves both ways.
    const bplustree_element_t *left_pair = forward ? *element : entered;
    const bplustree_element_t *right_pair = forward ? entered : *element;
    int keys = memcmp(left_pair->key.address, right_pair->key.address, tree->key_width);
    // Equal pairs count as out of order too: (k,3) followed by (k,3) is refused, because a serial
    // may occur once per key.
    if (keys > 0 || pair_order(left_pair, right_pair, tree->key_width) >= 0) {
      node_release(r);
      if (keys != 0) return bplustree_corrupt("B+ Tree elements with different keys out of order.");
      return bplustree_corrupt(forward ? "B+ Tree elements with same key out of order."
                                       : "B+ Tree elements with same key out of order 2.");
    }
  }
  // Released last, because the comparison above still reads the old element, which lives inside
  // that node.
  node_release(*reference);
  *reference = r;
  *node = n;
  *element = entered;
  return nullptr;
}

}  // namespace

// A caller walks a range by repeating this until the element is null, and the last node has been
// released by then.
error_stack_t *advance_one_element(bplustree_t *tree, cache_reference **reference,
                                   bplustree_node_t **node, bplustree_element_t **element,
                                   bool check, log_t *log) {
  return step(tree, reference, node, element, check, true, log);
}

error_stack_t *retreat_one_element(bplustree_t *tree, cache_reference **reference,
                                   bplustree_node_t **node, bplustree_element_t **element,
                                   bool check, log_t *log) {
  return step(tree, reference, node, element, check, false, log);
}
