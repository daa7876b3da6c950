// Hostile input: every filter's callbacks and the master filter take random
// bytes, random bytes with magics planted, mutated and truncated headers,
// each on a buffer of exactly its length, without a sanitizer report, an
// assertion or a hang.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter_fuzz_test_util.h"
#include "filter_test_util.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

using RandomInput = filter_framework;

std::string random_bytes(std::mt19937_64 &rng, size_t n) {
  std::string s(n, '\0');
  for (auto &c : s) c = char(rng());
  return s;
}

// Random bytes with magics of every filter at random places, some of them
// at the place their header would start.
std::string planted(std::mt19937_64 &rng, size_t n, unsigned count) {
  std::string s = random_bytes(rng, n);
  for (unsigned i = 0; i < count; ++i) {
    const bp_filter_registration_t *r =
        bp_filter_registration_get(rng() % bp_filter_registration_count());
    const size_t at = size_t(rng() % n);
    if (at + r->magic_length <= n)
      s.replace(at, r->magic_length, reinterpret_cast<const char *>(r->magic), r->magic_length);
  }
  return s;
}

// Valid headers of the formats, damaged in a few bytes and cut short.
std::string damaged_headers(std::mt19937_64 &rng) {
  std::string s;
  for (int i = 0; i < 6; ++i) {
    switch (rng() % 4) {
      case 0:
        s += tar_member("m", random_bytes(rng, rng() % 2000));
        break;
      case 1:
        s += dump_record(uint32_t(1 + rng() % 7), uint32_t(rng() % 4), rng() % 5000);
        break;
      case 2:
        s += mtf_stream("STAN", rng() % 300) + random_bytes(rng, rng() % 300);
        break;
      default:
        s += mtf_stream("CSUM", 8) + random_bytes(rng, 8);
        break;
    }
  }
  for (int i = 0; i < 8 && !s.empty(); ++i) s[rng() % s.size()] = char(rng());
  s.resize(rng() % (s.size() + 1));
  return s;
}

TEST_F(RandomInput, EveryFilterTakesHostileBytes) {
  core_capture capture;  // no assertion may be reachable from the bytes
  std::mt19937_64 rng(99);
  for (uint64_t i = 0; i < bp_filter_registration_count(); ++i) {
    const bp_filter_registration_t *r = bp_filter_registration_get(i);
    SCOPED_TRACE(r->name);
    for (int round = 0; round < 150; ++round) {
      const size_t n = size_t(rng() % (std::min<uint32_t>(r->header_size, 20000) * 3 + 64));
      std::string bytes = round % 3 == 0   ? random_bytes(rng, n)
                          : round % 3 == 1 ? planted(rng, n + 64, 8)
                                           : damaged_headers(rng);
      fuzz_filter_callbacks(r, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
  }
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
}

TEST_F(RandomInput, MasterFilterTakesHostileStreams) {
  core_capture capture;
  std::mt19937_64 rng(1234);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    switch (round % 3) {
      case 0:
        bytes = planted(rng, 4 + rng() % 200000, 300);
        break;
      case 1:
        bytes = random_bytes(rng, 4) + damaged_headers(rng) + damaged_headers(rng);
        break;
      default:
        bytes = random_bytes(rng, 4 + rng() % 5000);
        break;
    }
    fuzz_master_filter(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  }
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
}

}  // namespace
