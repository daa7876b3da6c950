// file_parallel: offset writes with zero-filled gaps, zero ranges with and
// without extension, the write state behind flush and sync, and readers of
// an unbuffered file that run at the same time.
#include "lib_quillon_c/io/file_parallel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/file_parallel_test.XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Reads through a stream of its own, so it sees only what has left file_parallel's hands, without
// a flush having been asked for.
std::string get(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the file if it is missing and opens it for reading and writing; extra adds flags to
// these. The caller closes the result.
file_parallel_t *open_pf(const std::string &path, uint32_t extra = 0) {
  file_parallel_t *pf = nullptr;
  EXPECT_EQ(file_parallel_open(nullptr, &pf, path.c_str(),
                               extra | FILE_CREATE | FILE_RDWR | FILE_BINARY),
            nullptr);
  return pf;
}

}  // namespace

TEST(FileParallel, WritesAndZeroRanges) {
  TempDir t;
  std::string path = t.path + "/pf";
  file_parallel_t *pf = open_pf(path);
  EXPECT_STREQ(rope_str(pf->mutex_name), ("File Parallel Mutex - File " + path).c_str());
  uint64_t written = 0, end = 0;
  // Writing at 100 in an empty file leaves a gap of 100 bytes that must read as zeros. The
  // reported figure takes it in: 100 + 10 = 110.
  EXPECT_EQ(file_parallel_write_at(pf, "0123456789", 10, 100, &written), nullptr);
  EXPECT_EQ(written, 110u);
  EXPECT_EQ(pf->write_state, 2u);
  EXPECT_EQ(file_parallel_write_at(pf, "AB", 2, 0, &written), nullptr);
  EXPECT_EQ(written, 2u);
  std::string c = get(path);
  EXPECT_EQ(c.size(), 110u);
  EXPECT_EQ(c.substr(0, 2), "AB");
  EXPECT_EQ(c.substr(2, 98), std::string(98, '\0'));
  EXPECT_EQ(file_parallel_reduce(pf, 50), nullptr);  // 60 bytes left
  // The range 40 to 140 is cut at the end of the file, 60, so 20 bytes are zeroed and the length
  // stays.
  EXPECT_EQ(file_parallel_zero_range(pf, 40, 100, false, &written, &end), nullptr);
  EXPECT_EQ(written, 20u);
  EXPECT_EQ(end, 60u);
  // A start beyond the end leaves nothing to zero, which is not an error.
  EXPECT_EQ(file_parallel_zero_range(pf, 70, 5, false, &written, &end), nullptr);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(end, 60u);
  // With extension allowed the same range is zeroed in full and the file grows to 40 + 100 = 140.
  EXPECT_EQ(file_parallel_zero_range(pf, 40, 100, true, &written, &end), nullptr);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(end, 140u);
  uint64_t length = 0;
  EXPECT_EQ(file_parallel_length(pf, &length), nullptr);
  EXPECT_EQ(length, 140u);
  char buf[4];
  uint64_t got = 0;
  // Reading takes the offset before the length, the reverse of file_parallel_write_at. The buffer
  // gets no closing zero byte, so the string is built from the reported count.
  EXPECT_EQ(file_parallel_read_at(pf, buf, 0, 2, &got), nullptr);
  EXPECT_EQ(std::string(buf, got), "AB");
  error_stack_t *es = file_parallel_extend_allocation(pf);
  ASSERT_NE(es, nullptr);
  es_free(es);
  EXPECT_EQ(file_parallel_close(pf), nullptr);
}

// The state goes to 2 on a write, from 2 to 1 on a flush and from 1 to 0 on a sync. At 0 both
// calls succeed and change nothing, and a sync before the flush leaves the 2 in place.
TEST(FileParallel, WriteStateDrivesFlushAndSync) {
  TempDir t;
  file_parallel_t *pf = open_pf(t.path + "/s");
  EXPECT_EQ(pf->write_state, 0u);
  EXPECT_EQ(file_parallel_flush(pf), nullptr);
  EXPECT_EQ(file_parallel_sync(pf), nullptr);
  EXPECT_EQ(pf->write_state, 0u);
  uint64_t w;
  EXPECT_EQ(file_parallel_write_at(pf, "x", 1, 0, &w), nullptr);
  EXPECT_EQ(file_parallel_sync(pf), nullptr);
  EXPECT_EQ(pf->write_state, 2u);  // not flushed yet
  EXPECT_EQ(file_parallel_flush(pf), nullptr);
  EXPECT_EQ(pf->write_state, 1u);
  EXPECT_EQ(file_parallel_sync(pf), nullptr);
  EXPECT_EQ(pf->write_state, 0u);
  EXPECT_EQ(file_parallel_close(pf), nullptr);
  file_parallel_t *none = nullptr;
  // A failed open returns an error for the caller to free and leaves the handle null.
  es_free(file_parallel_open(nullptr, &none, (t.path + "/no/such").c_str(),
                             FILE_RDONLY | FILE_BINARY));
  EXPECT_EQ(none, nullptr);
}

TEST(FileParallel, ConcurrentReadersAndWriters) {
  TempDir t;
  std::string path = t.path + "/c";
  file_parallel_t *pf = open_pf(path);
  const int kThreads = 4, kBlocks = 200, kSize = 512;
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; id++) {
    // id is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, id] {
      std::string block(kSize, char('a' + id));
      // Thread 1 writes blocks 1, 5, 9 and so on, so no two threads share a block. A later block
      // may arrive first, and filling the gap before it must not wipe what another thread wrote.
      for (int b = id; b < kBlocks; b += kThreads) {
        uint64_t w;
        EXPECT_EQ(file_parallel_write_at(pf, block.data(), kSize, uint64_t(b) * kSize, &w), nullptr);
      }
    });
  }
  // Every writer must be done before the readers start, as they expect all 200 blocks in place.
  for (auto &th : threads) th.join();
  threads.clear();
  // Atomic because the readers count failures at the same time.
  std::atomic<int> bad{0};
  for (int id = 0; id < kThreads; id++) {
    threads.emplace_back([&] {
      char buf[kSize];
      // Each reader goes through the whole file. Block 6 must hold 'c', since 6 % 4 = 2, and
      // comparing its first and last byte catches a block put together from two.
      for (int b = 0; b < kBlocks; b++) {
        uint64_t got = 0;
        if (file_parallel_read_at(pf, buf, uint64_t(b) * kSize, kSize, &got) != nullptr ||
            got != kSize || buf[0] != char('a' + b % kThreads) || buf[kSize - 1] != buf[0])
          bad++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(file_parallel_close(pf), nullptr);
}
