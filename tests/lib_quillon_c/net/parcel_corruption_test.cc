// Damaged and hostile parcels never crash the receive side and never end in
// an assertion: every single damaged byte of a real parcel (plain,
// compressed, enciphered) is an error, every truncation is an error, and
// parcels with correct CRCs around random headers and damaged compressed
// blocks are either accepted or refused cleanly. Runs under ASan too.
#include <gtest/gtest.h>

#include <random>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/transact_receive.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/net/parcel_test_util.h"

namespace {

const unsigned char kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct Kind {
  const char *name;
  uint32_t algorithm;  // 0: plain channel
  bool encrypted;
  uint16_t flags;
  size_t length;
};

// Either pointer may be null: real_parcel passes just the send side, receive_from just the receive
// side. Compression is set for channel 1 alone, and the receive side is told the channel but not
// the algorithm.
void configure(const Kind &k, transact_send_t *s, transact_receive_t *r) {
  if (k.algorithm) {
    if (s) transact_send_set_compression(s, 1, k.algorithm);
    if (r) transact_receive_set_decompression(r, 1);
  }
  if (k.encrypted) {
    if (s) transact_send_encrypt(s, ef_aes128cbc, kKey, 16);
    if (r) transact_receive_decrypt(r, ef_aes128cbc, kKey, 16);
  }
}

// The bytes the send side writes for one parcel of that kind.
bytes_t real_parcel(const Kind &k) {
  parcel_pair pair;
  transact_send_t *s = nullptr;
  EXPECT_EQ(transact_send_new(pair.a, &s), nullptr);
  configure(k, s, nullptr);
  bytes_t data(k.length);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>("parcel "[i % 7]);
  // configure compresses channel 1, so data goes there; the EOT parcel goes on channel 0.
  uint32_t channel = (k.flags & PARCEL_FLAG_EOT) ? 0 : 1;
  EXPECT_EQ(send_parcel(s, channel, 1, k.flags, data.data(), data.size()), nullptr);
  transact_send_destroy(s);
  pair.close_a();
  // Asks for 65536 bytes, far beyond the longest parcel here, so end a has to be closed first to
  // give the read an end.
  bytes_t wire = read_bytes(pair.b, 1 << 16);
  return wire;
}

// Null means the parcel was accepted; otherwise the caller owns the error and frees it with
// es_free.
error_stack_t *receive_from(const Kind &k, const bytes_t &bytes) {
  return receive_fresh(bytes, [&](transact_receive_t *r) { configure(k, nullptr, r); });
}

// The names become test name suffixes, so they must be unique and made of letters, digits and
// underscores.
const Kind kKinds[] = {
    {"plain", 0, false, 0, 37},
    {"plain_eoc", 0, false, PARCEL_FLAG_EOC, 8},
    {"eot", 0, false, PARCEL_FLAG_EOT, 0},
    {"gzip", COMPRESS_GZIP, false, 0, 300},
    {"rlc_bare_eoc", COMPRESS_RLC, false, PARCEL_FLAG_EOC, 0},
    {"aes", 0, true, 0, 21},
    {"gzip_aes", COMPRESS_GZIP, true, PARCEL_FLAG_EOC, 200},
};

class ParcelDamage : public testing::TestWithParam<Kind> {};

TEST_P(ParcelDamage, EveryDamagedByteIsAnError) {
  core_capture capture;
  const Kind &k = GetParam();
  bytes_t good = real_parcel(k);
  ASSERT_FALSE(good.empty());
  // The untouched parcel must pass first, or the errors below would prove nothing about the
  // damage.
  error_stack_t *e = receive_from(k, good);
  ASSERT_EQ(e, nullptr) << all_messages(e);
  for (size_t i = 0; i < good.size(); i++) {
    // Flips the lowest bit, then the highest, so a byte 0x41 becomes 0x40 and 0xC1.
    for (uint8_t flip : {0x01, 0x80}) {
      bytes_t bad = good;
      bad[i] ^= flip;
      e = receive_from(k, bad);
      EXPECT_NE(e, nullptr) << "byte " << i << " flip " << int(flip);
      es_free(e);
    }
  }
  // gtest evaluates the streamed part on failure alone, so asserts()[0] is not reached with an
  // empty list.
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
}

TEST_P(ParcelDamage, EveryTruncationIsAnError) {
  core_capture capture;
  const Kind &k = GetParam();
  bytes_t good = real_parcel(k);
  for (size_t n = 0; n < good.size(); n++) {
    error_stack_t *e = receive_from(k, bytes_t(good.begin(), good.begin() + n));
    ASSERT_NE(e, nullptr) << n;
    std::string m = first_message(e);
    EXPECT_TRUE(m.find("Remote server closed connection") == 0 ||
                m.find("Socket has been closed at remote") == 0)
        << n << ": " << all_messages(e);
    es_free(e);
  }
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
}

INSTANTIATE_TEST_SUITE_P(Kinds, ParcelDamage, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind> &i) { return i.param.name; });

// Big-endian: 0x01020304 is stored as 01 02 03 04. The caller makes sure that at + 4 stays within
// b.
void put_u32_at(bytes_t &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A compressed block of the codec with one body byte changed and both its
// checksums made right again, so the damage reaches the codec itself.
bytes_t damaged_block(uint32_t algorithm, std::mt19937 &g) {
  bytes_t raw(200 + g() % 2000);
  // Nine of every 13 bytes are 'x' and the other four random, which gives the codec both runs and
  // literal bytes.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i % 13 < 9 ? 'x' : g());
  bytes_t b(raw.size() + 32);
  size_t n = 0;
  error_stack_t *e = compress_one_block(algorithm, 2, raw.data(), raw.size(), b.data(), b.size(), &n);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  b.resize(n);
  // Without a body the modulo below would divide by zero.
  if (b.size() > 32) {
    size_t at = 32 + g() % (b.size() - 32);
    b[at] = static_cast<uint8_t>(g());
    // The body checksum goes first: it lies in bytes 9 to 12, which the header checksum at 28
    // covers.
    put_u32_at(b, 9, ref_crc32(b.data() + 32, b.size() - 32));
  }
  if (g() % 4 == 0) put_u32_at(b, 13, g());  // a lying raw length
  put_u32_at(b, 28, ref_crc32(b.data(), 28));
  return b;
}

TEST(ParcelHostile, RandomHeadersAndDamagedBlocksAreHandledCleanly) {
  core_capture capture;
  std::mt19937 g(20261217);
  const uint32_t codecs[] = {COMPRESS_RLC, COMPRESS_GZIP, COMPRESS_BZIP2, COMPRESS_FAST_GZIP,
                             COMPRESS_LZ_JB, COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB};
  int accepted = 0;
  for (int i = 0; i < 400; i++) {
    parcel_fields s;
    // A fresh receiver expects parcel 1 of transaction 1, so about seven in eight draws give 1 and
    // can reach the later checks.
    s.number = g() % 8 ? 1 : g() % 3;
    s.transaction = g() % 8 ? 1 : g();
    s.channel = static_cast<uint16_t>(g() % 8 ? 1 : g() % 40);
    s.flags = static_cast<uint16_t>(g() % 16);
    bool compressing = g() % 2;
    if (compressing && g() % 4) {
      // EOT with the compressed flag is refused as a bad header, which would keep the block from
      // reaching the codec.
      s.flags = static_cast<uint16_t>((s.flags | PARCEL_FLAG_COMPRESSED) & ~PARCEL_FLAG_EOT);
      s.data = damaged_block(codecs[g() % (sizeof codecs / sizeof codecs[0])], g);
    } else {
      s.data.resize(g() % 100);
      for (uint8_t &c : s.data) c = static_cast<uint8_t>(g());
    }
    // For a receive side configure only tests whether algorithm is non-zero, so GZIP here serves
    // blocks of the other codecs too.
    Kind k = {"hostile", compressing ? COMPRESS_GZIP : 0u, false, 0, 0};
    error_stack_t *e = receive_from(k, build_parcel(s));
    if (!e) accepted++;
    es_free(e);
  }
  // Shows that the mix gets past the checks at least once; a loop of nothing but refusals fails
  // here.
  EXPECT_GT(accepted, 0);
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
}

}  // namespace
