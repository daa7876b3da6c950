// The blocklet compressor's worker count on POSIX systems: from the
// processors this process may run on, so that a process held to a few
// cores (taskset, a cgroup's cpuset) does not start more workers than
// it has cores.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "vuridodid/lib/parse/bp_blocklet_compressor.h"

uint32_t bp_blocklet_compressor_default_workers(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n <= 1 ? 0 : static_cast<uint32_t>(std::min(n - 1, 3));
}
