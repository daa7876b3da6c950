// Atomic counters exercised by several threads (run under ThreadSanitizer):
// no lost updates, unique fetch results, one thread sees a count reach zero,
// compare-exchange as a lock that publishes plain data.
#include "lib_quillon_c/core/rs_atomic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Runs the atomic operations from several threads at once and checks totals that a lost update
// would change. A helper starts the threads on one callable, passes each its index and joins them,
// so the checks after it read final values. The compare-exchange results are first checked on a
// single thread and then used to build a lock and a lock-free maximum. The last test hands plain
// data from one thread to another through a flag.
const int kThreads = 6;
const int kRounds = 20000;

// The lambdas capture the test's locals by reference; joining before the return keeps those locals
// alive for as long as a thread uses them.
template <class F> void in_threads(F f) {
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) ts.emplace_back(f, t);
  for (auto &t : ts) t.join();
}

TEST(RsAtomic, AddFetchGivesEveryValueOnce) {
  uint32_t w32;
  uint64_t w64;
  atomic_init32(&w32, 0);
  // Starting at 2^40 makes the upper half of the word count, so arithmetic on 32 bits would show.
  atomic_init64(&w64, 1ull << 40);
  // Each thread appends to its own vector, so the recording needs no lock.
  std::vector<std::vector<uint64_t>> seen(kThreads);
  in_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      seen[t].push_back(atomic_add_fetch64(&w64, 1) - (1ull << 40));
      atomic_add32(&w32, 2);
    }
  });
  EXPECT_EQ(atomic_load32(&w32), 2u * kThreads * kRounds);
  EXPECT_EQ(atomic_load64(&w64), (1ull << 40) + (uint64_t)kThreads * kRounds);
  std::vector<uint64_t> all;
  for (auto &s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // The add returns the new value, so the sorted results must be 1 to 120000; a duplicate or a gap
  // breaks the match.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
  atomic_finalise32(&w32);
  atomic_finalise64(&w64);
}

TEST(RsAtomic, ExactlyOneThreadSeesZero) {
  uint32_t refs32;
  uint64_t refs64;
  // The count equals the number of decrements, 6 * 20000, so zero is reached exactly once, by the
  // last of them.
  atomic_init32(&refs32, kThreads * kRounds);
  atomic_init64(&refs64, (uint64_t)kThreads * kRounds);
  uint32_t zero32 = 0, zero64 = 0;
  in_threads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      if (atomic_dec_fetch32(&refs32) == 0) atomic_add32(&zero32, 1);
      if (atomic_dec_fetch64(&refs64) == 0) atomic_add32(&zero64, 1);
    }
  });
  EXPECT_EQ(atomic_load32(&zero32), 1u);
  EXPECT_EQ(atomic_load32(&zero64), 1u);
  atomic_store32(&refs32, 5);
  atomic_dec32(&refs32);
  EXPECT_EQ(atomic_load32(&refs32), 4u);
  atomic_store64(&refs64, 0);
  atomic_dec64(&refs64);  // wraps like the word it is
  EXPECT_EQ(atomic_load64(&refs64), ~0ull);
}

TEST(RsAtomic, CompareExchangeReturnsOldValue) {
  uint64_t w = 7;
  EXPECT_EQ(atomic_compare_exchange64(&w, 7, 9), 7u);
  EXPECT_EQ(w, 9u);
  // A returned value other than the expected one means failure: the word holds 9, not 7, and stays
  // unchanged.
  EXPECT_EQ(atomic_compare_exchange64(&w, 7, 11), 9u);
  EXPECT_EQ(w, 9u);
  uint32_t v = 0xFFFFFFFFu;
  EXPECT_EQ(atomic_compare_exchange32(&v, 0xFFFFFFFFu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(v, 1u);
}

TEST(RsAtomic, CompareExchangeLockGuardsPlainData) {
  uint32_t lock;
  atomic_init32(&lock, 0);
  uint64_t plain = 0;  // touched only under the spin lock
  uint64_t max_seen;
  atomic_init64(&max_seen, 0);
  in_threads([&](int t) {
    for (int i = 0; i < kRounds / 4; ++i) {
      while (atomic_compare_exchange32(&lock, 0, 1) != 0) std::this_thread::yield();
      ++plain;
      // Releases the lock; the next holder must see the increment made before this store.
      atomic_store32(&lock, 0);
      // Lock-free maximum.
      uint64_t mine = (uint64_t)t * 1000000 + (uint64_t)i, cur = atomic_load64(&max_seen);
      while (cur < mine) {
        uint64_t old = atomic_compare_exchange64(&max_seen, cur, mine);
        if (old == cur) break;
        // Another thread changed the maximum first. The retry uses the value it left, and the loop
        // ends once that is no smaller than mine.
        cur = old;
      }
    }
  });
  EXPECT_EQ(plain, (uint64_t)kThreads * (kRounds / 4));
  // The highest thread index and the last round give 5 * 1000000 + 4999 = 5004999.
  EXPECT_EQ(atomic_load64(&max_seen), (uint64_t)(kThreads - 1) * 1000000 + kRounds / 4 - 1);
}

TEST(RsAtomic, ReleaseStorePublishesToAcquireLoad) {
  for (int round = 0; round < 200; ++round) {
    uint32_t ready;
    atomic_init32(&ready, 0);
    int payload = 0;
    std::thread writer([&] {
      // A plain write, made visible to the reader only by the order of the store after it.
      payload = round + 1;
      atomic_store32(&ready, 1);
    });
    while (atomic_load32(&ready) == 0) std::this_thread::yield();
    EXPECT_EQ(payload, round + 1);
    writer.join();
  }
}

}  // namespace
