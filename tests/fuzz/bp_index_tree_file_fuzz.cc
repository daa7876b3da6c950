// libFuzzer target: the index tree file decoder on arbitrary bytes; inputs
// are also tried with a good digest, so the shape checks are reached.
#include "index_tree_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_index_tree(data, size);
  std::vector<uint8_t> b(data, data + size);
  fuzz_index_tree_redigest(&b);
  return fuzz_index_tree(b.data(), b.size());
}
