// Playback_Flex5: cuts at a mock blocklet that starts the data (never past
// min(max, length), whatever length it records), at a marker from the
// minimum on, and otherwise where Flex5 cuts; its other operations are
// Flex5's on the same context.
#include "lib_quillon_c/sig/pf_playback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/rs_mocklet.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "partition_test_util.h"

namespace {

// Compares Playback_Flex5 with a plain Flex5 parser given the same lengths, so that a difference
// in cuts comes from the mock blocklet and marker rules. Random data is altered by planting
// headers or bare markers, then both parsers are asked for a cut where Flex5's is the expected
// one. A longer stream full of planted headers is cut from end to end to check the length limits.
const lengths_t kDefaults = {512, 2048, 8192};


// A mock blocklet header stating `recorded` bytes, written at `at`.
void put_mock(std::vector<uint8_t> *data, size_t at, uint32_t recorded) {
  rs_mocklet_header_t h{};
  h.length = recorded;
  h.name_length = 4;
  std::memcpy(h.name, "mock", 4);
  ASSERT_TRUE(rs_mocklet_write_header(&h, data->data() + at, data->size() - at));
}

TEST(PlaybackFlex5, CutRules) {
  blocklet_parser_t *playback = make_parser("Playback_Flex5-01", kDefaults);
  blocklet_parser_t *flex5 = make_parser("Flex5-01", kDefaults);
  const std::vector<uint8_t> plain = random_data(7, 20000);
  const uint64_t flex_cut = blocklet_parser_parse(flex5, plain.data(), plain.size());

  struct c {
    const char *what;
    int64_t mock_at;     // -1: none
    uint32_t recorded;
    int64_t marker_at;   // a bare marker (no valid header), -1: none
    uint64_t length;
    // Zero can stand for Flex5's cut because a cut of non-empty data is at least one byte.
    uint64_t want;       // 0: Flex5's cut
  };
  // The limits are 512 and 8192. A mock of 100 bytes is ignored in 20000 bytes of data, yet one of
  // 300 counts when it covers all 300. A marker at 5998 has two of its four bytes inside the 6000
  // given, so it does not count.
  const c cases[] = {
      {"plain data", -1, 0, -1, 20000, 0},
      {"mock at the start", 0, 3000, -1, 20000, 3000},
      {"mock of exactly min", 0, 512, -1, 20000, 512},
      {"mock shorter than min", 0, 100, -1, 20000, 0},
      {"mock longer than max", 0, 50000, -1, 20000, 8192},
      {"mock longer than the data", 0, 9000, -1, 6000, 6000},
      {"mock covering short data", 0, 300, -1, 300, 300},
      {"marker at min", -1, 0, 512, 20000, 512},
      {"marker past min", -1, 0, 1500, 20000, 1500},
      {"marker before min", -1, 0, 100, 20000, 0},
      {"marker beyond max", -1, 0, 9000, 20000, 0},
      {"marker cut by the data end", -1, 0, 5998, 6000, 0},
  };
  for (const c &t : cases) {
    SCOPED_TRACE(t.what);
    // Each case starts from a fresh copy, or a mock or marker planted earlier would still be
    // found.
    std::vector<uint8_t> data = plain;
    if (t.mock_at >= 0) put_mock(&data, static_cast<size_t>(t.mock_at), t.recorded);
    if (t.marker_at >= 0) {
      const uint8_t marker[4] = {0x44, 0xD4, 0x47, 0xE5};
      std::memcpy(data.data() + t.marker_at, marker, 4);
    }
    uint64_t want = t.want;
    // Flex5 must see the altered data, because the planted bytes can move its own cut.
    if (want == 0) want = blocklet_parser_parse(flex5, data.data(), t.length);
    EXPECT_EQ(blocklet_parser_parse(playback, data.data(), t.length), want);
  }
  // The same parser has by now handled mocks and markers, and must still cut plain data as Flex5
  // does.
  EXPECT_EQ(blocklet_parser_parse(playback, plain.data(), plain.size()), flex_cut);
  blocklet_parser_free(flex5);
  blocklet_parser_free(playback);
}

TEST(PlaybackFlex5, StreamContentNeverBreaksTheContract) {
  // Mock headers with random recorded lengths everywhere in the stream.
  std::mt19937_64 rng(11);
  std::vector<uint8_t> data = random_data(12, 300000);
  for (int i = 0; i < 400; ++i) {
    // The start leaves at least 65 bytes, more than the 18 a header needs. Recorded lengths from 0
    // to 69999 fall below the minimum, within the limits and above the maximum.
    put_mock(&data, rng() % (data.size() - 64), static_cast<uint32_t>(rng() % 70000));
  }
  blocklet_parser_t *p = make_parser("Playback_Flex5-01", kDefaults);
  core_capture capture;
  uint64_t at = 0;
  while (at < data.size()) {
    const uint64_t left = data.size() - at;
    const uint64_t c = blocklet_parser_parse(p, data.data() + at, left);
    // This has to stop the test: a cut of zero would leave the position unchanged and the loop
    // would not end.
    ASSERT_GE(c, std::min<uint64_t>(1, left));
    ASSERT_LE(c, std::min<uint64_t>(8192, left)) << "at " << at;
    at += c;
  }
  EXPECT_TRUE(capture.asserts().empty());
  blocklet_parser_free(p);
}

TEST(PlaybackFlex5, OtherOperationsAreFlex5s) {
  blocklet_parser_t *p = make_parser("Playback_Flex5-01", {1024, 4096, 16384});
  EXPECT_EQ(blocklet_parser_min(p), 1024u);
  EXPECT_EQ(blocklet_parser_mean(p), 4096u);
  EXPECT_EQ(blocklet_parser_max(p), 16384u);
  EXPECT_STREQ(blocklet_parser_name(p), "Playback_Flex5");
  // The context size is asked for before a context exists, so this operation has to work with a
  // null one.
  EXPECT_EQ(pf_playback(BLOCKLET_PARSER_OP_CONTEXT_SIZE, nullptr, nullptr, 0), 128u);
  core_capture capture;
  pf_playback(77, p->context, nullptr, 0);
  EXPECT_TRUE(capture.asserted("Unknown operation argument."));
  // The report carries the playback partitioner's own name, although its other operations are
  // Flex5's.
  EXPECT_TRUE(capture.asserted("lib_quillon_c/pf_playback"));
  blocklet_parser_free(p);
}

}  // namespace
