// The attempt pool with 0, 1 and 3 workers, two storing threads sharing it:
// every attempt taken equals the one made in place over the same bytes,
// none is taken for other bytes, and a run ended with attempts still
// offered or being made returns without leaving a worker in it.
#include "vuridodid/lib/engine/local/bp_attempt_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::vector<std::vector<uint8_t>> blocklets(uint32_t seed, size_t count) {
  std::mt19937 r(seed);
  std::vector<std::vector<uint8_t>> out(count);
  for (size_t i = 0; i < count; i++) {
    out[i].resize(500 + r() % 9000);
    if (i % 2 == 0) {
      for (auto &x : out[i]) x = static_cast<uint8_t>(r());
    } else {
      for (size_t k = 0; k < out[i].size(); k++) out[i][k] = static_cast<uint8_t>("a text that repeats "[k % 20]);
    }
  }
  return out;
}

// Runs over the blocklets on the pool; *taken counts attempts the workers
// made. pause: how long the workers have the offers before the first take.
void store_runs(bp_attempt_pool_t *pool, uint32_t seed, int rounds, uint64_t *taken,
                std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  compress_t *own = bp_cluster_new_compressor(COMPRESS_LZ_JB);
  for (int round = 0; round < rounds; round++) {
    const auto data = blocklets(seed + round, 32);
    bp_attempt_run_t *run = bp_attempt_run_begin(pool, data.size());
    for (size_t i = 1; i < data.size(); i++) bp_attempt_run_offer(run, i, data[i].data(), data[i].size());
    std::this_thread::sleep_for(pause);
    const size_t last = round % 3 == 0 ? data.size() / 2 : data.size();  // some runs end early
    for (size_t i = 0; i < last; i++) {
      std::vector<uint8_t> element(data[i].size() + 4), block(data[i].size());
      bp_cluster_attempt_t want{};
      bp_cluster_attempt_compression(own, COMPRESS_LZ_JB, data[i].data(), data[i].size(), element.data(),
                                     block.data(), &want);
      EXPECT_EQ(want.shrinks, i % 2 == 1);
      const std::vector<uint8_t> copy(data[i]);
      EXPECT_EQ(bp_attempt_run_take(run, i, copy.data(), copy.size()), nullptr);  // other bytes
      const bp_cluster_attempt_t *got = bp_attempt_run_take(run, i, data[i].data(), data[i].size());
      if (got == nullptr) continue;
      (*taken)++;
      EXPECT_EQ(got->function, uint32_t{COMPRESS_LZ_JB});
      EXPECT_EQ(got->shrinks, want.shrinks);
      ASSERT_EQ(got->block_length, want.block_length);
      EXPECT_EQ(memcmp(got->block, want.block, want.block_length), 0);
    }
    bp_attempt_run_end(run);
  }
  compress_free(own);
}

TEST(AttemptPool, TakenAttemptsEqualThoseMadeInPlace) {
  ASSERT_TRUE(kStarted);
  for (uint32_t workers : {0u, 1u, 3u}) {
    SCOPED_TRACE(workers);
    bp_attempt_pool_t *pool = nullptr;
    error_stack_t *e = bp_attempt_pool_create(nullptr, workers, COMPRESS_LZ_JB, &pool);
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(bp_attempt_pool_workers(pool), workers);
    uint64_t taken[2] = {0, 0};
    std::thread other(store_runs, pool, 500u, 6, &taken[1], std::chrono::milliseconds(0));
    store_runs(pool, 100, 6, &taken[0]);
    other.join();
    if (workers == 0) {
      EXPECT_EQ(taken[0] + taken[1], 0u);
    } else {
      // On a busy machine the storing threads may make every attempt
      // before a worker runs; given time, a worker makes some.
      for (int tries = 0; taken[0] + taken[1] == 0 && tries < 50; tries++)
        store_runs(pool, 900 + tries, 1, &taken[0], std::chrono::milliseconds(20));
      EXPECT_GT(taken[0] + taken[1], 0u);
    }
    bp_attempt_pool_destroy(pool);
  }
}

}  // namespace
