// Shared body of the cluster header entry fuzz target and its random-input
// twin: the entry decoder on bytes in a buffer of their exact size, and
// what a good entry promises: it re-encodes to the same 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_entry.h"

inline int fuzz_header_entry(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  bp_cluster_header_entry_t e;
  if (!bp_cluster_header_entry_decode(bytes.data(), bytes.size(), &e)) {
    if (e.cluster != 0 || e.offset != 0 || e.time_stamp != 0 || e.move_count != 0) abort();
    return 0;
  }
  if (size < BP_CLUSTER_HEADER_ENTRY_SIZE) abort();
  uint8_t again[BP_CLUSTER_HEADER_ENTRY_SIZE];
  bp_cluster_header_entry_encode(&e, again);
  if (memcmp(again, bytes.data(), sizeof again) != 0) abort();
  return 0;
}
