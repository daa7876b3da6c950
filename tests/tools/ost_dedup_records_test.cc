// The appliance's records of deduplicated images read back from any bytes:
// extents and held tags from well-formed lines, every malformed line
// skipped (signs, overflowing numbers, wrapping ranges, bad tags), drops
// never below zero, a torn last line no record; random bytes never crash
// the readers (ASan+UBSan).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tools/appliance/ost_dedup_handlers.h"
#include "tools/appliance/ost_record_files.h"

namespace {

const std::string kTag = "00112233445566778899aabbccddeeff";

TEST(DedupRecords, ExtentLinesAreCheckedOneByOne) {
  const struct {
    std::string line;
    bool kept;
  } cases[] = {
      {"0 1048576 0 " + kTag, true},
      {"18446744073709551 5 7 " + kTag, true},
      {"10 0 0 " + kTag, false},                         // empty extent
      {"-1 5 0 " + kTag, false},                         // sign
      {"99999999999999999999 5 0 " + kTag, false},       // beyond 64 bits
      {"9223372036854775807 9223372036854775807 0 " + kTag, true},
      {"0 5 0 " + kTag.substr(1), false},                // odd tag length
      {"0 5 0 zz" + kTag.substr(2), false},              // not hexadecimal
      {"0 5 0", false},
      {"", false},
  };
  for (const auto &c : cases) {
    auto got = ost_dedup_parse_extents(c.line + "\n");
    EXPECT_EQ(c.kept ? 1u : 0u, got.size()) << c.line;
  }
  auto two = ost_dedup_parse_extents("0 10 3 " + kTag + "\ngarbage\n10 20 0 " + kTag + "\n");
  ASSERT_EQ(2u, two.size());
  EXPECT_EQ(3u, two[0].tag_offset);
  EXPECT_EQ(10u, two[1].offset);
  EXPECT_EQ(20u, two[1].length);
}

TEST(DedupRecords, HeldTagsCountHoldsLessDrops) {
  std::string t2 = "aa" + kTag.substr(2);
  auto held = ost_dedup_parse_tags("+ " + kTag + "\n+ " + kTag + "\n- " + kTag + "\n- " + t2 +
                                   "\n+ " + t2 + "\n* " + kTag + "\n+ nothex\n");
  EXPECT_EQ(1, held[kTag]);
  EXPECT_EQ(1, held[t2]);  // a drop before any hold counts for nothing
  EXPECT_EQ(0u, held.count("nothex"));
}

// A power cut can tear the last line short of its newline, and a prefix
// of a tag or number still parses: such a line is no record, and the next
// append ends it first so that its own line stays whole.
TEST(DedupRecords, ATornLastLineIsNoRecordAndTheNextAppendStaysWhole) {
  const std::string whole = "0 10 3 " + kTag + "\n";
  EXPECT_EQ(1u, ost_dedup_parse_extents(whole + "10 20 0 " + kTag.substr(0, 8)).size());
  EXPECT_EQ(0u, ost_dedup_parse_tags("+ " + kTag.substr(0, 10)).size());
  char dir[] = "/tmp/orvik-records-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/x.ext";
  ASSERT_TRUE(ost_record_append(path, whole, true, nullptr));
  {
    std::ofstream torn(path, std::ios::app | std::ios::binary);
    torn << "10 20 0 " << kTag.substr(0, 8);
  }
  ASSERT_TRUE(ost_record_append(path, "30 5 0 " + kTag + "\n", true, nullptr));
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto got = ost_dedup_parse_extents(all);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(30u, got[1].offset);
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(DedupRecords, RandomBytesNeverBreakTheReaders) {
  std::mt19937 rng(38);
  const std::string alphabet = "0123456789abcdefABCDEF+- \n\t\xff";
  for (int round = 0; round < 2000; round++) {
    std::string text(rng() % 400, '\0');
    for (char &c : text)
      c = rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    for (const auto &e : ost_dedup_parse_extents(text)) {
      EXPECT_GT(e.length, 0u);
      EXPECT_GE(e.offset + e.length, e.offset);
    }
    for (const auto &h : ost_dedup_parse_tags(text)) EXPECT_GE(h.second, 0);
  }
}

}  // namespace
