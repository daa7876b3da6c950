// btree: the on-disk B+ tree beside LMDB and SQLite on the same random
// 32-byte keys with 16 bytes of user data (and a 64-bit value):
//   inserts/s, eager (a journalled commit per insert) and lazy (commits as
//   the caches fill); LMDB with a synced transaction per insert and one
//   unsynced transaction per batch; SQLite in WAL mode, synchronous FULL,
//   a transaction per insert and one per batch;
//   lookups/s with roomy node caches and with the minimum caches (3 leaves,
//   5 internal nodes, the file far larger), and the peers' lookups;
//   fdatasync/s on the same file system: an eager commit syncs three times
//   (journal, blocks, header), so about a third of it bounds eager inserts.
//
//   btree [DIRECTORY] [ELEMENTS]   files in DIRECTORY (default /var/tmp)
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/bplustree.h"
#include "tools/bench/bench_util.h"

namespace {

const double kSyncedSeconds = 3.0;  // the synced runs are timed, not counted

// Ends the program on any error, so the code after a call can rely on its result.
void check(error_stack_t *es, const char *what) {
  if (es == nullptr) return;
  fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
  exit(1);
}

void lmdb_check(int rc, const char *what) {
  if (rc == 0) return;
  fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
  exit(1);
}

// sqlite3_step reports success as SQLITE_DONE or SQLITE_ROW, not SQLITE_OK, so all three pass.
void sqlite_check(int rc, sqlite3 *db, const char *what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  exit(1);
}

// LMDB stores all 24 data bytes as its value. The tree and SQLite take only the last 16 and use
// the element's index as the 64-bit value, so the first 8 bytes go unused there.
struct element {
  unsigned char key[32];
  unsigned char data[24];  // value (8) and user data (16), for the peers
};

// The same seed gives the same elements. Each byte is the low 8 bits of its own draw, 56 draws per
// element.
std::vector<element> random_elements(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<element> out(n);
  for (auto &e : out) {
    for (auto &b : e.key) b = static_cast<unsigned char>(rng());
    for (auto &b : e.data) b = static_cast<unsigned char>(rng());
  }
  return out;
}

// The results of unlink are ignored, so this also serves before the first run, when neither file
// exists.
void remove_tree(const std::string &path) {
  unlink((path + ".dat").c_str());
  unlink((path + "_journal.dat").c_str());
}

// The cache sizes are fixed by this call, which is why main closes and reopens the tree to measure
// with other caches. The 32 is the key width main creates the file with.
bplustree_t *open_tree(const std::string &path, uint64_t leaves, uint64_t internals, log_t *log) {
  bplustree_t *t = nullptr;
  check(bplustree_open_cached(&t, nullptr, path.c_str(), 32, leaves, internals, "bench", log), "open tree");
  return t;
}

// Inserts elements [from, to) or until the time runs out; inserts/s.
double tree_inserts(bplustree_t *t, const std::vector<element> &els, uint64_t from, uint64_t to,
                    double seconds, log_t *log, uint64_t *done) {
  auto t0 = bench_clock::now();
  uint64_t i = from;
  // A limit of 0 seconds means no limit. The clock is read before each insert, so a timed run
  // overshoots by one insert at most. The index where it stops goes to *done, and a later call can
  // continue from there.
  for (; i < to && (seconds == 0 || bench_secs_since(t0) < seconds); i++) {
    block_t k = {const_cast<unsigned char *>(els[i].key), 32};
    // Skips the 8 value bytes, since the value is passed separately as i.
    block_t d = {const_cast<unsigned char *>(els[i].data + 8), 16};
    uint8_t inserted = 0;
    uint32_t serial = 0;
    check(bplustree_insert(t, &k, &d, i, log, &inserted, &serial), "insert");
  }
  *done = i;
  return (i - from) / bench_secs_since(t0);
}

// The first `present` elements must all be in the tree, and there must be at least one, because it
// is the divisor. A key that is not found ends the program.
double tree_lookups(bplustree_t *t, const std::vector<element> &els, uint64_t present, uint64_t n, log_t *log) {
  // The peers draw with the same seed and modulus n, so every store is asked for the same keys in
  // the same order.
  std::mt19937_64 rng(7);
  unsigned char data[16];
  auto t0 = bench_clock::now();
  for (uint64_t i = 0; i < n; i++) {
    const element &e = els[rng() % present];
    // Here d is the output: the lookup gets a 16-byte buffer for the user data.
    block_t k = {const_cast<unsigned char *>(e.key), 32}, d = {data, 16};
    uint32_t serial = 0;
    uint64_t value = 0;
    uint8_t found = 0;
    check(bplustree_lookup(t, &k, log, &serial, &value, &d, &found), "lookup");
    if (!found) {
      fprintf(stderr, "lookup: element missing\n");
      exit(1);
    }
  }
  return n / bench_secs_since(t0);
}

struct peer_figures {
  double synced_inserts, batch_inserts, lookups;
};

// Pass 0 commits each insert on its own and stops after kSyncedSeconds. Pass 1 puts all n elements
// into one transaction without syncing, then measures lookups, which need every element present.
// Each pass starts from a new file.
peer_figures lmdb_run(const std::string &dir, const std::vector<element> &els, uint64_t n) {
  peer_figures f{};
  std::string path = dir + "/btree-bench-lmdb";
  // With MDB_NOSUBDIR the path names the data file itself, and LMDB puts its lock file beside it
  // with "-lock" appended.
  unlink((path).c_str());
  unlink((path + "-lock").c_str());
  for (int batch = 0; batch < 2; batch++) {
    MDB_env *env = nullptr;
    lmdb_check(mdb_env_create(&env), "mdb_env_create");
    // The map size caps the database at 4 GiB. Once it is full, mdb_put fails and the run ends, so
    // a much larger element count needs a larger map.
    lmdb_check(mdb_env_set_mapsize(env, 1ull << 32), "mdb_env_set_mapsize");
    lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | (batch ? MDB_NOSYNC : 0), 0600), "mdb_env_open");
    MDB_dbi dbi;
    MDB_txn *txn = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    auto t0 = bench_clock::now();
    uint64_t i = 0;
    for (; i < n && (batch || bench_secs_since(t0) < kSyncedSeconds); i++) {
      MDB_val k = {32, const_cast<unsigned char *>(els[i].key)}, v = {24, const_cast<unsigned char *>(els[i].data)};
      lmdb_check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
      // A new transaction follows each commit, so one is always open for the next put and for the
      // commit after the loop, which in this pass has nothing left to write.
      if (!batch) {
        lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
        lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
      }
    }
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
    // Taken after the commit, so the batch figure includes writing the transaction out.
    double rate = i / bench_secs_since(t0);
    (batch ? f.batch_inserts : f.synced_inserts) = rate;
    if (batch) {
      std::mt19937_64 rng(7);
      lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
      auto t1 = bench_clock::now();
      for (uint64_t j = 0; j < n; j++) {
        MDB_val k = {32, const_cast<unsigned char *>(els[rng() % n].key)}, v;
        // LMDB returns a pointer into its map and copies nothing, whereas the tree's lookup is
        // given a buffer to fill.
        lmdb_check(mdb_get(txn, dbi, &k, &v), "mdb_get");
      }
      f.lookups = n / bench_secs_since(t1);
      // Ends the read transaction, which must happen before the environment is closed.
      mdb_txn_abort(txn);
    }
    mdb_env_close(env);
    unlink(path.c_str());
    unlink((path + "-lock").c_str());
  }
  return f;
}

// Follows the same two passes as lmdb_run, but the batch commit is synced as well, because
// synchronous stays FULL.
peer_figures sqlite_run(const std::string &dir, const std::vector<element> &els, uint64_t n) {
  peer_figures f{};
  std::string path = dir + "/btree-bench.sqlite";
  for (int batch = 0; batch < 2; batch++) {
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    sqlite3 *db = nullptr;
    sqlite_check(sqlite3_open(path.c_str(), &db), db, "sqlite3_open");
    // WITHOUT ROWID keeps the rows in the primary key's own B-tree, so a lookup searches one tree
    // instead of an index and then a table.
    sqlite_check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                  "CREATE TABLE t(k BLOB PRIMARY KEY, v INTEGER, u BLOB) WITHOUT ROWID;",
                              nullptr, nullptr, nullptr),
                 db, "create");
    sqlite3_stmt *ins = nullptr;
    sqlite_check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &ins, nullptr), db, "prepare");
    // Without BEGIN, SQLite commits each INSERT as a transaction of its own, which is what the
    // synced pass measures.
    if (batch) sqlite_check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    auto t0 = bench_clock::now();
    uint64_t i = 0;
    for (; i < n && (batch || bench_secs_since(t0) < kSyncedSeconds); i++) {
      // SQLITE_STATIC makes SQLite use the bytes in place, so els must stay unchanged while they
      // are bound.
      sqlite3_bind_blob(ins, 1, els[i].key, 32, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(i));
      sqlite3_bind_blob(ins, 3, els[i].data + 8, 16, SQLITE_STATIC);
      sqlite_check(sqlite3_step(ins), db, "insert");
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(ins);
    }
    if (batch) sqlite_check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    (batch ? f.batch_inserts : f.synced_inserts) = i / bench_secs_since(t0);
    sqlite3_finalize(ins);
    if (batch) {
      sqlite3_stmt *sel = nullptr;
      sqlite_check(sqlite3_prepare_v2(db, "SELECT v, u FROM t WHERE k = ?", -1, &sel, nullptr), db, "prepare");
      std::mt19937_64 rng(7);
      auto t1 = bench_clock::now();
      for (uint64_t j = 0; j < n; j++) {
        sqlite3_bind_blob(sel, 1, els[rng() % n].key, 32, SQLITE_STATIC);
        // A missing row comes back as SQLITE_DONE, which sqlite_check would accept, so anything
        // but a row is passed on as an error.
        if (sqlite3_step(sel) != SQLITE_ROW) sqlite_check(SQLITE_ERROR, db, "select");
        sqlite3_reset(sel);
      }
      f.lookups = n / bench_secs_since(t1);
      // Statements are finalized before the close, since sqlite3_close refuses while any is left.
      sqlite3_finalize(sel);
    }
    sqlite3_close(db);
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  }
  return f;
}

}  // namespace

// The tree runs first and its files are removed before the peers start.
int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/var/tmp";
  uint64_t n = argc > 2 ? strtoull(argv[2], nullptr, 10) : 200000;
  std::vector<element> els = random_elements(n, 42);
  log_t *log = log_new(nullptr, nullptr, nullptr);
  std::string path = dir + "/btree-bench-tree";
  remove_tree(path);
  uint64_t size = 0;
  check(bplustree_create(path.c_str(), 4096, 32, 16, nullptr, log, &size), "create tree");

  double syncs = bench_fdatasyncs_per_second(dir + "/btree-bench-sync", kSyncedSeconds);
  bplustree_t *t = open_tree(path, 64, 64, log);
  uint64_t eager_done = 0, lazy_done = 0;
  double eager = tree_inserts(t, els, 0, n, kSyncedSeconds, log, &eager_done);
  bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_LAZY);
  // Continues where the eager run stopped, so no element is inserted twice. If 4500 of 200000 went
  // in eagerly, this run inserts the other 195500. If the eager run got through all of them, the
  // range is empty and the rate is 0.
  double lazy = tree_inserts(t, els, eager_done, n, 0, log, &lazy_done);
  // The lazy clock has already stopped, so whatever this close still writes is not in that figure.
  check(bplustree_close(t, log, &size), "close tree");
  t = open_tree(path, 4096, 512, log);
  // Its rate is dropped. Having the same seed, these n / 4 picks are also the first ones of the
  // measured run below.
  tree_lookups(t, els, n, n / 4, log);  // fills the caches
  double cached = tree_lookups(t, els, n, n, log);
  check(bplustree_close(t, log, &size), "close tree");
  t = open_tree(path, 3, 5, log);
  double uncached = tree_lookups(t, els, n, n, log);
  // Read while the tree is still open, because the handle is gone after the close.
  uint64_t file = bplustree_size(t);
  check(bplustree_close(t, log, &size), "close tree");
  remove_tree(path);
  peer_figures lmdb = lmdb_run(dir, els, n);
  peer_figures lite = sqlite_run(dir, els, n);
  log_destroy(log);

  printf("B+ tree beside LMDB and SQLite, %lu random 32-byte keys, 16-byte user data, in %s\n",
         static_cast<unsigned long>(n), dir.c_str());
  // At 900 syncs per second, for example, the eager bound prints as 300.
  printf("  fdatasync/s on this file system      %10.0f  (eager bound about %.0f/s: three syncs a commit)\n", syncs,
         syncs / 3);
  printf("  inserts/s  B+ tree eager              %10.0f  LMDB synced txn each  %10.0f  SQLite WAL FULL each  %10.0f\n",
         eager, lmdb.synced_inserts, lite.synced_inserts);
  printf("  inserts/s  B+ tree lazy               %10.0f  LMDB one txn, nosync  %10.0f  SQLite one txn        %10.0f\n",
         lazy, lmdb.batch_inserts, lite.batch_inserts);
  printf("  lookups/s  B+ tree cached             %10.0f  LMDB                  %10.0f  SQLite                %10.0f\n",
         cached, lmdb.lookups, lite.lookups);
  printf("  lookups/s  B+ tree minimum caches     %10.0f  (3 leaves, 5 internal nodes; file %lu bytes)\n", uncached,
         static_cast<unsigned long>(file));
  return 0;
}
