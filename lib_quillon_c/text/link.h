// link: intrusive circular doubly linked lists.
//
// A link_t is embedded in each member record; one more link_t is the list
// head. A list is a ring through its head: an empty list is a head pointing
// to itself both ways; the first element is head->forward, the last
// head->backward. The routines never allocate; the owners serialise use.
#pragma once

#include <cstdint>

struct link_t {
  link_t *forward;
  link_t *backward;
};

void link_init(link_t *head);
// Places element just before position (at the tail when position is the head).
void link_insert_before(link_t *position, link_t *element);
// The element becomes the first one.
void link_insert_after(link_t *head, link_t *element);
// Joins the neighbours; the element's own pointers are left unchanged.
void link_remove(link_t *element);
void link_move_before(link_t *position, link_t *element);
link_t *link_pop_front(link_t *head);  // NULL when empty
link_t *link_pop_back(link_t *head);
bool link_is_empty(const link_t *head);
// Elements of the ring counting this one (an empty list's head gives 1).
uint64_t link_count(const link_t *element);
bool link_contains(const link_t *start, const link_t *target);
// NULL when the neighbour is the head; link_next(head, head) is the first.
link_t *link_next(const link_t *head, const link_t *element);
link_t *link_prev(const link_t *head, const link_t *element);
// Two rings become one (b's ring before a); two elements of one ring split it.
void link_splice(link_t *a, link_t *b);
void link_splice_after(link_t *a, link_t *b);
void link_check(const link_t *element);
void link_check_ring(const link_t *element);
