// libFuzzer target for one filter's callbacks (FUZZ_FILTER_INDEX is its
// registration index) or, with FUZZ_MASTER_FILTER, for the master filter.
#include <cstddef>
#include <cstdint>

#include "filter_fuzz_test_util.h"
#include "libfilter/bp_filter.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  bp_filter_library_initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
#ifdef FUZZ_MASTER_FILTER
  fuzz_master_filter(data, size);
#else
  fuzz_filter_callbacks(bp_filter_registration_get(FUZZ_FILTER_INDEX), data, size);
#endif
  return 0;
}
