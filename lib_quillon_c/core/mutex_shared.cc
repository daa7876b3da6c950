// Shared mutexes: checks, names, the records' set-up and tear-down; the
// system locks are in mutex_shared_posix.cc and its Windows form.
#include "lib_quillon_c/core/mutex_shared.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/mutex_shared_platform.h"
#include "lib_quillon_c/core/rs_assert.h"

// Validates, names and sets up reader/writer locks, leaving the system lock itself to
// mutex_shared_sys_init and mutex_shared_sys_finalise. A lock is either embedded in another
// record, through init and finalise, or on the heap, through create and destroy, which wrap that
// same pair. The magics written by init and replaced by finalise let the check here tell a live
// lock from a finished one.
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

// MUTEX_SHARED_UNLOCKED is a valid state name but not a kind one can ask for, so it is refused
// here as well.
bool mutex_shared_kind_ok(const mutex_shared_t *m, uint32_t kind) {
  if (kind == MUTEX_SHARED_SHARED || kind == MUTEX_SHARED_EXCLUSIVE) return true;
  RS_FAIL("Trying to lock shared mutex \"%s\" with %s.", m->name, mutex_shared_state_name(kind));
  return false;
}

bool mutex_shared_init(mutex_shared_t *m, const char *name) {
  if (m == nullptr) {
    RS_FAIL("NULL shared mutex object.");
    return false;
  }
  m->magic1 = MUTEX_SHARED_MAGIC1;
  // Only the pointer is kept, so the text must outlive the lock.
  m->name = name;
  if (!mutex_shared_sys_init(m)) return false;
  // Set only after the system lock exists, so a zeroed record whose set-up failed does not pass
  // the check.
  m->magic2 = MUTEX_SHARED_MAGIC2;
  return true;
}

void mutex_shared_finalise(mutex_shared_t *m) {
  mutex_shared_check(m);
  mutex_shared_sys_finalise(m);
  m->magic1 = MUTEX_SHARED_MAGIC1_FREED;
  m->magic2 = MUTEX_SHARED_MAGIC2_FREED;
}

mutex_shared_t *mutex_shared_create(const char *name, uint32_t) {
  mutex_shared_t *m = static_cast<mutex_shared_t *>(mem_calloc(sizeof(mutex_shared_t)));
  if (!mutex_shared_init(m, name)) {
    mem_free(m);
    return nullptr;
  }
  return m;
}

void mutex_shared_destroy(mutex_shared_t *m) {
  mutex_shared_finalise(m);
  mem_free(m);
}

const char *mutex_shared_name(const mutex_shared_t *m) {
  mutex_shared_check(m);
  return m->name;
}

void mutex_shared_assert_state(mutex_shared_t *, uint32_t) {}
