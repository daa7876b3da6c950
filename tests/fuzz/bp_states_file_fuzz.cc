// libFuzzer target: the states file decoder on arbitrary bytes.
#include "states_file_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_states_file(data, size);
}
