// Queue: FIFO order against std::deque over random pushes and pops, and the
// ring's growth rules.
#include "lib_quillon_c/text/rs_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"

namespace {

// Counts the slots of the ring, used or free, while rs_queue_count counts queued elements. After
// eleven pushes the slots number 20 and the elements 11.
uint64_t ring(const queue_t *q) { return array_count(q->ring); }

TEST(RsQueue, GrowthRules) {
  queue_t *q = rs_queue_create(sizeof(uint64_t));
  for (uint64_t i = 0; i < 10; ++i) rs_queue_push(q, &i);
  EXPECT_EQ(ring(q), 10u);
  uint64_t eleven = 10;
  rs_queue_push(q, &eleven);  // full, head 0: doubles
  EXPECT_EQ(ring(q), 20u);
  for (uint64_t i = 0; i <= 10; ++i) {
    uint64_t v;
    rs_queue_pop(q, &v);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(rs_queue_count(q), 0u);
  uint64_t x = 1;
  // The ring had 20 slots before the queue ran empty, so a count of 10 here shows that the larger
  // ring was given up.
  rs_queue_push(q, &x);  // emptied: starts over at 10 slots
  EXPECT_EQ(ring(q), 10u);

  // Full and wrapped: count free slots open at the tail, order kept.
  queue_t *w = rs_queue_create(sizeof(uint64_t));
  // next is the value to push and expect the value due out, so comparing a popped value with
  // expect checks the order.
  uint64_t next = 0, expect = 0, v;
  for (int i = 0; i < 10; ++i, ++next) rs_queue_push(w, &next);
  for (int i = 0; i < 3; ++i, ++expect) {
    rs_queue_pop(w, &v);
    EXPECT_EQ(v, expect);
  }
  // Values 10, 11 and 12 take the three slots freed by popping 0, 1 and 2, so the ring stays at 10
  // slots and its contents wrap. The next push, 13, finds it full.
  for (int i = 0; i < 3; ++i, ++next) rs_queue_push(w, &next);
  EXPECT_EQ(ring(w), 10u);
  rs_queue_push(w, &next);
  ++next;
  EXPECT_EQ(ring(w), 20u);
  // For 8-byte elements the peek returns the value itself in a pointer type, hence the casts.
  // Index 0 is the oldest element, 3, and index 10 is the newest, 13.
  for (uint64_t i = 0; i < rs_queue_count(w); ++i) {
    EXPECT_EQ((uint64_t)(uintptr_t)rs_queue_peek_at(w, i), expect + i);
  }
  while (rs_queue_count(w)) {
    rs_queue_pop(w, &v);
    EXPECT_EQ(v, expect++);
  }
  rs_queue_destroy(q);
  rs_queue_destroy(w);
}

TEST(RsQueue, AgreesWithDeque) {
  std::mt19937 gen(17);
  queue_t *q = rs_queue_create(sizeof(uint64_t));
  std::deque<uint64_t> ref;
  uint64_t serial = 0;
  // Steps 0 to 4999 push about 70 times in 100 and the next 5000 about 30, so the queue drifts up
  // and down by roughly 2000 elements. An empty reference forces a push, which keeps the pop off
  // an empty queue.
  for (int step = 0; step < 200000; ++step) {
    // Phases that favour pushes and then pops exercise growth and shrinking.
    bool push = ref.empty() || gen() % 100 < ((step / 5000) % 2 ? 30u : 70u);
    if (push) {
      rs_queue_push(q, &serial);
      ref.push_back(serial++);
    } else {
      uint64_t v;
      rs_queue_pop(q, &v);
      ASSERT_EQ(v, ref.front()) << step;
      ref.pop_front();
    }
    ASSERT_EQ(rs_queue_count(q), ref.size());
    ASSERT_GE(ring(q), ref.size());
    if (!ref.empty()) {
      ASSERT_EQ((uint64_t)(uintptr_t)rs_queue_peek(q), ref.front());
      size_t i = gen() % ref.size();
      ASSERT_EQ((uint64_t)(uintptr_t)rs_queue_peek_at(q, i), ref[i]);
    }
  }
  rs_queue_destroy(q);
}

TEST(RsQueue, MisuseAsserts) {
  core_capture capture;
  queue_t *q = rs_queue_create(4);
  uint32_t v = 0;
  rs_queue_pop(q, &v);
  EXPECT_TRUE(capture.asserted("rs_queue_pop: Queue is Empty"));
  rs_queue_push(q, &v);
  // One element is queued, so index 1 is the first index out of range. The expected message names
  // rs_queue_peek although rs_queue_peek_at is called.
  rs_queue_peek_at(q, 1);
  EXPECT_TRUE(capture.asserted("rs_queue_peek: Queue is Empty"));
  rs_queue_check(nullptr);
  EXPECT_TRUE(capture.asserted("queue_check: Queue is NULL."));
  q->magic2 = 0;
  rs_queue_check(q);
  EXPECT_TRUE(capture.asserted("rs_queue_check: Queue MAG2."));
  // The field is put back so that rs_queue_destroy gets an intact header.
  q->magic2 = QUEUE_MAGIC2;
  rs_queue_destroy(q);
}

}  // namespace
