// blocklet-index: the blocklet index's rates and memory beside their
// bounds, in one run, on N random 64-bit prefixes (10^7 by default):
//   - the index filled in Memory mode and saved; then for each cache mode
//     (Memory, Compact, Hybrid, Disk) reopened, loaded, and timed for
//     lookups of present and of absent prefixes and for inserts, on 1, 4
//     and 8 threads (8 threads' lookups beside 4x one thread's), with RAM
//     per entry from the index's own statistics;
//   - the load of the saved index beside a sequential read of
//     "index_data.dat";
//   - in Hybrid mode, the share of absent lookups that still need the disk
//     beside the bitmaps' false-positive rate;
//   - in Disk mode, lookups beside one random 512-byte direct read of
//     "index_data.dat" per lookup;
//   - absl::flat_hash_map and RocksDB (10-bit Bloom filter) on the same
//     keys, when they were found at build time.
// The shared machine's load moves from second to second, so the bounds are
// judged on alternating slices: Memory and Compact lookups against absl
// lookups, Disk lookups against direct reads, and the median of the slices'
// ratios is printed.
// Usage: blocklet-index [ENTRIES] [DIR] [MODES]. MODES, a comma list of
// memory, compact, hybrid and disk, runs only those (and no RocksDB), for
// profiling one mode. The files go in DIR/blocklet-index.work, made and
// removed by the run; nothing else in DIR is touched. It prints; it never
// fails on a figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "tools/bench/bench_start.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/state/bp_states.h"

#if ORVIK_HAVE_ABSL
#include "absl/container/flat_hash_map.h"
#endif
#if ORVIK_HAVE_ROCKSDB
#include "rocksdb/db.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/table.h"
#include "rocksdb/write_batch.h"
#endif

namespace {

uint64_t mix(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
// Present keys are mix(2i), absent ones mix(2i + 1).
uint64_t present(uint64_t i) { return mix(2 * i); }
uint64_t absent(uint64_t i) { return mix(2 * i + 1); }

struct hash20 {
  uint8_t b[20];
  explicit hash20(uint64_t p) {
    memset(b, 0, sizeof b);
    memcpy(b, &p, 8);
  }
};

error_stack_t *never(void *, log_t *, const uint8_t *, uint32_t, bool *found) {
  *found = false;
  return nullptr;
}
error_stack_t *always(void *, log_t *, const uint8_t *, uint32_t, bool *found) {
  *found = true;
  return nullptr;
}

struct world {
  bp_settings_t *s = bp_settings_create();
  bp_states_t *states = nullptr;
  std::string dir;
  bp_index_t *index = nullptr;
  explicit world(const std::string &d) : dir(d) {
    es_free(bp_states_create(&states));
    bp_settings_set(s, BP_SETTING_INDEX_FILE_COUNT, 1);
  }
  ~world() {
    close();
    bp_states_destroy(states);
    bp_settings_destroy(s);
  }
  void open(uint32_t mode, uint64_t size) {
    bp_settings_set(s, BP_SETTING_INDEX_CACHE_MODE, mode);
    bp_settings_set(s, BP_SETTING_INDEX_MIN_SIZE, static_cast<int64_t>(size));
    error_stack_t *e = bp_index_open(nullptr, states, dir.c_str(), s, mode, &index);
    bool created = false;
    if (e == nullptr) e = bp_index_load(index, nullptr, size, true, &created, nullptr);
    if (e != nullptr) {
      fprintf(stderr, "blocklet-index: %s\n", es_text(e, 2));
      exit(1);
    }
  }
  void close() {
    es_free(bp_index_close(index, nullptr));
    index = nullptr;
  }
};

// One lookup (and, when insert, the insert after it) under its lock.
bool lookup(bp_index_t *x, uint64_t prefix, bool insert, uint32_t cluster, uint64_t *disk_needed) {
  hash20 h(prefix);
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(x, nullptr, h.b, &lock);
  bool found = false;
  uint32_t c = 0;
  if (disk_needed != nullptr) {
    uint32_t state = 0;
    es_free(bp_index_match(x, nullptr, &lock, h.b, always, nullptr, &state, &c));
    if (state == BP_CYCLE_LOOKUP_UNKNOWN) {
      ++*disk_needed;
      es_free(bp_index_match_on_disk(x, nullptr, nullptr, &lock, h.b, always, nullptr, &found, &c));
    }
    found = state == BP_CYCLE_LOOKUP_FOUND || found;
  } else {
    es_free(bp_index_match_budgeted(x, nullptr, nullptr, &lock, h.b, insert ? never : always, nullptr, &found, &c));
  }
  if (insert) es_free(bp_index_insert_locked(x, nullptr, &lock, cluster, h.b));
  bp_index_unlock_cycle(x, nullptr, &lock);
  return found;
}

double cpu_seconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
long voluntary_switches() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}
// The CPUs the last rate() had on average: on a shared machine 8 threads
// may not get 8; and how often per million operations a thread gave up its
// CPU (slept on a lock), which tells a lock's waits from a busy machine's.
double last_cores = 0, last_waits = 0;

// Operations per second of op(i) over count operations on threads threads,
// each thread its own share of 0 .. count - 1 (a shared counter would be
// the contention measured).
template <typename F> double rate(uint64_t count, int threads, F op) {
  auto t0 = bench_clock::now();
  double c0 = cpu_seconds();
  long w0 = voluntary_switches();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    uint64_t first = count * t / threads, end = count * (t + 1) / threads;
    pool.emplace_back([=, &op] {
      for (uint64_t i = first; i < end; i++) op(i);
    });
  }
  for (std::thread &th : pool) th.join();
  double wall = bench_secs_since(t0);
  last_cores = (cpu_seconds() - c0) / wall;
  last_waits = (voluntary_switches() - w0) * 1e6 / count;
  return count / wall;
}

double read_file_seconds(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buffer(8 << 20);
  auto t0 = bench_clock::now();
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  double s = bench_secs_since(t0);
  ::close(fd);
  return s;
}

// Random 512-byte direct reads of the file, per second.
double direct_reads(const std::string &path, uint64_t count, uint64_t first) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) return 0;
  struct stat st;
  fstat(fd, &st);
  uint64_t sectors = static_cast<uint64_t>(st.st_size) / 512;
  void *b = mem_aligned_alloc(512, 4096);
  auto t0 = bench_clock::now();
  for (uint64_t i = first; i < first + count; i++) {
    if (pread(fd, b, 512, static_cast<off_t>((mix(i + 77) % sectors) * 512)) != 512) break;
  }
  double r = count / bench_secs_since(t0);
  mem_aligned_free(b);
  ::close(fd);
  return r;
}

const int kSlices = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median over kSlices alternating slices of count operations each of
// theirs(slice) / mine(slice), both rates.
template <typename A, typename B> double slices_ratio(A mine, B theirs) {
  std::vector<double> r;
  for (int slice = 0; slice < kSlices; slice++) {
    double m = mine(slice), t = theirs(slice);
    if (m > 0) r.push_back(t / m);
  }
  return median(r);
}

}  // namespace

int main(int argc, char **argv) {
  char *end = nullptr;
  const uint64_t n = argc > 1 ? strtoull(argv[1], &end, 10) : 10000000;
  if (argc > 1 && (end == argv[1] || *end != '\0' || n == 0)) {
    fprintf(stderr, "usage: blocklet-index [ENTRIES] [DIR] [MODES]; ENTRIES is a count above 0\n");
    return 2;
  }
  const std::string dir = std::string(argc > 2 ? argv[2] : "/tmp") + "/blocklet-index.work/";
  const std::string only = argc > 3 ? std::string(",") + argv[3] + "," : "";
  if (!bench_start_library()) return 1;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directories(dir, ec)) {
    fprintf(stderr, "blocklet-index: cannot make %s: %s\n", dir.c_str(), ec ? ec.message().c_str() : "it is there");
    return 1;
  }
  const uint64_t probes = std::min<uint64_t>(n, 200000);
  world w(dir);
  // Sized so the filled cycles sit near their split thresholds.
  uint64_t cycle = bp_cycle_size(w.s);
  uint64_t capacity = bp_cycle_capacity(w.s);
  uint64_t cycles = std::max<uint64_t>(2, n / (capacity * 6 / 10) / 2 * 2);
  printf("blocklet-index: %" PRIu64 " entries, %" PRIu64 " cycles of %" PRIu64 " KiB planned (%" PRIu64
         " MiB) in %s\n",
         n, cycles, cycle >> 10, cycles * cycle >> 20, dir.c_str());

  w.open(BP_CYCLE_MODE_MEMORY, cycles * cycle);
  double fill = rate(n, 8, [&](uint64_t i) { lookup(w.index, present(i), true, static_cast<uint32_t>(i % 4000000000u + 1), nullptr); });
  printf("  fill (Memory, 8 threads): %.0f inserts/s, %u cycles after splits\n", fill, bp_index_get_cycle_count(w.index));
  w.close();
  double sequential = read_file_seconds(dir + "index_data.dat");
  struct stat st;
  stat((dir + "index_data.dat").c_str(), &st);
  printf("  sequential read of index_data.dat (%" PRIu64 " MiB, page cache warm): %.2f s\n",
         static_cast<uint64_t>(st.st_size) >> 20, sequential);

#if ORVIK_HAVE_ABSL
  absl::flat_hash_map<uint64_t, uint32_t> map;
  auto t_absl = bench_clock::now();
  for (uint64_t i = 0; i < n; i++) map.emplace(present(i), static_cast<uint32_t>(i + 1));
  const double absl_inserts = n / bench_secs_since(t_absl);
  uint64_t absl_hits = 0;
  // Lookups of the present prefixes of slice's share of the probes.
  auto absl_rate = [&](uint64_t count, uint64_t first) {
    auto t0 = bench_clock::now();
    for (uint64_t i = first; i < first + count; i++) absl_hits += map.count(present(mix(i) % n));
    return count / bench_secs_since(t0);
  };
#endif
  double memory_ratio = 0;
  const uint32_t modes[] = {BP_CYCLE_MODE_MEMORY, BP_CYCLE_MODE_COMPACT, BP_CYCLE_MODE_HYBRID, BP_CYCLE_MODE_DISK};
  const char *names[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
  double memory_lookups = 0;
  for (uint32_t mode : modes) {
    std::string name = names[mode];
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (!only.empty() && only.find("," + name + ",") == std::string::npos) continue;
    auto t0 = bench_clock::now();
    w.open(mode, cycles * cycle);
    double load = bench_secs_since(t0);
    bp_memory_report_t report{};
    bp_index_get_statistics(w.index, &report);
    uint64_t entries = bp_index_get_entry_count(w.index);
    uint64_t ops = mode == BP_CYCLE_MODE_DISK || mode == BP_CYCLE_MODE_HYBRID ? probes / 4 : probes;
    // Each thread count does ops lookups per thread, so that no row is over
    // too soon to time.
    auto hits = [&](int threads) {
      return rate(ops * threads, threads, [&](uint64_t i) { lookup(w.index, present(mix(i) % n), false, 0, nullptr); });
    };
    double hit1 = hits(1), cores1 = last_cores;
    double hit4 = hits(4), cores4 = last_cores, waits4 = last_waits;
    double hit8 = hits(8), cores8 = last_cores, waits8 = last_waits;
    std::atomic<uint64_t> disk{0};
    double miss1 = rate(ops, 1, [&](uint64_t i) {
      uint64_t d = 0;
      lookup(w.index, absent(i), false, 0, &d);
      disk += d;
    });
    double ins1 = rate(ops / 2, 1, [&](uint64_t i) { lookup(w.index, absent(n + i), true, 7, nullptr); });
    double ins4 = rate(ops / 2, 4, [&](uint64_t i) { lookup(w.index, absent(3 * n + i), true, 7, nullptr); });
    double ins8 = rate(ops / 2, 8, [&](uint64_t i) { lookup(w.index, absent(2 * n + i), true, 7, nullptr); });
    printf("  %-7s load %.2f s; absent lookups/s %.0f (1 thread); RAM %.1f bytes/entry\n", names[mode], load, miss1,
           entries ? double(report.word[1]) / entries : 0.0);
    printf("          1 thread:  present lookups/s %.0f (%.1f CPUs busy), inserts/s %.0f\n", hit1, cores1, ins1);
    printf("          4 threads: present lookups/s %.0f (%.2fx 1 thread, %.1f CPUs busy, %.0f lock sleeps per 10^6),"
           " inserts/s %.0f (%.2fx)\n",
           hit4, hit4 / hit1, cores4, waits4, ins4, ins4 / ins1);
    printf("          8 threads: present lookups/s %.0f (%.2fx 1 thread, goal 4x; %.1f CPUs busy, %.0f lock sleeps per"
           " 10^6), inserts/s %.0f (%.2fx)\n",
           hit8, hit8 / hit1, cores8, waits8, ins8, ins8 / ins1);
    if (mode == BP_CYCLE_MODE_MEMORY) memory_lookups = hit1;
#if ORVIK_HAVE_ABSL
    if (mode == BP_CYCLE_MODE_MEMORY || mode == BP_CYCLE_MODE_COMPACT) {
      const uint64_t each = ops / 4;
      double ratio = slices_ratio(
          [&](int slice) {
            return rate(each, 1, [&](uint64_t i) { lookup(w.index, present(mix(i + slice * each) % n), false, 0, nullptr); });
          },
          [&](int slice) { return absl_rate(each, slice * each); });
      if (mode == BP_CYCLE_MODE_MEMORY) memory_ratio = ratio;
      printf("          1-thread lookups are %.2fx slower than absl::flat_hash_map's (median of %d alternating slices;"
             " goal within 3x)\n",
             ratio, kSlices);
    }
#endif
    if (mode == BP_CYCLE_MODE_HYBRID)
      printf("          absent lookups needing the disk: %.4f (bound: the bitmaps' false-positive rate)\n",
             double(disk.load()) / ops);
    if (mode == BP_CYCLE_MODE_DISK) {
      double reads = direct_reads(dir + "index_data.dat", ops, 0);
      const uint64_t each = ops / 4;
      double ratio = slices_ratio(
          [&](int slice) {
            return rate(each, 1, [&](uint64_t i) { lookup(w.index, present(mix(i + slice * each) % n), false, 0, nullptr); });
          },
          [&](int slice) { return direct_reads(dir + "index_data.dat", each, slice * each); });
      printf("          one random 512-byte direct read: %.0f/s; a lookup costs %.2fx one such read in the phase above,"
             " %.2fx as the median of %d alternating slices (goal within 1.2x)\n",
             reads, reads / hit1, ratio, kSlices);
    }
    w.close();
  }

#if ORVIK_HAVE_ABSL
  {
    absl_hits = 0;
    double look = absl_rate(probes, 0);
    double bytes = double(map.bucket_count()) * (sizeof(std::pair<uint64_t, uint32_t>) + 1) / map.size();
    printf("  absl::flat_hash_map: inserts/s %.0f, lookups/s %.0f (%" PRIu64 " found), RAM %.1f bytes/entry;"
           " Memory mode lookups are %.1fx slower in this run, %.2fx in alternating slices (goal within 3x)\n",
           absl_inserts, look, absl_hits, bytes, memory_lookups > 0 ? look / memory_lookups : 0.0, memory_ratio);
    map = absl::flat_hash_map<uint64_t, uint32_t>();
  }
#else
  printf("  absl::flat_hash_map: not built (no libabsl-dev at configure time)\n");
#endif
#if ORVIK_HAVE_ROCKSDB
  if (only.empty()) {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::BlockBasedTableOptions table;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB *db = nullptr;
    std::string path = dir + "rocksdb";
    if (rocksdb::DB::Open(options, path, &db).ok()) {
      rocksdb::WriteOptions wo;
      wo.disableWAL = true;
      auto t0 = bench_clock::now();
      for (uint64_t i = 0; i < n;) {
        rocksdb::WriteBatch batch;
        for (uint64_t j = 0; j < 10000 && i < n; j++, i++) {
          uint64_t k = present(i);
          uint32_t v = static_cast<uint32_t>(i + 1);
          batch.Put(rocksdb::Slice(reinterpret_cast<char *>(&k), 8), rocksdb::Slice(reinterpret_cast<char *>(&v), 4));
        }
        db->Write(wo, &batch);
      }
      db->Flush(rocksdb::FlushOptions());
      double ins = n / bench_secs_since(t0);
      std::string value;
      auto get = [&](uint64_t k) {
        return db->Get(rocksdb::ReadOptions(), rocksdb::Slice(reinterpret_cast<char *>(&k), 8), &value).ok();
      };
      t0 = bench_clock::now();
      for (uint64_t i = 0; i < probes; i++) get(present(mix(i) % n));
      double hit = probes / bench_secs_since(t0);
      t0 = bench_clock::now();
      for (uint64_t i = 0; i < probes; i++) get(absent(i));
      double miss = probes / bench_secs_since(t0);
      printf("  RocksDB (10-bit Bloom): inserts/s %.0f (batches, no WAL), point lookups/s present %.0f, absent %.0f\n", ins,
             hit, miss);
      delete db;
    }
  }
#else
  printf("  RocksDB: not built (no librocksdb-dev at configure time)\n");
#endif
  std::filesystem::remove_all(dir, ec);
  return ec ? 1 : 0;
}
