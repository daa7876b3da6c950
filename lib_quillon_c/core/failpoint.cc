// Inactive failure points (see failpoint.h).
#include "lib_quillon_c/core/failpoint.h"

bool fp_package_init(void) { return true; }
void fp_package_finalise(void) {}
bool fp_check(fp_state_t *, const char *, void *) { return false; }
