// The cluster header log killed: a child process appends batches of
// headers (with flushes, moves and wraps on small capacities) until the
// parent kills it with SIGKILL at a random moment, 50 times over. After
// each kill the parent reopens the log: every cluster reads back its
// header from the last append the child saw finish or a later one of its
// own, and the index written at the close agrees with the Python reader's
// rebuild of the log. CI kills 12 times; ORVIK_FULL=1 kills 50 times,
// late enough that some 10^5 headers are written.
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/cluster/header_log_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kClusters = 60;

// Batch b of round r: its clusters, versions r * 10^7 + b * 100 + i.
std::vector<uint32_t> batch_clusters(uint32_t round, uint64_t b) {
  std::mt19937 rng(round * 7919u + static_cast<uint32_t>(b));
  uint32_t n = b % 9 == 8 ? 40 : 1 + rng() % 10;
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; i++) out.push_back(rng() % 3 == 0 ? 1 + rng() % kClusters : 1 + rng() % 6);
  return out;
}

uint64_t version(uint32_t round, uint64_t b, size_t i) { return uint64_t{round} * 10000000 + b * 100 + i + 1; }

TEST(ClusterHeaderLogSoak, KilledAtRandomPoints) {
  bool full = getenv("ORVIK_FULL") != nullptr;
  cluster_world w;
  header_log_small_settings(&w);
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  std::string side = dir.file("appended.txt");
  std::map<uint32_t, uint64_t> model;  // version each cluster must reach
  std::mt19937 rng(3);
  uint64_t written = 0;
  int kills = 0;
  const uint32_t rounds = full ? 50 : 12;
  for (uint32_t round = 1; round <= rounds; round++) {
    std::remove(side.c_str());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bp_cluster_header_log_t *chl = nullptr;
      error_stack_t *e = bp_cluster_header_log_open(nullptr, nullptr, w.settings, w.states, nullptr, folder.c_str(), &chl);
      if (e != nullptr) _exit(3);
      for (uint64_t b = 0;; b++) {
        std::vector<uint32_t> clusters = batch_clusters(round, b);
        std::vector<std::vector<uint8_t>> buffers;
        for (size_t i = 0; i < clusters.size(); i++) buffers.push_back(header_log_buffer(&w, clusters[i], version(round, b, i)));
        if (header_log_append(chl, &buffers, clusters) != nullptr) _exit(4);
        if (b % 5 == 4 && bp_cluster_header_log_flush(chl, b % 10 == 9) != nullptr) _exit(5);
        std::ofstream(side, std::ios::app) << b + 1 << "\n";
      }
    }
    int delay = full ? 800 + static_cast<int>(rng() % 1600) : 5 + static_cast<int>(rng() % 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;
    kills++;
    // The last whole line: a kill can cut the one being written.
    uint64_t done = 0;
    {
      std::ifstream in(side);
      std::string line;
      while (std::getline(in, line))
        if (!in.eof()) done = std::stoull(line);
    }
    std::map<uint32_t, std::vector<uint64_t>> possible;  // versions this round may have left
    for (uint64_t b = 0; b <= done; b++) {
      std::vector<uint32_t> clusters = batch_clusters(round, b);
      for (size_t i = 0; i < clusters.size(); i++) {
        if (b < done) model[clusters[i]] = version(round, b, i);
        possible[clusters[i]].push_back(version(round, b, i));
        if (b < done) written++;
      }
    }
    bp_captured_log log;
    bp_cluster_header_log_t *chl = nullptr;
    error_stack_t *e = bp_cluster_header_log_open(nullptr, log.log(), w.settings, w.states, nullptr, folder.c_str(), &chl);
    ASSERT_EQ(e, nullptr) << "round " << round << ": " << es_text(e, ES_LAYOUT_LINE);
    for (auto &kv : model) {
      uint8_t *raw = nullptr;
      uint64_t slot = 0;
      ASSERT_EQ(bp_cluster_header_log_load_header(chl, kv.first, &raw, &slot, nullptr), nullptr);
      ASSERT_NE(raw, nullptr) << "round " << round << ": cluster " << kv.first << " lost";
      uint64_t v = header_log_version(raw);
      bool later = false;
      for (uint64_t p : possible[kv.first]) later = later || (p == v && v >= kv.second);
      EXPECT_TRUE(v == kv.second || later) << "round " << round << ": cluster " << kv.first << " reads " << v
                                           << ", appended " << kv.second;
      kv.second = v;  // what the next round starts from
      delete[] raw;
    }
    ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
    std::string out = header_log_python(folder, w.settings, w.states, true);
    ASSERT_EQ(out.find("FAILED"), std::string::npos) << "round " << round << ": " << out << log.text();
    if (::testing::Test::HasFailure()) return;
  }
  if (full) {
    EXPECT_GE(written, 100000u);
  }
  printf("%d kills, %llu headers appended and seen finished\n", kills, (unsigned long long)written);
}

}  // namespace
