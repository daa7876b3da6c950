// Red-black core. Null children count as black; removal carries the parent
// of the (possibly null) replacing child through its repair.
#include "lib_quillon_c/low/low_rbtree.h"

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// The tree is kept balanced by two rules: a red node has no red child, and all paths from a node
// down to a null child pass equally many black nodes. The caller compares keys, feeds each result
// to rbtree_search_step until the cursor is null, and gives the position to rbtree_insert_at.
// Insertion and removal first relink the nodes, then insert_repair or remove_repair restores the
// rules by recolouring and rotating.
bool is_red(const rbtree_node_t *n) { return n != nullptr && n->colour == RBTREE_RED; }

rbtree_node_t *leftmost(rbtree_node_t *n) {
  while (n->left != nullptr) n = n->left;
  return n;
}

rbtree_node_t *rightmost(rbtree_node_t *n) {
  while (n->right != nullptr) n = n->right;
  return n;
}

rbtree_node_t *successor(rbtree_node_t *n) {
  if (n->right != nullptr) return leftmost(n->right);
  rbtree_node_t *p = n->parent;
  while (p != nullptr && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p;
}

rbtree_node_t *predecessor(rbtree_node_t *n) {
  if (n->left != nullptr) return rightmost(n->left);
  rbtree_node_t *p = n->parent;
  while (p != nullptr && n == p->left) {
    n = p;
    p = p->parent;
  }
  return p;
}

// Puts b where a was under a's parent (b may be null).
void transplant(rbtree_node_t **root, rbtree_node_t *a, rbtree_node_t *b) {
  // Only the link from above changes; a keeps its own parent and child fields, which callers still
  // read afterwards.
  if (a->parent == nullptr)
    *root = b;
  else if (a == a->parent->left)
    a->parent->left = b;
  else
    a->parent->right = b;
  if (b != nullptr) b->parent = a->parent;
}

void insert_repair(rbtree_node_t **root, rbtree_node_t *node) {
  while (node != *root && is_red(node->parent)) {
    rbtree_node_t *p = node->parent;
    rbtree_node_t *g = p->parent;  // a red parent is never the root
    const bool left = p == g->left;
    rbtree_node_t *uncle = left ? g->right : g->left;
    // With a red uncle, recolouring keeps the black counts, but g is now red and may clash with
    // its own parent, so the loop continues there.
    if (is_red(uncle)) {
      p->colour = RBTREE_BLACK;
      uncle->colour = RBTREE_BLACK;
      g->colour = RBTREE_RED;
      node = g;
      continue;
    }
    // An inner grandchild is first rotated outwards, because rotating g alone would leave red
    // under red.
    if (node == (left ? p->right : p->left)) {
      node = p;
      left ? rbtree_rotate_left(root, node) : rbtree_rotate_right(root, node);
      p = node->parent;
    }
    // Inserting 1, 2, 3 in order arrives here with p = 2 and g = 1: 2 turns black, 1 red, and the
    // left rotation puts 2 above 1 and 3.
    p->colour = RBTREE_BLACK;
    g->colour = RBTREE_RED;
    left ? rbtree_rotate_right(root, g) : rbtree_rotate_left(root, g);
  }
  (*root)->colour = RBTREE_BLACK;
}

// x replaced a black node under parent; restores the black heights.
void remove_repair(rbtree_node_t **root, rbtree_node_t *x, rbtree_node_t *parent) {
  // Paths through x are one black node short. A red x is simply turned black at the end; at the
  // root the shortage affects all paths alike and disappears.
  while (x != *root && !is_red(x)) {
    if (parent == nullptr) {
      RS_FAIL("parent != ((void *)0)");
      return;
    }
    const bool left = x == parent->left;
    rbtree_node_t *w = left ? parent->right : parent->left;
    // After this rotation the sibling is black, as the cases below require.
    if (is_red(w)) {
      w->colour = RBTREE_BLACK;
      parent->colour = RBTREE_RED;
      left ? rbtree_rotate_left(root, parent) : rbtree_rotate_right(root, parent);
      w = left ? parent->right : parent->left;
    }
    rbtree_node_t *near = left ? w->left : w->right;
    rbtree_node_t *far = left ? w->right : w->left;
    // Making w red shortens its side as well, so the shortage moves up to parent.
    if (!is_red(near) && !is_red(far)) {
      w->colour = RBTREE_RED;
      x = parent;
      parent = x->parent;
      continue;
    }
    // The red child is brought to the far side, where the final rotation needs it.
    if (!is_red(far)) {
      near->colour = RBTREE_BLACK;
      w->colour = RBTREE_RED;
      left ? rbtree_rotate_right(root, w) : rbtree_rotate_left(root, w);
      w = left ? parent->right : parent->left;
      far = left ? w->right : w->left;
    }
    // w takes over parent's place and colour, while the black parent supplies the missing node on
    // x's side. Setting x to the root ends the loop.
    w->colour = parent->colour;
    parent->colour = RBTREE_BLACK;
    if (far != nullptr) far->colour = RBTREE_BLACK;
    left ? rbtree_rotate_left(root, parent) : rbtree_rotate_right(root, parent);
    x = *root;
    parent = nullptr;
  }
  if (x != nullptr) x->colour = RBTREE_BLACK;
}

}  // namespace

rbtree_node_t *rbtree_nil(void) { return nullptr; }

rbtree_node_t *rbtree_first(rbtree_node_t **root) {
  if (root == nullptr || *root == nullptr) return nullptr;
  return leftmost(*root);
}

// The position must start with both ends null. Seeking 25 where 20 has the children 10 and 30, the
// step at 20 is positive and sets prev, the one at 30 is negative and sets next, and the cursor
// becomes null.
void rbtree_search_step(rbtree_position_t *position, rbtree_node_t **cursor, int compare) {
  rbtree_node_t *n = *cursor;
  if (compare < 0) {
    position->next = n;
    *cursor = n->left;
  } else if (compare > 0) {
    position->prev = n;
    *cursor = n->right;
  } else {
    position->prev = position->next = n;
    *cursor = nullptr;
  }
}

void rbtree_insert_at(rbtree_node_t **root, const rbtree_position_t *position,
                      rbtree_node_t *node) {
  node->colour = RBTREE_RED;
  node->left = node->right = nullptr;
  rbtree_node_t *prev = position->prev, *next = position->next;
  // Equal ends mean the key was found, so a duplicate is refused and the tree stays as it was.
  if (prev != nullptr && prev == next) {
    RS_FAIL("Only one node.");
    return;
  }
  if (prev == nullptr && next == nullptr) {
    if (*root != nullptr) {
      RS_FAIL("Invalid search result.");
      return;
    }
    node->parent = nullptr;
    *root = node;
  } else if (prev == nullptr || prev->right != nullptr) {
    // Of two neighbours in order, one has a free inner side: 25 between 20 and its right child 30
    // goes to the left of 30.
    if (next == nullptr || next->left != nullptr) {
      RS_FAIL("Invalid search result.");
      return;
    }
    next->left = node;
    node->parent = next;
  } else {
    prev->right = node;
    node->parent = prev;
  }
  insert_repair(root, node);
}

void remove_fixup(rbtree_node_t **root, rbtree_node_t *node) {
  rbtree_node_t *x, *x_parent;
  uint8_t gone;  // the colour that leaves the tree
  if (node->left == nullptr || node->right == nullptr) {
    x = node->left != nullptr ? node->left : node->right;
    x_parent = node->parent;
    gone = node->colour;
    transplant(root, node, x);
  } else {
    // The successor takes the node's place, links and colour.
    rbtree_node_t *y = leftmost(node->right);
    // y takes node's colour, so the colour lost is the one at y's old place.
    gone = y->colour;
    x = y->right;
    // Here y moves up with x still below it, so y itself is the parent for the repair.
    if (y->parent == node) {
      x_parent = y;
    } else {
      x_parent = y->parent;
      transplant(root, y, y->right);
      y->right = node->right;
      y->right->parent = y;
    }
    transplant(root, node, y);
    y->left = node->left;
    y->left->parent = y;
    y->colour = node->colour;
  }
  if (gone == RBTREE_BLACK) remove_repair(root, x, x_parent);
  node->left = node->right = node->parent = nullptr;
}

// The cursor advances before the node is returned, so the caller may remove that node and go on.
rbtree_node_t *rbtree_next(rbtree_node_t **cursor) {
  if (cursor == nullptr) {
    RS_FAIL("Pointer on iterator can not be NULL.");
    return nullptr;
  }
  rbtree_node_t *n = *cursor;
  if (n != nullptr) *cursor = successor(n);
  return n;
}

rbtree_node_t *rbtree_prev(rbtree_node_t **cursor) {
  if (cursor == nullptr) {
    RS_FAIL("Pointer on iterator can not be NULL.");
    return nullptr;
  }
  rbtree_node_t *n = *cursor;
  if (n != nullptr) *cursor = predecessor(n);
  return n;
}

void rbtree_end_position(rbtree_node_t **root, rbtree_position_t *position) {
  if (position == nullptr) {
    RS_FAIL("Pointer to position cannot be NULL.");
    return;
  }
  // Inserting here appends, since the rightmost node has no right child; in an empty tree both
  // ends are null and the node becomes the root.
  position->prev = *root == nullptr ? nullptr : rightmost(*root);
  position->next = nullptr;
}

// node must have a right child. That child's left subtree moves under node before the link is
// overwritten, and node->parent changes last because transplant reads it.
void rbtree_rotate_left(rbtree_node_t **root, rbtree_node_t *node) {
  rbtree_node_t *y = node->right;
  node->right = y->left;
  if (y->left != nullptr) y->left->parent = node;
  transplant(root, node, y);
  y->left = node;
  node->parent = y;
}

void rbtree_rotate_right(rbtree_node_t **root, rbtree_node_t *node) {
  rbtree_node_t *y = node->left;
  node->left = y->right;
  if (y->right != nullptr) y->right->parent = node;
  transplant(root, node, y);
  y->right = node;
  node->parent = y;
}
