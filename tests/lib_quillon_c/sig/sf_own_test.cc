// The system's own signature rows: byte sums, len, chkqz1 and the MD5-based
// test fingerprints against straightforward computations and MD5, and
// Playback_MD5's recognition of whole mock blocklets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/sig/rs_mocklet.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/sig/sig_test_util.h"

namespace {

// Feeds data to signatures by id and compares their hex answers with sums computed in the test,
// with a reference MD5, or with the name inside a mock blocklet. The usual path is create, block,
// answer, destroy, and the helper here does it in one block call, which matters because
// Playback_MD5 recognises a mock blocklet only when it arrives whole. The playback tests also
// depend on a process-wide mode flag, so the test that clears it has to come last.
std::string answer_of(uint32_t id, const std::vector<unsigned char> &data) {
  signature_t *sg = sg_create(id);
  sg_block(sg, data.data(), data.size());
  std::string a = sg_answer_hex(sg);
  sg_destroy(sg);
  return a;
}

// Writes the low bytes of v with the highest first, so be(256, 2) is 0100. The buffer limits bytes
// to 8.
std::string be(uint64_t v, int bytes) {
  unsigned char b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
  return hex_upper(b, bytes);
}

TEST(OwnSignatures, SumsLenAndChkqz1OnRandomData) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 20; ++round) {
    const auto data = random_bytes(rng, rng() % 3000);
    uint64_t sum = 0, v = 0;
    for (unsigned char b : data) {
      sum += b;
      // The running value starts at 0, and each byte adds one besides its own value. A single zero
      // byte therefore gives 1, which tells it apart from empty data.
      v = (3 * v + b + 1) % 65536;
    }
    EXPECT_EQ(answer_of(SF_SUM1, data), be(sum & 0xFF, 1));
    EXPECT_EQ(answer_of(SF_SUM2, data), be(sum & 0xFFFF, 2));
    EXPECT_EQ(answer_of(SF_SUM4, data), be(sum & 0xFFFFFFFF, 4));
    EXPECT_EQ(answer_of(SF_LEN, data), be(data.size(), 8));
    EXPECT_EQ(answer_of(SF_CHKQZ1, data), be(v, 2));
  }
  const std::vector<unsigned char> ones(256, 1);
  // The 256 ones add up to 0x100: the one-byte sum wraps to 00 and the two-byte sum shows 0100.
  EXPECT_EQ(answer_of(SF_SUM1, ones), "00");
  EXPECT_EQ(answer_of(SF_SUM2, ones), "0100");
  EXPECT_EQ(answer_of(SF_CHKQZ1, {}), "0000");
  EXPECT_EQ(answer_of(SF_CHKQZ1, {0}), "0001");
}

TEST(OwnSignatures, LenRefusesAStreamPastTwoToTheSixtyFour) {
  signature_t *sg = sg_create(SF_LEN);
  core_capture capture;
  static const unsigned char byte = 0;
  // The length is only counted, never read, so a huge length is harmless here.
  sg_table(SF_LEN)->sgi_block(sg->sgf_context, &byte, ~0ull);
  EXPECT_TRUE(capture.asserts().empty());
  sg_table(SF_LEN)->sgi_block(sg->sgf_context, &byte, 1);
  EXPECT_TRUE(capture.asserted("Data stream is too long."));
  sg_destroy(sg);
}

TEST(OwnSignatures, CollisionRowsKeepPartsOfTheMd5) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < 20; ++round) {
    const auto data = random_bytes(rng, rng() % 500);
    const std::string md5 = reference_digest("md5", data);
    // Four hex digits are the first two bytes of the MD5, and 28 zeros fill the answer up to 16
    // bytes.
    EXPECT_EQ(answer_of(SF_COLLISION, data), md5.substr(0, 4) + std::string(28, '0'));
    std::string partial;
    // Repeats byte 8 of the MD5 eight times in place of the first half; the second half stays as
    // it is.
    for (int i = 0; i < 8; ++i) partial += md5.substr(16, 2);
    EXPECT_EQ(answer_of(SF_PARTIAL_COLLISION, data), partial + md5.substr(16));
  }
  // Two inputs whose MD5 share the first two bytes collide.
  std::vector<unsigned char> a = {0}, b;
  const std::string want = reference_digest("md5", a).substr(0, 4);
  // The loop ends on a match of 16 bits, which takes about 65536 tries on average. The candidates
  // have three bytes, so none can equal the one-byte input.
  for (uint32_t i = 1;; ++i) {
    b = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
         static_cast<unsigned char>(i >> 16)};
    if (reference_digest("md5", b).substr(0, 4) == want) break;
  }
  EXPECT_EQ(answer_of(SF_COLLISION, a), answer_of(SF_COLLISION, b));
  EXPECT_NE(answer_of(SF_MD5, a), answer_of(SF_MD5, b));
}

// Makes a mock blocklet without a compressed length; the name must have 16 bytes to be recognised
// by Playback_MD5.
std::vector<unsigned char> mock(uint32_t length, const std::string &name) {
  std::vector<unsigned char> m(length);
  rs_mocklet_make(length, 0xFFFFFFFFu, static_cast<uint32_t>(name.size()), name.data(), m.data());
  return m;
}

TEST(OwnSignatures, PlaybackAnswersTheNameOfAWholeMockBlocklet) {
  const std::string name = "0123456789ABCDEF";
  const auto m = mock(100, name);
  // The answer is the raw name, which is as long as an MD5.
  EXPECT_EQ(answer_of(SF_PLAYBACK_MD5, m), hex_upper(name.data(), 16));

  // Split over two calls: the MD5 of its bytes.
  signature_t *sg = sg_create(SF_PLAYBACK_MD5);
  // Neither half is a whole mock blocklet: the first records 100 bytes but has 50, and the second
  // has no header.
  sg_block(sg, m.data(), 50);
  sg_block(sg, m.data() + 50, 50);
  EXPECT_EQ(sg_answer_hex(sg), reference_digest("md5", m));
  // A mock blocklet, then any other block: the MD5 of everything (flag set).
  ASSERT_EQ(rs_mocklet_get_mode(), 1);
  sg_reset(sg);
  sg_block(sg, m.data(), m.size());
  sg_block(sg, "x", 1);
  std::vector<unsigned char> all = m;
  all.push_back('x');
  EXPECT_EQ(sg_answer_hex(sg), reference_digest("md5", all));
  // A clone keeps the recognised name.
  sg_reset(sg);
  sg_block(sg, m.data(), m.size());
  signature_t *clone = sg_copy(sg);
  EXPECT_EQ(std::string(sg_answer_hex(clone)), hex_upper(name.data(), 16));
  sg_destroy(clone);
  sg_destroy(sg);

  // A shorter name is not recognised.
  const auto short_name = mock(100, "fifteen-bytes..");
  EXPECT_EQ(answer_of(SF_PLAYBACK_MD5, short_name), reference_digest("md5", short_name));
}

TEST(OwnSignatures, PlaybackVectorOverwritesMockRecordsOnly) {
  const std::string name = "NAME-OF-BLOCKLET";
  const auto m = mock(5000, name);
  std::mt19937_64 rng(6);
  const auto other = random_bytes(rng, 4000);
  unsigned char out[3][16];
  // Each record has its own output. The third is one byte short of the 5000 its header records, so
  // it gets the MD5 of its 4999 bytes.
  sg_vector_record_t r[3] = {{m.data(), m.size(), out[0]},
                             {other.data(), other.size(), out[1]},
                             {m.data(), 4999, out[2]}};
  sg_vector(SF_PLAYBACK_MD5, r, 3);
  EXPECT_EQ(hex_upper(out[0], 16), hex_upper(name.data(), 16));
  EXPECT_EQ(hex_upper(out[1], 16), reference_digest("md5", other));
  EXPECT_EQ(hex_upper(out[2], 16),
            reference_digest("md5", std::vector<unsigned char>(m.begin(), m.begin() + 4999)));
}

// Runs last in this file: the flag is only ever cleared.
TEST(OwnSignatures, ZPlaybackWithModeClearedSkipsTheMd5OfMockBlocklets) {
  const std::string name = "0123456789ABCDEF";
  const auto m = mock(64, name);
  // Cleared before any data is given, because the flag decides whether a recognised blocklet is
  // hashed as well.
  rs_mocklet_clear_mode();
  EXPECT_EQ(rs_mocklet_get_mode(), 0);
  signature_t *sg = sg_create(SF_PLAYBACK_MD5);
  sg_block(sg, m.data(), m.size());
  // The name is still the answer for a lone mock blocklet; the flag matters when more data
  // follows.
  EXPECT_EQ(std::string(sg_answer_hex(sg)), hex_upper(name.data(), 16));
  sg_block(sg, "x", 1);  // the mock blocklet never entered the MD5
  EXPECT_EQ(std::string(sg_answer_hex(sg)), reference_digest("md5", {'x'}));
  sg_destroy(sg);
}

}  // namespace
