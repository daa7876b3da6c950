// The entry header's encoder and decoder (see bp_cluster_header_entry.h).
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_entry.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_md5.h"

void bp_cluster_header_entry_encode(const bp_cluster_header_entry_t *entry, uint8_t *out) {
  // Clears the bytes from 24 up to the digest as well, which the decoder insists are zero.
  memset(out, 0, BP_CLUSTER_HEADER_ENTRY_SIZE);
  en_store_le64(out, entry->offset);
  en_store_le64(out + 8, entry->time_stamp);
  en_store_le32(out + 16, entry->cluster);
  en_store_le32(out + 20, entry->move_count);
  uint8_t digest[16];
  // Taken after all four fields are stored, since it covers them. Only the first 8 of its 16 bytes
  // are kept.
  sf_md5_buffer(out, BP_CLUSTER_HEADER_ENTRY_DIGESTED, digest);
  memcpy(out + BP_CLUSTER_HEADER_ENTRY_DIGESTED, digest, 8);
}

bool bp_cluster_header_entry_decode(const uint8_t *bytes, uint64_t length,
                                    bp_cluster_header_entry_t *entry) {
  // Cleared first, so a refused entry leaves the caller zeros, not stale fields.
  memset(entry, 0, sizeof *entry);
  if (length < BP_CLUSTER_HEADER_ENTRY_SIZE) return false;
  uint8_t digest[16];
  sf_md5_buffer(bytes, BP_CLUSTER_HEADER_ENTRY_DIGESTED, digest);
  if (memcmp(digest, bytes + BP_CLUSTER_HEADER_ENTRY_DIGESTED, 8) != 0) return false;
  // A matching digest is not enough: an entry with anything set in the unused bytes is refused,
  // not half understood.
  for (uint32_t i = 24; i < BP_CLUSTER_HEADER_ENTRY_DIGESTED; i++)
    if (bytes[i] != 0) return false;
  entry->offset = en_load_le64(bytes);
  entry->time_stamp = en_load_le64(bytes + 8);
  entry->cluster = en_load_le32(bytes + 16);
  entry->move_count = en_load_le32(bytes + 20);
  return true;
}
