// The index tree file's encoder and decoder (see bp_index_tree_file_internal.h).
#include "vuridodid/lib/engine/index/bp_index_tree_file_internal.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_md5.h"

uint64_t bp_index_tree_file_size(uint64_t nodes) { return 8 + BP_INDEX_TREE_FILE_RECORD * nodes + BP_INDEX_TREE_FILE_DIGEST; }

void bp_index_tree_file_encode(uint32_t cycles, const std::vector<bp_index_tree_record_t> &records, uint8_t *out) {
  en_store_le32(out, cycles);
  en_store_le32(out + 4, static_cast<uint32_t>(records.size()));
  uint8_t *p = out + 8;
  for (const bp_index_tree_record_t &r : records) {
    memset(p, 0, BP_INDEX_TREE_FILE_RECORD);
    if (r.leaf) {
      p[0] = 0xFF;
      en_store_le32(p + 1, r.cycle);
      en_store_le32(p + 5, r.entries);
    }
    p += BP_INDEX_TREE_FILE_RECORD;
  }
  sf_md5_buffer(out, static_cast<uint64_t>(p - out), p);
}

bp_index_tree_file_status_t bp_index_tree_file_decode(const uint8_t *bytes, uint64_t length, uint64_t most_entries,
                                                      uint32_t *cycles, std::vector<bp_index_tree_record_t> *records) {
  *cycles = 0;
  records->clear();
  if (length <= 32 || (length - 24) % BP_INDEX_TREE_FILE_RECORD != 0) return BP_INDEX_TREE_FILE_SIZE;
  uint64_t body = length - BP_INDEX_TREE_FILE_DIGEST;
  uint8_t digest[BP_INDEX_TREE_FILE_DIGEST];
  sf_md5_buffer(bytes, body, digest);
  if (memcmp(digest, bytes + body, sizeof digest) != 0) return BP_INDEX_TREE_FILE_CHECKSUM;
  uint32_t count = en_load_le32(bytes);
  uint32_t nodes = en_load_le32(bytes + 4);
  if (bp_index_tree_file_size(nodes) != length) return BP_INDEX_TREE_FILE_COUNT;
  // A tree of count leaves has 2 count - 1 nodes; the length bounds both.
  if (count == 0 || uint64_t{nodes} != 2 * uint64_t{count} - 1) return BP_INDEX_TREE_FILE_SHAPE;
  std::vector<bp_index_tree_record_t> out;
  out.reserve(nodes);
  std::vector<uint8_t> seen(count, 0);
  // Pre-order walk: pending holds the depth of each subtree still to read.
  std::vector<uint32_t> pending{0};
  const uint8_t *p = bytes + 8;
  for (uint32_t i = 0; i < nodes; i++, p += BP_INDEX_TREE_FILE_RECORD) {
    if (pending.empty()) return BP_INDEX_TREE_FILE_SHAPE;  // records past the root's end
    uint32_t depth = pending.back();
    pending.pop_back();
    bp_index_tree_record_t r{};
    if (p[0] == 0xFF) {
      r.leaf = true;
      r.cycle = en_load_le32(p + 1);
      r.entries = en_load_le32(p + 5);
      if (r.cycle >= count || seen[r.cycle]) return BP_INDEX_TREE_FILE_SHAPE;
      // Believed, a count past the cycle's room stops every later use of it.
      if (r.entries > most_entries) return BP_INDEX_TREE_FILE_ENTRIES;
      seen[r.cycle] = 1;
    } else if (p[0] == 0) {
      for (int k = 1; k < 9; k++) {
        if (p[k] != 0) return BP_INDEX_TREE_FILE_NODE;
      }
      if (depth >= 32) return BP_INDEX_TREE_FILE_SHAPE;  // leaves below would need more than 32 mask bits
      pending.push_back(depth + 1);  // right, read after the left
      pending.push_back(depth + 1);
    } else {
      return BP_INDEX_TREE_FILE_NODE;
    }
    out.push_back(r);
  }
  if (!pending.empty()) return BP_INDEX_TREE_FILE_SHAPE;
  *cycles = count;
  records->swap(out);
  return BP_INDEX_TREE_FILE_GOOD;
}
