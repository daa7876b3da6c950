// Failure points (fault injection), present as an interface only: in this
// system no failure point ever triggers.  A triggered point would be
// reported with code 50009 "Failure point triggered".
#ifndef LIB_QUILLON_C_FAILPOINT_H
#define LIB_QUILLON_C_FAILPOINT_H

// The caller's per-operation failure-point state; never touched here.
typedef struct fp_state_t fp_state_t;

bool fp_package_init(void);
void fp_package_finalise(void);
// Always false: the point is not triggered and state stays untouched.
bool fp_check(fp_state_t *state, const char *name, void *argument);

#endif
