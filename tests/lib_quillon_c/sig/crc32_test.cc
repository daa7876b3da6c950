// CRC-32 against zlib's own routine, CRC-32C against the RFC 3720 values,
// the SSE4.2 and table CRC-32C paths against each other at every split and
// alignment, and the feature bits against the kernel's cpuinfo flags.
#include "lib_quillon_c/sig/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/sig_test_util.h"

namespace {

bool have_sse42() { return (rs_cpu_features() & RS_CPU_SSE4_2) != 0; }

TEST(Crc32, CheckValuesAndNullData) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>("123456789");
  EXPECT_EQ(crc32(0, s, 9), 0xCBF43926u);
  EXPECT_EQ(crc32c_sw(0, s, 9), 0xE3069283u);
  EXPECT_EQ(crc32(0, nullptr, 0), 0u);
  EXPECT_EQ(crc32(0x12345678, nullptr, 99), 0u);
  EXPECT_EQ(crc32c_sw(0x12345678, nullptr, 99), 0u);
  EXPECT_EQ(crc32_core(7, nullptr, 5, 1), 0u);
  EXPECT_EQ(crc32_table[0].t[0][1], 0x77073096u);
  EXPECT_EQ(crc32_table[1].t[0][1], 0xF26B8303u);
  if (have_sse42()) {
    EXPECT_EQ(crc32c_sse42(s, 9, 0), 0xE3069283u);
  }
}

// RFC 3720 B.4: the CRC-32C of 32-byte patterns.
TEST(Crc32, Rfc3720Vectors) {
  unsigned char zeros[32] = {}, ones[32], up[32], down[32];
  std::memset(ones, 0xFF, 32);
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<unsigned char>(i);
    down[i] = static_cast<unsigned char>(31 - i);
  }
  const struct {
    const unsigned char *data;
    uint32_t crc;
  } cases[] = {{zeros, 0x8A9136AAu}, {ones, 0x62A8AB43u}, {up, 0x46DD794Eu}, {down, 0x113FDB5Cu}};
  for (const auto &c : cases) {
    EXPECT_EQ(crc32c_sw(0, c.data, 32), c.crc);
    if (have_sse42()) {
      EXPECT_EQ(crc32c_sse42(c.data, 32, 0), c.crc);
    }
  }
}

TEST(Crc32, AgreesWithZlibOnRandomDataSplitsAndAlignments) {
  std::mt19937_64 rng(20240517);
  std::vector<unsigned char> buffer = random_bytes(rng, 70000);
  for (int round = 0; round < 300; ++round) {
    const size_t offset = rng() % 8;
    const size_t n = round < 100 ? rng() % 100 : rng() % (buffer.size() - 8);
    const unsigned char *p = buffer.data() + offset;
    const uint32_t expect = static_cast<uint32_t>(crc32_z(0, p, n));
    ASSERT_EQ(crc32(0, p, static_cast<unsigned>(n)), expect) << n;
    const size_t split = n ? rng() % (n + 1) : 0;
    uint32_t c = static_cast<uint32_t>(crc32(0, p, static_cast<unsigned>(split)));
    c = static_cast<uint32_t>(crc32(c, p + split, static_cast<unsigned>(n - split)));
    ASSERT_EQ(c, expect) << n << " split " << split;
    // The running value continues zlib's.
    const uint32_t start = static_cast<uint32_t>(rng());
    ASSERT_EQ(crc32(start, p, static_cast<unsigned>(n)), static_cast<uint32_t>(crc32_z(start, p, n)));
  }
}

// A straightforward bitwise CRC-32C, independent of the tables.
uint32_t crc32c_bitwise(const unsigned char *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

TEST(Crc32, SseAndTablePathsAgreeAtEverySplitAndAlignment) {
  std::mt19937_64 rng(77);
  std::vector<unsigned char> buffer = random_bytes(rng, 200);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n <= 80; ++n) {
      const unsigned char *p = buffer.data() + offset;
      const uint32_t whole = crc32c_bitwise(p, n);
      ASSERT_EQ(crc32c_sw(0, p, n), whole) << offset << " " << n;
      for (size_t split = 0; split <= n; ++split) {
        uint32_t sw = crc32c_sw(crc32c_sw(0, p, split), p + split, n - split);
        ASSERT_EQ(sw, whole) << offset << " " << n << " " << split;
        if (!have_sse42()) continue;
        uint32_t hw = split ? crc32c_sse42(p, split, 0) : 0;
        if (n > split) hw = crc32c_sse42(p + split, n - split, hw);
        ASSERT_EQ(hw, whole) << offset << " " << n << " " << split;
        // Mixed: the table path continues the instruction's value and back.
        uint32_t mixed = split ? crc32c_sse42(p, split, 0) : 0;
        ASSERT_EQ(crc32c_sw(mixed, p + split, n - split), whole);
      }
    }
  }
  // Long buffers too.
  std::vector<unsigned char> big = random_bytes(rng, 1 << 20);
  const uint32_t whole = crc32c_bitwise(big.data() + 3, big.size() - 3);
  EXPECT_EQ(crc32c_sw(0, big.data() + 3, big.size() - 3), whole);
  if (have_sse42()) {
    EXPECT_EQ(crc32c_sse42(big.data() + 3, big.size() - 3, 0), whole);
  }
}

TEST(Crc32, FeatureBitsMatchCpuinfo) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string w;
    while (words >> w) flags.insert(w);
    break;
  }
  if (flags.empty()) GTEST_SKIP() << "no cpuinfo flags";
  const uint32_t f = rs_cpu_features();
  const struct {
    const char *flag;
    uint32_t bit;
  } rows[] = {{"mmx", RS_CPU_MMX},       {"sse", RS_CPU_SSE},       {"sse2", RS_CPU_SSE2},
              {"pni", RS_CPU_SSE3},      {"ssse3", RS_CPU_SSSE3},   {"sse4_1", RS_CPU_SSE4_1},
              {"sse4_2", RS_CPU_SSE4_2}, {"popcnt", RS_CPU_POPCNT}, {"movbe", RS_CPU_MOVBE}};
  for (const auto &r : rows) EXPECT_EQ((f & r.bit) != 0, flags.count(r.flag) == 1) << r.flag;
  EXPECT_EQ(f >> 9, 0u);
}

}  // namespace
