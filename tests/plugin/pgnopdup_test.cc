// Accumulation of copy-extent ranges and the sending of one accumulated
// extent, against a fake appliance that records requests, answers busy a
// given number of times and keeps a simulated clock.
#include "plugin/pgnopdup.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/pgnimage.h"
#include "plugin/pgnserver.h"
#include "tests/plugin/server_test_util.h"

namespace {

const uint64_t kKiB = 1024, kMiB = 1048576;

struct Req {
  uint64_t so, to, len;
  int32_t flags;
  bool operator==(const Req &o) const {
    return so == o.so && to == o.to && len == o.len && flags == o.flags;
  }
};

struct Fake {
  std::vector<Req> sent;
  std::vector<time_t> sentAt;
  int busy = 0;         // answers "no stream free" this many times
  int32_t status = 0;   // then this status
  int64_t shortBy = 0;  // copies this many bytes fewer
  int sendRc = 0;       // a failed send
  int reserveRc = 0;
  uint64_t reserved = 0, givenBack = 0;
  time_t clock = 1000;
  OstDupExtent acc{0, 0, 0};
  uint32_t timeout = 43200;
};

int fakeReserve(void *c, uint64_t b) {
  Fake *f = static_cast<Fake *>(c);
  if (f->reserveRc) return f->reserveRc;
  f->reserved += b;
  return 0;
}
void fakeGiveBack(void *c, uint64_t b) { static_cast<Fake *>(c)->givenBack += b; }
int fakeSend(void *c, uint64_t so, uint64_t to, uint64_t len, int32_t flags, int32_t *status,
             uint64_t *copied) {
  Fake *f = static_cast<Fake *>(c);
  f->sent.push_back({so, to, len, flags});
  f->sentAt.push_back(f->clock);
  if (f->sendRc) return f->sendRc;
  if (f->busy > 0) {
    --f->busy;
    *status = OST_STATUS_NO_REPL_STREAM;
    *copied = 0;
    return 0;
  }
  *status = f->status;
  *copied = f->status ? 0 : len - f->shortBy;
  return 0;
}
void fakeSleep(void *c, unsigned s) { static_cast<Fake *>(c)->clock += s; }
time_t fakeNow(void *c) { return static_cast<Fake *>(c)->clock; }

const OstDupOps kOps = {nullptr, fakeReserve, fakeGiveBack, fakeSend, fakeSleep, fakeNow};

int flushFake(void *c, uint64_t keep) {
  Fake *f = static_cast<Fake *>(c);
  return ostDupFlushExtent(&f->acc, keep, 0, f->timeout, &kOps, f);
}

int add(Fake &f, uint64_t so, uint64_t to, uint64_t d, uint32_t mbytes = 1024, int be = 0) {
  return ostDupAdd(&f.acc, so, to, d, mbytes, be, flushFake, &f, nullptr);
}

TEST(OpdupAccumulate, AdjacentRangesMergeAndOthersFlushFirst) {
  Fake f;
  ASSERT_EQ(add(f, 0, 0, 64 * kKiB), 0);
  ASSERT_EQ(add(f, 64 * kKiB, 64 * kKiB, 64 * kKiB), 0);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.acc.length, 128 * kKiB);
  // In front of the extent in both images.
  ASSERT_EQ(add(f, 1 * kMiB, 1 * kMiB, 64 * kKiB), 0);  // not adjacent: flush
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0], (Req{0, 0, 128 * kKiB, 0}));
  ASSERT_EQ(add(f, 1 * kMiB - 4 * kKiB, 1 * kMiB - 4 * kKiB, 4 * kKiB), 0);
  EXPECT_EQ(f.acc.source_offset, 1 * kMiB - 4 * kKiB);
  EXPECT_EQ(f.acc.length, 68 * kKiB);
  // Contiguous in the source only.
  ASSERT_EQ(add(f, f.acc.source_offset + f.acc.length, 5 * kMiB, 1 * kKiB), 0);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1], (Req{1 * kMiB - 4 * kKiB, 1 * kMiB - 4 * kKiB, 68 * kKiB, 0}));
  EXPECT_EQ(f.acc.target_offset, 5 * kMiB);
  ASSERT_EQ(flushFake(&f, 0), 0);
  EXPECT_EQ(f.acc.length, 0u);
  EXPECT_EQ(f.reserved, 128 * kKiB + 68 * kKiB + 1 * kKiB);
  EXPECT_EQ(f.givenBack, 0u);
}

TEST(OpdupAccumulate, BackupExecTargetSendsAllInThresholdPieces) {
  Fake f;
  ASSERT_EQ(add(f, 0, 0, 2 * kMiB + 512 * kKiB, 1, 1), 0);
  const std::vector<Req> expect = {
      {0, 0, kMiB, 0}, {kMiB, kMiB, kMiB, 0}, {2 * kMiB, 2 * kMiB, 512 * kKiB, 0}};
  EXPECT_EQ(f.sent, expect);
  EXPECT_EQ(f.acc.length, 0u);
}

TEST(OpdupAccumulate, ThresholdSendsAndKeepsRemainder) {
  Fake f;
  ASSERT_EQ(add(f, 0, 0, 3 * kMiB, 2), 0);
  // keep = (0 + 3 MiB) mod 2 (the MiB count) in MiB = 0: everything goes.
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].len, 3 * kMiB);
  ASSERT_EQ(add(f, 3 * kMiB, 3 * kMiB, kMiB + 1, 2), 0);
  EXPECT_EQ(f.sent.size(), 1u);  // below 2 MiB
  ASSERT_EQ(add(f, 4 * kMiB + 1, 4 * kMiB + 1, kMiB, 2), 0);
  ASSERT_EQ(f.sent.size(), 2u);  // (3 MiB + 2 MiB + 1) mod 2 = 1 MiB kept
  EXPECT_EQ(f.sent[1], (Req{3 * kMiB, 3 * kMiB, kMiB + 1, 0}));
  EXPECT_EQ(f.acc.source_offset, 4 * kMiB + 1);
  EXPECT_EQ(f.acc.length, kMiB);
}

TEST(OpdupAccumulate, UnusableThresholdsActAsTheDefault) {
  // 0 would divide by zero and send zero-byte requests without end; 4096
  // and above wrap 32 bits.  Both count as 1024 MiB here.
  for (uint32_t mbytes : {0u, 4096u, 0xffffffffu}) {
    EXPECT_EQ(ostDupThresholdBytes(mbytes), 1024 * kMiB);
    for (int be : {0, 1}) {
      Fake f;
      ASSERT_EQ(add(f, 0, 0, 3 * kMiB, mbytes, be), 0);
      if (be) {
        ASSERT_EQ(f.sent.size(), 1u);
        EXPECT_EQ(f.sent[0].len, 3 * kMiB);
      } else {
        EXPECT_TRUE(f.sent.empty());
      }
    }
  }
  EXPECT_EQ(ostDupThresholdBytes(4095), 4095 * kMiB);
}

TEST(OpdupFlush, BusySourceIsAskedAgainEveryFiveSeconds) {
  Fake f;
  f.busy = 3;
  f.acc = {10, 20, 100};
  ASSERT_EQ(ostDupFlushExtent(&f.acc, 0, 3, 12, &kOps, &f), 0);
  ASSERT_EQ(f.sent.size(), 4u);
  EXPECT_EQ(f.sentAt, (std::vector<time_t>{1000, 1005, 1010, 1015}));
  EXPECT_EQ(f.sent[3], (Req{10, 20, 100, 3}));
  EXPECT_EQ(f.acc.length, 0u);
  EXPECT_EQ(f.givenBack, 0u);
}

TEST(OpdupFlush, FailuresGiveBackWhatWasNotCopied) {
  struct Case {
    const char *what;
    int busy;
    uint32_t timeout;
    int32_t status;
    int64_t shortBy;
    int sendRc;
    int expectRc;
    uint64_t givenBack;
    size_t requests;
  };
  const Case cases[] = {
      {"busy past the timeout", 100, 12, 0, 0, 0, STS_ESYSCALL, 100, 4},
      {"appliance error", 0, 0, 0x21E00002, 0, 0, -1, 100, 1},
      {"partial copy", 0, 0, 0, 40, 0, STS_ESOFTWARE, 40, 1},
      {"more than asked", 0, 0, 0, -1, 0, STS_ESOFTWARE, 0, 1},
      {"send failed", 0, 0, 0, 0, STS_ENET, STS_ENET, 100, 1},
  };
  for (const Case &c : cases) {
    Fake f;
    f.busy = c.busy;
    f.status = c.status;
    f.shortBy = c.shortBy;
    f.sendRc = c.sendRc;
    f.acc = {0, 0, 100};
    int rc = ostDupFlushExtent(&f.acc, 0, 0, c.timeout, &kOps, &f);
    if (c.expectRc == -1) {
      EXPECT_NE(rc, 0) << c.what;
    } else {
      EXPECT_EQ(rc, c.expectRc) << c.what;
    }
    EXPECT_EQ(f.givenBack, c.givenBack) << c.what;
    EXPECT_EQ(f.sent.size(), c.requests) << c.what;
    EXPECT_EQ(f.acc.length, 100u) << c.what;  // nothing marked as sent
  }
}

TEST(OpdupFlush, KeepAndReservationEdges) {
  Fake f;
  f.acc = {0, 0, 100};
  EXPECT_EQ(ostDupFlushExtent(&f.acc, 101, 0, 0, &kOps, &f), STS_ESOFTWARE);
  EXPECT_EQ(ostDupFlushExtent(&f.acc, 100, 0, 0, &kOps, &f), 0);  // nothing to send
  f.reserveRc = STS_ENOSPC;
  EXPECT_EQ(ostDupFlushExtent(&f.acc, 0, 0, 0, &kOps, &f), STS_ENOSPC);
  EXPECT_TRUE(f.sent.empty());
  f.reserveRc = 0;
  ASSERT_EQ(ostDupFlushExtent(&f.acc, 30, 0, 0, &kOps, &f), 0);
  EXPECT_EQ(f.acc.source_offset, 70u);
  EXPECT_EQ(f.acc.length, 30u);
  OstDupExtent empty{0, 0, 0};
  EXPECT_EQ(ostDupFlushExtent(&empty, 0, 0, 0, &kOps, &f), 0);
  EXPECT_EQ(f.sent.size(), 1u);
}

// The asynchronous copy's argument checks: each fails before anything is
// sent, leaves *op null and takes no reference of the server handle.
class AsyncCopyArgs : public server_test::PluginTest {};

TEST_F(AsyncCopyArgs, MissingPiecesAreRefused) {
  OstServerHandle sh{};
  sh.session = &session;
  sh.refcnt = 1;
  PgnLsu from{};
  from.server_handle = &sh;
  strcpy(from.lsu_name, "alpha");
  PgnLsu noServer{};
  PgnImageDefV11 def{};
  strcpy(def.basename, "img");
  OstAsyncOp *op = reinterpret_cast<OstAsyncOp *>(&sh);  // must be cleared
  struct Case {
    const char *what;
    const PgnLsu *from;
    const PgnImageDefV11 *toDef, *fromDef;
    OstAsyncOp **op;
    const char *line;
  };
  const Case cases[] = {
      {"no op record", &from, &def, &def, nullptr, "Opid is Null"},
      {"no source definition", &from, &def, nullptr, &op, "From image def is Null"},
      {"no target definition", &from, nullptr, &def, &op, "To image def is Null"},
      // No server: no host session to offer the line to.
      {"source LSU without server", &noServer, &def, &def, &op, nullptr},
      {"server without connection", &from, &def, &def, &op,
       "Server Handle has no Connection object"},
  };
  for (const Case &c : cases) {
    lines.clear();
    EXPECT_EQ(pgn_async_copy_image_v11(nullptr, c.toDef, c.from, c.fromDef, c.op, "set", 0),
              STS_EINVAL)
        << c.what;
    if (c.op) {
      EXPECT_EQ(op, nullptr) << c.what;
    }
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.what;
    }
    EXPECT_EQ(sh.refcnt, 1) << c.what;
  }
  // Only version 11 offers the call; its forwarder passes the checks on.
  using Fn = int (*)(const PgnLsu *, const PgnImageDefV11 *, const PgnLsu *,
                     const PgnImageDefV11 *, void **, const char *, int);
  Fn fn = entry<Fn>(PGN_SLOT_ASYNC_COPY_IMAGE);
  ASSERT_NE(fn, nullptr);
  void *vop = &sh;
  EXPECT_EQ(fn(nullptr, &def, &from, &def, &vop, "set", 0), STS_EINVAL);
  EXPECT_EQ(vop, nullptr);
}

// Copy-extent on image handles, as far as it goes without an appliance:
// what is refused leaves the pair as it was, and ranges below the threshold
// are only accumulated.
class CopyExtentImages : public server_test::PluginTest {
 protected:
  OstServerHandle sh{};
  OstImageHandle s{}, t{}, other{};
  void SetUp() override {
    server_test::PluginTest::SetUp();
    sh.session = &session;
    for (OstImageHandle *h : {&s, &t, &other}) {
      h->server = &sh;
      h->host_session = &session;
      h->nas_fd = -1;
    }
    s.image_size = 1000;
    other.image_size = 1000;
    t.open_mode = OST_IMG_MODE_CREATED;
  }
  using Fn = int (*)(void *, uint64_t, void *, uint64_t, uint64_t, int, uint64_t *);
  int copy(OstImageHandle *to, uint64_t toOff, OstImageHandle *from, uint64_t fromOff,
           uint64_t len, int flags, uint64_t *got) {
    return entry<Fn>(PGN_SLOT_COPY_EXTENT)(to, toOff, from, fromOff, len, flags, got);
  }
};

TEST_F(CopyExtentImages, RefusalsLeaveThePairAlone) {
  uint64_t got = 7;
  EXPECT_EQ(copy(nullptr, 0, &s, 0, 1, 0, &got), STS_EINVAL);
  EXPECT_EQ(copy(&t, 0, &s, 0, 1, 0, nullptr), STS_EINVAL);
  EXPECT_EQ(copy(&s, 0, &s, 0, 1, 0, &got), STS_EINVAL);
  EXPECT_EQ(copy(&other, 0, &s, 0, 1, 0, &got), STS_EINVAL) << "a target open for read";
  EXPECT_EQ(copy(&t, 0, &s, 1000, 1, 0, &got), STS_EINVAL);
  EXPECT_TRUE(logged("Reading an offset beyond file size"));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(s.opdup_partner, nullptr);
  EXPECT_EQ(t.opdup_partner, nullptr);
  // Append needs the target's share file; this one has none.
  EXPECT_NE(copy(&t, 0, &s, 0, 1, OST_COPY_APPEND, &got), STS_OK);
  EXPECT_EQ(s.opdup_partner, nullptr);
}

TEST_F(CopyExtentImages, ToTheEndAccumulatesTheRestAndPairsOnce) {
  uint64_t got = 0;
  ASSERT_EQ(copy(&t, 100, &s, 100, 5, OST_COPY_TO_END, &got), STS_OK);
  EXPECT_EQ(got, 900u);
  EXPECT_EQ(t.bytes_written, 900u);
  EXPECT_EQ(s.opdup_partner, &t);
  EXPECT_EQ(s.partner_type, 2);
  EXPECT_EQ(t.opdup_partner, &s);
  EXPECT_EQ(t.partner_type, 1);
  EXPECT_EQ(s.opdup.source_offset, 100u);
  EXPECT_EQ(s.opdup.length, 900u);
  // A range in front of it in both images merges.
  ASSERT_EQ(copy(&t, 0, &s, 0, 100, 0, &got), STS_OK);
  EXPECT_EQ(s.opdup.source_offset, 0u);
  EXPECT_EQ(s.opdup.target_offset, 0u);
  EXPECT_EQ(s.opdup.length, 1000u);
  // Another image may not join the pair.
  EXPECT_EQ(copy(&t, 0, &other, 0, 10, 0, &got), STS_EINVAL);
  EXPECT_TRUE(logged("unexpected image handle relationship"));
  EXPECT_EQ(copy(&other, 0, &s, 0, 10, 0, &got), STS_EINVAL);
  EXPECT_EQ(s.opdup.length, 1000u);
  // More than is pending can not be kept back.
  EXPECT_EQ(pgn_flush_accumulated_source(&s, 1001), STS_ESOFTWARE);
  EXPECT_TRUE((s.opdup_flags & 0x2) && (t.opdup_flags & 0x2)) << "a failed flush marks the pair";
  EXPECT_EQ(pgn_flush_accumulated_source(&t, 0), STS_ESOFTWARE) << "the target is no source";
  EXPECT_EQ(pgn_flush_accumulated_source(&other, 0), STS_EINVAL) << "no pair";
}

}  // namespace
