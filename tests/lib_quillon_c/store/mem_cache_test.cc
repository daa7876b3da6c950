// Slab frame cache: frame and slab arithmetic, the free-chain order, the walk
// over frames in use against a set of handed-out frames, slab release.
#include "lib_quillon_c/store/mem_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Drives a cache that cuts memory supplied by the caller into equal frames. The tests lend it
// slabs from this static buffer or from vectors, take and return frames, and compare addresses and
// counts with worked values or with a set of frames in use. The 8-byte alignment makes the start
// offsets exact, so g_area + 4 really is 4 past a boundary. Slabs are taken back with
// mem_cache_release_empty_slab before mem_cache_destroy, which asserts while one remains.
alignas(8) unsigned char g_area[4096];

TEST(MemCache, FrameAndSlabArithmetic) {
  const struct {
    uint64_t frame, offset, length, want_size, want_frames;
  } cases[] = {
      {20, 4, 100, 24, 4},  // 100 bytes, 4 past a boundary: 96 usable
      {20, 0, 100, 24, 4},
      {8, 1, 16, 8, 1},
      {1, 0, 64, 8, 8},
      {24, 7, 247 - 7, 24, 9},
  };
  for (const auto &c : cases) {
    mem_cache_t *m = mem_cache_create(c.frame);
    EXPECT_EQ(mem_cache_frame_size(m), c.want_size);
    // The start is aligned first, then the rest is divided: {24, 7, 240} loses 1 byte to reach
    // offset 8, and 239 / 24 gives 9 frames. {8, 1, 16} loses 7 bytes, and the 9 left hold one
    // frame.
    mem_cache_add_slab(m, g_area + c.offset, c.length);
    EXPECT_EQ(mem_cache_total_frames(m), c.want_frames) << c.frame << "/" << c.offset;
    EXPECT_EQ(mem_cache_memory(m), c.length);
    EXPECT_EQ(mem_cache_release_empty_slab(m), g_area + c.offset);
    mem_cache_destroy(m);
  }
  mem_cache_t *m = mem_cache_create(20);
  // 10 * 24 bytes plus 7 for the worst start, one byte past a boundary.
  EXPECT_EQ(mem_cache_slab_bytes(m, 10), 247u);
  // n frames fit in slab_bytes(n) at any alignment.
  for (uint64_t off = 0; off < 8; ++off) {
    mem_cache_add_slab(m, g_area + off, mem_cache_slab_bytes(m, 10));
    EXPECT_EQ(mem_cache_total_frames(m), 10u);
    mem_cache_release_empty_slab(m);
  }
  mem_cache_destroy(m);
}

TEST(MemCache, LastFreedIsNextHandedOut) {
  mem_cache_t *m = mem_cache_create(24);
  mem_cache_add_slab(m, g_area, 24 * 4);
  void *a = mem_cache_alloc(m), *b = mem_cache_alloc(m);
  EXPECT_EQ(a, g_area);  // chained in address order
  EXPECT_EQ(b, g_area + 24);
  mem_cache_free(m, a);
  mem_cache_free(m, b);
  // Frees push onto the chain and allocations pop from it: a went in before b, so b comes out
  // first.
  EXPECT_EQ(mem_cache_alloc(m), b);
  EXPECT_EQ(mem_cache_alloc(m), a);
  for (int i = 0; i < 2; ++i) EXPECT_NE(mem_cache_alloc(m), nullptr);
  EXPECT_EQ(mem_cache_alloc(m), nullptr);
  EXPECT_EQ(mem_cache_used_frames(m), 4u);
  // A slab with frames in use is not given back; nullptr says that none was empty.
  EXPECT_EQ(mem_cache_release_empty_slab(m), nullptr);
  for (int i = 0; i < 4; ++i) mem_cache_free(m, g_area + 24 * i);
  EXPECT_EQ(mem_cache_release_empty_slab(m), g_area);
  mem_cache_destroy(m);
}

// Random allocations and frees over three slabs, against the set of frames
// handed out; the walk over used frames must list exactly that set in order.
TEST(MemCache, RandomUseMatchesModel) {
  std::mt19937 rng(26);
  mem_cache_t *m = mem_cache_create(40);
  std::vector<std::vector<unsigned char>> areas = {std::vector<unsigned char>(413),
                                                   std::vector<unsigned char>(1001),
                                                   std::vector<unsigned char>(87)};
  // From aligned starts the 40-byte frames fit 10, 25 and 2 times, each slab with an unused tail.
  for (auto &a : areas) mem_cache_add_slab(m, a.data(), a.size());
  const uint64_t total = mem_cache_total_frames(m);
  std::set<void *> used;
  std::vector<void *> order;  // slab order, then address
  for (int step = 0; step < 2000; ++step) {
    // When the cache is full this condition fails and the step frees a frame instead, so
    // mem_cache_alloc is expected to succeed here.
    if (rng() % 2 && used.size() < total) {
      void *f = mem_cache_alloc(m);
      ASSERT_NE(f, nullptr);
      EXPECT_TRUE(mem_cache_is_frame(m, f));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 8, 0u);
      ASSERT_TRUE(used.insert(f).second) << "frame handed out twice";
      if (rng() % 2) std::memset(f, 0xA5, 40);  // users overwrite the marker
    } else if (!used.empty()) {
      auto it = std::next(used.begin(), static_cast<long>(rng() % used.size()));
      mem_cache_free(m, *it);
      used.erase(it);
    }
    ASSERT_EQ(mem_cache_used_frames(m), used.size());
    ASSERT_EQ(mem_cache_free_frames(m), total - used.size());
    if (step % 50 == 0) {
      std::set<void *> walked;
      for (void *f = mem_cache_next_used(m, nullptr); f != nullptr; f = mem_cache_next_used(m, f))
        walked.insert(f);
      ASSERT_EQ(walked, used);
    }
  }
  for (void *f : used) mem_cache_free(m, f);
  while (mem_cache_release_empty_slab(m) != nullptr) {
  }
  EXPECT_EQ(mem_cache_slab_count(m), 0u);
  mem_cache_destroy(m);
}

TEST(MemCache, MisuseAsserts) {
  core_capture capture;
  mem_cache_t *m = mem_cache_create(16);
  // Frames start at 0, 16, 32 and 48, so g_area + 4 lies inside the slab but on no frame start,
  // while g_area + 1000 lies outside it.
  mem_cache_add_slab(m, g_area, 64);
  const struct {
    std::function<void()> call;
    const char *text;
  } cases[] = {
      {[&] { mem_cache_create(0); }, "Frame size is too small."},
      {[&] { mem_cache_add_slab(m, g_area, 64); }, "Slab already added."},
      {[&] { mem_cache_add_slab(m, g_area + 100, 15); }, "No frames can be stored on this slab."},
      {[&] { mem_cache_free(m, g_area + 1000); }, "Invalid slab frame:"},
      {[&] { mem_cache_free(m, g_area + 4); }, "Invalid slab frame:"},
      {[&] { mem_cache_next_used(m, g_area + 1000); }, "Invalid slab frame:"},
      {[&] { mem_cache_destroy(m); }, "Destroying cache with 1 allocated slab(s)."},
      {[&] { mem_cache_check(nullptr); }, "Is NULL."},
  };
  for (const auto &c : cases) {
    // Without this, a message from an earlier case could satisfy the next one.
    capture.clear();
    c.call();
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
  }
  // The refused destroy in the table must leave m usable, because it is emptied and destroyed
  // here.
  mem_cache_release_empty_slab(m);
  mem_cache_destroy(m);
}

}  // namespace
