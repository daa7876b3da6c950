// The data-mover library's locks on Windows: the runtime's own mutex and
// condition (critical sections, a semaphore and an event) inside the
// records, so a relock by the holder or an unlock by another thread is the
// runtime's assertion, as the error-checking mutexes make it on POSIX.
#include "lib/pthread_locks.h"

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"

static_assert(sizeof(mutex_t) <= OST_MUTEX_BYTES, "ost_mutex_t bytes too small");
static_assert(sizeof(condition_t) <= OST_COND_BYTES, "ost_cond_t bytes too small");

namespace {

mutex_t *sys(ost_mutex_t *m) { return reinterpret_cast<mutex_t *>(m->sys); }
condition_t *sys(ost_cond_t *c) { return reinterpret_cast<condition_t *>(c->sys); }

}  // namespace

void ost_mutex_init(ost_mutex_t *m) {
  mutex_t *mutex = sys(m);
  mutex->magic1 = 0;  // a fresh record: no earlier name to free
  rs_mutex_init_named(mutex, "data mover lock", 0, MUTEX_LEVEL_PACKAGE);
}

void ost_mutex_lock(ost_mutex_t *m) { rs_mutex_lock(sys(m)); }
void ost_mutex_unlock(ost_mutex_t *m) { rs_mutex_unlock(sys(m)); }
void ost_mutex_destroy(ost_mutex_t *m) { rs_mutex_finalise(sys(m)); }

void ost_cond_init(ost_cond_t *c, ost_mutex_t *m) {
  if (!condition_init(sys(c), sys(m))) RS_FAIL("Cannot create the condition's wait objects.");
}

void ost_cond_destroy(ost_cond_t *c) { condition_finalise(sys(c)); }

void ost_cond_wait(ost_cond_t *c, ost_mutex_t *m) {
  condition_t *condition = sys(c);
  if (condition->mutex != sys(m)) {
    // A handler that returns sees a wake-up without a signal, which callers
    // re-check anyway.
    RS_FAIL("Condition waited on with another mutex.");
    return;
  }
  condition_wait(condition);
}

void ost_cond_signal(ost_cond_t *c) { condition_signal(sys(c)); }
void ost_cond_broadcast(ost_cond_t *c) { condition_broadcast(sys(c)); }
