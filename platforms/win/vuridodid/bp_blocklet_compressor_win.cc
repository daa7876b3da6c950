// The blocklet compressor's worker count on Windows: from the process's
// affinity mask, as the POSIX form counts its affinity set.
#include <windows.h>

#include <algorithm>

#include "vuridodid/lib/parse/bp_blocklet_compressor.h"

uint32_t bp_blocklet_compressor_default_workers(void) {
  DWORD_PTR process = 0, system = 0;
  int n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0)
    for (DWORD_PTR m = process; m != 0; m &= m - 1) n++;
  return n <= 1 ? 0 : static_cast<uint32_t>(std::min(n - 1, 3));
}
