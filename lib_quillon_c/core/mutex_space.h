// Mutex spaces: one reference-counted mutex per key (any fixed byte length of
// at least 4), created on first use and recycled through an object pool.
//
// A plain space (kind 0) holds mutex_t locks, a shared space (kind 1)
// mutex_shared_t locks taken shared or exclusive as the caller asks. The main
// lock is taken shared to find an existing key and exclusive only to insert
// a key or sweep; the key's own mutex is always taken after the main lock is
// released. Every 100th unlock sweeps: records nobody holds go back to the
// pool. Any thread may use a space.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib_quillon_c/text/hash_table.h"
#include "lib_quillon_c/core/mutex_shared.h"
#include "lib_quillon_c/core/object_pool.h"
#include "lib_quillon_c/core/rs_mutex.h"

enum : uint32_t {
  MUTEX_SPACE_MAGIC1 = 0xC04122AFu,
  MUTEX_SPACE_MAGIC2 = 0x9B3E2CC1u,
  MUTEX_SPACE_MAGIC1_FREED = 0x3FBEDD50u,
  MUTEX_SPACE_MAGIC2_FREED = 0x64C1D33Eu,
  MUTEX_SPACE_RECORD_MAGIC = 0x505C382Fu,
  MUTEX_SPACE_RECORD_MAGIC_FREED = 0xAFA3C7D0u,
  MUTEX_SPACE_SWEEP_PERIOD = 100,
};

enum : uint8_t { MUTEX_SPACE_PLAIN = 0, MUTEX_SPACE_SHARED = 1 };

struct mutex_space_record_t {
  uint32_t magic;
  std::atomic<uint32_t> refcount;
  union {
    mutex_t plain;
    mutex_shared_t shared;
  };
};

struct mutex_space_t {
  uint32_t magic1;
  mutex_shared_t main_lock;
  uint64_t key_size;
  uint32_t lock_level;
  char *main_name;  // "%s main mutex"
  char *key_name;   // "%s mutex space shared mutex"
  hash_table_t *table;  // key -> mutex_space_record_t *
  std::atomic<uint32_t> unlocks;
  uint32_t sweep_period;
  object_pool_t *pool;  // spare records
  uint8_t kind;
  uint32_t magic2;
};

// Null when the main lock or a record cannot be made.
mutex_space_t *mutex_space_create(const char *name, uint64_t key_size, uint64_t capacity,
                                  uint32_t lock_level, uint32_t kind);
// The lock kind (MUTEX_SHARED_SHARED / _EXCLUSIVE) counts in a shared space only.
void mutex_space_lock(mutex_space_t *space, uint32_t lock_kind, const void *key);
bool mutex_space_trylock(mutex_space_t *space, uint32_t lock_kind, const void *key);
void mutex_space_unlock(mutex_space_t *space, uint32_t lock_kind, const void *key);
// Adds n spare records and sizes the table for at least n keys.
bool mutex_space_reserve(mutex_space_t *space, uint64_t n);
void mutex_space_destroy(mutex_space_t *space);
void mutex_space_check(const mutex_space_t *space);

// Keys in the table and spare records (for tests and reports).
uint64_t mutex_space_key_count(mutex_space_t *space);
uint64_t mutex_space_spare_count(mutex_space_t *space);
