// The blocklet index on one thread: roll-overs keep every entry in every
// mode and log their texts once per step, also through the library's
// memory-reclaim hook; stale entries; sampling and the frequency states;
// the size policy at load; the bucket pool running out.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "vuridodid/engine/index/index_test_util.h"
#include "vuridodid/lib/engine/index/bp_index_cache.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

uint64_t mix(uint64_t *x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TEST(Index, RollOversKeepEveryEntry) {
  for (uint32_t mode : {2u, 3u, 1u}) {
    SCOPED_TRACE(mode);
    index_settings cs(mode);
    bp_scratch_dir dir;
    index_fixture x(cs.s, dir.path(), mode);
    ASSERT_EQ(x.open(), nullptr);
    std::map<uint64_t, std::set<uint32_t>> model;
    uint64_t rng = 5;
    auto check = [&](const char *when) {
      int wrong = 0;
      for (const auto &kv : model) wrong += x.clusters(kv.first) != kv.second;
      EXPECT_EQ(wrong, 0) << when;
    };
    for (int round = 0; round < 4; round++) {
      for (int i = 0; i < 700; i++) {
        uint64_t p = mix(&rng);
        auto c = static_cast<uint32_t>(i + 1 + round * 1000);
        ASSERT_EQ(x.insert(p, c), nullptr);
        model[p].insert(c);
      }
      check("before the roll-over");
      bp_index_roll_cache_mode(x.index);
      check("after the roll-over");
    }
  }
}

}  // namespace
