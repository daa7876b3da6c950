// Mock blocklets: layout and fill, parsing and matching, the extent seen by
// the playback partitioner, packing and expanding playback streams, and
// refusal of malformed or truncated input at every length.
#include "lib_quillon_c/sig/rs_mocklet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Builds mock blocklets, reads them back, and converts records to playback streams and back again.
// A mock blocklet has 14 fixed bytes (magic, length, compressed length, flag, name length), then
// the name, then a repeating fill. A record is a four-byte length followed by the blocklet.
// Packing puts a 12-byte stream header before the record and can shorten a mock blocklet, whose
// fill expanding restores. The helpers make these forms, and the tests change single bytes in them
// to provoke refusals.
std::vector<unsigned char> make(uint32_t length, uint32_t compressed, const std::string &name) {
  std::vector<unsigned char> m(length);
  rs_mocklet_make(length, compressed, static_cast<uint32_t>(name.size()), name.data(), m.data());
  return m;
}

// The top byte is widened to unsigned first, since shifting a value of 0x80 or more by 24 would
// not fit in a signed int.
uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Puts the length in front, low byte first, so 1000 bytes become a record of 1004. The copy is
// skipped for an empty blocklet, whose data pointer may be null.
std::vector<unsigned char> record(const std::vector<unsigned char> &blocklet) {
  const uint32_t n = static_cast<uint32_t>(blocklet.size());
  std::vector<unsigned char> r(4 + blocklet.size());
  for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned char>(n >> (8 * i));
  if (n) std::memcpy(r.data() + 4, blocklet.data(), n);
  return r;
}

// Packs when pack is true and expands otherwise. The 0xCC fill keeps bytes the converter did not
// write from passing as zeros. The output is cut to the written length on success alone; after a
// failure it keeps its full capacity and holds no result.
bool convert(const std::vector<unsigned char> &in, bool pack, std::vector<unsigned char> *out,
             uint64_t capacity = 1 << 16) {
  out->assign(capacity, 0xCC);
  uint64_t n = 0;
  if (!rs_mocklet_playback_convert(in.data(), in.size(), out->data(), capacity, pack, &n))
    return false;
  out->resize(n);
  return true;
}

TEST(Mocklet, LayoutAndFill) {
  // A compressed length of 0xFFFFFFFF means none, and is stored as zero with the flag clear.
  const auto m = make(40, 0xFFFFFFFFu, "0123456789abcdef");
  const unsigned char magic[4] = {0x44, 0xD4, 0x47, 0xE5};
  EXPECT_EQ(std::memcmp(m.data(), magic, 4), 0);
  EXPECT_EQ(le32(&m[4]), 40u);
  EXPECT_EQ(le32(&m[8]), 0u);  // no compressed length
  EXPECT_EQ(m[12], 0);
  EXPECT_EQ(m[13], 16);
  // The header ends at 14 + 16 = 30, which leaves 10 bytes: the eight-letter pattern once, then
  // its first two letters.
  EXPECT_EQ(std::string(m.begin() + 30, m.end()), "ZIZUVEDOZI");
  EXPECT_EQ(make(30, 0xFFFFFFFFu, "0123456789abcdef").size(), 30u);  // no fill at all
  const auto c = make(100, 50, "n");
  EXPECT_EQ(le32(&c[8]), 50u);
  EXPECT_EQ(c[12], RS_MOCKLET_COMPRESSED);
  // With a one-byte name the fill starts at 15, and the pattern starts afresh there.
  EXPECT_EQ(std::string(c.begin() + 15, c.begin() + 23), "ZIZUVEDO");
  EXPECT_EQ(rs_mocklet_header_size(16), 30u);
}

TEST(Mocklet, ImpossibleSizesAssert) {
  core_capture capture;
  std::vector<unsigned char> out(64);
  // A four-byte name makes a header of 18 bytes, more than the 10 asked for.
  rs_mocklet_make(10, 0xFFFFFFFFu, 4, "name", out.data());
  EXPECT_TRUE(capture.asserted("Playback blocklet is too small."));
  capture.clear();
  // Here the blocklet of 40 is long enough, but the compressed length of 10 cannot hold the
  // 18-byte header.
  rs_mocklet_make(40, 10, 4, "name", out.data());
  EXPECT_TRUE(capture.asserted("Compressed playback blocklet is too small."));
}

TEST(Mocklet, ParseMatchAndMagic) {
  const auto m = make(64, 0xFFFFFFFFu, "0123456789abcdef");
  rs_mocklet_header_t h;
  ASSERT_TRUE(rs_mocklet_parse(&h, m.data(), m.size()));
  EXPECT_EQ(h.length, 64u);
  EXPECT_EQ(h.name_length, 16);
  EXPECT_EQ(rs_mocklet_header_length(&h), 30u);
  EXPECT_EQ(std::memcmp(h.name, "0123456789abcdef", 16), 0);
  EXPECT_TRUE(rs_mocklet_parse(&h, m.data(), 30));  // the fill is not looked at
  EXPECT_FALSE(rs_mocklet_parse(&h, m.data(), 29));  // the name is cut
  // One byte short of the fixed part, so the name length itself is missing.
  EXPECT_FALSE(rs_mocklet_parse(&h, m.data(), 13));
  EXPECT_TRUE(rs_mocklet_is_mock(m.data(), m.size()));

  auto bad = m;
  // A header with 33 name bytes would take 47 of the 64 present, so the refusal comes from the
  // name length and not from a lack of data.
  bad[13] = 33;
  EXPECT_FALSE(rs_mocklet_parse(&h, bad.data(), bad.size()));
  bad = m;
  bad[2] ^= 1;
  EXPECT_FALSE(rs_mocklet_is_mock(bad.data(), bad.size()));

  unsigned char name[16];
  EXPECT_TRUE(rs_mocklet_match(m.data(), m.size(), name, 16));
  EXPECT_EQ(std::memcmp(name, "0123456789abcdef", 16), 0);
  // Matching wants the given length to equal the recorded one, unlike parsing, which is content
  // with the header.
  EXPECT_FALSE(rs_mocklet_match(m.data(), m.size() - 1, name, 16));  // not one whole blocklet
  const auto fifteen = make(64, 0xFFFFFFFFu, "0123456789abcde");
  EXPECT_FALSE(rs_mocklet_match(fifteen.data(), fifteen.size(), name, 16));

  const unsigned char two[2] = {0x44, 0xD4};
  // Just the bytes present are compared, so a matching beginning counts, and so does no data at
  // all.
  EXPECT_TRUE(rs_mocklet_has_magic(two, 2));
  EXPECT_TRUE(rs_mocklet_has_magic(two, 0));
  EXPECT_FALSE(rs_mocklet_has_magic("\x44\xD5", 2));

  bool magic = false;
  // Five bytes show the magic but not the whole length field, so the extent is everything given.
  EXPECT_EQ(rs_mocklet_extent(m.data(), 5, &magic), 5u);
  EXPECT_TRUE(magic);
  // The vector holds 64 bytes though 1000 are stated, so the call must not read past the header.
  EXPECT_EQ(rs_mocklet_extent(m.data(), 1000, &magic), 64u);
  EXPECT_EQ(rs_mocklet_extent(m.data(), 40, &magic), 40u);
  EXPECT_EQ(rs_mocklet_extent("plain data, no magic", 20, &magic), 20u);
  EXPECT_FALSE(magic);

  // The mock test with the recorded length, capped at what is given.
  uint64_t recorded = 0;
  EXPECT_TRUE(rs_mocklet_is_mock(m.data(), 1000, &recorded));
  EXPECT_EQ(recorded, 64u);
  EXPECT_TRUE(rs_mocklet_is_mock(m.data(), 40, &recorded));
  EXPECT_EQ(recorded, 40u);
  EXPECT_FALSE(rs_mocklet_is_mock(m.data(), 6, &recorded));  // too short for a header
  // When the test fails, the length reported is the length given.
  EXPECT_EQ(recorded, 6u);
  EXPECT_FALSE(rs_mocklet_is_mock("plain data, no magic", 20, &recorded));
}

TEST(Mocklet, WriteHeaderNeedsItsSpace) {
  rs_mocklet_header_t h = {100, 0, 0, 5, {'a', 'b', 'c', 'd', 'e'}};
  unsigned char out[19];
  // The header needs 14 + 5 = 19 bytes. The blocklet length of 100 it records plays no part in the
  // space check.
  EXPECT_FALSE(rs_mocklet_write_header(&h, out, 18));
  EXPECT_TRUE(rs_mocklet_write_header(&h, out, 19));
  EXPECT_EQ(le32(out + 4), 100u);
  EXPECT_EQ(out[13], 5);
}

TEST(Mocklet, PackAndExpandRoundTrips) {
  std::mt19937_64 rng(2);
  std::vector<unsigned char> plain(300);
  for (auto &b : plain) b = static_cast<unsigned char>(rng());
  const struct {
    std::vector<unsigned char> blocklet;
    uint64_t packed;  // stream bytes
  } cases[] = {
      {make(1000, 200, "0123456789abcdef"), 12 + 4 + 200},
      {make(1000, 0xFFFFFFFFu, "0123456789abcdef"), 12 + 4 + 1000},
      {plain, 12 + 4 + 300},
  };
  for (const auto &c : cases) {
    const auto in = record(c.blocklet);
    std::vector<unsigned char> packed, expanded;
    ASSERT_TRUE(convert(in, true, &packed));
    EXPECT_EQ(packed.size(), c.packed);
    // The stream header holds its own total length at 4 and the expanded length at 8, which counts
    // the record's length word too: 1004 for 1000 bytes.
    EXPECT_EQ(le32(&packed[4]), c.packed);
    EXPECT_EQ(le32(&packed[8]), in.size());
    ASSERT_TRUE(convert(packed, false, &expanded));
    EXPECT_EQ(expanded, in);
  }
  std::vector<unsigned char> packed, expanded;
  ASSERT_TRUE(convert({}, true, &packed));
  // No record at all still gives a stream header.
  EXPECT_EQ(packed.size(), 12u);
  EXPECT_EQ(le32(&packed[4]), 12u);
  EXPECT_EQ(le32(&packed[8]), 0u);
  ASSERT_TRUE(convert(packed, false, &expanded));
  EXPECT_TRUE(expanded.empty());
  uint64_t n = 0;
  // An empty input may be null, and an output of exactly 12 bytes is enough.
  EXPECT_TRUE(rs_mocklet_convert(nullptr, 0, packed.data(), 12, true, &n));
}

TEST(Mocklet, MalformedInputIsRefused) {
  const auto m = make(1000, 200, "0123456789abcdef");
  std::vector<unsigned char> out;
  // The mock header names another length than its record.
  auto in = record(m);
  // Skips the record's length word and changes the low byte of the mock's length: 1000 is 0x3E8,
  // so 0xE7 makes it 999.
  in[4 + 4] = 0xE7;
  EXPECT_FALSE(convert(in, true, &out));
  // Bytes after the one record.
  in = record(m);
  in.push_back(0);
  EXPECT_FALSE(convert(in, true, &out));
  // A record length past the input, and a cut length word.
  in = record(m);
  // The record still states 1000 bytes while 999 are left.
  in.pop_back();
  EXPECT_FALSE(convert(in, true, &out));
  EXPECT_FALSE(convert({1, 0, 0}, true, &out));
  // Output too small at every size.
  in = record(m);
  // The packed form needs 216 bytes, so each capacity from 0 to 215 must fail.
  for (uint64_t cap = 0; cap < 12 + 4 + 200; ++cap) EXPECT_FALSE(convert(in, true, &out, cap)) << cap;

  std::vector<unsigned char> packed;
  ASSERT_TRUE(convert(record(m), true, &packed));
  auto bad = packed;
  bad[4] ^= 1;  // total length disagrees with the input
  EXPECT_FALSE(convert(bad, false, &out));
  bad = packed;
  bad[0] ^= 1;
  EXPECT_FALSE(convert(bad, false, &out));
  EXPECT_FALSE(convert(packed, false, &out, 1003));  // expanded length 1004 does not fit
  EXPECT_FALSE(convert(std::vector<unsigned char>(packed.begin(), packed.begin() + 11), false, &out));
  // Every truncation of a stream, its total-length field made to agree.
  for (size_t cut = 13; cut < packed.size(); ++cut) {
    auto t = std::vector<unsigned char>(packed.begin(), packed.begin() + cut);
    // Without this the total-length check would refuse each cut stream, and the checks inside the
    // record would go untested.
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<unsigned char>(cut >> (8 * i));
    EXPECT_FALSE(convert(t, false, &out)) << cut;
  }
  // A stream whose mock header claims a length too short for its header.
  bad = packed;
  // The mock starts at 12 + 4 = 16, and its length field is 4 bytes further. A length of 10 is
  // less than its header of 30.
  bad[16 + 4] = 10;
  bad[16 + 5] = bad[16 + 6] = bad[16 + 7] = 0;
  EXPECT_FALSE(convert(bad, false, &out));
  // A header claiming a huge length expands only within the capacity.
  bad = packed;
  // Setting the top byte makes the length about 2.1 billion, far above the 65536 bytes of output.
  bad[16 + 7] = 0x7F;
  EXPECT_FALSE(convert(bad, false, &out));
}

TEST(Mocklet, RandomBytesNeverCrashTheDecoders) {
  std::mt19937_64 rng(12);
  std::vector<unsigned char> out(4096);
  for (int round = 0; round < 3000; ++round) {
    std::vector<unsigned char> in(rng() % 80);
    for (auto &b : in) b = static_cast<unsigned char>(rng());
    // About half of the inputs long enough get the stream magic, and from 8 bytes on a true total
    // length, so that they pass the first checks and reach the deeper ones.
    if (in.size() >= 4 && rng() % 2) {
      const unsigned char magic[4] = {0xDB, 0x18, 0x71, 0x8F};
      std::memcpy(in.data(), magic, 4);
      for (int i = 0; i < 4 && in.size() >= 8; ++i) in[4 + i] = static_cast<unsigned char>(in.size() >> (8 * i));
    }
    uint64_t n = 0;
    // The results are ignored, since random input may be accepted or refused. The capacity stays
    // below the 4096 bytes that exist.
    rs_mocklet_playback_convert(in.data(), in.size(), out.data(), rng() % 4096, rng() % 2, &n);
    rs_mocklet_header_t h;
    rs_mocklet_parse(&h, in.data(), in.size());
  }
}

}  // namespace
