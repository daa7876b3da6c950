// Data-mover options: defaults, stored values, refused sizes and numbers.
#include "lib/dm_opts.h"

#include <gtest/gtest.h>

#include "lib/lib_err.h"

namespace {

// Reads one option back, starting from 12345 so that a call which writes nothing is noticed. The
// options outlive a single test, so what one test stores is what the next one finds.
int32_t get(int32_t opt) {
  int32_t v = 12345;
  EXPECT_EQ(dm_get_opts(opt, &v, 4), 0);
  return v;
}

// Must run before anything else in the process sets an option, since it expects the defaults
// first.
TEST(DmOpts, DefaultsThenStoredValues) {
  EXPECT_EQ(get(DM_OPT_RCVBUF), 5242880);
  EXPECT_EQ(get(DM_OPT_SNDBUF), 2097152);
  for (int o = DM_OPT_NODELAY; o <= DM_OPT_KEEPINTVL; o++) EXPECT_EQ(get(o), -1);
  EXPECT_EQ(get_comp_data_chksums(), 0);
  EXPECT_EQ(get_dm_read_ahead_value(), 16);

  // NODELAY is reduced to 0 or 1, so -3 is stored as 1; the others keep the number given.
  struct { int32_t opt, in, stored; } cases[] = {
      {DM_OPT_NODELAY, 5, 1}, {DM_OPT_NODELAY, 0, 0}, {DM_OPT_NODELAY, -3, 1},
      {DM_OPT_RCVBUF, 65536, 65536}, {DM_OPT_SNDBUF, 131072, 131072},
      {DM_OPT_KEEPIDLE, 30, 30}, {DM_OPT_KEEPCNT, 4, 4}, {DM_OPT_KEEPINTVL, 7, 7},
  };
  for (auto &c : cases) {
    EXPECT_EQ(dm_set_opts(c.opt, &c.in, 4), 0);
    EXPECT_EQ(get(c.opt), c.stored) << c.opt;
  }
}

TEST(DmOpts, RefusesBadSizeAndNumber) {
  int64_t wide = 99;
  int32_t before = get(DM_OPT_RCVBUF);
  EXPECT_EQ(dm_set_opts(DM_OPT_RCVBUF, &wide, 8), DM_ERR_INVALID_LEN);
  EXPECT_EQ(get(DM_OPT_RCVBUF), before);
  int32_t v = 1;
  // An unknown option number gets the same error as a wrong size.
  EXPECT_EQ(dm_set_opts(7, &v, 4), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_set_opts(0, &v, 4), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_get_opts(7, &v, 4), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_get_opts(1, &v, 2), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_set_opts(1, nullptr, 4), DM_ERR_INVALID_ARGS);
}

// Nothing is clamped, so even -2 is kept, and each setter returns the value it was given.
TEST(DmOpts, DigestsAndReadAheadStoreAsGiven) {
  EXPECT_EQ(set_comp_data_chksums(3), 3);
  EXPECT_EQ(get_comp_data_chksums(), 3);
  EXPECT_EQ(set_dm_client_read_ahead(0), 0);
  EXPECT_EQ(get_dm_read_ahead_value(), 0);
  EXPECT_EQ(set_dm_client_read_ahead(-2), -2);
  EXPECT_EQ(get_dm_read_ahead_value(), -2);
}

}  // namespace
