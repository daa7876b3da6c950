// Mutex pools: a fixed set of n named mutexes ("<pool name> <i>") chosen by a
// 32-bit key (key mod n). No lock of its own.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/rs_mutex.h"

enum : uint32_t {
  MUTEX_POOL_MAGIC1 = 0xE29881BFu,
  MUTEX_POOL_MAGIC2 = 0x94F7D7A3u,
  MUTEX_POOL_MAGIC1_FREED = 0x1D677E40u,
  MUTEX_POOL_MAGIC2_FREED = 0x6B08285Cu,
};

struct mutex_pool_t {
  uint32_t magic1;
  const char *name;  // not owned
  array_t *mutexes;  // of mutex_t
  uint32_t magic2;
};

// Null (after destroying what was made) when a mutex cannot be made; n >= 1.
mutex_pool_t *mutex_pool_create(uint32_t n, uint32_t lock_level, const char *name);
mutex_t *mutex_pool_get(mutex_pool_t *pool, uint32_t key);
void mutex_pool_lock(mutex_pool_t *pool, uint32_t key);
void mutex_pool_unlock(mutex_pool_t *pool, uint32_t key);
bool mutex_pool_trylock(mutex_pool_t *pool, uint32_t key);
void mutex_pool_destroy(mutex_pool_t *pool);
void mutex_pool_check(const mutex_pool_t *pool);
