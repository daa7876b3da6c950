// MD5 against the RFC 1321 test suite and against `openssl dgst -md5` on
// random data of many lengths, whole, chunked and from unaligned addresses.
#include "lib/md5.h"

#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Compares the MD5 code with published digests and with the openssl command, turning every digest
// into hex text before comparing. The same bytes are hashed in one call and through init, a series
// of updates and final, which must agree however the input is split or aligned. The one-call
// helper serves the fixed cases and the random ones; the random test is reported as missing its
// tool when openssl cannot be run.
std::string hex_of(const void *data, size_t len) {
  uint8_t d[MD5_DIGEST_LEN];
  md5_digest(data, (int32_t)len, d);
  char hex[MD5_HEX_LEN];
  EXPECT_EQ(md5_to_hex(d, hex), 0);
  return hex;
}

TEST(Md5, Rfc1321Suite) {
  struct { const char *in, *out; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto &c : cases) EXPECT_EQ(hex_of(c.in, strlen(c.in)), c.out) << c.in;
}

TEST(Md5, HexIsLowerCaseAndChecksPointers) {
  uint8_t d[MD5_DIGEST_LEN];
  // The sum wraps at 256, giving AB, BC, CD, DE, EF, 00, 11 and so on to AA, so each of the 16 hex
  // digits appears.
  for (int i = 0; i < MD5_DIGEST_LEN; i++) d[i] = (uint8_t)(0xAB + i * 17);
  char hex[MD5_HEX_LEN];
  ASSERT_EQ(md5_to_hex(d, hex), 0);
  EXPECT_EQ(strlen(hex), 32u);
  for (char c : std::string(hex)) EXPECT_TRUE(isdigit(c) || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(md5_to_hex(nullptr, hex), -1);
  EXPECT_EQ(md5_to_hex(d, nullptr), -1);
}

TEST(Md5, NonPositiveLengthUpdatesNothing) {
  md5_ctx_t c;
  md5_init(&c);
  md5_update(&c, "xyz", 0);
  md5_update(&c, "xyz", -5);
  uint8_t d[MD5_DIGEST_LEN];
  md5_final(&c, d);
  char hex[MD5_HEX_LEN];
  md5_to_hex(d, hex);
  // This is the digest of the empty message, so neither call touched the context.
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
}

std::string openssl_md5(const std::vector<uint8_t> &data) {
  char path[] = "/tmp/md5_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  close(fd);
  // With -r the digest is printed before the file name, so the first 32 characters of the line are
  // the digest.
  std::string cmd = std::string("openssl dgst -md5 -r ") + path;
  FILE *p = popen(cmd.c_str(), "r");
  char line[256] = {0};
  if (p != nullptr) {
    // A failed read leaves an empty string, which makes the comparison fail.
    if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    pclose(p);
  }
  unlink(path);
  return std::string(line).substr(0, 32);
}

TEST(Md5, AgreesWithOpensslOnRandomData) {
  if (system("openssl version >/dev/null 2>&1") != 0) ORVIK_MISSING("no openssl");
  std::mt19937 rng(1321);
  std::vector<size_t> lengths;
  // Covers both sides of the 64-byte block ends and of the padding limit, where 56 leftover bytes
  // need an extra block.
  for (size_t n = 0; n <= 130; n++) lengths.push_back(n);
  for (size_t n : {183u, 255u, 256u, 257u, 1000u, 4095u, 4096u, 65537u, 262144u, 1000003u})
    lengths.push_back(n);
  for (size_t len : lengths) {
    // The three spare bytes let the same data also be hashed from an address off any word
    // boundary.
    std::vector<uint8_t> buf(len + 3);
    for (auto &b : buf) b = (uint8_t)rng();
    std::vector<uint8_t> data(buf.begin() + 3, buf.end());
    std::string want = openssl_md5(data);
    // Whole, from an unaligned address, and in uneven chunks.
    EXPECT_EQ(hex_of(data.data(), len), want) << len;
    EXPECT_EQ(hex_of(buf.data() + 3, len), want) << len;
    md5_ctx_t c;
    md5_init(&c);
    size_t off = 0, step = 1;
    while (off < len) {
      size_t k = std::min(step, len - off);
      md5_update(&c, buf.data() + 3 + off, (int32_t)k);
      off += k;
      // Steps run 1, 4, 13, 40, 24, 73 and stay between 1 and 97, so updates end at varied places
      // inside a block and some span a block end.
      step = step * 3 % 97 + 1;
    }
    uint8_t d[MD5_DIGEST_LEN];
    md5_final(&c, d);
    char hex[MD5_HEX_LEN];
    md5_to_hex(d, hex);
    EXPECT_EQ(std::string(hex), want) << "chunked " << len;
  }
}

}  // namespace
