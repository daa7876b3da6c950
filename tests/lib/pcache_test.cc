// Page cache: random interleavings against a plain file (checked with cmp),
// list invariants after every operation, and the edge cases of matching,
// replacement, starvation and clean-up.
#include "lib/pcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "lib/pthread_locks.h"
#include "lib/pcache_test_util.h"

namespace {

// Drives the page cache with very few pages, so that replacement, waiting and write-back happen
// quickly, and compares the result with the files on disk. Pages are obtained locked; the get,
// lookup and new calls also take a reference, while a find takes only the lock. The tests give
// these back through pcache_freepg with the lock held, or pcache_relpg after unlocking. A file's
// pages are normally flushed and detached before the file is closed, and the cache is cleaned up
// afterwards.
class PcacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pct::make_tmpdir("pcache");
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // directory path.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { pct::rm_rf(dir_); }
  file_io_t *open_file(const char *name) {
    int rc = 1;
    file_io_t *f = file_io_open((dir_ + "/" + name).c_str(), 0, O_RDWR | O_CREAT, &rc);
    EXPECT_EQ(rc, 0);
    return f;
  }
  std::string path(const char *name) { return dir_ + "/" + name; }
  std::string dir_;
};

// Thousands of random writes and reads at any offsets and lengths over a span
// of many times the cache, with random asynchronous write-backs, read-ahead
// and partial flushes; the cached file must end up identical to the same
// writes applied to a plain file.
TEST_F(PcacheTest, RandomInterleavingsMatchPlainFile) {
  const uint32_t P = 4096;
  const int pages = 8;
  int err = 0;
  pcache_t *pc = pcache_init(nullptr, P, pages, 2, &err);
  ASSERT_NE(pc, nullptr);
  file_io_t *f = open_file("cached");
  ASSERT_NE(f, nullptr);
  int ref = open(path("plain").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(ref, 0);

  // The fixed seed repeats the same sequence of operations in each run, so a reported operation
  // number can be reproduced.
  std::mt19937 rng(20261216);
  const int64_t span = 64 * P;
  int64_t size = 0;
  std::vector<unsigned char> data(3 * P), got(3 * P), want(3 * P);
  for (int op = 0; op < 4000; op++) {
    int64_t off = rng() % span;
    // One operation in four may be up to 12288 bytes long. Unaligned, such a range touches four
    // pages, half the cache: offset 4095 ends at 16382, in pages 0 to 3.
    size_t len = 1 + rng() % (rng() % 4 == 0 ? 3 * P : 300);
    unsigned kind = rng() % 10;
    // Kind 0 writes with asynchronous write-back, 1 to 4 write without it, 5 to 7 read
    // synchronously, 8 reads with flags 0 so that read-ahead may start, and 9 flushes.
    if (kind < 5) {
      for (size_t i = 0; i < len; i++) data[i] = (unsigned char)rng();
      ASSERT_EQ(pct::cache_write(pc, f, off, data.data(), len, kind == 0), 0);
      ASSERT_EQ(pwrite(ref, data.data(), len, off), (ssize_t)len);
      size = std::max<int64_t>(size, off + (int64_t)len);
    } else if (kind < 9) {
      // Reads stay below the highest byte written, since past it the plain file has nothing to
      // compare with. Gaps below it must read as zeros in both files.
      if (off >= size) continue;
      len = std::min<size_t>(len, (size_t)(size - off));
      pct::cache_read(pc, f, off, got.data(), len, kind == 8 ? 0 : PCACHE_SYNC);
      ssize_t n = pread(ref, want.data(), len, off);
      ASSERT_EQ(n, (ssize_t)len);
      ASSERT_EQ(memcmp(got.data(), want.data(), len), 0) << "op " << op << " off " << off;
    } else {
      ASSERT_GE(pcache_flush_file(pc, f, nullptr, rng() % 2 ? PCACHE_SYNC : 0), 0);
    }
    ASSERT_EQ(pcache_check_lists(pc), 0) << "after op " << op;
  }
  // Passing pcache_free makes the flush detach the pages as well, which is why the file's page
  // count must then be 0.
  ASSERT_GE(pcache_flush_file(pc, f, pcache_free, PCACHE_SYNC), 0);
  EXPECT_EQ(f->pg_cnt, 0);
  EXPECT_EQ(pcache_check_lists(pc), 0);
  EXPECT_EQ(file_io_close(f), 0);
  close(ref);

  pcache_perf_t perf;
  pcache_get_perf(pc, &perf);
  EXPECT_GT(perf.writes, 0u);
  EXPECT_GT(perf.async_writes, 0u);
  EXPECT_GT(perf.async_reads, 0u);  // read-ahead ran
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);

  // Run after the close and the clean-up, so it sees only what reached the disk; cmp also fails
  // when the lengths differ.
  std::string cmd = "cmp '" + path("cached") + "' '" + path("plain") + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(PcacheTest, MatchingHonoursUszAndWholePage) {
  int err = 0;
  pcache_t *pc = pcache_init(nullptr, 4096, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  file_io_t *f = open_file("m");
  unsigned char b[100];
  memset(b, 7, sizeof b);
  ASSERT_EQ(pct::cache_write(pc, f, 8192, b, 100, false), 0);  // page 8192, usz 100

  // With usz 100 the page matches offsets 8192 to 8291, so 8292 misses. PCACHE_WHOLE_PAGE widens
  // the match to the full page, 8192 to 12287, and never beyond it.
  struct {
    int64_t off;
    int flags;
    bool hit;
  } cases[] = {
      {8192, 0, true},           {8192 + 99, 0, true},
      {8192 + 100, 0, false},    {8192 + 100, PCACHE_WHOLE_PAGE, true},
      {8192 + 4095, PCACHE_WHOLE_PAGE, true}, {8192 + 4096, PCACHE_WHOLE_PAGE, false},
      {8191, PCACHE_WHOLE_PAGE, false},
  };
  for (auto &c : cases) {
    pcache_entry_t *e = pcache_find_page(pc, f, c.off, 1, c.flags);
    EXPECT_EQ(e != nullptr, c.hit) << c.off << " flags " << c.flags;
    // A find adds no reference, so unlocking is all that is owed; pcache_freepg here would drop a
    // reference nobody took.
    if (e) ost_mutex_unlock(&e->lock);
  }
  EXPECT_EQ(pcache_find_page(pc, f, 8192, 2, 0), nullptr);  // other key

  // A page beyond the end of the file reads as usz 0 and matches only its start.
  pcache_entry_t *e = pcache_get_page(pc, f, 40960, 4096, PCACHE_SYNC);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->usz, 0u);
  // Releasing the page does not remove its identity, so the find below still gets it from the free
  // list.
  pcache_freepg(pc, e);
  ost_mutex_unlock(&e->lock);
  pcache_entry_t *a = pcache_find_page(pc, f, 40960, 1, 0);
  EXPECT_NE(a, nullptr);
  if (a) ost_mutex_unlock(&a->lock);
  EXPECT_EQ(pcache_find_page(pc, f, 40961, 1, 0), nullptr);

  EXPECT_EQ(pcache_page_flush(pc, f, 999999, 1, PCACHE_SYNC), PCACHE_ERR_NOPAGE);
  EXPECT_EQ(pcache_page_flush(pc, f, 8192, 1, PCACHE_SYNC), 0);
  // Just the 100 used bytes are written, not the whole page, so the file ends at 8292.
  EXPECT_EQ(pct::read_all(path("m")).size(), 8192u + 100);
  EXPECT_EQ(pcache_flush_file(pc, f, pcache_free, PCACHE_SYNC), 0);
  EXPECT_EQ(pcache_check_lists(pc), 0);
  file_io_close(f);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// A released dirty page waits on the free list and is written before reuse;
// a reused buffer never shows the bytes of the page it held before.
TEST_F(PcacheTest, ReplacementWritesDirtyPagesAndZeroesReusedBuffers) {
  int err = 0;
  pcache_t *pc = pcache_init(nullptr, 4096, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  file_io_t *f = open_file("r");
  std::vector<unsigned char> b(4096, 0xAB);
  // Fills all four pages and releases them dirty, so the next new page has to take one of these
  // buffers.
  for (int i = 0; i < 4; i++) ASSERT_EQ(pct::cache_write(pc, f, i * 4096, b.data(), 4096, false), 0);
  EXPECT_EQ(pc->dirty_cnt, 4);
  EXPECT_EQ(pc->free_cnt, 4);
  EXPECT_TRUE(pct::read_all(path("r")).empty());  // nothing written yet

  // Ten bytes at the start of a new page: the rest of the page must be zero.
  ASSERT_EQ(pct::cache_write(pc, f, 10 * 4096, b.data(), 10, false), 0);
  pcache_entry_t *e = pcache_lookup_page(pc, f, 10 * 4096, 1, PCACHE_SYNC);
  ASSERT_NE(e, nullptr);
  // Declares the whole page used although ten bytes were written, so the flush writes all 4096 and
  // the file ends at 11 * 4096 = 45056.
  e->usz = 4096;
  for (int i = 10; i < 4096; i++) ASSERT_EQ(e->buf[i], 0) << i;
  pcache_freepg(pc, e);
  ost_mutex_unlock(&e->lock);
  pcache_perf_t p;
  pcache_get_perf(pc, &p);
  EXPECT_EQ(p.writes, 1u);  // exactly one dirty page written before its reuse

  ASSERT_GE(pcache_flush_file(pc, f, pcache_free, PCACHE_SYNC), 0);
  auto bytes = pct::read_all(path("r"));
  ASSERT_EQ(bytes.size(), 11u * 4096);
  for (int i = 0; i < 4 * 4096; i++) ASSERT_EQ(bytes[i], 0xAB);
  EXPECT_EQ(pcache_check_lists(pc), 0);
  file_io_close(f);
  EXPECT_EQ(pcache_cleanup(pc, 0), 0);
}

TEST_F(PcacheTest, SyncGetStartsNoReadAheadAndAsyncGetDoes) {
  int err = 0;
  pcache_t *pc = pcache_init(nullptr, 4096, 16, 4, &err);
  ASSERT_NE(pc, nullptr);
  std::vector<unsigned char> b(8 * 4096, 0x5A);
  // Written without the cache, so the pages below have to be read from disk.
  int fd = open(path("ra").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
  close(fd);
  file_io_t *f = open_file("ra");
  // The read-ahead count of 16 has no effect with PCACHE_SYNC, as the zero counter below shows.
  pcache_entry_t *e = pcache_get_page_ra(pc, f, 0, 16, PCACHE_SYNC);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->usz, 4096u);
  pcache_freepg(pc, e);
  ost_mutex_unlock(&e->lock);
  pcache_perf_t p;
  pcache_get_perf(pc, &p);
  EXPECT_EQ(p.ra_cnt, 0u);

  // With flags 0 the three following pages, at 8192, 12288 and 16384, are read ahead, yet the
  // requested page itself is complete on return.
  e = pcache_get_page_ra(pc, f, 4096, 3, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(IS_PAGE_BUSY(e));
  EXPECT_EQ(e->usz, 4096u);
  pcache_freepg(pc, e);
  ost_mutex_unlock(&e->lock);
  pcache_get_perf(pc, &p);
  EXPECT_EQ(p.ra_cnt, 3u);
  for (int64_t o = 2 * 4096; o <= 4 * 4096; o += 4096) {
    // Read-ahead may still be in progress; PCACHE_SYNC has the lookup wait for it, so usz and the
    // bytes can be checked at once.
    pcache_entry_t *r = pcache_lookup_page(pc, f, o, 1, PCACHE_SYNC);
    ASSERT_NE(r, nullptr) << o;
    EXPECT_TRUE(r->state & PCACHE_RA);
    EXPECT_EQ(r->usz, 4096u);
    EXPECT_EQ(r->buf[0], 0x5A);
    pcache_freepg(pc, r);
    ost_mutex_unlock(&r->lock);
  }
  EXPECT_EQ(pcache_check_lists(pc), 0);
  EXPECT_EQ(pcache_flush_file(pc, f, pcache_free, PCACHE_SYNC), 0);
  file_io_close(f);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

// Runs on the thread that found no page while the test thread polls the counter, hence the atomic.
void note_starved(void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }

// With every page referenced a caller sleeps (after the free callbacks) until
// one is released.
TEST_F(PcacheTest, StarvedCallerSleepsUntilRelease) {
  int err = 0;
  pcache_t *pc = pcache_init(nullptr, 4096, 2, 1, &err);
  ASSERT_NE(pc, nullptr);
  std::atomic<int> starved{0};
  ASSERT_EQ(pcache_add_free_callback(pc, &starved, note_starved), 0);
  file_io_t *f = open_file("s");
  pcache_entry_t *a = pcache_get_page(pc, f, 0, 4096, PCACHE_SYNC);
  pcache_entry_t *b = pcache_get_page(pc, f, 4096, 4096, PCACHE_SYNC);
  // Only the locks are given up. The references remain, and they alone keep both pages off the
  // free list.
  ost_mutex_unlock(&a->lock);
  ost_mutex_unlock(&b->lock);
  EXPECT_EQ(pc->free_cnt, 0);
  std::atomic<bool> got{false};
  std::thread t([&] {
    pcache_entry_t *c = pcache_get_page(pc, f, 8192, 4096, PCACHE_SYNC);
    got = true;
    pcache_freepg(pc, c);
    ost_mutex_unlock(&c->lock);
  });
  while (starved.load() == 0) usleep(1000);
  // The callback has run but nothing has been released, so the thread cannot have its page yet.
  EXPECT_FALSE(got.load());
  EXPECT_EQ(pcache_relpg(pc, a), 1);
  // Joined while b is still referenced: one released page must be enough to wake the sleeper.
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pcache_relpg(pc, b), 1);
  EXPECT_EQ(pcache_check_lists(pc), 0);
  EXPECT_EQ(pcache_flush_file(pc, f, pcache_free, PCACHE_SYNC), 0);
  file_io_close(f);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

TEST_F(PcacheTest, CreationErrorsAndStateErrors) {
  int err = 0;
  EXPECT_EQ(pcache_init(nullptr, 4096, 0, 1, &err), nullptr);
  EXPECT_EQ(err, PCACHE_ERR_NOPAGE);
  // Cleared so that the second check cannot pass on the code left by the first.
  err = 0;
  EXPECT_EQ(pcache_init(nullptr, 0, 4, 1, &err), nullptr);
  EXPECT_EQ(err, PCACHE_ERR_NOPAGE);

  // A caller-supplied page area; clean-up with flush writes every dirty page.
  std::vector<unsigned char> area(4 * 4096);
  err = 12345;
  pcache_t *pc = pcache_init(area.data(), 4096, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(err, 12345);  // left untouched on success
  EXPECT_EQ(pc->hash_mult, 16381u);
  file_io_t *f = open_file("c");
  unsigned char b[3] = {1, 2, 3};
  ASSERT_EQ(pct::cache_write(pc, f, 5, b, 3, false), 0);
  pcache_entry_t *e = pcache_take_freepg(pc);  // unbound page
  ASSERT_NE(e, nullptr);
  EXPECT_GE(e->buf, area.data());
  EXPECT_LT(e->buf, area.data() + area.size());
  EXPECT_EQ(pcache_free(pc, e), PCACHE_ERR_PGSTATE);
  EXPECT_EQ(pcache_dirty(pc, e, nullptr), 0);  // an unbound page cannot become dirty
  // A page taken from the free list carries no reference, so one is added for pcache_freepg to
  // drop when it puts the page back.
  pcache_add_refs(pc, e, 1);
  EXPECT_EQ(pcache_freepg(pc, e), 1);
  ost_mutex_unlock(&e->lock);
  // Returns the number of pages written, here the single dirty one.
  EXPECT_EQ(pcache_cleanup(pc, 1), 1);
  auto bytes = pct::read_all(path("c"));
  // Three bytes at offset 5 end at 8; the five before them were never written.
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(bytes[5], 1);
  EXPECT_EQ(bytes[7], 3);
  file_io_close(f);
}

TEST_F(PcacheTest, RenameAndNewPageKeepOnePagePerIdentity) {
  int err = 0;
  pcache_t *pc = pcache_init(nullptr, 4096, 4, 1, &err);
  ASSERT_NE(pc, nullptr);
  file_io_t *f = open_file("n");
  pcache_entry_t *a = pcache_new_page(pc, f, 4096 + 17, 1);  // rounded down
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->off, 4096);
  // The next call returns this same page locked again, so it would block if the lock were still
  // held.
  ost_mutex_unlock(&a->lock);
  pcache_entry_t *a2 = pcache_new_page(pc, f, 4096, 1);
  EXPECT_EQ(a2, a);
  // Both calls to pcache_new_page took a reference on the one page, so two must be dropped, though
  // it is locked just once.
  pcache_freepg(pc, a2);
  pcache_freepg(pc, a2);
  ost_mutex_unlock(&a2->lock);

  pcache_entry_t *b = pcache_new_page(pc, f, 0, 1);
  ost_mutex_unlock(&b->lock);
  // Page a has no references left but is still cached under 4096, and that alone blocks the
  // rename; b keeps its old offset.
  EXPECT_EQ(pcache_rename_pg(pc, b, f, 4096, 1), PCACHE_ERR_PGSTATE);  // taken by a
  EXPECT_EQ(pcache_rename_pg(pc, b, f, 8192, 1), 0);
  EXPECT_EQ(b->off, 8192);
  EXPECT_EQ(pcache_relpg(pc, b), 1);
  pcache_entry_t *found = pcache_find_page(pc, f, 8192, 1, PCACHE_WHOLE_PAGE);
  EXPECT_EQ(found, b);
  if (found) ost_mutex_unlock(&found->lock);
  // The rename moved the page, so its former offset 0 must no longer find anything.
  EXPECT_EQ(pcache_find_page(pc, f, 0, 1, PCACHE_WHOLE_PAGE), nullptr);
  EXPECT_EQ(pcache_check_lists(pc), 0);
  EXPECT_EQ(pcache_flush_file(pc, f, pcache_free, PCACHE_SYNC), 0);
  file_io_close(f);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

TEST(PcachePageCount, EnvironmentOverridesWithinBounds) {
  // Numbers are held between 4 and 4096: 2 and -7 become 4, and 5000 becomes 4096. Text with
  // trailing characters such as 12x is ignored in favour of the default, and 300 is accepted
  // although the default is 4.
  struct {
    const char *val;
    int dflt, want;
  } cases[] = {{nullptr, 128, 128}, {"2", 128, 4},     {"5000", 128, 4096}, {"12x", 128, 128},
               {"12x", 4, 4},       {"", 128, 4},      {"300", 4, 300},     {"-7", 128, 4},
               {"4096", 128, 4096}, {"4", 128, 4}};
  for (auto &c : cases) {
    if (c.val) setenv("DMC_PAGE_CNT", c.val, 1);
    else unsetenv("DMC_PAGE_CNT");
    EXPECT_EQ(pcache_page_cnt(c.dflt), c.want) << (c.val ? c.val : "(unset)");
  }
  // The environment belongs to the whole process, so a value left behind would reach tests that
  // run later.
  unsetenv("DMC_PAGE_CNT");
}

}  // namespace
