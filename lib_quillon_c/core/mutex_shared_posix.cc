// Shared mutexes over writer-preferring pthread reader/writer locks.
#include <pthread.h>

#include <cerrno>

#include "lib_quillon_c/core/mutex_shared_platform.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Implements the shared lock calls on a pthread reader/writer lock built in place in the record's
// sys bytes. Init must come first and finalise last; between them lock and trylock pick the read
// or write call from the kind, and one unlock call serves both. The pthread calls return their
// error code directly, so errno is not consulted.
static_assert(sizeof(pthread_rwlock_t) <= MUTEX_SHARED_SYS_BYTES, "mutex_shared_t bytes too small");

pthread_rwlock_t *rwlock(mutex_shared_t *m) { return reinterpret_cast<pthread_rwlock_t *>(m->sys); }

}  // namespace

bool mutex_shared_sys_init(mutex_shared_t *m) {
  pthread_rwlockattr_t attributes;
  if (pthread_rwlockattr_init(&attributes) != 0) return false;
  // The preference must be in the attributes before the lock is made. With it, a thread that
  // already holds the lock shared can deadlock by taking it shared again while a writer waits.
  bool ok = pthread_rwlockattr_setkind_np(&attributes,
                                          PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) == 0 &&
            pthread_rwlock_init(rwlock(m), &attributes) == 0;
  // The lock does not depend on the attributes once made, so they are released on success and
  // failure alike.
  pthread_rwlockattr_destroy(&attributes);
  return ok;
}

void mutex_shared_sys_finalise(mutex_shared_t *m) {
  int r = pthread_rwlock_destroy(rwlock(m));
  if (r != 0) RS_FAIL("Destroying shared mutex \"%p\" has failed. Err: %d.", static_cast<void *>(m), r);
}

void mutex_shared_lock(mutex_shared_t *m, uint32_t kind) {
  if (!mutex_shared_kind_ok(m, kind)) return;
  int r = kind == MUTEX_SHARED_SHARED ? pthread_rwlock_rdlock(rwlock(m))
                                      : pthread_rwlock_wrlock(rwlock(m));
  if (r != 0)
    RS_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", m->name,
            mutex_shared_state_name(kind), r);
}

bool mutex_shared_trylock(mutex_shared_t *m, uint32_t kind) {
  if (!mutex_shared_kind_ok(m, kind)) return false;
  int r = kind == MUTEX_SHARED_SHARED ? pthread_rwlock_tryrdlock(rwlock(m))
                                      : pthread_rwlock_trywrlock(rwlock(m));
  if (r == 0) return true;
  // EBUSY means somebody else holds the lock. EAGAIN means the limit on read locks is reached,
  // which counts as "not taken" for a reader only.
  if (r == EBUSY || (r == EAGAIN && kind == MUTEX_SHARED_SHARED)) return false;
  RS_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", m->name,
          mutex_shared_state_name(kind), r);
  return false;
}

void mutex_shared_unlock(mutex_shared_t *m) {
  int r = pthread_rwlock_unlock(rwlock(m));
  if (r != 0)
    RS_FAIL("Trying to unlock shared mutex \"%p\" has failed. Err: %d.", static_cast<void *>(m), r);
}

