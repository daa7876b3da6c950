// Thread-specific data keys over pthread keys (see thread_key.h).
#include <pthread.h>

#include "lib_quillon_c/core/thread_key_platform.h"

// Maps the four key operations onto pthread calls, carrying the key as a 32-bit number; this
// assertion keeps that conversion from losing bits.
static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "pthread key wider than 32 bits");

bool thread_key_sys_create(uint32_t *key) {
  pthread_key_t sys_key;
  // With a null destructor, pthread does nothing to a thread's value when the thread exits.
  if (pthread_key_create(&sys_key, nullptr) != 0) return false;
  *key = static_cast<uint32_t>(sys_key);
  return true;
}

void *thread_key_sys_get(uint32_t key) { return pthread_getspecific(key); }

bool thread_key_sys_set(uint32_t key, void *value) { return pthread_setspecific(key, value) == 0; }

bool thread_key_sys_delete(uint32_t key) { return pthread_key_delete(key) == 0; }
