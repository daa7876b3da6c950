// bplustree_node: the tree object, node and element records and the
// record-level operations every other half uses: element walks, adding and
// removing elements in a node's own slots, minimum fill and the root.
//
// A node is one allocation; its slots never move, so an element pointer
// stays valid until the element is removed.  A released slot is reused
// before a fresh one is taken.
#include <cstddef>
#include <cstring>
#include <new>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/store/bplustree_internal.h"

namespace {

// Steps back from the embedded link to the record that contains it. The argument must be the link
// of a real element: a list head has no record around it, so the walkers test for null before they
// call this.
bplustree_element_t *element_of(const link_t *l) {
  return reinterpret_cast<bplustree_element_t *>(reinterpret_cast<char *>(const_cast<link_t *>(l)) -
                                                 offsetof(bplustree_element_t, link));
}

// Rounds up to a multiple of 8: 13 becomes 20 and then 16 once the low three bits are masked,
// while 16 stays 16.
uint32_t round8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~static_cast<uint64_t>(7)); }

uint64_t node_header_bytes() { return round8(sizeof(bplustree_node_t)); }

// A slot holds the record, then the key, then the user data in leaves only. Rounding the total
// keeps the record at the start of the next slot on an 8-byte offset.
uint32_t slot_bytes(const bplustree_t *tree, uint32_t level) {
  return round8(sizeof(bplustree_element_t) + tree->key_width +
                (level == 1 ? tree->user_data_width : 0));
}

// Internal nodes get one slot more than their capacity because split adds the new child's element
// to the parent first and tests for overflow afterwards. Leaves are split before an insertion, so
// they need no spare.
uint32_t slot_count(const bplustree_t *tree, uint32_t level) {
  return level == 1 ? tree->leaf_capacity : tree->internal_capacity + 1;
}

}  // namespace

void bplustree_check(const bplustree_t *tree) {
  if (tree == nullptr) {
    RS_FAIL("B+ tree is NULL.");
    return;
  }
  if (tree->magic1 != BPLUSTREE_MAGIC1) RS_FAIL("B+ tree MAG1.");
  if (tree->magic2 != BPLUSTREE_MAGIC2) RS_FAIL("B+ tree MAG2.");
  // A rebuild leaf may be set only while the tree is in rebuild mode.
  if (!tree->rebuild && tree->rebuild_leaf != nullptr)
    RS_FAIL("Leaf rebuild mode is inconsistent with internal node pointer.");
}

// Builds the tree object in memory only, with no file attached. Capacities may be zero here:
// bplustree_open_cached passes zeros and opens the file afterwards.
bplustree_t *bplustree_new(uint32_t internal_capacity, uint32_t leaf_capacity, uint32_t key_width,
                           uint32_t user_data_width, const char *name, io_stat_t *stats) {
  // Both widths are stored in 16 bits, so a larger value has to be stopped before the casts below
  // cut it short.
  if (key_width > 65535) RS_FAIL("Key too long.");
  if (user_data_width > 65535) RS_FAIL("User data too long.");
  auto *t = new bplustree_t();
  t->magic1 = BPLUSTREE_MAGIC1;
  t->name = name == nullptr ? "" : name;
  t->version = BPLUSTREE_VERSION;
  t->internal_capacity = internal_capacity;
  t->leaf_capacity = leaf_capacity;
  t->key_width = static_cast<uint16_t>(key_width);
  t->user_data_width = static_cast<uint16_t>(user_data_width);
  t->flush_mode = BPLUSTREE_FLUSH_EAGER;
  t->stats = stats;
  // A new tree counts as clean, and bplustree_set_root refuses a clean tree, so each modifying
  // call clears this flag before it touches the structure.
  t->clean = 1;
  t->magic2 = BPLUSTREE_MAGIC2;
  return t;
}

uint32_t bplustree_key_width(const bplustree_t *tree) {
  bplustree_check(tree);
  return tree->key_width;
}

uint32_t bplustree_user_data_width(const bplustree_t *tree) {
  bplustree_check(tree);
  return tree->user_data_width;
}

io_stat_t *bplustree_io_stats(const bplustree_t *tree) {
  bplustree_check(tree);
  return tree->stats;
}

uint32_t bplustree_capacity(const bplustree_t *tree, uint32_t level) {
  return level == 1 ? tree->leaf_capacity : tree->internal_capacity;
}

uint64_t node_memory_size(const bplustree_t *tree, uint32_t level) {
  return node_header_bytes() + static_cast<uint64_t>(slot_count(tree, level)) * slot_bytes(tree, level);
}

// Header and slots share one allocation, with the storage starting at the rounded header size. The
// node has no elements yet, and its index must be set before element_add_child will accept it as a
// child.
bplustree_node_t *node_new(const bplustree_t *tree, uint32_t level) {
  if (level == 0) RS_FAIL("Called with invalid level.");
  void *memory = mem_alloc(node_memory_size(tree, level));
  auto *n = new (memory) bplustree_node_t();
  n->magic1 = BPLUSTREE_NODE_MAGIC1;
  link_init(&n->elements);
  link_init(&n->released);
  n->storage = static_cast<unsigned char *>(memory) + node_header_bytes();
  n->level = level;
  n->slot_bytes = slot_bytes(tree, level);
  n->slot_capacity = slot_count(tree, level);
  n->key_width = tree->key_width;
  n->user_data_width = level == 1 ? tree->user_data_width : 0;
  n->magic2 = BPLUSTREE_NODE_MAGIC2;
  return n;
}

void node_free(bplustree_node_t *node) {
  if (node == nullptr) return;
  node_check(node);
  // Clearing the marks before the memory goes back keeps the released block from still looking
  // like a valid node.
  node->magic1 = 0;
  node->magic2 = 0;
  mem_free(node);
}

void node_check(const bplustree_node_t *node) {
  if (node == nullptr) {
    RS_FAIL("Node is NULL.");
    return;
  }
  if (node->magic1 != BPLUSTREE_NODE_MAGIC1) RS_FAIL("Node MAG1.");
  if (node->magic2 != BPLUSTREE_NODE_MAGIC2) RS_FAIL("Node MAG2.");
}

void element_check(const bplustree_element_t *element) {
  if (element == nullptr) {
    RS_FAIL("Element is NULL.");
    return;
  }
  if (element->magic1 != BPLUSTREE_ELEMENT_MAGIC1) RS_FAIL("Element MAG1.");
  if (element->magic2 != BPLUSTREE_ELEMENT_MAGIC2) RS_FAIL("Element MAG2.");
}

bplustree_element_t *element_first(const bplustree_node_t *node) {
  if (node == nullptr) return nullptr;
  // Starting from the list head itself yields the first element, or null when the list is empty.
  link_t *l = link_next(&node->elements, &node->elements);
  return l == nullptr ? nullptr : element_of(l);
}

bplustree_element_t *element_last(const bplustree_node_t *node) {
  if (node == nullptr) return nullptr;
  link_t *l = link_prev(&node->elements, &node->elements);
  return l == nullptr ? nullptr : element_of(l);
}

// The element must still be linked in this node. A loop that removes elements has to fetch the
// successor first, as move_tail_to_front does.
bplustree_element_t *element_next(const bplustree_node_t *node, const bplustree_element_t *e) {
  if (e == nullptr) return nullptr;
  link_t *l = link_next(&node->elements, &e->link);
  return l == nullptr ? nullptr : element_of(l);
}

bplustree_element_t *element_prev(const bplustree_node_t *node, const bplustree_element_t *e) {
  if (e == nullptr) return nullptr;
  link_t *l = link_prev(&node->elements, &e->link);
  return l == nullptr ? nullptr : element_of(l);
}

// Counts from 1, so 0 and anything above the count give null. Callers rely on that: asking for
// keep + 1 when all elements are kept simply finds nothing to move.
bplustree_element_t *element_nth(const bplustree_node_t *node, uint32_t n) {
  if (n == 0 || node->count < n) return nullptr;
  bplustree_element_t *e = element_first(node);
  for (uint32_t i = 1; i < n && e != nullptr; i++) e = element_next(node, e);
  if (e == nullptr) RS_FAIL("Node has less elements than expected.");
  return e;
}

// Copies key and user data into a slot and links the element ahead of before, or at the end when
// before is null. Key order is not checked here, and the caller must mark the node dirty.
bplustree_element_t *element_add(bplustree_node_t *node, bplustree_element_t *before,
                                 const void *key, uint32_t serial, const void *user_data,
                                 uint64_t value) {
  node_check(node);
  if (node->level != 1 && user_data != nullptr)
    RS_FAIL("Attempt to set user data for internal element.");
  unsigned char *slot;
  if (!link_is_empty(&node->released)) {
    slot = reinterpret_cast<unsigned char *>(element_of(link_pop_front(&node->released)));
  } else {
    // With no released slot waiting, every slot ever taken must be live. For example, 5 taken and
    // 1 released leaves a count of 4, and reusing that slot brings both numbers back to 5.
    if (node->slots_used != node->count) RS_FAIL("Node free list error.");
    if (node->slots_used >= node->slot_capacity) {
      RS_FAIL("Node overflow.");
      return nullptr;
    }
    slot = node->storage + static_cast<uint64_t>(node->slots_used) * node->slot_bytes;
    node->slots_used++;
  }
  auto *e = reinterpret_cast<bplustree_element_t *>(slot);
  e->magic1 = BPLUSTREE_ELEMENT_MAGIC1;
  e->level = static_cast<int32_t>(node->level);
  e->value = value;
  e->serial = serial;
  // The key follows the record directly and the user data follows the key without padding, so the
  // user data may be unaligned and is accessed by memcpy.
  e->key.address = slot + sizeof(bplustree_element_t);
  e->key.length = node->key_width;
  memcpy(e->key.address, key, node->key_width);
  e->user_data.address = static_cast<unsigned char *>(e->key.address) + node->key_width;
  e->user_data.length = node->user_data_width;
  if (node->user_data_width != 0) {
    if (user_data != nullptr)
      memcpy(e->user_data.address, user_data, node->user_data_width);
    else
      memset(e->user_data.address, 0, node->user_data_width);
  }
  e->magic2 = BPLUSTREE_ELEMENT_MAGIC2;
  // Inserting before the list head means appending, since the list is circular.
  link_insert_before(before == nullptr ? &node->elements : &before->link, &e->link);
  node->count++;
  return e;
}

// The parent's element takes the child's last key and serial and stores the child's index as its
// value. The child therefore needs an index and at least one element beforehand.
bplustree_element_t *element_add_child(bplustree_node_t *parent, bplustree_element_t *before,
                                       const bplustree_node_t *child) {
  if (child == nullptr) RS_FAIL("Child node NULL.");
  if (parent == nullptr) RS_FAIL("Parent node NULL.");
  if (child->index == 0) RS_FAIL("Child node has no index.");
  if (child->level + 1 != parent->level) RS_FAIL("Child node not one level lower.");
  const bplustree_element_t *last = element_last(child);
  if (last == nullptr) {
    RS_FAIL("Child node has no elements.");
    return nullptr;
  }
  return element_add(parent, before, last->key.address, last->serial, nullptr, child->index);
}

void element_remove(bplustree_node_t *node, bplustree_element_t *e) {
  element_check(e);
  if (e->level != static_cast<int32_t>(node->level)) RS_FAIL("Node element type mismatch.");
  link_remove(&e->link);
  // Zeroed marks make a stale pointer fail element_check until the slot is reused. Released slots
  // queue at the end and are taken from the front, so the longest released goes first.
  e->magic1 = 0;
  e->magic2 = 0;
  link_insert_before(&node->released, &e->link);
  node->count--;
}

// Moving copies the element into a slot of the other node, so pointers to the old one are dead
// afterwards. The copy is made while the source is still a live element.
void element_move(bplustree_node_t *from, bplustree_element_t *e, bplustree_node_t *to,
                  bplustree_element_t *before) {
  element_add(to, before, e->key.address, e->serial, to->level == 1 ? e->user_data.address : nullptr,
              e->value);
  element_remove(from, e);
}

// Keys compare as unsigned bytes and serials break ties: the same key with serials 3 and 7 gives
// -1.
int element_compare(const void *key_a, uint32_t serial_a, const void *key_b, uint32_t serial_b,
                    uint32_t key_width) {
  int c = memcmp(key_a, key_b, key_width);
  if (c != 0) return c < 0 ? -1 : 1;
  if (serial_a == serial_b) return 0;
  return serial_a < serial_b ? -1 : 1;
}

// With a capacity of 9, a leaf needs 4 elements and an internal node 5. The root is exempt: a leaf
// root needs one element, an internal root two, because a root with one child is replaced by that
// child.
uint32_t node_minimum(const bplustree_t *tree, uint32_t level, uint64_t index) {
  if (index == tree->root_index) return level == 1 ? 1 : 2;
  return level == 1 ? tree->leaf_capacity / 2 : (tree->internal_capacity + 1) / 2;
}

bool node_underflows(const bplustree_t *tree, const bplustree_node_t *node) {
  return node->count < node_minimum(tree, node->level, node->index);
}

void bplustree_set_root(bplustree_t *tree, const bplustree_node_t *node) {
  if (tree->clean) RS_FAIL("Attempt to update the root when tree is clean.");
  if (tree->root_index != 0 && tree->leaf_index == 0)
    RS_FAIL("Leaf index zero when root index is non-zero.");
  if (tree->root_index == 0 && tree->leaf_index != 0 && !tree->rebuild)
    RS_FAIL("Leaf index non-zero when root index is zero.");
  tree->root_index = node->index;
  tree->levels = node->level;
  // Set by the first root, which is a leaf, and then left alone. Splits put new nodes on the left
  // and merges keep the right-hand node, so the index goes on naming the rightmost leaf until the
  // tree empties.
  if (tree->leaf_index == 0) tree->leaf_index = node->index;
}
