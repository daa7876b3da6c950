// blob-tree: finds/s by tag through the BLOB tree over 1, 4 and 16
// sub-trees (every find consults every sub-tree, header parsed), beside
// one LMDB get on the same 16-byte tags. The BLOBs are spread round-robin
// over the sub-trees and stored with syncs skipped.
//
//   blob-tree [DIRECTORY] [BLOBS]   files in DIRECTORY (default /var/tmp)
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "tools/bench/bench_lmdb.h"
#include "tools/bench/bench_start.h"
#include "tools/bench/bench_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Measures how fast BLOB headers are found by tag as the number of sub-trees grows, with LMDB as
// the yardstick. main draws one set of random tags, passes it to tree_finds for each sub-tree
// count and then to lmdb_gets once, so a single LMDB figure stands beside all three rows. The tree
// runs happen while a replaced syscall table turns fdatasync into a no-op, and the old table is
// back before LMDB starts. An error ends the process in check, so code after a checked call can
// count on success.
void check(error_stack_t *es, const char *what) {
  if (es == nullptr) return;
  fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
  exit(1);
}

using tags_t = std::vector<std::vector<uint8_t>>;

// Builds a tree in dir, stores one BLOB per tag and returns the finds per second of the second
// pass only, since rate is overwritten by each pass.
double tree_finds(const std::string &dir, uint32_t sub_trees, const tags_t &tags, log_t *log) {
  bp_settings_t *settings = bp_settings_create();
  bp_settings_set(settings, BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, 16);
  bp_states_t *states = nullptr;
  check(bp_states_create(&states), "states");
  bp_statistics_t *statistics = nullptr;
  bp_statistics_create(&statistics);
  check(bp_blob_tree_create(dir.c_str(), sub_trees, settings, states, log, statistics), "create");
  bp_blob_tree_t *tree = nullptr;
  check(bp_blob_tree_open(nullptr, true, log, 0, dir.c_str(), settings, statistics, states, 256, &tree), "open");
  check(bp_blob_tree_open_sub_trees(tree), "open sub-trees");
  bp_blob_header_t *probe = bp_blob_header_create(settings);
  const uint64_t width = bp_blob_header_list_hash_width(probe, settings);
  bp_blob_header_destroy(probe);
  // Every BLOB gets this same hash; only the tags tell them apart.
  std::vector<uint8_t> hash(width, 0x3C);
  for (uint64_t i = 0; i < tags.size(); i++) {
    bp_blob_header_t *h = bp_blob_header_create(settings);
    bp_blob_header_set_tag(h, tags[i].data());
    bp_blob_header_set_length(h, 65536);
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(width, false);
    bp_blob_blocklet_list_append_new(l, 0, hash.data(), width, 7, 0, 65536, 65536, 0);
    bp_blob_store_t *r = nullptr;
    // With 4 sub-trees, tag 5 lands in sub-tree 1. The place comes from the position i and not
    // from the tag, so a find cannot work out the sub-tree and asks for
    // BP_BLOB_ITERATOR_EVERY_SUB_TREE.
    check(bp_blob_bplus_tree_store(bp_blob_tree_sub_tree(tree, static_cast<uint32_t>(i % sub_trees)), h, l, log, &r),
          "store");
    bp_blob_store_close(r);
    bp_blob_blocklet_list_destroy(l);
    bp_blob_header_destroy(h);
  }
  check(bp_blob_tree_flush(tree, log), "flush");
  double rate = 0;
  for (int pass = 0; pass < 2; pass++) {  // the first fills the caches
    // The same seed repeats the same draws: with 20000 tags the first pass does 5000 finds, and
    // the second starts with those 5000 and adds 15000 more.
    std::mt19937_64 rng(7);
    const uint64_t n = pass == 0 ? tags.size() / 4 : tags.size();
    auto t0 = bench_clock::now();
    for (uint64_t j = 0; j < n; j++) {
      bp_blob_header_t *h = nullptr;
      check(bp_blob_tree_find_header(tree, tags[rng() % tags.size()].data(), false, BP_BLOB_ITERATOR_EVERY_SUB_TREE,
                                     log, nullptr, &h, nullptr),
            "find");
      if (h == nullptr) {
        fprintf(stderr, "find: tag not found\n");
        exit(1);
      }
      bp_blob_header_destroy(h);
    }
    rate = n / bench_secs_since(t0);
  }
  // Torn down in reverse order of creation: the tree was opened with the statistics, states and
  // settings, so it goes before them.
  bp_blob_tree_destroy(tree);
  bp_statistics_destroy(statistics);
  bp_states_destroy(states);
  bp_settings_destroy(settings);
  return rate;
}

double lmdb_gets(const std::string &path, const tags_t &tags) {
  std::vector<uint8_t> user(BP_BLOB_HEADER_SHORT_SIZE + 8, 0x22);
  unlink(path.c_str());
  // With MDB_NOSUBDIR, LMDB keeps its lock file beside the data file under this suffix, so both
  // are removed for an empty start.
  unlink((path + "-lock").c_str());
  MDB_env *env = nullptr;
  bench_lmdb_check(mdb_env_create(&env), "mdb_env_create");
  // 4 GiB caps the database size; a put that needs more fails with MDB_MAP_FULL and ends the run.
  bench_lmdb_check(mdb_env_set_mapsize(env, 1ull << 32), "mdb_env_set_mapsize");
  bench_lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0600), "mdb_env_open");
  MDB_dbi dbi;
  MDB_txn *txn = nullptr;
  bench_lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  bench_lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
  for (const auto &t : tags) {
    MDB_val k = {16, const_cast<uint8_t *>(t.data())}, v = {user.size(), user.data()};
    bench_lmdb_check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
  }
  // Other transactions may use dbi only once the one that opened it has committed, so the gets
  // come after this.
  bench_lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  const double rate = bench_lmdb_random_gets(env, dbi, tags);
  mdb_env_close(env);
  unlink(path.c_str());
  unlink((path + "-lock").c_str());
  return rate;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/var/tmp";
  uint64_t n = argc > 2 ? strtoull(argv[2], nullptr, 10) : 20000;
  if (!bench_start_library()) return 1;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  std::mt19937_64 rng(63);
  tags_t tags(n, std::vector<uint8_t>(16));
  for (auto &t : tags)
    for (auto &b : t) b = static_cast<uint8_t>(rng());
  // The store's durability is not what is measured here.
  file_syscalls_t no_sync = *file_syscalls();
  no_sync.fdatasync = [](int) { return 0; };
  const file_syscalls_t *before = file_set_syscalls(&no_sync);
  const uint32_t counts[] = {1, 4, 16};
  double finds[3];
  for (int i = 0; i < 3; i++) {
    const std::string d = dir + "/blob-tree-bench/";
    // Cleared before each run so that no BLOBs of another count, or of an earlier run that ended
    // in check, remain.
    std::filesystem::remove_all(d);
    finds[i] = tree_finds(d, counts[i], tags, log);
    std::filesystem::remove_all(d);
  }
  file_set_syscalls(before);
  const double lmdb = lmdb_gets(dir + "/blob-tree-bench-lmdb", tags);
  log_destroy(log);
  printf("BLOB tree finds by tag (header parsed), %lu random tags (16 bytes), in %s\n",
         static_cast<unsigned long>(tags.size()), dir.c_str());
  for (int i = 0; i < 3; i++)
    printf("  finds/s  %2u sub-tree%s  %10.0f   LMDB get  %10.0f\n", counts[i], counts[i] == 1 ? " " : "s", finds[i],
           lmdb);
  return 0;
}
