// Shared body of the BLOB header fuzz target and its random-input twin:
// the first byte picks a tag width (0 to 32), the rest goes, in a buffer
// of its exact size, through every reader: unserialise, parse and
// reserialise. What each accepts must be a header that writes back to a
// header reading the same, and the cursor must stay inside the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"

inline bool fuzz_blob_header_same(const bp_blob_header_t *a, const bp_blob_header_t *b) {
  return a->version == b->version && a->length == b->length && a->blocklet_count == b->blocklet_count &&
         a->blob_references == b->blob_references && a->blocklet_references == b->blocklet_references &&
         a->flags == b->flags && a->unique_clusters == b->unique_clusters &&
         a->lowest_cluster == b->lowest_cluster && a->highest_cluster == b->highest_cluster &&
         a->sequence_number == b->sequence_number && a->metadata_count == b->metadata_count &&
         a->length_difference == b->length_difference && a->non_linear_count == b->non_linear_count &&
         a->tag_width == b->tag_width && memcmp(a->tag, b->tag, a->tag_width) == 0;
}

// Writes h in its own version and reads it back: it must read the same.
inline void fuzz_blob_header_round_trip(bp_blob_header_t *h) {
  std::vector<uint8_t> full(bp_blob_header_get_serialised_size(h));
  uint8_t short_block[BP_BLOB_HEADER_SHORT_SIZE];
  bp_blob_header_serialise(h, true, full.data(), short_block);
  const uint8_t *cursor = full.data();
  bp_blob_header_t *again = nullptr;
  error_stack_t *e = bp_blob_header_unserialise_width(h->tag_width, &cursor, full.size(), 0, &again);
  if (e != nullptr || cursor != full.data() + full.size() || !fuzz_blob_header_same(h, again)) abort();
  bp_blob_header_destroy(again);
}

inline int fuzz_blob_header(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint64_t width = data[0] % (BP_BLOB_HEADER_MAX_TAG + 1);
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const uint8_t *cursor = bytes.data();
  bp_blob_header_t *h = nullptr;
  error_stack_t *e = bp_blob_header_unserialise_width(width, &cursor, bytes.size(), 7, &h);
  if (e == nullptr) {
    if (h == nullptr || h->record_number != 7 || cursor > bytes.data() + bytes.size() ||
        cursor - bytes.data() != static_cast<ptrdiff_t>(bp_blob_header_get_serialised_size(h)))
      abort();
    fuzz_blob_header_round_trip(h);
    bp_blob_header_destroy(h);
  } else {
    if (h != nullptr || cursor != bytes.data()) abort();
    if (es_get_code(e) != -1 && es_get_code(e) != 6) abort();
    es_free(e);
  }
  // The same bytes as a short block with the tag after it.
  uint64_t fixed = std::min<uint64_t>(bytes.size(), BP_BLOB_HEADER_SHORT_SIZE);
  const uint8_t *tag = bytes.data() + fixed;
  e = bp_blob_header_parse_width(width, bytes.data(), fixed, tag, bytes.size() - fixed, 0, &h);
  if (e == nullptr) {
    fuzz_blob_header_round_trip(h);
    bp_blob_header_destroy(h);
  } else {
    if (h != nullptr || es_get_code(e) != 6) abort();
    es_free(e);
  }
  if (bytes.empty()) return 0;
  std::vector<uint8_t> wider(fixed + 16, 0xCC);
  e = bp_blob_header_reserialise(bytes.data(), fixed, wider.data(), wider.size(), nullptr);
  if (e == nullptr) {
    if (memcmp(wider.data() + 8, bytes.data() + 8, fixed - 8) != 0) abort();
  } else {
    if (es_get_code(e) != 6) abort();
    es_free(e);
  }
  return 0;
}
