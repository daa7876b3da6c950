// header-log: the cluster header log's appends (batches of 1920 headers of
// 32 KiB, synced at the end) as headers/s and MB/s, beside fio's sequential
// 32 KiB writes on the same file system, fdatasync/s of one 32 KiB block,
// and SQLite in WAL mode (synchronous NORMAL) appending the same bytes as
// rows in transactions of 1920; then the open's recovery time (tail scan
// and complete index rebuild) against log size. The goal is appends within
// 0.7 of fio's rate; the figures are printed, never judged. The appends and
// fio alternate for ROUNDS rounds and the medians are printed beside each
// round's figures, since a shared disk moves between runs.
//   header-log [DIR [MIB [ROUNDS]]]   (DIR ".", MIB of headers 512, ROUNDS 3)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "tools/bench/bench_start.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Times bulk appends to the cluster header log and prints them beside other ways of writing about
// the same bytes to one directory, then times reopening the log without its index. The main
// function builds one settings object, one states object and 64 header buffers, which the later
// phases share. Rounds of append_all and fio_rate give paired rates in bytes per second that
// median reduces, after which the sync and SQLite figures are taken once. The states must be set
// back to defaults whenever the directory is emptied, so that a new log doesn't start from an old
// one's state. A failing log call ends the process through need, while a failure to start a peer
// measurement gives a rate of 0.
void need(error_stack_t *e, const char *what) {
  if (e == nullptr) return;
  fprintf(stderr, "header-log: %s: %s\n", what, es_text(e, ES_LAYOUT_LINE));
  exit(1);
}

// Appends n headers of clusters 1 .. n in batches; seconds taken.
double append_all(bp_settings_t *s, bp_states_t *states, const std::string &dir, uint64_t n,
                  std::vector<std::vector<uint8_t>> &buffers) {
  bp_cluster_header_log_t *chl = nullptr;
  need(bp_cluster_header_log_open(nullptr, nullptr, s, states, nullptr, (dir + "/").c_str(), &chl), "open");
  // The clock starts after the open and stops before the close, so only the appends and the final
  // flush are counted.
  const auto t0 = bench_clock::now();
  std::vector<bp_cluster_header_log_entry_t> d;
  for (uint64_t first = 1; first <= n; first += BP_CLUSTER_HEADER_LOG_BATCH_MAX) {
    d.clear();
    // The second condition cuts the last batch short: with n = 16384, eight batches cover clusters
    // 1 to 15360 and the ninth holds the remaining 1024.
    for (uint64_t c = first; c < first + BP_CLUSTER_HEADER_LOG_BATCH_MAX && c <= n; c++)
      d.push_back(bp_cluster_header_log_entry_t{static_cast<uint32_t>(c), 0, buffers[(c - 1) % buffers.size()].data(), 0});
    need(bp_cluster_header_log_append(chl, d.data(), d.size()), "append");
  }
  // The flush stays inside the timed span because fio is run with end_fsync; without it the log
  // would be compared before its data had been synced.
  need(bp_cluster_header_log_flush(chl, true), "flush");
  const double secs = bench_secs_since(t0);
  need(bp_cluster_header_log_close(chl), "close");
  return secs;
}

double fio_rate(const std::string &dir, uint64_t mib) {
  std::string file = dir + "/fio.dat";
  std::string cmd = "fio --name=seq --filename=" + file + " --rw=write --bs=32k --size=" + std::to_string(mib) +
                    "m --ioengine=psync --end_fsync=1 --output-format=json 2>/dev/null";
  const std::string out = bench_command_output(cmd);
  std::remove(file.c_str());
  // fio's JSON also has a bw_bytes in its read section, so the search starts from the write
  // section. If that is absent, as when fio can't run and the output is empty, npos passes through
  // to the check below and the rate is 0.
  size_t w = out.find("\"write\" : {");
  size_t b = w == std::string::npos ? w : out.find("\"bw_bytes\"", w);
  if (b == std::string::npos) return 0;
  return strtod(out.c_str() + out.find(':', b) + 1, nullptr);
}

double fdatasync_rate(const std::string &dir) {
  std::string file = dir + "/sync.dat";
  int fd = open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  if (fd < 0) return 0;
  std::vector<uint8_t> block(32768, 7);
  const int n = 200;
  const auto t0 = bench_clock::now();
  for (int i = 0; i < n; i++) {
    // Each pass overwrites the same block at offset 0, so after the first one the file no longer
    // grows and the syncs carry no size change.
    if (pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) || fdatasync(fd) != 0) break;
  }
  double secs = bench_secs_since(t0);
  close(fd);
  std::remove(file.c_str());
  return n / secs;
}

double sqlite_rate(const std::string &dir, uint64_t n, const std::vector<std::vector<uint8_t>> &buffers) {
  std::string file = dir + "/wal.db";
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE h(c INTEGER, b BLOB);", nullptr,
               nullptr, nullptr);
  sqlite3_stmt *insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO h VALUES(?, ?)", -1, &insert, nullptr);
  const auto t0 = bench_clock::now();
  for (uint64_t first = 1; first <= n; first += BP_CLUSTER_HEADER_LOG_BATCH_MAX) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint64_t c = first; c < first + BP_CLUSTER_HEADER_LOG_BATCH_MAX && c <= n; c++) {
      const std::vector<uint8_t> &b = buffers[(c - 1) % buffers.size()];
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(c));
      // SQLITE_STATIC makes SQLite use the bytes in place, which holds because the buffers outlive
      // every step; a copying bind would add a memcpy per row to the measured time.
      sqlite3_bind_blob(insert, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // In WAL mode with synchronous NORMAL a commit doesn't sync, so the checkpoint is timed too: it
  // syncs the log and moves its pages into the database file.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  const double secs = bench_secs_since(t0);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  for (const char *suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
  return n * 32768.0 / secs;
}

// Takes a copy, so sorting leaves the caller's rounds in order. The vector must not be empty; an
// even count averages the middle two, so 1, 2, 4, 10 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  // A subdirectory of its own is used because the whole tree is deleted several times below.
  const std::string dir = std::string(argc > 1 ? argv[1] : ".") + "/header-log-bench";
  const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 512;
  // At least one round is forced, since median reads an element unconditionally.
  const int rounds = std::max(1, argc > 3 ? atoi(argv[3]) : 3);
  if (!bench_start_library()) return 1;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  bp_settings_t *s = bp_settings_create();
  // Room for every header without moves: the appends alone are measured.
  bp_settings_set(s, BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, static_cast<int64_t>((mib + 256) << 20));
  bp_states_t *states = nullptr;
  need(bp_states_create(&states), "states");
  const uint64_t l = bp_cluster_header_log_entry_size(s, states);
  // Rounds down to whole entries: 512 MiB at 32768 bytes each gives 16384.
  const uint64_t n = (mib << 20) / l;
  std::vector<std::vector<uint8_t>> buffers;
  for (uint32_t c = 1; c <= 64; c++) {
    std::vector<uint8_t> b(l, 0);
    bp_cluster_t *cluster = bp_cluster_init(c, false, s, states);
    // The summary goes in after the first 64 bytes, which stay zero here. append_all cycles
    // through these buffers, so cluster 65 reuses the one built for cluster 1.
    bp_cluster_write_header_summary(cluster, b.data() + 64);
    bp_cluster_destroy(cluster);
    buffers.push_back(b);
  }
  printf("header-log: %" PRIu64 " headers of %" PRIu64 " bytes (%" PRIu64 " MiB) in %s\n", n, l, mib, dir.c_str());
  std::vector<double> rates, fios, ratios;
  for (int round = 1; round <= rounds; round++) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    bp_states_set_defaults(states);
    const double rate = n * l / append_all(s, states, dir, n, buffers);
    const double fio = fio_rate(dir, mib);
    printf("round %d: appends %8.0f headers/s %8.1f MB/s, fio %8.1f MB/s, appends/fio %.2f\n", round, rate / l,
           rate / 1e6, fio / 1e6, fio > 0 ? rate / fio : 0.0);
    rates.push_back(rate);
    fios.push_back(fio);
    // Ratios are kept per round so that each compares neighbouring runs. Appends of 100, 200, 300
    // against fio's 200, 100, 400 give a median ratio of 0.75, whereas the ratio of the medians
    // would be 1.
    ratios.push_back(fio > 0 ? rate / fio : 0.0);
  }
  const double rate = median(rates), fio = median(fios);
  printf("appends            %10.0f headers/s %8.1f MB/s (synced at the end; median of %d)\n", rate / l, rate / 1e6,
         rounds);
  printf("fio seq 32k write  %10.0f blocks/s  %8.1f MB/s  appends/fio %.2f (median of the rounds'; goal 0.70)\n",
         fio / 32768, fio / 1e6, median(ratios));
  // This and the SQLite run write into the directory left by the last round, so they must come
  // before it is next removed.
  printf("fdatasync 32 KiB   %10.0f /s\n", fdatasync_rate(dir));
  const double lite = sqlite_rate(dir, n, buffers);
  printf("sqlite WAL normal  %10.0f rows/s    %8.1f MB/s\n", lite / 32768, lite / 1e6);
  // Recovery: the states lost and the index gone, at two log sizes.
  for (uint64_t part : {n / 4, n}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    bp_states_set_defaults(states);
    append_all(s, states, dir, part, buffers);
    // Done only after append_all has closed the log, so the reopen finds the log's data but
    // neither its index nor its saved states.
    std::filesystem::remove(dir + "/cluster_header_index.dat");
    bp_states_set_defaults(states);
    bp_cluster_header_log_t *chl = nullptr;
    const auto t0 = bench_clock::now();
    need(bp_cluster_header_log_open(nullptr, nullptr, s, states, nullptr, (dir + "/").c_str(), &chl), "reopen");
    const double open_secs = bench_secs_since(t0);
    need(bp_cluster_header_log_close(chl), "close");
    // The product is taken before the shift: 4096 entries of 32768 bytes print as 128 MiB.
    printf("recovery           %10" PRIu64 " entries (%6" PRIu64 " MiB): %.3f s\n", part, part * l >> 20, open_secs);
  }
  std::filesystem::remove_all(dir);
  bp_states_destroy(states);
  bp_settings_destroy(s);
  return 0;
}
