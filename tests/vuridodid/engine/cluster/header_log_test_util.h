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
#include "vuridodid/lib/engine/cluster/bp_cluster_header_log.h"

// Thresholds of a few dozen 32 KiB entries: low 32, critical 16, minimum
// capacity 64, buffer 32, minimum read 8, gap 2.
void header_log_small_settings(cluster_world *w);

// An L-byte entry buffer: a valid header image of the cluster whose last 8
// bytes hold the version (the image's table digests then fail, which the
// log never checks unless an entry header is bad).
std::vector<uint8_t> header_log_buffer(cluster_world *w, uint32_t cluster, uint64_t version,
                                       bool valid_image);

struct header_log_model {
  std::map<uint32_t, std::vector<uint8_t>> newest;
  // Every cluster's live entry reads back as its newest buffer (bytes 64 on).
  std::string check(bp_cluster_header_log_t *chl) const;
};

// Appends the buffers as one batch.
error_stack_t *header_log_append(bp_cluster_header_log_t *chl,
                                 std::vector<std::vector<uint8_t>> *buffers,
                                 const std::vector<uint32_t> &clusters);

// Runs header_log.py over the folder; its output or "FAILED: ...".
std::string header_log_python(const std::string &folder, const bp_settings_t *settings,
                              bp_states_t *states);
