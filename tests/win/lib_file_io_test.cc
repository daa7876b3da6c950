// Windows local file I/O of the data mover: opening and its refusals, the
// header, positioned transfers that leave the file position alone,
// requests carried out at submission (side file honoured), the path
// helpers, and the page cache on top of it all.
#include <fcntl.h>
#include <io.h>
#include <string.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "lib/file_io.h"
#include "lib/lib_err.h"
#include "lib/md5.h"
#include "lib/pcache.h"
#include "lib/pthread_locks.h"
#include "platforms/win/dm/file_io_win.h"
#include "tests/win/lib_test_util.h"

namespace {

// Exercises file_io and the page cache against real files, comparing return codes, record fields
// and the bytes left on disk. The fixture gives each test its own folder, and create() opens files
// in it for the tests to drive. Contents are mostly checked by reading the file back with
// wdm::slurp after file_io_close, because a header reaches the disk only at close. The last test
// runs random operations on the cache and on a byte vector side by side and expects both to agree.
class WinFileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = wdm::make_tmpdir("fio");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { wdm::rm_rf(dir_); }
  std::string path(const char *name) const { return dir_ + "\\" + name; }
  // Neither _O_TRUNC nor _O_EXCL is given, so creating a name again opens the existing file. rc
  // starts at 1 so that a successful open has to set it to 0. After a failed open rc is only
  // compared with itself, so callers must check the pointer.
  file_io_t *create(const char *name, int hdr_sz = 0) {
    int rc = 1;
    file_io_t *f = file_io_open(path(name).c_str(), hdr_sz, _O_RDWR | _O_CREAT, &rc);
    EXPECT_EQ(rc, f != nullptr ? 0 : rc);
    return f;
  }
  std::string dir_;
};

TEST_F(WinFileIo, OpenRefusalsAndCounters) {
  int rc = 0;
  EXPECT_EQ(file_io_open(dir_.c_str(), 0, _O_RDONLY, &rc), nullptr);
  EXPECT_EQ(rc, FILE_ERR_NOTFILE);
  EXPECT_EQ(file_io_open(path("missing").c_str(), 0, _O_RDONLY, &rc), nullptr);
  EXPECT_EQ(rc, FILE_ERR_OPEN);
  file_io_t *a = create("a");
  ASSERT_NE(a, nullptr);
  // An exclusive create of an existing file fails with EEXIST for the caller.
  EXPECT_EQ(file_io_open(path("a").c_str(), 0, _O_RDWR | _O_CREAT | _O_EXCL, &rc), nullptr);
  EXPECT_EQ(rc, FILE_ERR_OPEN);
  EXPECT_EQ(errno, EEXIST);
  file_io_t *b = create("a");
  ASSERT_NE(b, nullptr);
  // Two opens of one file are two page-cache identities.
  EXPECT_NE(a->ino, b->ino);
  EXPECT_NE(a->open_no, b->open_no);
  EXPECT_EQ(a->magic, FILE_IO_MAGIC_IN_USE);
  EXPECT_EQ(a->anon_fd, -1);
  // Both records carry the digest of the name they were opened with.
  uint8_t want[16];
  md5_ctx_t m;
  md5_init(&m);
  md5_update(&m, path("a").c_str(), (int32_t)path("a").size());
  md5_final(&m, want);
  EXPECT_EQ(memcmp(a->name_md5, want, 16), 0);
  EXPECT_EQ(memcmp(b->name_md5, want, 16), 0);
  EXPECT_EQ(file_io_close(b), 0);
  EXPECT_EQ(file_io_close(a), 0);
  EXPECT_EQ(file_io_delete(path("a").c_str()), 0);
  EXPECT_EQ(file_io_delete(path("a").c_str()), FILE_ERR_DELETE);
}

TEST_F(WinFileIo, HeaderWrittenBackOnlyWhenOpenForWriting) {
  file_io_t *f = create("h", 8);
  ASSERT_NE(f, nullptr);
  memcpy(f->hdr, "HEADER01", 8);
  // Offsets count from the start of the file, header included: 4 bytes at 8 land right behind the
  // 8 header bytes and make a 12-byte file.
  ASSERT_EQ(file_io_wrt(f, "body", 8, 4), 4);
  EXPECT_EQ(file_io_close(f), 0);
  std::vector<unsigned char> want = {'H', 'E', 'A', 'D', 'E', 'R', '0', '1', 'b', 'o', 'd', 'y'};
  EXPECT_EQ(wdm::slurp(path("h")), want);

  int rc = 0;
  f = file_io_open(path("h").c_str(), 8, _O_RDONLY, &rc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(memcmp(f->hdr, "HEADER01", 8), 0);
  // Changes only the copy in memory; the close of a read-only file must drop it, while the same
  // change under _O_RDWR below must reach the disk.
  memcpy(f->hdr, "CHANGED!", 8);
  EXPECT_EQ(file_io_close(f), 0);
  EXPECT_EQ(wdm::slurp(path("h")), want);

  f = file_io_open(path("h").c_str(), 8, _O_RDWR, &rc);
  ASSERT_NE(f, nullptr);
  memcpy(f->hdr, "CHANGED!", 8);
  EXPECT_EQ(file_io_close(f), 0);
  EXPECT_EQ(memcmp(wdm::slurp(path("h")).data(), "CHANGED!body", 12), 0);
}

TEST_F(WinFileIo, PositionedTransfersKeepThePosition) {
  file_io_t *f = create("p");
  ASSERT_NE(f, nullptr);
  std::vector<char> data(10000);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
  ASSERT_EQ(file_io_wrt(f, data.data(), 0, (int)data.size()), (int)data.size());
  ASSERT_EQ(_lseeki64(f->fd, 123, SEEK_SET), 123);
  std::vector<char> buf(4096);
  // The file holds 10000 bytes, so a request for 4096 at 9900 comes back short with 100.
  EXPECT_EQ(file_io_rd(f, buf.data(), 9900, 4096), 100);
  EXPECT_EQ(memcmp(buf.data(), data.data() + 9900, 100), 0);
  EXPECT_EQ(_lseeki64(f->fd, 0, SEEK_CUR), 123);
  // Writes past the end and leaves the file 20002 bytes long, so the read at 30000 finds nothing
  // and returns 0, not an error.
  EXPECT_EQ(file_io_wrt(f, "xy", 20000, 2), 2);
  EXPECT_EQ(_lseeki64(f->fd, 0, SEEK_CUR), 123);
  EXPECT_EQ(file_io_rd(f, buf.data(), 30000, 10), 0);
  // Beyond 4 GiB: 64-bit offsets.
  const int64_t beyond = (int64_t)5 << 30;
  EXPECT_EQ(file_io_wrt(f, "far", beyond, 3), 3);
  EXPECT_EQ(file_io_rd(f, buf.data(), beyond, 10), 3);
  EXPECT_EQ(memcmp(buf.data(), "far", 3), 0);
  EXPECT_EQ(file_io_get_error(f), 0);
  EXPECT_EQ(file_io_close(f), 0);

  // A read-only file refuses a write with the I/O code, kept in the file.
  int rc = 0;
  f = file_io_open(path("p").c_str(), 0, _O_RDONLY, &rc);
  ASSERT_NE(f, nullptr);
  // The refused write leaves its code in the record, yet the close after it still returns 0.
  EXPECT_EQ(file_io_wrt(f, "z", 0, 1), FILE_ERR_IO);
  EXPECT_EQ(file_io_get_error(f), FILE_ERR_IO);
  EXPECT_EQ(file_io_close(f), 0);
}

TEST_F(WinFileIo, SubmissionsCompleteAtOnceAndHonourTheSideFile) {
  file_io_t *f = create("s");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(file_io_anon_open(f), 0);
  int swp = f->anon_fd;
  ASSERT_GE(swp, 0);
  // Opening the side file a second time succeeds and keeps the same descriptor.
  EXPECT_EQ(file_io_anon_open(f), 0);
  EXPECT_EQ(f->anon_fd, swp);
  struct aiocb64 cb;
  char page[3000];
  memset(page, 'm', sizeof page);
  struct {
    int type;
    char fill;
    int64_t off;
    int want;
  } cases[] = {
      {FILE_IO_WRITE, 'm', 0, 3000},
      {FILE_IO_WRITE | FILE_IO_ANON, 'a', 0, 3000},
      {FILE_IO_WRITE | FILE_IO_ANON | FILE_IO_SYNC, 'b', 3000, 3000},
      {FILE_IO_WRITE | FILE_IO_SYNC, 'c', 3000, 3000},
  };
  // The four writes put two halves of 3000 bytes into each file: m and c in the main one, a and b
  // in the side file. A request sent to the wrong file would show up as a wrong letter in the
  // reads below.
  for (auto &c : cases) {
    memset(page, c.fill, sizeof page);
    EXPECT_EQ(file_iosubmit(&cb, f, c.type, page, c.off, sizeof page), c.want) << c.type;
    if (!(c.type & FILE_IO_SYNC)) {
      // For a request without FILE_IO_SYNC, file_aio_error repeats the byte count, while
      // aio_error64 gives 0 for finished. Synchronous requests have only their direct result
      // checked.
      EXPECT_EQ(file_aio_error(&cb), c.want);
      EXPECT_EQ(file_aio_return(&cb), c.want);
      EXPECT_EQ(aio_error64(&cb), 0);
    }
  }
  // Reads come back from the file each request names.
  char back[6000];
  EXPECT_EQ(file_iosubmit(&cb, f, FILE_IO_READ, back, 0, sizeof back), 6000);
  EXPECT_EQ(file_aio_return(&cb), 6000);
  EXPECT_EQ(std::count(back, back + 3000, 'm'), 3000);
  EXPECT_EQ(std::count(back + 3000, back + 6000, 'c'), 3000);
  EXPECT_EQ(file_iosubmit(&cb, f, FILE_IO_READ | FILE_IO_ANON, back, 0, sizeof back), 6000);
  EXPECT_EQ(std::count(back, back + 3000, 'a'), 3000);
  EXPECT_EQ(std::count(back + 3000, back + 6000, 'b'), 3000);
  // At the end: 0 bytes, still a finished request.
  EXPECT_EQ(file_iosubmit(&cb, f, FILE_IO_READ, back, 6000, 100), 0);
  EXPECT_EQ(aio_error64(&cb), 0);
  EXPECT_EQ(aio_return64(&cb), 0);
  EXPECT_EQ(file_io_close(f), 0);
  // The side file outlives the close under the file's name plus .swp, with both halves in it.
  EXPECT_EQ(wdm::slurp(path("s.swp")).size(), 6000u);
}

TEST(WinFilePaths, DirnameAndSlashes) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"first\\second\\", "first"}, {"name", "."},          {"a\\b\\c", "a\\b"},
      {"\\top", "\\"},              {"C:\\dir\\f", "C:\\dir"}, {"dir\\", "."},
  };
  for (auto &c : cases) {
    // file_io_dirname takes a writable buffer, so each literal is copied first. A trailing
    // backslash does not count as an empty last name: "dir\\" gives ".", not "dir".
    char buf[64];
    strcpy(buf, c.in);
    EXPECT_STREQ(file_io_dirname(buf), c.want) << c.in;
  }
  char p[32] = "C:\\a\\b/c";
  file_io_path_to_slashes(p);
  EXPECT_STREQ(p, "C:/a/b/c");
  char small[6];
  // The full result would need 8 characters; with 6 bytes it is cut to 5 and the terminator.
  EXPECT_STREQ(file_io_path_copy_slashes("x\\y\\zzzz", small, sizeof small), "x/y/z");
}

// Pages written back at once, on flush or on replacement land in the file
// exactly as a plain model says, with a cache much smaller than the file.
TEST_F(WinFileIo, PageCacheMatchesAModel) {
  const uint32_t P = 4096;
  int err = 0;
  pcache_t *pc = pcache_init(nullptr, P, 6, 2, &err);
  ASSERT_NE(pc, nullptr);
  file_io_t *f = create("cached");
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> model;
  // The fixed seed repeats the same sequence on each run, so an operation number in a failure can
  // be reproduced.
  std::mt19937 rng(1216);
  const int64_t span = 40 * P;
  for (int op = 0; op < 1500; op++) {
    int64_t off = rng() % span;
    size_t len = 1 + rng() % (rng() % 4 == 0 ? 3 * P : 300);
    // Kinds 0 to 4 write, with 0 also putting the page at once; 5 to 8 read, with 8 leaving out
    // PCACHE_SYNC; 9 flushes.
    unsigned kind = rng() % 10;
    if (kind < 5) {
      bool put = kind == 0;
      std::vector<unsigned char> data(len);
      for (auto &b : data) b = (unsigned char)rng();
      // A write beyond the end fills the gap with zeros, as the file is expected to read there.
      if (model.size() < (size_t)off + len) model.resize((size_t)off + len, 0);
      memcpy(model.data() + off, data.data(), len);
      for (size_t done = 0; done < len;) {
        // Splits the range at page borders: 9000 bytes at 5000 become 3192 in page 4096, 4096 in
        // page 8192 and 1712 in page 12288.
        int64_t o = off + (int64_t)done, po = o / P * P;
        size_t in = (size_t)(o - po), k = std::min(len - done, (size_t)P - in);
        pcache_entry_t *e = pcache_get_page_ra(pc, f, po, 16, PCACHE_SYNC);
        ASSERT_NE(e, nullptr);
        memcpy(e->buf + in, data.data() + done, k);
        // The used size may only grow; a write early in the page must not cut off bytes already
        // held further on.
        e->usz = std::max<uint32_t>(e->usz, (uint32_t)(in + k));
        pcache_dirty(pc, e, nullptr);
        // The page is marked dirty before its lock is dropped, put without the lock, and released
        // last, since e is used until then.
        ost_mutex_unlock(&e->lock);
        if (put) {
          ASSERT_GE(pcache_put_page(pc, e, 0), 0);
        }
        pcache_relpg(pc, e);
        done += k;
      }
    } else if (kind < 9) {
      // Nothing to compare beyond the model's end; this also covers the empty model before the
      // first write.
      if ((size_t)off >= model.size()) continue;
      len = std::min(len, model.size() - (size_t)off);
      for (size_t done = 0; done < len;) {
        int64_t o = off + (int64_t)done, po = o / P * P;
        size_t in = (size_t)(o - po), k = std::min(len - done, (size_t)P - in);
        pcache_entry_t *e = pcache_get_page_ra(pc, f, po, 4, kind == 8 ? 0 : PCACHE_SYNC);
        ASSERT_NE(e, nullptr);
        for (size_t i = 0; i < k; i++) {
          // Bytes past the page's used size count as zero, which matches the gaps in the model.
          unsigned char got = in + i < e->usz ? e->buf[in + i] : 0;
          ASSERT_EQ(got, model[(size_t)o + i]) << "op " << op << " at " << o + (int64_t)i;
        }
        // Unlike pcache_relpg in the write branch, this is called with the page's lock still held.
        pcache_freepg(pc, e);
        ost_mutex_unlock(&e->lock);
        done += k;
      }
    } else {
      ASSERT_GE(pcache_flush_file(pc, f, nullptr, rng() % 2 ? PCACHE_SYNC : 0), 0);
    }
    ASSERT_EQ(pcache_check_lists(pc), 0) << "after op " << op;
  }
  // Writes out what is still dirty and frees the file's pages, so the count falls to 0 before the
  // file they belong to is closed.
  ASSERT_GE(pcache_flush_file(pc, f, pcache_free, PCACHE_SYNC), 0);
  EXPECT_EQ(f->pg_cnt, 0);
  EXPECT_EQ(file_io_close(f), 0);
  std::vector<unsigned char> disk = wdm::slurp(path("cached"));
  EXPECT_EQ(disk.size(), model.size());
  EXPECT_TRUE(disk == model);
  EXPECT_EQ(pcache_cleanup(pc, 0), 0);
}

}  // namespace
