// Flex5: the divisors of both default sets, the lane test of the vector
// form against h mod P for every odd P, the four forms cutting alike at
// every alignment and at short ends, every cut re-checked by python3 (its
// own rolling value, zlib's crc32, no earlier qualifying position), and
// lengths that cannot be cut giving memory-safe cuts within the contract.
#include "lib_quillon_c/sig/pf_flex5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "partition_test_util.h"

namespace {

const char *const kForms[] = {"Flex5-01", "Flex5-02", "Flex5-03", "Flex5-CK"};
const lengths_t kDefaults = {512, 2048, 8192};
const lengths_t kServer = {8192, 16384, 32768};


// Valid random triples as a server may send them.
lengths_t random_lengths(std::mt19937_64 &rng) {
  // Each length builds on the one before with a gap of at least 64, so min < mean < max holds for
  // every draw; the largest possible max is 42189.
  lengths_t l;
  l.min = 64 + rng() % 4000;
  l.mean = l.min + 64 + rng() % 8000;
  l.max = l.mean + 64 + rng() % 30000;
  return l;
}

// The cast holds only for parsers of the Flex5 forms. The divisor fields are read after a first
// parse, which fills them in.
flex5_context_t *context_of(blocklet_parser_t *p) {
  return static_cast<flex5_context_t *>(p->context);
}

TEST(Flex5, DivisorsOfBothDefaultSets) {
  struct c {
    lengths_t l;
    uint64_t D, d, P;
  };
  // The two sets cover both shapes of divisor. The defaults solve to 1549, used whole with d = 1.
  // The server set solves to 8713, which is split by d = 3: 8713 / 3 is 2904, and the nearest
  // prime gives P = 2903.
  for (const c &t : {c{kDefaults, 1549, 1, 1549}, c{kServer, 8713, 3, 2903}}) {
    blocklet_parser_t *p = make_parser("Flex5-01", t.l);
    EXPECT_EQ(blocklet_parser_solve_divisor(t.l.min, t.l.mean, t.l.max), t.D);
    // A hundred bytes lie below both minimums, so this call needs no search for a cut, yet it
    // still has to fill the context.
    const std::vector<uint8_t> data = random_data(1, 100);
    blocklet_parser_parse(p, data.data(), data.size());  // prepares
    const flex5_context_t *f = context_of(p);
    EXPECT_EQ(f->d, t.d);
    EXPECT_EQ(f->p, t.P);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f->table) % 65536, 0u);
    uint64_t ones = 0;
    for (uint64_t i = 0; i < 65536; ++i) {
      EXPECT_EQ(f->table[i], i % t.P == 1 ? 1 : 0) << i;
      ones += f->table[i];
    }
    // The marked indexes are 1, 1 + P, 1 + 2P and so on up to 65535. For P = 1549 that is 65534 /
    // 1549 + 1 = 43 entries, for P = 2903 it is 23.
    EXPECT_EQ(ones, (65536 - 2) / t.P + 1);
    EXPECT_EQ(static_cast<uint16_t>(f->inverse[0] * t.P), 1u);
    blocklet_parser_free(p);
  }
  // Stage 1 mean 2904 is not prime; its nearest prime is below it.
  EXPECT_EQ(misc_find_nearest_prime(2904), 2903u);
}

// Only odd P have an inverse modulo 65536, hence the step of 2. Multiplying by it turns h = 1 + q
// * P into inv + q, so the qualifying values of h become one unbroken run, which a single
// comparison can pick out. All 65536 values are tried because a wrong bound would show only at the
// ends of that run.
TEST(Flex5, LaneTestIsExactForEveryOddDivisor) {
  for (uint32_t P = 3; P <= 4095; P += 2) {
    const uint16_t inv = misc_inverse_mod_65536(P);
    ASSERT_EQ(static_cast<uint16_t>(inv * P), 1u) << P;
    // m is the number of 16-bit values that leave remainder 1. For P = 1549 it is 67040 / 1548 =
    // 43, the same count as the ones in the table.
    const uint32_t m = (P + 65536 - (65536 + P - 1) / P - 2) / (P - 1);
    // h * inv + c1 moves the run to 0x8000 - m through 0x7FFF, the m largest signed 16-bit values,
    // and c2 is the value just below it. With m = 43, c2 is 32724.
    const uint16_t c1 = static_cast<uint16_t>(0x8000 - m - inv);
    const uint16_t c2 = static_cast<uint16_t>(0x7FFF - m);
    // Mismatches are counted and asserted once per divisor, which keeps the test macros out of
    // about 134 million inner steps.
    uint32_t wrong = 0;
    for (uint32_t h = 0; h < 65536; ++h) {
      wrong += flex5_lane_test(static_cast<uint16_t>(h), inv, c1, c2) != (h % P == 1);
    }
    ASSERT_EQ(wrong, 0u) << "P = " << P;
  }
  EXPECT_EQ(misc_inverse_mod_65536(4096), 1u);  // divides 65536
}

TEST(Flex5, FormsCutAlikeAndPythonAgrees) {
  std::mt19937_64 rng(27);
  std::vector<lengths_t> sets = {kDefaults, kServer};
  for (int i = 0; i < 3; ++i) sets.push_back(random_lengths(rng));
  for (const lengths_t &l : sets) {
    SCOPED_TRACE(std::to_string(l.min) + "/" + std::to_string(l.mean) + "/" +
                 std::to_string(l.max));
    const size_t n = l.max > 20000 ? (1u << 20) : (512u << 10);
    const std::vector<uint8_t> data = random_data(l.min * 7 + l.max, n);
    blocklet_parser_t *p[4];
    for (int k = 0; k < 4; ++k) p[k] = make_parser(kForms[k], l);
    // The base lies 1 to 64 bytes in to reach a 64-byte boundary, plus up to 15 for align. That is
    // at most 79 extra bytes, within the 80 reserved.
    std::vector<uint8_t> shifted(n + 16 + 64);
    std::vector<uint64_t> reference;
    core_capture capture;
    for (uint64_t align = 0; align < 16; ++align) {
      uint8_t *base = shifted.data() + 64 - (reinterpret_cast<uintptr_t>(shifted.data()) % 64) +
                      align;
      std::memcpy(base, data.data(), n);
      std::vector<uint64_t> cuts;
      for (uint64_t at = 0; at < n;) {
        uint64_t c[4];
        for (int k = 0; k < 4; ++k) c[k] = blocklet_parser_parse(p[k], base + at, n - at);
        ASSERT_TRUE(c[0] == c[1] && c[0] == c[2] && c[0] == c[3])
            << "align " << align << " at " << at << ": " << c[0] << " " << c[1] << " " << c[2]
            << " " << c[3];
        // Data ending 1..16 bytes past the minimum: every lane of the
        // vector group, the word form's tail and the scalar rest.
        if (cuts.size() < 40 && n - at > l.min + 16) {
          // The parsers are told that the data stops here although more follows in memory. These
          // cuts are only compared with each other and never move the position. The guard above
          // keeps min + 16 inside the buffer, and the limit of 40 blocklets bounds the work.
          for (uint64_t extra = 1; extra <= 16; ++extra) {
            uint64_t e[4];
            for (int k = 0; k < 4; ++k) e[k] = blocklet_parser_parse(p[k], base + at, l.min + extra);
            ASSERT_TRUE(e[0] == e[1] && e[0] == e[2] && e[0] == e[3])
                << "align " << align << " at " << at << " length min+" << extra;
          }
        }
        cuts.push_back(c[0]);
        at += c[0];
      }
      // The bytes are the same at every alignment, so the first list serves as the reference for
      // the other fifteen, and python3 needs to check only that one.
      if (align == 0) reference = cuts;
      ASSERT_EQ(cuts, reference) << "align " << align;
    }
    EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
    EXPECT_EQ(python_check("flex5", data, reference, l), "");
    for (auto *x : p) blocklet_parser_free(x);
  }
}

TEST(Flex5, ContractOnEdgeLengths) {
  const std::vector<uint8_t> data = random_data(5, 40000);
  for (const char *form : kForms) {
    blocklet_parser_t *p = make_parser(form, kDefaults);
    for (uint64_t len : {0ull, 1ull, 17ull, 511ull, 512ull, 513ull, 8191ull, 8192ull, 8193ull,
                         40000ull}) {
      // One parser serves every length in turn, so a result must not depend on the calls before
      // it.
      const uint64_t c = blocklet_parser_parse(p, data.data(), len);
      if (len <= 512) {
        EXPECT_EQ(c, len) << form << " " << len;
      } else {
        EXPECT_GE(c, 512u);
        EXPECT_LE(c, std::min<uint64_t>(8192, len));
      }
      if (len == 513) {
        EXPECT_TRUE(c == 512 || c == 513);
      }
    }
    blocklet_parser_free(p);
  }
}

TEST(Flex5, OneRepeatedByteCutsAtMinOrAtTheEnd) {
  // The window is the same everywhere, so every position qualifies or none.
  uint64_t at_min = 0;
  std::vector<uint8_t> runs;  // 3000 bytes of each value, for python3 below
  for (int value = 0; value < 256; ++value) {
    const std::vector<uint8_t> data(20000, static_cast<uint8_t>(value));
    runs.insert(runs.end(), 3000, static_cast<uint8_t>(value));
    uint64_t first = 0;
    for (const char *form : kForms) {
      blocklet_parser_t *p = make_parser(form, kDefaults);
      const uint64_t c = blocklet_parser_parse(p, data.data(), data.size());
      EXPECT_TRUE(c == 512 || c == 8192) << form << " byte " << value << ": " << c;
      // Zero can stand for "not set yet" because a cut of non-empty data is at least 1.
      if (first == 0) first = c;
      EXPECT_EQ(c, first) << form;
      blocklet_parser_free(p);
    }
    at_min += first == 512;
  }
  // h is 65536 - value here, never 1 mod 1549: no value cuts at the minimum.
  EXPECT_EQ(at_min, 0u);
  // Unlike the constant buffers, this data has windows that straddle two byte values, so cuts at
  // other places become possible. One form is enough here, as the forms are compared with each
  // other elsewhere.
  blocklet_parser_t *p = make_parser("Flex5-CK", kDefaults);
  EXPECT_EQ(python_check("flex5", runs, cut_stream(p, runs.data(), runs.size()), kDefaults), "");
  blocklet_parser_free(p);
}

TEST(Flex5, UnusableLengthsStillCutWithinTheContract) {
  struct c {
    lengths_t l;
    const char *assertion;
  };
  const c cases[] = {
      {{8, 2048, 8192}, "Min2."},                     // would read before the data
      {{0, 2048, 8192}, "Min2."},
      {{9000, 10000, 8192}, "MM."},                  // min above max
      {{4096, 4096, 4096}, "MM."},
      {{512, 2, 8192}, "Stage 1 divisor too small."},  // P = 2: even
      {{512, 1, 8192}, "Stage 1 divisor too small."},  // P = 1
      {{512, 0, 8192}, "Stage 1 divisor too small."},  // D = 0
      {{512, 2048, 0}, "MM."},                        // max 0: still one byte
  };
  const std::vector<uint8_t> data = random_data(9, 30000);
  for (const char *form : kForms) {
    for (const c &t : cases) {
      SCOPED_TRACE(std::string(form) + " " + t.assertion + " " + std::to_string(t.l.min) + "/" +
                   std::to_string(t.l.mean) + "/" + std::to_string(t.l.max));
      core_capture capture;
      // The exact flag makes zeros reach the setters; without it a 0 would keep the default and
      // those cases would test valid lengths. The capture must exist before this so that it sees
      // every report.
      blocklet_parser_t *p = make_parser(form, t.l, true);
      for (uint64_t len : {0ull, 1ull, 5ull, 100ull, 5000ull, 30000ull}) {
        // With unusable lengths the cut falls at max or at the end of the data, whichever is
        // nearer, but never below one byte. For max 8192, 30000 bytes give 8192 and 100 give 100;
        // for max 0, any non-empty data gives 1.
        const uint64_t want = len == 0 ? 0 : std::max<uint64_t>(1, std::min(t.l.max, len));
        EXPECT_EQ(blocklet_parser_parse(p, data.data(), len), want) << len;
      }
      EXPECT_TRUE(capture.asserted(t.assertion));
      EXPECT_TRUE(capture.asserted("lib_quillon_c/pf_flex5"));
      blocklet_parser_free(p);
    }
  }
}

TEST(Flex5, MisuseIsReported) {
  core_capture capture;
  EXPECT_EQ(pf_flex5_dispatch(BLOCKLET_PARSER_OP_GET_MIN, nullptr, 0, 7), 0u);
  EXPECT_TRUE(capture.asserted("Flex5: Invalid implementation type 7"));
  // The message carries the operation's number, so renumbering BLOCKLET_PARSER_OP_GET_MIN would
  // break the next expectation.
  EXPECT_EQ(pf_flex5_01(BLOCKLET_PARSER_OP_GET_MIN, nullptr, nullptr, 0), 0u);
  EXPECT_TRUE(capture.asserted("p_context can not be NULL for operation 4017"));
  blocklet_parser_t *p = make_parser("Flex5-02", kDefaults);
  // A real context is passed so that the null check cannot fire first and hide the report on the
  // unknown operation.
  pf_flex5_02(12345, p->context, nullptr, 0);
  EXPECT_TRUE(capture.asserted("Flex5-02: Unknown operation argument."));
  blocklet_parser_free(p);
  // The versioned name depends on the type alone, so this operation has to work without a context,
  // unlike the minimum asked for above.
  EXPECT_STREQ(blocklet_parser_text(pf_flex5_dispatch(BLOCKLET_PARSER_OP_VERSIONED_NAME, nullptr,
                                                      0, FLEX5_TYPE_CK)),
               "Flex5-CK");
}

}  // namespace
