// Shared body of the blocklet-chunk fuzz target and its random-input twin:
// the first byte picks a hash width (8 to 32) and the length column, the
// rest, in a buffer of its exact size, goes through the chunk reader. A
// chunk it accepts must write back to the same bytes; a refused one leaves
// the list empty with error 6.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"

inline int fuzz_blocklet_chunk(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint64_t width = 8 + (data[0] & 0x7F) % 25;
  bool column = (data[0] & 0x80) != 0;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  bp_blob_blocklet_list_t *list = bp_blob_blocklet_list_create(width, column);
  bp_blob_blocklet_list_append_new(list, 1, std::vector<uint8_t>(width, 1).data(), width, 5, 0, 1, 1, 0);
  error_stack_t *e = bp_blob_blocklet_chunk_read(list, bytes.data(), bytes.size());
  if (e == nullptr) {
    std::vector<uint8_t> again(bp_blob_blocklet_chunk_size(list));
    bp_blob_blocklet_chunk_write(list, again.data());
    if (again != bytes) abort();
  } else {
    if (es_get_code(e) != 6 || bp_blob_blocklet_list_count(list) != 0) abort();
    es_free(e);
  }
  bp_blob_blocklet_list_destroy(list);
  return 0;
}
