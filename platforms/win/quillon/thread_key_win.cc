// Thread-specific data keys over Win32 thread-local-storage indexes.
#include <windows.h>

#include "lib_quillon_c/core/thread_key_platform.h"

bool thread_key_sys_create(uint32_t *key) {
  DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  *key = index;
  return true;
}

// TlsGetValue gives null both for a slot this thread has not set and for a failure, so null alone
// does not show an error.
void *thread_key_sys_get(uint32_t key) { return TlsGetValue(key); }

bool thread_key_sys_set(uint32_t key, void *value) { return TlsSetValue(key, value) != 0; }

bool thread_key_sys_delete(uint32_t key) { return TlsFree(key) != 0; }
