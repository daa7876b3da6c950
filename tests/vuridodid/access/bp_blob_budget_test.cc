// The BLOB budget: grants per window, charges, the cluster set, clamping at
// the 64-bit limits, a random run against a closed-form model; masks: text,
// parser (case, empty pieces, no trimming, unknown names), settings check.
#include "vuridodid/lib/access/bp_blob_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Operation numbers double as bit positions in a budget's mask: index bucket reads are budgeted by
// 1u << kIndex, which is 4. The literal masks further down follow from that: 7 budgets all three
// operations, 2 budgets cluster header writes alone.
const int kReadsC = BP_BLOB_BUDGET_CLUSTER_HEADER_READS;
const int kIndex = BP_BLOB_BUDGET_INDEX_BUCKET_READS;
const uint64_t kMiB = 1048576;
const int64_t kMax = std::numeric_limits<int64_t>::max();
const int64_t kMin = std::numeric_limits<int64_t>::min();

// Owns the budget for the length of a test. A failed ASSERT returns from the test body at once,
// and the destructor still runs then.
struct budget_ptr {
  bp_blob_budget_t *b;
  explicit budget_ptr(bp_blob_budget_t *budget) : b(budget) {}
  ~budget_ptr() { bp_blob_budget_destroy(b); }
};

// Asks and, when allowed, charges; as the matcher does before a lookup.
bool take(bp_blob_budget_t *b, int operation) {
  // A refusal charges nothing, so asking again and again leaves the allowance at 0 instead of
  // driving it below.
  if (!bp_blob_budget_allowed(b, operation)) return false;
  bp_blob_budget_charge(b, operation);
  return true;
}

TEST(BpBlobBudget, DefaultsAndNullAllowEverythingAndChargeNothing) {
  bp_settings_t *settings = bp_settings_create();
  budget_ptr d(bp_blob_budget_create_from_settings(settings));
  // The settings go before the budget is looked at, so the budget must have taken its values over
  // at creation.
  bp_settings_destroy(settings);
  EXPECT_EQ(d.b->window, kMiB);
  EXPECT_EQ(d.b->read_count, -1);
  EXPECT_EQ(d.b->write_count, -1);
  EXPECT_EQ(d.b->mask, 0u);
  budget_ptr u(bp_blob_budget_create_unlimited());
  EXPECT_EQ(u.b->window, static_cast<uint64_t>(kMax));
  // Counts of 0 everywhere but nothing budgeted: still unlimited.
  budget_ptr z(bp_blob_budget_create(16384, 0, 0, 0));
  // The cast gives the null entry the same type as the others; a bare nullptr would stop the
  // compiler from deducing the list's element type.
  for (bp_blob_budget_t *b : {d.b, u.b, z.b, static_cast<bp_blob_budget_t *>(nullptr)}) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(take(b, kReadsC));
      EXPECT_TRUE(take(b, kIndex));
      bp_blob_budget_add_cluster(b, static_cast<uint32_t>(i));
      // The clusters added are 0 to 99 and the ones asked for start at 1000, so a true answer here
      // comes from the missing limit and not from a recorded cluster.
      EXPECT_TRUE(bp_blob_budget_contains_cluster(b, 1000u + i));
    }
    bp_blob_budget_add_bytes(b, 100 * kMiB);
    if (b == nullptr) continue;
    // Clusters are recorded even when nothing is budgeted: 100 distinct numbers went in.
    EXPECT_EQ(bp_blob_budget_cluster_count(b), 100u);
  }
  // With an empty mask the hundred reads of each kind and the hundred clusters left both
  // allowances at their starting 0.
  EXPECT_EQ(z.b->read_allowance, 0);
  EXPECT_EQ(z.b->write_allowance, 0);
  EXPECT_EQ(bp_blob_budget_cluster_count(nullptr), 0u);
}

TEST(BpBlobBudget, ReadsPerWindow) {
  budget_ptr p(bp_blob_budget_create(kMiB, 2, -1, 1u << kIndex));
  bp_blob_budget_t *b = p.b;
  EXPECT_TRUE(take(b, kIndex));
  EXPECT_TRUE(take(b, kIndex));
  EXPECT_FALSE(take(b, kIndex));
  EXPECT_TRUE(take(b, kReadsC));  // not in the mask
  // The first window is granted at creation: up to 1 MiB grants nothing.
  bp_blob_budget_add_bytes(b, kMiB - 1);
  // The total is now exactly 1 MiB. Windows are counted rounding up, so this is still one window,
  // the one granted at creation.
  bp_blob_budget_add_bytes(b, 1);
  EXPECT_FALSE(take(b, kIndex));
  bp_blob_budget_add_bytes(b, 1);  // a begun second window
  EXPECT_TRUE(take(b, kIndex));
  EXPECT_TRUE(take(b, kIndex));
  EXPECT_FALSE(take(b, kIndex));
  // Several windows at once grant each one's count.
  bp_blob_budget_add_bytes(b, 3 * kMiB);  // 4 MiB + 1: five windows
  EXPECT_EQ(b->windows_granted, 5u);
  // The second window's two reads were spent above, so the three new windows bring 0 + 3 x 2 = 6.
  EXPECT_EQ(b->read_allowance, 6);
}

// A cluster is reported as contained when it is recorded or when another header write could be
// paid for. Both rows grant one write per window; the second also budgets reads, with enough of
// them left that they do not influence the answers.
TEST(BpBlobBudget, ClusterHeaderWrites) {
  struct Case {
    const char *name;
    int64_t reads, writes;
    uint64_t mask;
  } cases[] = {
      {"writes only", -1, 1, 1u << BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES},
      {"reads and writes", 5, 1, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    budget_ptr p(bp_blob_budget_create(kMiB, c.reads, c.writes, c.mask));
    bp_blob_budget_t *b = p.b;
    // Cluster 7 is not recorded yet, but the one write of the first window is free. Asking spends
    // nothing; the charge comes with bp_blob_budget_add_cluster.
    EXPECT_TRUE(bp_blob_budget_contains_cluster(b, 7));
    bp_blob_budget_add_cluster(b, 7);
    bp_blob_budget_add_cluster(b, 7);
    EXPECT_EQ(b->write_allowance, 0);  // charged once
    EXPECT_TRUE(bp_blob_budget_contains_cluster(b, 7));
    EXPECT_FALSE(bp_blob_budget_contains_cluster(b, 8));
    // The store may still take a new cluster: charged past 0, still refused.
    bp_blob_budget_add_cluster(b, 8);
    EXPECT_EQ(b->write_allowance, -1);
    EXPECT_TRUE(bp_blob_budget_contains_cluster(b, 8));
    EXPECT_FALSE(bp_blob_budget_contains_cluster(b, 9));
    EXPECT_EQ(bp_blob_budget_cluster_count(b), 2u);
    // The total becomes 1 MiB + 1, which begins the second window: -1 + 1 = 0, and a write needs
    // at least 1.
    bp_blob_budget_add_bytes(b, kMiB + 1);  // one more write: back to 0
    EXPECT_FALSE(bp_blob_budget_contains_cluster(b, 9));
    // The third window begins at 2 MiB + 1 and lifts the allowance to 1, enough for the unknown
    // cluster 9.
    bp_blob_budget_add_bytes(b, kMiB);
    EXPECT_TRUE(bp_blob_budget_contains_cluster(b, 9));
  }
}

// One question checks both allowances. A header write needs no read, yet it is refused once the
// read allowance is below 0; at exactly 0 it still passes.
TEST(BpBlobBudget, NegativeReadAllowanceRefusesHeaderWritesToo) {
  budget_ptr p(bp_blob_budget_create(kMiB, 1, 10, 7));
  bp_blob_budget_t *b = p.b;
  EXPECT_TRUE(take(b, kReadsC));
  EXPECT_FALSE(bp_blob_budget_allowed(b, kIndex));
  EXPECT_TRUE(bp_blob_budget_contains_cluster(b, 1));  // reads at 0: writes still go
  bp_blob_budget_charge(b, kIndex);                    // done although refused
  EXPECT_EQ(b->read_allowance, -1);
  // Ten writes are left, so this refusal can come from the read allowance of -1 alone.
  EXPECT_FALSE(bp_blob_budget_contains_cluster(b, 1));
  EXPECT_EQ(b->write_allowance, 10);
}

TEST(BpBlobBudget, ClampsAtTheLimits) {
  // Grants held at the largest value, however many windows and bytes.
  budget_ptr big(bp_blob_budget_create(1, kMax - 1, kMax / 2, 7));
  // Three windows of one byte each, the first granted at creation. The other two would add 2 x
  // (kMax - 1) reads to kMax - 1, far beyond int64_t, so the sum has to stop at kMax.
  bp_blob_budget_add_bytes(big.b, 3);
  EXPECT_EQ(big.b->read_allowance, kMax);
  EXPECT_EQ(big.b->write_allowance, kMax);
  // Unclamped, 3 plus the largest uint64_t would wrap to 2, and the total would seem to shrink
  // below the windows already granted.
  bp_blob_budget_add_bytes(big.b, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big.b->total, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big.b->windows_granted, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big.b->read_allowance, kMax);
  bp_blob_budget_add_bytes(big.b, 1);  // nothing left to grant
  EXPECT_EQ(big.b->windows_granted, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(take(big.b, kIndex));
  // An allowance held at the largest value is still a number that charges reduce; it does not turn
  // into an unlimited one.
  EXPECT_EQ(big.b->read_allowance, kMax - 1);

  // Charges held at the smallest value; growing from there does not wrap.
  budget_ptr low(bp_blob_budget_create(2, kMin + 1, kMin, 7));
  bp_blob_budget_charge(low.b, kIndex);
  bp_blob_budget_charge(low.b, kIndex);
  bp_blob_budget_add_cluster(low.b, 1);
  EXPECT_EQ(low.b->read_allowance, kMin);
  EXPECT_EQ(low.b->write_allowance, kMin);

  // Unlimited counts: their allowances are left alone.
  budget_ptr unl(bp_blob_budget_create(1, -1, -1, 7));
  // This begins 1000 windows. Granting -1 for each would sink the allowance, but it keeps its -1,
  // and that -1 is not read as overspent either.
  bp_blob_budget_add_bytes(unl.b, 1000);
  EXPECT_EQ(unl.b->read_allowance, -1);
  EXPECT_TRUE(take(unl.b, kIndex));
  EXPECT_TRUE(bp_blob_budget_contains_cluster(unl.b, 5));
}

TEST(BpBlobBudget, ClusterSetStopsRecordingWhenFull) {
  const uint32_t limit = BP_BLOB_BUDGET_CLUSTER_SET_LIMIT;
  // Ten writes more than the set can hold, so it fills while the budget could still pay: what ends
  // is the recording, not the allowance.
  budget_ptr p(bp_blob_budget_create(kMiB, -1, limit + 10, 2));
  bp_blob_budget_t *b = p.b;
  // Multiplying by an odd number maps distinct 32-bit values to distinct ones even where the
  // product wraps, so this adds exactly limit different clusters, 0 among them.
  for (uint32_t c = 0; c < limit; ++c) bp_blob_budget_add_cluster(b, c * 7919u);
  EXPECT_EQ(bp_blob_budget_cluster_count(b), limit);
  EXPECT_EQ(b->write_allowance, 10);
  bp_blob_budget_add_cluster(b, 0xFFFFFFFFu);
  bp_blob_budget_add_cluster(b, 0);  // already there
  EXPECT_EQ(bp_blob_budget_cluster_count(b), limit);
  EXPECT_EQ(b->write_allowance, 10);  // neither recorded nor charged
}

// A random run with small counts (no clamping) against the closed form:
// allowance = count x windows begun - charges; the cluster set a std::set.
TEST(BpBlobBudget, RandomRunMatchesModel) {
  // A fixed seed makes a failure repeatable; the round and step in the message then point to the
  // same state on the next run.
  std::mt19937_64 random(64);
  for (int round = 0; round < 20; ++round) {
    const uint64_t window = 16384 + random() % 100000;
    const int64_t reads = static_cast<int64_t>(random() % 5) - 1;   // -1 .. 3
    const int64_t writes = static_cast<int64_t>(random() % 4) - 1;  // -1 .. 2
    const uint64_t mask = random() % 8;
    budget_ptr p(bp_blob_budget_create(window, reads, writes, mask));
    bp_blob_budget_t *b = p.b;
    uint64_t total = 0;
    int64_t read_charges = 0, write_charges = 0;
    std::set<uint32_t> clusters;
    for (int step = 0; step < 2000; ++step) {
      // Recomputed from the total at each step, while the budget keeps running allowances. For a
      // window of 20000 bytes, a total of 40000 gives 2 and 40001 gives 3; an empty total counts
      // as one begun window.
      uint64_t windows = total == 0 ? 1 : (total + window - 1) / window;
      int64_t read_left = reads * static_cast<int64_t>(windows) - read_charges;
      int64_t write_left = writes * static_cast<int64_t>(windows) - write_charges;
      // An operation outside the mask is free. Otherwise both limits must hold, even for a side
      // that needs 0: a write allowance below 0 refuses reads, just as a negative read allowance
      // refuses writes. A count of -1 switches its side off, which also makes the product computed
      // for it above irrelevant.
      auto grants = [&](int op, int64_t r, int64_t w) {
        if ((mask & (1u << op)) == 0) return true;
        if (reads != -1 && r > read_left) return false;
        return writes == -1 || w <= write_left;
      };
      // Fifty possible numbers over 2000 steps make repeats frequent, so known clusters are met as
      // well as new ones.
      uint32_t cluster = static_cast<uint32_t>(random() % 50);
      switch (random() % 4) {
        case 0: {
          // Less than two windows at a time, so one step may begin no window, one or two.
          uint64_t n = random() % (2 * window);
          bp_blob_budget_add_bytes(b, n);
          total += n;
          break;
        }
        case 1:
        case 2: {
          int op = random() % 2 == 0 ? kReadsC : kIndex;
          bool want = grants(op, 1, 0);
          ASSERT_EQ(bp_blob_budget_allowed(b, op), want) << round << " " << step;
          if (want && (mask & (1u << op)) != 0) read_charges++;
          // Reads are charged when granted, so the read side does not go below 0 in this run. The
          // negative allowances come from the clusters below.
          if (want) bp_blob_budget_charge(b, op);
          break;
        }
        case 3: {
          bool known = clusters.count(cluster) != 0;
          ASSERT_EQ(bp_blob_budget_contains_cluster(b, cluster), known || grants(1, 0, 1))
              << round << " " << step;
          // Counted whether or not the write was granted, since the cluster is added either way. A
          // known cluster costs nothing, and neither does a new one when header writes, bit 2, are
          // not in the mask.
          if (!known && (mask & 2) != 0) write_charges++;
          clusters.insert(cluster);
          bp_blob_budget_add_cluster(b, cluster);
          break;
        }
      }
    }
    EXPECT_EQ(bp_blob_budget_cluster_count(b), clusters.size());
  }
}

// core_capture records the asserts so that the run goes on past them. This shows what remains
// after misuse: a question is answered with false and a charge changes neither allowance.
TEST(BpBlobBudget, MisuseAsserts) {
  budget_ptr p(bp_blob_budget_create(kMiB, 1, 1, 7));
  struct Case {
    int operation;
    const char *text;
  } cases[] = {
      {BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES, "This function is not for cluster header writes."},
      {3, "Not a valid BLOB budget operation: 3."},
      {-1, "Not a valid BLOB budget operation: -1."},
  };
  for (const Case &c : cases) {
    core_capture capture;
    EXPECT_FALSE(bp_blob_budget_allowed(p.b, c.operation));
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
    // Emptied so that the second check needs a fresh assert from the charge and cannot be met by
    // the one from the question.
    capture.clear();
    bp_blob_budget_charge(p.b, c.operation);
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
  }
  EXPECT_EQ(p.b->read_allowance, 1);
  EXPECT_EQ(p.b->write_allowance, 1);
  core_capture capture;
  bp_blob_budget_check(nullptr);
  EXPECT_TRUE(capture.asserted("BLOB Budget is NULL."));
  // Damage is done to a copy on the stack, so the real budget can still be destroyed normally at
  // the end.
  bp_blob_budget_t copy = *p.b;
  copy.magic1 = 0;
  bp_blob_budget_check(&copy);
  EXPECT_TRUE(capture.asserted("BLOB Budget MAG1."));
  // Restores the first magic number; otherwise the check could stop there before reaching the
  // second.
  copy = *p.b;
  copy.magic2 = 0;
  bp_blob_budget_check(&copy);
  EXPECT_TRUE(capture.asserted("BLOB Budget MAG2."));
}

std::string text(uint64_t mask) { return bp_take_text(bp_blob_budget_mask_to_text(mask)); }

TEST(BpBlobBudgetMask, TextOfEveryMask) {
  // The index is the mask itself, and names stand in bit order: entry 5 is 1 + 4, header reads and
  // index bucket reads.
  const char *expected[8] = {"Disabled",
                             "ClusterHeaderReads",
                             "ClusterHeaderWrites",
                             "ClusterHeaderReads,ClusterHeaderWrites",
                             "IndexBucketReads",
                             "ClusterHeaderReads,IndexBucketReads",
                             "ClusterHeaderWrites,IndexBucketReads",
                             "ClusterHeaderReads,ClusterHeaderWrites,IndexBucketReads"};
  for (uint64_t m = 0; m < 8; ++m) {
    EXPECT_EQ(text(m), expected[m]);
    // 99 is no valid mask, so a parser that succeeded without storing its result would be noticed.
    uint64_t back = 99;
    ASSERT_EQ(bp_blob_budget_parse_mask(expected[m], &back), nullptr);
    EXPECT_EQ(back, m);
  }
  core_capture capture;
  // A mask outside the three bits still yields a rope, which the caller has to destroy like one
  // for a good mask.
  rope_destroy(bp_blob_budget_mask_to_text(8));
  EXPECT_TRUE(capture.asserted("Invalid BLOB budget mask."));
}

TEST(BpBlobBudgetMask, Parse) {
  // Names are combined by setting bits, so one given twice stays 2 and does not add up to 4. A
  // blank after a comma belongs to the name and makes it unknown.
  struct Case {
    const char *in;
    uint64_t mask;
    const char *error;
  } cases[] = {
      {"disabled", 0, nullptr},
      {"", 0, nullptr},
      {",,indexbucketreads,,", 4, nullptr},
      {"CLUSTERHEADERWRITES,ClusterHeaderWrites", 2, nullptr},
      {"ClusterHeaderReads, IndexBucketReads", 0,
       "\" IndexBucketReads\" is not the name of an operation which can be budgeted."},
      {"Reads", 0, "\"Reads\" is not the name of an operation which can be budgeted."},
  };
  for (const Case &c : cases) {
    uint64_t mask = 99;
    error_stack_t *e = bp_blob_budget_parse_mask(c.in, &mask);
    // On failure the mask is 0 and not a partial result: the row with the blank has already named
    // ClusterHeaderReads, which would be 1.
    EXPECT_EQ(mask, c.mask) << c.in;
    if (c.error == nullptr) {
      EXPECT_EQ(e, nullptr) << c.in;
    } else {
      ASSERT_NE(e, nullptr) << c.in;
      EXPECT_EQ(es_get_code(e), 9);
      EXPECT_STREQ(es_message(e, 0), c.error);
    }
    es_free(e);
  }
}

TEST(BpBlobBudgetMask, Verify) {
  // 7 is the largest mask made of known operations, and 8 sets the first bit beyond them.
  EXPECT_EQ(bp_blob_budget_verify_mask(7), nullptr);
  error_stack_t *e = bp_blob_budget_verify_mask(8);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 9);
  EXPECT_STREQ(es_message(e, 0), "The BLOB budget mask has invalid bits set.");
  es_free(e);
}

}  // namespace
