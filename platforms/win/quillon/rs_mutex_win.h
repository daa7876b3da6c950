// The Windows lock inside a mutex_t's platform bytes, and the two steps the
// Windows condition variable takes on it: release-and-wait and
// signal-and-relock.
#pragma once

#include <windows.h>

#include <cstdint>

#include "lib_quillon_c/core/rs_mutex.h"

struct rs_mutex_sys_t {
  CRITICAL_SECTION section;
  uint32_t owner;   // Win32 id of the holding thread, 0 when free
  uint32_t locked;  // 1 while held
};
static_assert(sizeof(rs_mutex_sys_t) <= RS_MUTEX_SYS_BYTES, "mutex_t platform bytes too small");

inline rs_mutex_sys_t *rs_mutex_sys(mutex_t *mutex) {
  return reinterpret_cast<rs_mutex_sys_t *>(mutex->sys);
}

// Releases the held mutex and waits for the handle; the wait's result.
DWORD rs_mutex_unlock_and_wait(mutex_t *mutex, HANDLE handle, DWORD milliseconds);
// Sets the event, then takes the mutex again (no relock checks).
void rs_mutex_signal_and_lock(mutex_t *mutex, HANDLE event);
