// The cluster header log under faults. Over a log filled close to its
// capacity, a run of batches (with moves by the thread and the critical
// handler, roll-overs, guard syncs and flushes of log and index) meets a
// stop or a power loss (whole or torn) at every write and sync in turn.
// The child notes each finished flush in a side file outside the fault
// layer. A reopen then fixes states 15 and 16 from the scan with the
// warnings, and every cluster reads back the header it had at the last
// finished flush or a later one of its own, never another's; the index
// agrees with the Python reader of the log.
#include "vuridodid/lib/engine/cluster/bp_cluster_header_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/cluster/header_log_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kClusters = 40;

struct planned_batch {
  std::vector<uint32_t> clusters;
  std::vector<uint64_t> versions;
  bool flush;
};

// The same batches every time: versions are global and unique.
std::vector<planned_batch> plan(uint64_t first_version, uint32_t batches) {
  std::mt19937 rng(11);
  std::vector<planned_batch> out;
  uint64_t v = first_version;
  for (uint32_t b = 0; b < batches; b++) {
    planned_batch p;
    uint32_t n = b % 6 == 5 ? 30 : 1 + rng() % 8;
    for (uint32_t i = 0; i < n; i++) {
      p.clusters.push_back(rng() % 3 == 0 ? 1 + rng() % kClusters : 1 + rng() % 4);
      p.versions.push_back(++v);
    }
    p.flush = b % 4 == 3;
    out.push_back(p);
  }
  return out;
}

TEST(ClusterHeaderLogCrash, FlushedHeadersSurviveEveryStopAndPowerLoss) {
  bool full = getenv("ORVIK_FULL") != nullptr;
  cluster_world w;
  header_log_small_settings(&w);
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  std::string side = dir.file("flushed.txt");
  uint64_t l = bp_cluster_header_log_entry_size(w.settings, w.states);
  const std::vector<planned_batch> batches = plan(1000, full ? 40 : 16);
  std::map<uint64_t, uint32_t> cluster_of;
  for (const auto &b : batches)
    for (size_t i = 0; i < b.clusters.size(); i++) cluster_of[b.versions[i]] = b.clusters[i];
  std::map<uint32_t, uint64_t> base;  // versions after the set-up
  auto set_up = [&] {
    std::filesystem::remove_all(folder + "cluster_headers");
    std::filesystem::remove(folder + "cluster_header_index.dat");
    std::filesystem::remove(side);
    bp_states_set_defaults(w.states);
    bp_cluster_header_log_t *chl = nullptr;
    ASSERT_EQ(bp_cluster_header_log_open(nullptr, nullptr, w.settings, w.states, nullptr, folder.c_str(), &chl), nullptr);
    uint64_t v = 0;
    for (uint32_t round = 0; round < 2; round++) {
      std::vector<uint32_t> all;
      std::vector<std::vector<uint8_t>> buffers;
      for (uint32_t c = 1; c <= kClusters; c++) {
        all.push_back(c);
        buffers.push_back(header_log_buffer(&w, c, ++v));
        base[c] = v;
      }
      ASSERT_EQ(header_log_append(chl, &buffers, all), nullptr);
    }
    ASSERT_EQ(bp_cluster_header_log_flush(chl, true), nullptr);
    ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
  };
  auto scenario = [&]() -> int {
    bp_cluster_header_log_t *chl = nullptr;
    error_stack_t *e = bp_cluster_header_log_open(nullptr, nullptr, w.settings, w.states, nullptr, folder.c_str(), &chl);
    if (e != nullptr) {
      es_free(e);
      return 10;
    }
    for (size_t b = 0; b < batches.size() && e == nullptr; b++) {
      std::vector<std::vector<uint8_t>> buffers;
      for (size_t i = 0; i < batches[b].clusters.size(); i++)
        buffers.push_back(header_log_buffer(&w, batches[b].clusters[i], batches[b].versions[i]));
      e = header_log_append(chl, &buffers, batches[b].clusters);
      if (e == nullptr && batches[b].flush) {
        e = bp_cluster_header_log_flush(chl, b % 8 == 7);
        if (e == nullptr) std::ofstream(side) << b + 1 << "\n";
      }
    }
    e = es_merge(e, bp_cluster_header_log_close(chl));
    bool failed = e != nullptr;
    es_free(e);
    return failed ? 10 : FAULT_CHILD_FINISHED;
  };
  set_up();
  if (::testing::Test::HasFatalFailure()) return;
  fault_counts all = fault_count(scenario);
  ASSERT_GT(all.writes, 20u);
  ASSERT_GT(all.syncs, 3u);
  printf("scenario: %llu writes, %llu syncs\n", (unsigned long long)all.writes, (unsigned long long)all.syncs);
  // Every write and sync in all three modes with ORVIK_FULL=1; else a
  // spread of them, the mode turning from one point to the next.
  int runs = 0;
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t events = target == FAULT_AT_WRITE ? all.writes : all.syncs;
    uint64_t stride = full ? 1 : std::max<uint64_t>(1, events / (target == FAULT_AT_WRITE ? 10 : 4));
    for (uint64_t n = 1; n <= events; n += stride) {
      for (int64_t torn : {int64_t{-2}, int64_t{-1}, int64_t{100}}) {
        if (target == FAULT_AT_SYNC && torn == 100) continue;
        if (!full && (n / stride) % (target == FAULT_AT_WRITE ? 3 : 2) != static_cast<uint64_t>(torn + 2) % 3) continue;
        fault_plan p;
        p.mode = torn == -2 ? FAULT_STOP : FAULT_POWER_LOSS;
        p.target = target;
        p.n = n;
        p.torn_bytes = torn == -2 ? -1 : torn;
        set_up();
        if (::testing::Test::HasFatalFailure()) return;
        bp_states_t *before = nullptr;
        ASSERT_EQ(bp_states_create(&before), nullptr);
        for (uint32_t id : {BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                            BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET})
          bp_states_set(before, id, bp_states_get(w.states, id));
        uint64_t setup_tail = bp_states_get(before, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
        uint64_t setup_stamp = bp_states_get(before, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
        int rc = fault_run_child(p, scenario);
        runs++;
        std::string what = fault_plan_text(p) + " torn " + std::to_string(torn);
        ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == FAULT_CHILD_FINISHED) << what << ": " << rc;
        // The flushed model: the set-up's versions, then the batches up to
        // the last finished flush.
        std::map<uint32_t, uint64_t> flushed = base;
        uint64_t done = 0;
        std::ifstream(side) >> done;
        for (uint64_t b = 0; b < done; b++)
          for (size_t i = 0; i < batches[b].clusters.size(); i++) flushed[batches[b].clusters[i]] = batches[b].versions[i];
        bp_captured_log log;
        bp_cluster_header_log_t *chl = nullptr;
        error_stack_t *e = bp_cluster_header_log_open(nullptr, log.log(), w.settings, before, nullptr, folder.c_str(), &chl);
        ASSERT_EQ(e, nullptr) << what << ": " << (e ? es_text(e, ES_LAYOUT_LINE) : "");
        // The child's states died with it: the scan finds what it wrote
        // (an open-time move writes after the scan).
        bool moved = log.has("critical low space during open");
        if (!moved && bp_states_get(before, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET) != setup_tail) {
          EXPECT_TRUE(log.has("The cluster header log tail offset state")) << what;
        }
        if (!moved && bp_states_get(before, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) != setup_stamp) {
          EXPECT_TRUE(log.has("The cluster header log time stamp state")) << what;
        }
        for (const auto &kv : flushed) {
          uint8_t *raw = nullptr;
          uint64_t slot = 0;
          e = bp_cluster_header_log_load_header(chl, kv.first, &raw, &slot, nullptr);
          ASSERT_EQ(e, nullptr) << what;
          ASSERT_NE(raw, nullptr) << what << ": cluster " << kv.first << " has no entry";
          uint64_t v = header_log_version(raw);
          bool own = v == base[kv.first] || (cluster_of.count(v) != 0 && cluster_of[v] == kv.first);
          EXPECT_TRUE(own && v >= kv.second) << what << ": cluster " << kv.first << " slot " << slot << " reads version "
                                             << v << ", flushed " << kv.second;
          std::vector<uint8_t> want = header_log_buffer(&w, kv.first, v);
          EXPECT_EQ(memcmp(raw + 64, want.data() + 64, l - 64), 0) << what << ": cluster " << kv.first << " torn";
          delete[] raw;
        }
        ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr) << what;
        std::string out = header_log_python(folder, w.settings, before, true);
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << what << ": " << out << log.text();
        bp_states_destroy(before);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  printf("%d faulted runs\n", runs);
}

}  // namespace
