// Several threads, each on its own file, share one small page cache: pages
// are replaced under each other's feet, completions are reaped by whichever
// thread waits, and every file must still read back exactly as written.
// Runs under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "lib/pcache.h"
#include "lib/pcache_test_util.h"

namespace {

void worker(pcache_t *pc, const std::string &path, unsigned seed, int ops, int *failures) {
  int rc = 1;
  file_io_t *f = file_io_open(path.c_str(), 0, O_RDWR | O_CREAT, &rc);
  if (!f) {
    ++*failures;
    return;
  }
  const int64_t P = pc->pg_sz;
  const int64_t span = 24 * P;
  std::vector<unsigned char> model(span, 0), buf(2 * P);
  int64_t size = 0;
  std::mt19937 rng(seed);
  for (int op = 0; op < ops; op++) {
    int64_t off = rng() % (span - 2 * P);
    size_t len = 1 + rng() % (2 * P);
    unsigned kind = rng() % 8;
    if (kind < 4) {
      for (size_t i = 0; i < len; i++) buf[i] = (unsigned char)rng();
      if (pct::cache_write(pc, f, off, buf.data(), len, kind == 0) != 0) ++*failures;
      memcpy(&model[off], buf.data(), len);
      size = std::max<int64_t>(size, off + (int64_t)len);
    } else if (kind < 7 && off < size) {
      len = std::min<size_t>(len, (size_t)(size - off));
      pct::cache_read(pc, f, off, buf.data(), len, kind == 6 ? 0 : PCACHE_SYNC);
      if (memcmp(buf.data(), &model[off], len) != 0) ++*failures;
    } else if (kind == 7) {
      if (pcache_flush_file(pc, f, nullptr, rng() % 2 ? PCACHE_SYNC : 0) < 0) ++*failures;
    }
  }
  if (pcache_flush_file(pc, f, pcache_free, PCACHE_SYNC) < 0) ++*failures;
  if (f->pg_cnt != 0) ++*failures;
  if (file_io_close(f) != 0) ++*failures;
  auto bytes = pct::read_all(path);
  if (bytes.size() != (size_t)size || memcmp(bytes.data(), model.data(), size) != 0) ++*failures;
}

TEST(PcacheStressTest, ThreadsOnSeparateFilesShareOneCache) {
  std::string dir = pct::make_tmpdir("pcstress");
  ASSERT_FALSE(dir.empty());
  int err = 0;
  pcache_t *pc = pcache_init(nullptr, 4096, 12, 3, &err);
  ASSERT_NE(pc, nullptr);
#if defined(__SANITIZE_THREAD__)
  // glibc's aio workers are threads ThreadSanitizer never sees start; one
  // that starts another dies inside the sanitizer's allocator.  With a single
  // worker none is ever started from a worker (set before the first request).
  struct aioinit one;
  memset(&one, 0, sizeof one);
  one.aio_threads = 1;
  one.aio_num = FILE_IO_AIO_NUM;
  one.aio_idle_time = FILE_IO_AIO_IDLE_SECS;
  aio_init(&one);
#endif
  const int threads = 4;
  int failures[threads] = {};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++)
    ts.emplace_back(worker, pc, dir + "/f" + std::to_string(i), 1000u + i, 3000, &failures[i]);
  for (auto &t : ts) t.join();
  for (int i = 0; i < threads; i++) EXPECT_EQ(failures[i], 0) << "thread " << i;
  EXPECT_EQ(pcache_check_lists(pc), 0);
  EXPECT_EQ(pc->active_cnt, 0);
  EXPECT_EQ(pcache_cleanup(pc, 1), 0);
  pct::rm_rf(dir);
}

}  // namespace
