// bplustree_iterator: walks a tree's elements in (key, serial) order: all
// of them (style 1), those of one key (style 2, also in reverse), or the
// first of every key (style 3).
//
// An iterator holds no node between calls: it keeps copies of its current
// element and the tree's modification counter, and finds its place again
// at every step (from the saved leaf while the tree is unchanged, else from
// the root), so the tree may change between steps, also through the
// iterator.  Steps across nodes check the order of the pairs, so damaged
// links end in an error, never a loop.
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/store/bplustree_internal.h"

namespace {

// Steps a cursor through the leaves of a tree by copying out one element at a time. Each step
// builds a short-lived position that holds the cache reference, finds the saved pair again through
// locate, moves it by one element or one key, and copies the result into the iterator with set_to.
// The tree's counter, compared with the iterator's copy, decides whether the saved leaf number may
// still be used. An iterator either has a current element or is at its end; apart from the end
// test and destruction, the public operations on it require a current element.
struct position {
  cache_reference *r = nullptr;
  bplustree_node_t *leaf = nullptr;
  bplustree_element_t *e = nullptr;
  position() = default;
  // Two copies would release the same cache reference twice, so ownership is handed over by hand,
  // as in retreat.
  position(const position &) = delete;
  position &operator=(const position &) = delete;
  ~position() { node_release(r); }
};

// Keeps the key in the one-key style, where it is the search key and not just a copy of the
// current element. The other styles get a new key block from set_to.
void clear_current(bplustree_iterator_t *it) {
  if (it->style != BPLUSTREE_ITERATE_ONE_KEY && it->key != nullptr) {
    block_destroy(it->key);
    it->key = nullptr;
  }
  if (it->user_data != nullptr) block_destroy(it->user_data);
  it->user_data = nullptr;
  it->serial = 0;
  it->value = 0;
  it->leaf = 0;
}

// Here the key goes in every style, so an iterator at its end owns no blocks. Next and previous
// both require a current element, so there is no stepping back from the end.
void set_end(bplustree_iterator_t *it) {
  clear_current(it);
  if (it->key != nullptr) block_destroy(it->key);
  it->key = nullptr;
  it->at_end = 1;
}

bool same_key(const bplustree_iterator_t *it, const bplustree_element_t *e) {
  return memcmp(e->key.address, it->key->address, it->tree->key_width) == 0;
}

// The one place where an iterator takes on a new element. No element, or in the one-key style an
// element of another key, means the end; that is how a one-key walk stops in either direction.
void set_to(bplustree_iterator_t *it, const position &p) {
  if (p.e == nullptr || (it->style == BPLUSTREE_ITERATE_ONE_KEY && !same_key(it, p.e))) {
    set_end(it);
    return;
  }
  // The counter is saved together with the leaf number below. Locate uses that number only while
  // the counters match, so the two must be updated as a pair.
  it->counter = it->tree->counter;
  if (it->style != BPLUSTREE_ITERATE_ONE_KEY) {
    // An existing key block is overwritten in place; its length fits because all keys of a tree
    // have the same width.
    if (it->key == nullptr)
      it->key = block_create_copy(p.e->key.address, p.e->key.length);
    else
      memcpy(it->key->address, p.e->key.address, p.e->key.length);
  }
  // Created even when the width is 0, since bplustree_iterator_check wants a user data block on
  // every iterator that is not at its end.
  if (it->user_data == nullptr) it->user_data = block_create_zeroed(it->tree->user_data_width);
  if (it->tree->user_data_width != 0)
    memcpy(it->user_data->address, p.e->user_data.address, it->tree->user_data_width);
  it->serial = p.e->serial;
  it->leaf = p.leaf->index;
  it->value = p.e->value;
  it->at_end = 0;
}

// Finds the current pair again; *exact tells whether it still exists.
// With nearest and no exact match, the element after its place.
error_stack_t *locate(bplustree_iterator_t *it, bool nearest, log_t *log, position &p, bool *exact) {
  bplustree_t *t = it->tree;
  *exact = false;
  // After a change the saved leaf may have been split, merged or freed, so only key and serial are
  // relied on and the search starts at the root.
  if (t->counter != it->counter)
    return bplustree_descend(t, it->key->address, it->serial, nearest, log, &p.r, &p.leaf, &p.e, exact, nullptr);
  error_stack_t *es = node_get(t, 1, it->leaf, log, &p.r, &p.leaf);
  if (es != nullptr) return es;
  if (p.leaf == nullptr) return bplustree_corrupt("B+ Tree iterator leaf vanished.");
  find_element_by_value(t, p.leaf, it->key->address, it->serial, nearest, &p.e, exact, nullptr);
  // The saved place lies behind the last element of this leaf, so the element after it is the
  // first of the next leaf. Starting from the last element lets advance_one_element cross over and
  // check the order on the way.
  if (p.e == nullptr && nearest) {
    p.e = element_last(p.leaf);
    if (p.e == nullptr) return bplustree_corrupt("B+ Tree node with no elements.");
    return advance_one_element(t, &p.r, &p.leaf, &p.e, true, log);
  }
  return nullptr;
}

// When the saved pair is gone, locate already returns the one after it, and another step would
// skip an element; hence the move only on an exact match.
error_stack_t *advance(bplustree_iterator_t *it, log_t *log) {
  position p;
  bool exact = false;
  error_stack_t *es = locate(it, true, log, p, &exact);
  if (es != nullptr) return es;
  if (p.e != nullptr && exact) es = advance_one_element(it->tree, &p.r, &p.leaf, &p.e, true, log);
  // Skips the remaining serials of the current key. With (A, 1), (A, 2), (B, 1) and the iterator
  // at (A, 1), the move above gives (A, 2), which still matches A, and the loop goes on to (B, 1).
  while (es == nullptr && p.e != nullptr && it->style == BPLUSTREE_ITERATE_ALL_KEYS && same_key(it, p.e))
    es = advance_one_element(it->tree, &p.r, &p.leaf, &p.e, true, log);
  if (es != nullptr) return es;
  set_to(it, p);
  return nullptr;
}

error_stack_t *retreat(bplustree_iterator_t *it, log_t *log) {
  position p;
  bool exact = false;
  error_stack_t *es = locate(it, true, log, p, &exact);
  if (es != nullptr) return es;
  if (p.e != nullptr && exact) {
    es = retreat_one_element(it->tree, &p.r, &p.leaf, &p.e, true, log);
    if (es != nullptr) return es;
    // Style 3 going back lands on the first element of the previous key.
    if (it->style == BPLUSTREE_ITERATE_ALL_KEYS && p.e != nullptr) {
      // Looks one element ahead with q before committing p to it. From (B, 5) in (A, 1), (A, 2),
      // (B, 5), p first becomes (A, 2); q then finds (A, 1) with the same key, p takes it over,
      // and the next q finds nothing, so (A, 1) stays.
      for (;;) {
        position q;
        q.leaf = p.leaf;
        q.e = p.e;
        // The step moves or releases the reference it is given, so q needs one of its own while p
        // keeps its leaf held.
        cache_reference *copy = rs_cache_lib_reference_create_copy(p.r);
        q.r = copy;
        es = retreat_one_element(it->tree, &q.r, &q.leaf, &q.e, true, log);
        if (es != nullptr) return es;
        if (q.e == nullptr || memcmp(q.e->key.address, p.e->key.address, it->tree->key_width) != 0) break;
        node_release(p.r);
        p.r = q.r;
        p.leaf = q.leaf;
        p.e = q.e;
        // The reference now belongs to p. Without this the destructor of q would release it at the
        // end of the round.
        q.r = nullptr;
      }
    }
  }
  set_to(it, p);
  return nullptr;
}

// The check runs first because it establishes that there is a current element and a tree to ask
// about.
error_stack_t *step(bplustree_iterator_t *it, bool forward, log_t *log) {
  bplustree_iterator_check(it, true);
  error_stack_t *es = bplustree_usable(it->tree);
  if (es != nullptr) return es;
  return forward ? advance(it, log) : retreat(it, log);
}

}  // namespace

// With not_at_end false both states are accepted, but an iterator that is not at its end must
// still have key, user data and a nonzero serial.
void bplustree_iterator_check(const bplustree_iterator_t *it, bool not_at_end) {
  if (it == nullptr) {
    RS_FAIL("Null iterator.");
    return;
  }
  if (it->magic1 != BPLUSTREE_ITERATOR_MAGIC1) RS_FAIL("Header magic number wrong.");
  if (it->magic2 != BPLUSTREE_ITERATOR_MAGIC2) RS_FAIL("Trailer magic number wrong.");
  if (it->tree == nullptr) RS_FAIL("NULL bplustree");
  if (!it->at_end) {
    if (it->style == BPLUSTREE_ITERATE_ONE_KEY && it->key == nullptr) RS_FAIL("1 key iteration always needs a key!");
    if (it->key == nullptr) RS_FAIL("Iterator not at end, but current key is null!");
    if (it->user_data == nullptr) RS_FAIL("Iterator not at end, but current user data is null!");
    if (it->serial == 0) RS_FAIL("Iterator not at end, but current serial is 0!");
  } else if (not_at_end) {
    RS_FAIL("Shouldn't be at end, but it is.");
  }
}

// The iterator keeps a plain pointer to the tree and does not own it, so the tree must outlive it.
// Finding nothing is no error: the caller gets an iterator that is already at its end.
error_stack_t *bplustree_iterate(bplustree_t *tree, uint32_t style, uint32_t direction,
                                 const block_t *key, log_t *log, bplustree_iterator_t **iterator) {
  bplustree_check(tree);
  if (iterator == nullptr) RS_FAIL("Passed null reference to return iterator.");
  *iterator = nullptr;
  if (style < BPLUSTREE_ITERATE_ALL || style > BPLUSTREE_ITERATE_ALL_KEYS) RS_FAIL("Invalid iteration style");
  if (direction > BPLUSTREE_REVERSE || (direction == BPLUSTREE_REVERSE && style != BPLUSTREE_ITERATE_ONE_KEY))
    RS_FAIL("Reverse iteration is only certian to work with single key style.");
  if (style == BPLUSTREE_ITERATE_ONE_KEY && key == nullptr) RS_FAIL("1 key iteration needs a key!");
  if (key != nullptr && key->length != tree->key_width) RS_FAIL("Provided key does not match tree key width!");
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  auto *it = static_cast<bplustree_iterator_t *>(mem_calloc(sizeof(bplustree_iterator_t)));
  it->magic1 = BPLUSTREE_ITERATOR_MAGIC1;
  it->style = style;
  it->direction = direction;
  it->tree = tree;
  it->counter = tree->counter;
  it->magic2 = BPLUSTREE_ITERATOR_MAGIC2;
  if (style == BPLUSTREE_ITERATE_ONE_KEY) it->key = block_create_copy(key->address, key->length);
  position p;
  bool exact = false;
  if (style != BPLUSTREE_ITERATE_ONE_KEY && key != nullptr) {
    // Leaves hold no serial 0, so (key, 0) sorts before every pair of that key. The nearest match
    // is then the key's first pair or, if the key is absent, the first pair of a later key.
    es = bplustree_descend(tree, key->address, 0, true, log, &p.r, &p.leaf, &p.e, &exact, nullptr);
    if (es == nullptr && p.leaf != nullptr && p.e == nullptr) {
      // Past the end of its leaf: the first element of the next one.
      p.e = element_last(p.leaf);
      es = advance_one_element(tree, &p.r, &p.leaf, &p.e, true, log);
    }
  } else if (style != BPLUSTREE_ITERATE_ONE_KEY) {
    // An empty tree leaves the leaf null, and with it p.e, which set_to turns into the end.
    es = bplustree_leftmost(tree, 1, log, &p.r, &p.leaf);
    if (es == nullptr && p.leaf != nullptr) p.e = element_first(p.leaf);
  } else if (direction == BPLUSTREE_FORWARD) {
    es = bplustree_descend(tree, key->address, 0, false, log, &p.r, &p.leaf, &p.e, &exact, nullptr);
  } else {
    uint32_t highest = 0;
    es = search(tree, key->address, log, &p.r, &p.leaf, &p.e, &exact, &highest);
    // The descent below fills the same fields, so the reference from the search has to be given
    // back first or it would be lost.
    node_release(p.r);
    p.r = nullptr;
    p.leaf = nullptr;
    p.e = nullptr;
    // A reverse walk starts at the highest serial of the key. An exact match from the search
    // stands for the top serial, 0xFFFFFFFF; a highest serial of 0 means there is nothing to find,
    // and p stays empty.
    if (es == nullptr && exact) highest = 0xFFFFFFFFu;
    if (es == nullptr && highest != 0)
      es = bplustree_descend(tree, key->address, highest, false, log, &p.r, &p.leaf, &p.e, &exact, nullptr);
  }
  if (es != nullptr) {
    // Destruction checks the iterator, and one without user data passes only when it is marked as
    // at its end.
    set_end(it);
    bplustree_iterator_destroy(it);
    return es;
  }
  set_to(it, p);
  bplustree_iterator_check(it, false);
  *iterator = it;
  return nullptr;
}

// Next follows the direction chosen at creation, so in a reverse walk it goes to lower serials;
// previous is its mirror.
error_stack_t *bplustree_iterator_next(bplustree_iterator_t *it, log_t *log) {
  return step(it, it->direction == BPLUSTREE_FORWARD, log);
}

error_stack_t *bplustree_iterator_previous(bplustree_iterator_t *it, log_t *log) {
  return step(it, it->direction != BPLUSTREE_FORWARD, log);
}

// Brings the copies up to date after changes to the tree. *moved stays 0 if the pair still exists,
// even when its value or user data was copied anew, and becomes 1 if the iterator went to the
// following element or to the end.
error_stack_t *bplustree_iterator_refresh(bplustree_iterator_t *it, log_t *log, uint8_t *moved) {
  bplustree_iterator_check(it, true);
  if (moved == nullptr) RS_FAIL("Passed null pointer for was updated.");
  *moved = 0;
  error_stack_t *es = bplustree_usable(it->tree);
  if (es != nullptr) return es;
  if (it->tree->counter == it->counter) return nullptr;
  {
    position p;
    bool exact = false;
    es = locate(it, false, log, p, &exact);
    // The first lookup accepts only the pair itself. Its failure is dropped, and the second lookup
    // settles the outcome, including any error.
    if (es == nullptr && exact) {
      set_to(it, p);
      return nullptr;
    }
    es_free(es);
  }
  position p;
  bool exact = false;
  es = locate(it, true, log, p, &exact);
  if (es != nullptr) return es;
  set_to(it, p);
  *moved = exact ? 0 : 1;
  return nullptr;
}

// Places the iterator on a following element first and then removes the old pair. With in_style
// set, the style that visits each key once moves on to the next key; otherwise the next pair is
// taken even if it has the same key.
error_stack_t *bplustree_iterator_remove(bplustree_iterator_t *it, bool in_style, log_t *log,
                                         uint64_t *value) {
  bplustree_iterator_check(it, true);
  if (value == nullptr) RS_FAIL("Passed NULL value pointer.");
  *value = 0;
  bplustree_t *t = it->tree;
  error_stack_t *es = bplustree_usable(t);
  if (es != nullptr) return es;
  // Copied because set_to overwrites the iterator's key, or destroys it at the end, before the
  // removal needs it.
  block_t *key = block_create_copy(it->key->address, it->key->length);
  uint32_t serial = it->serial;
  {
    position p;
    bool exact = false;
    es = locate(it, false, log, p, &exact);
    // A pair that is already gone is not an error: null is returned with *value 0, and the
    // iterator stays where it was.
    if (es != nullptr || !exact) {
      block_destroy(key);
      return es;
    }
    es = advance_one_element(t, &p.r, &p.leaf, &p.e, true, log);
    while (es == nullptr && in_style && p.e != nullptr && it->style == BPLUSTREE_ITERATE_ALL_KEYS &&
           same_key(it, p.e))
      es = advance_one_element(t, &p.r, &p.leaf, &p.e, true, log);
    if (es != nullptr) {
      block_destroy(key);
      return es;
    }
    // The skipping loop above compares with the key in the iterator, so the iterator may be
    // changed only now. Should the removal alter the counter, the next step will search from the
    // root and not use the leaf saved here.
    set_to(it, p);
  }
  // The removal rebalances: nothing of the position above may be held.
  uint64_t before = t->counter;
  es = bplustree_remove_element(t, key->address, serial, log, value);
  block_destroy(key);
  // No error and an unchanged counter mean that nothing was modified, so there is nothing to
  // commit. Otherwise the error, or null, is passed to the commit, whose result is returned.
  if (es == nullptr && t->counter == before) return nullptr;
  return bplustree_commit(t, log, es, false);
}

// The block stays the iterator's own. A later step may overwrite it in place or destroy it at the
// end, so a caller that needs the key for longer must copy it.
const block_t *bplustree_iterator_key(const bplustree_iterator_t *it) {
  bplustree_iterator_check(it, true);
  return it->key;
}

uint32_t bplustree_iterator_serial(const bplustree_iterator_t *it) {
  bplustree_iterator_check(it, true);
  return it->serial;
}

// As with the key, the returned block belongs to the iterator and its contents change with the
// next step.
const block_t *bplustree_iterator_user_data(const bplustree_iterator_t *it) {
  bplustree_iterator_check(it, true);
  return it->user_data;
}

uint64_t bplustree_iterator_value(const bplustree_iterator_t *it) {
  bplustree_iterator_check(it, true);
  return it->value;
}

// The one accessor that may be called at the end, so loops have to ask this before reading key,
// serial or value.
bool bplustree_iterator_at_end(const bplustree_iterator_t *it) {
  bplustree_iterator_check(it, false);
  return it->at_end != 0;
}

void bplustree_iterator_destroy(bplustree_iterator_t *it) {
  if (it == nullptr) return;
  bplustree_iterator_check(it, false);
  if (it->key != nullptr) block_destroy(it->key);
  if (it->user_data != nullptr) block_destroy(it->user_data);
  // Cleared before the memory is given back, so that a stale pointer is more likely to fail the
  // magic number check.
  it->magic1 = 0;
  it->magic2 = 0;
  mem_free(it);
}
