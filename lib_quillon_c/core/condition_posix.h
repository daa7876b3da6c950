// The POSIX condition's deadline arithmetic, exposed for its tests.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "lib_quillon_c/core/condition.h"

// The absolute deadline now + milliseconds (nanoseconds normalised below one
// second).
struct timespec condition_deadline(const struct timeval *now, uint64_t milliseconds);
