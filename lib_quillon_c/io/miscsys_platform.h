// miscsys_platform: the process state the shared process services keep for
// the platform half (miscsys_posix.cc, and the Windows form).  Internal.
#ifndef ORVIK_LIB_QUILLON_C_MISCSYS_PLATFORM_H
#define ORVIK_LIB_QUILLON_C_MISCSYS_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>

struct ms_process_state_t {
  std::atomic<int> soft{0};
  std::atomic<int> hard{0};
  std::atomic<int> code{0};
  std::atomic<uint64_t> children{0};  // started and not yet reaped
};
ms_process_state_t &ms_process_state(void);

// Passes a hard termination on to the processes this one started.
void ms_platform_forward_hard(void);

// The seed of ms_random_seed: the MD5 digest of the random bytes, the date
// and time, the processor clock (its low clock_width bytes) and the process
// id; its first 8 bytes.
uint64_t ms_seed_digest(uint64_t random, size_t clock_width);

#endif
