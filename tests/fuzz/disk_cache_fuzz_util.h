// Shared body of the index disk cache file fuzz target and its random-input
// twin: the header and record decoders on bytes in buffers of their exact
// size, and what GOOD promises: a header whose geometry re-encodes to the
// same slot, a record whose every entry the cycle can hold and which
// re-encodes to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vuridodid/lib/engine/index/bp_index_disk_cache_file_internal.h"

inline int fuzz_disk_cache(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  bp_index_disk_cache_header_t h;
  if (bp_index_disk_cache_decode_header(bytes.data(), bytes.size(), &h) == BP_INDEX_DISK_CACHE_GOOD) {
    if (h.record_size != bp_index_disk_cache_record_size(h.capacity) || h.record_size < 160) abort();
  }
  // The same bytes as a record of cycle 0 in a file of K 10.
  bp_index_disk_cache_header_t small{2, bp_index_disk_cache_record_size(10), 10};
  bp_index_disk_cache_expect_t expect{0, 1, uint64_t{1} << 63, 1000};
  bp_index_disk_cache_record_t r;
  if (bp_index_disk_cache_decode_record(bytes.data(), bytes.size(), small, expect, &r) != BP_INDEX_DISK_CACHE_GOOD) {
    if (!r.added.empty() || !r.deleted.empty()) abort();
    return 0;
  }
  if (r.added.size() + r.deleted.size() > 10) abort();
  for (const std::vector<bp_cycle_entry_t> *v : {&r.added, &r.deleted}) {
    for (const bp_cycle_entry_t e : *v) {
      if (e.cluster == 0 || e.cluster > 1000 || (e.prefix >> 63) != 1) abort();
    }
  }
  std::vector<uint8_t> again(small.record_size);
  if (!bp_index_disk_cache_encode_record(r, small.record_size, again.data())) abort();
  // Zero padding is all a writer adds, so the record's own bytes agree
  // (but for the entries' MD5, which the input may leave zero, and the head
  // digest over it).
  bool kept = false;
  for (size_t i = 12; i < 28; i++) kept = kept || bytes[i] != 0;
  for (size_t i = 0; i < 44 + 12 * (r.added.size() + r.deleted.size()); i++) {
    if ((kept || i < 12 || i >= 44) && again[i] != bytes[i]) abort();
  }
  return 0;
}
