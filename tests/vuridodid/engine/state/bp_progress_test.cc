// Progress objects: only the exact "TRUE" under "Cancel Transaction"
// cancels (code 10017), a termination request cancels with or without an
// observe object (in a child, since the flags only ever get set), the
// observations a progress object publishes and takes away again, and the
// start and end lines of its log.
#include "vuridodid/lib/engine/state/bp_progress.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/io/rs_progress.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

// Returns a std::string so that the value outlives the local record. A name that is not published
// reads as "Unavailable", which the last check of PublishesItsObservationsWhileItLives relies on.
std::string observed(observe_t *o, const char *name) {
  observation_t record;
  rs_observe_get(o, name, 0, &record);
  return record.value;
}

// Each test gets its own observe object, so a "Cancel Transaction" left behind by one cannot
// cancel the next.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rs_observe_create(&observe_), nullptr); }
  void TearDown() override { rs_observe_destroy(observe_); }
  observe_t *observe_ = nullptr;
};

TEST_F(Progress, OnlyTheExactTextCancels) {
  struct Case {
    const char *value;  // null: no observation at all
    bool cancels;
  };
  // The near misses differ from "TRUE" by case, by a space at either end or by one extra letter,
  // which rules out trimming, case folding and prefix matching.
  const Case cases[] = {{nullptr, false}, {"TRUE", true},   {"true", false}, {"TRUE ", false},
                        {" TRUE", false}, {"FALSE", false}, {"", false},     {"TRUEX", false}};
  for (const Case &c : cases) {
    rs_progress_t *p = bp_progress_create(nullptr, "Verifying", 10, observe_);
    bp_progress_start(p);
    if (c.value != nullptr) rs_observe_value(observe_, "Cancel Transaction", c.value, 0);
    error_stack_t *e = bp_progress_update(p, 3, nullptr);
    std::string what = c.value != nullptr ? std::string("\"") + c.value + "\"" : "none";
    if (c.cancels) {
      ASSERT_NE(e, nullptr) << what;
      EXPECT_EQ(es_get_code(e), 10017);
      EXPECT_STREQ(es_message(e, 0), "Transaction has been canceled.");
    } else {
      EXPECT_EQ(e, nullptr) << what;
    }
    // Completing only reads the error; the caller still owns it and frees it afterwards, so these
    // two calls must stay in this order.
    bp_progress_complete(p, e);
    es_free(e);
    bp_progress_destroy(p);
    // The first case published nothing, so the result of the removal is freed without being
    // checked.
    es_free(rs_observe_remove(observe_, "Cancel Transaction", 0));
  }
}

// Without an observe object nothing reads the transaction's cancel.
TEST_F(Progress, WithoutAnObserveObjectTheTransactionCannotCancel) {
  rs_observe_value(observe_, "Cancel Transaction", "TRUE", 0);
  rs_progress_t *p = bp_progress_create(nullptr, "Loading index", 5, nullptr);
  bp_progress_start(p);
  // Runs from 0 to 5 inclusive, so the update that reaches the total is covered too.
  for (uint64_t done = 0; done <= 5; done++) EXPECT_EQ(bp_progress_update(p, done, nullptr), nullptr);
  bp_progress_complete(p, nullptr);
  bp_progress_destroy(p);
}

// A termination request cancels every progress object: 10017 with the
// runtime's own texts.
TEST_F(Progress, ATerminationRequestCancelsWithOrWithoutAnObserveObject) {
  // Empties the stdio buffers so that the child does not inherit a copy of unwritten output.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // A failed EXPECT in the child would not reach the parent, so the outcome travels as bits of the
  // exit code: 1 for an error before the request, 2 for no cancel or a wrong code, 4 for a missing
  // text. An exit code of 5 means the first and the last.
  if (pid == 0) {
    int rc = 0;
    rs_progress_t *bare = bp_progress_create(nullptr, "Recount", 10, nullptr);
    rs_progress_t *observed = bp_progress_create(nullptr, "Recount", 10, observe_);
    for (rs_progress_t *p : {bare, observed}) {
      error_stack_t *e = bp_progress_update(p, 1, nullptr);
      if (e != nullptr) rc |= 1;
      es_free(e);
    }
    ms_request_soft_terminate(2);
    for (rs_progress_t *p : {bare, observed}) {
      error_stack_t *e = bp_progress_update(p, 2, nullptr);
      if (e == nullptr || es_get_code(e) != 10017) rc |= 2;
      else if (std::string(es_text(e, ES_LAYOUT_LINE)).find("Soft terminating, operation cancelled.") == std::string::npos)
        rc |= 4;
      es_free(e);
      bp_progress_destroy(p);
    }
    // Leaves at once, so the child runs neither the fixture's teardown nor the remaining tests.
    _exit(rc);
  }
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; any other failure ends the loop.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Progress, PublishesItsObservationsWhileItLives) {
  rs_progress_t *p = bp_progress_create_format(nullptr, 40, observe_, "Verifying %d clusters of %s", 40, "store");
  bp_progress_check(p);
  EXPECT_EQ(observed(observe_, "Progress Description"), "Verifying 40 clusters of store");
  // The description was readable straight away; the total and the percentage are refreshed before
  // each reading here, as they follow the object's current numbers.
  ASSERT_EQ(rs_observe_refresh(observe_), nullptr);
  EXPECT_EQ(observed(observe_, "Total Items"), "40");
  EXPECT_EQ(observed(observe_, "Percent Complete"), "0");
  bp_progress_set_total(p, 80);
  ASSERT_EQ(rs_observe_refresh(observe_), nullptr);
  EXPECT_EQ(observed(observe_, "Total Items"), "80");
  // No item was ever reported done, yet completing without an error brings the percentage from 0
  // to 100.
  bp_progress_complete(p, nullptr);
  ASSERT_EQ(rs_observe_refresh(observe_), nullptr);
  EXPECT_EQ(observed(observe_, "Percent Complete"), "100");
  bp_progress_destroy(p);
  for (const char *name : {"Progress Description", "Total Items", "Percent Complete"})
    EXPECT_EQ(observed(observe_, name), "Unavailable") << name;
}

TEST_F(Progress, LogsItsStartAndItsEnd) {
  bp_captured_log log;
  rs_progress_t *ok = bp_progress_create(log.log(), "Opening cluster cache", 2, nullptr);
  bp_progress_start(ok);
  bp_progress_set_done(ok, 1);
  // Only 1 of 2 items is done, but the log still says completed: the null error decides the
  // wording, not the count.
  bp_progress_complete(ok, nullptr);
  bp_progress_destroy(ok);
  EXPECT_TRUE(log.has("Opening cluster cache..."));
  EXPECT_TRUE(log.has("Opening cluster cache completed after "));

  rs_progress_t *failing = bp_progress_create(log.log(), "Compacting", 2, observe_);
  bp_progress_start(failing);
  rs_observe_value(observe_, "Cancel Transaction", "TRUE", 0);
  error_stack_t *e = bp_progress_update(failing, 1, log.log());
  ASSERT_NE(e, nullptr);
  // The same call with an error logs the failure, so e has to stay alive until it returns.
  bp_progress_complete(failing, e);
  es_free(e);
  bp_progress_destroy(failing);
  EXPECT_TRUE(log.has("Compacting failed after "));
  EXPECT_TRUE(log.has("Transaction has been canceled."));
}

}  // namespace
