// engine-maint: the local engine's maintenance rates beside their bounds, in
// one run, on an engine store of a tar of /usr/include (64 MiB by default)
// cut into 64 KiB segments: BLOB A holds them all, BLOB B every other one,
// so that deleting A (reclaim deferred) leaves clusters of live and dead
// blocklets side by side.
//   - compaction: bytes reclaimed per second, and the live bytes it kept,
//     beside `cp` of the live body files (and `cp` with `sync`);
//   - the reference recount over every cluster: time per 10^6 blocklets;
//   - verify: every cluster read back and each blocklet's hash checked
//     (the cluster cache's verification; the verify driver is another
//     branch's), MB/s of body bytes beside `md5sum` of the body files and
//     `openssl speed md5`.
// Usage: engine-maint [DIR [MIB]] (DIR: a scratch folder, made and emptied;
// default a fresh one under /tmp, removed after). It prints; it never
// fails on a figure.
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
#include "vuridodid/lib/engine/cluster/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_context.h"
#include "vuridodid/lib/engine/local/bp_store_stream.h"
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
  const double cp_s = seconds_of("cp -r '" + bodies + "' '" + dir + "cp1'");
  const double cp_sync_s = seconds_of("cp -r '" + bodies + "' '" + dir + "cp2' && sync");
  fs::remove_all(dir + "cp1");
  fs::remove_all(dir + "cp2");
  std::printf("compaction: reclaimed %.1f MB (data %.1f -> %.1f MB) in %.3f s: %.1f MB/s reclaimed; "
              "%.1f MB of live bodies kept: %.1f MB/s\n",
              mb(reclaimed), mb(static_cast<uint64_t>(data_before)), mb(static_cast<uint64_t>(data_after)), compact_s,
              mb(reclaimed) / compact_s, mb(live), mb(live) / compact_s);
  std::printf("  bound: cp of the live body files %.1f MB/s, cp and sync %.1f MB/s\n", mb(live) / cp_s,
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

  // Verify: every cluster read from disk and each blocklet checked.
  v = open_store(root);
  bp_cluster_cache_t *cache = v->cluster_cache;
  const uint32_t highest = bp_cluster_cache_get_highest_cluster(cache, nullptr);
  bp_cluster_context_t *context = bp_cluster_context_create(v->settings, v->states);
  uint64_t verified = 0, corrupt_count = 0;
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
  const double verify_s = bench_secs_since(t0);
  verified = live;
  bp_cluster_context_destroy(context);
  check(bp_vuridodid_close(v, true, nullptr), "close");
  const double md5sum_s = seconds_of("find '" + bodies + "' -type f -print0 | xargs -0 cat | md5sum > /dev/null");
  std::printf("verify (cluster bodies, every blocklet's hash): %.1f MB of bodies (%.1f MB of data) in %.3f s: "
              "%.1f MB/s of bodies, %.1f MB/s of data (%llu corrupt)\n",
              mb(verified), mb(static_cast<uint64_t>(data_after)), verify_s, mb(verified) / verify_s,
              mb(static_cast<uint64_t>(data_after)) / verify_s, static_cast<unsigned long long>(corrupt_count));
  std::printf("  bound: md5sum of the body files %.1f MB/s; goal: 0.5 of it, %.1f MB/s\n", mb(verified) / md5sum_s,
              0.5 * mb(verified) / md5sum_s);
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
  for (const int64_t compression : {int64_t{-1}, int64_t{0}}) {
    fs::remove_all(root);
    run(root, dir, a, b, compression);
  }
  if (own) fs::remove_all(dir);
  return 0;
}
