// The performance counter's two queries, each checked: a clock that fails or
// runs backwards would turn every time-out of the runtime into nonsense.
#include "platforms/win/quillon/datetime_win.h"

#include <winsock2.h>
#include <windows.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/datetime.h"

int64_t datetime_perf_frequency(void) {
  LARGE_INTEGER f;
  if (!QueryPerformanceFrequency(&f)) {
    RS_FAIL("QueryPerformanceFrequency failed: %s.", rs_errno_text(rs_errno_get()));
    return 1;
  }
  if (f.QuadPart <= 0) {
    RS_FAIL("Performance counter frequency must be greater than zero.");
    return 1;
  }
  return f.QuadPart;
}

int64_t datetime_perf_counter(void) {
  LARGE_INTEGER c;
  if (!QueryPerformanceCounter(&c)) {
    RS_FAIL("QueryPerformanceCounter failed: %s.", rs_errno_text(rs_errno_get()));
    return 0;
  }
  if (c.QuadPart < 0) {
    RS_FAIL("Performance counter value must not be negative: %lld.",
            static_cast<long long>(c.QuadPart));
    return 0;
  }
  return c.QuadPart;
}

uint64_t datetime_now_us(void) {
  static const double frequency = static_cast<double>(datetime_perf_frequency());
  double us = static_cast<double>(datetime_perf_counter()) / frequency * 1000000.0;
  // A double at or above 2^63 does not convert to a signed value; take it
  // through the top bit.
  const double top = 9223372036854775808.0;
  if (us >= top) return static_cast<uint64_t>(us - top) + (UINT64_C(1) << 63);
  return static_cast<uint64_t>(us);
}
