#include "cluster_states.h"

#include <cstdlib>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/engine/state/bp_states.h"

bp_states_t *cluster_test_states_new(void) {
  bp_states_t *states = nullptr;
  error_stack_t *e = bp_states_create(&states);
  if (e != nullptr) abort();  // a mutex that cannot be made: nothing to test
  return states;
}

void cluster_test_states_free(bp_states_t *states) { bp_states_destroy(states); }
