// Test helpers for the cluster header log: small space settings that make
// the log wrap within a few hundred entries, header buffers whose payload
// names a cluster and a version, and a model of each cluster's newest
// header to check every live entry against.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"

// Thresholds of a few dozen 32 KiB entries: low 32, critical 16, minimum
// capacity 64, buffer 32, minimum read 8, gap 2.
void header_log_small_settings(cluster_world *w);

// An L-byte entry buffer: a header image of an empty cluster whose
// generation is the version.
std::vector<uint8_t> header_log_buffer(cluster_world *w, uint32_t cluster, uint64_t version);
uint64_t header_log_version(const uint8_t *entry);

struct header_log_model {
  std::map<uint32_t, std::vector<uint8_t>> newest;
  // Every cluster's live entry reads back as its newest buffer (bytes 64 on).
  std::string check(bp_cluster_header_log_t *chl) const;
};

// Appends the buffers as one batch.
error_stack_t *header_log_append(bp_cluster_header_log_t *chl,
                                 std::vector<std::vector<uint8_t>> *buffers,
                                 const std::vector<uint32_t> &clusters);

// Runs header_log.py over the folder; its output or "FAILED: ...". holes:
// the log lost writes to a power loss.
std::string header_log_python(const std::string &folder, const bp_settings_t *settings,
                              bp_states_t *states, bool holes = false);
