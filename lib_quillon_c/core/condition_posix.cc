// Condition variables over pthread conditions; timed waits on the real-time
// clock.
#include "lib_quillon_c/core/condition_posix.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex_posix.h"

namespace {

// Keeps a pthread condition inside the record's raw sys bytes, so it needs no allocation of its
// own. Init comes first: it stamps the magics that the wait, signal, broadcast and finalise calls
// check. A wait sleeps on the lock inside the bound mutex, which the caller must hold, and
// finalise leaves the freed magics behind so that later use fails the check.
struct condition_sys_t {
  pthread_cond_t condition;
};
static_assert(sizeof(condition_sys_t) <= CONDITION_SYS_BYTES, "condition_t bytes too small");

pthread_cond_t *cond(condition_t *c) { return &reinterpret_cast<condition_sys_t *>(c->sys)->condition; }
pthread_mutex_t *held_lock(condition_t *c) { return &rs_mutex_sys(c->mutex)->lock; }

}  // namespace

bool condition_init(condition_t *condition, mutex_t *mutex) {
  memset(condition, 0, sizeof *condition);
  condition->mutex = mutex;
  bool ok = pthread_cond_init(cond(condition), nullptr) == 0;
  // The magics are set even when the pthread call failed; only the return value tells the caller.
  condition->magic1 = CONDITION_MAGIC1;
  condition->magic2 = CONDITION_MAGIC2;
  return ok;
}

void condition_wait(condition_t *condition) {
  condition_check(condition);
  rs_mutex_assert_held(condition->mutex);
  int r = pthread_cond_wait(cond(condition), held_lock(condition));
  if (r != 0) RS_FAIL("pthread_cond_wait() failed (errno=%d).", r);
  // Other threads may have held the mutex during the sleep, so the caller is noted as its holder
  // again.
  rs_mutex_note_held(condition->mutex);
}

struct timespec condition_deadline(const struct timeval *now, uint64_t milliseconds) {
  struct timespec t;
  // Both parts are below one second, so the carry is at most 1: 1999 ms at tv_usec 500000 gives
  // 1499000000 ns, hence tv_sec + 2 and tv_nsec 499000000.
  uint64_t nsec = (milliseconds % 1000) * 1000000ull + static_cast<uint64_t>(now->tv_usec) * 1000ull;
  t.tv_sec = now->tv_sec + static_cast<time_t>(milliseconds / 1000 + nsec / 1000000000ull);
  t.tv_nsec = static_cast<long>(nsec % 1000000000ull);
  return t;
}

bool condition_timed_wait(condition_t *condition, uint64_t milliseconds) {
  condition_check(condition);
  rs_mutex_assert_held(condition->mutex);
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) RS_FAIL("Error getting time (errno=%d).", errno);
  struct timespec deadline = condition_deadline(&now, milliseconds);
  int r = pthread_cond_timedwait(cond(condition), held_lock(condition), &deadline);
  // A timed-out wait also returns with the lock retaken, so this precedes any look at r.
  rs_mutex_note_held(condition->mutex);
  return r == 0;
}

void condition_signal(condition_t *condition) {
  condition_check(condition);
  int r = pthread_cond_signal(cond(condition));
  if (r != 0) RS_FAIL("pthread_cond_signal() failed (errno=%d).", r);
}

void condition_broadcast(condition_t *condition) {
  condition_check(condition);
  int r = pthread_cond_broadcast(cond(condition));
  if (r != 0) RS_FAIL("pthread_cond_broadcast() failed (errno=%d).", r);
}

void condition_finalise(condition_t *condition) {
  condition_check(condition);
  int r = pthread_cond_destroy(cond(condition));
  if (r != 0) RS_FAIL("pthread_cond_destroy() failed (errno=%d).", r);
  condition->magic1 = CONDITION_MAGIC1_FREED;
  condition->magic2 = CONDITION_MAGIC2_FREED;
}

