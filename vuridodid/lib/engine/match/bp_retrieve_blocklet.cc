// The retrieve-blocklet records (see bp_retrieve_blocklet.h).
#include "vuridodid/lib/engine/match/bp_retrieve_blocklet.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"

// Prepares the records of a retrieve: init fills one in as not yet looked up, the sort brings the
// records of a cluster together, and run_length measures such a stretch. Since run_length only
// compares neighbours, it covers the whole of a cluster only in sorted records.
static_assert(sizeof(bp_retrieve_blocklet_t) == 48, "retrieve blocklet records are 48 bytes");

namespace {

// The cluster is compared first and as unsigned, so pattern records (cluster 0) come ahead of real
// data.
bool record_less(const bp_retrieve_blocklet_t &a, const bp_retrieve_blocklet_t &b) {
  if (a.cluster != b.cluster) return a.cluster < b.cluster;
  if (a.index == -1) return a.hash_prefix < b.hash_prefix;
  return a.index < b.index;
}

}  // namespace

void bp_retrieve_blocklet_init(bp_retrieve_blocklet_t *record, bp_parsed_blocklet_t *parsed_blocklet,
                               void *destination, uint64_t hash_prefix, uint32_t cluster, uint32_t pattern,
                               uint64_t length) {
  RS_ASSERT(cluster == 0 || pattern == 0, "Blocklet must either be real data or a pattern, but not both.");
  record->cluster = cluster;
  record->pattern = pattern;
  record->hash_prefix = hash_prefix;
  record->index = -1;
  record->destination = destination;
  record->length = length;
  record->parsed_blocklet = parsed_blocklet;
  record->slack = 0;
}

void bp_retrieve_blocklets_sort(bp_retrieve_blocklet_t *records, uint64_t count) {
  // Stable and merge-based: a mix of looked-up and not looked-up records in
  // one cluster is no strict order, which an introsort may run off with.
  std::stable_sort(records, records + count, record_less);
}

uint64_t bp_retrieve_blocklets_run_length(const bp_retrieve_blocklet_t *records, uint64_t count,
                                          uint64_t position) {
  // With position at or past count the loop test fails before records[position] is read, and the
  // result is 0.
  uint64_t end = position;
  while (end < count && records[end].cluster == records[position].cluster) end++;
  return end - position;
}

void bp_retrieve_blocklet_fill_pattern(void *destination, uint64_t length, uint32_t pattern) {
  auto *out = static_cast<uint8_t *>(destination);
  if (pattern == 0) {
    memset(out, 0, length);
    return;
  }
  const uint8_t bytes[4] = {static_cast<uint8_t>(pattern), static_cast<uint8_t>(pattern >> 8),
                            static_cast<uint8_t>(pattern >> 16), static_cast<uint8_t>(pattern >> 24)};
  // i & 3 cycles through the four bytes, and a length that is no multiple of 4 cuts the last
  // repeat short: 0x04030201 over 6 bytes gives 01 02 03 04 01 02.
  for (uint64_t i = 0; i < length; i++) out[i] = bytes[i & 3];
}
