// bp_cluster_header_entry: the 64-byte entry header that opens every slot
// of the cluster header log and every record of its index file:
//   0  u64 log offset (the slot)      8  u64 time stamp (all ones: placeholder)
//   16 u32 cluster number             20 u32 move count (all ones: unknown)
//   24 32 zero bytes                  56 first 8 bytes of the MD5 of 0..55
// Little-endian. The encoder and the decoder sit side by side here.
//
// Callers may rely on: the decoder reads exactly 64 bytes and believes
// nothing that fails the digest; a short buffer is refused, never read.
#pragma once

#include <cstdint>

enum : uint32_t {
  BP_CLUSTER_HEADER_ENTRY_SIZE = 64,
  BP_CLUSTER_HEADER_ENTRY_DIGESTED = 56,
  BP_CLUSTER_HEADER_MOVES_UNKNOWN = 0xFFFFFFFFu,
  BP_CLUSTER_HEADER_NO_SLOT = 0xFFFFFFFFu,
};

enum : uint64_t { BP_CLUSTER_HEADER_PLACEHOLDER_STAMP = ~uint64_t{0} };

struct bp_cluster_header_entry_t {
  uint64_t offset;
  uint64_t time_stamp;
  uint32_t cluster;
  uint32_t move_count;
};

void bp_cluster_header_entry_encode(const bp_cluster_header_entry_t *entry, uint8_t *out);
// False when length is below 64, the digest does not match or the 32
// reserved bytes are not zero.
bool bp_cluster_header_entry_decode(const uint8_t *bytes, uint64_t length,
                                    bp_cluster_header_entry_t *entry);
