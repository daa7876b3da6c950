// libFuzzer target: the cluster header log's entry decoder on arbitrary
// bytes.
#include "header_entry_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_header_entry(data, size); }
