/*
 * Makes header log entries that can be told apart by cluster and version, appends them in batches
 * and checks that the log gives the newest ones back. The caller stores each appended buffer in
 * the model's `newest`, and check compares that with what the log loads. The first 64 bytes of an
 * entry hold the log's own record, so buffers leave them zero and comparisons start after them. A
 * Python script gives a second reading of the folder.
 */
#include "vuridodid/engine/cluster/header_log_test_util.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

// Call this before opening a log, since each set frees the states table that the open would have
// been given.
void header_log_small_settings(cluster_world *w) {
  const int64_t l = 32768;
  w->set(BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 32 * l);
  w->set(BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 16 * l);
  // With l at 32 KiB, this is 64 * 32768 bytes, or 2 MiB.
  w->set(BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 64 * l);
  w->set(BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 32 * l);
  w->set(BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 8 * l);
  w->set(BP_SETTING_RETRIEVE_MAX_GAP_SIZE, 2 * l);
  w->set(BP_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 64 * 64);
}

std::vector<uint8_t> header_log_buffer(cluster_world *w, uint32_t cluster, uint64_t version) {
  uint64_t l = bp_cluster_header_log_entry_size(w->settings, w->states);
  std::vector<uint8_t> b(l, 0);
  bp_cluster_t *c = bp_cluster_init(cluster, false, w->settings, w->states);
  bp_cluster_header_set_generation(bp_cluster_get_header(c), version);
  bp_cluster_write_header_summary(c, b.data() + 64);
  bp_cluster_destroy(c);
  return b;
}

uint64_t header_log_version(const uint8_t *entry) {
  uint64_t v;
  // Skips the 64-byte record, then 16 bytes of the header image, to reach the generation that
  // header_log_buffer set.
  memcpy(&v, entry + 64 + 16, 8);
  return v;
}

std::string header_log_model::check(bp_cluster_header_log_t *chl) const {
  for (const auto &kv : newest) {
    uint8_t *raw = nullptr;
    uint64_t offset = 0;
    error_stack_t *e = bp_cluster_header_log_load_header(chl, kv.first, &raw, &offset, nullptr);
    if (e != nullptr) {
      std::string t = es_text(e, ES_LAYOUT_LINE);
      es_free(e);
      return "cluster " + std::to_string(kv.first) + ": " + t;
    }
    // A load can succeed and still give no entry, so a null `raw` counts as lost too.
    bool same = raw != nullptr && memcmp(raw + 64, kv.second.data() + 64, kv.second.size() - 64) == 0;
    delete[] raw;
    if (!same) return "cluster " + std::to_string(kv.first) + " at slot " + std::to_string(offset) + " lost";
  }
  return "";
}

// Pairs clusters[i] with buffers[i], so there must be at least as many buffers as clusters. The
// descriptors point into the buffers without copying them.
error_stack_t *header_log_append(bp_cluster_header_log_t *chl, std::vector<std::vector<uint8_t>> *buffers,
                                 const std::vector<uint32_t> &clusters) {
  std::vector<bp_cluster_header_log_entry_t> d;
  for (size_t i = 0; i < clusters.size(); i++)
    d.push_back(bp_cluster_header_log_entry_t{clusters[i], 0, (*buffers)[i].data(), 0});
  return bp_cluster_header_log_append(chl, d.data(), d.size());
}

std::string header_log_python(const std::string &folder, const bp_settings_t *s, bp_states_t *states, bool holes) {
  std::string here = __FILE__;
  std::string script = here.substr(0, here.rfind('/') + 1) + "header_log.py";
  // The folder goes into the command unquoted, so its path must hold no spaces.
  std::string command = "python3 " + script + " " + folder + " " +
                        std::to_string(bp_cluster_header_log_entry_size(s, states)) + " " +
                        std::to_string(bp_settings_get(s, BP_SETTING_CLUSTER_HEADER_FILE_COUNT)) + " " +
                        std::to_string(bp_settings_get(s, BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN)) + (holes ? " holes" : "");
  bool ok = false;
  std::string out = bp_test_run(command + " 2>&1", &ok);
  return ok ? out : "FAILED: " + out;
}
