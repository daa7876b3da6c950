// libFuzzer target: the index disk cache header and record decoders on
// arbitrary bytes.
#include "disk_cache_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_disk_cache(data, size); }
