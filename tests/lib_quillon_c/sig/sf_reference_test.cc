// The published signature rows against outside implementations on random
// data of many lengths fed in random pieces: OpenSSL (MD5, SHA-1, SHA-256),
// LibTomCrypt (MD2, MD4, Tiger), zlib (CRC-32, Adler-32) and the rhash
// program (Snefru-128/256, MD4, Tiger) where the padding agrees.
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/sig/sig_test_util.h"

namespace {

TEST(SignatureReference, RandomDataInRandomPieces) {
  const struct {
    uint32_t id;
    const char *reference;
  } rows[] = {{SF_MD5, "md5"},       {SF_SHA1, "sha1"},         {SF_SHA256, "sha256"},
              {SF_MD4, "md4"},       {SF_MD2, "md2"},           {SF_TIGER192, "tiger192"},
              {SF_TIGER160, "tiger160"}, {SF_CRC32, "crc32"},   {SF_ADLER, "adler"},
              {SF_PLAYBACK_MD5, "md5"}};
  std::mt19937_64 rng(1234567);
  for (const auto &r : rows) {
    signature_t *sg = sg_create(r.id);
    for (int round = 0; round < 60; ++round) {
      const size_t n = round < 30 ? rng() % 300 : rng() % 70000;
      const auto data = random_bytes(rng, n);
      ASSERT_EQ(feed_in_pieces(sg, data, rng), reference_digest(r.reference, data))
          << sg_nickname(r.id) << " length " << n;
    }
    sg_destroy(sg);
  }
}

// Runs `rhash OPTION FILE` and returns its upper-case digest ("" on failure).
std::string rhash(const std::string &option, const std::vector<unsigned char> &data) {
  char path[] = "/tmp/sig_rhash_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    close(fd);
    return "";
  }
  close(fd);
  const std::string command = "rhash " + option + " --simple --uppercase " + path + " 2>/dev/null";
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  unlink(path);
  const size_t space = out.find(' ');
  return space == std::string::npos ? "" : out.substr(0, space);
}

TEST(SignatureReference, RhashWherePaddingAgrees) {
  if (system("rhash --version >/dev/null 2>&1") != 0) ORVIK_MISSING("rhash not installed");
  // Snefru here hashes one zero chunk more than rhash when the input is a
  // whole number of chunks (48 bytes for snefru84, 32 for snefru88).
  const struct {
    uint32_t id;
    const char *option;
    size_t chunk;
  } rows[] = {{SF_SNEFRU84, "--snefru128", 48},
              {SF_SNEFRU88, "--snefru256", 32},
              {SF_MD4, "--md4", 0},
              {SF_TIGER192, "--tiger", 0}};
  std::mt19937_64 rng(9);
  for (const auto &r : rows) {
    signature_t *sg = sg_create(r.id);
    for (int round = 0; round < 8; ++round) {
      size_t n = round < 4 ? rng() % 200 : rng() % 20000;
      if (r.chunk && n % r.chunk == 0) ++n;
      const auto data = random_bytes(rng, n);
      ASSERT_EQ(feed_in_pieces(sg, data, rng), rhash(r.option, data))
          << sg_nickname(r.id) << " length " << n;
    }
    // On whole chunks the extra zero chunk makes the answers differ.
    if (r.chunk) {
      const auto data = random_bytes(rng, 3 * r.chunk);
      EXPECT_NE(feed_in_pieces(sg, data, rng), rhash(r.option, data)) << sg_nickname(r.id);
    }
    sg_destroy(sg);
  }
}

// Splitting never changes an answer, for every deterministic row; the ipc
// row keeps the byte-position parity across odd splits.
TEST(SignatureReference, EverySplitGivesTheWholeAnswer) {
  std::mt19937_64 rng(31);
  const auto data = random_bytes(rng, 5000);
  for (uint32_t id = 0; id < SF_ID_COUNT; ++id) {
    if (id == SF_RANDOM) continue;
    signature_t *sg = sg_create(id);
    sg_block(sg, data.data(), data.size());
    const std::string whole = sg_answer_hex(sg);
    for (int round = 0; round < 5; ++round)
      EXPECT_EQ(feed_in_pieces(sg, data, rng), whole) << sg_nickname(id);
    sg_destroy(sg);
  }
}

}  // namespace
