// Local file I/O: what opens and what does not, names, headers, the
// anonymous side file, and the general aio pool with its callback.
#include "lib/file_io.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/pcache_test_util.h"

namespace {

// Exercises the file layer on real files in a temporary directory that the fixture makes before
// each test and removes after it. The tests move from opening and naming through header mirroring
// and positioned transfers to pooled aio, comparing return codes with what is then found on disk.
// Closing is part of what is tested, since a changed header reaches the file there. Descriptor
// leaks are found by comparing two counts of /proc/self/fd, and pool completions are collected in
// one global log that its test resets first.
int open_fds() {
  int n = 0;
  // The directory stream's own descriptor and the "." and ".." entries are counted too, so only
  // the difference between two calls means anything.
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = pct::make_tmpdir("fileio"); }
  void TearDown() override { pct::rm_rf(dir_); }
  std::string dir_;
};

TEST_F(FileIoTest, OnlyRegularFilesAndBlockDevicesOpen) {
  struct {
    std::string path;
    int flags;
    int rc;
  } cases[] = {
      {dir_, O_RDONLY, FILE_ERR_NOTFILE},
      {"/dev/null", O_RDWR, FILE_ERR_NOTFILE},
      {dir_ + "/missing", O_RDWR, FILE_ERR_OPEN},
      {dir_ + "/new", O_RDWR | O_CREAT, 0},
  };
  for (auto &c : cases) {
    int before = open_fds();
    // Starts at a value no case expects, so a successful open has to store 0 itself.
    int rc = 1;
    file_io_t *f = file_io_open(c.path.c_str(), 0, c.flags, &rc);
    EXPECT_EQ(rc, c.rc) << c.path;
    EXPECT_EQ(f != nullptr, c.rc == 0) << c.path;
    if (f) {
      EXPECT_EQ(f->magic, FILE_IO_MAGIC_IN_USE);
      EXPECT_EQ(f->anon_fd, -1);
      EXPECT_EQ(f->error, 0);
      EXPECT_EQ(file_io_close(f), 0);
    }
    // Checked for the refused paths as well, where there is no handle to close and a leftover
    // descriptor would belong to nobody.
    EXPECT_EQ(open_fds(), before) << c.path;
  }
  int rc = 0;
  file_io_t *a = file_io_open((dir_ + "/new").c_str(), 0, O_RDWR, &rc);
  file_io_t *b = file_io_open((dir_ + "/new").c_str(), 0, O_RDWR, &rc);
  EXPECT_EQ(a->ino, b->ino);
  // Two handles on one file share the inode number; open_no tells them apart and grows by one per
  // successful open here.
  EXPECT_EQ(b->open_no, a->open_no + 1);
  file_io_close(a);
  file_io_close(b);
  EXPECT_EQ(file_io_delete((dir_ + "/new").c_str()), 0);
  EXPECT_EQ(file_io_delete((dir_ + "/new").c_str()), FILE_ERR_DELETE);
}

TEST_F(FileIoTest, LongNamesAreCutBeforeOpening) {
  // Linux limits a single path component to 255 bytes, so the length is spread over a directory
  // and a file name of 200 each.
  std::string sub = dir_ + "/" + std::string(200, 'd');
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string name = sub + "/" + std::string(200, 'n');  // well past 254
  int rc = 1;
  file_io_t *f = file_io_open(name.c_str(), 0, O_RDWR | O_CREAT, &rc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(strlen(f->name), 254u);
  // The file on disk carries the cut name, so a caller that keeps using the long one would not
  // find it.
  EXPECT_EQ(access(name.substr(0, 254).c_str(), F_OK), 0);
  // No room for ".swp": cutting it would name the file itself.
  EXPECT_EQ(file_io_anon_open(f), FILE_ERR_AOPEN);
  EXPECT_EQ(file_io_close(f), 0);
  std::string fits = name.substr(0, 249);  // 249 + ".swp" = 253
  f = file_io_open(fits.c_str(), 0, O_RDWR | O_CREAT, &rc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_io_anon_open(f), 0);
  EXPECT_EQ(access((fits + ".swp").c_str(), F_OK), 0);
  EXPECT_EQ(file_io_close(f), 0);
}

TEST_F(FileIoTest, HeaderIsMirroredAndWrittenBackOnlyWhenWritable) {
  std::string p = dir_ + "/h";
  int rc = 1;
  file_io_t *f = file_io_open(p.c_str(), 8, O_RDWR | O_CREAT, &rc);
  ASSERT_NE(f, nullptr);
  // A new file has no header to read yet, so the mirror must start as zeros.
  for (int i = 0; i < 8; i++) EXPECT_EQ(f->hdr[i], 0);
  // Only the close follows this change, so the bytes read back show that closing writes the
  // header.
  memcpy(f->hdr, "HEADER01", 8);
  EXPECT_EQ(file_io_close(f), 0);
  EXPECT_EQ(pct::read_all(p), std::vector<unsigned char>({'H', 'E', 'A', 'D', 'E', 'R', '0', '1'}));

  f = file_io_open(p.c_str(), 8, O_RDONLY, &rc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(memcmp(f->hdr, "HEADER01", 8), 0);
  memcpy(f->hdr, "XXXXXXXX", 8);
  EXPECT_EQ(file_io_close(f), 0);  // read-only: not written back
  EXPECT_EQ(pct::read_all(p)[0], 'H');

  f = file_io_open(p.c_str(), 16, O_RDONLY, &rc);  // file shorter than the header
  ASSERT_NE(f, nullptr);
  // The open succeeds although just 8 of the 16 bytes exist; the explicit reread is what reports
  // the shortfall.
  EXPECT_EQ(file_io_rdhdr(f), FILE_ERR_HDRIO);
  EXPECT_EQ(f->hdr[15], 0);
  file_io_close(f);
}

TEST_F(FileIoTest, TransfersAndAnonymousSideFile) {
  int rc = 1;
  file_io_t *f = file_io_open((dir_ + "/t").c_str(), 0, O_RDWR | O_CREAT, &rc);
  ASSERT_NE(f, nullptr);
  char buf[16] = "abcdefghij";
  // Ten bytes at offset 100 make the file 110 long: a read of 16 from 100 gives 10, and one from
  // 5000 gives 0 rather than an error.
  EXPECT_EQ(file_io_wrt(f, buf, 100, 10), 10);
  char back[16] = {};
  EXPECT_EQ(file_io_rd(f, back, 100, 16), 10);  // short at end of file
  EXPECT_EQ(memcmp(back, buf, 10), 0);
  EXPECT_EQ(file_io_rd(f, back, 5000, 16), 0);

  struct aiocb64 cb;
  ASSERT_EQ(file_io_anon_open(f), 0);
  // With FILE_IO_SYNC the byte count is returned directly. Without it, as in the read further
  // down, 0 means queued and the count comes from aio_return64.
  EXPECT_EQ(file_iosubmit(&cb, f, FILE_IO_WRITE | FILE_IO_ANON | FILE_IO_SYNC, buf, 0, 4), 4);
  EXPECT_EQ(pct::read_all(dir_ + "/t.swp").size(), 4u);  // not the file itself
  EXPECT_EQ(pct::read_all(dir_ + "/t").size(), 110u);
  EXPECT_EQ(file_iosubmit(&cb, f, 0x7, buf, 0, 4), FILE_ERR_IO);
  EXPECT_EQ(file_iosubmit(&cb, f, 0x7 | FILE_IO_SYNC, buf, 0, 4), FILE_ERR_IO);

  ASSERT_EQ(file_iosubmit(&cb, f, FILE_IO_READ, back, 100, 10), 0);
  // The control block and buffer must stay alive until the request ends. The wait sits in a loop
  // because aio_suspend64 can return early, for example on a signal.
  const struct aiocb64 *list[1] = {&cb};
  while (aio_error64(&cb) == EINPROGRESS) aio_suspend64(list, 1, nullptr);
  EXPECT_EQ(aio_return64(&cb), 10);
  EXPECT_EQ(file_io_close(f), 0);
}

struct done_log {
  int calls = 0;
  // Starts at -1 so that a callback that never ran cannot pass for one reporting success.
  int last_err = -1;
};
done_log g_done;

void on_done(file_aio_pool_t *, file_aio_t *, int err) {
  g_done.calls++;
  g_done.last_err = err;
}

TEST_F(FileIoTest, AioPoolCompletesThroughCallback) {
  g_done = done_log();
  int rc = 1;
  file_io_t *f = file_io_open((dir_ + "/p").c_str(), 0, O_RDWR | O_CREAT, &rc);
  ASSERT_NE(f, nullptr);
  file_aio_pool_t *pool = file_aio_init(2, on_done);
  ASSERT_NE(pool, nullptr);
  std::vector<char> data(8192, 'z');
  for (int i = 0; i < 5; i++) {  // more than the pool holds: file_get_aio completes some
    file_aio_t *a = file_get_aio(pool, f);
    ASSERT_EQ(file_aio_submit(pool, a, FILE_IO_WRITE, data.data(), i * 8192, 8192), 0);
  }
  // Drains the requests still in flight; before this the call count, the pending count and the
  // file size are not settled, and data must not be freed.
  file_aio_sync(pool, f);
  EXPECT_EQ(g_done.calls, 5);
  EXPECT_EQ(g_done.last_err, 0);
  EXPECT_EQ(f->aio_pend_cnt, 0u);
  EXPECT_EQ(pct::read_all(dir_ + "/p").size(), 5u * 8192);

  file_aio_t *a = file_get_aio(pool, f);
  std::vector<char> back(8192);
  EXPECT_EQ(file_aio_submit(pool, a, FILE_IO_READ | FILE_IO_SYNC, back.data(), 8192, 8192), 8192);
  EXPECT_EQ(back[100], 'z');
  EXPECT_EQ(file_release_aio(pool, a), 2);
  EXPECT_EQ(pool->async_wrts, 5u);
  EXPECT_EQ(pool->sync_rds, 1u);
  EXPECT_EQ(file_aio_cleanup(pool), 0);
  EXPECT_EQ(file_io_close(f), 0);
}

}  // namespace
