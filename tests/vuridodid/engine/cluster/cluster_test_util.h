// Test helpers for the cluster modules: a states table for the few states
// the cluster reads and writes, a world of settings, states, statistics and
// a captured log, blocklets cut by the library's partitioner from a tar of
// files under /usr, and the independent Python reader beside this file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vuridodid/lib/parse/bp_blocklet_hash.h"
#include "vuridodid/support/bp_test_util.h"

struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct bp_cluster_t;
struct error_stack_t;

#include "cluster_states.h"

// Settings (defaults unless changed), states, statistics and a log.
class cluster_world {
 public:
  cluster_world();
  ~cluster_world();
  cluster_world(const cluster_world &) = delete;
  cluster_world &operator=(const cluster_world &) = delete;
  // Changes a setting; states are made afresh so that state 12 follows.
  void set(uint32_t id, int64_t value);
  bp_settings_t *settings;
  bp_states_t *states;
  bp_statistics_t *statistics;
  bp_captured_log log;
};

struct cluster_test_blocklet {
  std::vector<uint8_t> data;
  bp_blocklet_hash_t hash;
};

// The first `bytes` bytes of a tar of /usr/include (sorted by name).
std::vector<uint8_t> cluster_test_usr_tar(uint64_t bytes);
// The data cut into blocklets by the settings' partitioner, with their
// MD5s; duplicates (same hash) kept once.
std::vector<cluster_test_blocklet> cluster_test_cut(const bp_settings_t *settings,
                                                    const std::vector<uint8_t> &data);
bp_blocklet_hash_t cluster_test_md5(const void *data, uint64_t length);

// Runs cluster_image_check.py on the files with the arguments; its
// standard output, or "FAILED: ..." with its output when it exits non-zero.
std::string cluster_test_python(const std::vector<std::string> &arguments);
// The same with another script beside this file.
std::string cluster_test_python_script(const std::string &script, const std::vector<std::string> &arguments);
bool cluster_test_have_python(void);
std::string cluster_test_scratch(const std::string &name);
// The error's one-line text ("" for none); frees it.
std::string cluster_test_text(error_stack_t *e);
