// cluster-cache: the cluster cache's check-out and check-in of cached
// clusters (ns per pair, one thread) beside a mutex-guarded unordered_map +
// list LRU doing the same lookups; the I/O queue's body writes at a flush
// (MB/s) beside fio with 4 jobs of sequential 1 MiB writes on the same file
// system (and one job syncing every 1 MiB, and 4 jobs writing 1 MiB files
// direct, each synced, as the queue does), each store fresh, ROUNDS times
// alternating, the medians judged (goal: the flush at 0.6 of the 4 jobs);
// journal commits (a cluster opened, written and synced; its close rides on
// the next commit) beside fdatasync/s and SQLite with synchronous FULL
// committing one row per transaction. Figures are printed, never judged.
//   cluster-cache [DIR [CLUSTERS [ROUNDS]]]   (DIR default ".", CLUSTERS of ~1 MiB default 128, ROUNDS 3)
#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "tools/bench/bench_start.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/state/bp_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

void need(error_stack_t *e, const char *what) {
  if (e == nullptr) return;
  fprintf(stderr, "cluster-cache: %s: %s\n", what, es_text(e, ES_LAYOUT_LINE));
  exit(1);
}

uint64_t tree_bytes(const std::string &dir) {
  uint64_t n = 0;
  for (const auto &f : std::filesystem::recursive_directory_iterator(dir))
    if (f.is_regular_file()) n += f.file_size();
  return n;
}

enum fio_kind { FIO_CACHED, FIO_EACH_MIB, FIO_BODY_FILES };

// fio's write rate (bytes/s) over mib MiB: 4 jobs sharing it, synced at the
// end; one job with an fdatasync after every 1 MiB; or 4 jobs writing
// 1 MiB files direct, each synced at its close, as the queue writes bodies.
double fio_rate(const std::string &dir, uint64_t mib, fio_kind kind) {
  const uint64_t jobs = kind == FIO_EACH_MIB ? 1 : 4;
  const uint64_t per_job = std::max<uint64_t>(1, mib / jobs);
  const std::string how = kind == FIO_CACHED     ? " --end_fsync=1"
                          : kind == FIO_EACH_MIB ? " --fdatasync=1"
                                                 : " --direct=1 --nrfiles=" + std::to_string(per_job) +
                                                       " --filesize=1m --openfiles=1 --fsync_on_close=1"
                                                       " --file_service_type=sequential";
  std::string cmd = "fio --name=seq --directory=" + dir + " --rw=write --bs=1m --size=" + std::to_string(per_job) +
                    "m --numjobs=" + std::to_string(jobs) + " --group_reporting --ioengine=psync" + how +
                    " --output-format=json 2>/dev/null";
  const std::string out = bench_command_output(cmd);
  for (const auto &f : std::filesystem::directory_iterator(dir))
    if (f.path().filename().string().rfind("seq.", 0) == 0) std::filesystem::remove(f.path());
  size_t w = out.find("\"write\" : {");
  size_t b = w == std::string::npos ? w : out.find("\"bw_bytes\"", w);
  if (b == std::string::npos) return 0;
  return strtod(out.c_str() + out.find(':', b) + 1, nullptr);
}

// One row per transaction, synchronous FULL, for `seconds`; commits/s.
double sqlite_commits(const std::string &dir, double seconds) {
  std::string file = dir + "/full.db";
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE j(c INTEGER);", nullptr, nullptr, nullptr);
  sqlite3_stmt *insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO j VALUES(?)", -1, &insert, nullptr);
  uint64_t n = 0;
  const auto t0 = bench_clock::now();
  while (bench_secs_since(t0) < seconds) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(n));
    if (sqlite3_step(insert) != SQLITE_DONE) break;
    sqlite3_reset(insert);
    n++;
  }
  const double rate = n / bench_secs_since(t0);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  for (const char *suffix : {"", "-journal"}) std::remove((file + suffix).c_str());
  return rate;
}

// Journal commits for `seconds`: open cluster n (written and synced), close
// it (pending until the next open's write); cleared when full.
double journal_commits(const std::string &dir, bp_settings_t *s, bp_statistics_t *statistics, double seconds) {
  const std::string file = dir + "/journal.dat";
  bp_journal_t *j = nullptr;
  need(bp_journal_load(file.c_str(), nullptr, s, statistics, false, &j), "journal load");
  uint64_t n = 0;
  const auto t0 = bench_clock::now();
  while (bench_secs_since(t0) < seconds) {
    const uint32_t cluster = static_cast<uint32_t>(n % 100000 + 1);
    need(bp_journal_add_cluster_opens(j, nullptr, {cluster}), "journal open");
    bp_journal_add_cluster_close(j, cluster);
    if (bp_journal_is_full(j)) need(bp_journal_clear(j, nullptr), "journal clear");
    n++;
  }
  const double rate = n / bench_secs_since(t0);
  need(bp_journal_close(j, nullptr, false), "journal close");
  std::remove(file.c_str());
  return rate;
}

// The peer of a check-out and check-in: find and move to the front under
// a mutex, then find again under it.
struct lru_peer {
  std::mutex mutex;
  std::list<uint32_t> order;
  std::unordered_map<uint32_t, std::list<uint32_t>::iterator> map;
  uint64_t hits = 0;
  void check_out(uint32_t n) {
    std::lock_guard<std::mutex> lk(mutex);
    auto it = map.find(n);
    if (it == map.end()) return;
    order.splice(order.begin(), order, it->second);
  }
  void check_in(uint32_t n) {
    std::lock_guard<std::mutex> lk(mutex);
    hits += map.count(n);
  }
};

// A fresh store of the bench's settings in folder, its clusters filled
// (incompressible blocklets of the largest length allowed, at most 64 KiB,
// until each cluster is full) and left modified in the cache.
struct filled_store {
  filled_store(const std::string &folder, bp_settings_t *s, bp_states_t *states, uint32_t clusters,
               std::mt19937_64 &r) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    bp_statistics_create(&statistics);
    need(bp_cluster_body_tree_create_directory(statistics, nullptr, folder.c_str()), "body tree");
    need(bp_cluster_table_create(statistics, nullptr, folder.c_str()), "cluster table");
    need(bp_cluster_cache_create(&cache, nullptr, statistics, states, folder.c_str(), s, true), "cache");
    const uint64_t longest = static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    std::vector<uint8_t> data(std::min<uint64_t>(65536, longest) & ~uint64_t{7});
    blocklet_size = data.size();
    for (uint32_t n = 1; n <= clusters; n++) {
      bp_cluster_t *c = nullptr;
      need(bp_cluster_cache_check_out(cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c), "check out new");
      for (;;) {
        for (size_t i = 0; i < data.size(); i += 8) {
          const uint64_t v = r();
          memcpy(data.data() + i, &v, 8);
        }
        uint8_t digest[16];
        sf_md5_buffer(data.data(), data.size(), digest);
        bp_blocklet_hash_t h;
        bp_blocklet_hash_init(&h, digest, 16);
        if (!bp_cluster_add_blocklet(c, statistics, nullptr, data.data(), data.size(), data.size(), &h, 0, 1, nullptr))
          break;
        blocklets++;
      }
      need(bp_cluster_cache_check_in(cache, nullptr, c), "check in new");
    }
  }
  ~filled_store() {
    need(bp_cluster_cache_close(cache, nullptr), "close");
    bp_statistics_destroy(statistics);
  }
  bp_statistics_t *statistics = nullptr;
  bp_cluster_cache_t *cache = nullptr;
  uint64_t blocklets = 0;
  size_t blocklet_size = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = std::string(argc > 1 ? argv[1] : ".") + "/cluster-cache-bench";
  const uint32_t clusters = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 128;
  const int rounds = std::max(1, argc > 3 ? atoi(argv[3]) : 3);
  if (!bench_start_library()) return 1;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string folder = dir + "/";

  bp_settings_t *s = bp_settings_create();
  bp_settings_set(s, BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 0);
  bp_settings_set(s, BP_SETTING_CLUSTER_BODY_SIZE, 1 << 20);
  bp_settings_set(s, BP_SETTING_CLUSTER_BODY_CACHE_SIZE, static_cast<int64_t>(clusters + 8) << 20);
  bp_settings_set(s, BP_SETTING_INDEX_CACHE_MODE, 2);
  bp_states_t *states = nullptr;
  need(bp_states_create(&states), "states");
  bp_settings_set(s, BP_SETTING_CLUSTER_HEADER_CACHE_SIZE,
                  static_cast<int64_t>(bp_cluster_footprint(s, states) * (clusters + 8)));
  std::mt19937_64 r(61);
  printf("cluster-cache: %u clusters of 1 MiB in %s (%s)\n", clusters, dir.c_str(), bench_fs_name(dir).c_str());

  // Queue: every body and header of a fresh store written at one flush,
  // alternating with its peers on the same file system, ROUNDS times (the
  // shared disk swings between runs; the medians are judged).
  std::vector<double> flushes, fios, synced, bodies;
  for (int round = 1; round <= rounds; round++) {
    const std::string store = folder + "round/";
    filled_store f(store, s, states, clusters, r);
    const uint64_t before = tree_bytes(store);
    const auto t0 = bench_clock::now();
    need(bp_cluster_cache_flush_modified(f.cache, nullptr), "flush modified");
    need(bp_cluster_cache_flush_queue(f.cache, nullptr), "flush queue");
    const double flush_secs = bench_secs_since(t0);
    const uint64_t written = tree_bytes(store) - before;
    flushes.push_back(written / flush_secs);
    fios.push_back(fio_rate(dir, written >> 20, FIO_CACHED));
    synced.push_back(fio_rate(dir, written >> 20, FIO_EACH_MIB));
    bodies.push_back(fio_rate(dir, written >> 20, FIO_BODY_FILES));
    printf("round %d: %" PRIu64 " blocklets of %zu bytes, %" PRIu64 " MiB in %.2f s: queue flush %.1f MB/s, fio %.1f,"
           " fio synced %.1f, fio body files %.1f\n",
           round, f.blocklets, f.blocklet_size, written >> 20, flush_secs, flushes.back() / 1e6, fios.back() / 1e6,
           synced.back() / 1e6, bodies.back() / 1e6);
  }
  std::filesystem::remove_all(folder + "round");
  const double queue_rate = median(flushes), fio = median(fios), fio_synced = median(synced),
               fio_bodies = median(bodies);
  printf("queue flush        %10.1f MB/s  (median of %d rounds)\n", queue_rate / 1e6, rounds);
  printf("fio 4 jobs seq 1M  %10.1f MB/s  queue/fio %.2f  (goal 0.6)\n", fio / 1e6, fio > 0 ? queue_rate / fio : 0.0);
  printf("fio 1 job, fdatasync each 1M %.1f MB/s  queue/fio %.2f\n", fio_synced / 1e6,
         fio_synced > 0 ? queue_rate / fio_synced : 0.0);
  printf("fio 4 jobs, 1 MiB files direct, each synced %.1f MB/s  queue/fio %.2f  (the queue's own durability)\n",
         fio_bodies / 1e6, fio_bodies > 0 ? queue_rate / fio_bodies : 0.0);

  // Check-out and check-in of cached clusters, headers only, in a store
  // filled and flushed as above.
  {
    filled_store kept(folder + "kept/", s, states, clusters, r);
    bp_cluster_cache_t *cache = kept.cache;
    need(bp_cluster_cache_flush_modified(cache, nullptr), "flush modified");
    need(bp_cluster_cache_flush_queue(cache, nullptr), "flush queue");
    const uint64_t pairs = 2000000;
    std::vector<uint32_t> picks(4096);
    for (auto &p : picks) p = static_cast<uint32_t>(r() % clusters + 1);
    auto t0 = bench_clock::now();
    for (uint64_t i = 0; i < pairs; i++) {
      bp_cluster_t *c = nullptr;
      need(bp_cluster_cache_check_out(cache, nullptr, picks[i % picks.size()], 0, &c), "check out");
      need(bp_cluster_cache_check_in(cache, nullptr, c), "check in");
    }
    const double cache_ns = bench_secs_since(t0) * 1e9 / pairs;
    lru_peer peer;
    for (uint32_t n = 1; n <= clusters; n++) peer.map[n] = peer.order.insert(peer.order.end(), n);
    t0 = bench_clock::now();
    for (uint64_t i = 0; i < pairs; i++) {
      peer.check_out(picks[i % picks.size()]);
      peer.check_in(picks[i % picks.size()]);
    }
    const double peer_ns = bench_secs_since(t0) * 1e9 / pairs;
    printf("check-out+in       %10.1f ns/pair (cached header, 1 thread)\n", cache_ns);
    printf("map+list LRU       %10.1f ns/pair  cache/LRU %.1f (hits %" PRIu64 ")\n", peer_ns,
           peer_ns > 0 ? cache_ns / peer_ns : 0.0, peer.hits);
  }

  bp_statistics_t *statistics = nullptr;
  bp_statistics_create(&statistics);
  // Journal commits.
  const double commits = journal_commits(dir, s, statistics, 3);
  printf("journal commits    %10.0f /s\n", commits);
  printf("fdatasync 4 KiB    %10.0f /s\n", bench_fdatasyncs_per_second(dir + "/sync.dat", 3));
  printf("sqlite FULL        %10.0f commits/s\n", sqlite_commits(dir, 3));

  std::filesystem::remove_all(dir);
  bp_statistics_destroy(statistics);
  bp_states_destroy(states);
  bp_settings_destroy(s);
  return 0;
}
