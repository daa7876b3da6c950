// The runtime wrappers' tests: fresh statistics and a scratch directory per
// case (bp_wrap_test.cc and, with a second process, bp_wrap_posix_test.cc).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"

class Wrap : public ::testing::Test {
 protected:
  void SetUp() override { bp_statistics_create(&s_); }
  void TearDown() override { bp_statistics_destroy(s_); }
  int64_t stat(uint32_t n) { return bp_statistics_get(s_, n); }
  bp_statistics_t *s_ = nullptr;
  bp_scratch_dir dir_;
};
