// Shared body of the index tree file fuzz target and its random-input twin:
// the decoder on bytes in a buffer of their exact size, and what a GOOD
// answer promises: 2 count - 1 records, each cycle once, no leaf past a
// cycle's room, re-encoding to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib_quillon_c/sig/sf_md5.h"
#include "vuridodid/lib/engine/index/bp_index_tree_file_internal.h"

// The room of one cycle the decoder is told of.
const uint64_t kFuzzCycleRoom = 1u << 20;

inline int fuzz_index_tree(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  uint32_t cycles = 0;
  std::vector<bp_index_tree_record_t> records;
  if (bp_index_tree_file_decode(bytes.data(), bytes.size(), kFuzzCycleRoom, &cycles, &records) !=
      BP_INDEX_TREE_FILE_GOOD) {
    if (!records.empty() || cycles != 0) abort();
    return 0;
  }
  if (records.size() != 2 * uint64_t{cycles} - 1) abort();
  std::vector<uint8_t> seen(cycles, 0);
  for (const bp_index_tree_record_t &r : records) {
    if (r.leaf && (r.cycle >= cycles || seen[r.cycle]++ || r.entries > kFuzzCycleRoom)) abort();
  }
  std::vector<uint8_t> again(bp_index_tree_file_size(records.size()));
  bp_index_tree_file_encode(cycles, records, again.data());
  if (again != bytes) abort();
  return 0;
}

// Gives damaged bytes a good digest again, so the shape checks are reached.
inline void fuzz_index_tree_redigest(std::vector<uint8_t> *b) {
  if (b->size() <= BP_INDEX_TREE_FILE_DIGEST) return;
  uint64_t body = b->size() - BP_INDEX_TREE_FILE_DIGEST;
  sf_md5_buffer(b->data(), body, b->data() + body);
}
