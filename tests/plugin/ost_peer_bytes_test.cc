// The ost codec fuzz target's body (fuzz/ost_codec_fuzz_util.h) on seeded
// random input shaped like an appliance's: XDR words that are mostly small,
// so that string lengths, counts and union arms are often ones a decoder
// takes, now and then damaged by a flipped byte or a cut.  Each body of the
// table must decode some of the time, so that its round trip is reached;
// the rest is refused without a crash, an overread or a leak (this runs
// under ASan).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "fuzz/ost_codec_fuzz_util.h"

namespace {

struct PeerBytes {
  explicit PeerBytes(uint64_t seed) : rng(seed) {}

  std::mt19937_64 rng;

  static void word(std::vector<uint8_t>* out, uint32_t w) {
    const uint8_t be[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                           static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
    out->insert(out->end(), be, be + 4);
  }

  // Numbers below 6 most of the time; else a string (length, letters and
  // padding) whose length is small or either side of a bound, a bare edge
  // or any value.  Strings of letters, unlike the NULs of small
  // numbers, keep their length when encoded again.
  std::vector<uint8_t> words(size_t n) {
    static const uint32_t edges[] = {64, 65, 1024, 1025, 2048, 2049, 4096, 4097, 65536, 65537, 0xffffffffu};
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; i++) {
      const unsigned r = rng() % 10;
      if (r < 7) {
        word(&out, static_cast<uint32_t>(rng() % 6));
      } else if (r < 9) {
        // Long strings are rare: they make the input long.
        const unsigned kind = rng() % 8;
        const uint32_t len = kind < 5   ? static_cast<uint32_t>(rng() % 9)
                             : kind < 7 ? static_cast<uint32_t>(rng() % 70)
                                        : edges[rng() % 8];
        word(&out, len);
        for (uint32_t c = 0; c < (len + 3) / 4 * 4; c++)
          out.push_back(c < len ? static_cast<uint8_t>('a' + rng() % 26) : 0);
      } else {
        word(&out, rng() % 2 ? edges[rng() % 11] : static_cast<uint32_t>(rng()));
      }
    }
    return out;
  }

  // A body the codec takes: random words cut to what a decode of them read.
  // A few are kept for each codec, since some bodies take many draws.
  const std::vector<uint8_t>& body(xdrproc_t codec, size_t size) {
    static const std::vector<uint8_t> none;
    if (codec == nullptr)
      return none;
    std::vector<std::vector<uint8_t>>& kept = bodies[codec];
    while (kept.size() < 8) {
      std::vector<uint8_t> w = words(150);
      u_int used = 0;
      void* rec = ost_fuzz_decode(codec, size, w.data(), w.size(), &used);
      if (rec != nullptr) {
        ostFreeBody(codec, rec);
        w.resize(used);
        kept.push_back(w);
      }
    }
    return kept[rng() % kept.size()];
  }

  std::map<xdrproc_t, std::vector<std::vector<uint8_t>>> bodies;

  // Half the time a byte after the pick is flipped or the input is cut.
  bool damage(std::vector<uint8_t>* in) {
    if (in->size() < 2 || rng() % 2 == 0)
      return false;
    if (rng() % 2 == 0)
      (*in)[1 + rng() % (in->size() - 1)] ^= static_cast<uint8_t>(1 + rng() % 255);
    else
      in->resize(1 + rng() % (in->size() - 1));
    return true;
  }
};

// Some bodies (many strings, union arms) decode from one draw in a
// thousand; each gets the draws it needs for a few decodes.
TEST(OstPeerBytes, EveryBodyEncodesAgainOrIsRefused) {
  PeerBytes p(20270301);
  const size_t rows = ost_fuzz_rows();
  ASSERT_EQ(rows, 53u);
  for (size_t pick = 0; pick < 2 * rows; pick++) {
    const OstMsgHandler& row = ostdMsgHandlerTable[pick / 2];
    const bool has_body = (pick % 2 == 0 ? row.req_xdr : row.rep_xdr) != nullptr;
    int decoded = 0, trial = 0;
    for (; trial < 600 || (has_body && decoded < 10 && trial < 50000); trial++) {
      std::vector<uint8_t> in{static_cast<uint8_t>(pick)};
      std::vector<uint8_t> w = p.words(1 + p.rng() % 150);
      in.insert(in.end(), w.begin(), w.end());
      p.damage(&in);
      decoded += ost_codec_fuzz_one(in.data(), in.size());
    }
    EXPECT_EQ(decoded >= 10, has_body) << ostMessageName(row.msg_id) << (pick % 2 ? " reply" : " request")
                                       << " after " << trial << " draws";
  }
}

// Whole messages back to back, as one record carries them.  Undamaged, the
// run is read up to its first message the connection must refuse: an
// unknown id, or a request that needs a session outside one.
TEST(OstPeerBytes, MessageRunsAreReadUpToTheFirstRefusal) {
  PeerBytes p(31);
  const size_t rows = ost_fuzz_rows();
  for (bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "in a session" : "outside a session");
    int longest = 0;
    for (int trial = 0; trial < 1500; trial++) {
      std::vector<uint8_t> in{
          static_cast<uint8_t>(2 * rows + (in_session ? OST_FUZZ_SESSION_MESSAGES : OST_FUZZ_MESSAGES))};
      int expect = -1;
      const int messages = 1 + static_cast<int>(p.rng() % 4);
      for (int m = 0; m < messages; m++) {
        const OstMsgHandler& row = ostdMsgHandlerTable[p.rng() % rows];
        const bool known = p.rng() % 10 != 0;
        const uint32_t kind = p.rng() % 2 ? OST_KIND_REPLY : OST_KIND_REQUEST;
        const uint32_t status = p.rng() % 5 == 0 ? 1 + p.rng() % 900 : 0;
        const uint32_t head[] = {static_cast<uint32_t>(p.rng()), static_cast<uint32_t>(p.rng()),  // sequence number
                                 static_cast<uint32_t>(p.rng()), static_cast<uint32_t>(p.rng()),  // time
                                 kind, known ? row.msg_id : static_cast<uint32_t>(OST_MESSAGE_END),
                                 static_cast<uint32_t>(p.rng()), static_cast<uint32_t>(p.rng()),  // in reply to
                                 status};
        for (uint32_t w : head)
          PeerBytes::word(&in, w);
        if (status == 0) {
          const std::vector<uint8_t>& b = kind == OST_KIND_REPLY ? p.body(row.rep_xdr, row.rep_size)
                                                                 : p.body(row.req_xdr, row.req_size);
          in.insert(in.end(), b.begin(), b.end());
        }
        const bool refused = !known || (kind == OST_KIND_REQUEST && status == 0 && row.needs_session && !in_session);
        if (refused && expect < 0)
          expect = m;
      }
      if (expect < 0)
        expect = messages;
      const bool damaged = p.damage(&in);
      const int held = ost_codec_fuzz_one(in.data(), in.size());
      if (!damaged) {
        ASSERT_EQ(held, expect) << "trial " << trial;
      }
      longest = std::max(longest, held);
    }
    EXPECT_EQ(longest, 4);
  }
}

TEST(OstPeerBytes, DataMoverAndMessageInterfaceRecords) {
  PeerBytes p(5);
  const struct {
    int pick;
    size_t size;
  } records[] = {{OST_FUZZ_DM_HDR, DM_HDR_SIZE},   {OST_FUZZ_DM_CONFIG, DM_CONFIG_REQ_SIZE},
                 {OST_FUZZ_DM_OPEN, DM_OPEN_REQ_SIZE}, {OST_FUZZ_MI_HDR, OST_MI_HDR_SIZE},
                 {OST_FUZZ_MI_REQ, OST_MI_REQ_SIZE}};
  for (const auto& r : records) {
    int decoded = 0;
    const int trials = 2000;
    for (int trial = 0; trial < trials; trial++) {
      std::vector<uint8_t> in(1 + p.rng() % (r.size + 9));
      for (uint8_t& b : in)
        b = static_cast<uint8_t>(p.rng());
      in[0] = static_cast<uint8_t>(2 * ost_fuzz_rows() + r.pick);
      decoded += ost_codec_fuzz_one(in.data(), in.size());
    }
    EXPECT_GT(decoded, 0) << r.pick;
    EXPECT_LT(decoded, trials) << r.pick;
  }
}

// Inputs the fuzz target stopped on.  The plug-in keeps UBSan's checks in
// a clang sanitizer build, so there a report fails the case again.
TEST(OstPeerBytes, InputsTheFuzzerFound) {
  const size_t wait = static_cast<size_t>(ostFindHandler(ostdMsgHandlerTable, OST_ASYNC_WAIT_V11) - ostdMsgHandlerTable);
  auto input = [](size_t pick, std::vector<uint32_t> words) {
    std::vector<uint8_t> in{static_cast<uint8_t>(pick)};
    for (uint32_t w : words)
      PeerBytes::word(&in, w);
    return in;
  };
  const std::vector<uint32_t> zeros(60, 0);
  const struct {
    const char* what;
    std::vector<uint8_t> input;
    int decoded;
  } cases[] = {
      // The body codec was called through xdrproc_t, a function type not
      // its own, which UBSan's function check reports; ostRunCodec leaves
      // that call to the XDR library.
      {"zero words as an async wait request", input(2 * wait, zeros), 1},
      {"a no-op request and its zero value on a connection",
       input(2 * ost_fuzz_rows() + OST_FUZZ_MESSAGES, {0, 1, 0, 0, OST_KIND_REQUEST, OST_NO_OP, 0, 0, 0, 0}), 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ost_codec_fuzz_one(c.input.data(), c.input.size()), c.decoded) << c.what;
}

}  // namespace
