// The three orders of sort records against std::sort with the comparisons
// written out here, over batches full of equal keys; the batch size rule;
// a batch of another element size refused.
#include "vuridodid/lib/engine/cluster/object/bp_sort_blocklet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Evaluated during static initialization, ahead of the tests, for the effect of the call.
const bool kStarted = bp_test_start_library();

using record = bp_sort_blocklet_t;

// Tuples compare field by field: header slot first, then cluster, then hash prefix. Records that
// agree in all three are ties whose order is left open.
auto cluster_key(const record &r) { return std::make_tuple(r.header_slot, r.cluster, r.hash_prefix); }

// Sorts a copy of v with the library and hands back the records.
std::vector<record> sorted(const std::vector<record> &v, void (*sort)(array_t *)) {
  array_t *a = array_new(sizeof(record));
  // An empty vector may hand out a null data pointer, so nothing is appended and the sort sees an
  // empty array.
  if (!v.empty()) array_append_n(a, v.data(), v.size());
  sort(a);
  std::vector<record> out(array_count(a));
  for (size_t i = 0; i < out.size(); ++i) out[i] = *static_cast<record *>(array_get(a, i));
  array_free(a);
  return out;
}

std::vector<record> random_batch(std::mt19937_64 &rng, size_t n) {
  std::vector<record> v(n);
  for (size_t i = 0; i < n; ++i) {
    // Few distinct values so that every tie-break is reached; slots near
    // the top and "no header" too.
    uint32_t slot = rng() % 5 == 0 ? BP_SORT_BLOCKLET_NO_SLOT : static_cast<uint32_t>(0xFFFFFFF0u + rng() % 20);
    // The cluster product wraps at 32 bits, leaving four values from 3 to 0xC0000003. Slots wrap
    // as well, from 0xFFFFFFF0 through 0xFFFFFFFF to 3. Values with the top bit set would expose a
    // signed comparison.
    bp_sort_blocklet_init(&v[i], static_cast<uint32_t>(rng() % 6) * 0x40000000u + 3, (rng() % 4) << 62 | rng() % 3,
                          slot, i);
    // Assigned after the init call, which sets the group key to 0. Seven values in the top three
    // bits leave many ties.
    v[i].group_key = (rng() % 7) << 61;
  }
  return v;
}

// Same records, ignoring order.
bool same_records(std::vector<record> a, std::vector<record> b) {
  // Covers all five fields, so a record that was lost, doubled or half copied by a sort shows up
  // as a difference.
  auto all = [](const record &r) { return std::make_tuple(r.hash_prefix, r.cluster, r.header_slot, r.group_key, r.blob_index); };
  auto less = [&](const record &x, const record &y) { return all(x) < all(y); };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const record &x, const record &y) { return all(x) == all(y); });
}

TEST(BpSortBlocklet, OrdersAgreeWithStdSort) {
  std::mt19937_64 rng(66);
  for (size_t n : {0, 1, 2, 7, 100, 3000}) {
    std::vector<record> v = random_batch(rng, n);
    std::shuffle(v.begin(), v.end(), rng);

    std::vector<record> model = v;
    std::sort(model.begin(), model.end(), [](const record &a, const record &b) { return cluster_key(a) < cluster_key(b); });
    std::vector<record> got = sorted(v, bp_sort_blocklets_by_cluster);
    ASSERT_TRUE(same_records(got, v)) << n;
    // Only keys are compared, because neither sort promises an order among equal records. The
    // check above already covers the other fields.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(cluster_key(got[i]), cluster_key(model[i])) << n << " at " << i;

    got = sorted(v, bp_sort_blocklets_by_index);
    ASSERT_TRUE(same_records(got, v));
    // The blob indexes are 0 to n - 1 without repeats, so after the sort each must equal its
    // position.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i].blob_index, i);

    model = v;
    // Group order is descending, unlike the other two.
    std::sort(model.begin(), model.end(), [](const record &a, const record &b) { return a.group_key > b.group_key; });
    got = sorted(v, bp_sort_blocklets_by_group);
    ASSERT_TRUE(same_records(got, v));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i].group_key, model[i].group_key) << i;
  }
}

TEST(BpSortBlocklet, ClusterOrderFollowsHeaderSlots) {
  record a, b, c;
  // Cluster numbers run against the slots on purpose: sorting by number would give 1, 3, 7 instead
  // of 7, 3, 1.
  bp_sort_blocklet_init(&a, 7, 1, 2, 0);
  bp_sort_blocklet_init(&b, 3, 1, 5, 1);
  bp_sort_blocklet_init(&c, 1, 0, BP_SORT_BLOCKLET_NO_SLOT, 2);
  EXPECT_EQ(a.group_key, 0u);
  std::vector<record> got = sorted({c, b, a}, bp_sort_blocklets_by_cluster);
  ASSERT_EQ(got.size(), 3u);
  // Cluster 7's header lies first; a cluster with no live header goes last.
  EXPECT_EQ(got[0].cluster, 7u);
  EXPECT_EQ(got[1].cluster, 3u);
  EXPECT_EQ(got[2].cluster, 1u);
}

TEST(BpSortBlocklet, BatchSizeFollowsTheBudget) {
  struct {
    // The expected size is the smaller of wanted and budget / 32, with the quotient raised to at
    // least 1: 1048576 / 32 is 32768, and 16 / 32 becomes 1. Wanting 0 still gives 0.
    uint64_t wanted, budget, size;
  } cases[] = {
      {100, 16, 1},           {10, 1 << 20, 10},          {1 << 20, 1048576, 32768},
      {1 << 20, 2097152, 65536}, {1 << 20, 63, 1},       {5, 0, 1},
      {0, 1 << 20, 0},        {UINT64_MAX, UINT64_MAX, UINT64_MAX / 32},
  };
  for (const auto &c : cases)
    EXPECT_EQ(bp_sort_blocklet_batch_size(c.wanted, c.budget), c.size) << c.wanted << " " << c.budget;
}

TEST(BpSortBlocklet, ABatchOfAnotherSizeIsRefused) {
  core_capture capture;
  array_t *a = array_new(sizeof(uint64_t));
  uint64_t values[] = {3, 1, 2};
  array_append_n(a, values, 3);
  bp_sort_blocklets_by_index(a);
  EXPECT_TRUE(capture.asserted("Invalid array size."));
  // The first value is still 3, where a sort would have put 1, so the refused array was left as it
  // was.
  EXPECT_EQ(*static_cast<uint64_t *>(array_get(a, 0)), 3u);
  array_free(a);
}

}  // namespace
