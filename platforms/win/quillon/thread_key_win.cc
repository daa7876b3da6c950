// Thread-specific data keys over Win32 thread-local-storage indexes.
#include <windows.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/thread_key.h"

thread_key_t *rs_thread_key_create(void (*destructor)(void *)) {
  if (destructor != nullptr) {
    RS_FAIL("Destructor function pointer not implemented.");
    return nullptr;
  }
  DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) {
    RS_FAIL("Key creation failed");
    return nullptr;
  }
  thread_key_t *key = static_cast<thread_key_t *>(mem_alloc(sizeof(thread_key_t)));
  key->key = index;
  key->magic1 = THREAD_KEY_MAGIC1;
  key->magic2 = THREAD_KEY_MAGIC2;
  return key;
}

void *rs_thread_key_get(thread_key_t *key) {
  if (key == nullptr) {
    RS_FAIL("Key is NULL! Please check thread package initialization.");
    return nullptr;
  }
  return TlsGetValue(key->key);
}

void rs_thread_key_set(thread_key_t *key, void *value) {
  rs_thread_key_check(key);
  if (key == nullptr) return;
  if (!TlsSetValue(key->key, value)) RS_FAIL("Key set failed");
}

void rs_thread_key_delete(thread_key_t *key) {
  rs_thread_key_check(key);
  if (key == nullptr) return;
  if (!TlsFree(key->key)) RS_FAIL("Key deletion failed");
  key->magic1 = THREAD_KEY_MAGIC1_FREED;
  key->magic2 = THREAD_KEY_MAGIC2_FREED;
  mem_free(key);
}
