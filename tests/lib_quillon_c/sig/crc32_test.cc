// CRC-32 against zlib's own routine, CRC-32C against the RFC 3720 values and
// a bitwise reference; every form (reference tables, slicing by eight,
// folding, the SSE4.2 instruction, the chosen ones) at every split and
// alignment, mixed with each other; the feature bits against the kernel's
// cpuinfo flags; and zlib keeping its own crc32.
#include "lib_quillon_c/sig/crc32.h"

#include <dlfcn.h>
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

// One CRC form as a running-value function; `usable` is false when this
// processor lacks it, and `min_length` is its smallest length.
struct crc_form_t {
  const char *name;
  uint32_t (*run)(uint32_t crc, const unsigned char *p, size_t n);
  bool usable;
  size_t min_length;
};

std::vector<crc_form_t> crc32_forms() {
  return {
      {"crc32_core", [](uint32_t c, const unsigned char *p, size_t n) {
         return crc32_core(c, p, static_cast<uint32_t>(n), 0);
       }, true, 0},
      {"crc32_slice8", [](uint32_t c, const unsigned char *p, size_t n) {
         return crc32_slice8(c, p, n, 0);
       }, true, 0},
      {"crc32_clmul", [](uint32_t c, const unsigned char *p, size_t n) {
         return crc32_clmul(c, p, n, 0);
       }, rs_cpu_pclmul(), 0},
      {"rs_crc32", [](uint32_t c, const unsigned char *p, size_t n) {
         return rs_crc32(c, p, static_cast<uint32_t>(n));
       }, true, 0},
  };
}

std::vector<crc_form_t> crc32c_forms() {
  return {
      {"crc32c_sw", [](uint32_t c, const unsigned char *p, size_t n) { return crc32c_sw(c, p, n); },
       true, 0},
      {"crc32_slice8", [](uint32_t c, const unsigned char *p, size_t n) {
         return crc32_slice8(c, p, n, 1);
       }, true, 0},
      {"crc32_clmul", [](uint32_t c, const unsigned char *p, size_t n) {
         return crc32_clmul(c, p, n, 1);
       }, rs_cpu_pclmul(), 0},
      {"crc32c_sse42", [](uint32_t c, const unsigned char *p, size_t n) {
         return crc32c_sse42(p, n, c);
       }, have_sse42(), 1},
      {"crc32c_fast", [](uint32_t c, const unsigned char *p, size_t n) {
         return crc32c_fast(c, p, n);
       }, true, 0},
  };
}

uint32_t zlib_crc32(uint32_t c, const unsigned char *p, size_t n) {
  return static_cast<uint32_t>(crc32_z(c, p, n));
}

// A straightforward bitwise CRC-32C, independent of any table.
uint32_t crc32c_bitwise(uint32_t crc, const unsigned char *p, size_t n) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

// A form over [0, n) in two calls split at `split`; forms with a minimum
// length skip an empty piece, as their callers do.
uint32_t run_split(const crc_form_t &f, uint32_t start, const unsigned char *p, size_t n,
                   size_t split) {
  uint32_t c = start;
  if (split >= f.min_length && split > 0) c = f.run(c, p, split);
  if (n - split >= f.min_length && n > split) c = f.run(c, p + split, n - split);
  return c;
}

TEST(Crc32, CheckValuesAndNullData) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>("123456789");
  for (const auto &f : crc32_forms()) {
    if (!f.usable) continue;
    EXPECT_EQ(f.run(0, s, 9), 0xCBF43926u) << f.name;
    if (f.min_length == 0) {
      EXPECT_EQ(f.run(0x12345678, nullptr, 99), 0u) << f.name;
    }
  }
  for (const auto &f : crc32c_forms()) {
    if (!f.usable) continue;
    EXPECT_EQ(f.run(0, s, 9), 0xE3069283u) << f.name;
    if (f.name != std::string("crc32c_sse42")) {
      EXPECT_EQ(f.run(7, nullptr, 5), 0u) << f.name;
    }
  }
  EXPECT_EQ(rs_crc32(0, nullptr, 0), 0u);
  EXPECT_EQ(crc32_table[0].t[0][1], 0x77073096u);
  EXPECT_EQ(crc32_table[1].t[0][1], 0xF26B8303u);
}

// RFC 3720 B.4: the CRC-32C of 32-byte patterns and of a 48-byte iSCSI
// read command, each also repeated to lengths that reach the folding path
// (checked against the bitwise reference, which the short vectors pin).
TEST(Crc32, Rfc3720Vectors) {
  std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF), up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<unsigned char>(i);
    down[i] = static_cast<unsigned char>(31 - i);
  }
  std::vector<unsigned char> read_pdu = {
      0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
      0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const struct {
    const std::vector<unsigned char> *data;
    uint32_t crc;
  } cases[] = {{&zeros, 0x8A9136AAu},
               {&ones, 0x62A8AB43u},
               {&up, 0x46DD794Eu},
               {&down, 0x113FDB5Cu},
               {&read_pdu, 0xD9963A56u}};
  for (const auto &c : cases) {
    const auto &d = *c.data;
    ASSERT_EQ(crc32c_bitwise(0, d.data(), d.size()), c.crc);
    std::vector<unsigned char> repeated;
    for (int i = 0; i < 40; ++i) repeated.insert(repeated.end(), d.begin(), d.end());
    const uint32_t long_crc = crc32c_bitwise(0, repeated.data(), repeated.size());
    for (const auto &f : crc32c_forms()) {
      if (!f.usable) continue;
      EXPECT_EQ(f.run(0, d.data(), d.size()), c.crc) << f.name;
      EXPECT_EQ(f.run(0, repeated.data(), repeated.size()), long_crc) << f.name;
    }
  }
}

struct poly_case_t {
  const char *name;
  std::vector<crc_form_t> forms;
  uint32_t (*reference)(uint32_t, const unsigned char *, size_t);
};

std::vector<poly_case_t> poly_cases() {
  return {{"CRC-32", crc32_forms(), zlib_crc32}, {"CRC-32C", crc32c_forms(), crc32c_bitwise}};
}

// Every form agrees with the reference at every alignment, at every split
// of short lengths and at sampled splits of lengths around the folding
// thresholds, from zero and from a running value.
TEST(Crc32, EveryFormAtEverySplitAndAlignment) {
  std::mt19937_64 rng(77);
  const std::vector<unsigned char> buffer = random_bytes(rng, 5000);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (size_t n : {127u, 128u, 129u, 255u, 256u, 257u, 319u, 320u, 511u, 1000u, 4096u + 7})
    lengths.push_back(n);
  for (const auto &pc : poly_cases()) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n : lengths) {
        const unsigned char *p = buffer.data() + offset;
        const uint32_t start = offset % 2 ? 0 : 0xA5A5F00Du;
        const uint32_t whole = pc.reference(start, p, n);
        std::vector<size_t> splits;
        if (n <= 80) {
          for (size_t s = 0; s <= n; ++s) splits.push_back(s);
        } else {
          splits = {0, 1, 7, 8, 15, 16, 63, 64, n - 1, n};
          for (int k = 0; k < 10; ++k) splits.push_back(rng() % (n + 1));
        }
        for (const auto &f : pc.forms) {
          if (!f.usable) continue;
          for (size_t s : splits)
            ASSERT_EQ(run_split(f, start, p, n, s), whole)
                << pc.name << " " << f.name << " offset " << offset << " n " << n << " split " << s;
        }
      }
    }
  }
}

// Running values pass between forms: the first part by one, the rest by
// another, over lengths that put either part on the folding path.
TEST(Crc32, FormsContinueEachOther) {
  std::mt19937_64 rng(5);
  const std::vector<unsigned char> buffer = random_bytes(rng, 70000);
  for (const auto &pc : poly_cases()) {
    for (int round = 0; round < 200; ++round) {
      const size_t offset = rng() % 16;
      const size_t n = rng() % (round < 100 ? 2000 : buffer.size() - 16);
      const size_t split = rng() % (n + 1);
      const unsigned char *p = buffer.data() + offset;
      const uint32_t whole = pc.reference(0, p, n);
      for (const auto &a : pc.forms) {
        if (!a.usable || split < a.min_length || (split == 0 && a.min_length)) continue;
        const uint32_t first = split ? a.run(0, p, split) : 0;
        for (const auto &b : pc.forms) {
          if (!b.usable || (n - split < b.min_length)) continue;
          const uint32_t c = n > split ? b.run(first, p + split, n - split) : first;
          ASSERT_EQ(c, whole) << pc.name << " " << a.name << " then " << b.name << " n " << n
                              << " split " << split;
        }
      }
    }
  }
}

TEST(Crc32, LongBuffersAgreeWithReferences) {
  std::mt19937_64 rng(20240517);
  const std::vector<unsigned char> big = random_bytes(rng, (1 << 20) + 11);
  const unsigned char *p = big.data() + 3;
  const size_t n = big.size() - 3;
  const uint32_t z = zlib_crc32(0, p, n), c = crc32c_bitwise(0, p, n);
  for (const auto &f : crc32_forms()) {
    if (f.usable) {
      EXPECT_EQ(f.run(0, p, n), z) << f.name;
    }
  }
  for (const auto &f : crc32c_forms()) {
    if (f.usable) {
      EXPECT_EQ(f.run(0, p, n), c) << f.name;
    }
  }
}

// The library's CRC-32 goes by its own name: the process's crc32 is zlib's.
TEST(Crc32, ZlibKeepsItsOwnCrc32) {
  void *sym = dlsym(RTLD_DEFAULT, "crc32");
  ASSERT_NE(sym, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(sym, &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  EXPECT_NE(std::string(info.dli_fname).find("libz"), std::string::npos) << info.dli_fname;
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
  EXPECT_EQ(rs_cpu_pclmul(), flags.count("pclmulqdq") == 1);
}

}  // namespace
