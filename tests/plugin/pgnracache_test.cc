// Read-ahead cache: which fills happen for which reads, that every byte
// served is the image's, and what end of file and failing fills do.
#include "plugin/pgnracache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "plugin/stspi_api.h"

namespace {

constexpr uint64_t MiB = 1048576;

struct Fill {
  uint64_t off, len;
};

// An image of `size` bytes behind the callback; it records every fill and
// can fail, or scribble over the buffer before failing.
struct Source {
  uint64_t size = 0;
  std::vector<Fill> fills;
  int fail = 0;
  bool scribble = false;
};

unsigned char byteAt(uint64_t off) { return static_cast<unsigned char>(off * 131 + 7); }

int onRead(void *buf, uint64_t off, uint64_t len, void *ctx, uint64_t *got) {
  Source *s = *static_cast<Source **>(ctx);
  *got = 0;
  if (s->scribble) memset(buf, 0xEE, len);
  if (s->fail) return s->fail;
  s->fills.push_back({off, len});
  uint64_t n = off >= s->size ? 0 : (s->size - off < len ? s->size - off : len);
  for (uint64_t i = 0; i < n; ++i) static_cast<unsigned char *>(buf)[i] = byteAt(off + i);
  *got = n;
  return STS_OK;
}

class ReadCache : public ::testing::Test {
 protected:
  void make(uint64_t size, uint64_t image) {
    src.size = image;
    Source **cell = static_cast<Source **>(malloc(sizeof(Source *)));
    *cell = &src;
    ASSERT_EQ(STS_OK, raCacheCreate(size, onRead, cell, &cache));
  }
  // Reads and checks every byte against the image; returns the count.
  uint64_t read(uint64_t off, uint64_t len, int expect = STS_OK) {
    std::vector<unsigned char> buf(len ? len : 1);
    uint64_t got = 12345;
    EXPECT_EQ(expect, read_ahead_cache_read(cache, buf.data(), off, len, &got));
    if (expect != STS_OK) return got;
    for (uint64_t i = 0; i < got; ++i)
      if (buf[i] != byteAt(off + i)) {
        ADD_FAILURE() << "byte " << off + i << " wrong";
        break;
      }
    return got;
  }
  void TearDown() override {
    if (cache) {
      EXPECT_EQ(STS_OK, raCacheFree(cache));
    }
  }
  Source src;
  OstReadAheadCache *cache = nullptr;
};

TEST(ReadCacheCreate, RefusesNoSizeNoCallbackAndNullCache) {
  OstReadAheadCache *c = reinterpret_cast<OstReadAheadCache *>(1);
  EXPECT_EQ(STS_EINVAL, raCacheCreate(0, onRead, nullptr, &c));
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(STS_EINVAL, raCacheCreate(16, nullptr, nullptr, &c));
  uint64_t got;
  char b;
  EXPECT_EQ(STS_EINVAL, read_ahead_cache_read(nullptr, &b, 0, 1, &got));
  EXPECT_EQ(STS_EINVAL, raCacheResize(nullptr, 4));
  EXPECT_EQ(STS_EINVAL, raCacheFree(nullptr));
}

TEST_F(ReadCache, ForwardReadsFillOncePerWindowAndStopAtTheEnd) {
  make(4 * MiB, 6 * MiB);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(MiB, read(i * MiB, MiB));
  ASSERT_EQ(2u, src.fills.size());
  EXPECT_EQ(0u, src.fills[0].off);
  EXPECT_EQ(4 * MiB, src.fills[1].off);
  EXPECT_EQ(4 * MiB, src.fills[1].len);
  EXPECT_EQ(0u, read(6 * MiB, MiB));  // the fill at the end sets end of file
  EXPECT_EQ(3u, src.fills.size());
  EXPECT_EQ(1u, cache->eof);
  EXPECT_EQ(0u, read(6 * MiB, MiB));
  EXPECT_EQ(0u, read(7 * MiB, 10));
  EXPECT_EQ(3u, src.fills.size());
}

TEST_F(ReadCache, AReadAcrossTheWindowsEndCopiesFillsAndCopies) {
  make(1000, 10000);
  EXPECT_EQ(100u, read(0, 100));
  EXPECT_EQ(500u, read(700, 500));  // 300 cached, a fill at 1000, 200 more
  ASSERT_EQ(2u, src.fills.size());
  EXPECT_EQ(1000u, src.fills[1].off);
  EXPECT_EQ(1000u, cache->start_offset);
}

TEST_F(ReadCache, ABackwardSeekEmptiesAndFillsAgain) {
  make(1000, 10000);
  EXPECT_EQ(10u, read(5000, 10));
  EXPECT_EQ(10u, read(4000, 10));
  ASSERT_EQ(2u, src.fills.size());
  EXPECT_EQ(4000u, src.fills[1].off);
  EXPECT_EQ(10u, read(4990, 10));  // inside the new window: no fill
  EXPECT_EQ(2u, src.fills.size());
}

TEST_F(ReadCache, LargeReadsBypassAndOddReadsReachTheEnd) {
  make(1000, 4321);
  EXPECT_EQ(2000u, read(0, 2000));
  ASSERT_EQ(1u, src.fills.size());
  EXPECT_EQ(2000u, src.fills[0].len);
  uint64_t off = 0, total = 0;
  for (uint64_t len : {1, 333, 999, 7, 1000, 1, 2000}) {
    uint64_t got = read(off, len);
    total += got;
    off += got;
  }
  EXPECT_EQ(4321u, total);
  EXPECT_EQ(0u, read(4321, 1));
}

TEST_F(ReadCache, ZeroLengthIsRefused) {
  make(1000, 100);
  read(0, 0, STS_EINVAL);
}

// A fill that fails after writing into the buffer must not leave those
// bytes to be served as the old window.
TEST_F(ReadCache, AFailedFillIsReturnedAndItsBytesAreNeverServed) {
  make(1000, 10000);
  EXPECT_EQ(10u, read(0, 10));
  src.fail = STS_ENET;
  src.scribble = true;
  read(2000, 10, STS_ENET);
  read(3000, 2000, STS_ENET);  // the bypass reports the failure too
  src.fail = 0;
  src.scribble = false;
  EXPECT_EQ(10u, read(0, 10));  // filled again, correct bytes
  EXPECT_EQ(2u, src.fills.size());
}

}  // namespace
