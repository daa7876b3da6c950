// rs_queue: FIFO queue in a growable ring (see rs_queue.h).
#include "lib_quillon_c/text/rs_queue.h"

#include <cstring>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

const uint64_t kInitialSlots = 10;

uint64_t ring_size(const queue_t *q) { return array_count(q->ring); }

void *peek_slot(const queue_t *q, uint64_t slot) {
  void *value = nullptr;
  // Copies at most the size of a pointer. For shorter elements the remaining bytes stay zero from
  // the initialisation.
  uint64_t n = q->element_size < sizeof value ? q->element_size : sizeof value;
  memcpy(&value, array_get(q->ring, slot), n);
  return value;
}

}  // namespace

queue_t *rs_queue_create(uint64_t element_size) {
  queue_t *q = static_cast<queue_t *>(mem_calloc(sizeof(queue_t)));
  q->magic1 = QUEUE_MAGIC1;
  q->element_size = element_size;
  q->ring = array_new(element_size);
  q->magic2 = QUEUE_MAGIC2;
  return q;
}

void rs_queue_check(const queue_t *queue) {
  if (!queue) {
    RS_FAIL("queue_check: Queue is NULL.");
    return;
  }
  if (queue->magic1 != QUEUE_MAGIC1) RS_FAIL("rs_queue_check: Queue MAG1.");
  if (queue->magic2 != QUEUE_MAGIC2) RS_FAIL("rs_queue_check: Queue MAG2.");
}

void rs_queue_destroy(queue_t *queue) {
  rs_queue_check(queue);
  array_free(queue->ring);
  queue->magic1 = QUEUE_MAGIC1_FREED;
  queue->magic2 = QUEUE_MAGIC2_FREED;
  mem_free(queue);
}

uint64_t rs_queue_count(const queue_t *queue) {
  rs_queue_check(queue);
  return queue->count;
}

void rs_queue_push(queue_t *q, const void *element) {
  rs_queue_check(q);
  // True for a new queue and for one that pop has just emptied; the ring starts again at 10 slots.
  if (q->count == 0 && q->last == q->head) {
    array_clear(q->ring);
    array_set_count_exact(q->ring, kInitialSlots);
    q->head = q->last = q->tail = 0;
  }
  // Full without wrapping: the elements fill slots 0 to count - 1, so growing at the end keeps
  // their order. With head above 0 there are free slots at the front, and the tail wraps to 0
  // instead.
  if (q->tail == ring_size(q) && q->head == 0) array_set_count_exact(q->ring, 2 * q->count);
  if (q->tail == ring_size(q)) q->tail = 0;
  // With 10 slots and head and tail both at 3, ten slots are inserted at 3. The oldest elements
  // move from 3..9 to 13..19, head becomes 13, and slots 3..12 are free.
  if (q->tail == q->head && q->tail != q->last && q->count > 0) {
    // Full and wrapped: open count free slots at the tail; the older
    // elements move up with the head.
    array_insert_range(q->ring, q->tail, q->count);
    q->head += q->count;
  }
  memcpy(array_get(q->ring, q->tail), element, q->element_size);
  q->last = q->tail;
  q->tail += 1;
  q->count += 1;
}

void rs_queue_pop(queue_t *q, void *buffer) {
  rs_queue_check(q);
  if (q->count == 0) {
    RS_FAIL("rs_queue_pop: Queue is Empty");
    return;
  }
  // Both values are from before the removal; the shrink test below relies on that.
  uint64_t s = ring_size(q), c = q->count;
  void *slot = array_get(q->ring, q->head);
  memcpy(buffer, slot, q->element_size);
  memset(slot, 0, q->element_size);
  q->head += 1;
  q->count -= 1;
  if (q->count == 0) {
    q->head = q->last = q->tail = 0;
  } else if (q->head == s) {
    q->head = 0;
  }
  uint64_t free_slots = s - q->count;
  // Shrinks only while the elements lie in one run from head to tail, so cutting at the tail loses
  // none. With 40 slots, tail 30 and 6 elements, a pop cuts the ring to 30; the next push then
  // wraps to slot 0.
  if (q->count > 0 && s - c > kInitialSlots && free_slots > 4 * q->count && q->tail < s &&
      q->last > q->head && q->head < q->tail) {
    array_set_count_exact(q->ring, q->tail);
  }
}

void *rs_queue_peek(const queue_t *queue) {
  rs_queue_check(queue);
  if (queue->count == 0) {
    RS_FAIL("rs_queue_peek: Queue is Empty");
    return nullptr;
  }
  return peek_slot(queue, queue->head);
}

void *rs_queue_peek_at(const queue_t *queue, uint64_t i) {
  rs_queue_check(queue);
  if (i >= queue->count) {
    RS_FAIL("rs_queue_peek: Queue is Empty");
    return nullptr;
  }
  // i counts from the oldest element: head 8 and i 3 in a ring of 10 read slot 1.
  return peek_slot(queue, (queue->head + i) % ring_size(queue));
}
