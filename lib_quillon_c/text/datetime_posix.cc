// The monotonic clock under the runtime's time-outs, POSIX form.
#include <errno.h>
#include <time.h>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/datetime.h"

uint64_t datetime_now_us(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    RS_FAIL("Error getting time (errno=%d).", errno);
    return 0;
  }
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}
