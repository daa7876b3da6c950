// The cluster header log under faults. Over a log filled close to its
// capacity, a run of batches (with moves by the thread and the critical
// handler, roll-overs, guard syncs and flushes of log and index) meets a
// stop or a power loss (whole or torn) at every write and sync in turn.
// The child notes each finished flush in a side file outside the fault
// layer. A reopen then fixes states 15 and 16 from the scan with the
// warnings, and every cluster reads back the header it had at the last
// finished flush or a later one of its own, never another's; the index
// agrees with the Python reader of the log. A focused case loses power
// between the striped files' syncs of one flush, after a wrap, and reopens
// from states a lap old.
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"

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

std::vector<uint32_t> cluster_range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t c = first; c <= last; c++) out.push_back(c);
  return out;
}

// A new log at folder written in batches (one per round; versions count
// up from 1), flushed and closed; base: each cluster's version.
void fresh_log(cluster_world *w, const std::string &folder, std::map<uint32_t, uint64_t> *base,
               const std::vector<std::vector<uint32_t>> &rounds) {
  std::filesystem::remove_all(folder + "cluster_headers");
  std::filesystem::remove(folder + "cluster_header_index.dat");
  bp_states_set_defaults(w->states);
  bp_cluster_header_log_t *chl = nullptr;
  ASSERT_EQ(bp_cluster_header_log_open(nullptr, nullptr, w->settings, w->states, nullptr, folder.c_str(), &chl), nullptr);
  uint64_t v = 0;
  for (const std::vector<uint32_t> &round : rounds) {
    std::vector<std::vector<uint8_t>> buffers;
    for (uint32_t c : round) {
      buffers.push_back(header_log_buffer(w, c, ++v));
      (*base)[c] = v;
    }
    ASSERT_EQ(header_log_append(chl, &buffers, round), nullptr);
  }
  ASSERT_EQ(bp_cluster_header_log_flush(chl, true), nullptr);
  ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
}

// Copies the states a reopen starts from (the child's died with it).
bp_states_t *copy_log_states(bp_states_t *from) {
  bp_states_t *to = nullptr;
  if (bp_states_create(&to) != nullptr) return nullptr;
  for (uint32_t id : {BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                      BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET})
    bp_states_set(to, id, bp_states_get(from, id));
  return to;
}

struct fault_range {
  bool set = false;
  fault_target target = FAULT_AT_WRITE;
  uint64_t first = 0, last = 0;
};

fault_range fault_range_from(const char *text) {
  fault_range r;
  if (text == nullptr) return r;
  std::string t = text;
  size_t colon = t.find(':');
  if (colon == std::string::npos) return r;
  r.target = t.compare(0, colon, "sync") == 0 ? FAULT_AT_SYNC : FAULT_AT_WRITE;
  std::string numbers = t.substr(colon + 1);
  size_t dash = numbers.find('-');
  r.first = strtoull(numbers.c_str(), nullptr, 10);
  r.last = dash == std::string::npos ? r.first : strtoull(numbers.c_str() + dash + 1, nullptr, 10);
  r.set = r.first != 0;
  return r;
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
    std::filesystem::remove(side);
    fresh_log(&w, folder, &base, {cluster_range(1, kClusters), cluster_range(1, kClusters)});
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
  // ORVIK_CHL_FAULT=write:N[-M] or sync:N[-M] runs only those points, in
  // every mode, to look at one failure without the whole table.
  const fault_range only = fault_range_from(getenv("ORVIK_CHL_FAULT"));
  int runs = 0;
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t events = target == FAULT_AT_WRITE ? all.writes : all.syncs;
    uint64_t stride = full || only.set ? 1 : std::max<uint64_t>(1, events / (target == FAULT_AT_WRITE ? 10 : 4));
    for (uint64_t n = 1; n <= events; n += stride) {
      if (only.set && (target != only.target || n < only.first || n > only.last)) continue;
      for (int64_t torn : {int64_t{-2}, int64_t{-1}, int64_t{100}}) {
        if (target == FAULT_AT_SYNC && torn == 100) continue;
        if (!full && !only.set && (n / stride) % (target == FAULT_AT_WRITE ? 3 : 2) != static_cast<uint64_t>(torn + 2) % 3)
          continue;
        fault_plan p;
        p.mode = torn == -2 ? FAULT_STOP : FAULT_POWER_LOSS;
        p.target = target;
        p.n = n;
        p.torn_bytes = torn == -2 ? -1 : torn;
        p.durable_root = folder;  // a power cut also drops names not synced
        set_up();
        if (::testing::Test::HasFatalFailure()) return;
        bp_states_t *before = copy_log_states(w.states);
        ASSERT_NE(before, nullptr);
        uint64_t setup_tail = bp_states_get(before, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
        uint64_t setup_stamp = bp_states_get(before, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
        int rc = fault_run_child(p, scenario);
        runs++;
        std::string what = fault_plan_text(p) + " torn " + std::to_string(torn);
        if (only.set) printf("reopen after %s\n", what.c_str()), fflush(stdout);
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

// The log's default striping: slots 0 to 31 in the first file, 32 to 63
// in the second, 64 to 95 in the third. The set-up fills the 96 slots and
// wraps, leaving clusters 21 to 40 live at slots 4 to 23 (the head) and
// the tail at 44. The scenario writes clusters 21 to 40 again (slots 44 to
// 63), then 36 more (64 to 95 and, past the wrap, 0 to 3, up to the head)
// and flushes. The flush syncs the files one after another: power lost
// after the first file's sync keeps slots 0 to 3 and loses 44 to 95
// before them, and the reopen starts from states saved a lap before. The
// scan by time stamp then runs from slot 79 over the older entries the
// lost writes left to the orphans at 0 to 3, and stopped there, right
// before cluster 21's entry at 4, live again: no free slot, and the open's
// move ran into the guard. The reopen must go back to before the first
// lost write (slot 44), clear the orphans, keep every cluster's flushed
// header, and go on appending across wraps.
TEST(ClusterHeaderLogCrash, PowerLossBetweenFileSyncsOrphansTheWritesAfterALostOne) {
  cluster_world w;
  header_log_small_settings(&w);
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  uint64_t l = bp_cluster_header_log_entry_size(w.settings, w.states);
  std::map<uint32_t, uint64_t> base;
  std::vector<uint32_t> round4 = cluster_range(17, 20);
  for (uint32_t c = 1; c <= 16; c++) round4.push_back(c);
  const std::vector<std::vector<uint32_t>> rounds = {cluster_range(1, kClusters), cluster_range(1, kClusters),
                                                     cluster_range(1, kClusters), round4};
  // The scenario's batches; cluster c's version in batch b is 1000 b + c.
  std::vector<uint32_t> second = round4;
  for (uint32_t c = 1; c <= 16; c++) second.push_back(c);
  const std::vector<std::vector<uint32_t>> batches = {cluster_range(21, kClusters), second};
  auto version_of = [](uint32_t c, uint64_t v) { return (c >= 21 && v == 1000 + c) || (c <= 20 && v == 2000 + c); };
  auto scenario = [&](bool flush) -> int {
    bp_cluster_header_log_t *chl = nullptr;
    error_stack_t *e = bp_cluster_header_log_open(nullptr, nullptr, w.settings, w.states, nullptr, folder.c_str(), &chl);
    for (size_t b = 0; b < batches.size() && e == nullptr; b++) {
      std::vector<std::vector<uint8_t>> buffers;
      for (uint32_t c : batches[b]) buffers.push_back(header_log_buffer(&w, c, 1000 * (b + 1) + c));
      e = header_log_append(chl, &buffers, batches[b]);
    }
    if (!flush) return e == nullptr ? FAULT_CHILD_FINISHED : 10;  // the syncs up to here, counted
    if (e == nullptr) e = bp_cluster_header_log_flush(chl, false);
    if (chl != nullptr) e = es_merge(e, bp_cluster_header_log_close(chl));
    bool failed = e != nullptr;
    es_free(e);
    return failed ? 10 : FAULT_CHILD_FINISHED;
  };
  fresh_log(&w, folder, &base, rounds);
  if (::testing::Test::HasFatalFailure()) return;
  uint64_t before_flush = fault_count([&] { return scenario(false); }).syncs;
  fresh_log(&w, folder, &base, rounds);
  if (::testing::Test::HasFatalFailure()) return;
  uint64_t with_flush = fault_count([&] { return scenario(true); }).syncs;
  ASSERT_GE(with_flush, before_flush + 2) << "the flush syncs more than one file";
  int orphaned = 0;
  for (uint64_t n = before_flush + 1; n <= with_flush; n++) {
    fault_plan p;
    p.mode = FAULT_POWER_LOSS;
    p.target = FAULT_AT_SYNC;
    p.n = n;
    p.durable_root = folder;
    fresh_log(&w, folder, &base, rounds);
    if (::testing::Test::HasFatalFailure()) return;
    // The states as saved two rounds into the set-up.
    bp_states_t *before = copy_log_states(w.states);
    ASSERT_NE(before, nullptr);
    bp_states_set(before, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 80);
    bp_states_set(before, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 80);
    int rc = fault_run_child(p, [&] { return scenario(true); });
    std::string what = fault_plan_text(p);
    ASSERT_EQ(rc, FAULT_CHILD_STOPPED) << what;
    bp_captured_log log;
    bp_cluster_header_log_t *chl = nullptr;
    error_stack_t *e = bp_cluster_header_log_open(nullptr, log.log(), w.settings, before, nullptr, folder.c_str(), &chl);
    ASSERT_EQ(e, nullptr) << what << ": " << (e ? es_text(e, ES_LAYOUT_LINE) : "");
    if (log.has("was lost before the entry")) {
      orphaned++;
      EXPECT_TRUE(log.has("is newer than the tail. Cleared.")) << what << log.text();
      // Back to the first lost write: in the second file or the third.
      uint64_t tail = bp_states_get(before, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
      EXPECT_TRUE(tail == 44 || tail == 64) << what << ": tail " << tail;
      EXPECT_EQ(bp_states_get(before, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), tail + 96) << what;
    }
    // Nothing after the set-up was flushed: each cluster reads back its
    // set-up header or a later one of its own.
    header_log_model model;
    for (const auto &kv : base) {
      uint8_t *raw = nullptr;
      uint64_t slot = 0;
      ASSERT_EQ(bp_cluster_header_log_load_header(chl, kv.first, &raw, &slot, nullptr), nullptr) << what;
      ASSERT_NE(raw, nullptr) << what << ": cluster " << kv.first << " has no entry";
      uint64_t v = header_log_version(raw);
      EXPECT_TRUE(v == kv.second || version_of(kv.first, v))
          << what << ": cluster " << kv.first << " slot " << slot << " reads version " << v;
      model.newest[kv.first] = header_log_buffer(&w, kv.first, v);
      EXPECT_EQ(memcmp(raw + 64, model.newest[kv.first].data() + 64, l - 64), 0) << what << ": cluster " << kv.first;
      delete[] raw;
    }
    // The settled log appends on over several wraps, moving live entries.
    for (uint32_t round = 0; round < 12 && !::testing::Test::HasFailure(); round++) {
      std::vector<uint32_t> clusters;
      std::vector<std::vector<uint8_t>> buffers;
      for (uint32_t i = 0; i < 30; i++) {
        clusters.push_back(1 + (round * 7 + i * 3) % kClusters);
        buffers.push_back(header_log_buffer(&w, clusters.back(), 5000 + round * 100 + i));
      }
      ASSERT_EQ(header_log_append(chl, &buffers, clusters), nullptr) << what << " round " << round;
      for (size_t i = 0; i < clusters.size(); i++) model.newest[clusters[i]] = buffers[i];
      EXPECT_EQ(model.check(chl), "") << what << " round " << round;
    }
    ASSERT_EQ(bp_cluster_header_log_flush(chl, true), nullptr) << what;
    ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr) << what;
    std::string out = header_log_python(folder, w.settings, before, true);
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << what << ": " << out;
    bp_states_destroy(before);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(orphaned, 1) << "no sync point kept a later file's writes over a lost one";
}

}  // namespace
