// A full file system: a 64 KiB tmpfs mounted in a private mount namespace
// (needs root).  Every failed write must reach the file's owner as
// FILE_ERR_NOSPC at a call that can report it; nothing is dropped quietly.
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <sched.h>
#include <sys/mount.h>

#include <random>

#include "lib/pcache.h"
#include "lib/pcache_test_util.h"

namespace {

class PcacheNoSpaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mnt_ = pct::make_tmpdir("nospc");
    if (mnt_.empty() || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=64k") != 0)
      mounted_ = false;
    else
      mounted_ = true;
  }
  static void TearDownTestSuite() {
    if (mounted_) umount(mnt_.c_str());
    if (!mnt_.empty()) rmdir(mnt_.c_str());
  }
  void SetUp() override {
    if (!mounted_) ORVIK_MISSING("needs root for a private mount namespace");
    int err = 0;
    pc_ = pcache_init(nullptr, P, 4, 2, &err);
    ASSERT_NE(pc_, nullptr);
  }
  void TearDown() override {
    if (pc_) pcache_cleanup(pc_, 0);
    std::string cmd = "rm -f " + mnt_ + "/* /tmp/orvik_nospc_side_*";
    if (system(cmd.c_str()) != 0) {
    }
  }
  file_io_t *open_on(const std::string &path) {
    int rc = 1;
    file_io_t *f = file_io_open(path.c_str(), 0, O_RDWR | O_CREAT, &rc);
    EXPECT_EQ(rc, 0);
    return f;
  }
  void fill_disk() {
    auto fill = pattern(60 * 1024, 4);
    int fd = open((mnt_ + "/filler").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(write(fd, fill.data(), fill.size()), 0);
    close(fd);
  }
  // Non-zero bytes, so a page that never reached the disk reads as zeros.
  static std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v) b = (unsigned char)(1 + rng() % 255);
    return v;
  }
  // Every byte on disk is the one written or zero (a write that failed).
  static void expect_no_foreign_bytes(const std::string &path, const std::vector<unsigned char> &want) {
    auto got = pct::read_all(path);
    ASSERT_LE(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_TRUE(got[i] == want[i] || got[i] == 0) << "byte " << i;
  }
  static constexpr uint32_t P = 16384;
  static std::string mnt_;
  static bool mounted_;
  pcache_t *pc_ = nullptr;
};

std::string PcacheNoSpaceTest::mnt_;
bool PcacheNoSpaceTest::mounted_ = false;

TEST_F(PcacheNoSpaceTest, PositionedWriteGivesNoSpace) {
  file_io_t *f = open_on(mnt_ + "/plain");
  auto data = pattern(128 * 1024, 1);
  EXPECT_EQ(file_io_wrt(f, data.data(), 0, (int)data.size()), FILE_ERR_NOSPC);
  EXPECT_EQ(file_io_get_error(f), FILE_ERR_NOSPC);
  EXPECT_EQ(file_io_close(f), 0);  // reported already by the call itself
}

// Asynchronous write-backs fail in the background; the error field is
// cleared in between (as a reader of the file does), yet the owner is told.
TEST_F(PcacheNoSpaceTest, AsyncWriteBackFailureReachesOwner) {
  std::string path = mnt_ + "/async";
  file_io_t *f = open_on(path);
  auto data = pattern(12 * P, 2);
  int first = 0;
  for (int i = 0; i < 12; i++) {
    int rc = pct::cache_write(pc_, f, (int64_t)i * P, &data[(size_t)i * P], P, true);
    if (rc < 0 && first == 0) first = rc;
    file_io_set_error(f, 0);
    ASSERT_EQ(pcache_check_lists(pc_), 0);
  }
  int rc = pcache_flush_file(pc_, f, pcache_free, PCACHE_SYNC);
  if (first == 0) first = rc;
  EXPECT_EQ(first, FILE_ERR_NOSPC);
  EXPECT_GE(pcache_flush_file(pc_, f, pcache_free, PCACHE_SYNC), 0);  // told once
  EXPECT_EQ(f->pg_cnt, 0);
  EXPECT_EQ(pcache_check_lists(pc_), 0);
  EXPECT_EQ(file_io_close(f), 0);
  expect_no_foreign_bytes(path, data);
}

// Another file's caller forces the replacement of this file's dirty pages;
// their writes fail while nobody of this file is inside the cache.  With the
// error field cleared and space freed again, the owner's next flush still
// reports the lost write, once.
TEST_F(PcacheNoSpaceTest, ReplacementFailureReachesOwnerLater) {
  std::string path = mnt_ + "/victim";
  fill_disk();
  file_io_t *a = open_on(path);
  auto data = pattern(8 * P, 3);
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(pct::cache_write(pc_, a, (int64_t)i * P, &data[(size_t)i * P], P, false), 0);
  std::string side = pct::make_tmpdir("nospc_side");
  file_io_t *b = open_on(side + "/other");
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(pct::cache_write(pc_, b, (int64_t)i * P, data.data(), P, false), 0);
  EXPECT_LT(a->pg_cnt, 4);
  EXPECT_EQ(file_io_get_error(a), FILE_ERR_NOSPC);
  file_io_set_error(a, 0);
  unlink((mnt_ + "/filler").c_str());
  EXPECT_EQ(pcache_flush_file(pc_, a, pcache_free, PCACHE_SYNC), FILE_ERR_NOSPC);
  EXPECT_EQ(pcache_flush_file(pc_, a, pcache_free, PCACHE_SYNC), 0);
  EXPECT_EQ(file_io_close(a), 0);
  EXPECT_GE(pcache_flush_file(pc_, b, pcache_free, PCACHE_SYNC), 0);
  EXPECT_EQ(file_io_close(b), 0);
  EXPECT_EQ(pcache_check_lists(pc_), 0);
  pct::rm_rf(side);
  expect_no_foreign_bytes(path, data);
}

// Clean-up with flushing on a full disk returns the error and leaves the
// cache usable; the failed pages are not retried.
TEST_F(PcacheNoSpaceTest, CleanupFlushFailureKeepsCache) {
  std::string path = mnt_ + "/cleanup";
  file_io_t *f = open_on(path);
  fill_disk();
  auto data = pattern(4 * P, 5);
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(pct::cache_write(pc_, f, (int64_t)i * P, &data[(size_t)i * P], P, false), 0);
  EXPECT_EQ(pcache_cleanup(pc_, 1), FILE_ERR_NOSPC);
  EXPECT_EQ(pcache_check_lists(pc_), 0);
  EXPECT_GE(pcache_cleanup(pc_, 1), 0);
  pc_ = nullptr;
  EXPECT_EQ(file_io_close(f), FILE_ERR_NOSPC);  // the file's owner is told as well
}

}  // namespace
