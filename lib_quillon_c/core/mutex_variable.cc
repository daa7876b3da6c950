// Mutex variables: a counter, its mutex and a broadcast condition.
#include "lib_quillon_c/core/mutex_variable.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Keeps a counter that threads can change and wait on. Changes go through set, add, subtract or
// decrement, which take the mutex, store the value and broadcast on the condition. The public
// waits, timed or not, are all wait_for with a different bound and time limit, and holds decides
// whether the bound is met. The mutex and condition must both exist before the first call, and no
// thread may be using the variable when it is destroyed.
enum bound_kind { AT_LEAST, ABOVE, BELOW, EQUAL };

// At value 5 and n = 5, AT_LEAST and EQUAL hold while ABOVE and BELOW do not.
bool holds(uint64_t value, bound_kind kind, uint64_t n) {
  switch (kind) {
    case AT_LEAST: return value >= n;
    case ABOVE: return value > n;
    case BELOW: return value < n;
    case EQUAL: return value == n;
  }
  return false;
}

// Returns at once, without waiting, if the bound already holds. Only the value found on waking
// counts: a waiter for EQUAL 3 can miss it if the counter goes from 2 to 4 before the waiter has
// the mutex again.
bool wait_for(mutex_variable_t *v, int64_t milliseconds, bound_kind kind, uint64_t n) {
  mutex_variable_check(v);
  rs_mutex_guard guard(&v->mutex);
  while (!holds(v->value, kind, n)) {
    if (milliseconds < 0) {
      condition_wait(&v->condition);
    } else if (!condition_timed_wait(&v->condition, static_cast<uint64_t>(milliseconds))) {
      // A change may have landed just as the time ran out.
      return holds(v->value, kind, n);
    }
  }
  return true;
}

}  // namespace

void mutex_variable_check(const mutex_variable_t *v) {
  if (v == nullptr) {
    RS_FAIL("mutex_variable_check: NULL");
    return;
  }
  RS_ASSERT(v->magic1 == MUTEX_VARIABLE_MAGIC1, "mutex_variable_check: Mag1.");
  RS_ASSERT(v->magic2 == MUTEX_VARIABLE_MAGIC2, "mutex_variable_check: Mag2.");
}

mutex_variable_t *mutex_variable_create(uint64_t initial, const char *name) {
  mutex_variable_t *v = static_cast<mutex_variable_t *>(mem_calloc(sizeof(mutex_variable_t)));
  v->name = name;
  v->value = initial;
  if (!rs_mutex_init(&v->mutex, name, MUTEX_LEVEL_PACKAGE)) {
    mem_free(v);
    return nullptr;
  }
  // The condition is tied to this mutex, so the mutex is made first, and destroy takes them down
  // in the opposite order.
  if (!condition_init(&v->condition, &v->mutex)) {
    rs_mutex_finalise(&v->mutex);
    mem_free(v);
    return nullptr;
  }
  v->magic1 = MUTEX_VARIABLE_MAGIC1;
  v->magic2 = MUTEX_VARIABLE_MAGIC2;
  return v;
}

void mutex_variable_destroy(mutex_variable_t *v) {
  mutex_variable_check(v);
  condition_finalise(&v->condition);
  rs_mutex_finalise(&v->mutex);
  v->magic1 = 0;
  v->magic2 = 0;
  mem_free(v);
}

uint64_t mutex_variable_get(mutex_variable_t *v) {
  mutex_variable_check(v);
  rs_mutex_guard guard(&v->mutex);
  return v->value;
}

void mutex_variable_set(mutex_variable_t *v, uint64_t value) {
  mutex_variable_check(v);
  rs_mutex_guard guard(&v->mutex);
  v->value = value;
  condition_broadcast(&v->condition);
}

uint64_t mutex_variable_add(mutex_variable_t *v, uint64_t n) {
  mutex_variable_check(v);
  rs_mutex_guard guard(&v->mutex);
  uint64_t old = v->value;
  // An unsigned sum that wraps is smaller than its start: 2^64 - 2 plus 3 gives 1. The value is
  // then left alone, nobody is woken, and the old value is returned just as on success.
  if (old + n < old) {
    RS_FAIL("Addition would result in value greater than UWIDE_MAX");
    return old;
  }
  v->value = old + n;
  condition_broadcast(&v->condition);
  return old;
}

uint64_t mutex_variable_increment(mutex_variable_t *v) { return mutex_variable_add(v, 1); }

void mutex_variable_subtract(mutex_variable_t *v, uint64_t n) {
  mutex_variable_check(v);
  rs_mutex_guard guard(&v->mutex);
  // Compared before subtracting, because 3 - 5 would wrap to a huge unsigned value; the counter
  // stays as it was.
  if (n > v->value) {
    RS_FAIL("mutex_variable_subtract: Subtraction would result in negative value");
    return;
  }
  v->value -= n;
  condition_broadcast(&v->condition);
}

void mutex_variable_decrement(mutex_variable_t *v) {
  mutex_variable_check(v);
  rs_mutex_guard guard(&v->mutex);
  if (v->value == 0) {
    RS_FAIL("mutex_variable_decrement: Attempted decrement when zero");
    return;
  }
  v->value--;
  condition_broadcast(&v->condition);
}

// The -1 selects the wait without a limit, which ends only when the bound holds, so the result of
// these four calls carries nothing and is dropped.
void mutex_variable_wait_at_least(mutex_variable_t *v, uint64_t n) { wait_for(v, -1, AT_LEAST, n); }
void mutex_variable_wait_above(mutex_variable_t *v, uint64_t n) { wait_for(v, -1, ABOVE, n); }
void mutex_variable_wait_below(mutex_variable_t *v, uint64_t n) { wait_for(v, -1, BELOW, n); }
void mutex_variable_wait_equal(mutex_variable_t *v, uint64_t n) { wait_for(v, -1, EQUAL, n); }

bool mutex_variable_timed_wait_at_least(int64_t ms, mutex_variable_t *v, uint64_t n) {
  return wait_for(v, ms, AT_LEAST, n);
}
bool mutex_variable_timed_wait_above(int64_t ms, mutex_variable_t *v, uint64_t n) {
  return wait_for(v, ms, ABOVE, n);
}
bool mutex_variable_timed_wait_below(int64_t ms, mutex_variable_t *v, uint64_t n) {
  return wait_for(v, ms, BELOW, n);
}
bool mutex_variable_timed_wait_equal(int64_t ms, mutex_variable_t *v, uint64_t n) {
  return wait_for(v, ms, EQUAL, n);
}
