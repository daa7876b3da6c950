// Merging of include-in-image requests per pair, against a fake appliance
// that records each include it is sent.
#include "plugin/pgnopsynth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "plugin/pgnimage.h"
#include "plugin/pgnserver.h"
#include "tests/plugin/server_test_util.h"

namespace {

// Tests the merging of includes at two levels. SynthTest calls the merge functions on bare links
// with a table whose send is fakeSend, so requests end up in Fake::sent; IncludeImages enters
// through the host's function table with image handles. In both, the source's link holds the
// pending range and the partner pointers join the pair. A range adjacent in both images extends
// the pending one, another makes it go out first, and whole gibibytes are sent at once.
const uint64_t kGiB = 1ull << 30;

struct Sent {
  OstSynthLink *source, *target;
  uint64_t so, to, n;
  bool operator==(const Sent &o) const {
    return source == o.source && target == o.target && so == o.so && to == o.to && n == o.n;
  }
};

struct Fake {
  std::vector<Sent> sent;
  int failWith = 0;
};

// Records the request before returning failWith, so a failed send counts in sent as well.
int fakeSend(void *c, OstSynthLink *s, OstSynthLink *t, uint64_t so, uint64_t to, uint64_t n) {
  Fake *f = static_cast<Fake *>(c);
  f->sent.push_back({s, t, so, to, n});
  return f->failWith;
}

const OstSynthOps kOps = {nullptr, fakeSend, nullptr};

struct SynthTest : ::testing::Test {
  Fake f;
  OstSynthLink a{}, b{}, c{}, d{};
  int include(OstSynthLink &t, uint64_t to, OstSynthLink &s, uint64_t so, uint64_t len) {
    // Starts at 99 to show that the call writes it either way: the full length on success, even
    // when the range is only recorded, and 0 on failure.
    uint64_t got = 99;
    int rc = ostSynthInclude(&t, to, &s, so, len, &got, &kOps, &f);
    EXPECT_EQ(got, rc == 0 ? len : 0);
    return rc;
  }
};

TEST_F(SynthTest, AdjacentIncludesMergeIntoOneRequest) {
  ASSERT_EQ(include(a, 0, b, 100, 10), 0);
  ASSERT_EQ(include(a, 10, b, 110, 10), 0);  // next block
  ASSERT_EQ(include(a, 20, b, 120, 5), 0);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(b.role, OST_OPSYNTH_SOURCE);
  EXPECT_EQ(a.role, OST_OPSYNTH_TARGET);
  // The range is held by b, yet flushing through a sends it: 10 + 10 + 5 = 25 bytes from 100 to 0.
  // It also unlinks both.
  ASSERT_EQ(ostSynthFlushAll(&a, &kOps, &f), 0);  // the target's write or close
  EXPECT_EQ(f.sent, (std::vector<Sent>{{&b, &a, 100, 0, 25}}));
  EXPECT_EQ(a.partner, nullptr);
  EXPECT_EQ(b.partner, nullptr);

  // Walking backwards through both images merges too.
  ASSERT_EQ(include(a, 500, b, 900, 10), 0);
  // 890 + 10 = 900 and 490 + 10 = 500, so this range ends where the pending one starts in both
  // images; the merged one takes the lower offsets.
  ASSERT_EQ(include(a, 490, b, 890, 10), 0);
  ASSERT_EQ(ostSynthFlushAll(&b, &kOps, &f), 0);
  EXPECT_EQ(f.sent.back(), (Sent{&b, &a, 890, 490, 20}));
}

TEST_F(SynthTest, OutOfOrderIncludeFlushesAndStartsOver) {
  ASSERT_EQ(include(a, 0, b, 0, 10), 0);
  // The source goes on at 10 but the target jumps from 10 to 50. One request cannot cover that, so
  // the first 10 bytes are sent and the new range takes their place as pending.
  ASSERT_EQ(include(a, 50, b, 10, 10), 0);  // adjacent in the source only
  EXPECT_EQ(f.sent, (std::vector<Sent>{{&b, &a, 0, 0, 10}}));
  EXPECT_EQ(b.source_offset, 10u);
  EXPECT_EQ(b.target_offset, 50u);
  EXPECT_EQ(b.length, 10u);
}

TEST_F(SynthTest, WholeGibibytesAreSentAndTheRestKept) {
  ASSERT_EQ(include(a, 0, b, 0, kGiB), 0);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].n, kGiB);
  EXPECT_EQ(b.partner, nullptr);  // nothing left: sent whole and unlinked
  ASSERT_EQ(include(a, kGiB, b, kGiB, kGiB / 2), 0);
  // Half a GiB pending plus 1 GiB makes 1.5: one GiB is sent from offset 1 GiB, and the other half
  // stays pending from 2 GiB.
  ASSERT_EQ(include(a, kGiB + kGiB / 2, b, kGiB + kGiB / 2, kGiB), 0);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1], (Sent{&b, &a, kGiB, kGiB, kGiB}));
  EXPECT_EQ(b.source_offset, 2 * kGiB);
  EXPECT_EQ(b.length, kGiB / 2);
}

// A new pair sends whatever either image has pending, in any role, before
// its links are reused, so no include the host was told succeeded is lost.
TEST_F(SynthTest, NewPairFlushesEveryPendingRequestOfBothImages) {
  struct Case {
    const char *what;
    // Pending pairs set up first: {target, source}.
    std::vector<std::pair<OstSynthLink *, OstSynthLink *>> pending;
    OstSynthLink *newTarget, *newSource;
  };
  const Case cases[] = {
      {"source was a source", {{&a, &b}}, &c, &b},     {"source was a target", {{&b, &c}}, &a, &b},
      {"target was a target", {{&a, &c}}, &a, &b},     {"target was a source", {{&c, &a}}, &a, &b},
      {"both involved", {{&a, &c}, {&d, &b}}, &a, &b},
  };
  for (const Case &k : cases) {
    f = Fake{};
    // The new pair of the previous case still has 3 bytes pending, so the links start afresh too.
    a = b = c = d = OstSynthLink{};
    std::vector<Sent> expect;
    uint64_t off = 1000;
    for (auto &p : k.pending) {
      ASSERT_EQ(include(*p.first, off, *p.second, off + 1, 7), 0) << k.what;
      expect.push_back({p.second, p.first, off + 1, off, 7});
      off += 1000;
    }
    ASSERT_TRUE(f.sent.empty()) << k.what;
    // These 3 bytes are only recorded, so they are not in expect.
    ASSERT_EQ(include(*k.newTarget, 0, *k.newSource, 0, 3), 0) << k.what;
    // The source's request goes first; the order of others does not matter.
    std::sort(f.sent.begin(), f.sent.end(),
              [](const Sent &x, const Sent &y) { return x.so < y.so; });
    EXPECT_EQ(f.sent, expect) << k.what;
    EXPECT_EQ(k.newSource->partner, k.newTarget) << k.what;
    EXPECT_EQ(k.newTarget->partner, k.newSource) << k.what;
    // Old partners must lose their links too, or they would still point at an image that now
    // belongs to another pair.
    for (OstSynthLink *l : {&a, &b, &c, &d}) {
      if (l != k.newSource && l != k.newTarget) {
        EXPECT_EQ(l->partner, nullptr) << k.what;
      }
    }
  }
}

TEST_F(SynthTest, FailedFlushMarksBothAndRefusesLaterIncludes) {
  ASSERT_EQ(include(a, 0, b, 0, 10), 0);
  f.failWith = STS_ENET;
  // The new pair's flush fails: the include fails and the new range is not
  // recorded over anything.
  EXPECT_EQ(include(c, 0, b, 500, 10), STS_ENET);
  EXPECT_EQ(c.partner, nullptr);
  EXPECT_TRUE(a.failed && b.failed);
  EXPECT_FALSE(c.failed);
  f.failWith = 0;
  // The range is adjacent and a send would work again, but both links stay marked. For c below,
  // the mark on b alone is enough. Neither call reaches the send, so sent keeps just the one
  // failed request.
  EXPECT_EQ(include(a, 10, b, 10, 10), STS_EABORT);
  EXPECT_EQ(include(c, 0, b, 0, 10), STS_EABORT);
  EXPECT_EQ(f.sent.size(), 1u);
}

TEST_F(SynthTest, PartialFlushFailureKeepsThePendingRange) {
  ASSERT_EQ(include(a, 0, b, 0, 100), 0);
  f.failWith = STS_ENET;
  EXPECT_EQ(opsynth_flush(&b, 40, &kOps, &f), STS_ENET);
  EXPECT_EQ(b.partner, &a);
  // The failed send must not move or shorten the range, or bytes never included would be
  // forgotten.
  EXPECT_EQ(b.length, 100u);
  EXPECT_EQ(b.source_offset, 0u);
}

TEST_F(SynthTest, BadArguments) {
  uint64_t got = 5;
  EXPECT_EQ(ostSynthInclude(&a, 0, &b, 0, 1, nullptr, &kOps, &f), STS_EINVAL);
  EXPECT_EQ(ostSynthInclude(&a, 0, &a, 0, 1, &got, &kOps, &f), STS_EINVAL);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ostSynthInclude(nullptr, 0, &b, 0, 1, &got, &kOps, &f), STS_EINVAL);
  EXPECT_EQ(opsynth_flush(&b, 0, &kOps, &f), 0);  // nothing pending
  EXPECT_TRUE(f.sent.empty());
}

// Include-in-image on image handles, as far as it goes without an
// appliance: refusals come before anything is recorded, and adjacent
// includes below 1 GiB only grow the pending request.
class IncludeImages : public server_test::PluginTest {
 protected:
  OstConnection conn{};
  OstServerHandle sh{};
  OstImageHandle src{}, tgt{};
  void SetUp() override {
    server_test::PluginTest::SetUp();
    sh.session = &session;
    sh.conn = &conn;
    for (OstImageHandle *h : {&src, &tgt}) {
      h->server = &sh;
      h->host_session = &session;
      // Zero would be a valid file descriptor, so -1 says there is none.
      h->nas_fd = -1;
      h->transport = OST_TRANSPORT_DM;
    }
    src.image_size = 1000;
    tgt.open_mode = OST_IMG_MODE_CREATED;
  }
  using Fn = int (*)(void *, uint64_t, void *, uint64_t, uint64_t, uint64_t *);
  int include(OstImageHandle *t, uint64_t to, OstImageHandle *s, uint64_t so, uint64_t len,
              uint64_t *got) {
    return entry<Fn>(PGN_SLOT_INCLUDE_IN_IMAGE)(t, to, s, so, len, got);
  }
};

TEST_F(IncludeImages, RefusalsRecordNothing) {
  uint64_t got = 5;
  EXPECT_EQ(include(nullptr, 0, &src, 0, 1, &got), STS_EINVAL);
  EXPECT_EQ(include(&tgt, 0, nullptr, 0, 1, &got), STS_EINVAL);
  EXPECT_EQ(include(&tgt, 0, &src, 0, 1, nullptr), STS_EINVAL);
  // With 1000 bytes the last offset is 999, so 1000 is the first one refused; below, 999 + 2 =
  // 1001 is one byte too far.
  EXPECT_EQ(include(&tgt, 0, &src, 1000, 1, &got), STS_EINVAL);
  EXPECT_TRUE(logged("reading an offset beyond file size"));
  EXPECT_EQ(include(&tgt, 0, &src, 999, 2, &got), STS_EINVAL) << "ends beyond the source";
  tgt.image_size = 1000;  // a source with data, so the target's mode is what refuses
  EXPECT_EQ(include(&src, 0, &tgt, 0, 1, &got), STS_EINVAL) << "read-only target";
  EXPECT_EQ(include(&tgt, 0, &tgt, 0, 1, &got), STS_EINVAL) << "itself";
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(tgt.opsynth.partner, nullptr);
  src.opsynth.failed = 1;
  EXPECT_EQ(include(&tgt, 0, &src, 0, 1, &got), STS_EABORT);
  EXPECT_EQ(tgt.opsynth.partner, nullptr);
  EXPECT_EQ(tgt.bytes_included, 0u);
}

TEST_F(IncludeImages, AdjacentIncludesGrowOnePendingRequest) {
  uint64_t got = 0;
  ASSERT_EQ(include(&tgt, 500, &src, 100, 50, &got), STS_OK);
  EXPECT_EQ(got, 50u);
  ASSERT_EQ(include(&tgt, 550, &src, 150, 50, &got), STS_OK);
  // Lies in front of the pending range: 50 to 200 in the source now goes to 450 in the target, 150
  // bytes in all.
  ASSERT_EQ(include(&tgt, 450, &src, 50, 50, &got), STS_OK);
  EXPECT_EQ(src.opsynth.partner, &tgt.opsynth);
  EXPECT_EQ(src.opsynth.source_offset, 50u);
  EXPECT_EQ(src.opsynth.target_offset, 450u);
  EXPECT_EQ(src.opsynth.length, 150u);
  EXPECT_EQ(tgt.bytes_included, 150u);
  EXPECT_EQ(tgt.synth_extents, 1u) << "one run of includes";
  EXPECT_TRUE(sh.flags & OST_SH_FLAG_OPSYNTH);
  // Drops the pending range without a send, as there is no appliance here; called on the target,
  // it clears the source's link as well.
  ostSynthUnlink(&tgt.opsynth);
  EXPECT_EQ(src.opsynth.partner, nullptr);
  EXPECT_EQ(src.opsynth.length, 0u);
}

}  // namespace
