// rs_queue: a FIFO queue of fixed-size elements, copied in and out by value,
// kept in a growable ring (an array_t). The ring starts at 10 slots, doubles
// when full, opens a gap at the tail when full and wrapped, shrinks when it
// is mostly empty, and starts over at 10 slots once emptied. No lock.
#pragma once

#include <cstdint>

struct array_t;

enum : uint32_t {
  QUEUE_MAGIC1 = 0xC4C9546Au,
  QUEUE_MAGIC2 = 0xD64212A3u,
  QUEUE_MAGIC1_FREED = 0x3B36AB95u,
  QUEUE_MAGIC2_FREED = 0x29BDED5Cu,
};

struct queue_t {
  uint32_t magic1;
  uint64_t last;  // ring index of the element pushed last
  uint64_t tail;  // ring index of the next push
  uint64_t element_size;
  array_t *ring;  // its count is the ring size
  uint64_t head;  // ring index of the oldest element
  uint64_t count;
  uint32_t magic2;
};

queue_t *rs_queue_create(uint64_t element_size);
void rs_queue_destroy(queue_t *queue);
void rs_queue_check(const queue_t *queue);
uint64_t rs_queue_count(const queue_t *queue);
void rs_queue_push(queue_t *queue, const void *element);
void rs_queue_pop(queue_t *queue, void *buffer);
// The first 8 bytes of the oldest / the i-th element as a pointer.
void *rs_queue_peek(const queue_t *queue);
void *rs_queue_peek_at(const queue_t *queue, uint64_t i);
