// The Windows condition's wait core and untimed wait, beside the common
// condition operations.
#pragma once

#include <windows.h>

#include "lib_quillon_c/core/condition.h"

// With the condition's mutex held: 0 when woken, WAIT_TIMEOUT (258) when
// the time ran out.
DWORD condition_wait_ms(condition_t *condition, DWORD milliseconds);
// The wait without limit; a time-out there is an assertion.
void windows_condition_wait(condition_t *condition);
