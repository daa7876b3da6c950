// The POSIX lock inside a mutex_t's platform bytes, for the runtime's own
// POSIX files (the condition variable waits on it).
#pragma once

#include <pthread.h>

#include "lib_quillon_c/core/rs_mutex.h"

struct rs_mutex_sys_t {
  pthread_mutex_t lock;
  pthread_mutexattr_t attributes;
};
static_assert(sizeof(rs_mutex_sys_t) <= RS_MUTEX_SYS_BYTES, "mutex_t platform bytes too small");

inline rs_mutex_sys_t *rs_mutex_sys(mutex_t *mutex) {
  return reinterpret_cast<rs_mutex_sys_t *>(mutex->sys);
}
