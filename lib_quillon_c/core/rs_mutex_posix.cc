// Named mutexes over pthread mutexes of the normal kind; every failure the
// system reports is an assertion naming the mutex.
#include "lib_quillon_c/core/rs_mutex_posix.h"

#include <cerrno>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

// Places a pthread mutex and its attributes in the record's platform bytes; set-up returns false
// on a system failure, while the other calls report through RS_FAIL. Set-up reads the old magics
// and frees an owned name only if both are live, so the record must hold zeros or an earlier
// mutex. The magics are written even on failure, so only the result tells whether the lock is
// usable.
bool rs_mutex_init_named(mutex_t *mutex, const char *name, int owned, uint32_t) {
  if (mutex->magic1 == MUTEX_MAGIC1 && mutex->magic2 == MUTEX_MAGIC2 && mutex->name_owned)
    mem_free(const_cast<char *>(mutex->name));
  mutex->name = name;
  mutex->name_owned = owned ? 1 : 0;
  rs_mutex_sys_t *sys = rs_mutex_sys(mutex);
  bool ok = pthread_mutexattr_init(&sys->attributes) == 0;
  if (ok) ok = pthread_mutexattr_settype(&sys->attributes, PTHREAD_MUTEX_NORMAL) == 0;
  if (ok) ok = pthread_mutex_init(&sys->lock, &sys->attributes) == 0;
  mutex->magic1 = MUTEX_MAGIC1;
  mutex->magic2 = MUTEX_MAGIC2;
  return ok;
}

void rs_mutex_lock(mutex_t *mutex) {
  int r = pthread_mutex_lock(&rs_mutex_sys(mutex)->lock);
  if (r == EDEADLK)
    RS_FAIL("Deadlock detected in mutex %s (errno=%d).", mutex->name, r);
  else if (r != 0)
    RS_FAIL("Error locking mutex %s (errno=%d).", mutex->name, r);
}

bool rs_mutex_trylock(mutex_t *mutex) {
  int r = pthread_mutex_trylock(&rs_mutex_sys(mutex)->lock);
  if (r == 0) return true;
  // EBUSY is the normal answer for a mutex that is already held, so it yields false without a
  // report.
  if (r != EBUSY && r != EDEADLK) RS_FAIL("Error locking mutex %s (errno=%d)", mutex->name, r);
  return false;
}

void rs_mutex_unlock(mutex_t *mutex) {
  int r = pthread_mutex_unlock(&rs_mutex_sys(mutex)->lock);
  if (r != 0) RS_FAIL("Error unlocking mutex %s (errno=%d).", mutex->name, r);
}

void rs_mutex_finalise(mutex_t *mutex) {
  // The leading magic changes first, so rs_mutex_is_valid already answers false while the system
  // lock is being destroyed.
  mutex->magic1 = MUTEX_MAGIC1_FREED;
  int r = pthread_mutex_destroy(&rs_mutex_sys(mutex)->lock);
  if (r != 0)
    RS_FAIL("Error destroying \"%s\"\nErrno was %d.\nError destroying mutex.", mutex->name, r);
  if (pthread_mutexattr_destroy(&rs_mutex_sys(mutex)->attributes) != 0)
    RS_FAIL("Error destroying mutex attr.");
  mutex->magic2 = MUTEX_MAGIC2_FREED;
}

