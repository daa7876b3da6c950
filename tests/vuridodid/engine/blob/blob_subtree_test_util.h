// Test helpers for the BLOB sub-tree's tests: a sub-tree with sequence tags
// and small index nodes in a scratch directory, and BLOBs whose headers and
// chunks follow from their tag and a seed, so a model holds only numbers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace blob_subtree_test {

inline int32_t code_of(error_stack_t *es) {
  int32_t code = es == nullptr ? 0 : es_get_code(es);
  es_free(es);
  return code;
}

inline std::string text_of(error_stack_t *es) {
  std::string t = es == nullptr ? "" : es_text(es, ES_LAYOUT_LINE);
  es_free(es);
  return t;
}

struct handler_calls {
  int calls = 0;
  uint32_t last = 0xFFFFFFFFu;
};

inline void count_handler(void *tree, uint32_t sub_tree, log_t *) {
  auto *h = static_cast<handler_calls *>(tree);
  h->calls++;
  h->last = sub_tree;
}

// Settings, states and statistics shared by the sub-trees of one test.
struct ground {
  bp_settings_t *settings = bp_settings_create();
  bp_states_t *states = nullptr;
  bp_statistics_t *statistics = nullptr;
  handler_calls handler;
  ground() {
    bp_settings_set(settings, BP_SETTING_BLOB_TAG, 2);
    bp_settings_set(settings, BP_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, 4096);
    bp_settings_set(settings, BP_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE, 256);
    es_free(bp_states_create(&states));
    bp_statistics_create(&statistics);
  }
  ~ground() {
    bp_statistics_destroy(statistics);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
  }
  ground(const ground &) = delete;
  ground &operator=(const ground &) = delete;
};

// One sub-tree object over dir (files made on first use).
struct sub_tree {
  ground &g;
  std::string dir;
  uint32_t number;
  log_t *log;
  bp_blob_bplus_tree_t *t = nullptr;
  sub_tree(ground &gr, const std::string &directory, uint32_t n, log_t *lg) : g(gr), dir(directory), number(n), log(lg) {}
  ~sub_tree() { close(); }
  error_stack_t *create_files() {
    return bp_blob_bplus_tree_create_files(dir.c_str(), number, g.settings, log, g.statistics, false);
  }
  error_stack_t *open() {
    es_free(bp_blob_bplus_tree_create(log, number, dir.c_str(), g.settings, g.states, g.statistics, true,
                                      count_handler, &g.handler, &t));
    return bp_blob_bplus_tree_open_files(t, log);
  }
  void close() {
    if (t != nullptr) bp_blob_bplus_tree_destroy(t, log);
    t = nullptr;
  }
};

// The blocklets of a BLOB's chunk i: count and fields follow from seed.
inline uint64_t chunk_count(uint64_t seed, uint64_t i) { return 1 + (seed * 7 + i * 13) % 9; }

inline bp_blob_blocklet_list_t *make_chunk(uint64_t width, uint64_t seed, uint64_t i) {
  bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(width, false);
  std::vector<uint8_t> hash(width);
  for (uint64_t k = 0; k < chunk_count(seed, i); k++) {
    for (uint64_t b = 0; b < width; b++) hash[b] = static_cast<uint8_t>(seed * 31 + i * 17 + k * 5 + b);
    bp_blob_blocklet_list_append_new(l, (i * 100 + k) * 4096, hash.data(), width,
                                     static_cast<uint32_t>(seed + i), 0, 4096, 4096, 0);
  }
  return l;
}

// The chunk as it comes back from disk (fields the records do not carry
// take their read-back values).
inline bp_blob_blocklet_list_t *make_chunk_as_read(uint64_t width, uint64_t seed, uint64_t i) {
  bp_blob_blocklet_list_t *l = make_chunk(width, seed, i);
  std::vector<uint8_t> bytes(bp_blob_blocklet_chunk_size(l));
  bp_blob_blocklet_chunk_write(l, bytes.data());
  es_free(bp_blob_blocklet_chunk_read(l, bytes.data(), bytes.size()));
  return l;
}

inline bp_blob_header_t *make_header(const bp_settings_t *settings, const uint8_t *tag, uint64_t seed) {
  bp_blob_header_t *h = bp_blob_header_create(settings);
  bp_blob_header_set_tag(h, tag);
  bp_blob_header_set_length(h, seed * 4096);
  bp_blob_header_set_reference_counts(h, static_cast<uint32_t>(seed % 5 + 1), 1);
  return h;
}

// A tag as the logs write it: two upper-case hex digits per byte.
inline std::string hex(const std::vector<uint8_t> &tag) {
  std::string s;
  char two[3];
  for (uint8_t b : tag) {
    std::snprintf(two, sizeof two, "%02X", b);
    s += two;
  }
  return s;
}

inline std::vector<uint8_t> tag_bytes(const block_t *b) {
  const auto *p = static_cast<const uint8_t *>(b->address);
  return std::vector<uint8_t>(p, p + b->length);
}

}  // namespace blob_subtree_test
