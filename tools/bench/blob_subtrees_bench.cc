// blob-subtrees: one BLOB sub-tree storing and finding BLOBs by tag beside
// the B+ tree under it and LMDB, on the same 16-byte sequence tags:
//   stores/s: a BLOB header and one 20-blocklet chunk, each store durable
//   (the heap synced before the index commits it, then the flush) and with
//   syncs skipped; the B+ tree alone inserting the 104-byte short headers
//   eagerly (a journalled commit each) and lazily; LMDB with a synced
//   transaction per put and one unsynced transaction for all;
//   finds/s: a sub-tree iterator placed on the tag with the header parsed,
//   a B+ tree lookup, an LMDB get; fdatasync/s on the same file system.
//
//   blob-subtrees [DIRECTORY] [BLOBS]   files in DIRECTORY (default /var/tmp)
#include <fcntl.h>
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
#include "lib_quillon_c/store/bplustree.h"
#include "tools/bench/bench_lmdb.h"
#include "tools/bench/bench_start.h"
#include "tools/bench/bench_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Time limit for each durable phase and for the plain fdatasync figure. These are bounded by time,
// not by count, so a slow disk stores fewer BLOBs instead of making the run longer.
const double kSyncedSeconds = 3.0;

// A null stack means success. Failure leaves through exit, which runs no destructors of locals, so
// the scratch files of a failed run stay on disk.
void check(error_stack_t *es, const char *what) {
  if (es == nullptr) return;
  fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
  exit(1);
}


void no_handler(void *, uint32_t, log_t *) {}

struct figures {
  double synced_stores, unsynced_stores, finds;
};

// One open sub-tree with the objects it is created from. The tree is handed settings, states and
// statistics, so they are made before it and destroyed after it. The log is borrowed from the
// caller and must outlive this object.
struct blob_bench {
  bp_settings_t *settings = bp_settings_create();
  bp_states_t *states = nullptr;
  bp_statistics_t *statistics = nullptr;
  bp_blob_bplus_tree_t *t = nullptr;
  log_t *log;
  uint64_t width = 0;
  // Only its address is used, as the object handed to no_handler, which ignores it.
  int handler_object = 0;

  blob_bench(const std::string &dir, log_t *l) : log(l) {
    bp_settings_set(settings, BP_SETTING_BLOB_TAG, 2);
    check(bp_states_create(&states), "states");
    bp_statistics_create(&statistics);
    check(bp_blob_bplus_tree_create_files(dir.c_str(), 1, settings, log, statistics, false), "create files");
    check(bp_blob_bplus_tree_create(log, 1, dir.c_str(), settings, states, statistics, false, no_handler,
                                    &handler_object, &t),
          "create");
    check(bp_blob_bplus_tree_open_files(t, log), "open");
    bp_blob_header_t *h = bp_blob_header_create(settings);
    // The hash width follows from the settings, so it is read off a throwaway header. store_one
    // sizes its hashes and its blocklet list by it.
    width = bp_blob_header_list_hash_width(h, settings);
    bp_blob_header_destroy(h);
  }
  ~blob_bench() {
    bp_blob_bplus_tree_destroy(t, log);
    bp_statistics_destroy(statistics);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
  }

  // Stores one BLOB under the next sequence tag and leaves that tag in *tag, so that the caller
  // can look it up later.
  void store_one(std::vector<uint8_t> *tag) {
    tag->resize(16);
    es_free(bp_blob_bplus_tree_next_sequence_tag(t, tag->data()));
    bp_blob_header_t *h = bp_blob_header_create(settings);
    bp_blob_header_set_tag(h, tag->data());
    // The length must agree with the blocklets appended below: the last starts at 19 * 65536 =
    // 1245184 and ends at 1310720, which is 20 * 65536.
    bp_blob_header_set_length(h, 20 * 65536);
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(width, false);
    std::vector<uint8_t> hash(width, 0x3C);
    for (uint64_t k = 0; k < 20; k++) {
      // Changing the first byte makes the 20 hashes differ within a BLOB; the same 20 come back in
      // every BLOB.
      hash[0] = static_cast<uint8_t>(k);
      bp_blob_blocklet_list_append_new(l, k * 65536, hash.data(), width, 7, 0, 65536, 65536, 0);
    }
    bp_blob_store_t *r = nullptr;
    check(bp_blob_bplus_tree_store(t, h, l, log, &r), "store");
    bp_blob_store_close(r);
    bp_blob_blocklet_list_destroy(l);
    bp_blob_header_destroy(h);
  }

  // Stores until the time runs out (seconds > 0) or n are stored.
  double stores(std::vector<std::vector<uint8_t>> *tags, double seconds, uint64_t n) {
    auto t0 = bench_clock::now();
    uint64_t done = 0;
    // With seconds > 0 the count n is ignored. Otherwise exactly n are stored, and n = 0 stores
    // nothing and gives a rate of 0.
    while (seconds > 0 ? bench_secs_since(t0) < seconds : done < n) {
      // Tags are appended, so successive calls build up one list covering all the BLOBs in the
      // sub-tree.
      tags->emplace_back();
      store_one(&tags->back());
      done++;
    }
    // Divides by the time really taken, so a last store that runs past the limit is still counted
    // correctly.
    return done / bench_secs_since(t0);
  }

  // Looks up n randomly picked tags, repeats allowed. tags must not be empty when n > 0, because
  // the pick is a modulo by its size. The fixed seed makes each call over the same tags draw the
  // same sequence.
  double finds(const std::vector<std::vector<uint8_t>> &tags, uint64_t n) {
    std::mt19937_64 rng(7);
    auto t0 = bench_clock::now();
    for (uint64_t i = 0; i < n; i++) {
      const std::vector<uint8_t> &tag = tags[rng() % tags.size()];
      bp_blob_bplus_tree_iterator_t *it = nullptr;
      check(bp_blob_bplus_tree_iterator_create(t, BP_BLOB_ITERATE_KEY, false, tag.data(), log, &it), "find");
      bp_blob_header_t *h = nullptr;
      if (bp_blob_bplus_tree_iterator_at_end(it)) {
        fprintf(stderr, "find: BLOB missing\n");
        exit(1);
      }
      check(bp_blob_bplus_tree_iterator_get_header(it, log, &h), "header");
      bp_blob_header_destroy(h);
      bp_blob_bplus_tree_iterator_destroy(it);
    }
    return n / bench_secs_since(t0);
  }
};

struct tree_figures {
  double eager, lazy, lookups;
};

// Inserts each tag once, in list order, across two phases: eager until the time limit, then lazy
// for what is left. The lookups can therefore expect every tag to be present.
tree_figures tree_run(const std::string &path, const std::vector<std::vector<uint8_t>> &tags, log_t *log) {
  tree_figures f{};
  uint64_t size = 0;
  unlink((path + ".dat").c_str());
  unlink((path + "_journal.dat").c_str());
  check(bplustree_create(path.c_str(), 4096, 16, BP_BLOB_HEADER_SHORT_SIZE, nullptr, log, &size), "create tree");
  bplustree_t *t = nullptr;
  check(bplustree_open_cached(&t, nullptr, path.c_str(), 16, 4096, 512, "bench", log), "open tree");
  std::vector<uint8_t> user(BP_BLOB_HEADER_SHORT_SIZE, 0x11);
  // The stored value is i + 1, so values start at 1. The index runs on across both phases and no
  // key is inserted twice.
  auto insert = [&](uint64_t i) {
    block_t k = {const_cast<uint8_t *>(tags[i].data()), 16}, d = {user.data(), user.size()};
    uint8_t inserted = 0;
    uint32_t serial = 0;
    check(bplustree_insert(t, &k, &d, i + 1, log, &inserted, &serial), "insert");
  };
  auto t0 = bench_clock::now();
  uint64_t i = 0;
  for (; i < tags.size() && bench_secs_since(t0) < kSyncedSeconds; i++) insert(i);
  f.eager = i / bench_secs_since(t0);
  bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_LAZY);
  // The lazy rate counts only its own inserts: if the eager phase got through 3000 of 100000 tags,
  // it covers the other 97000. If none are left, it is 0.
  uint64_t from = i;
  t0 = bench_clock::now();
  for (; i < tags.size(); i++) insert(i);
  f.lazy = (i - from) / bench_secs_since(t0);
  std::mt19937_64 rng(7);
  std::vector<uint8_t> got(BP_BLOB_HEADER_SHORT_SIZE);
  t0 = bench_clock::now();
  for (uint64_t j = 0; j < tags.size(); j++) {
    block_t k = {const_cast<uint8_t *>(tags[rng() % tags.size()].data()), 16}, d = {got.data(), got.size()};
    uint32_t serial = 0;
    uint64_t value = 0;
    uint8_t found = 0;
    check(bplustree_lookup(t, &k, log, &serial, &value, &d, &found), "lookup");
  }
  f.lookups = tags.size() / bench_secs_since(t0);
  // Closing comes after the last figure is taken, so its cost is in none of them, and before the
  // files are unlinked.
  check(bplustree_close(t, log, &size), "close tree");
  unlink((path + ".dat").c_str());
  unlink((path + "_journal.dat").c_str());
  return f;
}

// Two passes, each on a new environment: batch 0 commits every put with syncs on, batch 1 puts all
// tags in one transaction with MDB_NOSYNC.
tree_figures lmdb_run(const std::string &path, const std::vector<std::vector<uint8_t>> &tags) {
  tree_figures f{};
  // The 8 extra bytes match the 64-bit value that the B+ tree keeps beside its user bytes.
  std::vector<uint8_t> user(BP_BLOB_HEADER_SHORT_SIZE + 8, 0x22);
  for (int batch = 0; batch < 2; batch++) {
    unlink(path.c_str());
    unlink((path + "-lock").c_str());
    MDB_env *env = nullptr;
    bench_lmdb_check(mdb_env_create(&env), "mdb_env_create");
    // The map size is a ceiling of 4 GiB; a put that outgrows it fails and ends the run.
    bench_lmdb_check(mdb_env_set_mapsize(env, 1ull << 32), "mdb_env_set_mapsize");
    // With MDB_NOSUBDIR the path is the data file itself and the lock file is the path plus
    // "-lock", hence the two unlinks.
    bench_lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | (batch ? MDB_NOSYNC : 0), 0600), "mdb_env_open");
    MDB_dbi dbi;
    MDB_txn *txn = nullptr;
    bench_lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    bench_lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    auto t0 = bench_clock::now();
    uint64_t i = 0;
    for (; i < tags.size() && (batch || bench_secs_since(t0) < kSyncedSeconds); i++) {
      MDB_val k = {16, const_cast<uint8_t *>(tags[i].data())}, v = {user.size(), user.data()};
      bench_lmdb_check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
      // A new transaction follows each commit, so one is always open for the next put or for the
      // commit after the loop.
      if (!batch) {
        bench_lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
        bench_lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
      }
    }
    // In batch 1 this commit writes all the puts, so it must come before the rate is taken, and
    // before the gets, whose read transaction sees only committed data.
    bench_lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
    (batch ? f.lazy : f.eager) = i / bench_secs_since(t0);
    // Only this pass is sure to hold every tag. Batch 0 may have stopped at the time limit, and a
    // get of a missing key would end the run.
    if (batch) {
      f.lookups = bench_lmdb_random_gets(env, dbi, tags);
    }
    mdb_env_close(env);
  }
  unlink(path.c_str());
  unlink((path + "-lock").c_str());
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/var/tmp";
  // The total number of BLOBs wanted, durable ones included.
  uint64_t n = argc > 2 ? strtoull(argv[2], nullptr, 10) : 100000;
  if (!bench_start_library()) return 1;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  std::string sub = dir + "/blob-subtrees-bench/00000001/";
  std::filesystem::remove_all(dir + "/blob-subtrees-bench");
  double syncs = bench_fdatasyncs_per_second(dir + "/blob-subtrees-bench-sync", kSyncedSeconds);
  figures blob{};
  std::vector<std::vector<uint8_t>> tags;
  {
    // This scope closes the sub-tree before its folder is removed below.
    blob_bench b(sub, log);
    blob.synced_stores = b.stores(&tags, kSyncedSeconds, 0);
    // The rest with the syncs skipped: the cost of the work itself.
    file_syscalls_t no_sync = *file_syscalls();
    // A copy of the current table with one entry replaced: fdatasync reports success at once,
    // while the other calls stay real.
    no_sync.fdatasync = [](int) { return 0; };
    const file_syscalls_t *before = file_set_syscalls(&no_sync);
    // Guards the unsigned subtraction: with n = 1000 and 2500 already stored, rest is 0 and does
    // not wrap around.
    uint64_t rest = n > tags.size() ? n - tags.size() : 0;
    blob.unsynced_stores = b.stores(&tags, 0, rest);
    // Puts the earlier table back before no_sync, a local of this scope, goes away.
    file_set_syscalls(before);
    b.finds(tags, tags.size() / 4);  // fills the caches
    blob.finds = b.finds(tags, tags.size());
  }
  std::filesystem::remove_all(dir + "/blob-subtrees-bench");
  // Both comparisons take their keys from the tags the sub-tree handed out, so all three stores
  // see the same keys in the same order.
  tree_figures tree = tree_run(dir + "/blob-subtrees-bench-tree", tags, log);
  tree_figures lmdb = lmdb_run(dir + "/blob-subtrees-bench-lmdb", tags);
  log_destroy(log);

  printf("BLOB sub-tree beside its B+ tree and LMDB, %lu sequence tags (16 bytes), in %s\n",
         static_cast<unsigned long>(tags.size()), dir.c_str());
  printf("  fdatasync/s on this file system       %10.0f\n", syncs);
  printf("  stores/s  sub-tree durable each       %10.0f  B+ tree eager   %10.0f  LMDB synced txn each  %10.0f\n",
         blob.synced_stores, tree.eager, lmdb.eager);
  printf("  stores/s  sub-tree, syncs skipped     %10.0f  B+ tree lazy    %10.0f  LMDB one txn, nosync  %10.0f\n",
         blob.unsynced_stores, tree.lazy, lmdb.lazy);
  printf("  finds/s   sub-tree by tag, header     %10.0f  B+ tree lookup  %10.0f  LMDB get              %10.0f\n",
         blob.finds, tree.lookups, lmdb.lookups);
  return 0;
}
