// The adapter's clock and pause on POSIX.
#include <time.h>
#include <unistd.h>

#include "plugin/pgnzavo.h"

double pgnZavoWallNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pgnZavoSleepSeconds(unsigned s) { sleep(s); }
