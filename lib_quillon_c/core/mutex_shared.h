// Shared mutexes: a named reader/writer lock that prefers writers (a waiting
// writer keeps new readers out) and is not recursive. Every system failure
// is an assertion naming the mutex. On Windows the lock is a slim
// reader/writer lock, which gives no preference to writers.
#pragma once

#include <cstdint>

enum : uint32_t {
  MUTEX_SHARED_MAGIC1 = 0xF5DD92C7u,
  MUTEX_SHARED_MAGIC2 = 0x8B378218u,
  MUTEX_SHARED_MAGIC1_FREED = 0x0A226D38u,
  MUTEX_SHARED_MAGIC2_FREED = 0x74C87DE7u,
};

// Lock kinds.
enum : uint32_t {
  MUTEX_SHARED_UNLOCKED = 0x076C84A3u,
  MUTEX_SHARED_SHARED = 0x076C84A4u,
  MUTEX_SHARED_EXCLUSIVE = 0x076C84A5u,
};

enum { MUTEX_SHARED_SYS_BYTES = 56 };

struct mutex_shared_t {
  uint32_t magic1;
  const char *name;  // not owned
  // POSIX: a pthread reader/writer lock; Windows: a slim reader/writer lock
  // and whether it is held exclusively.
  alignas(8) unsigned char sys[MUTEX_SHARED_SYS_BYTES];
  uint32_t magic2;
};

// Null when the lock cannot be made; the lock level is not used.
mutex_shared_t *mutex_shared_create(const char *name, uint32_t lock_level);
// Embedded lock; true when the system calls succeeded.
bool mutex_shared_init(mutex_shared_t *mutex, const char *name);
void mutex_shared_finalise(mutex_shared_t *mutex);
void mutex_shared_destroy(mutex_shared_t *mutex);
void mutex_shared_check(const mutex_shared_t *mutex);
const char *mutex_shared_name(const mutex_shared_t *mutex);

void mutex_shared_lock(mutex_shared_t *mutex, uint32_t kind);
bool mutex_shared_trylock(mutex_shared_t *mutex, uint32_t kind);  // true when taken
void mutex_shared_unlock(mutex_shared_t *mutex);

const char *mutex_shared_state_name(uint32_t kind);
// For the platform files: true for the two lock kinds, else asserts.
bool mutex_shared_kind_ok(const mutex_shared_t *mutex, uint32_t kind);
// Debug hook; does nothing in this system.
void mutex_shared_assert_state(mutex_shared_t *mutex, uint32_t kind);
