// Merge sort against std::stable_sort on random records with many equal keys.
#include "lib_quillon_c/text/rs_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Equal keys are told apart by serial, the input position. The five pad bytes bring the fields to
// 13, which alignment rounds up to 16, so the sort must move whole elements by the size it is
// given.
struct record {
  uint32_t key;
  uint32_t serial;
  char pad[5];
};

// Ties return 0 whatever the serials are, which leaves their order to the sort. Comparing avoids
// subtraction, where 0 - 1 would wrap in uint32_t.
int by_key(const void *a, const void *b) {
  uint32_t x = static_cast<const record *>(a)->key, y = static_cast<const record *>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST(RsSort, AgreesWithStableSort) {
  std::mt19937 gen(11);
  for (size_t n : {0, 1, 2, 3, 7, 64, 1000, 4097}) {
    // A spread of 1 makes all keys 0, so the sorted output has to equal the input order.
    for (uint32_t spread : {1u, 5u, 1000000u}) {
      std::vector<record> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = {(uint32_t)(gen() % spread), (uint32_t)i, {}};
      std::vector<record> ref = v;
      std::stable_sort(ref.begin(), ref.end(),
                       [](const record &a, const record &b) { return a.key < b.key; });
      rs_merge_sort(v.data(), n, sizeof(record), by_key);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(v[i].key, ref[i].key) << n << " " << i;
        ASSERT_EQ(v[i].serial, ref[i].serial) << "stability, n " << n << " at " << i;
      }
    }
  }
}

TEST(RsSort, SingleElementAllocatesNothing) {
  record one = {5, 1, {}};
  uint64_t before = mem_bank_in_use(mem_root_bank());
  rs_merge_sort(&one, 1, sizeof one, by_key);
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), before);
  EXPECT_EQ(one.key, 5u);
}

}  // namespace
