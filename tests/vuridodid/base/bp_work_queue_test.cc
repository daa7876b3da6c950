// Work queue, with test routines in the "TS" row: priority order and first
// come first served, duplicates merged and released, cancel and wait, the
// throttle (0 suspends, raising wakes, the pause after a step), blocked
// entries, refused types, and the worker threads' names and joins.
#include "vuridodid/lib/base/bp_work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/datetime.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_fake_engine.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Drives the work queue with small scripted jobs and checks what became of them. The fixture
// installs five callbacks for the TS type; the queue calls them, and they record steps, merges and
// releases in the ledger behind g_ledger. Tests add jobs, hold a worker at a gate where timing
// matters, wait by job number, then read the ledger, the log or the statistics. An added job
// belongs to the queue, and release deletes it. The ledger must outlive the queue, because
// destroying the queue still releases jobs.
const bool kStarted = bp_test_start_library();

// What the test jobs did, in order.
struct ledger {
  std::mutex mutex;
  std::vector<int> steps;     // id of each step, in execution order
  std::vector<int> released;  // ids
  std::vector<uint64_t> step_start_ms, step_end_ms;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  int merges = 0;
};
// The callbacks get only job handles, so they reach the current test's ledger through this
// pointer; it must be set from before the first add until the queue is destroyed.
ledger *g_ledger = nullptr;

struct test_job {
  int id;
  int key;       // jobs with equal keys are the same job
  int steps;     // steps before Completed
  int step_ms;
  std::atomic<bool> *gate;  // while set, execute waits (null: no gate)
  uint32_t first_result = BP_WORK_CONTINUE;  // the first step's answer
  int merged = 0;
  int done = 0;
};

// Counts itself in running before it waits at the gate, so a test that sees running above zero
// knows a worker is inside the step. The step is recorded before the result goes back to the
// queue, so a test that has waited for the job finds its last step in the ledger.
uint32_t execute(void *handle, log_t *) {
  test_job *job = static_cast<test_job *>(handle);
  int now = ++g_ledger->running;
  // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once seen
  // is no longer below now. Workers arriving as 2 and 3 leave 3 in either order.
  for (int seen = g_ledger->most_running.load(); now > seen && !g_ledger->most_running.compare_exchange_weak(seen, now);) {
  }
  uint64_t start = datetime_now_ms();
  while (job->gate != nullptr && job->gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (job->step_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(job->step_ms));
  --g_ledger->running;
  std::lock_guard<std::mutex> lock(g_ledger->mutex);
  g_ledger->steps.push_back(job->id);
  g_ledger->step_start_ms.push_back(start);
  g_ledger->step_end_ms.push_back(datetime_now_ms());
  // done goes up even when first_result is returned, so that step counts too: with steps at 2 and
  // a blocked first step, the second call makes done 2 and completes the job.
  if (job->done++ == 0 && job->first_result != BP_WORK_CONTINUE) return job->first_result;
  return job->done >= job->steps ? BP_WORK_COMPLETED : BP_WORK_CONTINUE;
}
void progress(void *handle, uint64_t *done, uint64_t *remaining) {
  test_job *job = static_cast<test_job *>(handle);
  *done = job->done;
  *remaining = job->steps - job->done;
}
int compare(void *queued, void *added) {
  return static_cast<test_job *>(queued)->key == static_cast<test_job *>(added)->key ? 0 : 1;
}
// The added job is left alone because the queue releases it afterwards; deleting it here would
// free it twice.
void merge(void *queued, void *) {
  ++static_cast<test_job *>(queued)->merged;
  ++g_ledger->merges;
}
void release(void *handle, log_t *) {
  test_job *job = static_cast<test_job *>(handle);
  {
    std::lock_guard<std::mutex> lock(g_ledger->mutex);
    g_ledger->released.push_back(job->id);
  }
  delete job;
}
const bp_work_routines_t kRoutines = {execute, progress, compare, merge, release};

class WorkQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ledger = &ledger_;
    bp_work_queue_set_routines(BP_WORK_TYPE_TS, &kRoutines);
    settings_ = bp_settings_create();
    bp_statistics_create(&statistics_);
  }
  void TearDown() override {
    // The queue goes first, since destroying it releases leftover jobs through the routines and
    // the ledger. A test that destroys the queue itself sets queue_ to null, which skips this.
    if (queue_ != nullptr) bp_work_queue_destroy(queue_);
    bp_work_queue_set_routines(BP_WORK_TYPE_TS, nullptr);
    bp_statistics_destroy(statistics_);
    bp_settings_destroy(settings_);
    g_ledger = nullptr;
  }
  void make(int64_t threads, int64_t throttle) {
    bp_settings_set(settings_, BP_SETTING_WORK_QUEUE_THREAD_COUNT, threads);
    bp_settings_set(settings_, BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT, throttle);
    ASSERT_EQ(bp_work_queue_create(settings_, statistics_, log_.log(), &queue_), nullptr);
  }
  uint64_t add(int id, int key, uint32_t priority, int steps = 1, int step_ms = 0,
               std::atomic<bool> *gate = nullptr) {
    return bp_work_queue_add(queue_, BP_WORK_TYPE_TS, priority, new test_job{id, key, steps, step_ms, gate},
                             log_.log());
  }
  // The setting is stored first, because the update call is given only the queue and the log, not
  // the percentage.
  void throttle(int64_t percent) {
    bp_settings_set(settings_, BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT, percent);
    bp_work_queue_update_throttle(queue_, log_.log());
  }
  std::vector<int> steps() {
    std::lock_guard<std::mutex> lock(ledger_.mutex);
    return ledger_.steps;
  }
  std::vector<int> released() {
    std::lock_guard<std::mutex> lock(ledger_.mutex);
    return ledger_.released;
  }

  ledger ledger_;
  bp_level_log log_;
  bp_settings_t *settings_ = nullptr;
  bp_statistics_t *statistics_ = nullptr;
  bp_work_queue_t *queue_ = nullptr;
};

TEST_F(WorkQueue, PriorityOrderThenArrival) {
  make(1, 100);
  std::atomic<bool> gate{true};
  // Job 0 holds the only worker at the closed gate, so the five jobs added next are all queued
  // before the worker chooses again.
  uint64_t first = add(0, 0, BP_WORK_NORMAL, 1, 0, &gate);
  while (ledger_.running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t low = add(1, 1, BP_WORK_LOW);
  add(2, 2, BP_WORK_NORMAL);
  add(3, 3, BP_WORK_HIGH);
  add(4, 4, BP_WORK_NORMAL);
  uint64_t high2 = add(5, 5, BP_WORK_HIGH);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(high2, 6u);
  gate = false;
  // The low job runs last, so waiting for it covers the rest: high 3 and 5, normal 2 and 4, then
  // low 1.
  bp_work_queue_wait(queue_, low, log_.log());
  EXPECT_EQ(steps(), (std::vector<int>{0, 3, 5, 2, 4, 1}));
  bp_work_queue_wait(queue_, low, log_.log());  // gone: returns at once
}

TEST_F(WorkQueue, DuplicateIsMergedAndReleased) {
  make(0, 100);  // no workers: jobs stay queued
  uint64_t a = add(1, 7, BP_WORK_NORMAL);
  uint64_t b = add(2, 7, BP_WORK_NORMAL);
  // The key is the same but the priority is not, so this is a separate entry: a duplicate must
  // match in both.
  uint64_t other_priority = add(3, 7, BP_WORK_HIGH);
  uint64_t other_key = add(4, 8, BP_WORK_NORMAL);
  EXPECT_EQ(b, a);
  EXPECT_NE(other_priority, a);
  EXPECT_NE(other_key, a);
  EXPECT_EQ(ledger_.merges, 1);
  EXPECT_EQ(released(), std::vector<int>{2});
  EXPECT_TRUE(log_.has("Duplicated entry with type \"TS\", priority \"Normal\" and status \"Continue\" in "
                       "the queue, skip adding the new one.",
                       LOG_LEVEL_DEBUG));
  // Ids 1, 3 and 4 are left. Id 2 was released at the merge, so destroying the queue brings the
  // releases to 4.
  EXPECT_EQ(queue_->entry_count, 3u);
  EXPECT_TRUE(steps().empty());
  bp_work_queue_destroy(queue_);
  queue_ = nullptr;
  EXPECT_EQ(released().size(), 4u);  // destroy releases what stayed queued
}

TEST_F(WorkQueue, CancelIdleAndWaitUnknownReturnAtOnce) {
  make(0, 100);
  uint64_t job = add(1, 1, BP_WORK_NORMAL);
  add(2, 2, BP_WORK_NORMAL);
  bp_work_queue_cancel(queue_, job, log_.log());
  EXPECT_EQ(released(), std::vector<int>{1});
  EXPECT_EQ(queue_->entry_count, 1u);
  EXPECT_TRUE(log_.has("Work entry with job number 1 is cancelled.", LOG_LEVEL_DEBUG_1));
  bp_work_queue_wait(queue_, job, log_.log());
  bp_work_queue_wait(queue_, 999, log_.log());
  bp_work_queue_cancel(queue_, 999, log_.log());
  EXPECT_EQ(queue_->entry_count, 1u);

  core_capture capture;
  bp_work_queue_wait(queue_, 0, log_.log());
  EXPECT_TRUE(capture.asserted("Invalid job number."));
}

TEST_F(WorkQueue, CancelWhileAStepRunsRemovesAfterTheStep) {
  make(1, 100);
  std::atomic<bool> gate{true};
  // With 1000 steps the job would go on long after the gate opens, so a single recorded step shows
  // that the cancel stopped it.
  uint64_t job = add(1, 1, BP_WORK_NORMAL, 1000, 0, &gate);
  while (ledger_.running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The gate is opened from another thread because the cancel below may block until the running
  // step ends.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(released().empty());  // the step still runs
    gate = false;
  });
  bp_work_queue_cancel(queue_, job, log_.log());
  opener.join();
  bp_work_queue_wait(queue_, job, log_.log());
  // The release may follow shortly after the wait returns, so it is polled for about a second at
  // least before the check.
  for (int i = 0; i < 1000 && released().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(released(), std::vector<int>{1});
  EXPECT_EQ(steps().size(), 1u);  // no step after the cancel
}

TEST_F(WorkQueue, ThrottleZeroSuspendsAndRaisingWakes) {
  make(1, 100);
  throttle(0);
  EXPECT_TRUE(log_.has("Work queue is throttled at 0% (previously was 100%). All work will be suspended.",
                       LOG_LEVEL_WARNING));
  uint64_t job = add(1, 1, BP_WORK_NORMAL, 3);
  // Gives the idle worker 100 ms in which it would have run the job if 0 percent did not hold it
  // back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(steps().empty());
  throttle(50);
  EXPECT_TRUE(log_.has("Work queue is throttled at 50% (previously was 0%).", LOG_LEVEL_INFORMATION));
  throttle(100);
  bp_work_queue_wait(queue_, job, log_.log());
  EXPECT_EQ(steps(), (std::vector<int>{1, 1, 1}));
}

// Checks how a percentage is split into allowed workers and a pause after each step. Four threads
// at 30 percent are worth 1.2 workers, rounded up to 2; each must then work 60 percent of the
// time, so a 30 ms step is followed by 20 ms of pause. At 50 percent 2 workers are exactly enough
// and the pause is 0.
TEST(WorkQueuePause, Formula) {
  struct Case {
    int64_t threads, throttle;
    uint64_t allowed, step, pause;
  } cases[] = {
      {1, 1, 1, 10, 990}, {4, 30, 2, 30, 20}, {4, 50, 2, 30, 0},   {3, 10, 1, 100, 240},
      {1, 100, 1, 50, 0}, {2, 0, 0, 50, 0},   {8, 99, 8, 99, 1},   {1, 50, 1, 10, 10},
  };
  bp_settings_t *settings = bp_settings_create();
  for (const Case &c : cases) {
    bp_settings_set(settings, BP_SETTING_WORK_QUEUE_THREAD_COUNT, c.threads);
    bp_settings_set(settings, BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT, c.throttle);
    bp_work_queue_t *q = nullptr;
    ASSERT_EQ(bp_work_queue_create(settings, nullptr, nullptr, &q), nullptr);
    EXPECT_EQ(q->allowed, c.allowed) << c.threads << " " << c.throttle;
    EXPECT_EQ(bp_work_queue_pause(q, c.step), c.pause) << c.threads << " " << c.throttle;
    bp_work_queue_destroy(q);
  }
  bp_settings_destroy(settings);
}

TEST_F(WorkQueue, PauseAfterAStepAtOnePercent) {
  make(1, 1);
  uint64_t job = add(1, 1, BP_WORK_NORMAL, 2, 10);
  bp_work_queue_wait(queue_, job, log_.log());
  std::lock_guard<std::mutex> lock(ledger_.mutex);
  ASSERT_EQ(ledger_.step_start_ms.size(), 2u);
  // With one worker the steps cannot overlap, so this gap is the pause between them. A 10 ms step
  // at 1 percent fills 10 of 1000 ms; the wide bounds leave room for a busy machine.
  uint64_t gap = ledger_.step_start_ms[1] - ledger_.step_end_ms[0];
  EXPECT_GE(gap, 700u);   // about 990 ms
  EXPECT_LE(gap, 4000u);
}

TEST_F(WorkQueue, ThrottleLimitsConcurrentSteps) {
  make(4, 30);  // 2 of 4 workers
  std::vector<uint64_t> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(add(i, i, BP_WORK_NORMAL, 4, 30));
  for (uint64_t job : jobs) bp_work_queue_wait(queue_, job, log_.log());
  // Equality checks both sides: a third concurrent step breaks the limit, and a maximum of 1 means
  // the second allowed worker was not used.
  EXPECT_EQ(ledger_.most_running.load(), 2);
  EXPECT_GE(steps().size(), 16u);  // two workers may share a job's last step
  // A 30 ms sleep can overrun and lengthen the pause worked out from it, so the second pattern
  // stops after the digit 2 instead of demanding exactly 20 ms.
  EXPECT_TRUE(log_.has("Work queue is waiting 20ms.", LOG_LEVEL_DEBUG_1) ||
              log_.has("Work queue is waiting 2", LOG_LEVEL_DEBUG_1))
      << log_.all();
}

TEST_F(WorkQueue, BlockedEntryWithoutOtherWorkersContinues) {
  make(1, 100);
  test_job *blocking = new test_job{1, 1, 2, 0, nullptr};
  blocking->first_result = BP_WORK_WOULD_BLOCK;
  uint64_t job = bp_work_queue_add(queue_, BP_WORK_TYPE_TS, BP_WORK_NORMAL, blocking, log_.log());
  bp_work_queue_wait(queue_, job, log_.log());
  EXPECT_EQ(steps().size(), 2u);
  // The blocked entry has no other worker whose step could unblock it, so the queue sets it back
  // to Continue, once, and the same worker runs it again.
  EXPECT_EQ(bp_statistics_get(statistics_, BP_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT), 1);
  EXPECT_TRUE(log_.has("The work entry is blocked without other threads working on it.", LOG_LEVEL_DEBUG_1));
}

TEST_F(WorkQueue, RefusedTypes) {
  make(0, 100);
  core_capture capture;
  bp_work_queue_set_routines(BP_WORK_TYPE_TS, nullptr);
  // A plain stack variable is enough as a handle, because a refused entry is not queued; 0 is the
  // refusal, while accepted job numbers start at 1.
  int dummy = 0;
  EXPECT_EQ(bp_work_queue_add(queue_, BP_WORK_TYPE_TS, BP_WORK_LOW, &dummy, nullptr), 0u);
  EXPECT_TRUE(capture.asserted("Callback function for test work entry is NULL."));
  EXPECT_EQ(bp_work_queue_add(queue_, 9, BP_WORK_LOW, &dummy, nullptr), 0u);
  EXPECT_TRUE(capture.asserted("Unexpected work type: 9."));
  EXPECT_EQ(bp_work_queue_add(queue_, BP_WORK_TYPE_TS, 3, &dummy, nullptr), 0u);
  bp_work_queue_set_routines(BP_WORK_TYPE_TS, &kRoutines);

  // The stubs of the online reference-count verify still assert.
  capture.clear();
  uint64_t done = 0, remaining = 0;
  bp_work_queue_routines(BP_WORK_TYPE_RCVOL)->progress(&dummy, &done, &remaining);
  EXPECT_TRUE(capture.asserted("Verify references online is not supported by this build."));
}

// No assertion handler is caught here: a queued "RCVOL" job would stop
// the process at its first step or at release.
TEST_F(WorkQueue, OnlineReferenceVerifyIsRefusedBeforeTheQueue) {
  make(1, 100);
  error_stack_t *e = bp_work_queue_admit(BP_WORK_TYPE_RCVOL);
  EXPECT_EQ(es_code_or_zero(e), ES_CODE_NOT_SUPPORTED);
  EXPECT_STREQ(es_message(e, 0), "Verify references online is not supported by this build.");
  es_free(e);
  for (uint32_t type = BP_WORK_TYPE_TS; type < BP_WORK_TYPE_RCVOL; ++type)
    EXPECT_EQ(bp_work_queue_admit(type), nullptr) << type;

  int handle = 0;
  EXPECT_EQ(bp_work_queue_add(queue_, BP_WORK_TYPE_RCVOL, BP_WORK_HIGH, &handle, log_.log()), 0u);
  EXPECT_TRUE(log_.has("Refused to queue a \"RCVOL\" work entry.", LOG_LEVEL_ERROR));
  EXPECT_EQ(queue_->entry_count, 0u);
  // The queue goes on with other work and stops cleanly.
  uint64_t job = add(1, 1, BP_WORK_NORMAL, 2, 0);
  bp_work_queue_wait(queue_, job, log_.log());
  EXPECT_EQ(steps().size(), 2u);
  bp_work_queue_destroy(queue_);
  queue_ = nullptr;
}

TEST_F(WorkQueue, WorkersAreNamedAndJoined) {
  // The name is cut to 15 characters, the most Linux keeps for a thread. Counting first makes the
  // checks relative, so threads of that name from elsewhere do not matter.
  int before = bp_threads_named("work_queue_thre");
  make(3, 100);
  // Each worker names itself as it starts.
  for (int i = 0; i < 2000 && bp_threads_named("work_queue_thre") < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(bp_threads_named("work_queue_thre"), before + 3);
  uint64_t job = add(1, 1, BP_WORK_NORMAL, 5, 2);
  bp_work_queue_wait(queue_, job, log_.log());
  bp_work_queue_destroy(queue_);
  queue_ = nullptr;
  EXPECT_EQ(bp_threads_named_after_join("work_queue_thre", before), before);
}

TEST_F(WorkQueue, DestroyWhileWorkRuns) {
  make(2, 100);
  // Six jobs of 1000 steps at 1 ms or more need at least 3 seconds on two workers, so finishing
  // within 2 seconds below shows that destroy drops unfinished work instead of draining it.
  for (int i = 0; i < 6; ++i) add(i, i, BP_WORK_NORMAL, 1000, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t start = datetime_now_ms();
  bp_work_queue_destroy(queue_);
  queue_ = nullptr;
  EXPECT_LT(datetime_now_ms() - start, 2000u);
  EXPECT_EQ(released().size(), 6u);
}

}  // namespace
