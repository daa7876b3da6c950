// link: intrusive circular doubly linked lists (see link.h).
#include "lib_quillon_c/text/link.h"

#include "lib_quillon_c/core/rs_assert.h"

// Links records into rings by rewriting neighbour pointers, with no allocation and no special case
// for the ends, because the head is itself a link. Insertion and removal are the basic steps, and
// the move and pop routines are built from them. A head must be initialised before other calls use
// it.
void link_init(link_t *head) { head->forward = head->backward = head; }

void link_insert_before(link_t *position, link_t *element) {
  element->forward = position;
  // The old predecessor must be read and relinked before position->backward is overwritten below.
  element->backward = position->backward;
  position->backward->forward = element;
  position->backward = element;
}

void link_insert_after(link_t *head, link_t *element) { link_insert_before(head->forward, element); }

void link_remove(link_t *element) {
  element->backward->forward = element->forward;
  element->forward->backward = element->backward;
}

// The position must be a different link, since removing the element leaves its own pointers stale.
void link_move_before(link_t *position, link_t *element) {
  link_remove(element);
  link_insert_before(position, element);
}

link_t *link_pop_front(link_t *head) {
  if (head->forward == head) return nullptr;
  link_t *element = head->forward;
  link_remove(element);
  return element;
}

link_t *link_pop_back(link_t *head) {
  if (head->backward == head) return nullptr;
  link_t *element = head->backward;
  link_remove(element);
  return element;
}

bool link_is_empty(const link_t *head) { return head->forward == head; }

uint64_t link_count(const link_t *element) {
  uint64_t n = 1;
  for (const link_t *p = element->forward; p != element; p = p->forward) ++n;
  return n;
}

bool link_contains(const link_t *start, const link_t *target) {
  const link_t *p = start;
  do {
    if (p == target) return true;
    p = p->forward;
  } while (p != start);
  return false;
}

link_t *link_next(const link_t *head, const link_t *element) {
  return element->forward == head ? nullptr : element->forward;
}

link_t *link_prev(const link_t *head, const link_t *element) {
  return element->backward == head ? nullptr : element->backward;
}

// Swaps the predecessors of a and b. In the ring H A B C, splicing H and B leaves the rings H A
// and B C; the same call again rejoins them.
void link_splice(link_t *a, link_t *b) {
  link_t *ab = a->backward, *bb = b->backward;
  ab->forward = b;
  bb->forward = a;
  a->backward = bb;
  b->backward = ab;
}

void link_splice_after(link_t *a, link_t *b) { link_splice(b, a); }

// Tests only the two neighbours' pointers back to this element, so both neighbours must be
// readable.
void link_check(const link_t *element) {
  bool forward_ok = element->forward->backward == element;
  bool backward_ok = element->backward->forward == element;
  if (forward_ok && !backward_ok) RS_FAIL("Bad backwards pointer (forwards is OK).");
  else if (backward_ok && !forward_ok) RS_FAIL("Bad forwards pointer (backwards is OK).");
  else if (!forward_ok && !backward_ok) RS_FAIL("Bad backwards and forwards pointers.");
}

// Ends only on coming back to the start through forward pointers.
void link_check_ring(const link_t *element) {
  const link_t *p = element;
  do {
    link_check(p);
    p = p->forward;
  } while (p != element);
}
