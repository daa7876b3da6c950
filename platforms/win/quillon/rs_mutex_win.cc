// Named mutexes over Win32 critical sections. A critical section lets its
// holder enter again, so the owner and locked fields turn a second lock by
// the holder into an assertion, as the library's lock order expects.
#include "platforms/win/quillon/rs_mutex_win.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

void take(mutex_t *mutex) {
  rs_mutex_sys_t *sys = rs_mutex_sys(mutex);
  sys->owner = GetCurrentThreadId();
  sys->locked = 1;
}

// The unlock checks (the condition's wait step words them without a final
// full stop); false when the caller may not unlock.
bool release(mutex_t *mutex, bool wait_step) {
  rs_mutex_sys_t *sys = rs_mutex_sys(mutex);
  if (!sys->locked) {
    if (wait_step)
      RS_FAIL("Attempt to unlock an unlocked mutex %s", mutex->name);
    else
      RS_FAIL("Attempt to unlock unlocked mutex %s.", mutex->name);
    return false;
  }
  if (sys->owner != GetCurrentThreadId()) {
    if (wait_step)
      RS_FAIL("Attempt to unlock unowned mutex %s", mutex->name);
    else
      RS_FAIL("Attempt to unlock unowned mutex %s.", mutex->name);
    return false;
  }
  sys->owner = 0;
  sys->locked = 0;
  LeaveCriticalSection(&sys->section);
  return true;
}

}  // namespace

bool rs_mutex_init_named(mutex_t *mutex, const char *name, int owned, uint32_t) {
  if (mutex->magic1 == MUTEX_MAGIC1 && mutex->magic2 == MUTEX_MAGIC2 && mutex->name_owned)
    mem_free(const_cast<char *>(mutex->name));
  mutex->name = name;
  mutex->name_owned = owned ? 1 : 0;
  rs_mutex_sys_t *sys = rs_mutex_sys(mutex);
  sys->owner = 0;
  sys->locked = 0;
  InitializeCriticalSection(&sys->section);
  mutex->magic1 = MUTEX_MAGIC1;
  mutex->magic2 = MUTEX_MAGIC2;
  return true;
}

void rs_mutex_lock(mutex_t *mutex) {
  rs_mutex_sys_t *sys = rs_mutex_sys(mutex);
  EnterCriticalSection(&sys->section);
  if (sys->locked)
    RS_FAIL("Attempt to lock locked mutex %s.", mutex->name);
  else if (sys->owner != 0)
    RS_FAIL("Attempt to lock owned mutex %s.", mutex->name);
  take(mutex);
}

bool rs_mutex_trylock(mutex_t *mutex) {
  rs_mutex_sys_t *sys = rs_mutex_sys(mutex);
  if (sys->owner == GetCurrentThreadId() || sys->locked) return false;
  if (!TryEnterCriticalSection(&sys->section)) return false;
  take(mutex);
  return true;
}

void rs_mutex_unlock(mutex_t *mutex) {
  release(mutex, false);
}

void rs_mutex_finalise(mutex_t *mutex) {
  mutex->magic1 = MUTEX_MAGIC1_FREED;
  DeleteCriticalSection(&rs_mutex_sys(mutex)->section);
  mutex->magic2 = MUTEX_MAGIC2_FREED;
}

DWORD rs_mutex_unlock_and_wait(mutex_t *mutex, HANDLE handle, DWORD milliseconds) {
  if (!release(mutex, true)) return WAIT_FAILED;
  DWORD r = WaitForSingleObject(handle, milliseconds);
  if (r == WAIT_FAILED)
    RS_FAIL("Failed to wait on object (errno=%u).", static_cast<unsigned>(GetLastError()));
  return r;
}

void rs_mutex_signal_and_lock(mutex_t *mutex, HANDLE event) {
  if (!SetEvent(event))
    RS_FAIL("Failed to set event (error=%u).", static_cast<unsigned>(GetLastError()));
  EnterCriticalSection(&rs_mutex_sys(mutex)->section);
  take(mutex);
}
