// The NAS image file on POSIX: every byte of a write comes back whatever
// its length and offset, and a write the file cannot take whole says how
// far it got (the host is told ENOSPC from that count) or fails with errno
// when nothing fitted.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/nasfile.h"

namespace {

class NasFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/orvik-nasfile-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    unlink(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/img"; }
  std::string dir_;
};

std::vector<char> pattern(size_t n, unsigned seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xff);
  return v;
}

// Up to n bytes from fd's position, in as many reads as it takes.
std::vector<char> readUpTo(int fd, size_t n) {
  std::vector<char> back(n);
  uint64_t got = 0;
  for (int64_t r; got < n && (r = ostNasRead(fd, back.data() + got, n - got)) > 0;)
    got += static_cast<uint64_t>(r);
  back.resize(got);
  return back;
}

// Lengths around the size the writes are cut into, and one of many pieces
// with a remainder; each at an offset that is no multiple of a page.
TEST_F(NasFile, WritesOfAnyLengthComeBackWhole) {
  const size_t lengths[] = {1, 4097, 131071, 131072, 131073, 3 * 131072 + 17, (8u << 20) + 12345};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    unlink(path().c_str());
    std::vector<char> data = pattern(n, static_cast<unsigned>(n));
    int fd = ostNasOpen(path().c_str(), OST_NAS_CREATE);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ostNasSeek(fd, 333));
    EXPECT_EQ(static_cast<int64_t>(n), ostNasWrite(fd, data.data(), n));
    EXPECT_EQ(0, ostNasSync(fd));
    EXPECT_EQ(0, ostNasClose(fd));

    fd = ostNasOpen(path().c_str(), OST_NAS_READ);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    EXPECT_EQ(0, ostNasSize(fd, &size));
    EXPECT_EQ(333 + n, size);
    ASSERT_EQ(0, ostNasSeek(fd, 333));
    std::vector<char> back = readUpTo(fd, n + 1);
    EXPECT_EQ(n, back.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(0, ostNasClose(fd));
  }
}

// Writeback starts a window at a time from where a write ends: writes
// from the end of the file backwards, and ones ending on a window's edge,
// leave every byte where it was written.
TEST_F(NasFile, WritesInAnyOrderComeBackWhole) {
  const size_t piece = (3u << 20) + 5;
  const size_t count = 5;
  std::vector<char> data = pattern(piece * count, 9);
  int fd = ostNasOpen(path().c_str(), OST_NAS_CREATE);
  ASSERT_GE(fd, 0);
  for (size_t i = count; i-- > 0;) {
    ASSERT_EQ(0, ostNasSeek(fd, i * piece));
    EXPECT_EQ(static_cast<int64_t>(piece), ostNasWrite(fd, data.data() + i * piece, piece));
  }
  const size_t edge = 4u << 20;
  ASSERT_EQ(0, ostNasSeek(fd, edge - 4096));
  EXPECT_EQ(4096, ostNasWrite(fd, data.data() + edge - 4096, 4096));
  EXPECT_EQ(0, ostNasSync(fd));
  EXPECT_EQ(0, ostNasClose(fd));
  fd = ostNasOpen(path().c_str(), OST_NAS_READ);
  ASSERT_GE(fd, 0);
  std::vector<char> back = readUpTo(fd, data.size());
  EXPECT_EQ(data.size(), back.size());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(0, ostNasClose(fd));
}

// A file size limit stands in for a full share: the first write stops
// part-way through one of its pieces and reports what it wrote, the next
// writes nothing and fails with the system's errno.
TEST_F(NasFile, AWriteTheFileCannotTakeWholeSaysHowFarItGot) {
  const rlim_t limit = 200000;
  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit) GTEST_SKIP() << "file size limit";
  void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {limit, old.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));

  std::vector<char> data = pattern(1 << 20, 3);
  int fd = ostNasOpen(path().c_str(), OST_NAS_CREATE);
  int64_t first = -2, second = -2;
  int err = 0;
  if (fd >= 0) {
    first = ostNasWrite(fd, data.data(), data.size());
    second = ostNasWrite(fd, data.data(), data.size());
    err = errno;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, was);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(static_cast<int64_t>(limit), first);
  EXPECT_EQ(-1, second);
  EXPECT_EQ(EFBIG, err);
  uint64_t size = 0;
  EXPECT_EQ(0, ostNasSize(fd, &size));
  EXPECT_EQ(limit, size);
  EXPECT_EQ(0, ostNasClose(fd));
}

}  // namespace
