// A blocklet index in a scratch folder for the index tests: settings with
// low split thresholds (so a few thousand entries split cycles), hashes
// made from a prefix, and lookups that collect every candidate cluster.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "vuridodid/engine/index/cycle_test_util.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/state/bp_states.h"

struct index_hash {
  uint8_t bytes[20];
  explicit index_hash(uint64_t prefix) {
    memset(bytes, 0xA5, sizeof bytes);
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(prefix >> (8 * i));
  }
};

// Never matches: every candidate of the prefix is visited. A set: a
// Hybrid cycle may offer a cluster twice (a write-cache slot just written
// out stays visible until it is overwritten).
inline error_stack_t *index_collect(void *argument, log_t *, const uint8_t *, uint32_t cluster, bool *found) {
  static_cast<std::set<uint32_t> *>(argument)->insert(cluster);
  *found = false;
  return nullptr;
}

struct index_settings : cycle_settings {
  explicit index_settings(uint32_t mode) {
    bp_settings_set(s, BP_SETTING_INDEX_FILE_COUNT, 1);
    bp_settings_set(s, BP_SETTING_INDEX_CACHE_MODE, mode);
    bp_settings_set(s, BP_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 5);
    bp_settings_set(s, BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 6);
    bp_settings_set(s, BP_SETTING_INDEX_SWEEP_DELAY, 1);
    bp_settings_set(s, BP_SETTING_INDEX_SWEEP_COUNT, 3);
    // Buffered I/O: these tests are about the index's logic, not the disk's.
    bp_settings_set(s, BP_SETTING_DIRECT_IO, 0);
  }
};

struct index_fixture {
  bp_settings_t *s;
  std::string directory;
  uint32_t mode;
  bp_states_t *states = nullptr;
  bp_index_t *index = nullptr;
  log_t *log = nullptr;

  index_fixture(bp_settings_t *settings, const std::string &dir, uint32_t cache_mode, log_t *l = nullptr)
      : s(settings), directory(dir + "/"), mode(cache_mode), log(l) {
    rs_thread_package_init();
    es_free(bp_states_create(&states));
  }
  ~index_fixture() {
    close();
    bp_states_destroy(states);
  }
  index_fixture(const index_fixture &) = delete;
  index_fixture &operator=(const index_fixture &) = delete;

  error_stack_t *open(bool load = true) {
    error_stack_t *e = bp_index_open(nullptr, states, directory.c_str(), s, mode, &index);
    bool created = false;
    if (e == nullptr) e = bp_index_load(index, log, 2 * bp_cycle_size(s), load, &created, nullptr);
    return e;
  }
  error_stack_t *close() {
    error_stack_t *e = bp_index_close(index, log);
    index = nullptr;
    return e;
  }

  // Every cluster the index holds for prefix (complete lookup).
  std::set<uint32_t> clusters(uint64_t prefix) {
    index_hash h(prefix);
    std::set<uint32_t> out;
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(index, log, h.bytes, &lock);
    bool found = false;
    uint32_t cluster = 0;
    error_stack_t *e = bp_index_match_budgeted(index, log, nullptr, &lock, h.bytes, index_collect, &out, &found, &cluster);
    EXPECT_EQ(e, nullptr);
    es_free(e);
    bp_index_unlock_cycle(index, log, &lock);
    return out;
  }

  error_stack_t *remove(uint64_t prefix, uint32_t cluster) {
    index_hash h(prefix);
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(index, log, h.bytes, &lock);
    error_stack_t *e = bp_index_delete_entry_locked(index, log, &lock, h.bytes, cluster);
    bp_index_unlock_cycle(index, log, &lock);
    return e;
  }

  error_stack_t *insert(uint64_t prefix, uint32_t cluster) {
    index_hash h(prefix);
    std::set<uint32_t> seen;
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(index, log, h.bytes, &lock);
    bool found = false;
    uint32_t c = 0;
    error_stack_t *e = bp_index_match_budgeted(index, log, nullptr, &lock, h.bytes, index_collect, &seen, &found, &c);
    if (e == nullptr) e = bp_index_insert_locked(index, log, &lock, cluster, h.bytes);
    bp_index_unlock_cycle(index, log, &lock);
    return e;
  }
};
