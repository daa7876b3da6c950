// A stand-in for the local engine, for the tests of the Vuridodid frame,
// the work queue and the verify scrub (never linked into a deliverable):
// states in memory, verification jobs that finish after a few steps and
// write their started and finished times, a cluster count that can be 0,
// index cycle counts per cache mode and a reclaim answer. It installs its
// operations table on a Vuridodid object and the routines of work types 2
// and 3 in the work queue's table.
//
// Also a log that records every message with its level, thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib_quillon_c/text/datetime.h"
#include "vuridodid/lib/base/bp_vuridodid.h"

struct log_t;

class bp_level_log {
 public:
  bp_level_log();
  ~bp_level_log();
  bp_level_log(const bp_level_log &) = delete;
  bp_level_log &operator=(const bp_level_log &) = delete;
  log_t *log() { return log_; }
  // True when a message containing text was written at that level (any
  // level when level is negative).
  bool has(const std::string &text, int level = -1) const;
  size_t count(const std::string &text) const;
  std::string all() const;

 private:
  static void record(void *self, uint32_t level, const char *, const char *, const char *,
                     const char *, int, const char *message);
  log_t *log_;
  mutable std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::string>> lines_;
};

class bp_fake_engine {
 public:
  // Installs itself on v (states, index, cluster cache and the table).
  explicit bp_fake_engine(bp_vuridodid_t *v);
  ~bp_fake_engine();
  bp_fake_engine(const bp_fake_engine &) = delete;
  bp_fake_engine &operator=(const bp_fake_engine &) = delete;

  uint64_t get_state(uint32_t n);
  void set_state(uint32_t n, uint64_t value);

  // What the jobs do: steps before they complete, the sleep per step, and
  // an error the next job leaves as its final error.
  std::atomic<int> steps{3};
  std::atomic<int> step_ms{5};
  std::atomic<bool> fail_next{false};
  std::atomic<uint64_t> highest_cluster{10};
  std::atomic<bool> roll{false};
  std::atomic<bool> pending{false};
  std::map<int64_t, uint64_t> cycles;  // mode -> index cycles; set before use

  // Counters, read by the tests.
  std::atomic<int> jobs_created[2]{{0}, {0}};  // [0] clusters, [1] BLOBs
  std::atomic<int> jobs_finished[2]{{0}, {0}};
  std::atomic<int> jobs_released{0};
  std::atomic<int> flag_clears{0};
  std::atomic<int> rolls_asked{0};
  std::atomic<int> cache_resizes{0};
  std::atomic<int> header_log_checks{0};

  // Blocks until the counter reaches n or the seconds pass; true when reached.
  bool wait_for(const std::atomic<int> &counter, int n, double seconds);
  // The monotonic milliseconds when each job of a kind was created.
  std::vector<uint64_t> creation_times(int kind);

  static const bp_vuridodid_engine_t ops;

 private:
  friend struct fake_access;
  void note_created(int kind);
  bp_vuridodid_t *v_;
  std::mutex mutex_;
  uint64_t states_[39];
  std::vector<uint64_t> created_at_[2];
};
