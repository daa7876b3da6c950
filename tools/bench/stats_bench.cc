// stats-bench: prints the cost of one bp_statistics_add (one counter, a
// locked add and the dirty flag) on 1 and 8 threads beside a bare atomic
// fetch-add on the same number of threads, in nanoseconds per add.
//
//   stats-bench [adds per thread, default 10000000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/quillib.h"
#include "tools/bench/bench_start.h"
#include "vuridodid/lib/base/bp_statistics.h"

namespace {

// Runs body(thread index) on n threads; nanoseconds per call per thread.
template <typename F>
double ns_per_add(int threads, uint64_t adds, F body) {
  using clock = std::chrono::steady_clock;
  std::vector<std::thread> pool;
  const auto start = clock::now();
  for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { body(t, adds); });
  for (std::thread &t : pool) t.join();
  double seconds = std::chrono::duration<double>(clock::now() - start).count();
  return seconds * 1e9 / static_cast<double>(adds);
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t adds = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10000000;
  if (!bench_start_library()) return 1;
  bp_statistics_t *stats = nullptr;
  bp_statistics_create(&stats);
  std::atomic<int64_t> bare{0};
  printf("%-8s %22s %22s\n", "threads", "bp_statistics_add ns", "atomic fetch_add ns");
  for (int threads : {1, 8}) {
    // Every thread on the same counter: the contended case stores see.
    double ours = ns_per_add(threads, adds, [&](int, uint64_t n) {
      for (uint64_t i = 0; i < n; ++i) bp_statistics_add(stats, nullptr, BP_STAT_INPUT_BYTES, 1);
    });
    double atomic = ns_per_add(threads, adds, [&](int, uint64_t n) {
      for (uint64_t i = 0; i < n; ++i) bare.fetch_add(1);
    });
    printf("%-8d %22.2f %22.2f\n", threads, ours, atomic);
  }
  printf("counted %lld and %lld\n", (long long)bp_statistics_get(stats, BP_STAT_INPUT_BYTES),
         (long long)bare.load());
  bp_statistics_destroy(stats);
  quillib_finalise();
  return 0;
}
