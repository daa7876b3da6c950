// partition-bench: prints, on one core, the cutting speed of Flex5-01, -02
// and -03 (GB/s and processor cycles per byte from the time-stamp counter)
// beside memcpy, and the mode-0 parse-and-hash pipeline (server defaults,
// MD5) beside single-stream MD5, the parallel MD5 on the same blocklets and
// the bound that cutting plus parallel MD5 on one core allow.
//
//   partition-bench [seconds per figure, default 1] [MiB of data, default 64]
#include <sched.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/blocklets.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

double g_seconds = 1.0;
volatile uint64_t g_sink;  // keeps results alive

struct figure_t {
  double bytes_per_second;
  double cycles_per_byte;
};

// Runs `pass` (which processes `bytes` bytes) until the time is up.
template <typename F>
figure_t measure(uint64_t bytes, F pass) {
  using clock = std::chrono::steady_clock;
  pass();  // warm up
  uint64_t done = 0;
  const auto start = clock::now();
  const uint64_t tsc = __rdtsc();
  double elapsed = 0;
  do {
    pass();
    done += bytes;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < g_seconds);
  const uint64_t cycles = __rdtsc() - tsc;
  return {done / elapsed, static_cast<double>(cycles) / done};
}

blocklet_parser_t *server_parser(const char *name) {
  blocklet_parser_t *p = blocklet_parser_new(blocklet_parser_by_name(name));
  blocklet_parser_set_max(p, BLOCKLET_PARSER_SERVER_MAX);
  blocklet_parser_set_mean(p, BLOCKLET_PARSER_SERVER_MEAN);
  blocklet_parser_set_min(p, BLOCKLET_PARSER_SERVER_MIN);
  return p;
}

uint64_t cut_all(blocklet_parser_t *p, const unsigned char *data, uint64_t n) {
  uint64_t count = 0;
  for (uint64_t at = 0; at < n; ++count) at += blocklet_parser_parse(p, data + at, n - at);
  return count;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  if (g_seconds <= 0 || mib == 0) {
    std::fprintf(stderr, "usage: partition-bench [seconds] [MiB of data]\n");
    return 2;
  }
  rs_thread_package_init();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  const bool pinned = sched_setaffinity(0, sizeof one, &one) == 0;

  const uint64_t n = mib << 20;
  std::mt19937_64 rng(1);
  std::vector<unsigned char> data(n), copy(n);
  for (uint64_t i = 0; i < n; i += 8) {
    const uint64_t w = rng();
    std::memcpy(&data[i], &w, std::min<uint64_t>(8, n - i));
  }
  std::printf("partition-bench: %llu MiB of random data, server lengths %u/%u/%u, %s\n",
              static_cast<unsigned long long>(mib), unsigned{BLOCKLET_PARSER_SERVER_MIN},
              unsigned{BLOCKLET_PARSER_SERVER_MEAN}, unsigned{BLOCKLET_PARSER_SERVER_MAX},
              pinned ? "pinned to one core" : "not pinned");

  const figure_t mc = measure(n, [&] {
    std::memcpy(copy.data(), data.data(), n);
    g_sink = copy[n / 2];
  });
  std::printf("memcpy                          %7.2f GB/s  %6.3f cycles/byte\n",
              mc.bytes_per_second / 1e9, mc.cycles_per_byte);
  for (const char *name : {"Flex5-01", "Flex5-02", "Flex5-03"}) {
    blocklet_parser_t *p = server_parser(name);
    const figure_t f = measure(n, [&] { g_sink = cut_all(p, data.data(), n); });
    std::printf("%-31s %7.2f GB/s  %6.3f cycles/byte\n", name, f.bytes_per_second / 1e9,
                f.cycles_per_byte);
    blocklet_parser_free(p);
  }
  std::printf("goal: Flex5 >= 1 GB/s per core\n");

  // The pipeline, and MD5 of the same bytes one stream at a time and in
  // parallel over the same blocklets.
  blocklet_parser_t *p = server_parser("Flex5-03");
  std::vector<uint64_t> lengths;
  for (uint64_t at = 0; at < n;) {
    lengths.push_back(blocklet_parser_parse(p, data.data() + at, n - at));
    at += lengths.back();
  }
  blocklets_object_t *b = nullptr;
  if (error_stack_t *e = blocklets_create(nullptr, p, SF_MD5, BLOCKLETS_MODE_CALLER, 64, 0, &b)) {
    std::fprintf(stderr, "partition-bench: %s\n", es_text(e, 1));
    return 1;
  }
  const figure_t pipe = measure(n, [&] {
    blocklets_reset(b);
    blocklets_parse(b, data.data(), n, nullptr, 0);
    g_sink = blocklets_parsed_count(b);
  });
  unsigned char digest[16];
  const figure_t single = measure(n, [&] {
    sf_md5_buffer(data.data(), n, digest);
    g_sink = digest[0];
  });
  std::vector<unsigned char> out(lengths.size() * 16);
  std::vector<sg_vector_record_t> records(BLOCKLETS_BATCH_MAX);
  const figure_t parallel = measure(n, [&] {
    uint64_t at = 0;
    for (size_t i = 0; i < lengths.size();) {
      const size_t k = std::min<size_t>(BLOCKLETS_BATCH_MAX, lengths.size() - i);
      for (size_t j = 0; j < k; ++j) {
        records[j] = {data.data() + at, lengths[i + j], &out[(i + j) * 16]};
        at += lengths[i + j];
      }
      sg_vector(SF_MD5, records.data(), k);
      i += k;
    }
    g_sink = out[0];
  });
  std::printf("pipeline mode 0 (Flex5-03, MD5) %7.1f MB/s  (%zu blocklets)\n",
              pipe.bytes_per_second / 1e6, lengths.size());
  std::printf("MD5 single stream               %7.1f MB/s\n", single.bytes_per_second / 1e6);
  std::printf("MD5 parallel, same blocklets    %7.1f MB/s\n", parallel.bytes_per_second / 1e6);
  // Cutting and hashing share one core in mode 0: their times add up.
  blocklet_parser_t *cutter = server_parser("Flex5-03");
  const figure_t cut = measure(n, [&] { g_sink = cut_all(cutter, data.data(), n); });
  blocklet_parser_free(cutter);
  const double bound = 1 / (1 / cut.bytes_per_second + 1 / parallel.bytes_per_second);
  std::printf("cutting then parallel MD5       %7.1f MB/s  (the one-core bound)\n", bound / 1e6);
  std::printf("goal: pipeline near the parallel-MD5 rate (%.0f%% of it, %.0f%% of the bound)\n",
              100 * pipe.bytes_per_second / parallel.bytes_per_second,
              100 * pipe.bytes_per_second / bound);
  blocklets_destroy(b);
  blocklet_parser_free(p);
  return 0;
}
