// Shared body of the B+ tree decoder fuzz target and its random-input test:
// the first 84 bytes are a tree header (byte 84 picks whether a journal
// existed), the rest 512-byte node blocks, each decoded at a level picked
// by its first byte, in buffers of their exact size so that the sanitizer
// sees any read past them.  Whatever the bytes, the decoders return an
// error or a node that passes the node invariants; they never assert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "lib_quillon_c/store/bplustree_internal.h"

inline int fuzz_bplustree_decoders(const uint8_t *data, size_t size) {
  if (size < BPLUSTREE_HEADER_BYTES + 1) return 0;
  bplustree_t *t = bplustree_new(10, 7, 32, 16, "fuzz", nullptr);
  std::vector<uint8_t> header(data, data + BPLUSTREE_HEADER_BYTES);
  block_t hb = {header.data(), header.size()};
  uint32_t state = 0;
  error_stack_t *es = bplustree_read_header(t, &hb, (data[BPLUSTREE_HEADER_BYTES] & 1) != 0, nullptr, &state);
  es_free(es);
  // Nodes are read at the shape the block size gives, as an open does.
  bplustree_t *shape = bplustree_new(10, 7, 32, 16, "fuzz nodes", nullptr);
  shape->levels = es == nullptr && t->levels != 0 ? t->levels : 3;
  shape->root_index = es == nullptr ? t->root_index : 0;
  const size_t block = 512;
  for (size_t at = BPLUSTREE_HEADER_BYTES + 1; at + block <= size; at += block) {
    std::vector<uint8_t> bytes(data + at, data + at + block);
    uint32_t level = 1 + bytes[0] % 3;
    bplustree_node_t *node = nullptr;
    es = node_deserialise(shape, bytes.data(), bytes.size(), 1 + at / block, level, &node);
    if (es == nullptr) {
      if (node == nullptr || node->count == 0 || node->count > bplustree_capacity(shape, level)) abort();
      std::vector<uint8_t> again(block);
      block_t out = {again.data(), again.size()};
      node_serialise(node, &out);
      // A block that decodes is the one its node encodes (up to its padding).
      size_t used = 24 + node->count * (32 + 12 + (level == 1 ? 16 : 0));
      if (!std::equal(again.begin(), again.begin() + used, bytes.begin())) abort();
      node_free(node);
    }
    es_free(es);
  }
  bplustree_destroy(shape);
  bplustree_destroy(t);
  return 0;
}
