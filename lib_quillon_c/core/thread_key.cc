// Thread-specific data keys: the record check; the keys themselves are in
// thread_key_posix.cc and its Windows form.
#include "lib_quillon_c/core/thread_key.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

void rs_thread_key_check(const thread_key_t *key) {
  if (key == nullptr) {
    RS_FAIL("Key is NULL!");
    return;
  }
  RS_ASSERT(key->magic1 == THREAD_KEY_MAGIC1, "Mag1 failed.");
  RS_ASSERT(key->magic2 == THREAD_KEY_MAGIC2, "Mag2 failed.");
}
