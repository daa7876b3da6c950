// Sticky one-byte latch (see rs_latch.h).
#include "lib_quillon_c/core/rs_latch.h"

#include "lib_quillon_c/core/rs_assert.h"

// Keeps a one-byte value between two magic words, which the readers, the setter and the finaliser
// check before they use the record. These callers test for null again after the check, so they do
// not depend on a failed check stopping the program.
void rs_latch_check(const rs_latch_t *latch) {
  if (latch == nullptr) {
    RS_FAIL("NULL latch object.");
    return;
  }
  RS_ASSERT(latch->magic1 == RS_LATCH_MAGIC1, "Invalid latch leading magic.");
  RS_ASSERT(latch->magic2 == RS_LATCH_MAGIC2, "Invalid latch trailing magic.");
}

void rs_latch_init(rs_latch_t *latch, uint8_t value) {
  if (latch == nullptr) {
    RS_FAIL("NULL latch object.");
    return;
  }
  latch->magic1 = RS_LATCH_MAGIC1;
  latch->initial = value;
  latch->value = value;
  latch->magic2 = RS_LATCH_MAGIC2;
}

uint8_t rs_latch_initial(const rs_latch_t *latch) {
  rs_latch_check(latch);
  return latch ? latch->initial : 0;
}

uint8_t rs_latch_value(const rs_latch_t *latch) {
  rs_latch_check(latch);
  return latch ? latch->value : 0;
}

void rs_latch_set(rs_latch_t *latch, uint8_t value) {
  rs_latch_check(latch);
  // Started at 0 and set to 1, the latch ignores a later 0, while a 2 would still replace the 1.
  if (latch != nullptr && value != latch->initial) latch->value = value;
}

void rs_latch_finalise(rs_latch_t *latch) {
  rs_latch_check(latch);
  if (latch == nullptr) return;
  latch->magic1 = RS_LATCH_MAGIC1_FREED;
  latch->magic2 = RS_LATCH_MAGIC2_FREED;
}
