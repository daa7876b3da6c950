// Several threads on the data-mover library's locks at once (POSIX and,
// under wine, the runtime's Windows forms): no update under the mutex is
// lost, signals hand work over without a lost wake-up, and a broadcast
// releases every waiter.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "lib/pthread_locks.h"

namespace {

struct locks {
  ost_mutex_t m;
  ost_cond_t not_empty;
  ost_cond_t not_full;
  locks() {
    ost_mutex_init(&m);
    ost_cond_init(&not_empty, &m);
    ost_cond_init(&not_full, &m);
  }
  ~locks() {
    ost_cond_destroy(&not_full);
    ost_cond_destroy(&not_empty);
    ost_mutex_destroy(&m);
  }
};

TEST(LockContention, UpdatesUnderTheMutexAreNeverLost) {
  locks l;
  const int threads = 6, rounds = 20000;
  volatile uint64_t counter = 0;  // read and written in two steps: a race would lose counts
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < rounds; i++) {
        ost_mutex_lock(&l.m);
        uint64_t v = counter;
        if (i % 64 == 0) std::this_thread::yield();  // let another thread try meanwhile
        counter = v + 1;
        ost_mutex_unlock(&l.m);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, uint64_t(threads) * rounds);
}

// Producers and consumers through a two-slot ring, woken one at a time.
TEST(LockContention, SignalsHandEveryItemOverOnce) {
  const struct {
    int producers, consumers, items_each;
  } cases[] = {{1, 1, 5000}, {3, 3, 2000}, {4, 1, 1500}, {1, 4, 6000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.producers << " producers, " << c.consumers
                                      << " consumers");
    locks l;
    const int slots = 2;
    uint64_t ring[slots] = {};
    int head = 0, count = 0, producers_left = c.producers;
    uint64_t consumed_sum = 0, consumed_items = 0;
    std::vector<std::thread> ts;
    for (int p = 0; p < c.producers; p++)
      ts.emplace_back([&, p] {
        for (int i = 1; i <= c.items_each; i++) {
          ost_mutex_lock(&l.m);
          while (count == slots) ost_cond_wait(&l.not_full, &l.m);
          ring[(head + count) % slots] = uint64_t(p) * 1000000 + i;
          count++;
          ost_cond_signal(&l.not_empty);
          ost_mutex_unlock(&l.m);
        }
        ost_mutex_lock(&l.m);
        if (--producers_left == 0) ost_cond_broadcast(&l.not_empty);  // consumers may stop
        ost_mutex_unlock(&l.m);
      });
    for (int k = 0; k < c.consumers; k++)
      ts.emplace_back([&] {
        ost_mutex_lock(&l.m);
        for (;;) {
          while (count == 0 && producers_left > 0) ost_cond_wait(&l.not_empty, &l.m);
          if (count == 0) break;
          consumed_sum += ring[head];
          consumed_items++;
          head = (head + 1) % slots;
          count--;
          ost_cond_signal(&l.not_full);
        }
        ost_mutex_unlock(&l.m);
      });
    for (auto &t : ts) t.join();
    uint64_t want = 0;
    for (int p = 0; p < c.producers; p++)
      want += uint64_t(p) * 1000000 * c.items_each + uint64_t(c.items_each) * (c.items_each + 1) / 2;
    EXPECT_EQ(consumed_items, uint64_t(c.producers) * c.items_each);
    EXPECT_EQ(consumed_sum, want);
  }
}

// A barrier made of one mutex and two conditions, crossed many times: each
// round's broadcast must release every waiter or the next round hangs.
TEST(LockContention, BroadcastReleasesEveryWaiterEachRound) {
  locks l;
  ost_cond_broadcast(&l.not_empty);  // nobody waits: returns at once
  ost_cond_signal(&l.not_empty);
  const int waiters = 5, rounds = 200;
  int arrived = 0;
  uint64_t generation = 0;
  std::vector<int> crossed(waiters, 0);
  std::vector<std::thread> ts;
  for (int w = 0; w < waiters; w++)
    ts.emplace_back([&, w] {
      for (int r = 0; r < rounds; r++) {
        ost_mutex_lock(&l.m);
        uint64_t seen = generation;
        if (++arrived == waiters) ost_cond_signal(&l.not_full);
        while (generation == seen) ost_cond_wait(&l.not_empty, &l.m);
        crossed[w]++;
        ost_mutex_unlock(&l.m);
      }
    });
  for (int r = 0; r < rounds; r++) {
    ost_mutex_lock(&l.m);
    while (arrived < waiters) ost_cond_wait(&l.not_full, &l.m);
    arrived = 0;
    generation++;
    ost_cond_broadcast(&l.not_empty);
    ost_mutex_unlock(&l.m);
  }
  for (auto &t : ts) t.join();
  for (int w = 0; w < waiters; w++) EXPECT_EQ(crossed[w], rounds) << "waiter " << w;
}

}  // namespace
