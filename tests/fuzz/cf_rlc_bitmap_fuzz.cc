// libFuzzer target: the RLC bitmap decoder on arbitrary bytes.
#include "bitmap_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_bitmap_decoder(BITMAP_COMPRESS_RLC, data, size);
}
