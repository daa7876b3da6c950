// The appliance's records of deduplicated images read back from any bytes:
// extents and held tags from well-formed lines that carry their checksum,
// every malformed or damaged line skipped and counted (signs, overflowing
// numbers, wrapping ranges, bad tags, a changed byte), drops never below
// zero, a torn last line no record; a whole record's header holds its
// length and CRC-32 as Python's zlib computes it; random bytes never crash
// the readers (ASan+UBSan).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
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
    auto got = ost_dedup_parse_extents(ost_record_line(c.line));
    EXPECT_EQ(c.kept ? 1u : 0u, got.size()) << c.line;
    EXPECT_EQ(0u, ost_dedup_parse_extents(c.line + "\n").size()) << "without its checksum: " << c.line;
  }
  auto two = ost_dedup_parse_extents(ost_record_line("0 10 3 " + kTag) + "garbage\n" +
                                     ost_record_line("10 20 0 " + kTag));
  ASSERT_EQ(2u, two.size());
  EXPECT_EQ(3u, two[0].tag_offset);
  EXPECT_EQ(10u, two[1].offset);
  EXPECT_EQ(20u, two[1].length);
}

TEST(DedupRecords, HeldTagsCountHoldsLessDrops) {
  std::string t2 = "aa" + kTag.substr(2);
  std::string text;
  for (const std::string &l : {"+ " + kTag, "+ " + kTag, "- " + kTag, "- " + t2, "+ " + t2,
                               "* " + kTag, std::string("+ nothex")})
    text += ost_record_line(l);
  auto held = ost_dedup_parse_tags(text);
  EXPECT_EQ(1, held[kTag]);
  EXPECT_EQ(1, held[t2]);  // a drop before any hold counts for nothing
  EXPECT_EQ(0u, held.count("nothex"));
}

// A power cut can tear the last line short of its newline, and a prefix
// of a tag or number still parses: such a line is no record, and the next
// append ends it first so that its own line stays whole.
TEST(DedupRecords, ATornLastLineIsNoRecordAndTheNextAppendStaysWhole) {
  const std::string whole = ost_record_line("0 10 3 " + kTag);
  const std::string next = ost_record_line("10 20 0 " + kTag);
  for (size_t cut = 0; cut < next.size(); cut++) {
    size_t bad = 9;
    EXPECT_EQ(1u, ost_record_checked_lines(whole + next.substr(0, cut), &bad).size()) << cut;
    EXPECT_EQ(0u, bad) << "a torn last line is no damage";
  }
  EXPECT_EQ(0u, ost_dedup_parse_tags(ost_record_line("+ " + kTag).substr(0, 10)).size());
  char dir[] = "/tmp/orvik-records-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/x.ext";
  ASSERT_TRUE(ost_record_append(path, whole, true, nullptr));
  {
    std::ofstream torn(path, std::ios::app | std::ios::binary);
    torn << next.substr(0, next.size() - 4);
  }
  ASSERT_TRUE(ost_record_append(path, ost_record_line("30 5 0 " + kTag), true, nullptr));
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t bad = 9;
  EXPECT_EQ(2u, ost_record_checked_lines(all, &bad).size());
  EXPECT_EQ(0u, bad);
  auto got = ost_dedup_parse_extents(all);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(30u, got[1].offset);
  std::remove(path.c_str());
  rmdir(dir);
}

// Any one byte changed in a line makes it fail its check (a newline
// changed splits it in two that both fail); the others stay.
TEST(DedupRecords, AChangedByteFailsItsLineOnly) {
  const std::string a = ost_record_line("0 10 3 " + kTag), b = ost_record_line("10 20 0 " + kTag);
  for (size_t at = 0; at + 1 < b.size(); at++) {  // its newline changed joins two lines
    for (char to : {'0', 'f', ' ', '\n', '#', '\0'}) {
      std::string text = a + b + a;
      if (text[a.size() + at] == to) continue;
      text[a.size() + at] = to;
      size_t bad = 0;
      const auto lines = ost_record_checked_lines(text, &bad);
      EXPECT_EQ(2u, lines.size()) << at << " " << int(to);
      EXPECT_GE(bad, 1u) << at << " " << int(to);
    }
  }
}

std::string python_crc(const std::string &text) {
  const std::string cmd = "python3 -c 'import sys, zlib; "
                          "print(\"%08x\" % zlib.crc32(sys.stdin.buffer.read()))' < ";
  char name[] = "/tmp/orvik-crc-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  ::close(fd);
  FILE *p = popen((cmd + name).c_str(), "r");
  char line[32] = "";
  if (p == nullptr || fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
  if (p != nullptr) pclose(p);
  std::remove(name);
  return std::string(line, strcspn(line, "\n"));
}

// A whole record: its header as an independent CRC-32 gives it; any cut,
// any byte changed, a missing or foreign header are refused and said.
TEST(DedupRecords, AWholeRecordChecksItsLengthAndChecksum) {
  const std::string body = "base 78\nflags 4\next 0 10 3 " + kTag + " #00000000\n";
  const std::string sealed = ost_record_seal(body);
  const std::string crc = python_crc(body);
  if (crc.size() != 8) GTEST_SKIP() << "no python3";
  EXPECT_EQ("orvik-record 1 " + std::to_string(body.size()) + " " + crc + "\n", sealed.substr(0, sealed.size() - body.size()));
  std::string back, why;
  ASSERT_TRUE(ost_record_unseal(sealed, &back, &why)) << why;
  EXPECT_EQ(body, back);
  for (size_t cut = 0; cut < sealed.size(); cut++)
    EXPECT_FALSE(ost_record_unseal(sealed.substr(0, cut), &back, &why)) << cut;
  for (size_t at = 0; at < sealed.size(); at++) {
    std::string bad = sealed;
    bad[at] ^= 0x20;
    EXPECT_FALSE(ost_record_unseal(bad, &back, &why)) << at;
  }
  EXPECT_FALSE(ost_record_unseal(body, &back, &why));
  EXPECT_EQ("no record header", why);
  EXPECT_FALSE(ost_record_unseal(sealed + "x", &back, &why));
  EXPECT_NE(why.find("length"), std::string::npos) << why;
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
    std::string body, why;
    ost_record_unseal(text, &body, &why);
    ost_record_unseal(ost_record_seal(text).substr(0, text.size() / 2), &body, &why);
  }
}

}  // namespace
