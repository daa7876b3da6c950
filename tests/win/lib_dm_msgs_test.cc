// The data-mover open flags from the Windows runtime's open flags, which
// the plug-in always gives with binary mode.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "lib/dm_msgs.h"

namespace {

TEST(WinDmMsgs, OpenFlagsIgnoreBinaryMode) {
  struct {
    int flags;
    uint32_t want;
  } cases[] = {
      {_O_RDONLY, DM_OPEN_RDONLY},
      {_O_RDONLY | _O_BINARY, DM_OPEN_RDONLY},
      {_O_RDWR | _O_BINARY, DM_OPEN_RDWR},
      {_O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, DM_OPEN_RDWR | DM_OPEN_CREAT | DM_OPEN_TRUNC},
      {_O_WRONLY | _O_CREAT | _O_BINARY, DM_OPEN_CREAT},
  };
  for (auto &c : cases) EXPECT_EQ(dm_open_flags(c.flags), c.want) << std::hex << c.flags;
}

}  // namespace
