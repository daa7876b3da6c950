// Condition variables: the record checks, creation and destruction; the
// waits are in condition_posix.cc and its Windows form.
#include "lib_quillon_c/core/condition.h"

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

void condition_destroy(condition_t *condition) {
  if (!condition) return;
  condition_finalise(condition);
  mem_free(condition);
}
