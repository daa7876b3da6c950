// Index table memory: a random run of allocations and frees of every kind
// of size against a std::map of live blocks (no two overlap, each keeps its
// bytes, every mapping goes back once all is free); a freed run is used
// again; threads at once; the memory API's limit holds for it block by
// block, and blocks of the memory API are freed here too; and, under ASan,
// an overrun past a block and a write after its free are caught.
#include "vuridodid/lib/engine/index/bp_index_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "vuridodid/support/bp_test_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGES_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PAGES_TEST_ASAN 1
#endif

namespace {

const bool kStarted = bp_test_start_library();
const uint64_t kCycle = (uint64_t{1} << 19) + 512;

// Sizes of every kind: below a granule, on and past one, a compact array, a
// cycle image, several huge pages, and more than a chunk.
const uint64_t kSizes[] = {1, 512, 4096, 4097, 262144, kCycle, 3u << 20, 40u << 20};

struct live_t {
  uint64_t size;
  uint8_t mark;
};

// The bytes checked: all of a small block, both ends of a large one.
void fill(uint8_t *p, uint64_t size, uint8_t mark) {
  if (size <= (1u << 20)) {
    memset(p, mark, size);
    return;
  }
  memset(p, mark, 4096);
  memset(p + size - 4096, mark, 4096);
}

bool intact(const uint8_t *p, uint64_t size, uint8_t mark) {
  auto same = [&](uint64_t from, uint64_t n) {
    for (uint64_t i = from; i < from + n; i++)
      if (p[i] != mark) return false;
    return true;
  };
  return size <= (1u << 20) ? same(0, size) : same(0, 4096) && same(size - 4096, 4096);
}

TEST(IndexPages, BlocksNeverOverlapKeepTheirBytesAndAllMappingsGoBack) {
  ASSERT_TRUE(kStarted);
  const uint64_t before = bp_index_pages_mapped();
  const uint64_t in_use = mem_bank_in_use(mem_root_bank());
  std::mt19937_64 random(20261225);
  std::map<uintptr_t, live_t> model;
  for (int op = 0; op < 3000; op++) {
    bool take = model.empty() || (model.size() < 200 && random() % 5 < 3);
    if (take) {
      uint64_t size = kSizes[random() % (sizeof kSizes / sizeof kSizes[0])];
      auto *p = static_cast<uint8_t *>(random() % 2 ? bp_index_pages_alloc(size) : bp_index_pages_alloc_try(size));
      ASSERT_NE(p, nullptr);
      uintptr_t at = reinterpret_cast<uintptr_t>(p);
      ASSERT_EQ(at % 4096, 0u) << size;
      auto next = model.lower_bound(at);
      if (next != model.end()) {
        ASSERT_LE(at + size, next->first) << "overlaps the block after it";
      }
      if (next != model.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second.size, at) << "overlaps the block before it";
      }
      uint8_t mark = static_cast<uint8_t>(op | 1);
      fill(p, size, mark);
      model[at] = live_t{size, mark};
    } else {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      auto *p = reinterpret_cast<uint8_t *>(it->first);
      ASSERT_TRUE(intact(p, it->second.size, it->second.mark)) << "block of " << it->second.size << " changed";
      bp_index_pages_free(p);
      model.erase(it);
    }
  }
  EXPECT_GT(bp_index_pages_mapped(), before);
  for (auto &[at, b] : model) {
    ASSERT_TRUE(intact(reinterpret_cast<uint8_t *>(at), b.size, b.mark));
    bp_index_pages_free(reinterpret_cast<void *>(at));
  }
  EXPECT_EQ(bp_index_pages_mapped(), before);
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), in_use) << "every charge given back";
}

TEST(IndexPages, AFreedRunIsUsedAgainAndAnEmptiedMappingIsReleased) {
  const uint64_t before = bp_index_pages_mapped();
  void *a = bp_index_pages_alloc(kCycle);
  void *b = bp_index_pages_alloc(kCycle);
  void *c = bp_index_pages_alloc(kCycle);
  const uint64_t held = bp_index_pages_mapped();
  EXPECT_GT(held, before);
  bp_index_pages_free(b);
  void *again = bp_index_pages_alloc(kCycle);
  EXPECT_EQ(again, b);
  EXPECT_EQ(bp_index_pages_mapped(), held);
  for (void *p : {a, again, c}) bp_index_pages_free(p);
  EXPECT_EQ(bp_index_pages_mapped(), before);
  bp_index_pages_free(nullptr);
}

TEST(IndexPages, ThreadsAllocateAndFreeAtOnce) {
  const uint64_t before = bp_index_pages_mapped();
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &bad] {
      std::mt19937_64 random(t);
      std::vector<std::pair<uint8_t *, uint64_t>> mine;
      for (int op = 0; op < 400; op++) {
        if (mine.size() < 20 && (mine.empty() || random() % 2)) {
          uint64_t size = kSizes[random() % 6];
          auto *p = static_cast<uint8_t *>(bp_index_pages_alloc(size));
          fill(p, size, static_cast<uint8_t>(t + 1));
          mine.emplace_back(p, size);
        } else {
          auto [p, size] = mine.back();
          mine.pop_back();
          if (!intact(p, size, static_cast<uint8_t>(t + 1))) bad[t]++;
          bp_index_pages_free(p);
        }
      }
      for (auto [p, size] : mine) {
        if (!intact(p, size, static_cast<uint8_t>(t + 1))) bad[t]++;
        bp_index_pages_free(p);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
  EXPECT_EQ(bp_index_pages_mapped(), before);
}

TEST(IndexPages, ABlockOfTheMemoryApiIsFreedToo) {
  void *p = mem_aligned_alloc(kCycle, 4096);
  memset(p, 7, kCycle);
  bp_index_pages_free(p);
}

// The limit is what makes the index roll over to cheaper modes: its
// memory must count, block by block. With 16 MiB left a cycle is served
// and charged, 20 MiB are refused, and a freed cycle's bytes come back at
// once while its chunk stays mapped for the block beside it.
TEST(IndexPages, TheMemoryLimitHoldsBlockByBlock) {
  void *beside = bp_index_pages_alloc_try(kCycle);
  const uint64_t limit = mem_thin_get_limit();
  const uint64_t start = mem_bank_in_use(mem_root_bank());
  const uint64_t mapped = bp_index_pages_mapped();
  mem_thin_set_limit(start + (16u << 20));
  void *cycle = bp_index_pages_alloc_try(kCycle);
  const uint64_t held = mem_bank_in_use(mem_root_bank()) - start;
  void *big = bp_index_pages_alloc_try(20u << 20);
  bp_index_pages_free(cycle);
  const uint64_t after = mem_bank_in_use(mem_root_bank());
  mem_thin_set_limit(limit);
  EXPECT_NE(cycle, nullptr);
  EXPECT_GE(held, kCycle);
  EXPECT_LE(held, kCycle + 2 * 4096);  // whole granules, and the guard under ASan
  EXPECT_EQ(big, nullptr);
  EXPECT_EQ(after, start);
  EXPECT_EQ(bp_index_pages_mapped(), mapped);
  bp_index_pages_free(beside);
}

#ifdef PAGES_TEST_ASAN
TEST(IndexPagesDeathTest, AnOverrunAndAWriteAfterFreeAreCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct row {
    const char *name;
    bool freed;
    uint64_t at;
  } rows[] = {{"one byte past the end", false, kCycle}, {"after the free", true, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    void *keeper = bp_index_pages_alloc(kCycle);  // keeps the mapping after the free
    auto *p = static_cast<uint8_t *>(bp_index_pages_alloc(kCycle));
    EXPECT_DEATH(
        {
          if (r.freed) bp_index_pages_free(p);
          static_cast<volatile uint8_t *>(p)[r.at] = 1;
        },
        "use-after-poison");
    bp_index_pages_free(p);
    bp_index_pages_free(keeper);
  }
}
#endif

}  // namespace
