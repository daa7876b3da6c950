// Condition variables bound to a mutex_t; waits on the real-time clock.
#include "lib_quillon_c/core/condition.h"

#include <cerrno>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

void condition_check(const condition_t *condition) {
  if (!condition)
    RS_FAIL("Thread cond is NULL!");
  else if (condition->magic1 != CONDITION_MAGIC1)
    RS_FAIL("Mag1 failed.");
  else if (condition->magic2 != CONDITION_MAGIC2)
    RS_FAIL("Mag2 failed.");
}

bool condition_init(condition_t *condition, mutex_t *mutex) {
  memset(condition, 0, sizeof *condition);
  condition->mutex = mutex;
  bool ok = pthread_cond_init(&condition->condition, nullptr) == 0;
  condition->magic1 = CONDITION_MAGIC1;
  condition->magic2 = CONDITION_MAGIC2;
  return ok;
}

condition_t *condition_create(mutex_t *mutex) {
  condition_t *c = static_cast<condition_t *>(mem_alloc(sizeof(condition_t)));
  if (!condition_init(c, mutex)) {
    c->magic1 = CONDITION_MAGIC1_FREED;
    c->magic2 = CONDITION_MAGIC2_FREED;
    mem_free(c);
    return nullptr;
  }
  return c;
}

void condition_wait(condition_t *condition) {
  condition_check(condition);
  rs_mutex_assert_held(condition->mutex);
  int r = pthread_cond_wait(&condition->condition, &condition->mutex->lock);
  if (r != 0) RS_FAIL("pthread_cond_wait() failed (errno=%d).", r);
  rs_mutex_note_held(condition->mutex);
}

struct timespec condition_deadline(const struct timeval *now, uint64_t milliseconds) {
  struct timespec t;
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
  int r = pthread_cond_timedwait(&condition->condition, &condition->mutex->lock, &deadline);
  rs_mutex_note_held(condition->mutex);
  return r == 0;
}

void condition_signal(condition_t *condition) {
  condition_check(condition);
  int r = pthread_cond_signal(&condition->condition);
  if (r != 0) RS_FAIL("pthread_cond_signal() failed (errno=%d).", r);
}

void condition_broadcast(condition_t *condition) {
  condition_check(condition);
  int r = pthread_cond_broadcast(&condition->condition);
  if (r != 0) RS_FAIL("pthread_cond_broadcast() failed (errno=%d).", r);
}

void condition_finalise(condition_t *condition) {
  condition_check(condition);
  int r = pthread_cond_destroy(&condition->condition);
  if (r != 0) RS_FAIL("pthread_cond_destroy() failed (errno=%d).", r);
  condition->magic1 = CONDITION_MAGIC1_FREED;
  condition->magic2 = CONDITION_MAGIC2_FREED;
}

void condition_destroy(condition_t *condition) {
  if (!condition) return;
  condition_finalise(condition);
  mem_free(condition);
}
