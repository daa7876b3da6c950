// Shared mutexes over writer-preferring pthread reader/writer locks.
#include "lib_quillon_c/core/mutex_shared.h"

#include <cerrno>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

void mutex_shared_check(const mutex_shared_t *m) {
  if (m == nullptr) {
    RS_FAIL("mutex_shared is NULL.");
    return;
  }
  RS_ASSERT(m->magic1 == MUTEX_SHARED_MAGIC1, "Magic1 is wrong.");
  RS_ASSERT(m->magic2 == MUTEX_SHARED_MAGIC2, "Magic2 is wrong.");
}

const char *mutex_shared_state_name(uint32_t kind) {
  switch (kind) {
    case MUTEX_SHARED_UNLOCKED: return "unlocked";
    case MUTEX_SHARED_SHARED: return "lock shared";
    case MUTEX_SHARED_EXCLUSIVE: return "lock exclusive";
  }
  RS_FAIL("Unknown lock type %d.", static_cast<int>(kind));
  return "unknown";
}

bool mutex_shared_init(mutex_shared_t *m, const char *name) {
  if (m == nullptr) {
    RS_FAIL("NULL shared mutex object.");
    return false;
  }
  m->magic1 = MUTEX_SHARED_MAGIC1;
  m->name = name;
  pthread_rwlockattr_t attributes;
  if (pthread_rwlockattr_init(&attributes) != 0) return false;
  bool ok = pthread_rwlockattr_setkind_np(&attributes,
                                          PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) == 0 &&
            pthread_rwlock_init(&m->lock, &attributes) == 0;
  pthread_rwlockattr_destroy(&attributes);
  if (ok) m->magic2 = MUTEX_SHARED_MAGIC2;
  return ok;
}

mutex_shared_t *mutex_shared_create(const char *name, uint32_t) {
  mutex_shared_t *m = static_cast<mutex_shared_t *>(mem_calloc(sizeof(mutex_shared_t)));
  if (!mutex_shared_init(m, name)) {
    mem_free(m);
    return nullptr;
  }
  return m;
}

void mutex_shared_finalise(mutex_shared_t *m) {
  mutex_shared_check(m);
  int r = pthread_rwlock_destroy(&m->lock);
  if (r != 0) RS_FAIL("Destroying shared mutex \"%p\" has failed. Err: %d.", static_cast<void *>(m), r);
  m->magic1 = MUTEX_SHARED_MAGIC1_FREED;
  m->magic2 = MUTEX_SHARED_MAGIC2_FREED;
}

void mutex_shared_destroy(mutex_shared_t *m) {
  mutex_shared_finalise(m);
  mem_free(m);
}

const char *mutex_shared_name(const mutex_shared_t *m) {
  mutex_shared_check(m);
  return m->name;
}

void mutex_shared_lock(mutex_shared_t *m, uint32_t kind) {
  if (kind != MUTEX_SHARED_SHARED && kind != MUTEX_SHARED_EXCLUSIVE) {
    RS_FAIL("Trying to lock shared mutex \"%s\" with %s.", m->name, mutex_shared_state_name(kind));
    return;
  }
  int r = kind == MUTEX_SHARED_SHARED ? pthread_rwlock_rdlock(&m->lock)
                                      : pthread_rwlock_wrlock(&m->lock);
  if (r != 0)
    RS_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", m->name,
            mutex_shared_state_name(kind), r);
}

bool mutex_shared_trylock(mutex_shared_t *m, uint32_t kind) {
  if (kind != MUTEX_SHARED_SHARED && kind != MUTEX_SHARED_EXCLUSIVE) {
    RS_FAIL("Trying to lock shared mutex \"%s\" with %s.", m->name, mutex_shared_state_name(kind));
    return false;
  }
  int r = kind == MUTEX_SHARED_SHARED ? pthread_rwlock_tryrdlock(&m->lock)
                                      : pthread_rwlock_trywrlock(&m->lock);
  if (r == 0) return true;
  if (r == EBUSY || (r == EAGAIN && kind == MUTEX_SHARED_SHARED)) return false;
  RS_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", m->name,
          mutex_shared_state_name(kind), r);
  return false;
}

void mutex_shared_unlock(mutex_shared_t *m) {
  int r = pthread_rwlock_unlock(&m->lock);
  if (r != 0)
    RS_FAIL("Trying to unlock shared mutex \"%p\" has failed. Err: %d.", static_cast<void *>(m), r);
}

void mutex_shared_assert_state(mutex_shared_t *, uint32_t) {}
