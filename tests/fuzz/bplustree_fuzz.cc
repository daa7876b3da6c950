// libFuzzer target: the B+ tree header and node decoders on arbitrary bytes.
#include "bplustree_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_bplustree_decoders(data, size);
}
