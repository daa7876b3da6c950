// The NAS image file's Windows form under wine, on a local folder in place
// of the share (wine has no share provider): the UNC path of an image, and
// files that keep every byte (binary mode: no CR LF or end-of-file
// translation), refuse a second creation and report missing files.
#include <errno.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "plugin/nasfile.h"

namespace {

std::string tempFile(const char *name) {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  return std::string(dir) + "orvik-nas-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

TEST(WinNasFile, PathIsTheShareUncPath) {
  EXPECT_EQ("\\\\10.0.0.5\\srv1\\L1\\img_20000101.img",
            ostNasPath("srv1", "10.0.0.5", "L1", "img_20000101.img"));
}

TEST(WinNasFile, BytesComeBackAsWrittenAtAnyOffset) {
  std::string path = tempFile("bytes");
  DeleteFileA(path.c_str());
  const char data[] = "a\nb\r\nc\x1a" "d\r";
  const uint64_t n = sizeof data - 1;
  int fd = ostNasOpen(path.c_str(), OST_NAS_CREATE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(static_cast<int64_t>(n), ostNasWrite(fd, data, n));
  EXPECT_EQ(0, ostNasSeek(fd, 100));
  EXPECT_EQ(static_cast<int64_t>(n), ostNasWrite(fd, data, n));
  EXPECT_EQ(0, ostNasSync(fd));
  EXPECT_EQ(0, ostNasClose(fd));

  errno = 0;
  EXPECT_LT(ostNasOpen(path.c_str(), OST_NAS_CREATE), 0);
  EXPECT_EQ(EEXIST, errno);

  fd = ostNasOpen(path.c_str(), OST_NAS_READ);
  ASSERT_GE(fd, 0);
  uint64_t size = 0;
  EXPECT_EQ(0, ostNasSize(fd, &size));
  EXPECT_EQ(100 + n, size);
  char back[sizeof data] = {};
  EXPECT_EQ(static_cast<int64_t>(n), ostNasRead(fd, back, n));
  EXPECT_EQ(std::string(data, n), std::string(back, n));
  EXPECT_EQ(0, ostNasSeek(fd, 100));
  EXPECT_EQ(static_cast<int64_t>(n), ostNasRead(fd, back, n));
  EXPECT_EQ(std::string(data, n), std::string(back, n));
  EXPECT_EQ(0, ostNasClose(fd));
  DeleteFileA(path.c_str());

  errno = 0;
  EXPECT_LT(ostNasOpen(path.c_str(), OST_NAS_READ), 0);
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
