// Keyed tree over the core: elements are one allocation of header + record.
#include "lib_quillon_c/store/rs_rbtree.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

struct element_t {
  uint32_t magic;
  rbtree_node_t node;
  // the record follows, aligned for any scalar
};

// Rounded up to a multiple of 16, so the record is as well aligned as the allocation itself, up to
// 16 bytes; a header of 40 bytes would take 48.
const size_t kOverhead = (sizeof(element_t) + 15) / 16 * 16;

// Steps back from the embedded node to its element. The node must sit in an element_t: for a node
// from elsewhere the result points at unrelated memory, which only the magic can reveal.
element_t *element_of(const rbtree_node_t *node) {
  return reinterpret_cast<element_t *>(reinterpret_cast<char *>(const_cast<rbtree_node_t *>(node)) -
                                       offsetof(element_t, node));
}

element_t *element_of_record(void *record) {
  return reinterpret_cast<element_t *>(static_cast<char *>(record) - kOverhead);
}

char *record_of(element_t *e) { return reinterpret_cast<char *>(e) + kOverhead; }

const void *key_of(const rs_rbtree_t *tree, const rbtree_node_t *node) {
  return record_of(element_of(node)) + tree->key_offset;
}

// Counts the element at once but leaves the record and the node's links unset. The caller must
// fill the record and link the node, else the count and the tree disagree.
element_t *new_element(rs_rbtree_t *tree) {
  auto *e = static_cast<element_t *>(mem_alloc(kOverhead + tree->record_size));
  e->magic = RS_RBTREE_ELEMENT_MAGIC;
  ++tree->count;
  return e;
}

bool element_ok(const element_t *e) {
  if (e == nullptr) {
    RS_FAIL("Tree element must not be NULL.");
    return false;
  }
  if (e->magic != RS_RBTREE_ELEMENT_MAGIC) {
    RS_FAIL("Tree element magic.");
    return false;
  }
  return true;
}

void release(rs_rbtree_t *tree, element_t *e) {
  if (!element_ok(e)) return;
  --tree->count;
  // Changed before the memory goes back, so that a stale pointer to the element does not carry a
  // live magic at the time of the free.
  e->magic = RS_RBTREE_ELEMENT_MAGIC_FREED;
  mem_free(e);
}

void unlink_release(rs_rbtree_t *tree, rbtree_node_t *node) {
  element_t *e = element_of(node);
  // Tested before the fixup, which would otherwise relink the tree through the fields of something
  // that is not an element.
  if (!element_ok(e)) return;
  remove_fixup(&tree->root, node);
  release(tree, e);
}

// Copies a node, then its left and right subtrees, so the recursion is as deep as the tree is
// high. No comparison runs and nothing is rebalanced, since the colours come along. Records are
// copied byte for byte: a pointer inside one is shared by both trees.
rbtree_node_t *copy_subtree(rs_rbtree_t *tree, const rbtree_node_t *from, rbtree_node_t *parent) {
  if (from == nullptr) return nullptr;
  element_t *e = new_element(tree);
  std::memcpy(record_of(e), record_of(element_of(from)), tree->record_size);
  e->node.colour = from->colour;
  e->node.parent = parent;
  e->node.left = copy_subtree(tree, from->left, &e->node);
  e->node.right = copy_subtree(tree, from->right, &e->node);
  return &e->node;
}

}  // namespace

rs_rbtree_t *rs_rbtree_create(uint64_t record_size, uint64_t key_offset, uint64_t key_size,
                              rs_rbtree_compare_fn compare) {
  // The subtraction comes after the size test and so cannot wrap, whereas key_offset + key_size
  // could. A record of 8 bytes with a key of 4 allows offsets 0 to 4.
  if (record_size < key_size || key_offset > record_size - key_size) {
    RS_FAIL("Record size must include key size.");
    return nullptr;
  }
  auto *tree = static_cast<rs_rbtree_t *>(mem_alloc_try(sizeof(rs_rbtree_t)));
  if (tree == nullptr) return nullptr;
  tree->record_size = record_size;
  tree->key_offset = key_offset;
  tree->key_size = key_size;
  tree->compare = compare;
  tree->root = rbtree_nil();
  tree->count = 0;
  return tree;
}

rs_rbtree_t *rs_rbtree_create_whole_key(uint64_t record_size, rs_rbtree_compare_fn compare) {
  return rs_rbtree_create(record_size, 0, record_size, compare);
}

void rs_rbtree_destroy(rs_rbtree_t *tree) {
  if (tree == nullptr) return;
  // Collected first: releasing in order while walking would climb through
  // parents already freed.
  std::vector<rbtree_node_t *> nodes;
  nodes.reserve(tree->count);
  for (rbtree_node_t *cursor = rbtree_first(&tree->root); cursor != nullptr;)
    nodes.push_back(rbtree_next(&cursor));
  // The nodes are not unlinked one by one: the whole tree goes, so rebalancing it would be wasted
  // work.
  for (rbtree_node_t *n : nodes) release(tree, element_of(n));
  tree->root = nullptr;
  RS_ASSERT(tree->count == 0, "Must release all elements before destroying tree.");
  mem_free(tree);
}

rs_rbtree_t *rs_rbtree_duplicate(const rs_rbtree_t *tree) {
  rs_rbtree_t *copy =
      rs_rbtree_create(tree->record_size, tree->key_offset, tree->key_size, tree->compare);
  if (copy == nullptr) return nullptr;
  copy->root = copy_subtree(copy, tree->root, nullptr);
  return copy;
}

// On a match prev and next are both the matching node; otherwise they are the neighbours between
// which the key belongs, with null at either end. The callers below test for that equality.
rbtree_position_t rs_rbtree_search(const rs_rbtree_t *tree, const void *key) {
  rbtree_position_t position = {nullptr, nullptr};
  rbtree_node_t *cursor = tree->root;
  while (cursor != nullptr)
    rbtree_search_step(&position, &cursor, tree->compare(key, key_of(tree, cursor)));
  return position;
}

void *rs_rbtree_find(rs_rbtree_t *tree, const void *key, bool create) {
  rbtree_position_t position = rs_rbtree_search(tree, key);
  if (position.prev != nullptr && position.prev == position.next)
    return rs_rbtree_record(position.prev);
  if (!create) return nullptr;
  element_t *e = new_element(tree);
  std::memset(record_of(e), 0, tree->record_size);
  std::memcpy(record_of(e) + tree->key_offset, key, tree->key_size);
  // The position from the search is still good, as allocating an element does not touch the tree.
  // The key is in the record already, so the order holds from the moment of linking.
  rbtree_insert_at(&tree->root, &position, &e->node);
  return record_of(e);
}

int rs_rbtree_remove_key(rs_rbtree_t *tree, const void *key) {
  rbtree_position_t position = rs_rbtree_search(tree, key);
  if (position.prev == nullptr || position.prev != position.next) return 0;
  unlink_release(tree, position.prev);
  return 1;
}

rbtree_node_t *rs_rbtree_lower_bound(const rs_rbtree_t *tree, const void *key) {
  // On a match next is the matching node itself. With the keys 10, 20 and 30, a search for 20
  // gives 20, for 25 gives 30 and for 35 gives null.
  return rs_rbtree_search(tree, key).next;
}

rbtree_node_t *rs_rbtree_upper_bound(const rs_rbtree_t *tree, const void *key) {
  rbtree_position_t position = rs_rbtree_search(tree, key);
  // A match has to be stepped over: with the keys 10, 20 and 30, a search for 20 gives 30. Without
  // a match the result equals the lower bound.
  if (position.next != nullptr && position.prev == position.next) {
    rbtree_node_t *cursor = position.next;
    rbtree_next(&cursor);
    return cursor;
  }
  return position.next;
}

rbtree_node_t *rs_rbtree_insert_at(rs_rbtree_t *tree, const rbtree_position_t *position,
                                   const void *record) {
  // A position on a match would add a duplicate key. The record's order is not compared here, so
  // the position must come from a search for the same key with no change to the tree since.
  if (position->prev != nullptr && position->prev == position->next) {
    RS_FAIL("Only one node.");
    return nullptr;
  }
  element_t *e = new_element(tree);
  std::memcpy(record_of(e), record, tree->record_size);
  rbtree_insert_at(&tree->root, position, &e->node);
  return &e->node;
}

void rs_rbtree_remove_record(rs_rbtree_t *tree, void *record) {
  if (record == nullptr) {
    RS_FAIL("Tree element must not be NULL.");
    return;
  }
  // The address must be one this tree gave out, the start of a record: the element is found by
  // going back kOverhead bytes from it.
  element_t *e = element_of_record(record);
  if (!element_ok(e)) return;
  unlink_release(tree, &e->node);
}

void rs_rbtree_remove_at(rs_rbtree_t *tree, rbtree_node_t **cursor) {
  if (cursor == nullptr) {
    RS_FAIL("p_iterator must not be NULL.");
    return;
  }
  // The successor is found while the node is still linked; after the removal its links are gone.
  rbtree_node_t *node = rbtree_next(cursor);
  if (node != nullptr) unlink_release(tree, node);
}

void rs_rbtree_remove_range(rs_rbtree_t *tree, rbtree_node_t *begin, rbtree_node_t *end) {
  if (begin == nullptr) {
    RS_ASSERT(end == nullptr, "If begin is null then end must be null");
    return;
  }
  // An end that does not follow begin in order is never met, and everything from begin to the last
  // node is removed. Equal bounds remove nothing.
  rbtree_node_t *cursor = begin;
  while (cursor != nullptr && cursor != end) rs_rbtree_remove_at(tree, &cursor);
}

rbtree_node_t *rs_rbtree_first(const rs_rbtree_t *tree) {
  return rbtree_first(const_cast<rbtree_node_t **>(&tree->root));
}

// Gives the core functions direct access to the root. The count changes only in new_element and
// release, so linking or unlinking through this pointer leaves it as it was.
rbtree_node_t **rs_rbtree_root(rs_rbtree_t *tree) { return &tree->root; }

void *rs_rbtree_record(const rbtree_node_t *node) {
  return node == nullptr ? nullptr : record_of(element_of(node));
}

uint64_t rs_rbtree_count(const rs_rbtree_t *tree) { return tree->count; }

uint64_t rs_rbtree_memory_size(const rs_rbtree_t *tree) {
  // With an overhead of 48, three records of 8 bytes add 3 * 56 = 168 bytes to the header. The
  // allocator's own bookkeeping is not included.
  return sizeof(rs_rbtree_t) + tree->count * (tree->record_size + kOverhead);
}

uint64_t rs_rbtree_element_overhead(void) { return kOverhead; }
