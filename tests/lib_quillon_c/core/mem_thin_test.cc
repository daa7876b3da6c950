// Memory API: block kinds at the mapping threshold, accounting over a random
// run, resizing across kinds, the limit, overflow, the mapped-block limit and
// the reclaim protocol.
#include "lib_quillon_c/core/mem_thin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// A refused huge malloc must come back as null, as the C library's does.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Exercises the allocator through the single root bank of the process, so the tests compare
// counters with values read at their start and free what they allocate. Every block carries 16
// extra bytes that count in the totals, and mem_alloc_large maps a block once that total reaches a
// threshold. An attempt leaves its outcome in the bank's status, which the next attempt
// overwrites, so it is read straight after the call. Tests that change a limit or the reclaim
// handler undo the change before they end, since later tests use the same bank.
root_bank_t *bank() { return mem_root_bank(); }

TEST(MemThinTest, BlockKindsAtTheThreshold) {
  uint64_t start = mem_bank_in_use(bank()), blocks = bank()->mapped_blocks;
  // 786416 + 16 = 786432 reaches the threshold and is exactly 192 pages of 4096, so nothing is
  // rounded. One byte less, as in the next request, totals 786431 and stays on the heap.
  void *mapped = mem_alloc_large(786416);  // total exactly 786,432
  EXPECT_TRUE(mem_block_is_mapped(mapped));
  EXPECT_EQ(mem_block_size(mapped), 786432u - 16);
  EXPECT_EQ(bank()->mapped_blocks, blocks + 1);
  void *heap = mem_alloc_large(786415);
  EXPECT_FALSE(mem_block_is_mapped(heap));
  // Size alone doesn't decide: 4 MiB is far above the threshold, but a block from mem_alloc stays
  // on the heap.
  void *plain = mem_alloc(4 << 20);
  EXPECT_FALSE(mem_block_is_mapped(plain));
  void *odd = mem_alloc_large(1000000);  // mapped sizes round to pages
  // 1000000 + 16 bytes need 245 pages, which is 1003520 bytes; the rounding is usable space and is
  // also charged to the bank.
  EXPECT_EQ(mem_block_size(odd), 1003520u - 16);
  EXPECT_EQ(mem_bank_in_use(bank()), start + 786432 + 786431 + (4 << 20) + 16 + 1003520);
  uint64_t mapped_bytes = bank()->mapped_bytes;
  mem_free(odd);
  EXPECT_EQ(bank()->mapped_bytes, mapped_bytes - 1003520);
  mem_free(mapped);
  mem_free(heap);
  mem_free(plain);
  EXPECT_EQ(mem_bank_in_use(bank()), start);
  EXPECT_EQ(bank()->mapped_blocks, blocks);
  EXPECT_STREQ(mem_impl_name(), "thin");
}

TEST(MemThinTest, RandomRunBalances) {
  uint64_t start = mem_bank_in_use(bank());
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(12345);
  std::vector<std::pair<unsigned char *, size_t>> live;
  // Only the head of each block is written and checked: enough to see moves.
  auto fill = [](unsigned char *p, size_t n, unsigned char v) { memset(p, v, std::min<size_t>(n, 8192)); };
  for (int step = 0; step < 3000; ++step) {
    unsigned op = rng() % 4;
    // A quarter of the sizes range up to 2,000,000, so that blocks fall on both sides of the
    // mapping threshold; the rest stay below 5000 and may be 0.
    size_t n = (rng() % 4 == 0) ? rng() % 2000000 : rng() % 5000;
    if (op <= 1 || live.empty()) {
      bool large = rng() % 2;
      auto *p = static_cast<unsigned char *>(large ? mem_alloc_large(n) : mem_alloc(n));
      // The fill byte is the low byte of the size, so the expected content follows from the
      // recorded size: a block of 5000 bytes holds 136.
      fill(p, n, static_cast<unsigned char>(n));
      live.emplace_back(p, n);
    } else if (op == 2) {
      size_t i = rng() % live.size();
      auto &b = live[i];
      // Only bytes that were written before and survive the resize can be checked, hence the
      // smallest of the old size, the new size and the 8192 that fill writes.
      size_t keep = std::min({b.second, n, size_t{8192}});
      unsigned char v = static_cast<unsigned char>(b.second);
      mem_realloc(&b.first, n);
      for (size_t k = 0; k < keep; k += 997) ASSERT_EQ(b.first[k], v);
      // Refilled for the new size, because the next resize of this block derives its expected byte
      // from b.second.
      fill(b.first, n, static_cast<unsigned char>(n));
      b.second = n;
    } else {
      size_t i = rng() % live.size();
      mem_free(live[i].first);
      live.erase(live.begin() + static_cast<long>(i));
    }
  }
  EXPECT_GE(mem_bank_peak(bank()), mem_bank_in_use(bank()));
  for (auto &b : live) mem_free(b.first);
  EXPECT_EQ(mem_bank_in_use(bank()), start);
}

TEST(MemThinTest, ResizeAcrossKinds) {
  uint64_t start = mem_bank_in_use(bank());
  auto *p = static_cast<unsigned char *>(mem_alloc_large(1000));
  for (int i = 0; i < 1000; ++i) p[i] = static_cast<unsigned char>(i);
  unsigned char *same = p;
  EXPECT_TRUE(mem_realloc_try(&p, 1000));
  EXPECT_EQ(p, same);  // same total: unchanged
  // 900000 bytes are over the threshold, so the heap block is replaced by a mapped one and its
  // 1000 bytes have to move along.
  EXPECT_TRUE(mem_realloc_try(&p, 900000));
  EXPECT_TRUE(mem_block_is_mapped(p));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(i));
  mem_realloc(&p, 3000000);  // stays mapped, through mremap
  EXPECT_TRUE(mem_block_is_mapped(p));
  // Byte 999 is the last one of the first fill and holds 999 mod 256 = 231. After the shrink to
  // 500 the last is byte 499, which holds 243.
  EXPECT_EQ(p[999], static_cast<unsigned char>(999));
  mem_realloc(&p, 500);  // back to the heap
  EXPECT_FALSE(mem_block_is_mapped(p));
  EXPECT_EQ(p[499], static_cast<unsigned char>(499));
  void *q = nullptr;
  mem_realloc(&q, 10);  // a null block is allocated
  EXPECT_NE(q, nullptr);
  mem_free(q);
  mem_free(p);
  EXPECT_EQ(mem_bank_in_use(bank()), start);
}

TEST(MemThinTest, LimitAndOverflow) {
  uint64_t in_use = mem_bank_in_use(bank());
  // Leaves room for 1000 bytes beyond present use, headers included: 2000 can't fit, while 100
  // takes 116 and leaves 884.
  mem_thin_set_limit(in_use + 1000);
  EXPECT_EQ(mem_alloc_try(2000), nullptr);
  EXPECT_EQ(bank()->status, MEM_STATUS_LIMIT);
  void *p = mem_alloc_try(100);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(bank()->status, MEM_STATUS_OK);
  // A failed resize leaves p valid and unchanged, which is why it can still be freed at the end.
  EXPECT_FALSE(mem_realloc_try(&p, 5000));
  EXPECT_EQ(bank()->status, MEM_STATUS_LIMIT);
  // Bytes a pool holds outside the allocator count under the same limit.
  EXPECT_FALSE(mem_charge_try(2000));
  EXPECT_EQ(bank()->status, MEM_STATUS_LIMIT);
  EXPECT_TRUE(mem_charge_try(500));
  EXPECT_EQ(bank()->status, MEM_STATUS_OK);
  // With 116 and 500 taken, 384 bytes are left, too few for 800 + 16. Once the charge is returned,
  // 884 are left and the same request fits.
  EXPECT_EQ(mem_alloc_try(800), nullptr);
  mem_uncharge(500);
  void *r = mem_alloc_try(800);
  EXPECT_NE(r, nullptr);
  mem_free(r);
  mem_thin_set_limit(MEM_NO_LIMIT);
  // No limit is set any more, so the refusal comes from the sum, which would overflow 64 bits, and
  // the status says MACHINE instead of LIMIT.
  EXPECT_FALSE(mem_charge_try(~uint64_t{0}));
  EXPECT_EQ(bank()->status, MEM_STATUS_MACHINE);
  // Adding the 16 header bytes would wrap this size round to 7, so the overflow must be caught
  // before a tiny block is allocated in its place.
  EXPECT_EQ(mem_alloc_try(~static_cast<size_t>(0) - 8), nullptr);
  EXPECT_EQ(bank()->status, MEM_STATUS_MACHINE);
  EXPECT_EQ(mem_alloc_large_try(~static_cast<size_t>(0) - 8), nullptr);
  EXPECT_EQ(bank()->status, MEM_STATUS_MACHINE);
  // This size doesn't overflow with its header, so it gets as far as the C library, which returns
  // null.
  EXPECT_EQ(mem_alloc_try(1ull << 62), nullptr);  // the system refuses
  EXPECT_EQ(bank()->status, MEM_STATUS_MACHINE);
  mem_free(p);
  EXPECT_EQ(mem_bank_in_use(bank()), in_use);
}

TEST(MemThinTest, MappedBlockLimitFallsBackToTheHeap) {
  core_capture capture;
  root_bank_t *b = bank();
  uint64_t saved = b->mapped_block_limit, refusals = b->refusals;
  // Leaves room for exactly one more mapped block, so the second and third requests are served
  // from the heap and counted as refusals.
  b->mapped_block_limit = b->mapped_blocks + 1;
  void *first = mem_alloc_large(1 << 20);
  void *second = mem_alloc_large(1 << 20);
  void *third = mem_alloc_large(1 << 20);
  EXPECT_TRUE(mem_block_is_mapped(first));
  EXPECT_FALSE(mem_block_is_mapped(second));
  EXPECT_FALSE(mem_block_is_mapped(third));
  EXPECT_EQ(b->refusals, refusals + 2);
  int logged = 0;
  for (const auto &l : capture.lines())
    if (l.line == "W: Maximum no heap allocation limit of " + std::to_string(b->mapped_block_limit) + " exceeded.")
      ++logged;
  // The message belongs to the first refusal counted by the bank. If earlier refusals exist, none
  // is expected here, so the test doesn't depend on what ran before it.
  EXPECT_EQ(logged, refusals == 0 ? 1 : 0);
  b->mapped_block_limit = saved;
  mem_free(first);
  mem_free(second);
  mem_free(third);
}

int g_reclaim_calls, g_final_calls;
// Returning true asks the allocator to try again. The first two reclaim calls do so and the third
// gives up, after which the allocator makes one last call at another level.
bool counting_handler(uint32_t level, root_bank_t *, uint64_t size, uint64_t with_header) {
  // The sum is unsigned and may wrap, so the check also holds for a request near the top of the
  // range.
  EXPECT_EQ(with_header, size + 16);
  if (level == MEM_EMERGENCY_RECLAIM) return ++g_reclaim_calls < 3;
  ++g_final_calls;
  return false;
}

TEST(MemThinTest, ReclaimProtocol) {
  core_capture capture;
  root_bank_t *b = bank();
  mem_reclaim_handler_t saved = b->reclaim_handler;
  // Cleared through the field, since the setter objects when a handler is already in place.
  b->reclaim_handler = nullptr;
  EXPECT_EQ(mem_alloc(~static_cast<size_t>(0) - 8), nullptr);
  EXPECT_TRUE(capture.asserted("Out of memory."));
  mem_set_reclaim_handler(b, counting_handler);
  mem_set_reclaim_handler(b, counting_handler);
  EXPECT_TRUE(capture.asserted("Emergency function stack not supported!"));
  g_reclaim_calls = g_final_calls = 0;
  capture.clear();
  EXPECT_EQ(mem_alloc(~static_cast<size_t>(0) - 8), nullptr);
  EXPECT_EQ(g_reclaim_calls, 3);  // two more attempts were asked for
  EXPECT_EQ(g_final_calls, 1);
  // All the retries of one failed request end in a single assert.
  EXPECT_EQ(capture.asserts().size(), 1u);
  b->reclaim_handler = saved;
}

TEST(MemThinTest, StatsAndHelpers) {
  mem_bank_stats_t st;
  mem_statistics(&st);
  // Nothing is allocated or freed after the snapshot, so both figures must agree exactly.
  EXPECT_EQ(st.in_use, mem_bank_in_use(bank()));
  EXPECT_GT(st.process_vsize, 0u);
  char *s = mem_strdup("text");
  EXPECT_STREQ(s, "text");
  mem_free(s);
  auto *z = static_cast<unsigned char *>(mem_calloc(64));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
  mem_free(z);
  // Freeing null has to be accepted and do nothing.
  mem_free(nullptr);
}

}  // namespace
