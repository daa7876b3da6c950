// engine-maint: the local engine's maintenance rates beside their bounds, in
// one run, on an engine store of a tar of /usr/include (64 MiB by default)
// cut into 64 KiB segments: BLOB A holds them all, BLOB B every other one,
// so that deleting A (reclaim deferred) leaves clusters of live and dead
// blocklets side by side.
//   - compaction: bytes reclaimed per second, and the live bytes it kept,
//     beside `cp` of the live body files (and `cp` with an fdatasync of
//     each copied file);
//   - the reference recount over every cluster: time per 10^6 blocklets;
//   - verify: every cluster read back and each blocklet's hash checked, by
//     the cluster cache's verification on one thread, then by the verify
//     driver (clusters alone, mask 1, over its "verify_cluster" threads;
//     and depth 71, which adds the BLOB index and BLOB data), MB/s of body
//     bytes beside `md5sum` of the body files and `openssl speed md5`.
// Usage: engine-maint [DIR [MIB]] (DIR: a scratch folder, made and emptied;
// default a fresh one under /tmp, removed after). It prints; it never
// fails on a figure. ENGINE_MAINT_ONLY=verify runs only the verify (the
// store still made), for profiling; ENGINE_MAINT_COMPRESSION=on or off
// runs only that half; ENGINE_MAINT_ROUNDS=N verifies N rounds (5).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "tools/bench/bench_start.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/local/bp_store_stream.h"
#include "vuridodid/lib/engine/maint/bp_verify.h"
#include "vuridodid/lib/engine/maint/bp_verify_references.h"
#include "vuridodid/lib/engine/ops/bp_delete.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace fs = std::filesystem;

namespace {

void check(error_stack_t *e, const char *what) {
  if (e == nullptr) return;
  std::fprintf(stderr, "%s: %s\n", what, es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  std::exit(1);
}

std::string usr_tar(uint64_t bytes) {
  std::string out(bytes, '\0');
  FILE *p = popen("tar -cf - --sort=name -C /usr include 2>/dev/null", "r");
  size_t have = 0, n;
  if (p != nullptr) {
    while (have < bytes && (n = fread(&out[have], 1, bytes - have, p)) > 0) have += n;
    pclose(p);
  }
  out.resize(have);
  return out;
}

std::vector<uint8_t> store(bp_vuridodid_t *v, const std::string &bytes) {
  bp_transaction_t *t = nullptr;
  check(bp_transaction_create(v, nullptr, &t), "transaction");
  bp_store_options_t o;
  bp_store_options_init(&o);
  o.reference_count = 1;
  bp_store_stream_t *s = nullptr;
  check(bp_store_stream_create(t, nullptr, 1, nullptr, 0, &o, &s), "store");
  for (size_t at = 0; at < bytes.size(); at += 1 << 20)
    check(bp_store_stream_write(s, nullptr, bytes.data() + at, std::min<size_t>(1 << 20, bytes.size() - at)), "write");
  std::vector<uint8_t> tag(bp_blob_tree_tag_width(v->blob_tree));
  check(bp_store_stream_finish(s, nullptr, tag.data()), "finish");
  bp_store_stream_destroy(s, nullptr);
  check(bp_transaction_destroy(t, nullptr), "commit");
  return tag;
}

void delete_deferred(bp_vuridodid_t *v, const std::vector<uint8_t> &tag) {
  bp_transaction_t *t = nullptr;
  check(bp_transaction_create(v, nullptr, &t), "transaction");
  bp_delete_request_t r{};
  bp_blob_tag_init(&r.tag, tag.data(), tag.size());
  r.defer_reclaim = 1;
  r.wait = 1;
  check(bp_delete_blob_all(t, nullptr, &r, nullptr), "delete");
  check(bp_transaction_destroy(t, nullptr), "commit");
}

uint64_t body_bytes(const std::string &root) {
  uint64_t n = 0;
  for (const auto &f : fs::recursive_directory_iterator(root + "clusters/cluster_bodies"))
    if (f.is_regular_file()) n += f.file_size();
  return n;
}

double seconds_of(const std::string &command) {
  auto t0 = bench_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return bench_secs_since(t0);
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

bp_vuridodid_t *open_store(const std::string &root) {
  bp_vuridodid_t *v = nullptr;
  check(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v), "open");
  return v;
}

// One store of the two BLOBs (compression -1: the default), then the
// compaction, the recount and the verify, each printed beside its bound.
void run(const std::string &root, const std::string &dir, const std::string &a, const std::string &b,
         int64_t compression) {
  const char *only = std::getenv("ENGINE_MAINT_ONLY");
  const bool only_verify = only != nullptr && std::string(only) == "verify";
  bp_settings_t *settings = bp_settings_create();
  if (compression >= 0) bp_settings_set(settings, BP_SETTING_COMPRESSION_FUNCTION, compression);
  std::printf("\n%s:\n", compression >= 0 ? "compression off" : "default settings (compression on)");
  check(bp_engine_create(root.c_str(), settings, nullptr), "create");
  bp_settings_destroy(settings);
  bp_vuridodid_t *v = open_store(root);
  const std::vector<uint8_t> tag_a = store(v, a);
  store(v, b);
  const int64_t data_before = bp_statistics_get(v->statistics, BP_STAT_DATA_BYTES);
  delete_deferred(v, tag_a);
  check(bp_vuridodid_close(v, true, nullptr), "close");

  // Compaction.
  v = open_store(root);
  uint64_t reclaimed = 0;
  auto t0 = bench_clock::now();
  check(bp_engine_store_ops()->admin->compact(v, &reclaimed), "compact");
  const double compact_s = bench_secs_since(t0);
  const int64_t data_after = bp_statistics_get(v->statistics, BP_STAT_DATA_BYTES);
  check(bp_vuridodid_close(v, true, nullptr), "close");
  const uint64_t live = body_bytes(root);
  const std::string bodies = root + "clusters/cluster_bodies";
  if (!only_verify) {
  const double cp_s = seconds_of("cp -r '" + bodies + "' '" + dir + "cp1'");
  double cp_sync_s = seconds_of("cp -r '" + bodies + "' '" + dir + "cp2'");
  cp_sync_s += bench_fdatasync_tree(dir + "cp2");
  fs::remove_all(dir + "cp1");
  fs::remove_all(dir + "cp2");
  std::printf("compaction: reclaimed %.1f MB (data %.1f -> %.1f MB) in %.3f s: %.1f MB/s reclaimed; "
              "%.1f MB of live bodies kept: %.1f MB/s\n",
              mb(reclaimed), mb(static_cast<uint64_t>(data_before)), mb(static_cast<uint64_t>(data_after)), compact_s,
              mb(reclaimed) / compact_s, mb(live), mb(live) / compact_s);
  std::printf("  bound: cp of the live body files %.1f MB/s, cp and fdatasync %.1f MB/s\n", mb(live) / cp_s,
              mb(live) / cp_sync_s);

  // The reference recount.
  v = open_store(root);
  const int64_t blocklets = bp_statistics_get(v->statistics, BP_STAT_DATA_BLOCKLETS);
  bp_transaction_t *t = nullptr;
  check(bp_transaction_create(v, nullptr, &t), "transaction");
  t0 = bench_clock::now();
  check(bp_verify_references_run(v, nullptr, bp_transaction_get_cluster_view(t), false, nullptr, nullptr),
        "recount");
  const double recount_s = bench_secs_since(t0);
  check(bp_transaction_destroy(t, nullptr), "commit");
  check(bp_vuridodid_close(v, true, nullptr), "close");
  std::printf("recount: %lld blocklets in %.3f s: %.2f s per 10^6 blocklets\n", static_cast<long long>(blocklets),
              recount_s, recount_s / static_cast<double>(std::max<int64_t>(1, blocklets)) * 1e6);
  }

  // Verify: every cluster read from disk and each blocklet checked. Each
  // way, and md5sum, runs kRounds times in turn (a store opened afresh
  // each time, so no cluster is verified yet); the median is printed.
  const char *rounds_text = std::getenv("ENGINE_MAINT_ROUNDS");
  const int kRounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 5;
  const uint32_t masks[] = {BP_VERIFY_CLUSTERS, BP_VERIFY_DEPTH_DATA};
  std::vector<double> cache_s, md5sum_s, driver_s[2];
  uint64_t corrupt_count = 0;
  int32_t status[2] = {-1, -1};
  int64_t threads = 0;
  for (int round = 0; round < kRounds; ++round) {
    v = open_store(root);
    bp_cluster_cache_t *cache = v->cluster_cache;
    const uint32_t highest = bp_cluster_cache_get_highest_cluster(cache, nullptr);
    bp_cluster_context_t *context = bp_cluster_context_create(v->settings, v->states);
    t0 = bench_clock::now();
    for (uint32_t n = 1; n <= highest; ++n) {
      bp_cluster_t *c = nullptr;
      check(bp_cluster_cache_check_out(cache, nullptr, n, BP_CLUSTER_CACHE_BODY, &c), "check out");
      if (c == nullptr) continue;
      bool corrupt = false;
      check(bp_cluster_cache_verify_cluster(cache, nullptr, context, c, true, &corrupt), "verify");
      corrupt_count += corrupt ? 1 : 0;
      check(bp_cluster_cache_check_in(cache, nullptr, c), "check in");
    }
    cache_s.push_back(bench_secs_since(t0));
    bp_cluster_context_destroy(context);
    check(bp_vuridodid_close(v, true, nullptr), "close");
    md5sum_s.push_back(seconds_of("find '" + bodies + "' -type f -print0 | xargs -0 cat | md5sum > /dev/null"));
    for (int k = 0; k < 2; ++k) {
      v = open_store(root);
      bp_transaction_t *vt = nullptr;
      check(bp_transaction_create(v, nullptr, &vt), "transaction");
      t0 = bench_clock::now();
      check(bp_verify_run(vt, nullptr, masks[k], false, nullptr, &status[k]), "verify run");
      driver_s[k].push_back(bench_secs_since(t0));
      check(bp_transaction_destroy(vt, nullptr), "commit");
      threads = bp_vuridodid_get_setting(v, BP_SETTING_VERIFY_THREAD_COUNT);
      check(bp_vuridodid_close(v, true, nullptr), "close");
    }
  }
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  const double md5 = median(md5sum_s);
  const double data = mb(static_cast<uint64_t>(data_after));
  auto line = [&](const char *what, double s, const char *tail) {
    std::printf("verify, %s: %.3f s: %.1f MB/s of bodies, %.1f MB/s of data; %.2f of md5sum%s\n", what, s,
                mb(live) / s, data / s, md5 / s, tail);
  };
  std::printf("verify: %.1f MB of bodies (%.1f MB of data), median of %d rounds:\n", mb(live), data, kRounds);
  char tail[64];
  std::snprintf(tail, sizeof tail, " (%llu corrupt)", static_cast<unsigned long long>(corrupt_count));
  line("cluster cache, one thread", median(cache_s), tail);
  for (int k = 0; k < 2; ++k) {
    char what[96];
    std::snprintf(what, sizeof what, "driver mask %u (%s, %lld threads)", masks[k],
                  k == 0 ? "clusters" : "depth 71: and BLOB index and data", static_cast<long long>(threads));
    std::snprintf(tail, sizeof tail, " (status %d)", status[k]);
    line(what, median(driver_s[k]), tail);
  }
  std::printf("  bound: md5sum of the body files %.1f MB/s; goal: 0.5 of it, %.1f MB/s\n", mb(live) / md5,
              0.5 * mb(live) / md5);
}

}  // namespace

int main(int argc, char **argv) {
  if (!bench_start_library()) return 1;
  const bool own = argc < 2;
  std::string dir = own ? "/tmp/engine-maint-" + std::to_string(getpid()) : argv[1];
  if (dir.back() != '/') dir += '/';
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  fs::remove_all(dir);
  const std::string root = dir + "store/";
  const std::string tar = usr_tar(mib << 20);
  if (tar.size() < (1u << 20)) {
    std::fprintf(stderr, "no tar of /usr/include\n");
    return 1;
  }
  std::string a, b;
  for (size_t at = 0, k = 0; at < tar.size(); at += 65536, ++k) {
    const std::string segment = tar.substr(at, 65536);
    a += segment;
    if (k % 2 == 0) b += segment;
  }
  const std::string speed = bench_command_output("openssl speed -seconds 1 -bytes 65536 md5 2>/dev/null | tail -1");
  std::printf("engine-maint: %.1f MB of /usr/include in 64 KiB segments: BLOB A all of them, B every other; "
              "A deleted with reclaim deferred\n",
              mb(tar.size()));
  std::printf("openssl speed md5 (64 KiB blocks): %s", speed.empty() ? "not available\n" : speed.c_str());
  const char *half = std::getenv("ENGINE_MAINT_COMPRESSION");
  for (const int64_t compression : {int64_t{-1}, int64_t{0}}) {
    if (half != nullptr && std::string(half) == (compression < 0 ? "off" : "on")) continue;
    fs::remove_all(root);
    run(root, dir, a, b, compression);
  }
  if (own) fs::remove_all(dir);
  return 0;
}
