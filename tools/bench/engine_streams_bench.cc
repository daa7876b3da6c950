// engine-streams: the engine's store and retrieve streams through the seam,
// in one run on one file of mixed bytes (a tar of files under /usr, then
// random bytes) written under DIR:
//   - restore: the stored BLOB read back through the engine's retrieve
//     stream with a cold page cache (sync, then "3" into
//     /proc/sys/vm/drop_caches; without root the figures are named warm),
//     beside `cat` of the original file from the same file system, cold
//     too (before and after the stores' restores; the faster one is the
//     yardstick), beside the same file read with O_DIRECT (`dd
//     iflag=direct bs=4M`: in a virtual machine the host's cache may serve
//     a cat after the guest's caches are dropped; the direct read reaches
//     the disk), and beside the simple store (tools/store) restoring the
//     same BLOB; each store is closed and opened again first, so no cache
//     of its own holds the bytes. A warm engine restore follows, to tell
//     the disk's part from the CPU's;
//   - store: the same bytes written to the engine's store stream, beside
//     the parse-and-hash pipeline alone (the store's partitioner and hash
//     function over the whole buffer) and the simple store's stream.
// Every restored byte is compared with the original as it comes.
// Goal printed beside: cold restore at 0.5 or more of `cat`.
// Usage: engine-streams [TAR_MIB [RANDOM_MIB [DIR [PIECE_KIB]]]]  (256 MiB of
// tar and 64 MiB of random bytes, written and read in pieces of 1 MiB,
// under a fresh directory in /tmp by default; DIR "" for that). It prints;
// it never fails on a figure.
// engine-streams pipeline FILE...: the pipeline alone over each file, one
// line each ("pipeline MB/s BLOCKLETS FILE"), for scripts that print it
// beside their own figures on the same bytes (tools/bench/dedup-bench).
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
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/blocklets.h"
#include "tools/bench/bench_start.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"

namespace {

void check(error_stack_t *e, const char *what) {
  if (e == nullptr) return;
  fprintf(stderr, "engine-streams: %s: %s\n", what, es_text(e, ES_LAYOUT_LINE));
  exit(1);
}

// Dirty pages written, then the page cache dropped; false without the
// right to (not root).
bool drop_caches() {
  sync();
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0) return false;
  const bool done = write(fd, "3\n", 2) == 2;
  close(fd);
  return done;
}

// The original: tar_bytes of a tar of files under /usr (in name order),
// then random_bytes from a fixed seed; its bytes as written.
std::vector<uint8_t> make_original(const std::string &path, uint64_t tar_bytes, uint64_t random_bytes) {
  bench_command_output("tar --format=gnu --sort=name -C /usr -cf - share lib include bin 2>/dev/null | head -c " +
                       std::to_string(tar_bytes) + " > '" + path + "'");
  std::vector<uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return bytes;
  struct stat st {};
  fstat(fd, &st);
  bytes.resize(static_cast<size_t>(st.st_size) + random_bytes);
  size_t at = 0;
  while (at < static_cast<size_t>(st.st_size)) {
    const ssize_t k = read(fd, bytes.data() + at, static_cast<size_t>(st.st_size) - at);
    if (k <= 0) break;
    at += static_cast<size_t>(k);
  }
  bytes.resize(at + random_bytes);
  std::mt19937_64 r(65);
  for (size_t i = at; i < bytes.size(); i += 8) {
    const uint64_t x = r();
    memcpy(&bytes[i], &x, std::min<size_t>(8, bytes.size() - i));
  }
  if (pwrite(fd, bytes.data() + at, random_bytes, static_cast<off_t>(at)) != static_cast<ssize_t>(random_bytes))
    bytes.clear();
  fsync(fd);
  close(fd);
  return bytes;
}

uint32_t tag_width_of(const bp_local_store_ops_t *ops, void *store) {
  bp_settings_t *s = bp_settings_create();
  ops->get_settings(store, s);
  const uint32_t w = static_cast<uint32_t>(bp_settings_get_tag_width(s));
  bp_settings_destroy(s);
  return w;
}

struct stored {
  std::vector<uint8_t> tag;
  double writes = 0;  // seconds in the stream's writes
  double total = 0;   // with its finish and the session's end (its commit)
};

// The bytes through one store stream in pieces, in a session of their own.
stored store_stream(const bp_local_store_ops_t *ops, void *store, const std::vector<uint8_t> &bytes, size_t piece) {
  stored out;
  out.tag.resize(tag_width_of(ops, store));
  const auto t0 = bench_clock::now();
  void *session = nullptr, *stream = nullptr;
  check(ops->session_start(store, &session), "session start");
  bp_stream_filter_options_t filter;
  bp_stream_filter_options_init(&filter);
  bp_store_options_t options;
  bp_store_options_init(&options);
  check(ops->streams->store_create(session, &filter, &options, &stream), "store create");
  for (size_t at = 0; at < bytes.size(); at += piece)
    check(ops->streams->store_write(stream, bytes.data() + at, std::min(piece, bytes.size() - at)), "store write");
  out.writes = bench_secs_since(t0);
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  check(ops->streams->store_finish(stream, out.tag.data(), &stats), "store finish");
  ops->streams->store_destroy(stream);
  check(ops->session_finish(store, session), "session finish");
  out.total = bench_secs_since(t0);
  return out;
}

struct restored {
  double seconds = 0;
  bool equal = false;
};

// The BLOB read back in pieces, each compared with the original as it
// comes; open to destroy is timed.
restored restore(const bp_local_store_ops_t *ops, void *store, const std::vector<uint8_t> &tag,
                 const std::vector<uint8_t> &original, size_t piece) {
  restored out;
  std::vector<uint8_t> buffer(piece);
  void *session = nullptr, *stream = nullptr;
  check(ops->session_start(store, &session), "session start");
  const auto t0 = bench_clock::now();
  uint64_t length = 0;
  check(ops->streams->retrieve_open(session, tag.data(), static_cast<uint32_t>(tag.size()), &stream, &length),
        "retrieve open");
  bool equal = length == original.size();
  for (uint64_t at = 0; equal && at < length;) {
    uint64_t count = 0;
    check(ops->streams->retrieve_read_at(stream, at, buffer.data(), std::min<uint64_t>(piece, length - at), &count),
          "retrieve read");
    equal = count > 0 && memcmp(buffer.data(), original.data() + at, count) == 0;
    at += count;
  }
  ops->streams->retrieve_destroy(stream);
  out.seconds = bench_secs_since(t0);
  check(ops->session_finish(store, session), "session finish");
  out.equal = equal;
  return out;
}

void *open_store(const bp_local_store_ops_t *ops, const std::string &dir) {
  void *store = nullptr;
  check(ops->open(nullptr, dir.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store), "open");
  return store;
}

struct store_figures {
  stored in;
  restored cold, warm;
  std::string disk;  // du of the store after the store
};

// Store, close, open again, drop the caches, restore; with `warm` once more.
store_figures run_store(const bp_local_store_ops_t *ops, const std::string &dir, const std::vector<uint8_t> &bytes,
                        size_t piece, bool warm) {
  store_figures f;
  void *store = open_store(ops, dir);
  f.in = store_stream(ops, store, bytes, piece);
  check(ops->close(nullptr, store, true), "close");
  f.disk = bench_command_output("du -sh '" + dir + "' | cut -f1");
  f.disk = f.disk.substr(0, f.disk.find('\n'));
  store = open_store(ops, dir);
  drop_caches();
  f.cold = restore(ops, store, f.in.tag, bytes, piece);
  if (warm) f.warm = restore(ops, store, f.in.tag, bytes, piece);
  check(ops->close(nullptr, store, true), "close");
  return f;
}

// `cat` of the file from a cold page cache; seconds.
double cat_cold(const std::string &path) {
  drop_caches();
  const auto t0 = bench_clock::now();
  bench_command_output("cat '" + path + "' > /dev/null");
  return bench_secs_since(t0);
}

// The file read with O_DIRECT, past every page cache of this system;
// seconds, or 0 where the file system refuses O_DIRECT (tmpfs).
double direct_read(const std::string &path) {
  drop_caches();
  const auto t0 = bench_clock::now();
  const std::string ok =
      bench_command_output("dd if='" + path + "' of=/dev/null iflag=direct bs=4M status=none && echo ok");
  const double seconds = bench_secs_since(t0);
  return ok == "ok\n" ? seconds : 0;
}

// The store's partitioner and hash function over the whole buffer, the
// caller cutting and hashing (as the store stream's parser does); the best
// of three passes, seconds.
double pipeline_alone(const bp_settings_t *settings, const std::vector<uint8_t> &bytes, uint64_t *count) {
  blocklet_parser_t *cutter = bp_settings_create_parser(settings);
  blocklets_object_t *pipe = nullptr;
  check(blocklets_create(nullptr, cutter, bp_settings_get_hash_function(settings), bp_blob_parser_platform_mode(),
                         BP_BLOB_PARSER_HASH_BLOCK_COUNT, 1, &pipe),
        "pipeline");
  double best = 0;
  for (int pass = 0; pass < 3; pass++) {
    const auto t0 = bench_clock::now();
    blocklets_reset(pipe);
    blocklets_parse(pipe, bytes.data(), bytes.size(), nullptr, 0);
    *count = blocklets_parsed_count(pipe);
    // Every blocklet's hash taken, as a store takes it.
    uint8_t hash[SF_MAX_WIDTH];
    for (uint64_t i = 0; i < *count; i++) blocklets_get(pipe, i, hash);
    const double s = bench_secs_since(t0);
    if (best == 0 || s < best) best = s;
  }
  blocklets_destroy(pipe);
  blocklet_parser_free(cutter);
  return best;
}

double mbps(uint64_t bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0; }

// The file's bytes; empty when it cannot be read whole.
std::vector<uint8_t> read_whole(const char *path) {
  std::vector<uint8_t> bytes;
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return bytes;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t k = read(fd, bytes.data() + at, bytes.size() - at);
      if (k <= 0) break;
      at += static_cast<size_t>(k);
    }
    bytes.resize(at == bytes.size() ? at : 0);
  }
  close(fd);
  return bytes;
}

int pipeline_files(int count, char **paths) {
  if (!bench_start_library()) return 1;
  bp_settings_t *settings = bp_settings_create();
  int rc = 0;
  for (int i = 0; i < count; i++) {
    const std::vector<uint8_t> bytes = read_whole(paths[i]);
    if (bytes.empty()) {
      fprintf(stderr, "engine-streams: cannot read %s\n", paths[i]);
      rc = 1;
      continue;
    }
    uint64_t blocklets = 0;
    const double s = pipeline_alone(settings, bytes, &blocklets);
    printf("pipeline %.1f %" PRIu64 " %s\n", mbps(bytes.size(), s), blocklets, paths[i]);
    fflush(stdout);
  }
  bp_settings_destroy(settings);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "pipeline") == 0) return pipeline_files(argc - 2, argv + 2);
  const uint64_t tar_mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
  const uint64_t random_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 64;
  std::string dir = argc > 3 ? argv[3] : "";  // "" : a fresh one
  const size_t piece = static_cast<size_t>(std::max<uint64_t>(1, argc > 4 ? strtoull(argv[4], nullptr, 10) : 1024))
                       << 10;
  const bool fresh = dir.empty();
  dir = bench_scratch_dir(dir, "engine-streams");
  if (dir.empty()) return 1;
  if (!bench_start_library()) return 1;

  const std::string original_path = dir + "original";
  const std::vector<uint8_t> bytes = make_original(original_path, tar_mib << 20, random_mib << 20);
  if (bytes.empty()) {
    fprintf(stderr, "engine-streams: no original under %s\n", dir.c_str());
    return 1;
  }
  const uint64_t n = bytes.size();
  const bool cold = drop_caches();
  printf("engine-streams: %.1f MiB (tar of files under /usr %.1f MiB, random %" PRIu64 " MiB) in pieces of %zu KiB,"
         " under %s; page cache %s\n",
         n / 1048576.0, (n - (random_mib << 20)) / 1048576.0, random_mib, piece >> 10, dir.c_str(),
         cold ? "dropped before each cold pass (cold)" : "NOT dropped (not root): every figure is WARM");

  bp_settings_t *settings = bp_settings_create();
  const std::string engine = dir + "engine/", simple = dir + "simple/";
  const double cat_before = cat_cold(original_path);
  check(bp_engine_create(engine.c_str(), settings, nullptr), "engine create");
  const store_figures e = run_store(bp_engine_store_ops(), engine, bytes, piece, true);
  bench_command_output("rm -rf '" + engine + "'");  // the disk is shared
  check(vd_store_init(simple.c_str(), nullptr), "simple init");
  const store_figures s = run_store(&vd_store_ops, simple, bytes, piece, false);
  bench_command_output("rm -rf '" + simple + "'");
  const double cat_after = cat_cold(original_path);
  const double direct = direct_read(original_path);
  uint64_t blocklets = 0;
  const double pipeline = pipeline_alone(settings, bytes, &blocklets);

  const double cat_mbps = std::max(mbps(n, cat_before), mbps(n, cat_after));
  const char *how = cold ? "cold" : "WARM";
  printf("\nrestore (%s), retrieve stream open to destroy, read_at in %zu KiB pieces:\n", how, piece >> 10);
  printf("  engine        %8.1f MB/s%s\n", mbps(n, e.cold.seconds), e.cold.equal ? "" : "  (BYTES DIFFER)");
  printf("  engine, warm  %8.1f MB/s (page cache as the cold pass left it)%s\n", mbps(n, e.warm.seconds),
         e.warm.equal ? "" : "  (BYTES DIFFER)");
  printf("  simple store  %8.1f MB/s%s\n", mbps(n, s.cold.seconds), s.cold.equal ? "" : "  (BYTES DIFFER)");
  printf("  cat           %8.1f MB/s (before the stores %.1f, after %.1f)\n", cat_mbps, mbps(n, cat_before),
         mbps(n, cat_after));
  if (direct > 0)
    printf("  direct read   %8.1f MB/s (dd iflag=direct bs=4M: the engine's cold restore at %.2f of it)\n",
           mbps(n, direct), mbps(n, e.cold.seconds) / mbps(n, direct));
  else
    printf("  direct read   (the file system refused O_DIRECT)\n");
  printf("  goal: %s restore >= 0.5 of cat: %.2f of it, %s\n", how, mbps(n, e.cold.seconds) / cat_mbps,
         mbps(n, e.cold.seconds) >= 0.5 * cat_mbps ? "met" : "MISSED");
  printf("\nstore stream, writes in %zu KiB pieces (store: writes, finish and the session's commit):\n", piece >> 10);
  printf("  engine        %8.1f MB/s (writes alone %.1f MB/s); on disk %s\n", mbps(n, e.in.total),
         mbps(n, e.in.writes), e.disk.c_str());
  printf("  simple store  %8.1f MB/s (writes alone %.1f MB/s); on disk %s\n", mbps(n, s.in.total),
         mbps(n, s.in.writes), s.disk.c_str());
  printf("  parse-and-hash pipeline alone %8.1f MB/s (%" PRIu64 " blocklets, mean %.0f bytes; partitioner %" PRId64
         ", hash function %u, one thread)\n",
         mbps(n, pipeline), blocklets, blocklets ? static_cast<double>(n) / blocklets : 0.0,
         bp_settings_get(settings, BP_SETTING_BLOCKLET_PARSER), bp_settings_get_hash_function(settings));
  printf("  engine store stream at %.2f of the pipeline\n", mbps(n, e.in.total) / mbps(n, pipeline));

  bp_settings_destroy(settings);
  unlink(original_path.c_str());
  if (fresh) rmdir(dir.c_str());
  return 0;
}
