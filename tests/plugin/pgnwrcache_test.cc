// Write-combining cache: which flushes happen for which writes, that bytes
// reach the callback in order and unchanged, and that a failing callback
// loses nothing and sends nothing twice.
#include "plugin/pgnwrcache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "plugin/stspi_api.h"

namespace {

constexpr uint64_t MiB = 1048576;

struct Flush {
  uint64_t off, len;
};

// The owner's side: records every flush, keeps the bytes it was handed at
// their offsets, and fails while `fail` is set.
struct Sink {
  std::vector<Flush> flushes;
  std::string image;
  int fail = 0;
};

// A failing call returns before recording anything, so the sink only holds data the cache was told
// had arrived.
int onFlush(const void *data, uint64_t off, uint64_t len, void *ctx) {
  Sink *s = *static_cast<Sink **>(ctx);
  if (s->fail) return s->fail;
  s->flushes.push_back({off, len});
  // A flush beyond the current end pads the gap with zero bytes, which keeps each piece at its own
  // offset.
  if (s->image.size() < off + len) s->image.resize(off + len, '\0');
  s->image.replace(off, len, static_cast<const char *>(data), len);
  return STS_OK;
}

// Bytes that differ at every offset, so a misplaced copy shows.
std::string pattern(uint64_t off, uint64_t len) {
  std::string s(len, '\0');
  // The value depends on the offset modulo 256: offset 0 gives 7 and offset 1 gives 138.
  for (uint64_t i = 0; i < len; ++i) s[i] = static_cast<char>((off + i) * 131 + 7);
  return s;
}

class WriteCache : public ::testing::Test {
 protected:
  void make(uint64_t size) {
    // The context is a heap cell holding the sink's address, which is why onFlush goes through one
    // more pointer. The sink itself stays with the fixture.
    Sink **cell = static_cast<Sink **>(malloc(sizeof(Sink *)));
    *cell = &sink;
    ASSERT_EQ(STS_OK, wrCacheCreate(size, onFlush, cell, &cache));
  }
  int write(uint64_t off, uint64_t len) {
    std::string d = pattern(off, len);
    return wrCacheWrite(cache, d.data(), off, len);
  }
  void TearDown() override {
    if (cache) {
      EXPECT_EQ(STS_OK, wrCacheFree(cache));
    }
  }
  Sink sink;
  OstWriteCache *cache = nullptr;
};

TEST(WriteCacheCreate, RefusesNoSizeNoCallbackAndNullCache) {
  OstWriteCache *c = reinterpret_cast<OstWriteCache *>(1);
  EXPECT_EQ(STS_EINVAL, wrCacheCreate(0, onFlush, nullptr, &c));
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(STS_EINVAL, wrCacheCreate(16, nullptr, nullptr, &c));
  EXPECT_EQ(STS_EINVAL, wrCacheWrite(nullptr, "x", 0, 1));
  EXPECT_EQ(STS_EINVAL, wrCacheFlush(nullptr));
  EXPECT_EQ(STS_EINVAL, wrCacheAppend(nullptr, "x", 1));
  EXPECT_EQ(STS_EINVAL, wrCacheResize(nullptr, 4));
  EXPECT_EQ(STS_EINVAL, wrCacheFree(nullptr));
}

TEST_F(WriteCache, FourConsecutiveWritesMakeOneFlush) {
  make(4 * MiB);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(STS_OK, write(i * MiB, MiB));
    // The flush must happen inside the fourth write, as soon as the buffer is full, and not wait
    // for a fifth.
    EXPECT_EQ(i < 3 ? 0u : 1u, sink.flushes.size());
  }
  ASSERT_EQ(1u, sink.flushes.size());
  EXPECT_EQ(0u, sink.flushes[0].off);
  EXPECT_EQ(4 * MiB, sink.flushes[0].len);
  EXPECT_EQ(pattern(0, 4 * MiB), sink.image);
  EXPECT_EQ(0u, cache->used);
  EXPECT_EQ(4 * MiB, cache->next_offset);
}

TEST_F(WriteCache, AJumpFlushesWhatWasBufferedAndStartsAnew) {
  make(4 * MiB);
  EXPECT_EQ(STS_OK, write(0, MiB));
  EXPECT_EQ(STS_OK, write(5 * MiB, MiB));
  // Only the first MiB has gone out at this point. The write at 5 MiB is buffered with its own
  // start offset and needs the explicit flush to arrive.
  ASSERT_EQ(1u, sink.flushes.size());
  EXPECT_EQ(0u, sink.flushes[0].off);
  EXPECT_EQ(MiB, sink.flushes[0].len);
  EXPECT_EQ(5 * MiB, cache->start_offset);
  EXPECT_EQ(MiB, cache->used);
  EXPECT_EQ(STS_OK, wrCacheFlush(cache));
  EXPECT_EQ(pattern(5 * MiB, MiB), sink.image.substr(5 * MiB));
}

TEST_F(WriteCache, AWriteLargerThanTheRoomFillsFlushesAndKeepsTheRest) {
  make(4 * MiB);
  EXPECT_EQ(STS_OK, write(0, 3 * MiB));
  // Of these 2 MiB, one fills the buffer and goes out with the 3 MiB before it. The other stays
  // behind as a new window starting at 4 MiB.
  EXPECT_EQ(STS_OK, write(3 * MiB, 2 * MiB));
  ASSERT_EQ(1u, sink.flushes.size());
  EXPECT_EQ(4 * MiB, sink.flushes[0].len);
  EXPECT_EQ(MiB, cache->used);
  EXPECT_EQ(4 * MiB, cache->start_offset);
  EXPECT_EQ(STS_OK, wrCacheFlush(cache));
  EXPECT_EQ(pattern(0, 5 * MiB), sink.image);
}

TEST_F(WriteCache, AWriteLargerThanTheCacheGoesStraightThrough) {
  make(4 * MiB);
  EXPECT_EQ(STS_OK, write(0, 100));
  EXPECT_EQ(STS_OK, write(100, 5 * MiB));
  // The 100 buffered bytes must go first to keep the order. The 5 MiB then reach the callback in
  // one call, larger than the buffer could ever hold.
  ASSERT_EQ(2u, sink.flushes.size());
  EXPECT_EQ(100u, sink.flushes[0].len);
  EXPECT_EQ(100u, sink.flushes[1].off);
  EXPECT_EQ(5 * MiB, sink.flushes[1].len);
  EXPECT_EQ(0u, cache->used);
  EXPECT_EQ(100 + 5 * MiB, cache->next_offset);
  EXPECT_EQ(pattern(0, 100 + 5 * MiB), sink.image);
}

TEST_F(WriteCache, OddWriteSizesArriveWholeAndInOrder) {
  make(1000);
  uint64_t off = 0;
  // The first two sizes fill the buffer exactly. Then 8 bytes are waiting when the 3000 arrive, so
  // they are flushed ahead of it. The two 500s fill the buffer again, and the last 13 need the
  // explicit flush.
  for (uint64_t len : {1, 999, 1, 7, 3000, 500, 500, 13}) {
    ASSERT_EQ(STS_OK, write(off, len));
    off += len;
  }
  ASSERT_EQ(STS_OK, wrCacheFlush(cache));
  EXPECT_EQ(pattern(0, off), sink.image);
  // Each flush must start where the one before it ended, which rules out gaps and overlaps that
  // the finished image alone could hide.
  uint64_t expect = 0;
  for (const Flush &f : sink.flushes) {
    EXPECT_EQ(expect, f.off);
    expect += f.len;
  }
}

// Each failing step: the call fails, the cache is as before, and once the
// callback works again the same write completes the image exactly once.
TEST_F(WriteCache, AFailedFlushLosesNothingAndSendsNothingTwice) {
  struct Case {
    uint64_t buffered, off, len;
  } cases[] = {
      {300, 300, 724},   // fills the buffer exactly
      {300, 300, 900},   // fills, flushes, keeps the rest
      {300, 700, 10},    // a jump flushes first
      {300, 300, 5000},  // larger than the cache
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.off + k.len);
    sink = Sink();
    if (cache) wrCacheFree(cache);
    // The pointer is cleared so that TearDown does not free the old cache again should make fail.
    cache = nullptr;
    make(1024);
    ASSERT_EQ(STS_OK, write(0, k.buffered));
    // This copies the struct, not the buffer behind it, so it serves to compare the counters. The
    // buffered bytes are checked through the image after the retry.
    OstWriteCache before = *cache;
    sink.fail = STS_ENOSPC;
    EXPECT_EQ(STS_ENOSPC, write(k.off, k.len));
    EXPECT_EQ(before.used, cache->used);
    EXPECT_EQ(before.start_offset, cache->start_offset);
    EXPECT_EQ(before.next_offset, cache->next_offset);
    sink.fail = 0;
    ASSERT_EQ(STS_OK, write(k.off, k.len));
    ASSERT_EQ(STS_OK, wrCacheFlush(cache));
    uint64_t total = 0;
    for (const Flush &f : sink.flushes) total += f.len;
    // Bytes sent twice to the same offset would leave the image correct, but they would raise this
    // sum. The second row must total exactly 300 + 900 = 1200.
    EXPECT_EQ(k.buffered + k.len, total);
    EXPECT_EQ(pattern(0, k.buffered), sink.image.substr(0, k.buffered));
    EXPECT_EQ(pattern(k.off, k.len), sink.image.substr(k.off));
  }
}

TEST_F(WriteCache, AppendAndResizeKeepTheirBounds) {
  make(8);
  EXPECT_EQ(STS_EINVAL, wrCacheAppend(cache, "x", 0));
  EXPECT_EQ(STS_OK, wrCacheAppend(cache, "abcdef", 6));
  // With 6 of 8 bytes used, 3 more do not fit, and append refuses them instead of flushing to make
  // room. Shrinking to 4 is refused too, as it would cut off buffered bytes. Growing to 9 keeps
  // the six and leaves room for exactly three.
  EXPECT_EQ(STS_EINVAL, wrCacheAppend(cache, "xyz", 3));
  EXPECT_EQ(STS_EINVAL, wrCacheResize(cache, 4));
  EXPECT_EQ(STS_OK, wrCacheResize(cache, 9));
  EXPECT_EQ(STS_OK, wrCacheAppend(cache, "xyz", 3));
  EXPECT_EQ(STS_OK, wrCacheFlush(cache));
  EXPECT_EQ("abcdefxyz", sink.image);
}

}  // namespace
