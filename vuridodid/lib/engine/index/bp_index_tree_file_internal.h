// bp_index_tree_file: the index tree file's one encoder and one decoder
// (u32 cycle count, u32 node count N, N 9-byte node records in pre-order,
// a branch nine zero bytes, a leaf 0xFF then u32 cycle and u32 entries;
// then the MD5 of every byte before it: 24 + 9N bytes).
//
// Callers may rely on: the decoder treats its bytes as hostile and answers
// GOOD only for a file that describes a tree: the length 24 + 9N, the
// digest, N records that end exactly before the digest, every branch with
// two subtrees at most 32 levels deep, the leaves carrying the cycle
// numbers 0 .. count - 1 once each, and no leaf counting more entries than
// a cycle holds. Nothing is sized from a field before
// the length has confirmed it. Pure functions, no locks.
#pragma once

#include <cstdint>
#include <vector>

enum : uint64_t {
  BP_INDEX_TREE_FILE_DIGEST = 16,
  BP_INDEX_TREE_FILE_RECORD = 9,
};

enum bp_index_tree_file_status_t {
  BP_INDEX_TREE_FILE_GOOD = 0,
  BP_INDEX_TREE_FILE_SIZE = 1,      // not above 32 bytes, or not 24 + 9N for any N
  BP_INDEX_TREE_FILE_CHECKSUM = 2,  // the digest differs
  BP_INDEX_TREE_FILE_COUNT = 3,     // good digest, the node count disagrees with the length
  BP_INDEX_TREE_FILE_NODE = 4,      // good digest, a node byte neither 0 nor 0xFF
  BP_INDEX_TREE_FILE_SHAPE = 5,     // good digest, the records are not a tree of those cycles
  BP_INDEX_TREE_FILE_ENTRIES = 6,   // good digest, a leaf counts more entries than a cycle holds
};

// One node record, in pre-order.
struct bp_index_tree_record_t {
  bool leaf;
  uint32_t cycle;    // leaves only
  uint32_t entries;  // leaves only
};

uint64_t bp_index_tree_file_size(uint64_t nodes);
// The image of records (pre-order) into out, bp_index_tree_file_size bytes.
void bp_index_tree_file_encode(uint32_t cycles, const std::vector<bp_index_tree_record_t> &records,
                               uint8_t *out);
// most_entries: what one cycle holds (bp_cycle_capacity).
bp_index_tree_file_status_t bp_index_tree_file_decode(const uint8_t *bytes, uint64_t length,
                                                      uint64_t most_entries, uint32_t *cycles,
                                                      std::vector<bp_index_tree_record_t> *records);
