// Thread-specific data keys over pthread keys (see thread_key.h).
#include <pthread.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/thread_key.h"

static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "pthread key wider than 32 bits");

thread_key_t *rs_thread_key_create(void (*destructor)(void *)) {
  if (destructor != nullptr) {
    RS_FAIL("Destructor function pointer not implemented.");
    return nullptr;
  }
  thread_key_t *key = (thread_key_t *)mem_alloc(sizeof(thread_key_t));
  pthread_key_t sys_key;
  if (pthread_key_create(&sys_key, nullptr) != 0) {
    RS_FAIL("Key creation failed");
    mem_free(key);
    return nullptr;
  }
  key->key = static_cast<uint32_t>(sys_key);
  key->magic1 = THREAD_KEY_MAGIC1;
  key->magic2 = THREAD_KEY_MAGIC2;
  return key;
}

void *rs_thread_key_get(thread_key_t *key) {
  if (key == nullptr) {
    RS_FAIL("Key is NULL! Please check thread package initialization.");
    return nullptr;
  }
  return pthread_getspecific(key->key);
}

void rs_thread_key_set(thread_key_t *key, void *value) {
  rs_thread_key_check(key);
  if (key == nullptr) return;
  if (pthread_setspecific(key->key, value) != 0) RS_FAIL("Key set failed");
}

void rs_thread_key_delete(thread_key_t *key) {
  rs_thread_key_check(key);
  if (key == nullptr) return;
  if (pthread_key_delete(key->key) != 0) RS_FAIL("Key deletion failed");
  key->magic1 = THREAD_KEY_MAGIC1_FREED;
  key->magic2 = THREAD_KEY_MAGIC2_FREED;
  mem_free(key);
}
