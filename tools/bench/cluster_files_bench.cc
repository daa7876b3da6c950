// cluster-files: cluster body files through the body tree beside fio on the
// same file system. Whole 8 MiB body writes (each synced, as the tree
// writes them) and reads, with and without direct I/O, beside
// `fio --bs=8M --direct=1` (plain and with an fdatasync per write); and
// body creates per second (a new small body each, directories made in
// number order) beside `fio --nrfiles`. Figures only; a missing fio prints
// "-". Goal: body writes within 0.8 of fio's synced rate.
//
//   cluster-files [DIRECTORY [BODIES]]   default /var/tmp, 32 bodies of 8 MiB

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "tools/bench/bench_start.h"
#include "tools/bench/bench_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"

namespace fs = std::filesystem;

namespace {

// 8u << 20 is 8,388,608 bytes, the same unit as fio's --bs=8M, so the two columns compare writes
// of equal size; the literal 8 MiB in the printed heading has to follow it.
const uint64_t kBody = 8u << 20;
const uint32_t kCreates = 2000;
const uint64_t kSmall = 4096;

// Ends the process with status 1 on an error. exit does not unwind the stack, so no tree_run
// destructor runs and the benchmark directory stays behind.
void check(error_stack_t *es, const char *what) {
  if (es == nullptr) return;
  fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
  exit(1);
}

// A number after "key": in fio's JSON output, from the first "section".
double json_number(const std::string &json, const char *section, const char *key) {
  // The pattern includes the opening brace, so it matches the start of an object named "write" and
  // not a value such as "rw" : "write".
  size_t at = json.find(std::string("\"") + section + "\" : {");
  if (at == std::string::npos) return -1;
  // The search is not bounded by the section's closing brace: the first such key after the section
  // opens is taken, even from a later object.
  at = json.find(std::string("\"") + key + "\"", at);
  if (at == std::string::npos) return -1;
  at = json.find(':', at);
  // atof skips the space after the colon and stops at the comma, so " 512000000," gives 512000000.
  return at == std::string::npos ? -1 : atof(json.c_str() + at + 1);
}

// Failure has no error channel here: the result is an empty string, in which json_number finds no
// section and so returns -1.
std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // A nonzero wait status discards what was read, so a partial report is never parsed.
  if (pclose(p) != 0) out.clear();
  return out;
}

// The shell itself reports a nonzero status when it cannot find the command, so absence and
// failure look the same.
bool have_fio() { return system("fio --version >/dev/null 2>&1") == 0; }

// fio's bandwidth in MB/s for one sequential job over size bytes.
double fio_rate(const std::string &dir, const char *rw, bool direct, bool sync, uint64_t size) {
  const std::string file = dir + "/fio-cluster-files";
  std::string cmd = "fio --output-format=json --name=body --filename=" + file + " --rw=" + rw +
                    " --bs=8M --size=" + std::to_string(size) + " --direct=" + (direct ? "1" : "0") +
                    " --ioengine=psync" + (sync ? " --fdatasync=1" : "");
  const std::string out = run(cmd);
  // Each run starts without a file left by the one before; remove does not throw when fio never
  // made the file.
  fs::remove(file);
  // fio reports a read and a write section for a job, so the section must match the direction that
  // ran.
  const double bw = json_number(out, strcmp(rw, "write") == 0 ? "write" : "read", "bw_bytes");
  return bw < 0 ? -1 : bw / 1e6;
}

// fio creating files files of kSmall bytes: files per second.
double fio_creates(const std::string &dir, uint32_t files) {
  const std::string sub = dir + "/fio-creates";
  fs::create_directories(sub);
  const std::string out = run("fio --output-format=json --name=create --directory=" + sub +
                              " --nrfiles=" + std::to_string(files) + " --filesize=" + std::to_string(kSmall) +
                              " --bs=" + std::to_string(kSmall) + " --rw=write --ioengine=psync --fsync_on_close=1" +
                              " --openfiles=1 --file_service_type=sequential");
  fs::remove_all(sub);
  // job_runtime is found because the search runs on past the start of the named section. It is in
  // milliseconds: 2000 files in 500 ms come to 4000 per second.
  const double ms = json_number(out, "job options", "job_runtime");
  // The test covers both the -1 of a missing figure and a zero runtime, which would divide by
  // zero.
  return ms <= 0 ? -1 : files / (ms / 1000.0);
}

// A negative peer means no figure and prints "-" without a ratio; otherwise 400 against a peer of
// 500 shows (0.80).
void print_row(const char *what, double ours, double peer, const char *peer_name) {
  if (peer < 0) printf("%-34s %10.1f   %-30s %10s\n", what, ours, peer_name, "-");
  else printf("%-34s %10.1f   %-30s %10.1f   (%.2f)\n", what, ours, peer_name, peer, ours / peer);
}

// Ties one open tree to a scope. Its settings and statistics are made before the open and
// destroyed only after the close, since the tree was opened with both.
struct tree_run {
  tree_run(const std::string &dir, bool direct) {
    // Clears the subdirectory of an earlier tree_run on the same directory; this must come before
    // the open.
    fs::remove_all(dir + "/cluster_bodies");
    settings = bp_settings_create();
    bp_settings_set(settings, BP_SETTING_DIRECT_IO, direct ? 1 : 0);
    bp_statistics_create(&statistics);
    check(bp_cluster_body_tree_open(&tree, nullptr, statistics, dir.c_str(), settings), "open");
  }
  ~tree_run() {
    check(bp_cluster_body_tree_close(tree, nullptr, true), "close");
    bp_statistics_destroy(statistics);
    bp_settings_destroy(settings);
  }
  bp_settings_t *settings = nullptr;
  bp_statistics_t *statistics = nullptr;
  bp_cluster_body_tree_t *tree = nullptr;
};

// Prepares the number before writing to it. The delta passed in is the body's full length, as the
// callers write each number once in a newly opened tree.
void write_body(bp_cluster_body_tree_t *tree, uint32_t n, const bp_cluster_body_t *body) {
  check(bp_cluster_body_tree_prepare(tree, nullptr, n), "prepare");
  int64_t delta = static_cast<int64_t>(bp_cluster_body_get_length(body));
  check(bp_cluster_body_tree_write(tree, nullptr, n, body, false, &delta), "write");
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const uint32_t bodies = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 32;
  const std::string dir = base + "/cluster-files-bench";
  fs::create_directories(dir);
  if (!bench_start_library()) return 1;
  printf("cluster-files on %s (%s), %u bodies of 8 MiB\n\n", dir.c_str(), bench_fs_name(dir).c_str(), bodies);
  const bool fio = have_fio();
  if (!fio) printf("(fio not found: its column shows -)\n");

  bp_cluster_body_t *big = nullptr;
  check(bp_cluster_body_create_sized(nullptr, "bench", kBody, &big), "body");
  // Filling the buffer also touches all its pages before the first timing starts.
  memset(bp_cluster_body_get_buffer(big), 0x5A, kBody);
  const uint64_t total = kBody * bodies;
  // The fio figures are measured once, before the tree's passes, and serve both of them, so the
  // buffered rows are also set against direct fio. With 32 bodies each job moves 268,435,456
  // bytes.
  const double fio_direct = fio ? fio_rate(dir, "write", true, false, total) : -1;
  const double fio_direct_sync = fio ? fio_rate(dir, "write", true, true, total) : -1;
  const double fio_read = fio ? fio_rate(dir, "read", true, false, total) : -1;
  printf("%-34s %10s   %-30s %10s\n", "body tree", "MB/s", "peer", "MB/s");
  for (bool direct : {true, false}) {
    // The tree lives for one pass: it is closed at the end of the loop body, before the next pass
    // clears the directory and reopens it in the other mode.
    tree_run t(dir, direct);
    const auto start = bench_clock::now();
    for (uint32_t n = 1; n <= bodies; n++) write_body(t.tree, n, big);
    const double write_rate = total / bench_secs_since(start) / 1e6;
    const auto read_start = bench_clock::now();
    // Reads go through the tree that has just written the bodies, with no cache dropped between,
    // hence the "(cached)" label. Each read gets a fresh body, whose creation and destruction are
    // part of the time.
    for (uint32_t n = 1; n <= bodies; n++) {
      bp_cluster_body_t *b = bp_cluster_body_create();
      check(bp_cluster_body_tree_read(t.tree, nullptr, n, b), "read");
      bp_cluster_body_destroy(b);
    }
    const double read_rate = total / bench_secs_since(read_start) / 1e6;
    // Asked after the transfers, so the label tells whether direct I/O was really in use and not
    // merely requested.
    const bool took = bp_cluster_body_tree_direct(t.tree);
    char what[64];
    snprintf(what, sizeof what, "writes, %s", direct ? (took ? "direct" : "direct refused") : "buffered");
    print_row(what, write_rate, fio_direct_sync, "fio write direct+fdatasync");
    // The direct pass gets a second line, with an empty label, that sets the same write rate
    // against fio without the fdatasync.
    if (direct) print_row("", write_rate, fio_direct, "fio write direct");
    snprintf(what, sizeof what, "reads, %s", direct ? (took ? "direct" : "direct refused") : "buffered (cached)");
    print_row(what, read_rate, fio_read, "fio read direct");
  }
  bp_cluster_body_destroy(big);

  bp_cluster_body_t *small = nullptr;
  check(bp_cluster_body_create_sized(nullptr, "bench", kSmall, &small), "body");
  memset(bp_cluster_body_get_buffer(small), 0xA5, kSmall);
  double creates = 0;
  {
    tree_run t(dir, true);
    const auto start = bench_clock::now();
    for (uint32_t n = 1; n <= kCreates; n++) write_body(t.tree, n, small);
    // Inside the timing, so the rate counts creates up to the end of the pending syncs. The tree's
    // close falls after the rate is taken.
    check(bp_cluster_body_tree_sync_pending(t.tree, nullptr), "sync");
    creates = kCreates / bench_secs_since(start);
  }
  bp_cluster_body_destroy(small);
  printf("\n%-34s %10s   %-30s %10s\n", "body creates (4 KiB)", "per s", "peer", "per s");
  // fio runs here only after the tree has been closed, so the two never compete for the disk.
  print_row("new bodies, synced", creates, fio ? fio_creates(dir, kCreates) : -1, "fio --nrfiles, fsync on close");
  fs::remove_all(dir);
  return 0;
}
