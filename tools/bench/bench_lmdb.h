// LMDB helpers for the benchmarks that print an LMDB figure beside their
// own: a failing call ends the run, and random gets over a key set.
#pragma once

#include <lmdb.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "tools/bench/bench_util.h"

inline void bench_lmdb_check(int rc, const char *what) {
  if (rc == 0) return;
  fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
  exit(1);
}

// Gets/s of keys.size() random keys of the set in one read transaction.
inline double bench_lmdb_random_gets(MDB_env *env, MDB_dbi dbi, const std::vector<std::vector<uint8_t>> &keys) {
  std::mt19937_64 rng(7);
  MDB_txn *txn = nullptr;
  bench_lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  auto t0 = bench_clock::now();
  for (uint64_t j = 0; j < keys.size(); j++) {
    const std::vector<uint8_t> &key = keys[rng() % keys.size()];
    MDB_val k = {key.size(), const_cast<uint8_t *>(key.data())}, v;
    bench_lmdb_check(mdb_get(txn, dbi, &k, &v), "mdb_get");
  }
  const double rate = keys.size() / bench_secs_since(t0);
  mdb_txn_abort(txn);
  return rate;
}
