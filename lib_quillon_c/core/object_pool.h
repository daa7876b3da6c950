// Object pools: a stack of reusable objects. The pool grows by 100 slots when
// full and never shrinks; the objects are not the pool's (it must be empty
// when destroyed). No lock: its user holds one.
#pragma once

#include <cstdint>

enum : uint32_t {
  OBJECT_POOL_MAGIC1 = 0x54A9C21Fu,
  OBJECT_POOL_MAGIC2 = 0x9EC30A04u,
  OBJECT_POOL_GROWTH = 100,
};

struct object_pool_t {
  uint32_t magic1;
  uint64_t count;     // objects held
  uint64_t capacity;  // slots
  void **objects;
  uint32_t magic2;
};

object_pool_t *object_pool_create(uint64_t capacity);
void object_pool_get_object(object_pool_t *pool, void **object);  // the last one put
void object_pool_put_object(object_pool_t *pool, void *object);
uint64_t object_pool_count(const object_pool_t *pool);
uint64_t object_pool_size(const object_pool_t *pool);  // 8 bytes a slot plus the record
void object_pool_destroy(object_pool_t *pool);
void object_pool_check(const object_pool_t *pool);
