// Windows shadow files: their folder in the user's temporary folder, paths
// with backslashes, folders made for a name and removed again up to (not
// including) the shadow root, and how a shadow file is opened.
#include <direct.h>
#include <process.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/dm.h"
#include "lib/dm_shadow.h"
#include "lib/lib_err.h"
#include "tests/win/lib_test_util.h"

namespace {

std::string shadow_root() {
  char tmp[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof tmp, tmp);
  return std::string(tmp, n) + "dm\\shadow";
}

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(WinDmShadow, PathsFoldersAndOpening) {
  ASSERT_TRUE(dm_shadow_dir_ok());
  const std::string root = shadow_root();
  EXPECT_TRUE(is_dir(root));
  char path[DM_NAME_SZ];
  ASSERT_TRUE(dm_shadow_path("srv/lsu/img_1", path, sizeof path));
  const std::string mine = root + "\\" + std::to_string(_getpid()) + "srv";
  EXPECT_EQ(std::string(path), mine + "\\lsu\\img_1");
  char other[DM_NAME_SZ];
  EXPECT_FALSE(dm_shadow_path(std::string(300, 'n').c_str(), other, sizeof other));

  ASSERT_EQ(dm_mkpath(path), 0);
  EXPECT_TRUE(is_dir(mine + "\\lsu"));
  int rc = 1;
  file_io_t *f = dm_open_shadow(path, &rc);
  ASSERT_NE(f, nullptr) << rc;
  EXPECT_EQ(file_io_wrt(f, "page", 0, 4), 4);
  EXPECT_EQ(file_io_close(f), 0);
  // Left behind by a failed open: reopened as it is.
  f = dm_open_shadow(path, &rc);
  ASSERT_NE(f, nullptr) << rc;
  EXPECT_EQ(f->st.st_size, 4);
  EXPECT_EQ(file_io_close(f), 0);
  // A folder in its place is no shadow file.
  std::string dir_path = mine + "\\lsu\\folder";
  ASSERT_EQ(_mkdir(dir_path.c_str()), 0) << dir_path << " " << strerror(errno);
  EXPECT_EQ(dm_open_shadow(dir_path.c_str(), &rc), nullptr);
  EXPECT_EQ(rc, FILE_ERR_NOTFILE);

  // A folder still holding something stops the clean-up there.
  EXPECT_EQ(dm_delete_shadow(path), 0);
  EXPECT_TRUE(is_dir(mine + "\\lsu"));
  ASSERT_EQ(_rmdir(dir_path.c_str()), 0);
  dm_rmdir_shadow(dir_path.c_str());
  EXPECT_FALSE(is_dir(mine));
  EXPECT_TRUE(is_dir(root));
  EXPECT_EQ(dm_delete_shadow(path), FILE_ERR_DELETE);
}

}  // namespace
