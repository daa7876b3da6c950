// File paths rooted at "/": absolute, with one level per slash (the Windows
// roots have their case in tests/win/quillon_dirpath_win_test.cc).
#include "lib_quillon_c/text/rs_file_path.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(RsFilePathPosix, SlashRootsAndDepth) {
  const struct {
    const char *path;
    bool absolute;
    uint32_t depth;
  } cases[] = {{"/x/y/f07//g/h", true, 6}, {"/", true, 1}, {"/x/", true, 2},
               {"x/y", false, 0},         {"", false, 0}, {"C:\\x", false, 0}};
  for (const auto &c : cases) {
    rs_file_path_t p;
    rs_file_path_init(&p, c.path);
    EXPECT_EQ(rs_file_path_is_absolute(&p), c.absolute) << c.path;
    EXPECT_EQ(rs_file_path_depth(&p), c.depth) << c.path;
    rs_file_path_finalise(&p);
  }
}

}  // namespace
