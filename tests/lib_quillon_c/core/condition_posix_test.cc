// The POSIX condition's absolute deadline: now plus a wait, nanoseconds
// normalised below one second.
#include "lib_quillon_c/core/condition_posix.h"

#include <gtest/gtest.h>

namespace {

TEST(ConditionTest, Deadline) {
  struct row {
    long sec, usec;
    uint64_t ms;
    long want_sec, want_nsec;
  } rows[] = {
      {100, 999999, 1500, 102, 499999000},
      {100, 0, 0, 100, 0},
      {100, 500000, 500, 101, 0},
      {7, 1, 999, 7, 999001000},
  };
  for (const row &r : rows) {
    struct timeval now = {r.sec, r.usec};
    struct timespec t = condition_deadline(&now, r.ms);
    EXPECT_EQ(t.tv_sec, r.want_sec);
    EXPECT_EQ(t.tv_nsec, r.want_nsec);
  }
}

}  // namespace
