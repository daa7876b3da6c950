// array: capacity rules, bounds reports and a long randomized comparison
// with std::vector, including the exact capacity after every operation.
#include "lib_quillon_c/text/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

uint64_t cap(const array_t *a) { return a->capacity; }

// Element i holds the value i, so a test can tell from a value where it came from. The caller
// frees the array.
array_t *filled(uint64_t n) {
  array_t *a = array_new(sizeof(uint32_t));
  for (uint32_t i = 0; i < n; i++) array_append(a, &i);
  return a;
}

// Reference of the doubling rule, written from the rule's statement.
uint64_t doubling(uint64_t capacity, uint64_t min, uint64_t n) {
  // With min 1 and capacity 16, n = 8 keeps 16 because 8 is not below 16 / 2, while n = 7 gives 8.
  // Capacity need not be a power of two: from 10, n = 11 gives 20. It must not be 0, or the growth
  // loop would not end.
  uint64_t want = n > min ? n : min;
  if (want > capacity) {
    while (capacity < want) capacity *= 2;
  } else if (want > 1 && want < capacity / 2) {
    while (want < capacity / 2) capacity /= 2;
  }
  return capacity;
}

// Capacity after the calls that size the array exactly, with no rounding up by doubling.
uint64_t exact(uint64_t min, uint64_t n) { return n > min ? n : min; }

}  // namespace

TEST(Array, AppendCapacities) {
  array_t *a = array_new(4);
  EXPECT_EQ(cap(a), 1u);
  std::vector<std::pair<int, uint64_t>> seen;
  for (uint32_t i = 1; i <= 9; i++) {
    array_append(a, &i);
    seen.push_back({int(i), cap(a)});
  }
  // seen[k] is the capacity after k + 1 appends; it doubles only when an append finds the array
  // full, here at the 2nd, 3rd, 5th and 9th.
  EXPECT_EQ(seen[0].second, 1u);
  EXPECT_EQ(seen[1].second, 2u);
  EXPECT_EQ(seen[2].second, 4u);
  EXPECT_EQ(seen[4].second, 8u);
  EXPECT_EQ(seen[8].second, 16u);
  array_free(a);
}

TEST(Array, RemoveShrinksOnlyBelowHalf) {
  array_t *a = filled(16);
  ASSERT_EQ(cap(a), 16u);
  while (array_count(a) > 7) array_remove(a, 0);
  // At 8 elements the capacity was still 16; the removal that left 7 halved it.
  EXPECT_EQ(cap(a), 8u);
  while (array_count(a) > 3) array_remove(a, array_count(a) - 1);
  EXPECT_EQ(cap(a), 4u);
  array_remove(a, 0);
  array_remove(a, 0);
  EXPECT_EQ(cap(a), 4u);  // one wanted element never shrinks
  array_remove(a, 0);
  EXPECT_EQ(cap(a), 4u);
  EXPECT_EQ(array_count(a), 0u);
  array_free(a);
}

TEST(Array, ClearAndMinimumCapacity) {
  array_t *a = filled(5);
  array_set_min_capacity(a, 10);
  // Five appends had left a capacity of 8; raising the minimum gives exactly 10, not the 16 that
  // doubling would.
  EXPECT_EQ(cap(a), 10u);
  array_clear(a);
  EXPECT_EQ(cap(a), 10u);
  array_set_min_capacity(a, 0);
  // A minimum of 0 is kept as 1, so even an empty array has room for one element.
  EXPECT_EQ(array_min_capacity(a), 1u);
  EXPECT_EQ(cap(a), 1u);
  array_free(a);
}

TEST(Array, GrowthZeroesAndInsertRange) {
  array_t *a = filled(3);
  array_set_count(a, 7);
  for (uint64_t i = 3; i < 7; i++) EXPECT_EQ(*(uint32_t *)array_get(a, i), 0u);
  array_insert_range(a, array_count(a), 3);
  EXPECT_EQ(array_count(a), 10u);
  uint32_t v = 77;
  array_insert(a, 1, &v);
  EXPECT_EQ(*(uint32_t *)array_get(a, 1), 77u);
  EXPECT_EQ(*(uint32_t *)array_get(a, 2), 1u);
  array_insert(a, array_count(a), &v);  // index = count appends
  EXPECT_EQ(*(uint32_t *)array_last(a), 77u);
  array_free(a);
}

TEST(Array, MisuseIsReported) {
  array_t *a = filled(5);
  array_t *empty = array_new(4);
  uint32_t v = 1;
  // With 5 elements, index 5 is already bad for get and set, but insertion takes it as an append
  // and fails only from 6. Removing 3 elements from index 3 would end at 6, past the count.
  struct Case {
    const char *text;
    std::function<void()> f;
  } cases[] = {
      {"Out of bounds (5 >= 5).", [&] { array_get(a, 5); }},
      {"Array is empty.", [&] { array_first(empty); }},
      {"Array is empty.", [&] { array_last(empty); }},
      {"Data pointer is NULL.", [&] { array_set(a, 0, nullptr); }},
      {"Out of bounds.", [&] { array_set(a, 5, &v); }},
      {"Out of bounds.", [&] { array_insert(a, 6, &v); }},
      {"Out of bounds.", [&] { array_insert_range(a, 6, 1); }},
      {"Out of bounds.", [&] { array_remove_range(a, 3, 3); }},
      {"Attempt to add an array to itself.", [&] { array_append_array(a, a); }},
      {"Source and destination must be different.", [&] { array_assign(a, a); }},
  };
  for (auto &c : cases) {
    std::string text = files_assertion_text(c.f);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.text << " got: " << text;
  }
  // Index 2 plus 4 elements ends at 6, past the count of 5. The text compared is 13 characters
  // long, so slice[13] is the character right after it.
  std::string slice = files_assertion_text([&] { array_slice(a, 2, 4); });
  EXPECT_EQ(slice.rfind("Out of bounds", 0), 0u);
  EXPECT_NE(slice[13], '.');  // this one has no full stop
  array_t *b = array_new(8);
  EXPECT_NE(files_assertion_text([&] { array_append_array(b, a); })
                .find("Arrays have different element sizes"),
            std::string::npos);
  array_free(b);
  array_free(a);
  array_free(empty);
}

TEST(Array, SliceFindAppendArrayAssign) {
  array_t *a = filled(5);
  // Starting at the count is allowed when the length is 0.
  array_t *s = array_slice(a, array_count(a), 0);
  EXPECT_EQ(array_count(s), 0u);
  array_free(s);
  s = array_slice(a, 1, 3);
  ASSERT_EQ(array_count(s), 3u);
  EXPECT_EQ(*(uint32_t *)array_get(s, 0), 1u);

  array_t *dup = array_dup(a);
  uint32_t two = 2;
  array_append(dup, &two);
  // Returns 0 for a match and gives no ordering, so it suits only a search by equality.
  auto cmp = [](const void *k, const void *e) {
    return int(*(const uint32_t *)k != *(const uint32_t *)e);
  };
  uint64_t idx = 99;
  EXPECT_TRUE(array_find(dup, &two, cmp, &idx));
  EXPECT_EQ(idx, 2u);  // the first of two matches
  uint32_t missing = 1000;
  EXPECT_FALSE(array_contains(dup, &missing, cmp));

  array_t *empty = array_new(4);
  array_t *before = array_dup(a);
  // The source comes first and the destination second: a gains nothing from the empty array, then
  // grows from 5 to 8 elements with the slice's 1, 2, 3 from index 5 on.
  array_append_array(empty, a);
  EXPECT_TRUE(array_equal(a, before));
  array_append_array(s, a);
  EXPECT_EQ(array_count(a), 8u);
  EXPECT_EQ(*(uint32_t *)array_get(a, 5), 1u);

  array_assign(empty, dup);
  EXPECT_TRUE(array_equal(empty, dup));
  EXPECT_EQ(cap(empty), cap(dup));
  for (array_t *x : {a, s, dup, empty, before}) array_free(x);
}

TEST(Array, ShuffleDependsOnCountOnly) {
  array_t *a = filled(50);
  array_t *b = filled(50);
  array_shuffle(a);
  array_shuffle(b);
  // Two separate shuffles agree, so the order cannot depend on state carried from one call to the
  // next.
  EXPECT_TRUE(array_equal(a, b));
  std::vector<uint32_t> v((uint32_t *)array_data(a), (uint32_t *)array_data(a) + 50);
  std::sort(v.begin(), v.end());
  for (uint32_t i = 0; i < 50; i++) EXPECT_EQ(v[i], i);
  array_free(a);
  array_free(b);
}

TEST(Array, RandomizedAgainstVector) {
  // The fixed seed makes a failure repeat at the same step number.
  std::mt19937_64 rng(12345);
  array_t *a = array_new(sizeof(uint64_t));
  std::vector<uint64_t> ref;
  uint64_t capacity = 1, min = 1;
  for (int step = 0; step < 200000; step++) {
    // A draw whose band needs elements falls through to a later band when there are none: 45 on an
    // empty array inserts instead of removing. Draws that match no band change nothing, but the
    // checks still run.
    int op = int(rng() % 100);
    uint64_t v = rng();
    if (op < 40) {
      array_append(a, &v);
      ref.push_back(v);
      capacity = doubling(capacity, min, ref.size());
    } else if (op < 55 && !ref.empty()) {
      uint64_t i = rng() % ref.size();
      array_remove(a, i);
      ref.erase(ref.begin() + i);
      capacity = doubling(capacity, min, ref.size());
    } else if (op < 65) {
      uint64_t i = ref.empty() ? 0 : rng() % (ref.size() + 1);
      array_insert(a, i, &v);
      ref.insert(ref.begin() + i, v);
      capacity = doubling(capacity, min, ref.size());
    } else if (op < 70 && !ref.empty()) {
      uint64_t i = rng() % ref.size();
      // Runs from 0 up to all elements from i on, so the range cannot pass the end: with 5
      // elements and i = 3, n is 0, 1 or 2.
      uint64_t n = rng() % (ref.size() - i + 1);
      array_remove_range(a, i, n);
      ref.erase(ref.begin() + i, ref.begin() + i + n);
      if (n) capacity = doubling(capacity, min, ref.size());
    } else if (op < 75) {
      uint64_t i = rng() % (ref.size() + 1);
      uint64_t n = rng() % 20;
      array_insert_range(a, i, n);
      ref.insert(ref.begin() + i, n, 0);
      capacity = doubling(capacity, min, ref.size());
    } else if (op < 85 && !ref.empty()) {
      uint64_t i = rng() % ref.size();
      array_set(a, i, &v);
      ref[i] = v;
    } else if (op < 87) {
      uint64_t n = rng() % 300;
      array_set_count_exact(a, n);
      ref.resize(n, 0);
      // Later doubling starts from this exact value: 100 elements give 100, and one more append
      // gives 200.
      capacity = exact(min, n);
    } else if (op < 88) {
      uint64_t m = 1 + rng() % 64;
      array_set_min_capacity(a, m);
      // Setting the same minimum again must leave spare room alone: 9 elements in a capacity of 16
      // stay at 16, where the exact rule would give 9.
      if (m != min) capacity = exact(m, ref.size());
      min = m;
    } else if (op < 89 && ref.size() > 400) {
      array_clear(a);
      ref.clear();
      // Clearing goes straight to the minimum; under the doubling rule a minimum of 1 would have
      // left the capacity unshrunk.
      capacity = min;
    }
    ASSERT_EQ(array_count(a), ref.size()) << step;
    ASSERT_EQ(cap(a), capacity) << step;
    // Comparing all the bytes costs time in proportion to the length, so long arrays get it only
    // on every 97th step.
    if (step % 97 == 0 || ref.size() < 8) {
      ASSERT_TRUE(ref.empty() || memcmp(array_data(a), ref.data(), ref.size() * 8) == 0)
          << step;
    }
  }
  array_free(a);
}

TEST(Array, TryFormsAndFootprint) {
  array_t *a = array_try_new_with_count(16, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(array_count(a), 3u);
  // A count given at creation sets the capacity exactly, so the fourth element doubles 3 to 6.
  EXPECT_EQ(cap(a), 3u);
  char e[16] = "abc";
  EXPECT_TRUE(array_try_append(a, e));
  EXPECT_EQ(cap(a), 6u);
  EXPECT_STREQ((const char *)array_last(a), "abc");
  // The footprint counts all 6 slots of 16 bytes, not just the 4 in use, plus the header.
  EXPECT_EQ(array_footprint(a), 6 * 16 + sizeof(array_t));
  array_free(a);
  array_t *z = array_new_with_count(8, 0);
  EXPECT_EQ(cap(z), 1u);
  array_free(z);
}
