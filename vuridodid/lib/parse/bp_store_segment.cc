// Store segment size (see bp_store_segment.h).
#include "vuridodid/lib/parse/bp_store_segment.h"

#include "lib_quillon_c/core/mem_huge_page.h"

uint64_t bp_store_segment_size(uint64_t budget, uint64_t block_size, uint8_t filter_mode) {
  uint64_t block = block_size > 1 ? block_size : 1;
  uint64_t size = budget / (filter_mode == 1 ? 2 : 3);
  size -= size % block;
  // A small buffer still reads one block: a segment of 0 would read nothing
  // and never end the file.
  if (size < block) size = block;
  return mem_huge_page_round(size);
}
