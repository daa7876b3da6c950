// Mutex pools: an array of embedded mutexes selected by key mod n.
#include "lib_quillon_c/core/mutex_pool.h"

#include <cstdio>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Maps 32-bit keys onto a fixed array of mutexes, so that lock, unlock and trylock reach the same
// mutex for the same key without storing the key. Creation gives each mutex a heap label and sets
// the magics last. The helper here undoes that work, both for a half-built pool and in destroy,
// freeing each label itself and clearing name_owned before the mutex is finalised.
void finalise_first(array_t *mutexes, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    mutex_t *m = static_cast<mutex_t *>(array_get(mutexes, i));
    mem_free(const_cast<char *>(m->name));
    m->name_owned = 0;
    rs_mutex_finalise(m);
  }
}

}  // namespace

void mutex_pool_check(const mutex_pool_t *pool) {
  if (pool == nullptr) {
    RS_FAIL("mutex_pool_check: NULL.");
    return;
  }
  RS_ASSERT(pool->magic1 == MUTEX_POOL_MAGIC1, "mutex_pool_check: Mag1.");
  RS_ASSERT(pool->magic2 == MUTEX_POOL_MAGIC2, "mutex_pool_check: Mag2.");
}

mutex_pool_t *mutex_pool_create(uint32_t n, uint32_t lock_level, const char *name) {
  if (n == 0) {
    RS_FAIL("mutex_pool_create: No mutexes.");
    return nullptr;
  }
  mutex_pool_t *pool = static_cast<mutex_pool_t *>(mem_calloc(sizeof(mutex_pool_t)));
  pool->name = name;
  pool->mutexes = array_new_with_count(sizeof(mutex_t), n);
  for (uint32_t i = 0; i < n; i++) {
    const char *base = name ? name : "";
    // The first snprintf only measures: for "cache" and i = 3 it returns 7, so 8 bytes are taken
    // for "cache 3" and its terminator.
    int len = snprintf(nullptr, 0, "%s %u", base, i);
    char *label = static_cast<char *>(mem_alloc(static_cast<size_t>(len) + 1));
    snprintf(label, static_cast<size_t>(len) + 1, "%s %u", base, i);
    mutex_t *m = static_cast<mutex_t *>(array_get(pool->mutexes, i));
    if (!rs_mutex_init(m, label, lock_level)) {
      mem_free(label);
      // Mutex i was not made and its label is already freed, so only the i mutexes before it are
      // undone.
      finalise_first(pool->mutexes, i);
      array_free(pool->mutexes);
      mem_free(pool);
      return nullptr;
    }
  }
  pool->magic1 = MUTEX_POOL_MAGIC1;
  pool->magic2 = MUTEX_POOL_MAGIC2;
  return pool;
}

mutex_t *mutex_pool_get(mutex_pool_t *pool, uint32_t key) {
  mutex_pool_check(pool);
  // With 8 mutexes, keys 5 and 21 both give index 5, so a thread that holds one and locks the
  // other asks for the same mutex again.
  return static_cast<mutex_t *>(array_get(pool->mutexes, key % array_count(pool->mutexes)));
}

void mutex_pool_lock(mutex_pool_t *pool, uint32_t key) { rs_mutex_lock(mutex_pool_get(pool, key)); }
void mutex_pool_unlock(mutex_pool_t *pool, uint32_t key) { rs_mutex_unlock(mutex_pool_get(pool, key)); }
bool mutex_pool_trylock(mutex_pool_t *pool, uint32_t key) {
  return rs_mutex_trylock(mutex_pool_get(pool, key));
}

void mutex_pool_destroy(mutex_pool_t *pool) {
  mutex_pool_check(pool);
  // The mutexes lie inside the array, so they are finalised before its storage goes.
  finalise_first(pool->mutexes, array_count(pool->mutexes));
  array_free(pool->mutexes);
  pool->magic1 = MUTEX_POOL_MAGIC1_FREED;
  pool->magic2 = MUTEX_POOL_MAGIC2_FREED;
  mem_free(pool);
}
