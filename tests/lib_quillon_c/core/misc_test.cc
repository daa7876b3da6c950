// Sizes, times and numbers: size texts against `numfmt --from=iec`, the
// formatting and parsing tables, number theory against brute force, the hex
// codecs and dump, and the leak report.
#include "lib_quillon_c/core/misc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Runs the size, time and number helpers against reference results: a system command, brute-force
// loops, or tables of hand-worked cases. Parsers and codecs report failure through an error string
// that is null on success, and this helper turns null into "OK" so that both outcomes can be
// compared as text. The assertion and leak cases read what a core_capture recorded, so the capture
// has to exist before the call under test. No test leaves data for another.
std::string ok(const char *e) { return e ? e : "OK"; }

// Collects the command's output with the newline cut from each entry. A failed popen gives an
// empty list and the exit status is ignored, so callers must check the count. The buffer holds 255
// characters, and a longer line would come back as several entries.
std::vector<std::string> run_lines(const std::string &cmd) {
  std::vector<std::string> out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) {
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  pclose(f);
  return out;
}

TEST(Misc, SizeTextsAgreeWithNumfmt) {
  // The fixed seed gives the same 400 texts on every run, so a failure can be repeated.
  std::mt19937_64 gen(29);
  const char *suffixes[] = {"", "K", "M", "G", "T", "P"};
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    int s = (int)(gen() % 6);
    // Keeps the scaled value below 2^63, so that the signed parser accepts the same text. For P
    // the limit is 16383 >> 1 = 8191, which makes 8190P the largest text; for the smaller suffixes
    // the cap of 100000 is the tighter one.
    uint64_t limit = s == 0 ? UINT64_MAX >> 11 : (UINT64_MAX >> (10 * s)) >> 1;
    uint64_t v = gen() % (limit < 100000 ? limit : 100000);
    texts.push_back(std::to_string(v) + suffixes[s]);
    input += texts.back() + "\n";
  }
  char path[] = "/tmp/misc_numfmt.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
  close(fd);
  // One numfmt process converts the whole file. The file is unlinked only afterwards, when
  // run_lines has read to the end and pclose has waited for the command.
  std::vector<std::string> ref = run_lines(std::string("numfmt --from=iec < ") + path);
  unlink(path);
  // Stops the test if numfmt is missing or gave up on a text, and keeps ref[i] below within
  // bounds.
  ASSERT_EQ(ref.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    uint64_t v = 0;
    ASSERT_EQ(ok(misc_parse_size(texts[i].c_str(), 1, &v)), "OK") << texts[i];
    EXPECT_EQ(std::to_string(v), ref[i]) << texts[i];
    int64_t sv = 0;
    ASSERT_EQ(ok(misc_parse_ssize(texts[i].c_str(), &sv)), "OK") << texts[i];
    EXPECT_EQ(std::to_string(sv), ref[i]) << texts[i];
    // The exact text names the same number again.
    char buf[MISC_FORMAT_SIZE];
    uint64_t back = 0;
    ASSERT_EQ(ok(misc_parse_size(misc_format_size_exact(v, buf), 1, &back)), "OK");
    EXPECT_EQ(back, v);
  }
}

TEST(Misc, SizeParseTable) {
  // The multiplier counts only when the text has no suffix: "4" with 512 gives 2048, while "7b"
  // names bytes outright and stays 7. 16384P is 2^14 * 2^50 = 2^64, one more than fits.
  struct {
    const char *text;
    uint64_t multiplier;
    const char *error;
    uint64_t value;
  } cases[] = {{"4K", 1, nullptr, 4096},
               {"4kb", 1, nullptr, 4096},
               {"4", 512, nullptr, 2048},
               {"40", 512, nullptr, 20480},
               {"7b", 512, nullptr, 7},
               {"2GB", 1, nullptr, 2ull << 30},
               {"1p", 1, nullptr, 1ull << 50},
               {"4X", 1, "Bad decimal constant.", 0},
               {"K", 1, "Bad decimal constant.", 0},
               {"KB", 1, "Empty decimal constant.", 0},
               {"16384P", 1, "Size is too large after applying suffix.", 0},
               {"18446744073709551615", 1, nullptr, UINT64_MAX},
               {"18446744073709551615B", 1, nullptr, UINT64_MAX}};
  for (const auto &c : cases) {
    // Starting from 99 shows that the parser stores a result even on failure, since the error rows
    // expect 0.
    uint64_t v = 99;
    EXPECT_EQ(ok(misc_parse_size(c.text, c.multiplier, &v)), ok(c.error)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // The signed limits are not symmetric: -8192P is exactly -2^63 and fits, but 8192P is one above
  // INT64_MAX, so 8191P is the largest whole count of P.
  struct {
    const char *text;
    const char *error;
    int64_t value;
  } signed_cases[] = {{"-2M", nullptr, -2097152},
                      {"-8192P", nullptr, INT64_MIN},
                      {"-8193P", "Size is too small after applying suffix.", 0},
                      {"8192P", "Size is too large after applying suffix.", 0},
                      {"8191P", nullptr, 8191ll << 50},
                      {"-", "Bad decimal constant.", 0}};
  for (const auto &c : signed_cases) {
    int64_t v = 99;
    EXPECT_EQ(ok(misc_parse_ssize(c.text, &v)), ok(c.error)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(Misc, TimeParseTable) {
  // Units match in either case, and "day" is accepted where "days" is not. UINT64_MAX / 86400 is
  // 213503982334601 and a fraction, so that many days still fit and one more overflows.
  struct {
    const char *text;
    const char *error;
    uint64_t value;
  } cases[] = {{"90", nullptr, 90},         {"2h", nullptr, 7200},
               {"3day", nullptr, 259200},   {"2days", "Bad decimal constant.", 0},
               {"5ms", "Bad decimal constant.", 0}, {"10SEC", nullptr, 10},
               {"5min", nullptr, 300},      {"3Hr", nullptr, 10800},
               {"2d", nullptr, 172800},     {"7", nullptr, 7},
               {"s", "Bad decimal constant.", 0},
               {"213503982334602d", "Time is too large after applying suffix.", 0},
               {"213503982334601d", nullptr, 213503982334601ull * 86400}};
  for (const auto &c : cases) {
    uint64_t v = 99;
    EXPECT_EQ(ok(misc_parse_utime(c.text, &v)), ok(c.error)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  int64_t s = 0;
  EXPECT_EQ(ok(misc_parse_stime("-2m", &s)), "OK");
  EXPECT_EQ(s, -120);
  // One day beyond the signed range, as 2^63 / 86400 is a little over 106751991167300. The
  // variable still held -120 from the call before, so the 0 checked next was written by the
  // failing call.
  EXPECT_EQ(ok(misc_parse_stime("-106751991167301d", &s)), "Time is too small after applying suffix.");
  EXPECT_EQ(s, 0);
}

TEST(Misc, FormatTables) {
  char b[MISC_FORMAT_SIZE];
  // The exact text takes the largest unit that divides the value evenly: 3145728 is 3M, but 1536
  // is no whole number of K and keeps its digits. The approximate text moves to a larger unit only
  // when at least 10 of it remain, and cuts off the fraction: 3145728 stays 3072K, and 20971519,
  // one byte short of 20M, becomes 19M.
  struct {
    uint64_t v;
    const char *exact, *approx;
  } sizes[] = {{0, "0", "0 bytes"},
               {1536, "1536", "1536 bytes"},
               {3145728, "3M", "3072K"},
               {10239, "10239", "10239 bytes"},
               {10240, "10K", "10K"},
               {10485759, "10485759", "10239K"},
               {10485760, "10M", "10M"},
               {20971519, "20971519", "19M"},
               {1ull << 50, "1P", "1024T"},
               {10ull << 50, "10P", "10P"},
               // above 32 bits without a whole unit: every digit, on every platform
               {5368709121ull, "5368709121", "5120M"}};
  for (const auto &c : sizes) {
    EXPECT_STREQ(misc_format_size_exact(c.v, b), c.exact) << c.v;
    EXPECT_STREQ(misc_format_size_approx(c.v, b), c.approx) << c.v;
  }
  EXPECT_STREQ(misc_format_ssize_exact(-3145728, b), "-3M");
  EXPECT_STREQ(misc_format_ssize_approx(-20971519, b), "-20971519 bytes");
  EXPECT_STREQ(misc_format_ssize_approx(20971519, b), "19M");
  // Seconds follow the exact rule: 120 is 2m, but 90 is not a whole number of minutes and stays
  // 90s. 8589934593 is 2^33 + 1, which a 32-bit step on the way would cut down to 1.
  struct {
    int64_t v;
    const char *text;
  } secs[] = {{0, "0s"}, {7200, "2h"}, {90, "90s"}, {120, "2m"}, {-86400, "-1d"}, {61, "61s"},
              {8589934593, "8589934593s"}, {-8589934593, "-8589934593s"}};
  for (const auto &c : secs) EXPECT_STREQ(misc_format_secs(c.v, b), c.text) << c.v;
  EXPECT_STREQ(misc_format_usecs(61, b), "61s");
  EXPECT_STREQ(misc_format_usecs(0, b), "0s");
  EXPECT_STREQ(misc_format_usecs(172800, b), "2d");
  EXPECT_STREQ(misc_format_usecs(8589934593, b), "8589934593s");
  rope_t *r = misc_size_rope(10239);
  EXPECT_STREQ(rope_str(r), "10239");
  rope_destroy(r);
  r = misc_size_rope(10240);
  EXPECT_STREQ(rope_str(r), "10K");
  rope_destroy(r);
}

TEST(Misc, Arithmetic) {
  EXPECT_EQ(misc_sign(-7), -1);
  EXPECT_EQ(misc_select(1, 2, 3), 2u);
  EXPECT_EQ(misc_select(2, 2, 3), 3u);
  EXPECT_EQ(misc_div_round_up(7, 2), 4u);
  EXPECT_EQ(misc_round_up(7, 4), 8u);
  EXPECT_EQ(misc_round_up(8, 4), 8u);
  EXPECT_EQ(misc_round_down(7, 4), 4u);
  EXPECT_EQ(calcpad(5, 4), 3u);
  EXPECT_EQ(calcpad(8, 4), 0u);
  EXPECT_EQ(calcpad2(0, 7), 0u);
  EXPECT_TRUE(misc_in_cyclic_range(5, 3, 7));
  // When the start is above the end the range wraps: from 7 past the top and round to 3, it
  // contains 1 but not 5.
  EXPECT_TRUE(misc_in_cyclic_range(1, 7, 3));
  EXPECT_FALSE(misc_in_cyclic_range(5, 7, 3));
  // Doubling 3 gives 6, 12, 24, 48, 96, so 96 is reached within the limit of 100 but not within
  // 50. 36 is 3 * 12, and 12 is no power of two.
  EXPECT_TRUE(misc_is_doubling_of(3, 100, 96));
  EXPECT_FALSE(misc_is_doubling_of(3, 50, 96));
  EXPECT_FALSE(misc_is_doubling_of(3, 100, 36));
  EXPECT_DOUBLE_EQ(misc_log2(8.0), 3.0);
  EXPECT_STREQ(misc_control_char_name(0), "NUL");
  EXPECT_STREQ(misc_control_char_name(31), "US");
  EXPECT_STREQ(misc_control_char_name(127), "DEL");
  EXPECT_STREQ(misc_control_char_name(65), "");
  core_capture capture;
  calcpad(1, 0);
  EXPECT_TRUE(capture.asserted("misc.calcpad: Arg."));
  // The next multiple of 16 would be 2^64, so the rounded result wraps below the input, and that
  // is what the assertion reports.
  misc_round_up(UINT64_MAX, 16);
  EXPECT_TRUE(capture.asserted("Number smaller than expected."));
  misc_inverse16(0);
  EXPECT_TRUE(capture.asserted("Divide by zero."));
}

TEST(Misc, NumberTheoryAgainstBruteForce) {
  // For odd input this is the inverse modulo 65536: 3 * 43691 = 131073 = 2 * 65536 + 1. Even
  // numbers have no inverse, and the product then leaves the greatest common divisor instead: 6 *
  // 10923 = 65538, which leaves 2.
  EXPECT_EQ(misc_inverse16(3), 43691);
  EXPECT_EQ(misc_inverse16(2), 1);
  EXPECT_EQ(misc_inverse16(6), 10923);
  for (uint32_t x = 1; x < 65536; ++x) {
    uint32_t g = std::gcd(x, 65536u);
    ASSERT_EQ((x * misc_inverse16((uint16_t)x)) & 0xFFFF, g == 65536 ? 0 : g) << x;
  }
  // Trial division up to the square root. For 2 and 3 the loop body never runs, as 2 * 2 is
  // already larger.
  auto prime = [](uint64_t n) {
    if (n < 2) return true;  // 0 to 3 count as prime here
    for (uint64_t d = 2; d * d <= n; ++d) {
      if (n % d == 0) return false;
    }
    return true;
  };
  for (uint64_t n = 0; n < 20000; ++n) ASSERT_EQ(misc_is_prime(n), prime(n)) << n;
  // A tie goes to the larger prime: 26 lies 3 away from both 23 and 29 and gives 29. A prime is
  // its own nearest.
  struct {
    uint64_t n, nearest;
  } cases[] = {{24, 23}, {90, 89}, {26, 29}, {12, 13}, {13, 13}, {1000000, 1000003}};
  for (const auto &c : cases) EXPECT_EQ(misc_find_nearest_prime(c.n), c.nearest) << c.n;
}

TEST(Misc, HexCodecsAndDump) {
  rope_t *r = rope_create_sized(0);
  EXPECT_EQ(ok(misc_hextobin("0aFF", 4, r)), "OK");
  // Built from the length rather than a terminator, because decoded data may hold any byte value.
  EXPECT_EQ(std::string(rope_str(r), rope_length(r)), "\x0a\xff");
  rope_clear(r);
  EXPECT_EQ(ok(misc_hextobin("abc", 3, r)), "Expecting an even number of hexadecimal digits.");
  rope_clear(r);
  EXPECT_EQ(ok(misc_hextobin("zz", 2, r)), "Value must consist only of hexadecimal digits.");
  unsigned char out[2];
  EXPECT_EQ(ok(misc_hex_to_bytes("001122", 6, out, 2)), "Output buffer too small.");
  char hex[8];
  EXPECT_EQ(ok(misc_bytes_to_hex("\x01\xab", 2, hex, 3)), "Output buffer too short.");
  // Four characters are just enough for two bytes, which leaves no room for a terminator; the
  // check below therefore reads hex by length.
  EXPECT_EQ(ok(misc_bytes_to_hex("\x01\xab", 2, hex, 4)), "OK");
  EXPECT_EQ(std::string(hex, 4), "01AB");
  misc_bintohex("\xde\xad", 2, r);
  EXPECT_STREQ(rope_str(r), "DEAD");
  EXPECT_EQ(misc_octal_to_u64("777", 3), 511u);
  // A 1 and 21 sevens make 1 + 63 bits, all set. This valid result equals the value returned for
  // bad input, so a caller can't tell the two apart from the number alone.
  EXPECT_EQ(misc_octal_to_u64("1777777777777777777777", 22), UINT64_MAX);
  EXPECT_EQ(misc_octal_to_u64("0000000000000000000017", 22), 15u);
  EXPECT_EQ(misc_octal_to_u64("778", 3), UINT64_MAX);
  EXPECT_EQ(misc_octal_to_u64("2000000000000000000000", 22), UINT64_MAX);  // overflow
  EXPECT_EQ(misc_octal_to_u64("", 0), UINT64_MAX);

  o_stream_t *s = os_new();
  rope_t *text = rope_create_sized(0);
  os_att_rope(s, text);
  std::string data(40, '\x5a');
  // A row covers 32 bytes, so 40 bytes give one full row and a second with 8 bytes at 0x100 + 0x20
  // = 0x120. An empty line closes the dump.
  misc_hex_dump(s, "pre", 0x100, data.data(), data.size());
  std::string row;
  for (int i = 0; i < 32; ++i) row += "5A";
  EXPECT_EQ(std::string(rope_str(text)),
            "pre  00000100  " + row + "\npre  00000120  5A5A5A5A5A5A5A5A\n\n");
  // The stream writes into the rope, so it is freed first.
  os_free(s);
  rope_destroy(text);
  rope_destroy(r);
}

TEST(Misc, LeakReport) {
  core_capture capture;
  root_bank_t bank{};
  misc_leak_report(&bank, true, "nothing");  // an empty bank says nothing
  EXPECT_TRUE(capture.lines().empty());
  bank.in_use = 48;
  misc_leak_report(&bank, true, "At exit");
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_TRUE(capture.logged(
      "At exit\nA memory leak was detected just before termination.\n"
      "The memory bank still contains 48 block(s)."));
  // rfind with position 0 matches only at the start of the line, so this checks the warning
  // prefix.
  EXPECT_EQ(capture.lines().back().line.rfind("W: ", 0), 0u);
}

}  // namespace
