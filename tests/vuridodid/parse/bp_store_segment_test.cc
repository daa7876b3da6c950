// The store segment size: the buffer's share, whole blocks (never fewer than
// one), whole 2 MiB frames.
#include "vuridodid/lib/parse/bp_store_segment.h"

#include <gtest/gtest.h>

namespace {

TEST(BpStoreSegment, ShareBlocksAndFrames) {
  struct Case {
    uint64_t budget, block;
    uint8_t mode;
    uint64_t size;
  } cases[] = {
      {0x4000000, 512, 1, 0x2000000},   // 64 MiB, no filtering: half
      {0x4000000, 512, 3, 0x1600000},   // a third, 21.33 MiB, up to 22 MiB
      {0x4000000, 0, 4, 0x1600000},
      {0x600000, 0x100000, 3, 0x200000},  // 2 MiB exactly
      {0x600001, 0x100000, 1, 0x400000},  // 3 MiB rounded up to 4
      {0xA00000, 4096, 1, 0x600000},      // 10 MiB: 5 MiB, up to 6
      {0xA00000, 4096, 3, 0x400000},      // 3.33 MiB, up to 4
      // Below two (or three) blocks the share still holds one block.
      {5, 0x100000, 1, 0x200000},
      {0x1FFFFF, 0x100000, 1, 0x200000},
      {0x2FFFFF, 0x100000, 3, 0x200000},
      {0x5FFFFF, 0x300000, 1, 0x400000},  // a 3 MiB block in two frames
      {0, 512, 1, 0x200000},
      {0, 0, 3, 0x200000},
      {1, 1, 1, 0x200000},
  };
  for (const Case &c : cases)
    EXPECT_EQ(bp_store_segment_size(c.budget, c.block, c.mode), c.size) << c.budget << " " << c.block;
}

}  // namespace
