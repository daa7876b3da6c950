// Verify scrub on a short interval over the fake engine: the wait from the
// states (a table), both types at once without legal times, the rest of an
// interval after a recent scrub, an interrupted scrub keeping the cluster
// flags, no cluster queuing nothing, disable cancelling and enable waking,
// a job's final error logged, and a prompt destroy during a job with the
// threads' names.
#include "vuridodid/lib/base/bp_verify_scrub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/datetime.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/support/bp_fake_engine.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Set during static initialisation, so the start has run before the first test body or fixture
// needs it.
const bool kStarted = bp_test_start_library();

// With a 60 s interval the wait is 60 minus the time since the finish: finished 10 s ago leaves
// 50, finished exactly 60 s ago leaves 0. A finish 30 s in the future gives 60, not 90, so the
// wait stays within one interval.
TEST(VerifyScrubWait, FromTheStates) {
  const datetime_t now = datetime_pack(2026, 5, 1, 12, 0, 0);
  auto ago = [&](int64_t seconds) { return datetime_add(now, 0, 0, 0, -seconds); };
  struct Case {
    datetime_t started, finished;
    // Once set, the wait is the whole interval whatever the times say: a finish 70 s ago gives 0
    // without it and 60 with it.
    bool first_round_done;
    uint64_t wait;
    // Expected when a valid start has no finish, or one earlier than the start. It does not depend
    // on first_round_done.
    bool interrupted;
  } cases[] = {
      {DATETIME_INVALID, DATETIME_INVALID, false, 0, false},  // never scrubbed: run now
      {ago(30), DATETIME_INVALID, false, 0, true},            // started, never finished
      {ago(5), ago(30), false, 0, true},                      // finished before it started
      {ago(20), ago(10), false, 50, false},                   // the rest of the interval
      {ago(80), ago(70), false, 0, false},                    // the interval has passed
      {ago(80), ago(60), false, 0, false},
      {ago(10), datetime_add(now, 0, 0, 0, 30), false, 60, false},  // the clock went back
      {ago(80), ago(70), true, 60, false},                    // after a round: whole interval
      {DATETIME_INVALID, DATETIME_INVALID, true, 60, false},
      {ago(30), DATETIME_INVALID, true, 60, true},
  };
  for (const Case &c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves the flag unwritten fails
    // the check.
    bool interrupted = !c.interrupted;
    EXPECT_EQ(bp_verify_scrub_wait_seconds(60, c.started, c.finished, now, c.first_round_done, &interrupted),
              c.wait)
        << c.started << " " << c.finished << " " << c.first_round_done;
    EXPECT_EQ(interrupted, c.interrupted) << c.started << " " << c.finished;
  }
}

class VerifyScrub : public ::testing::Test {
 protected:
  // The statistics, engine and settings come before the work queue, which is created from them.
  // Types mask 3 enables both scrubs, and two workers let their jobs run side by side.
  void SetUp() override {
    v_ = bp_vuridodid_create("/tmp/vdtest_scrub/");
    bp_statistics_create(&statistics_);
    v_->statistics = statistics_;
    engine_ = new bp_fake_engine(v_);
    set(BP_SETTING_WORK_QUEUE_THREAD_COUNT, 2);
    set(BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 100);
    set(BP_SETTING_SCRUB_INTERVAL, 2);
    set(BP_SETTING_SCRUB_TYPES, 3);
    ASSERT_EQ(bp_work_queue_create(v_->settings, statistics_, log_.log(), &v_->work_queue), nullptr);
  }
  // Goes in reverse order of use: the scrub puts jobs on the queue and the jobs use the engine, so
  // the scrub stops first and the engine outlives the queue.
  void TearDown() override {
    // Null when the test never started a scrub or has already destroyed it.
    if (scrub_ != nullptr) bp_verify_scrub_destroy(scrub_);
    bp_work_queue_destroy(v_->work_queue);
    v_->work_queue = nullptr;
    delete engine_;
    bp_statistics_destroy(statistics_);
    v_->statistics = nullptr;
    bp_vuridodid_destroy(v_);
  }
  void set(uint32_t id, int64_t value) { bp_settings_set(v_->settings, id, value); }
  void start() {
    // Taken before the create call, because the scrub threads may add a job before that call
    // returns.
    started_ms_ = datetime_now_ms();
    ASSERT_EQ(bp_verify_scrub_create(v_, log_.log(), &scrub_), nullptr);
  }
  // Milliseconds from the scrub's start to the n-th job of a kind (0 clusters).
  int64_t job_after(int kind, size_t n) {
    auto times = engine_->creation_times(kind);
    // n counts from zero. The -1 for a job not yet created would pass an upper bound such as "less
    // than 1000", so tests wait for the job before asking for its time.
    return times.size() > n ? static_cast<int64_t>(times[n] - started_ms_) : -1;
  }

  bp_vuridodid_t *v_ = nullptr;
  bp_statistics_t *statistics_ = nullptr;
  bp_fake_engine *engine_ = nullptr;
  bp_verify_scrub_t *scrub_ = nullptr;
  bp_level_log log_;
  uint64_t started_ms_ = 0;
};

TEST_F(VerifyScrub, NoLegalTimesStartsBothAtOnceThenWaitsAnInterval) {
  start();
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_finished[0], 1, 5));
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_finished[1], 1, 5));
  EXPECT_LT(job_after(0, 0), 1000);
  EXPECT_LT(job_after(1, 0), 1000);
  // Two jobs ran but the cluster flags were cleared once. This and the counts below are read
  // before the next round, due about 2 s later.
  EXPECT_EQ(engine_->flag_clears.load(), 1);
  EXPECT_EQ(bp_statistics_get(statistics_, BP_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 1);
  EXPECT_EQ(bp_statistics_get(statistics_, BP_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 1);
  EXPECT_TRUE(log_.has("Add a new \"ClustersFast\" verify scrubbing work item.", LOG_LEVEL_INFORMATION));
  EXPECT_TRUE(log_.has("Add a new \"BLOBsFast\" verify scrubbing work item.", LOG_LEVEL_INFORMATION));
  // The job wrote its times; the next round waits the whole interval.
  EXPECT_TRUE(datetime_valid(static_cast<datetime_t>(
      engine_->get_state(BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME))));
  // Waits for creation, not the finish, because the gap is measured between creation times.
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_created[0], 2, 6));
  int64_t gap = job_after(0, 1) - job_after(0, 0);
  // The 2 s interval less 100 ms of slack; the upper bound leaves room for a slow machine.
  EXPECT_GE(gap, 1900);
  EXPECT_LE(gap, 5000);
}

TEST_F(VerifyScrub, RecentScrubWaitsTheRestOfTheInterval) {
  set(BP_SETTING_SCRUB_INTERVAL, 4);
  set(BP_SETTING_SCRUB_TYPES, 1);
  // Finished 2 s ago in a 4 s interval leaves 2 s. If the clock passes a second before the scrub
  // reads it, only 1 s is left, hence the lower bound of 900 ms.
  datetime_t now = datetime_now_packed();
  engine_->set_state(BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, datetime_add(now, 0, 0, 0, -3));
  engine_->set_state(BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, datetime_add(now, 0, 0, 0, -2));
  start();
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_created[0], 1, 6));
  EXPECT_GE(job_after(0, 0), 900);  // about 2 s, times are whole seconds
  EXPECT_LE(job_after(0, 0), 3500);
  EXPECT_EQ(engine_->jobs_created[1].load(), 0);  // BLOBsFast is not enabled
}

TEST_F(VerifyScrub, InterruptedScrubKeepsClusterFlags) {
  set(BP_SETTING_SCRUB_TYPES, 1);
  // Only the start time is written, which makes the scrub count as interrupted: it runs at once
  // and must not clear the flags.
  engine_->set_state(BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME,
                     datetime_add(datetime_now_packed(), 0, 0, 0, -30));
  start();
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_finished[0], 1, 5));
  EXPECT_LT(job_after(0, 0), 1000);
  EXPECT_EQ(engine_->flag_clears.load(), 0);
}

TEST_F(VerifyScrub, NoClusterQueuesNothing) {
  set(BP_SETTING_SCRUB_TYPES, 1);
  // Set before start(), since the scrub thread may look at it immediately.
  engine_->highest_cluster = 0;
  start();
  // No job is created here to wait on, so the log is polled, up to 1000 sleeps of 1 ms. Running
  // out is reported by the check that follows.
  for (int i = 0; i < 1000 && !log_.has("No cluster is in vuridodid."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(log_.has("No cluster is in vuridodid. Skip adding \"ClustersFast\" verify scrubbing work.",
                       LOG_LEVEL_DEBUG));
  EXPECT_EQ(engine_->jobs_created[0].load(), 0);
  EXPECT_EQ(engine_->flag_clears.load(), 0);
  EXPECT_EQ(v_->work_queue->entry_count, 0u);
}

TEST_F(VerifyScrub, DisableCancelsAndEnableWakes) {
  set(BP_SETTING_SCRUB_TYPES, 1);
  engine_->steps = 100000;  // runs until cancelled
  start();
  // The job must exist before the type is disabled, or there would be nothing to cancel.
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_created[0], 1, 5));
  set(BP_SETTING_SCRUB_TYPES, 2);
  // The update tells the running scrub about the new mask. Both log lines are checked without a
  // wait, so they must be written before it returns.
  bp_verify_scrub_update(scrub_, log_.log());
  EXPECT_TRUE(log_.has("Verify scrub type \"ClustersFast\" has been disabled.", LOG_LEVEL_INFORMATION));
  EXPECT_TRUE(log_.has("Verify scrub type \"BLOBsFast\" has been enabled.", LOG_LEVEL_INFORMATION));
  // A cancelled job is released but not counted as finished, so the two counters tell cancelling
  // from completing.
  EXPECT_TRUE(engine_->wait_for(engine_->jobs_released, 1, 5));
  EXPECT_EQ(engine_->jobs_finished[0].load(), 0);
  // The BLOBsFast thread was waiting for its bit and starts at once.
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_created[1], 1, 2));
  EXPECT_EQ(engine_->jobs_created[0].load(), 1);
}

TEST_F(VerifyScrub, FinalErrorOfAJobIsLogged) {
  set(BP_SETTING_SCRUB_TYPES, 2);
  // Set before start() because the first job runs at once; with only BLOBsFast enabled, the
  // failure can hit no other type.
  engine_->fail_next = true;
  start();
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_finished[1], 1, 5));
  // The finish counter can move before the scrub thread has collected the job's error and logged
  // it, so the log is polled.
  for (int i = 0; i < 1000 && !log_.has("Failed to wait for"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(log_.has("Failed to wait for a \"BLOBsFast\" verify scrubbing work item.", LOG_LEVEL_ERROR))
      << log_.all();
}

TEST_F(VerifyScrub, DestroyDuringAJobIsPromptAndJoins) {
  // Linux keeps 15 characters of a thread name, which is the length of this one. Counting first
  // makes the later checks relative to threads already there.
  int before = bp_threads_named("scrub_schedulin");
  engine_->steps = 100000;
  start();
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_created[0], 1, 5));
  ASSERT_TRUE(engine_->wait_for(engine_->jobs_created[1], 1, 5));
  // One scheduling thread for each enabled type.
  EXPECT_EQ(bp_threads_named("scrub_schedulin"), before + 2);
  uint64_t at = datetime_now_ms();
  bp_verify_scrub_destroy(scrub_);
  // Keeps TearDown from destroying the scrub a second time.
  scrub_ = nullptr;
  // Each job has 100000 steps to go, so a quick return means the destroy cancels them and does not
  // wait for their end.
  EXPECT_LT(datetime_now_ms() - at, 1000u);
  EXPECT_EQ(bp_threads_named_after_join("scrub_schedulin", before), before);
  EXPECT_TRUE(engine_->wait_for(engine_->jobs_released, 2, 5));
  EXPECT_EQ(v_->work_queue->entry_count, 0u);
}

}  // namespace
