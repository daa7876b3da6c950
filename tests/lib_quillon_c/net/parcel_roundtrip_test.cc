// Parcels from the send side through a loopback client/server stream into
// the receive side, with compression and encryption on and off: data comes
// out byte-identical per channel, EOC and EOT arrive, and the next
// transaction continues numbering and the cipher chain. The enciphered form
// on the wire is checked against OpenSSL's own AES-CBC.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <random>
#include <thread>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/transact_receive.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/net/parcel_test_util.h"

namespace {

// One array serves all the ciphers, which take a prefix of it: 16 bytes for AES-128, 24 for triple
// DES, 32 for AES-256. openssl_decipher reads the first 16 bytes of the same array.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// One way of carrying parcels, run through each TEST_P below. A null cipher leaves the stream in
// the clear, and key_length then goes unused.
struct Regime {
  const char *name;
  uint32_t algorithm;  // 0: no compression
  encrypt_function_t cipher;
  uint64_t key_length;
};

// Holds both ends of one connection for a test. TearDown destroys the send and receive sides while
// the streams in pair are still open, because members are destroyed after TearDown has run.
class ParcelRoundTrip : public testing::TestWithParam<Regime> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.a && pair.b);
    ASSERT_EQ(transact_send_new(pair.a, &send), nullptr);
    ASSERT_EQ(transact_receive_new(pair.b, false, 0, &receive), nullptr);
    const Regime &r = GetParam();
    // Both sides need the same cipher, key and length, set before the first parcel, since the
    // receive side follows the cipher chain from its start.
    if (r.cipher) {
      transact_send_encrypt(send, r.cipher, kKey, r.key_length);
      transact_receive_decrypt(receive, r.cipher, kKey, r.key_length);
    }
  }
  void TearDown() override {
    transact_send_destroy(send);
    transact_receive_destroy(receive);
    // The index into asserts() is evaluated only when the expectation fails, so an empty list is
    // not indexed.
    EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
  }
  void compress_channels(const std::vector<uint32_t> &channels) {
    // Algorithm 0 leaves both sides untouched. Otherwise the two must be set for the same
    // channels; the receive side is given just the channel, not the algorithm.
    if (!GetParam().algorithm) return;
    for (uint32_t c : channels) {
      transact_send_set_compression(send, c, GetParam().algorithm);
      transact_receive_set_decompression(receive, c);
    }
  }

  // One parcel to send; empty data gives a parcel that carries nothing but its flags.
  struct Piece {
    uint32_t channel;
    uint16_t flags;
    bytes_t data;
  };

  // Sends the pieces in a writer thread (large parcels fill the socket)
  // and receives until EOT; returns the data per channel.
  std::map<uint32_t, bytes_t> exchange(uint64_t transaction, const std::vector<Piece> &pieces) {
    // Until the join, the writer alone uses send and this thread alone uses receive, so neither
    // needs a lock. The join also keeps pieces, captured by reference, alive for as long as the
    // writer reads it.
    std::thread writer([&] {
      for (const Piece &p : pieces) {
        error_stack_t *e = send_parcel(send, p.channel, transaction, p.flags, p.data.data(),
                                       p.data.size());
        EXPECT_EQ(e, nullptr) << all_messages(e);
        es_free(e);
      }
    });
    std::map<uint32_t, bytes_t> got;
    bool eot = false;
    // At most one receive per piece sent: if EOT got lost, one more receive would wait for a
    // parcel that nobody sends. The loop ends instead and the check of eot after the join fails.
    for (size_t i = 0; i < pieces.size() && !eot; i++) {
      uint32_t number = 0;
      error_stack_t *e = transact_receive_parcel(receive, nullptr, &number, &eot);
      EXPECT_EQ(e, nullptr) << all_messages(e);
      if (e) {
        es_free(e);
        break;
      }
      for (uint32_t c = 0; c < PARCEL_CHANNELS; c++) {
        // Indexing creates an empty entry for a silent channel, so callers can compare channels
        // that got no data.
        bytes_t &out = got[c];
        // Drains whatever the channel holds after this parcel and appends it, so the result does
        // not depend on data coming out with the very parcel that carried it.
        size_t n = transact_receive_available(receive, c);
        size_t at = out.size();
        out.resize(at + n);
        if (n) {
          EXPECT_EQ(transact_receive_take(receive, c, out.data() + at, n), n);
        }
      }
    }
    writer.join();
    EXPECT_TRUE(eot);
    return got;
  }

  core_capture capture;
  parcel_pair pair;
  transact_send_t *send = nullptr;
  transact_receive_t *receive = nullptr;
};

// The compressible form repeats seven bytes and raises every thousandth by one: index 0 gives 'b'
// rather than 'a', and index 1000 (1000 % 7 = 6) gives newline plus one. The seed matters only to
// the random form, which is the same on every run.
bytes_t pattern(size_t n, unsigned seed, bool compressible) {
  std::mt19937 g(seed);
  bytes_t b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = compressible ? static_cast<uint8_t>("abcabd\n"[i % 7] + (i % 1000 == 0))
                        : static_cast<uint8_t>(g());
  return b;
}

TEST_P(ParcelRoundTrip, ChannelsArriveIntactAcrossTwoTransactions) {
  // Channels 0 and 4 stay uncompressed, so under a compressing regime both kinds share one stream.
  compress_channels({1, 2, 3});
  std::vector<Piece> first = {
      {0, PARCEL_FLAG_EOC, pattern(5, 1, true)},
      {1, 0, pattern(1, 2, false)},
      {1, 0, pattern(65521, 3, true)},      // largest pooled size class
      {2, 0, pattern(65522, 4, false)},     // first exact-size buffer
      {1, PARCEL_FLAG_EOC, pattern(262144, 5, true)},
      {3, PARCEL_FLAG_EOC, {}},             // bare EOC
      {4, 0, pattern(1000, 6, false)},
      {0, PARCEL_FLAG_EOT, {}},
  };
  std::map<uint32_t, bytes_t> got = exchange(1, first);
  std::map<uint32_t, bytes_t> want;
  // The expected data is the pieces of a channel joined in sending order; channel 1 gets 1 + 65521
  // + 262144 = 327666 bytes.
  for (const Piece &p : first)
    want[p.channel].insert(want[p.channel].end(), p.data.begin(), p.data.end());
  for (uint32_t c = 0; c < 5; c++) EXPECT_TRUE(got[c] == want[c]) << "channel " << c;
  // Channels 2 and 4 carried data without an EOC, and others carried nothing, yet EOT has to end
  // them too.
  for (uint32_t c = 0; c < PARCEL_CHANNELS; c++)
    EXPECT_TRUE(transact_receive_channel_ended(receive, c));
  EXPECT_EQ(transact_receive_count(receive), first.size());
  EXPECT_EQ(transact_send_count(send), first.size());
  // With the channels drained, every parcel buffer must be back with the manager.
  EXPECT_EQ(parcel_manager_allocated(receive->manager), 0u);

  // End of the transaction on both sides, as the transaction layer does it.
  transact_send_clear_compression(send);
  // The ciphers are not set again after the resets, so the second exchange can be read only if
  // both chains go on from where the first one stopped.
  transact_send_reset(send);
  transact_receive_clear_decompression(receive);
  transact_receive_reset(receive);
  EXPECT_EQ(transact_receive_number(receive), 2u);

  // Channel 2 was compressed in the first transaction and is not set up again, so these bytes
  // travel uncompressed; a decompressor left over on the receive side would spoil them.
  std::vector<Piece> second = {
      {2, PARCEL_FLAG_EOC, pattern(3000, 7, true)},
      {0, PARCEL_FLAG_EOT, {}},
  };
  got = exchange(2, second);
  EXPECT_TRUE(got[2] == second[0].data);
  // The parcel count runs on across the reset: 8 + 2 = 10.
  EXPECT_EQ(transact_receive_count(receive), first.size() + second.size());
}

TEST_P(ParcelRoundTrip, TrailerCrcOffStillDelivers) {
  compress_channels({5});
  // Only the send side is told. The receive side has to accept the parcels of channel 5 without
  // being set up for it.
  transact_send_crc_off(send, 5);
  std::vector<Piece> pieces = {{5, 0, pattern(70000, 8, true)}, {0, PARCEL_FLAG_EOT, {}}};
  std::map<uint32_t, bytes_t> got = exchange(1, pieces);
  EXPECT_TRUE(got[5] == pieces[0].data);
}

const Regime kRegimes[] = {
    {"plain", 0, nullptr, 0},
    {"gzip", COMPRESS_GZIP, nullptr, 0},
    {"rlc", COMPRESS_RLC, nullptr, 0},
    {"bzip2", COMPRESS_BZIP2, nullptr, 0},
    {"aes128", 0, ef_aes128cbc, 16},
    {"des3", 0, ef_des3cbc, 24},
    {"gzip_aes256", COMPRESS_GZIP, ef_aes256cbc, 32},
    {"fastgzip_des3", COMPRESS_FAST_GZIP, ef_des3cbc, 24},
};

// The regime's name becomes the suffix of the test name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Regimes, ParcelRoundTrip, testing::ValuesIn(kRegimes),
                         [](const testing::TestParamInfo<Regime> &i) { return i.param.name; });

// Deciphers bytes with OpenSSL's AES-128-CBC, zero vector, no padding, as
// one chain.
bytes_t openssl_decipher(const bytes_t &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {0};
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv), 1);
  // Without padding, EVP_DecryptUpdate hands out the last block as well, so whole blocks in give
  // the same number of bytes out and no final call is needed. With padding on, it would hold that
  // block back.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  bytes_t out(in.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(ParcelCipher, WholeParcelsFormOneAesChainWithTwelveBytePrefix) {
  core_capture capture;
  parcel_pair pair;
  transact_send_t *send = nullptr;
  ASSERT_EQ(transact_send_new(pair.a, &send), nullptr);
  transact_send_encrypt(send, ef_aes128cbc, kKey, 16);
  ASSERT_EQ(send_parcel(send, 3, 1, 0, "hello", 5), nullptr);  // 12+20+5+7+4 = 48
  ASSERT_EQ(send_parcel(send, 0, 1, PARCEL_FLAG_EOT, nullptr, 0), nullptr);  // 12+20+12+4 = 48
  bytes_t wire = read_bytes(pair.b, 96);
  ASSERT_EQ(wire.size(), 96u);
  bytes_t plain = openssl_decipher(wire);
  ASSERT_EQ(plain.size(), 96u);
  // After the 12 prefix bytes come the number at 12, transaction at 16, channel at 20, flags at
  // 22, length at 24 and header CRC at 28. The data starts at 32 and the trailer CRC sits in the
  // last four bytes, at 44.
  const uint8_t *p = plain.data();
  EXPECT_EQ(get_u32(p + 12), 1u);
  EXPECT_EQ(get_u16(p + 20), 3u);
  EXPECT_EQ(get_u32(p + 24), 5u);
  // The header CRC covers the prefix too: 12 bytes plus the 16 header bytes before it.
  EXPECT_EQ(get_u32(p + 28), ref_crc32(p, 28));
  EXPECT_EQ(std::string(p + 32, p + 37), "hello");
  // The trailer CRC covers everything before it, the header CRC and padding included.
  EXPECT_EQ(get_u32(p + 44), ref_crc32(p, 44));
  // A chain restarted at the second parcel would garble its first 16 bytes here, that is the
  // prefix and the number checked next.
  const uint8_t *q = p + 48;
  EXPECT_EQ(get_u32(q + 12), 2u);
  EXPECT_EQ(get_u16(q + 22), PARCEL_FLAG_EOT);
  EXPECT_EQ(get_u32(q + 28), ref_crc32(q, 28));
  EXPECT_EQ(get_u32(q + 44), ref_crc32(q, 44));
  transact_send_destroy(send);
  EXPECT_TRUE(capture.asserts().empty());
}

TEST(ParcelSendFailure, WriteErrorCarriesTheConnectionText) {
  core_capture capture;
  parcel_pair pair;
  transact_send_t *send = nullptr;
  ASSERT_EQ(transact_send_new(pair.a, &send), nullptr);
  pair.close_b();
  // Each send uses a quarter of this buffer, so the 64 attempts below offer 16 MiB at most, far
  // more than one send's worth.
  bytes_t big(1 << 20, 1);
  error_stack_t *e = nullptr;
  // The first writes may still land in socket buffers; the peer's reset
  // fails a later one.
  for (int i = 0; i < 64 && !e; i++) e = send_parcel(send, 0, 1, 0, big.data(), 262144);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_COMMUNICATION);
  // The last message is the outermost one, added by the send side. A count above one shows that
  // the connection's own text is kept beneath it.
  EXPECT_EQ(std::string(es_message(e, es_count(e) - 1)), "Error writing parcel to client server.");
  EXPECT_GT(es_count(e), 1u) << all_messages(e);
  es_free(e);
  transact_send_destroy(send);
}

}  // namespace
