// Windows has no fork: nothing to guard.
#include "lib_quillon_c/core/fork_guard.h"

void fork_guard_add(mutex_t *) {}
void fork_guard_remove(mutex_t *) {}
