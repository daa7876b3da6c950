// The access arbiter: the grant rules as a table (with the text of the rule
// that refuses), random tries against the pairwise compatibility of modes,
// waiters under threads, and misuse.
#include "vuridodid/lib/access/bp_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

const uint32_t R = BP_ACCESS_SHARED_READ, W = BP_ACCESS_SHARED_WRITE,
               X = BP_ACCESS_EXCLUSIVE_WRITE, XX = BP_ACCESS_EXCLUSIVE;
const uint32_t ORD = BP_ACCESS_KIND_ORDINARY, COMPACT = BP_ACCESS_KIND_COMPACTION,
               VERIFY = BP_ACCESS_KIND_VERIFICATION;

// Requested mode against held mode: the compatibility of the modes.
const bool kCompatible[4][4] = {
    {true, true, true, false},
    {true, true, false, false},
    {true, false, false, false},
    {false, false, false, false},
};

struct held_t {
  uint32_t mode, kind;
};

struct arbiter {
  bp_vuridodid_access_t *a = nullptr;
  std::vector<bp_vuridodid_access_lock_t *> locks;
  arbiter() { EXPECT_EQ(bp_access_create(&a, nullptr), nullptr); }
  ~arbiter() {
    for (bp_vuridodid_access_lock_t *l : locks) bp_access_release(a, l);
    bp_access_destroy(a);
  }
  // Empty text: granted (and held until the end); else the refusal's text.
  std::string take(uint32_t mode, uint32_t kind) {
    bp_vuridodid_access_lock_t *lock = nullptr;
    error_stack_t *e = bp_access_acquire(a, mode, kind, BP_ACCESS_TRY, &lock);
    if (e == nullptr) {
      EXPECT_NE(lock, nullptr);
      EXPECT_EQ(bp_access_lock_get_mode(lock), mode);
      EXPECT_EQ(bp_access_lock_get_kind(lock), kind);
      locks.push_back(lock);
      return "";
    }
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(es_get_code(e), 10019);
    std::string text = es_message(e, 0);
    es_free(e);
    return text;
  }
};

const char *const kVerifyRuns = "Repository verify operation is already running.";
const char *const kCompactRuns = "Compact operation is already running.";
const char *const kExclusiveRead = "Existing operation has exclusive read access.";
const char *const kExclusiveWrite = "Existing operation has exclusive write access.";
const char *const kNeedsExclusive = "Operation requires exclusive write access.";

TEST(BpAccess, GrantTable) {
  struct Case {
    std::vector<held_t> held;
    held_t want;
    const char *refusal;  // null: granted
  } cases[] = {
      {{}, {R, ORD}, nullptr},
      {{}, {XX, VERIFY}, nullptr},
      {{{R, ORD}, {W, ORD}}, {R, ORD}, nullptr},
      {{{R, ORD}, {W, ORD}}, {W, ORD}, nullptr},
      // Exclusive write lets shared readers in, not shared writers.
      {{{X, VERIFY}}, {R, ORD}, nullptr},
      {{{X, VERIFY}}, {W, ORD}, kExclusiveWrite},
      {{{X, ORD}}, {X, ORD}, kExclusiveWrite},
      {{{X, ORD}}, {XX, ORD}, kExclusiveWrite},
      // Exclusive write beside readers of mode 0 only.
      {{{R, ORD}, {R, ORD}}, {X, ORD}, nullptr},
      {{{R, ORD}, {W, ORD}}, {X, ORD}, kNeedsExclusive},
      {{{R, ORD}}, {XX, ORD}, kNeedsExclusive},
      {{{W, ORD}}, {XX, ORD}, kNeedsExclusive},
      // Exclusive read and write keeps everyone out; mode 2 is refused by
      // the write rule, the others by the read rule first.
      {{{XX, ORD}}, {R, ORD}, kExclusiveRead},
      {{{XX, ORD}}, {W, ORD}, kExclusiveRead},
      {{{XX, ORD}}, {X, ORD}, kExclusiveWrite},
      {{{XX, ORD}}, {XX, ORD}, kExclusiveRead},
      // One compaction and one verification, whatever the modes.
      {{{W, COMPACT}}, {R, COMPACT}, kCompactRuns},
      {{{R, VERIFY}}, {R, VERIFY}, kVerifyRuns},
      {{{W, COMPACT}}, {R, VERIFY}, nullptr},
      {{{R, VERIFY}}, {W, COMPACT}, nullptr},
      // The kind rules come before the mode rules.
      {{{XX, VERIFY}}, {R, VERIFY}, kVerifyRuns},
      {{{XX, COMPACT}}, {W, COMPACT}, kCompactRuns},
      {{{XX, VERIFY}}, {W, COMPACT}, kExclusiveRead},
  };
  for (const Case &c : cases) {
    arbiter a;
    for (const held_t &h : c.held) ASSERT_EQ(a.take(h.mode, h.kind), "");
    const std::string trace = "held " + std::to_string(c.held.size()) + " first mode " +
                              (c.held.empty() ? "-" : std::to_string(c.held[0].mode)) +
                              ", asked mode " + std::to_string(c.want.mode) + " kind " +
                              std::to_string(c.want.kind);
    EXPECT_EQ(a.take(c.want.mode, c.want.kind), c.refusal != nullptr ? c.refusal : "") << trace;
    // A refusal changes nothing: what was held still releases cleanly.
  }
}

// The arbiter's counts against the plain rule: a request is granted when
// its mode agrees with every held mode and no holder is of its special kind.
TEST(BpAccess, RandomTriesMatchPairwiseCompatibility) {
  std::mt19937 random(107);
  arbiter a;
  std::vector<held_t> held;
  for (int step = 0; step < 20000; ++step) {
    if (!held.empty() && random() % 2 == 0) {
      size_t i = random() % held.size();
      bp_access_release(a.a, a.locks[i]);
      a.locks.erase(a.locks.begin() + static_cast<long>(i));
      held.erase(held.begin() + static_cast<long>(i));
      continue;
    }
    held_t want = {static_cast<uint32_t>(random() % 4), static_cast<uint32_t>(random() % 3)};
    bool expect = true;
    for (const held_t &h : held)
      expect = expect && kCompatible[want.mode][h.mode] &&
               (want.kind == ORD || want.kind != h.kind);
    std::string refusal = a.take(want.mode, want.kind);
    ASSERT_EQ(refusal.empty(), expect) << step << " " << refusal;
    if (expect) held.push_back(want);
  }
}

TEST(BpAccess, ReadOnlyModeAndLockRecord) {
  EXPECT_TRUE(bp_access_lock_check_mode(R));
  for (uint32_t m : {W, X, XX}) EXPECT_FALSE(bp_access_lock_check_mode(m));
  core_capture capture;
  EXPECT_FALSE(bp_access_lock_check_mode(4));
  EXPECT_TRUE(capture.asserted("Unknown access mode."));
  bp_vuridodid_access_lock_t *lock = bp_access_lock_create(X, VERIFY);
  EXPECT_EQ(bp_access_lock_get_mode(lock), X);
  EXPECT_EQ(bp_access_lock_get_kind(lock), VERIFY);
  bp_vuridodid_access_lock_t copy = *lock;
  copy.magic2 = 0;
  bp_access_lock_check(&copy);
  EXPECT_TRUE(capture.asserted("Mag2."));
  bp_access_lock_free(lock);
}

TEST(BpAccess, ReleasingWhatIsNotHeldAsserts) {
  struct Case {
    uint32_t mode, kind;
    const char *text;
  } cases[] = {
      {R, ORD, "No shared read operation running."},
      {W, ORD, "No shared read operation running."},
      {XX, ORD, "No exclusive read operation running."},
      {X, ORD, "No exclusive write operation running."},
      {W, VERIFY, "No shared read operation running."},
  };
  for (const Case &c : cases) {
    bp_vuridodid_access_t *a = nullptr;
    ASSERT_EQ(bp_access_create(&a, nullptr), nullptr);
    core_capture capture;
    bp_access_release(a, bp_access_lock_create(c.mode, c.kind));
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
    bp_access_destroy(a);
  }
  // The shared-write count and the kinds are checked on their own, beside
  // a reader that is held.
  struct Kind {
    uint32_t mode, kind;
    const char *text;
  } kinds[] = {
      {R, VERIFY, "Verify is not running."},
      {R, COMPACT, "Compact is not running."},
      {W, ORD, "No shared write operation running."},
  };
  for (const Kind &k : kinds) {
    bp_vuridodid_access_t *a = nullptr;
    ASSERT_EQ(bp_access_create(&a, nullptr), nullptr);
    bp_vuridodid_access_lock_t *reader = nullptr;
    ASSERT_EQ(bp_access_acquire(a, R, ORD, BP_ACCESS_WAIT, &reader), nullptr);
    core_capture capture;
    bp_access_release(a, bp_access_lock_create(k.mode, k.kind));
    EXPECT_TRUE(capture.asserted(k.text)) << k.text;
    capture.clear();
    a->shared_readers++;  // the stray release took the reader's count
    bp_access_release(a, reader);
    bp_access_destroy(a);
    EXPECT_FALSE(capture.asserted("running.")) << k.text;
    EXPECT_FALSE(capture.asserted("Access still locked.")) << k.text;
  }
  bp_vuridodid_access_t *a = nullptr;
  ASSERT_EQ(bp_access_create(&a, nullptr), nullptr);
  bp_vuridodid_access_lock_t *held = nullptr;
  ASSERT_EQ(bp_access_acquire(a, W, COMPACT, BP_ACCESS_TRY, &held), nullptr);
  core_capture capture;
  bp_access_destroy(a);
  EXPECT_TRUE(capture.asserted("Access still locked."));
  bp_access_lock_free(held);
}

// A waiting exclusive request is let in only once the last shared reader
// has gone, and then at once.
TEST(BpAccess, ExclusiveWaiterGrantedAfterLastReader) {
  for (int round = 0; round < 50; ++round) {
    arbiter a;
    const int readers = 1 + round % 4;
    std::vector<bp_vuridodid_access_lock_t *> held(readers);
    for (int i = 0; i < readers; ++i)
      ASSERT_EQ(bp_access_acquire(a.a, i % 2 == 0 ? R : W, ORD, BP_ACCESS_WAIT, &held[i]),
                nullptr);
    std::atomic<int> still_held(readers);
    std::atomic<int> seen(-1);
    std::thread waiter([&] {
      bp_vuridodid_access_lock_t *lock = nullptr;
      error_stack_t *e = bp_access_acquire(a.a, XX, VERIFY, BP_ACCESS_WAIT, &lock);
      seen = still_held.load();
      EXPECT_EQ(e, nullptr);
      bp_access_release(a.a, lock);
    });
    for (int i = 0; i < readers; ++i) {
      still_held--;
      bp_access_release(a.a, held[i]);
      if (i % 2 == 1) std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(seen.load(), 0) << round;
  }
}

// Sessions taking random locks at once, waiting for them: inside every
// grant what the others hold agrees with it.
TEST(BpAccess, ThreadsWaitingForEachOther) {
  arbiter a;
  std::mutex model_lock;
  std::vector<held_t> holding;
  std::atomic<int> conflicts(0), exclusive_grants(0);
  auto session = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 1500; ++i) {
      // Mostly shared work, now and then a verification or compaction.
      uint32_t r = random() % 20;
      held_t want = r < 9 ? held_t{R, ORD} : r < 16 ? held_t{W, ORD}
                  : r < 17 ? held_t{W, COMPACT} : r < 18 ? held_t{X, VERIFY}
                  : r < 19 ? held_t{XX, VERIFY} : held_t{R, VERIFY};
      bp_vuridodid_access_lock_t *lock = nullptr;
      error_stack_t *e = bp_access_acquire(a.a, want.mode, want.kind, BP_ACCESS_WAIT, &lock);
      if (e != nullptr) {
        conflicts++;
        es_free(e);
        continue;
      }
      {
        std::lock_guard<std::mutex> g(model_lock);
        for (const held_t &h : holding)
          if (!kCompatible[want.mode][h.mode] || (want.kind != ORD && want.kind == h.kind))
            conflicts++;
        holding.push_back(want);
      }
      if (want.mode >= X) exclusive_grants++;
      std::this_thread::yield();
      {
        std::lock_guard<std::mutex> g(model_lock);
        for (size_t k = 0; k < holding.size(); ++k)
          if (holding[k].mode == want.mode && holding[k].kind == want.kind) {
            holding.erase(holding.begin() + static_cast<long>(k));
            break;
          }
      }
      bp_access_release(a.a, lock);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) threads.emplace_back(session, 1000 + t);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(conflicts.load(), 0);
  EXPECT_GT(exclusive_grants.load(), 0);
  EXPECT_EQ(a.a->shared_readers, 0u);
  EXPECT_EQ(a.a->exclusive_write, 0);
}

}  // namespace
