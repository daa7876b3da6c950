// Chunked arrays against std::vector: random appends, puts and count
// changes; element addresses stay put while their chunk lives, and kept
// chunks keep their bytes across a shrink and regrow.
#include "lib_quillon_c/store/array2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib_quillon_c/text/array.h"

#include "lib_quillon_c/support/core_test_util.h"

namespace {

TEST(Array2, RandomOperationsMatchVector) {
  std::mt19937_64 rng(26);
  // Neither number is a power of two, so a mix-up between elements, chunks and bytes shows up in
  // the results.
  const uint64_t per = 5, width = 12;
  array2_t *a = array2_create(width, per);
  // Every slot of every live chunk, in range or not, and its address once seen.
  std::vector<std::vector<uint8_t>> slots(per, std::vector<uint8_t>(width, 0));
  std::vector<void *> addresses(per, nullptr);
  uint64_t count = 0;
  auto resize_chunks = [&](uint64_t chunks) {
    slots.resize(chunks * per, std::vector<uint8_t>(width, 0));  // new chunks are zero
    addresses.resize(chunks * per, nullptr);
  };
  for (int step = 0; step < 3000; ++step) {
    std::vector<uint8_t> e(width);
    for (auto &b : e) b = static_cast<uint8_t>(rng());
    switch (rng() % 4) {
      case 0:
      case 1:
        array2_append(a, e.data());
        // A full last chunk makes the append add one more: with 5 elements in 5 slots, the sixth
        // brings the capacity to 10.
        if (count == slots.size()) resize_chunks(slots.size() / per + 1);
        slots[count++] = e;
        break;
      case 2:
        if (count > 0) {
          const uint64_t i = rng() % count;
          array2_put(a, i, e.data());
          slots[i] = e;
        }
        break;
      case 3: {
        count = rng() % 60;
        array2_set_count(a, count);
        // Rounds up to whole chunks: 7 elements need (7 + 4) / 5 = 2. One chunk stays even when
        // the count is zero.
        const uint64_t chunks = count == 0 ? 1 : (count + per - 1) / per;
        // Cut before growing, so a chunk that comes back later starts as zeros with no address on
        // record. Slots past the count in a kept chunk are not cleared in the model either.
        if (chunks * per < slots.size()) {
          slots.resize(chunks * per);  // freed chunks: their addresses are gone
          addresses.resize(chunks * per);
        }
        resize_chunks(chunks);
        break;
      }
    }
    ASSERT_EQ(array2_count(a), count);
    ASSERT_EQ(a->capacity, slots.size());
    for (uint64_t i = 0; i < count; ++i) {
      void *p = array2_get(a, i);
      ASSERT_EQ(std::memcmp(p, slots[i].data(), width), 0) << i;
      if (addresses[i] != nullptr) {
        ASSERT_EQ(p, addresses[i]) << "element moved";
      }
      // The first sight of an element records its address; each later step must find it there
      // again.
      addresses[i] = p;
    }
  }
  array2_destroy(a);
}

TEST(Array2, EdgeCases) {
  array2_t *a = array2_create(4, 4);
  for (uint32_t v = 0; v < 4; ++v) array2_append(a, &v);
  EXPECT_EQ(a->capacity, 4u);
  uint32_t v = 4;
  // The fifth element no longer fits the first chunk of four.
  array2_append(a, &v);
  EXPECT_EQ(a->capacity, 8u);
  void *first = array2_get(a, 0);
  for (uint32_t k = 0; k < 100; ++k) array2_append(a, &k);
  EXPECT_EQ(array2_get(a, 0), first);
  EXPECT_EQ(array2_memory_size(a), a->capacity * 4 + array_footprint(a->chunks) + sizeof(array2_t));
  array2_destroy(a);

  // 2 -> 7 keeps elements 2 and 3 of the first chunk as they were.
  a = array2_create(4, 4);
  for (uint32_t k = 10; k < 14; ++k) array2_append(a, &k);
  array2_set_count(a, 2);
  array2_set_count(a, 7);
  EXPECT_EQ(*static_cast<uint32_t *>(array2_get(a, 3)), 13u);
  // Element 4 lies in the chunk added by the regrow, so it reads as zero, while element 3 still
  // has its old 13.
  EXPECT_EQ(*static_cast<uint32_t *>(array2_get(a, 4)), 0u);
  EXPECT_EQ(a->capacity, 8u);
  array2_destroy(a);

  core_capture capture;
  a = array2_create(4, 4);
  // Nine elements in fours need three chunks.
  for (uint32_t k = 0; k < 9; ++k) array2_append(a, &k);
  EXPECT_EQ(array_count(a->chunks), 3u);
  array2_set_count(a, 0);
  EXPECT_EQ(array_count(a->chunks), 1u);
  EXPECT_EQ(array2_get(a, 0), nullptr);
  EXPECT_TRUE(capture.asserted("Out of bounds (0 >= 0)."));
  capture.clear();
  array2_put(a, 0, &v);
  EXPECT_TRUE(capture.asserted("Out of bounds."));
  array2_append(a, nullptr);
  EXPECT_TRUE(capture.asserted("NULL data."));
  // Makes index 0 valid, so the put below fails on its null data and not on the bounds.
  array2_append(a, &v);
  array2_put(a, 0, nullptr);
  EXPECT_TRUE(capture.asserted("Data pointer is NULL."));
  array2_destroy(a);
}

}  // namespace
