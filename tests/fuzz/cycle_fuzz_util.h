// Shared body of the cycle-image fuzz target and its random-input twin: the
// bytes become a cycle image as read from the index data file (zeros past
// them), then the fix-up, the damage check and every entry operation run
// over it. Whatever the bytes: no read past the image, counts at most 42,
// at most 32 mask bits, and an entry just inserted is found and deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"

// B buckets, the image sized exactly (the smallest real cycle).
inline int fuzz_cycle(const bp_settings_t *settings, const uint8_t *data, size_t size) {
  uint64_t bytes = bp_cycle_size(settings);
  bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
  memcpy(c, data, size < bytes ? size : bytes);
  bp_cycle_prepare_loaded(settings, c, 3);
  uint32_t buckets = bp_cycle_get_bucket_count(c);
  if (buckets != bp_cycle_bucket_count(settings) || bp_cycle_get_mask_bits(c) > 32) abort();
  for (uint32_t i = 0; i < buckets; i++) {
    if (bp_cycle_bucket_entry_count(bp_cycle_get_bucket(c, i)) > 42) abort();
  }
  bp_cycle_check(c, 32);
  uint32_t out[8];
  for (size_t at = 0; at + 12 <= size && at < 12 * 64; at += 12) {
    uint64_t prefix = en_load_le64(data + at);
    uint32_t cluster = en_load_le32(data + at + 8) | 1;
    bp_cycle_lookup(c, prefix, out, 8);
    bp_cycle_delete(c, nullptr, cluster, prefix, false);
    bp_cycle_insert(c, nullptr, cluster, prefix);
    if (bp_cycle_find(c, cluster, prefix) < 0) abort();
    if (!bp_cycle_delete(c, nullptr, cluster, prefix, false)) abort();
  }
  if (bp_cycle_count_entries(c) > bp_cycle_capacity(settings)) abort();
  bp_cycle_free(c);
  return 0;
}
