// Thread-specific data keys: the records and their checks; the system's key
// calls are in thread_key_posix.cc and its Windows form.
#include "lib_quillon_c/core/thread_key.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/thread_key_platform.h"

// Wraps a system thread key in a heap record framed by two magic numbers, which set and delete
// test before they use the key inside. The record can be shared by threads, while the value
// reached through it belongs to the calling thread. Failures are reported as assertions.
void rs_thread_key_check(const thread_key_t *key) {
  if (key == nullptr) {
    RS_FAIL("Key is NULL!");
    return;
  }
  RS_ASSERT(key->magic1 == THREAD_KEY_MAGIC1, "Mag1 failed.");
  RS_ASSERT(key->magic2 == THREAD_KEY_MAGIC2, "Mag2 failed.");
}

thread_key_t *rs_thread_key_create(void (*destructor)(void *)) {
  if (destructor != nullptr) {
    RS_FAIL("Destructor function pointer not implemented.");
    return nullptr;
  }
  uint32_t sys_key = 0;
  if (!thread_key_sys_create(&sys_key)) {
    RS_FAIL("Key creation failed");
    return nullptr;
  }
  thread_key_t *key = static_cast<thread_key_t *>(mem_alloc(sizeof(thread_key_t)));
  key->key = sys_key;
  key->magic1 = THREAD_KEY_MAGIC1;
  key->magic2 = THREAD_KEY_MAGIC2;
  return key;
}

// Tests for null only; the magic numbers are not compared here, unlike in set and delete.
void *rs_thread_key_get(thread_key_t *key) {
  if (key == nullptr) {
    RS_FAIL("Key is NULL! Please check thread package initialization.");
    return nullptr;
  }
  return thread_key_sys_get(key->key);
}

void rs_thread_key_set(thread_key_t *key, void *value) {
  rs_thread_key_check(key);
  // The check has already reported the null; this return matters when the assertion comes back.
  if (key == nullptr) return;
  if (!thread_key_sys_set(key->key, value)) RS_FAIL("Key set failed");
}

void rs_thread_key_delete(thread_key_t *key) {
  rs_thread_key_check(key);
  if (key == nullptr) return;
  if (!thread_key_sys_delete(key->key)) RS_FAIL("Key deletion failed");
  // The freed marks are the bitwise complements of the live ones (0xD4BFAD78 becomes 0x2B405287),
  // so a record carrying them fails the check.
  key->magic1 = THREAD_KEY_MAGIC1_FREED;
  key->magic2 = THREAD_KEY_MAGIC2_FREED;
  mem_free(key);
}
