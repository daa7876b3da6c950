// libFuzzer target: the BLOB header readers on arbitrary bytes.
#include "blob_header_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_blob_header(data, size); }
