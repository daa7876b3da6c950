// rs_network_log: the networking library's trace switch.
//
// One process-wide threshold, initially 11 ("Silence"), so that nothing is
// traced until it is lowered. Lines at or above the threshold go to the given
// library log at their own level; debug lines (levels 0 to 2) carry the time
// of day with milliseconds in front. The threshold is a plain value read
// without a lock.
#pragma once

#include <cstdint>

struct log_t;

void rs_network_log_printf(log_t *log, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t rs_network_log_level(void);
// Level 0..11; another is an assertion.
void rs_network_log_set_level(uint32_t level);
