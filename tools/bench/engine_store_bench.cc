// engine-store: the engine's ingest through the seam's parsed table, in one
// run on the same blocklets (random bytes, 2 to 14 KiB, in BLOBs of the
// appliance's size, hashed beforehand) on a store of the appliance's
// settings, beside its bounds and the simple store; the time of
// the store calls and of each BLOB's finish and commit apart, and the
// median BLOB's rate, since the shared machine's load moves within a run:
//   - new data: every blocklet new, in run calls of 128 blocklets (the
//     one-blocklet call beside it in the rounds), each BLOB in a session
//     of its own (the
//     commit flushes); bound: the same bytes written and fdatasynced to one
//     file plus the blocklets' inserts into an index of the store's
//     settings; `dd conv=fdatasync` of the same bytes is printed beside;
//   - duplicate data: the same BLOBs again under new tags; bound: lookups
//     of the same hashes in an in-memory hash table built beforehand (the
//     least any store does per duplicate) x the mean blocklet size; the
//     lookups in a fresh index of the store's settings are printed beside
//     (the engine's matcher finds most duplicates in the cluster it matched
//     last, so these need not bound it);
//   - ns per blocklet of each, and the simple store (tools/store) on the
//     same blocklets.
// Goals printed beside: new data at 0.5 or more of the synced dd; duplicate
// data at 1 GB/s or more on one core. The synced dd swings several times
// over between runs on a shared disk, so the new-data goal is judged on
// ROUNDS interleaved rounds (each a fresh store's new-data pass, then dd):
// the median of the engine's rates over the median of dd's. Each round
// also prints its body writes and the writes that waited to enter the
// cluster I/O queue (0: the storing thread never waited for its room).
// The BLOB size is what a store is handed in use: the appliance ends a BLOB
// at its maximum BLOB size (--max-blob-mb). Each BLOB's finish and
// commit (its syncs) is a fixed cost, so small BLOBs measure finishes, not
// ingest; BLOB_MIB 4 shows that cost.
// Usage: engine-store [MIB [DIR [BLOB_MIB [ROUNDS]]]]  (128 MiB in BLOBs of
// the appliance's size under a fresh directory in /tmp, 5 rounds, by
// default; DIR "" for that). It prints; it never fails on a figure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "tools/appliance/appliance.h"
#include "tools/bench/bench_start.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

void check(error_stack_t *e, const char *what) {
  if (e == nullptr) return;
  fprintf(stderr, "engine-store: %s: %s\n", what, es_text(e, ES_LAYOUT_LINE));
  exit(1);
}

struct blocklet {
  uint64_t offset;  // in the corpus
  uint32_t length;
  uint8_t hash[SF_MAX_WIDTH];
};

struct corpus {
  std::vector<uint8_t> bytes;
  std::vector<blocklet> blocklets;
  std::vector<size_t> blob_starts;  // first blocklet of each BLOB, then the end
  uint32_t hash_width = 0;
};

corpus make_corpus(uint64_t total, uint64_t blob_size, uint32_t hash_function) {
  corpus c;
  c.bytes.resize(total);
  std::mt19937_64 r(64);
  for (size_t i = 0; i + 8 <= c.bytes.size(); i += 8) {
    const uint64_t x = r();
    memcpy(&c.bytes[i], &x, 8);
  }
  c.hash_width = static_cast<uint32_t>(sg_width(hash_function));
  signature_t *sg = sg_create(hash_function);
  uint64_t at = 0, blob_bytes = 0;
  c.blob_starts.push_back(0);
  while (at < total) {
    blocklet b;
    b.offset = at;
    b.length = static_cast<uint32_t>(std::min<uint64_t>(2048 + r() % (12 * 1024), total - at));
    sg_compute(sg, &c.bytes[at], b.length, b.hash);
    c.blocklets.push_back(b);
    at += b.length;
    blob_bytes += b.length;
    if (blob_bytes >= blob_size) {
      c.blob_starts.push_back(c.blocklets.size());
      blob_bytes = 0;
    }
  }
  if (c.blob_starts.back() != c.blocklets.size()) c.blob_starts.push_back(c.blocklets.size());
  sg_destroy(sg);
  return c;
}

uint32_t tag_width_of(const bp_local_store_ops_t *ops, void *store) {
  bp_settings_t *s = bp_settings_create();
  ops->get_settings(store, s);
  const uint32_t w = bp_settings_get_tag_width(s);
  bp_settings_destroy(s);
  return w;
}

struct pass_times {
  double total = 0;
  double calls = 0;   // in the store calls of the blocklets
  double closing = 0; // in finish and the session's end (its commit)
  std::vector<double> blob_rates;  // bytes per second of each BLOB
};

// The blocklets handed to one run call: a 1 MiB write's, as the store
// stream hands each parse's blocklets to one run.
const size_t kRun = 128;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every BLOB of the corpus stored once, each in a session of its own,
// under tags of generation g, in run calls of up to run blocklets (1: the
// one-blocklet call).
pass_times store_all(const bp_local_store_ops_t *ops, void *store, const corpus &c, uint32_t generation,
                     size_t run) {
  const uint32_t width = tag_width_of(ops, store);
  pass_times p;
  const auto t0 = bench_clock::now();
  for (size_t b = 0; b + 1 < c.blob_starts.size(); b++) {
    const auto blob_start = bench_clock::now();
    void *session = nullptr, *parsed = nullptr;
    check(ops->session_start(store, &session), "session start");
    bp_store_options_t options;
    bp_store_options_init(&options);
    check(ops->parsed->create(session, &options, &parsed), "parsed create");
    uint64_t bytes = 0;
    const auto calls_start = bench_clock::now();
    std::vector<bp_parsed_blocklet_t> gathered;
    for (size_t i = c.blob_starts[b]; i < c.blob_starts[b + 1]; i++) {
      const blocklet &k = c.blocklets[i];
      bp_parsed_blocklet_t q;
      bp_parsed_blocklet_set(&q, &c.bytes[k.offset], k.length, 0, k.length, k.length, 0, 0, 0, k.hash,
                             c.hash_width);
      bytes += k.length;
      if (run <= 1) {
        check(ops->parsed->store_data(parsed, &q), "store");
        continue;
      }
      gathered.push_back(q);
      if (gathered.size() == run || i + 1 == c.blob_starts[b + 1]) {
        uint64_t stored = 0;
        check(ops->parsed->store_data_run(parsed, gathered.data(), gathered.size(), &stored), "store run");
        gathered.clear();
      }
    }
    p.calls += bench_secs_since(calls_start);
    const auto closing_start = bench_clock::now();
    std::vector<uint8_t> tag(width, 0x5A);
    const uint64_t n = static_cast<uint64_t>(generation) << 32 | (b + 1);
    for (int i = 0; i < 8 && i < static_cast<int>(width); i++) tag[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    check(ops->parsed->finish(parsed, tag.data(), width), "finish");
    ops->parsed->destroy(parsed);
    check(ops->session_finish(store, session), "session finish");
    p.closing += bench_secs_since(closing_start);
    p.blob_rates.push_back(bytes / bench_secs_since(blob_start));
  }
  p.total = bench_secs_since(t0);
  return p;
}

// The corpus written to one file in 1 MiB writes and synced; seconds.
double write_synced(const std::string &path, const corpus &c) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto t0 = bench_clock::now();
  for (size_t at = 0; at < c.bytes.size(); at += 1 << 20) {
    const size_t n = std::min<size_t>(1 << 20, c.bytes.size() - at);
    if (write(fd, &c.bytes[at], n) != static_cast<ssize_t>(n)) break;
  }
  fdatasync(fd);
  const double s = bench_secs_since(t0);
  close(fd);
  return s;
}

error_stack_t *never(void *, log_t *, const uint8_t *, uint32_t, bool *found) {
  *found = false;
  return nullptr;
}
error_stack_t *always(void *, log_t *, const uint8_t *, uint32_t, bool *found) {
  *found = true;
  return nullptr;
}

// The blocklets' inserts (each after its lookup, as a store does) into a
// fresh index of the store's settings, then their lookups; seconds of each.
void index_bounds(const std::string &dir, const bp_settings_t *store_settings, const corpus &c, double *inserts,
                  double *lookups) {
  bp_settings_t *s = bp_settings_create();
  bp_settings_copy(store_settings, s);
  bp_states_t *states = nullptr;
  check(bp_states_create(&states), "states");
  mkdir(dir.c_str(), 0700);
  bp_index_t *x = nullptr;
  check(bp_index_open(nullptr, states, dir.c_str(), s,
                      static_cast<uint32_t>(bp_settings_get(s, BP_SETTING_INDEX_CACHE_MODE)), &x),
        "index open");
  bool created = false;
  // Sized as the engine's open sizes it: IndexMinSize in whole cycles.
  const uint64_t cycle = bp_cycle_size(s);
  const uint64_t minimum = static_cast<uint64_t>(std::max<int64_t>(0, bp_settings_get(s, BP_SETTING_INDEX_MIN_SIZE)));
  check(bp_index_load(x, nullptr, std::max<uint64_t>(1, (minimum + cycle - 1) / cycle) * cycle, true, &created,
                      nullptr),
        "index load");
  for (int pass = 0; pass < 2; pass++) {
    const auto t0 = bench_clock::now();
    uint32_t cluster = 1;
    for (const blocklet &k : c.blocklets) {
      bp_cycle_lock_t lock{};
      bp_index_lock_cycle(x, nullptr, k.hash, &lock);
      bool found = false;
      uint32_t at = 0;
      es_free(bp_index_match_budgeted(x, nullptr, nullptr, &lock, k.hash, pass == 0 ? never : always, nullptr,
                                      &found, &at));
      if (pass == 0) es_free(bp_index_insert_locked(x, nullptr, &lock, cluster++ / 8 + 1, k.hash));
      bp_index_unlock_cycle(x, nullptr, &lock);
    }
    *(pass == 0 ? inserts : lookups) = bench_secs_since(t0);
  }
  es_free(bp_index_close(x, nullptr));
  bp_states_destroy(states);
  bp_settings_destroy(s);
}

// Seconds of one lookup per blocklet in a hash table of every blocklet's
// hash (its first 8 bytes) built beforehand.
double memory_lookups(const corpus &c) {
  std::unordered_map<uint64_t, uint32_t> table;
  table.reserve(c.blocklets.size());
  auto key = [](const blocklet &k) {
    uint64_t v = 0;
    memcpy(&v, k.hash, sizeof v);
    return v;
  };
  for (size_t i = 0; i < c.blocklets.size(); i++) table.emplace(key(c.blocklets[i]), static_cast<uint32_t>(i));
  uint64_t found = 0;
  const auto t0 = bench_clock::now();
  for (const blocklet &k : c.blocklets) found += table.count(key(k));
  const double s = bench_secs_since(t0);
  if (found != c.blocklets.size()) fprintf(stderr, "engine-store: %" PRIu64 " of the hashes found\n", found);
  return s;
}

struct figures {
  pass_times fresh, again;
};

figures run_store(const bp_local_store_ops_t *ops, const std::string &dir, const corpus &c) {
  void *store = nullptr;
  check(ops->open(nullptr, dir.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store), "open");
  figures f;
  f.fresh = store_all(ops, store, c, 1, kRun);
  f.again = store_all(ops, store, c, 2, kRun);
  check(ops->close(nullptr, store, true), "close");
  return f;
}

double mbps(uint64_t bytes, double s) { return bytes / s / 1e6; }

// dd conv=fdatasync of from into to; seconds, and dd's own last line.
double run_dd(const std::string &from, const std::string &to, std::string *said) {
  const auto t0 = bench_clock::now();
  *said = bench_command_output("dd if=" + from + " of=" + to + " bs=1M conv=fdatasync 2>&1 | tail -1");
  const double s = bench_secs_since(t0);
  bench_command_output("rm -f '" + to + "'");
  return s;
}

// What a pass asked of the cluster I/O queue: body writes, and the writes
// that had to wait to be admitted (no room, or a write of the same cluster
// before them). The queue's own wait statistic (54) is each entry's time in
// the queue summed, not the storing thread's wait.
struct queue_use {
  int64_t bodies = 0, waited = 0;
};

int64_t statistic(const bp_local_store_ops_t *ops, void *store, uint32_t id) {
  int64_t v = 0;
  check(ops->admin->get_statistic(store, id, &v), "statistic");
  return v;
}

// A fresh store's new-data pass in runs of run; seconds.
double new_data_pass(const std::string &dir, const bp_settings_t *settings, const corpus &c, size_t run,
                     queue_use *q) {
  check(bp_engine_create(dir.c_str(), settings, nullptr), "engine create");
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *store = nullptr;
  check(ops->open(nullptr, dir.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store), "open");
  const double s = store_all(ops, store, c, 1, run).total;
  q->bodies = statistic(ops, store, BP_STAT_CLUSTER_BODY_WRITE_COUNT);
  q->waited = statistic(ops, store, BP_STAT_CLUSTER_QUEUE_FULL_COUNT) +
              statistic(ops, store, BP_STAT_CLUSTER_QUEUE_CONFLICT_COUNT);
  check(ops->close(nullptr, store, true), "close");
  bench_command_output("rm -rf '" + dir + "'");
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 128;
  // The appliance's maximum BLOB size (its --max-blob-mb default).
  const uint64_t blob_mib = argc > 3 ? strtoull(argv[3], nullptr, 10) : appliance_opts{}.max_blob >> 20;
  const int rounds = std::max(1, argc > 4 ? atoi(argv[4]) : 5);
  const std::string dir = bench_scratch_dir(argc > 2 ? argv[2] : "", "engine-store");
  if (dir.empty()) return 1;
  if (!bench_start_library()) return 1;
  // The settings the appliance makes its stores with.
  bp_settings_t *settings = bp_settings_create();
  for (const auto &v : appliance_opts{}.vd_store_defaults)
    bp_settings_set(settings, static_cast<uint32_t>(v.first), v.second);
  const corpus c = make_corpus(mib << 20, std::max<uint64_t>(1, blob_mib) << 20, bp_settings_get_hash_function(settings));
  const uint64_t bytes = c.bytes.size(), n = c.blocklets.size();
  printf("engine-store: %.0f MiB in %" PRIu64 " blocklets (mean %.0f bytes) in %zu BLOBs of up to %" PRIu64
         " MiB, under %s\n",
         bytes / 1048576.0, n, static_cast<double>(bytes) / n, c.blob_starts.size() - 1, blob_mib, dir.c_str());

  const std::string engine = dir + "engine/", simple = dir + "simple/";
  check(bp_engine_create(engine.c_str(), settings, nullptr), "engine create");
  const figures e = run_store(bp_engine_store_ops(), engine, c);
  bench_command_output("rm -rf '" + engine + "'");  // the disk is shared
  check(vd_store_init(simple.c_str(), nullptr), "simple init");
  const figures s = run_store(&vd_store_ops, simple, c);
  bench_command_output("rm -rf '" + simple + "'");

  const double written = write_synced(dir + "same-bytes", c);
  double inserts = 0, lookups = 0;
  index_bounds(dir + "index/", settings, c, &inserts, &lookups);
  std::string dd;
  const double dd_s = run_dd(dir + "same-bytes", dir + "dd-out", &dd);
  // Interleaved rounds: the engine's new data in runs and one blocklet a
  // call, then dd, each round. Which goes first alternates: the pass after
  // dd meets its writeback.
  std::vector<double> round_engine, round_single, round_dd;
  std::vector<queue_use> round_queue(rounds);
  for (int r = 0; r < rounds; r++) {
    queue_use ignored;
    if (r % 2 == 1) round_single.push_back(mbps(bytes, new_data_pass(engine, settings, c, 1, &ignored)));
    round_engine.push_back(mbps(bytes, new_data_pass(engine, settings, c, kRun, &round_queue[r])));
    if (r % 2 == 0) round_single.push_back(mbps(bytes, new_data_pass(engine, settings, c, 1, &ignored)));
    std::string said;
    round_dd.push_back(mbps(bytes, run_dd(dir + "same-bytes", dir + "dd-out", &said)));
  }

  const size_t blobs = c.blob_starts.size() - 1;
  auto line = [&](const char *what, const pass_times &x, const pass_times &simple) {
    printf("%-13s engine %8.1f MB/s (median BLOB %.1f) %7.0f ns/blocklet; store calls %6.0f ns/blocklet, "
           "finish and commit %.1f ms/BLOB   simple store %8.1f MB/s %7.0f ns/blocklet\n",
           what, mbps(bytes, x.total), median(x.blob_rates) / 1e6, 1e9 * x.total / n, 1e9 * x.calls / n,
           1e3 * x.closing / blobs, mbps(bytes, simple.total), 1e9 * simple.total / n);
  };
  const double new_mbps = mbps(bytes, e.fresh.total), dup_mbps = mbps(bytes, e.again.total),
               dd_mbps = mbps(bytes, dd_s);
  printf("\n");
  line("new data", e.fresh, s.fresh);
  printf("  bound: body writes + index inserts %8.1f MB/s (write+fdatasync %.1f MB/s, %.0f ns per insert)\n",
         mbps(bytes, written + inserts), mbps(bytes, written), 1e9 * inserts / n);
  printf("  dd conv=fdatasync of the same bytes: %.1f MB/s (%s), %.2f of it\n", dd_mbps,
         dd.empty() ? "dd not run" : dd.substr(0, dd.find_last_not_of('\n') + 1).c_str(), new_mbps / dd_mbps);
  printf("  %d interleaved rounds, engine new data in runs of %zu / one blocklet a call / dd, MB/s:", rounds, kRun);
  for (int r = 0; r < rounds; r++) printf(" %.0f/%.0f/%.0f", round_engine[r], round_single[r], round_dd[r]);
  printf("\n  one blocklet a call: median %.1f MB/s = %.2f of dd", median(round_single),
         median(round_single) / median(round_dd));
  printf("\n  cluster I/O queue per round of runs, body writes / writes that waited to be admitted:");
  for (int r = 0; r < rounds; r++) printf(" %" PRId64 "/%" PRId64, round_queue[r].bodies, round_queue[r].waited);
  const double engine_median = median(round_engine), dd_median = median(round_dd);
  printf("\n  goal: >= 0.5 of synced dd: medians %.1f / %.1f MB/s = %.2f, %s\n", engine_median, dd_median,
         engine_median / dd_median, engine_median >= 0.5 * dd_median ? "met" : "MISSED");
  line("duplicate", e.again, s.again);
  const double memory = memory_lookups(c);
  printf("  bound: in-memory hash lookups x mean blocklet size %8.1f MB/s (%.0f ns per lookup), %.2f of it\n",
         mbps(bytes, memory), 1e9 * memory / n, dup_mbps / mbps(bytes, memory));
  printf("  beside: index lookups x mean blocklet size %8.1f MB/s (%.0f ns per lookup, IndexCacheMode %d)\n",
         mbps(bytes, lookups), 1e9 * lookups / n,
         static_cast<int>(bp_settings_get(settings, BP_SETTING_INDEX_CACHE_MODE)));
  printf("  goal: >= 1 GB/s on one core: %.2f GB/s, %s\n", dup_mbps / 1000, dup_mbps >= 1000 ? "met" : "MISSED");
  printf("  (%.0f fdatasyncs/s on this file system: the BLOB's finish and its session's commit sync per BLOB)\n",
         bench_fdatasyncs_per_second(dir + "syncs", 0.5));

  bp_settings_destroy(settings);
  for (const char *made : {"engine", "simple", "index", "same-bytes", "dd-out", "syncs"})
    bench_command_output("rm -rf '" + dir + made + "'");
  if (argc <= 2 || argv[2][0] == '\0') rmdir(dir.c_str());
  return 0;
}
