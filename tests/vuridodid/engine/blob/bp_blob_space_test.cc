// The BLOB space: records recycled with their generation reset, a pool run
// dry is error 10009, tries that fail leave the lock count as it was, the
// Delete lock waits for every other reference and two deleters take turns,
// the dump's text, and threads locking one tag keep writers alone (run
// under TSan too).
#include "vuridodid/lib/engine/blob/bp_blob_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

using tag_t = std::vector<uint8_t>;

tag_t tag_of(uint8_t n) {
  tag_t t(16, 0);
  t[15] = n;
  return t;
}

struct space {
  bp_blob_space_t *s;
  explicit space(uint64_t records) : s(bp_blob_space_create(records, 16, nullptr)) {}
  ~space() { bp_blob_space_destroy(s); }
  bp_blob_record_t *reference(const tag_t &t) {
    bp_blob_record_t *r = nullptr;
    error_stack_t *es = bp_blob_space_reference_tag(s, t.data(), &r);
    EXPECT_EQ(es, nullptr);
    es_free(es);
    return r;
  }
  std::string dump() {
    bp_written out;
    bp_blob_space_dump(s, out.stream());
    return out.text();
  }
};

TEST(BlobSpace, LockTypeNames) {
  const char *names[] = {"Unlocked", "Read", "Write", "Delete"};
  for (uint32_t t = 0; t < 4; t++) {
    EXPECT_STREQ(bp_blob_lock_type_name(t), names[t]);
    EXPECT_EQ(bp_blob_lock_type_is_locked(t), t != 0);
  }
}

TEST(BlobSpace, ReleasedRecordReturnsToThePoolAndStartsAgainAtGenerationZero) {
  space sp(4);
  tag_t a = tag_of(1);
  bp_blob_record_t *r = sp.reference(a);
  EXPECT_EQ(sp.reference(a), r);  // the same record, twice referenced
  EXPECT_EQ(bp_blob_space_advance_generation(r), 1u);
  EXPECT_EQ(bp_blob_space_advance_generation(r), 2u);
  EXPECT_EQ(bp_blob_space_find_tag(sp.s, a.data()), r);
  bp_blob_space_release_tag(sp.s, r, a.data());
  EXPECT_EQ(bp_blob_space_get_generation(r), 2u);
  bp_blob_space_release_tag(sp.s, r, a.data());
  EXPECT_EQ(bp_blob_space_find_tag(sp.s, a.data()), nullptr);
  r = sp.reference(a);
  EXPECT_EQ(bp_blob_space_get_generation(r), 0u);
  bp_blob_space_release_tag(sp.s, r, a.data());
  EXPECT_EQ(sp.dump(),
            "Total Volatile Reference Take Requests:  3\n"
            "Total Volatile Referenced Drop Requests: 3\n"
            "Current Number of Referenced Tags:       0\n"
            "Current Number of Free Records:          4\n"
            "\nBLOB Space Referenced Tags: \n\n");
}

TEST(BlobSpace, DumpListsReferencedTags) {
  space sp(2);
  tag_t a = tag_of(0xAB);
  bp_blob_record_t *r = sp.reference(a);
  sp.reference(a);
  EXPECT_NE(sp.dump().find("Tag 000000000000000000000000000000AB Volatile Reference Count:          2\n"),
            std::string::npos);
  bp_blob_space_release_tag(sp.s, r, a.data());
  bp_blob_space_release_tag(sp.s, r, a.data());
}

TEST(BlobSpace, ExhaustedPoolIsError10009) {
  space sp(2);
  tag_t a = tag_of(1), b = tag_of(2), c = tag_of(3);
  bp_blob_record_t *ra = sp.reference(a), *rb = sp.reference(b);
  bp_blob_record_t *rc = nullptr;
  error_stack_t *es = bp_blob_space_reference_tag(sp.s, c.data(), &rc);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es_get_code(es), 10009);
  es_free(es);
  EXPECT_EQ(rc, nullptr);
  EXPECT_EQ(sp.reference(a), ra);  // a tag already there still takes references
  bp_blob_space_release_tag(sp.s, ra, a.data());
  bp_blob_space_release_tag(sp.s, ra, a.data());
  rc = sp.reference(c);
  ASSERT_NE(rc, nullptr);
  bp_blob_space_release_tag(sp.s, rc, c.data());
  bp_blob_space_release_tag(sp.s, rb, b.data());
}

// Tries against a held lock: refused, the lock count as before.
TEST(BlobSpace, RefusedTriesLeaveTheLockCount) {
  struct row {
    uint32_t held, tried;
    bool granted;
  } rows[] = {{BP_BLOB_LOCK_WRITE, BP_BLOB_LOCK_READ, false}, {BP_BLOB_LOCK_WRITE, BP_BLOB_LOCK_WRITE, false},
              {BP_BLOB_LOCK_READ, BP_BLOB_LOCK_READ, true},   {BP_BLOB_LOCK_READ, BP_BLOB_LOCK_WRITE, false},
              {BP_BLOB_LOCK_READ, BP_BLOB_LOCK_DELETE, false}, {BP_BLOB_LOCK_DELETE, BP_BLOB_LOCK_READ, false}};
  space sp(2);
  tag_t a = tag_of(1);
  for (const row &w : rows) {
    SCOPED_TRACE(std::string(bp_blob_lock_type_name(w.held)) + " held, " + bp_blob_lock_type_name(w.tried));
    bp_blob_record_t *r = sp.reference(a);
    sp.reference(a);  // the second holder, who tries
    if (w.held == BP_BLOB_LOCK_DELETE) {
      // Delete needs every reference waiting: the second holder drops out.
      bp_blob_space_release_tag(sp.s, r, a.data());
    }
    bp_blob_space_lock(sp.s, r, a.data(), w.held);
    if (w.held == BP_BLOB_LOCK_DELETE) sp.reference(a);
    uint32_t count = r->lock_count.load();
    uint32_t waiters = r->delete_waiters;
    bool got = bp_blob_space_try_lock(sp.s, r, a.data(), w.tried);
    EXPECT_EQ(got, w.granted);
    if (got) bp_blob_space_unlock(sp.s, r, a.data(), w.tried);
    EXPECT_EQ(r->lock_count.load(), count);
    EXPECT_EQ(r->delete_waiters, waiters);
    bp_blob_space_unlock(sp.s, r, a.data(), w.held);
    EXPECT_EQ(r->lock_count.load(), 0u);
    bp_blob_space_release_tag(sp.s, r, a.data());
    bp_blob_space_release_tag(sp.s, r, a.data());
  }
}

TEST(BlobSpace, DeleteWaitsUntilTheOtherReferenceGoes) {
  space sp(2);
  tag_t a = tag_of(1);
  bp_blob_record_t *r = sp.reference(a);
  sp.reference(a);  // another BLOB object, unlocked, holds the deleter off
  std::atomic<bool> granted{false};
  std::thread deleter([&] {
    bp_blob_space_lock(sp.s, r, a.data(), BP_BLOB_LOCK_DELETE);
    granted = true;
    bp_blob_space_unlock(sp.s, r, a.data(), BP_BLOB_LOCK_DELETE);
  });
  while (true) {  // until the deleter waits
    std::lock_guard<std::mutex> lock(sp.s->mutex);
    if (r->delete_waiters == 1) break;
  }
  EXPECT_FALSE(granted.load());
  bp_blob_space_release_tag(sp.s, r, a.data());
  deleter.join();
  EXPECT_TRUE(granted.load());
  bp_blob_space_release_tag(sp.s, r, a.data());
}

// Readers, writers and deleters on one tag: a writer or deleter is alone.
TEST(BlobSpace, ThreadsOnOneTagKeepWritersAndDeletersAlone) {
  space sp(4);
  tag_t a = tag_of(7);
  std::atomic<int> readers{0}, exclusive{0}, faults{0};
  auto work = [&](int seed, int rounds, bool deleter) {
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; i++) {
      bp_blob_record_t *r = sp.reference(a);
      uint32_t type = deleter ? BP_BLOB_LOCK_DELETE : (rng() % 3 == 0 ? BP_BLOB_LOCK_WRITE : BP_BLOB_LOCK_READ);
      bp_blob_space_lock(sp.s, r, a.data(), type);
      if (type == BP_BLOB_LOCK_READ) {
        readers++;
        if (exclusive.load() != 0) faults++;
        readers--;
      } else {
        if (exclusive.fetch_add(1) != 0 || readers.load() != 0) faults++;
        bp_blob_space_advance_generation(r);
        exclusive--;
      }
      bp_blob_space_unlock(sp.s, r, a.data(), type);
      bp_blob_space_release_tag(sp.s, r, a.data());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(work, t, 2000, false);
  for (int t = 0; t < 2; t++) threads.emplace_back(work, 10 + t, 200, true);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(bp_blob_space_find_tag(sp.s, a.data()), nullptr);
}

// Two deleters and no other reference: both are granted, one at a time.
TEST(BlobSpace, TwoDeleteWaitersTakeTurns) {
  space sp(2);
  tag_t a = tag_of(1);
  bp_blob_record_t *r = sp.reference(a);
  sp.reference(a);
  std::atomic<int> inside{0}, overlap{0}, done{0};
  auto deleter = [&] {
    bp_blob_space_lock(sp.s, r, a.data(), BP_BLOB_LOCK_DELETE);
    if (inside.fetch_add(1) != 0) overlap++;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inside--;
    bp_blob_space_unlock(sp.s, r, a.data(), BP_BLOB_LOCK_DELETE);
    // Its BLOB object goes, and with it its reference: the other deleter
    // is then the only holder.
    bp_blob_space_release_tag(sp.s, r, a.data());
    done++;
  };
  std::thread one(deleter), two(deleter);
  one.join();
  two.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(bp_blob_space_find_tag(sp.s, a.data()), nullptr);
}

}  // namespace
