// The Windows performance counter, the clock under the runtime's monotonic
// time on Windows.
#pragma once

#include <cstdint>

// Counts per second; a failed query or a value not above 0 asserts.
int64_t datetime_perf_frequency(void);
// The counter now; a failed query or a negative value asserts.
int64_t datetime_perf_counter(void);
