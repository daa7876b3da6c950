// Shared mutexes over Win32 slim reader/writer locks. Releasing one needs
// to know how it is held: while held exclusively there is one holder, so a
// flag set by that holder tells the two apart.
#include <windows.h>

#include "lib_quillon_c/core/mutex_shared_platform.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

struct shared_sys_t {
  SRWLOCK lock;
  uint32_t exclusive;  // 1 while held exclusively
};
static_assert(sizeof(shared_sys_t) <= MUTEX_SHARED_SYS_BYTES, "mutex_shared_t bytes too small");

shared_sys_t *sys_of(mutex_shared_t *m) { return reinterpret_cast<shared_sys_t *>(m->sys); }

}  // namespace

bool mutex_shared_sys_init(mutex_shared_t *m) {
  InitializeSRWLock(&sys_of(m)->lock);
  sys_of(m)->exclusive = 0;
  return true;
}

// A slim reader/writer lock holds no resource to release.
void mutex_shared_sys_finalise(mutex_shared_t *) {}

void mutex_shared_lock(mutex_shared_t *m, uint32_t kind) {
  if (!mutex_shared_kind_ok(m, kind)) return;
  if (kind == MUTEX_SHARED_SHARED) {
    AcquireSRWLockShared(&sys_of(m)->lock);
  } else {
    AcquireSRWLockExclusive(&sys_of(m)->lock);
    sys_of(m)->exclusive = 1;
  }
}

bool mutex_shared_trylock(mutex_shared_t *m, uint32_t kind) {
  if (!mutex_shared_kind_ok(m, kind)) return false;
  if (kind == MUTEX_SHARED_SHARED) return TryAcquireSRWLockShared(&sys_of(m)->lock) != 0;
  if (!TryAcquireSRWLockExclusive(&sys_of(m)->lock)) return false;
  sys_of(m)->exclusive = 1;
  return true;
}

void mutex_shared_unlock(mutex_shared_t *m) {
  if (sys_of(m)->exclusive) {
    sys_of(m)->exclusive = 0;
    ReleaseSRWLockExclusive(&sys_of(m)->lock);
  } else {
    ReleaseSRWLockShared(&sys_of(m)->lock);
  }
}
