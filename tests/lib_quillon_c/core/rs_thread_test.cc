// Threads: names cut to 15 characters and checked, joins, per-thread
// records and the package count (the system's side is in
// rs_thread_posix_test.cc and the Windows tests).
#include "lib_quillon_c/core/rs_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Checks the thread wrapper: names, per-thread exception records, exit, priorities and the package
// count. A thread body writes what it observes into a structure owned by the test, which reads it
// after the join; the structure must therefore outlive the thread. Its after_top starts as a
// non-null dummy, so a null found later proves that the field was written. The fixture pairs each
// package init with a finalise, and the last test depends on that balance because it expects a
// count of zero at its start.
struct seen_t {
  exception_state_t *before = nullptr;
  exception_state_t *after = nullptr;
  exception_state_t *after_release = nullptr;
  exception_state_t *ensured = nullptr;
  uint32_t after_magic = 0;
  exception_t *after_top = reinterpret_cast<exception_t *>(1);
  std::atomic<bool> done{false};
};

// Follows the thread's record through release and renewal. After the release, a get falls back to
// the static record, until ensure makes a new one that later gets return.
void record_body(void *argument) {
  seen_t *seen = static_cast<seen_t *>(argument);
  seen->ensured = rs_thread_data_get();  // the start routine ensured it
  rs_thread_data_release();
  seen->before = rs_thread_data_get();
  seen->after = rs_thread_data_ensure();
  seen->after_release = rs_thread_data_get();
  // Copies the fields while the thread runs, since its record is freed with it and the test could
  // not read them after the join.
  seen->after_magic = seen->after->magic1;
  seen->after_top = seen->after->top;
  seen->done = true;
}

class RsThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { rs_thread_package_init(); }
  void TearDown() override { rs_thread_package_finalise(); }
};

TEST_F(RsThreadTest, NamesAreCut) {
  const struct {
    const char *format;
    const char *name;
  } cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},  // 20 characters -> 15
      {"reader_%d", "reader_7"},
      {nullptr, ""},
  };
  for (const auto &c : cases) {
    seen_t seen;
    // The last case passes a null format, which gives an empty name and not a failure.
    thread_t *t = c.format ? rs_thread_create(record_body, &seen, c.format, 7)
                           : rs_thread_create(record_body, &seen, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(rs_thread_name(t), c.name);
    rs_thread_join(t);
    EXPECT_TRUE(seen.done);
  }
}

TEST_F(RsThreadTest, IllegalCharactersAssert) {
  for (const char *name : {"bad-name", "two words"}) {
    core_capture capture;
    seen_t seen;
    thread_t *t = rs_thread_create(record_body, &seen, "%s", name);
    EXPECT_TRUE(capture.asserted(std::string("Illegal characters in thread name: '") + name + "'."));
    // The test leaves open whether a thread is still created after the report; if it is, it must
    // be joined before seen goes out of scope.
    if (t) rs_thread_join(t);
  }
}

TEST_F(RsThreadTest, PerThreadRecords) {
  // The main thread always has the static record.
  EXPECT_TRUE(rs_thread_is_main());
  exception_state_t *main_record = rs_thread_data_get();
  // On the main thread, ensure makes nothing new and returns the same static record.
  EXPECT_EQ(rs_thread_data_ensure(), main_record);
  EXPECT_EQ(main_record->magic1, EXCEPTION_STATE_MAGIC1);

  seen_t seen;
  thread_t *t = rs_thread_create(record_body, &seen, "records");
  rs_thread_join(t);
  // Only addresses are compared here; the thread's own records may no longer be read.
  EXPECT_NE(seen.ensured, main_record);
  EXPECT_EQ(seen.before, main_record);  // released: back to the static record
  EXPECT_NE(seen.after, main_record);   // a fresh own record
  EXPECT_EQ(seen.after_release, seen.after);
  EXPECT_EQ(seen.after_top, nullptr);
  EXPECT_EQ(seen.after_magic, EXCEPTION_STATE_MAGIC1);
}

void exiting_body(void *argument) {
  static_cast<std::atomic<int> *>(argument)->store(1);
  rs_thread_exit();
}

TEST_F(RsThreadTest, ExitEndsTheThreadAndJoinFreesIt) {
  std::atomic<int> ran{0};
  // Measured before the thread is created, so the comparison at the end covers everything the
  // create call allocates.
  uint64_t start = mem_bank_in_use(mem_root_bank());
  thread_t *t = rs_thread_create_stack(1 << 20, exiting_body, &ran, "exiting");
  ASSERT_NE(t, nullptr);
  // Taken before the join, because the join frees the thread's record.
  rs_thread_id_t id = rs_thread_id(t);
  EXPECT_FALSE(rs_thread_equal(id, rs_thread_self()));
  rs_thread_join(t);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), start);  // record and per-thread data freed
}

void waiting_body(void *argument) {
  auto *go = static_cast<std::atomic<bool> *>(argument);
  while (!go->load()) std::this_thread::yield();
}

TEST_F(RsThreadTest, UnknownPriorityAsserts) {
  std::atomic<bool> go{false};
  thread_t *t = rs_thread_create(waiting_body, &go, "prio");
  // Runs without a capture, so an assertion for one of the valid values 0 to 2 would reach the
  // default handler and abort the test.
  for (uint32_t priority = 0; priority < 3; priority++) rs_thread_set_priority(t, priority);
  {
    core_capture capture;
    rs_thread_set_priority(t, 3);
    EXPECT_TRUE(capture.asserted("Unknown thread priority."));
  }
  // Lets the body leave its loop; a join before this would wait forever.
  go = true;
  rs_thread_join(t);
}

TEST_F(RsThreadTest, RecordChecks) {
  core_capture capture;
  rs_thread_check(nullptr);
  EXPECT_TRUE(capture.asserted("Thread is NULL!"));
  thread_t fake = {};
  // The zeroed record fails at the leading magic. Setting that one then lets the check get as far
  // as the trailing magic.
  rs_thread_check(&fake);
  EXPECT_TRUE(capture.asserted("Mag1 failed."));
  fake.magic1 = THREAD_MAGIC1;
  // Drops the earlier reports, so the next match can only come from the call that follows.
  capture.clear();
  rs_thread_check(&fake);
  EXPECT_TRUE(capture.asserted("Mag2 failed."));
}

TEST(RsThreadPackageTest, CountedAndUnmatchedFinaliseAsserts) {
  EXPECT_EQ(rs_thread_package_count(), 0u);
  rs_thread_package_init();
  rs_thread_package_init();
  // Inits are counted, not just flagged, so two of them need two finalises.
  EXPECT_EQ(rs_thread_package_count(), 2u);
  rs_thread_package_finalise();
  rs_thread_package_finalise();
  EXPECT_EQ(rs_thread_package_count(), 0u);
  core_capture capture;
  // The count is already zero, so this finalise has no init to match.
  rs_thread_package_finalise();
  EXPECT_TRUE(capture.asserted("Thread pkg init unmatched with finalise."));
}

}  // namespace
