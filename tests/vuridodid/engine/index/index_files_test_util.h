// The index's files in a scratch folder for the resize tests: create,
// fill with random entries placed by the tree, reopen as the index's open
// does (settle, check the tree against the data, rebuild when they differ)
// and read back every entry with its owner checked.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/lib/engine/index/bp_index_files_internal.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"
#include "vuridodid/lib/engine/state/bp_states.h"

// (prefix, cluster) -> how many times.
using entry_model = std::map<std::pair<uint64_t, uint32_t>, int>;

inline uint64_t files_next(void *context) {
  auto *x = static_cast<uint64_t *>(context);
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct index_files {
  bp_settings_t *s;
  std::string folder;
  bp_states_t *states = nullptr;
  uint64_t seed = 42;
  bp_index_files_t f{};

  index_files(bp_settings_t *settings, const std::string &dir) : s(settings), folder(dir) {
    es_free(bp_states_create(&states));
    f.settings = s;
    f.states = states;
    f.directory = folder + "/";
    f.tree = bp_index_tree_create(nullptr, s, f.directory.c_str());
    f.random = {files_next, &seed};
  }
  ~index_files() {
    bp_index_data_close(&f, nullptr);
    bp_index_tree_destroy(f.tree);
    bp_states_destroy(states);
  }
  index_files(const index_files &) = delete;
  index_files &operator=(const index_files &) = delete;

  uint64_t cycle() const { return bp_cycle_size(s); }
  uint32_t cycles() const { return bp_index_tree_get_cycle_count(f.tree); }

  error_stack_t *create(uint32_t n) {
    error_stack_t *e = bp_index_data_create(&f, nullptr, n * cycle());
    bool created = false;
    if (e == nullptr) e = bp_index_data_open(&f, nullptr, &created);
    return e;
  }

  // As the index's open: settle, open, check the tree, rebuild it.
  error_stack_t *reopen(log_t *log) {
    bp_index_data_close(&f, log);
    bool exists = false, created = false, loaded = false;
    error_stack_t *e = bp_index_settle_reorder(&f, log, &exists);
    if (e == nullptr) e = bp_index_data_open(&f, log, &created);
    if (e == nullptr) e = bp_index_tree_load(f.tree, log, &loaded);
    if (e != nullptr) return e;
    if (loaded && bp_index_files_tree_matches(&f, log, &e)) return nullptr;
    if (e != nullptr) return e;
    return bp_index_files_rebuild_tree(&f, log);
  }

  // count random entries into the cycles that own them; the tree saved.
  void fill(entry_model *model, int count, uint64_t rng) {
    std::vector<cycle_image *> images;
    for (uint32_t k = 0; k < cycles(); k++) {
      images.push_back(new cycle_image(s, k, 0, 0));
      error_stack_t *e = bp_cycle_read(f.data, nullptr, nullptr, s, images.back()->c, k);
      EXPECT_EQ(e, nullptr);
      es_free(e);
    }
    for (int i = 0; i < count; i++) {
      uint64_t prefix = files_next(&rng);
      auto cluster = static_cast<uint32_t>(files_next(&rng) % 1000 + 1);
      bp_cycle_insert(images[bp_index_tree_find_cycle(f.tree, prefix)]->c, nullptr, cluster, prefix);
      (*model)[{prefix, cluster}]++;
    }
    for (cycle_image *image : images) {
      bp_index_tree_set_entries(f.tree, nullptr, bp_cycle_get_number(image->c), bp_cycle_count_entries(image->c));
      es_free(bp_cycle_write(f.data, nullptr, nullptr, image->c));
      delete image;
    }
    es_free(bp_index_tree_save(f.tree, nullptr, false));
  }

  // Splits these cycles in turn (out of breadth-first order, the numbers
  // are no longer canonical) and saves the tree.
  void split(const std::vector<uint32_t> &cycles) {
    cycle_image image(s, 0, 0, 0);
    for (uint32_t k : cycles) {
      error_stack_t *e = bp_cycle_read(f.data, nullptr, nullptr, s, image.c, k);
      uint32_t j = 0;
      if (e == nullptr) e = bp_index_split_image(&f, nullptr, image.c, &j);
      if (e == nullptr) e = bp_cycle_write(f.data, nullptr, nullptr, image.c);
      EXPECT_EQ(e, nullptr);
      es_free(e);
    }
    es_free(bp_index_tree_save(f.tree, nullptr, false));
  }

  // Every entry on disk; an entry in a cycle that does not own it is a
  // fault (counted under prefix 0, cluster 0).
  entry_model entries() {
    entry_model out;
    cycle_image image(s, 0, 0, 0);
    for (uint32_t k = 0; k < cycles(); k++) {
      error_stack_t *e = bp_cycle_read(f.data, nullptr, nullptr, s, image.c, k);
      EXPECT_EQ(e, nullptr);
      es_free(e);
      for (uint32_t b = 0; b < bp_cycle_get_bucket_count(image.c); b++) {
        const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket_const(image.c, b);
        for (uint32_t i = 0; i < bp_cycle_bucket_entry_count(bucket); i++) {
          bp_cycle_entry_t x = bp_cycle_bucket_entry(bucket, i);
          if (!bp_index_tree_owns(f.tree, k, x.prefix)) out[{0, 0}]++;
          out[{x.prefix, x.cluster}]++;
        }
      }
    }
    return out;
  }
};
