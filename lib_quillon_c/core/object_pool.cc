// Object pools: a growable stack of object pointers.
#include "lib_quillon_c/core/object_pool.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

// Stores object pointers in an array used as a stack: put appends at count and get takes the
// newest one back. The array grows when full and does not shrink. There is no lock inside, so
// callers must keep threads apart themselves. The objects are not freed here, which is why destroy
// wants the pool emptied first.
void object_pool_check(const object_pool_t *pool) {
  if (pool == nullptr) {
    RS_FAIL("object_pool_check: NULL.");
    return;
  }
  RS_ASSERT(pool->magic1 == OBJECT_POOL_MAGIC1, "object_pool_check: Mag1.");
  RS_ASSERT(pool->magic2 == OBJECT_POOL_MAGIC2, "object_pool_check: Mag2.");
  RS_ASSERT(pool->count <= pool->capacity,
            "object_pool_check: Pool size is greater than array size.");
}

object_pool_t *object_pool_create(uint64_t capacity) {
  object_pool_t *pool = static_cast<object_pool_t *>(mem_calloc(sizeof(object_pool_t)));
  pool->capacity = capacity;
  pool->objects = static_cast<void **>(mem_calloc(capacity * sizeof(void *)));
  pool->magic1 = OBJECT_POOL_MAGIC1;
  pool->magic2 = OBJECT_POOL_MAGIC2;
  return pool;
}

void object_pool_get_object(object_pool_t *pool, void **object) {
  object_pool_check(pool);
  if (pool->count == 0) {
    RS_FAIL("object_pool_get_object: Pool is empty.");
    *object = nullptr;
    return;
  }
  pool->count--;
  *object = pool->objects[pool->count];
  // Slots at and above count are kept null.
  pool->objects[pool->count] = nullptr;
}

void object_pool_put_object(object_pool_t *pool, void *object) {
  object_pool_check(pool);
  if (object == nullptr) {
    RS_FAIL("object_pool_put_object: Object is NULL.");
    return;
  }
  if (pool->count == pool->capacity) {
    // Growth happens only when an object arrives at a full array: with capacity 150, the 151st
    // triggers it.
    uint64_t grown = pool->capacity + OBJECT_POOL_GROWTH;
    mem_realloc(&pool->objects, grown * sizeof(void *));
    // Clears just the new slots, which start at the old capacity, so capacity is updated
    // afterwards.
    memset(pool->objects + pool->capacity, 0, OBJECT_POOL_GROWTH * sizeof(void *));
    pool->capacity = grown;
  }
  pool->objects[pool->count++] = object;
}

uint64_t object_pool_count(const object_pool_t *pool) {
  object_pool_check(pool);
  return pool->count;
}

uint64_t object_pool_size(const object_pool_t *pool) {
  object_pool_check(pool);
  // Counts the slot array, used or not, and the header, but not the objects pointed to.
  return pool->capacity * sizeof(void *) + sizeof(object_pool_t);
}

void object_pool_destroy(object_pool_t *pool) {
  object_pool_check(pool);
  if (pool->count != 0) {
    RS_FAIL("object_pool_destroy: Pool is not empty.");
    // Leaves the pool intact, so its objects can still be taken out and destroy called again.
    return;
  }
  mem_free(pool->objects);
  pool->magic1 = 0;
  pool->magic2 = 0;
  mem_free(pool);
}
