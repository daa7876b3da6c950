// libFuzzer target: the BLOB blocklet-chunk reader on arbitrary bytes.
#include "blocklet_chunk_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_blocklet_chunk(data, size); }
