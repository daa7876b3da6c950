// index-cycles: the index cycle modes beside their bounds, in one run, at
// 10^6 and 10^7 entries (random 64-bit prefixes spread over cycles by
// their top bits, one cluster each):
//   - ns per insert and per lookup of a present entry in Disk, Hybrid,
//     Memory and Compact mode (Extended is Disk for these), and the RAM per
//     entry each mode holds, beside absl::flat_hash_map on the same keys;
//     goal: Memory and Compact within 3x of the hash map per operation.
//     Disk and Hybrid are filled through a Memory index and timed on the
//     last 20000 (Hybrid inserts: 100000) entries and on as many lookups;
//   - Disk mode's 512-byte bucket reads per lookup as counted by the
//     disk-array wrappers, beside the bound they give with fio's mean
//     latency of 512-byte direct random reads on the same file system;
//   - Hybrid mode's write amplification (bytes its write-cache flushes
//     write per 12-byte entry added).
// Every lookup must find its entry; misses are printed.
// Usage: index-cycles [DIR [MAX_ENTRIES]]. It prints; it never fails on a
// figure.
#include <absl/container/flat_hash_map.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"

namespace {

enum : uint32_t {
  kStatReadCount = 14,
  kStatReadBytes = 18,
  kStatCycleWrites = 30,
  kStatBucketReads = 31,
  kStatBucketWrites = 33,
};

uint64_t splitmix(uint64_t *s) {
  uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void die(error_stack_t *e, const char *what) {
  if (e == nullptr) return;
  std::fprintf(stderr, "index-cycles: %s: %s\n", what, es_message(e, es_count(e) - 1));
  std::exit(1);
}

error_stack_t *match_cluster(void *argument, log_t *, const uint8_t *, uint32_t cluster, bool *found) {
  *found = cluster == *static_cast<const uint32_t *>(argument);
  return nullptr;
}

struct index_t {
  bp_settings_t *settings = bp_settings_create();
  bp_statistics_t *stats = nullptr;
  std::string folder;
  uint32_t bits;
  const bp_cycle_mode_ops_t *ops;
  disk_array_t *da = nullptr;
  bp_cycle_env_t env{};
  std::vector<bp_cycle_slot_t> slots;
  bp_cycle_t *bucket_space;
  bool direct = false;

  // fresh: new empty cycles; else the cycles a previous index left there.
  index_t(const std::string &dir, uint32_t mode, uint32_t b, bool fresh)
      : folder(dir), bits(b), ops(bp_cycle_mode_ops(mode)) {
    bp_statistics_create(&stats);
    std::filesystem::create_directories(folder);
    bool created = false;
    // Direct, as the bound is measured; buffered where the file system
    // refuses it.
    for (bool d : {true, false}) {
      error_stack_t *e = bp_disk_array_open(stats, nullptr, (folder + "/index_data").c_str(), ".dat", 1, 1,
                                            static_cast<uint32_t>(bp_cycle_size(settings)), 0, d, &da, &created);
      direct = d;
      if (e == nullptr) break;
      if (!d) die(e, "open");
      es_free(e);
    }
    bucket_space = bp_cycle_create(settings, 0, 0, 0);  // 512-aligned scratch
    uint32_t cycles = 1u << bits;
    for (uint32_t c = 0; c < cycles && fresh; c++) {
      bp_cycle_t *image = bp_cycle_create(settings, c, bits, uint64_t{c} << (64 - bits));
      die(bp_cycle_write(da, nullptr, nullptr, image), "create");
      bp_cycle_free(image);
    }
    env = bp_cycle_env_t{nullptr, settings, stats, da, nullptr, nullptr, nullptr, nullptr, nullptr};
    uint64_t threshold = bp_cycle_capacity(settings) * 8 / 10;
    for (uint32_t c = 0; c < cycles; c++) {
      slots.push_back(bp_cycle_slot_t{c, 0, threshold, nullptr});
      die(ops->load(&env, &slots.back(), nullptr), "load");
    }
  }
  ~index_t() {
    for (auto &s : slots) ops->unload(&env, &s);
    es_free(bp_disk_array_close(nullptr, nullptr, da));
    bp_cycle_free(bucket_space);
    bp_statistics_destroy(stats);
    bp_settings_destroy(settings);
  }
  void flush_all() {
    for (auto &s : slots) die(ops->flush(&env, &s, nullptr), "flush");
  }
  bp_cycle_slot_t *slot_of(uint64_t prefix) { return &slots[prefix >> (64 - bits)]; }
  bp_cycle_bucket_t *bucket() { return reinterpret_cast<bp_cycle_bucket_t *>(bucket_space); }
  uint64_t memory() {
    bp_cycle_memory_t m{};
    for (auto &s : slots) ops->add_memory(&env, &s, &m);
    return m.total + slots.size() * sizeof(bp_cycle_slot_t);
  }
};

struct figures {
  double insert_ns, lookup_ns, ram_per_entry, reads_per_lookup;
};

// Memory and Compact are timed over every entry. Disk and Hybrid, whose
// operations reach the disk, are filled through a Memory index first and
// timed on a sample: `sample` further inserts and lookups of present
// entries; Hybrid then flushes its write caches to disk, which gives its
// write amplification.
figures run_mode(const std::string &dir, uint32_t mode, uint32_t bits, const std::vector<uint64_t> &keys,
                 size_t sample) {
  bool in_memory = mode == BP_CYCLE_MODE_MEMORY || mode == BP_CYCLE_MODE_COMPACT;
  std::filesystem::remove_all(dir);
  size_t filled = in_memory ? 0 : keys.size() - sample;
  if (!in_memory) {
    index_t fill(dir, BP_CYCLE_MODE_MEMORY, bits, true);
    for (size_t i = 0; i < filled; i++) {
      die(fill.ops->insert(&fill.env, fill.slot_of(keys[i]), static_cast<uint32_t>(i + 1), keys[i], fill.bucket()),
          "insert");
    }
    fill.flush_all();
  }
  index_t ix(dir, mode, bits, in_memory);
  auto t0 = bench_clock::now();
  for (size_t i = filled; i < keys.size(); i++) {
    die(ix.ops->insert(&ix.env, ix.slot_of(keys[i]), static_cast<uint32_t>(i + 1), keys[i], ix.bucket()), "insert");
  }
  double insert_s = bench_secs_since(t0);
  size_t inserted = keys.size() - filled;
  int64_t bucket_reads0 = bp_statistics_get(ix.stats, kStatBucketReads);
  int64_t reads0 = bp_statistics_get(ix.stats, kStatReadCount), bytes0 = bp_statistics_get(ix.stats, kStatReadBytes);
  uint64_t state = 99, misses = 0;
  const size_t lookups = in_memory ? keys.size() : sample;
  t0 = bench_clock::now();
  for (size_t n = 0; n < lookups; n++) {
    size_t i = splitmix(&state) % keys.size();
    uint32_t want = static_cast<uint32_t>(i + 1), cluster = 0;
    bool matched = false;
    bp_cycle_lookup_context_t context{keys[i], 0};
    die(ix.ops->lookup(&ix.env, ix.slot_of(keys[i]), nullptr, nullptr, keys[i], match_cluster, &want, &matched,
                       &cluster, &context, ix.bucket()),
        "lookup");
    if (!matched) misses++;
  }
  double lookup_s = bench_secs_since(t0);
  figures f{insert_s * 1e9 / inserted, lookup_s * 1e9 / lookups, double(ix.memory()) / keys.size(), 0};
  std::printf("  %-8s %10.0f %10.0f %12.1f %8" PRIu64 " %9zu", ix.ops->name, f.insert_ns, f.lookup_ns,
              f.ram_per_entry, misses, lookups);
  if (mode == BP_CYCLE_MODE_DISK) {
    int64_t bucket_reads = bp_statistics_get(ix.stats, kStatBucketReads) - bucket_reads0;
    int64_t reads = bp_statistics_get(ix.stats, kStatReadCount) - reads0;
    int64_t bytes = bp_statistics_get(ix.stats, kStatReadBytes) - bytes0;
    f.reads_per_lookup = double(bucket_reads) / lookups;
    std::printf("   %.3f bucket reads/lookup, %.0f B per wrapper read, %s", f.reads_per_lookup,
                reads > 0 ? double(bytes) / reads : 0.0, ix.direct ? "direct" : "buffered");
  }
  if (mode == BP_CYCLE_MODE_HYBRID) {
    ix.flush_all();
    int64_t written = 512 * bp_statistics_get(ix.stats, kStatBucketWrites) +
                      static_cast<int64_t>(bp_cycle_size(ix.settings)) * bp_statistics_get(ix.stats, kStatCycleWrites);
    std::printf("   write amplification %.0f (bytes written per 12-byte entry added, flushes included)",
                double(written) / (12.0 * inserted));
  }
  std::printf("\n");
  return f;
}

// fio's mean latency of 512-byte direct random reads in dir, in ns (0 when
// fio is missing or fails).
double fio_ns(const std::string &dir) {
  std::string cmd = "fio --name=index-cycles --directory=" + dir +
                    " --size=256M --bs=512 --direct=1 --rw=randread --ioengine=psync --iodepth=1 "
                    "--runtime=5 --time_based --output-format=json 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
  pclose(p);
  std::filesystem::remove(dir + "/index-cycles.0.0");
  size_t at = text.find("\"read\"");
  if (at != std::string::npos) at = text.find("\"lat_ns\"", at);
  if (at != std::string::npos) at = text.find("\"mean\"", at);
  if (at == std::string::npos) return 0;
  at = text.find(':', at);
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 1);
}


}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "index-cycles.tmp";
  uint64_t max_entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000000;
  std::filesystem::create_directories(dir);
  rs_thread_package_init();
  double fio = fio_ns(dir);
  std::printf("index-cycles in %s (%s); fio 512-byte direct random read: ", dir.c_str(), bench_fs_name(dir).c_str());
  if (fio > 0) std::printf("%.0f ns\n", fio);
  else std::printf("not measured (fio missing or failed)\n");
  for (uint64_t entries = 1000000; entries <= max_entries; entries *= 10) {
    std::vector<uint64_t> keys(entries);
    uint64_t seed = entries;
    for (auto &k : keys) k = splitmix(&seed);
    // Cycles about three quarters full or less.
    bp_settings_t *s = bp_settings_create();
    double per_cycle = 0.75 * double(bp_cycle_capacity(s));
    bp_settings_destroy(s);
    auto bits = static_cast<uint32_t>(std::ceil(std::log2(double(entries) / per_cycle)));
    if (bits < 1) bits = 1;
    std::printf("\n%" PRIu64 " entries in %u cycles\n", entries, 1u << bits);
    std::printf("  %-8s %10s %10s %12s %8s %9s\n", "mode", "insert ns", "lookup ns", "RAM B/entry", "misses",
                "lookups");
    // The peer: absl::flat_hash_map on the same keys.
    absl::flat_hash_map<uint64_t, uint32_t> peer;
    auto t0 = bench_clock::now();
    for (size_t i = 0; i < keys.size(); i++) peer.emplace(keys[i], static_cast<uint32_t>(i + 1));
    double peer_insert = bench_secs_since(t0) * 1e9 / entries;
    uint64_t state = 99, misses = 0;
    t0 = bench_clock::now();
    for (size_t n = 0; n < keys.size(); n++) {
      size_t i = splitmix(&state) % keys.size();
      auto it = peer.find(keys[i]);
      if (it == peer.end() || it->second != i + 1) misses++;
    }
    double peer_lookup = bench_secs_since(t0) * 1e9 / entries;
    double peer_ram = double(peer.capacity()) * (sizeof(std::pair<const uint64_t, uint32_t>) + 1) / entries;
    std::printf("  %-8s %10.0f %10.0f %12.1f %8" PRIu64 " %9zu\n", "absl", peer_insert, peer_lookup, peer_ram, misses,
                keys.size());
    std::fflush(stdout);
    figures got[BP_CYCLE_MODE_COUNT] = {};
    for (uint32_t mode : {BP_CYCLE_MODE_MEMORY, BP_CYCLE_MODE_COMPACT, BP_CYCLE_MODE_HYBRID, BP_CYCLE_MODE_DISK}) {
      got[mode] = run_mode(dir + "/ix", mode, bits, keys, mode == BP_CYCLE_MODE_HYBRID ? 100000 : 20000);
      std::fflush(stdout);
    }
    for (uint32_t mode : {BP_CYCLE_MODE_MEMORY, BP_CYCLE_MODE_COMPACT}) {
      std::printf("  goal: %s within 3x of absl: insert %.1fx, lookup %.1fx\n", bp_cycle_mode_ops(mode)->name,
                  got[mode].insert_ns / peer_insert, got[mode].lookup_ns / peer_lookup);
    }
    if (fio > 0) {
      const figures &d = got[BP_CYCLE_MODE_DISK];
      std::printf("  bound: Disk lookup %.0f ns beside %.3f reads x %.0f ns (fio, direct) = %.0f ns\n", d.lookup_ns,
                  d.reads_per_lookup, fio, d.reads_per_lookup * fio);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
