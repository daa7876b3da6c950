// Helpers shared by the signature tests: seeded random bytes, random
// splits, hex text, and independent references (OpenSSL, zlib's own
// crc32_z, LibTomCrypt).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/signature.h"

inline std::vector<unsigned char> random_bytes(std::mt19937_64 &rng, size_t n) {
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = static_cast<unsigned char>(rng());
  return v;
}

inline std::string hex_upper(const void *bytes, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Feeds the bytes to sg in random pieces (empty pieces included) and
// returns the hex answer.
inline std::string feed_in_pieces(signature_t *sg, const std::vector<unsigned char> &data,
                                  std::mt19937_64 &rng) {
  sg_reset(sg);
  size_t at = 0;
  while (at < data.size()) {
    size_t left = data.size() - at;
    size_t n = rng() % 4 == 0 ? 0 : rng() % (left < 200 ? left + 1 : (rng() % 2 ? 200 : left + 1));
    sg_block(sg, data.data() + at, n);
    at += n;
  }
  return sg_answer_hex(sg);
}

// Independent digests of the whole buffer as upper-case hex; "" when the
// reference does not know the name.
std::string reference_digest(const std::string &name, const std::vector<unsigned char> &data);
