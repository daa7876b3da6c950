// Primes, bounded copy and atomic counters.
#include "lib/lib_util.h"

#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

namespace {

// Checks the helpers for primes, string copying and 64-bit atomics at their boundary values, and
// the counters under four threads at once.
TEST(LibUtil, Primes) {
  struct { uint32_t x; int prime; } cases[] = {
      {1, 1}, {2, 0}, {3, 1}, {9, 0}, {25, 0}, {49, 0}, {16381, 1}, {16383, 0},
      {4294967291u, 1}, {4294967295u, 0}};
  for (auto &c : cases) EXPECT_EQ(is_prime(c.x), c.prime) << c.x;
  // The argument itself counts: 16384 steps down past 16383 and 16382, while 16381 is returned
  // unchanged.
  EXPECT_EQ(prev_prime(16384), 16381u);
  EXPECT_EQ(prev_prime(16381), 16381u);
  // is_prime gives 0 for 2 and 1 for 1, so the search ends at 1.
  EXPECT_EQ(prev_prime(2), 1u);
}

TEST(LibUtil, BoundedCopy) {
  char buf[4];
  memset(buf, 'z', sizeof buf);
  // The result is the source length plus terminator, 6 + 1, however little was copied; a result
  // above the size means truncation.
  EXPECT_EQ(bounded_strcpy(buf, "abcdef", sizeof buf), 7u);
  EXPECT_STREQ(buf, "abc");
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(bounded_strcpy(buf, "abcdef", 0), 7u);
  EXPECT_EQ(buf[0], 'z');
  char big[16];
  EXPECT_EQ(bounded_strcpy(big, "hi", sizeof big), 3u);
  EXPECT_STREQ(big, "hi");
  char ov[] = "0123456789";
  EXPECT_EQ(bounded_strcpy(ov, ov + 2, sizeof ov), 9u);  // overlapping
  EXPECT_STREQ(ov, "23456789");
}

TEST(LibUtil, AtomicCounters) {
  volatile uint64_t v = 5;
  // The old value is returned, so a swap took place only if it equals the expected one.
  EXPECT_EQ(atomic_cas64(&v, 4, 9), 5u);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(atomic_cas64(&v, 5, 9), 5u);
  EXPECT_EQ(v, 9u);
  // The whole 64-bit word on every platform (Windows' long is 32 bits): an
  // expected value equal only in the low half does not swap.
  const uint64_t high = 0x100000005ull;
  v = high;
  EXPECT_EQ(atomic_cas64(&v, 5, 6), high);
  EXPECT_EQ(v, high);
  EXPECT_EQ(atomic_cas64(&v, high, 0x200000006ull), high);
  EXPECT_EQ(v, 0x200000006ull);
  volatile uint64_t n = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        atomic_inc(&n);
        if (i % 2) atomic_dec(&n);
      }
    });
  for (auto &t : ts) t.join();
  // Each thread adds 20000 and takes back 10000, for odd i only.
  EXPECT_EQ(n, 4u * 10000u);
}

}  // namespace
