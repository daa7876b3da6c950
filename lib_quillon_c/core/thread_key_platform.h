// thread_key_platform: what the shared key records ask of the platform half
// (thread_key_posix.cc, and the Windows form): the system's key calls, each
// telling only whether it worked.  Internal to thread_key.
#ifndef LIB_QUILLON_C_THREAD_KEY_PLATFORM_H
#define LIB_QUILLON_C_THREAD_KEY_PLATFORM_H

#include <stdint.h>

bool thread_key_sys_create(uint32_t *key);
void *thread_key_sys_get(uint32_t key);
bool thread_key_sys_set(uint32_t key, void *value);
bool thread_key_sys_delete(uint32_t key);

#endif
