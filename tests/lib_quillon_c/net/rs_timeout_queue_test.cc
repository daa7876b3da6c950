// Timeout queue: ordering, periodic re-arming from the run's own time, and
// cancellation inside and outside callbacks, on a clock the test moves.
#include "lib_quillon_c/net/rs_timeout_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_quillon_c/net/cs_test_util.h"

namespace {

uint64_t g_now = 1000;
uint64_t test_clock() { return g_now; }

struct recorder {
  std::vector<std::string> calls;
  rs_timeout_queue_t *queue = nullptr;
  uint64_t advance_in_callback = 0;
  bool cancel_self = false;
};

struct tagged {
  recorder *r;
  std::string name;
};

void record(void *user_data, rs_timeout_queue_event_t *event) {
  tagged *t = (tagged *)user_data;
  t->r->calls.push_back(t->name);
  g_now += t->r->advance_in_callback;
  if (t->r->cancel_self) rs_timeout_queue_cancel(t->r->queue, event);
}

struct fixture : ::testing::Test {
  void SetUp() override {
    g_now = 1000;
    r.queue = q = rs_timeout_queue_new(test_clock);
  }
  void TearDown() override { rs_timeout_queue_destroy(q); }
  rs_timeout_queue_event_t *add(tagged *t, uint64_t ms, rs_timeout_queue_event_type type) {
    return rs_timeout_queue_add(q, record, t, ms, type);
  }
  rs_timeout_queue_t *q = nullptr;
  recorder r;
};

}  // namespace

TEST_F(fixture, EmptyQueueWaitsWithoutLimitAndDueTimesOrderEvents) {
  EXPECT_EQ(rs_timeout_queue_next_timeout(q), -1);
  tagged a{&r, "a"}, b{&r, "b"}, c{&r, "c"}, d{&r, "d"};
  add(&a, 30, RS_TIMEOUT_ONE_SHOT);
  add(&b, 10, RS_TIMEOUT_ONE_SHOT);
  add(&c, 30, RS_TIMEOUT_ONE_SHOT);  // same due time as a: after it
  add(&d, 20, RS_TIMEOUT_ONE_SHOT);
  EXPECT_EQ(rs_timeout_queue_next_timeout(q), 10);
  g_now += 5;
  EXPECT_EQ(rs_timeout_queue_next_timeout(q), 5);
  rs_timeout_queue_run(q);
  EXPECT_TRUE(r.calls.empty());
  g_now += 100;
  EXPECT_EQ(rs_timeout_queue_next_timeout(q), 0);
  rs_timeout_queue_run(q);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(rs_timeout_queue_next_timeout(q), -1);
}

TEST_F(fixture, PeriodicEventsRunOncePerRunAndDoNotCatchUp) {
  tagged p{&r, "p"};
  add(&p, 10, RS_TIMEOUT_PERIODIC);
  r.advance_in_callback = 50;  // the callback takes longer than its period
  g_now += 10;
  rs_timeout_queue_run(q);
  EXPECT_EQ(r.calls.size(), 1u);
  // Re-armed from the run's start (1010 + 10), now 1060: due, but only once.
  EXPECT_EQ(rs_timeout_queue_next_timeout(q), 0);
  r.advance_in_callback = 0;
  g_now += 1000;
  rs_timeout_queue_run(q);
  EXPECT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(rs_timeout_queue_next_timeout(q), 10);
}

TEST_F(fixture, CancellingFromInsideAndOutsideCallbacks) {
  tagged once{&r, "once"}, gone{&r, "gone"}, periodic{&r, "periodic"};
  add(&once, 5, RS_TIMEOUT_ONE_SHOT);
  rs_timeout_queue_cancel(q, add(&gone, 5, RS_TIMEOUT_ONE_SHOT));
  add(&periodic, 5, RS_TIMEOUT_PERIODIC);
  r.cancel_self = true;  // each callback cancels its own event
  g_now += 5;
  rs_timeout_queue_run(q);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"once", "periodic"}));
  // The periodic event cancelled in its callback is gone too.
  EXPECT_EQ(rs_timeout_queue_next_timeout(q), -1);
}

TEST_F(fixture, MisuseIsAnAssertion) {
  tagged t{&r, "t"};
  EXPECT_TRUE(cs_starts(cs_assertion_of([&] { add(&t, 0, RS_TIMEOUT_ONE_SHOT); }), "invalid offset"));
  EXPECT_TRUE(cs_starts(cs_assertion_of([&] { add(&t, 5, (rs_timeout_queue_event_type)3); }),
                        "invalid rs_timeout_queue_event_type"));
  EXPECT_TRUE(cs_starts(cs_assertion_of([&] { rs_timeout_queue_cancel(q, nullptr); }),
                        "p_event is NULL"));
}
