// The parcel on the wire, byte by byte: what the send side writes (checked
// against a bitwise reference CRC-32 and the layout rules), a parcel built
// by hand outside the library (its CRCs computed with Python's zlib) read
// by the receive side, and every rejection the receive side makes of a bad
// parcel. Hostile parcels must give errors, never assertions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rs_queue.h"
#include "lib_quillon_c/net/transact_receive.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/net/parcel_test_util.h"

namespace {

struct ArithmeticCase {
  uint32_t block;
  uint64_t length;
  uint32_t prefix, pad;
  uint64_t total;
};

// A parcel is prefix, 20-byte header, data, pad and 4-byte trailer CRC. The prefix makes the
// header end on a block boundary (4 + 20 = 24 for block 8, 12 + 20 = 32 for block 16), and the pad
// does the same for the whole parcel: 5 bytes in blocks of 8 give 4 + 20 + 5 + 7 + 4 = 40.
TEST(ParcelArithmetic, PrefixPadAndTotal) {
  const ArithmeticCase cases[] = {
      {8, 0, 4, 4, 32},     {8, 4, 4, 0, 32},     {8, 5, 4, 7, 40},
      {8, 11, 4, 1, 40},    {16, 0, 12, 12, 48},  {16, 4, 12, 8, 48},
      {16, 8, 12, 4, 48},   {16, 9, 12, 3, 48},   {8, 0x1000000, 4, 4, 0x1000020},
  };
  for (const ArithmeticCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.block << " length " << c.length);
    uint32_t p = parcel_prefix_length(c.block);
    EXPECT_EQ(p, c.prefix);
    EXPECT_EQ(parcel_pad_length(p, c.length, c.block), c.pad);
    EXPECT_EQ(parcel_total_length(p, c.length, c.block), c.total);
    // The body is what is left to read after prefix and header: for 5 bytes in blocks of 8, 5 + 7
    // + 4 = 16, which is 40 - 24.
    EXPECT_EQ(parcel_body_length(p, c.length, c.block), c.length + c.pad + 4);
  }
}

TEST(ParcelArithmetic, HeaderCodingIsBigEndian) {
  // The field bytes count up from 0x01 to 0x10, so output byte i must be i + 1 and a swapped byte
  // or field shows at its place.
  parcel_header_t h = {0x01020304, 0x05060708, 0x090A, 0x0B0C, 0x0D0E0F10};
  unsigned char out[PARCEL_FIELDS_SIZE];
  parcel_header_encode(&h, out);
  for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], i + 1) << i;
  parcel_header_t back;
  parcel_header_decode(out, &back);
  EXPECT_EQ(back.number, h.number);
  EXPECT_EQ(back.transaction, h.transaction);
  EXPECT_EQ(back.channel, h.channel);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.length, h.length);
}

// A send side on end a and a receive side on end b of a fresh connection.
class ParcelWire : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.a && pair.b);
    ASSERT_EQ(transact_send_new(pair.a, &send), nullptr);
    ASSERT_EQ(transact_receive_new(pair.b, false, 0, &receive), nullptr);
  }
  // The check comes after both destroy calls, so an assertion raised while tearing down also fails
  // the test. A test that provokes assertions on purpose must clear capture before it ends.
  void TearDown() override {
    transact_send_destroy(send);
    transact_receive_destroy(receive);
    EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
  }
  // Receives one parcel and returns its error (owned by the fixture).
  error_stack_t *receive_one() {
    // The previous error is freed here, so a returned pointer is valid only until the next call
    // and the test must not free it.
    es_free(last);
    uint32_t number = 0;
    bool eot = false;
    last = transact_receive_parcel(receive, nullptr, &number, &eot);
    return last;
  }
  // Empties the channel: the string is sized from the available count, and a short take fails the
  // check. With nothing available it takes 0 bytes and returns an empty string.
  std::string take_all(uint32_t channel) {
    std::string out(transact_receive_available(receive, channel), '\0');
    EXPECT_EQ(transact_receive_take(receive, channel, &out[0], out.size()), out.size());
    return out;
  }
  ~ParcelWire() override { es_free(last); }

  core_capture capture;
  parcel_pair pair;
  transact_send_t *send = nullptr;
  transact_receive_t *receive = nullptr;
  error_stack_t *last = nullptr;
};

struct Expected {
  uint32_t number, transaction;
  uint16_t channel, flags;
  std::string data;
};

// Checks one plain parcel of block 8 against the layout and both CRCs.
void check_parcel(const bytes_t &p, const Expected &x) {
  size_t length = x.data.size();
  // The 24 is header plus trailer CRC. For "hello", 4 + 5 + 24 = 33 is 1 over a multiple of 8, so
  // the pad is 7 and the parcel 40 bytes.
  size_t pad = (8 - (4 + length + 24) % 8) % 8;
  // ASSERT, because the offsets below would run past a shorter buffer. It leaves this helper, not
  // the calling test.
  ASSERT_EQ(p.size(), 4 + 20 + length + pad + 4);
  EXPECT_EQ(get_u32(&p[4]), x.number);
  EXPECT_EQ(get_u32(&p[8]), x.transaction);
  EXPECT_EQ(get_u16(&p[12]), x.channel);
  EXPECT_EQ(get_u16(&p[14]), x.flags);
  EXPECT_EQ(get_u32(&p[16]), length);
  // Covers the 4 prefix bytes and the 16 field bytes, and stops before the CRC itself at offset
  // 20.
  uint32_t header_crc = ref_crc32(p.data(), 20);
  EXPECT_EQ(get_u32(&p[20]), header_crc);
  EXPECT_EQ(std::string(p.begin() + 24, p.begin() + 24 + length), x.data);
  // With the no-CRC flag the trailer covers prefix and header, header CRC included, 24 bytes in
  // all; otherwise it covers everything before itself, so data and pad too.
  uint32_t trailer = (x.flags & PARCEL_FLAG_NO_CRC) ? ref_crc32(p.data(), 24)
                                                    : ref_crc32(p.data(), p.size() - 4);
  EXPECT_EQ(get_u32(&p[p.size() - 4]), trailer);
}

TEST_F(ParcelWire, FirstTransactionTextEocThenEot) {
  ASSERT_EQ(send_parcel(send, 0, 1, PARCEL_FLAG_EOC, "hello", 5), nullptr);
  ASSERT_EQ(send_parcel(send, 0, 1, PARCEL_FLAG_EOT, nullptr, 0), nullptr);
  EXPECT_EQ(transact_send_count(send), 2u);
  // "hello" makes a parcel of 40 bytes and the empty EOT one of 32 (4 + 20 + 0 + 4 + 4). Exact
  // read sizes keep the two parcels apart.
  check_parcel(read_bytes(pair.b, 40), {1, 1, 0, PARCEL_FLAG_EOC, "hello"});
  check_parcel(read_bytes(pair.b, 32), {2, 1, 0, PARCEL_FLAG_EOT, ""});
}

TEST_F(ParcelWire, FourByteDataParcelHasNoPad) {
  ASSERT_EQ(send_parcel(send, 5, 7, 0, "abcd", 4), nullptr);
  bytes_t p = read_bytes(pair.b, 32);
  check_parcel(p, {1, 7, 5, 0, "abcd"});
}

TEST_F(ParcelWire, TransactionNumberTravelsAsItsLow32Bits) {
  ASSERT_EQ(send_parcel(send, 0, 0x100000002ull, 0, "x", 1), nullptr);
  check_parcel(read_bytes(pair.b, 32), {1, 2, 0, 0, "x"});
}

TEST_F(ParcelWire, TrailerCrcOffCoversOnlyPrefixAndHeader) {
  transact_send_crc_off(send, 2);
  ASSERT_EQ(send_parcel(send, 2, 1, 0, "xyz", 3), nullptr);
  ASSERT_EQ(send_parcel(send, 1, 1, 0, "xyz", 3), nullptr);
  // The reset brings channel 2 back to a full trailer CRC, but parcel numbers go on, so the next
  // parcel is 3 and not 1.
  transact_send_reset(send);
  ASSERT_EQ(send_parcel(send, 2, 1, 0, "xyz", 3), nullptr);
  check_parcel(read_bytes(pair.b, 32), {1, 1, 2, PARCEL_FLAG_NO_CRC, "xyz"});
  check_parcel(read_bytes(pair.b, 32), {2, 1, 1, 0, "xyz"});
  check_parcel(read_bytes(pair.b, 32), {3, 1, 2, 0, "xyz"});
}

TEST_F(ParcelWire, SendRefusesDataNoReceiverTakes) {
  // One byte over the limit must be refused before anything is written: the next parcel is still
  // number 1 and is the first thing end b reads.
  bytes_t big(PARCEL_MAX_LENGTH + 1, 0);
  error_stack_t *e = send_parcel(send, 0, 1, 0, big.data(), big.size());
  EXPECT_EQ(first_message(e), "Parcel has length that is too big (sanity check).");
  es_free(e);
  EXPECT_EQ(transact_send_count(send), 0u);  // numbering stays intact
  ASSERT_EQ(send_parcel(send, 0, 1, 0, "x", 1), nullptr);
  check_parcel(read_bytes(pair.b, 32), {1, 1, 0, 0, "x"});
}

TEST_F(ParcelWire, MisuseOfEitherSideIsAnAssertion) {
  const unsigned char key[16] = {0};
  struct Case {
    std::function<void()> misuse;
    const char *text;
  } cases[] = {
      {[&] { transact_send_set_compression(send, 1, COMPRESS_NONE); },
       "Compress type \"none\" not supported."},
      {[&] {
         transact_send_set_compression(send, 2, COMPRESS_GZIP);
         transact_send_set_compression(send, 2, COMPRESS_RLC);
       },
       "Enabling compression when already enabled."},
      {[&] {
         transact_send_encrypt(send, ef_aes128cbc, key, 16);
         transact_send_encrypt(send, ef_aes128cbc, key, 16);
       },
       "transact_send_encrypt: Encryption already on."},
      {[&] { es_free(send_parcel(send, 0, 1, PARCEL_FLAG_EOT | PARCEL_FLAG_EOC, nullptr, 0)); },
       "transact_send.send_parcel: EOT+EOC."},
      {[&] {
         transact_receive_decrypt(receive, ef_aes128cbc, key, 16);
         transact_receive_decrypt(receive, ef_aes128cbc, key, 16);
       },
       "Decryption already on."},
      {[&] {
         transact_receive_set_decompression(receive, 3);
         transact_receive_set_decompression(receive, 3);
       },
       "Twice."},
      {[&] { transact_receive_reset_channel(receive, 40); }, "Channel out of range!"},
  };
  // The cases share one send and one receive side and run in table order, so a setting made by one
  // is still on in the next; the two compression cases use channels 1 and 2.
  for (const Case &c : cases) {
    c.misuse();
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
    // Without this, a text from an earlier case could satisfy a later check, and TearDown would
    // fail on the assertions left.
    capture.clear();
  }
}

TEST_F(ParcelWire, PrefixAndPadAreNotRepeated) {
  ASSERT_EQ(send_parcel(send, 0, 1, 0, "", 0), nullptr);
  ASSERT_EQ(send_parcel(send, 0, 1, 0, "", 0), nullptr);
  bytes_t one = read_bytes(pair.b, 32), two = read_bytes(pair.b, 32);
  // Compares bytes 0 to 3 alone, as the parcel numbers that follow differ in any case and would
  // make whole parcels unequal.
  EXPECT_NE(bytes_t(one.begin(), one.begin() + 4), bytes_t(two.begin(), two.begin() + 4));
}

// Built outside the library: prefix 00 11 22 33, parcel 1, transaction 1,
// channel 3, EOC, "hello", pad A0..A6; CRCs from Python's zlib.crc32.
const uint8_t kHandBuilt[40] = {
    0x00, 0x11, 0x22, 0x33, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x08, 0x20, 0x73, 0xdb, 0x68, 0x65, 0x6c, 0x6c,
    0x6f, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0x04, 0x8f, 0x10, 0xb2};

TEST_F(ParcelWire, HandBuiltParcelIsReceived) {
  bytes_t p(kHandBuilt, kHandBuilt + sizeof kHandBuilt);
  EXPECT_EQ(build_parcel({1, 1, 3, PARCEL_FLAG_EOC, {'h', 'e', 'l', 'l', 'o'}}).size(), 40u);
  write_bytes(pair.a, p);
  ASSERT_EQ(receive_one(), nullptr) << all_messages(last);
  EXPECT_EQ(transact_receive_count(receive), 1u);
  EXPECT_EQ(take_all(3), "hello");
  EXPECT_TRUE(transact_receive_channel_ended(receive, 3));
  EXPECT_FALSE(transact_receive_channel_ended(receive, 2));
  EXPECT_FALSE(transact_receive_eot(receive));
  EXPECT_EQ(parcel_manager_allocated(receive->manager), 0u);
}

struct RejectCase {
  const char *name;
  parcel_fields fields;
  // The offsets follow the layout for four data bytes: 0 to 3 prefix, 4 to 19 fields, 20 to 23
  // header CRC, 24 to 27 data, 28 to 31 trailer.
  int damage;  // byte to flip, -1 none
  // 24 keeps just prefix and header, 10 stops inside the header, 26 leaves two data bytes. Since 0
  // means all, an empty stream cannot be a row here.
  size_t keep;  // bytes written before the end closes, 0: all
  const char *message;
};

bytes_t text(const char *s) { return bytes_t(s, s + strlen(s)); }

TEST(ParcelReject, BadParcelsAreErrorsForTheConnection) {
  const uint16_t EOT = PARCEL_FLAG_EOT, EOC = PARCEL_FLAG_EOC, Z = PARCEL_FLAG_COMPRESSED;
  const RejectCase cases[] = {
      {"wrong parcel number", {2, 1, 0, 0, text("ok")}, -1, 0, "Parcel has bad parcel num."},
      {"wrong transaction", {1, 2, 0, 0, text("ok")}, -1, 0, "Parcel has bad transact number."},
      {"channel 32", {1, 1, 32, 0, text("ok")}, -1, 0, "Parcel has bad channel number."},
      {"channel 65535", {1, 1, 65535, 0, {}}, -1, 0, "Parcel has bad channel number."},
      {"EOT with data", {1, 1, 0, EOT, text("x")}, -1, 0,
       "Parcel has EOT + non-zero block length."},
      {"EOT and EOC", {1, 1, 0, EOT | EOC, {}}, -1, 0, "Parcel has EOT + EOC."},
      {"EOT and compressed", {1, 1, 0, EOT | Z, {}}, -1, 0, "Parcel has EOT + Compress."},
      {"compressed on a plain channel", {1, 1, 4, Z, text("abc")}, -1, 0,
       "Received compressed inbound parcel for an uncompressed channel."},
      {"length 0x1000001", {1, 1, 0, 0, {}, 8, 0x5A, 0x1000001}, -1, 24,
       "Parcel has length that is too big (sanity check)."},
      {"length 0xFFFFFFFF", {1, 1, 0, 0, {}, 8, 0x5A, 0xFFFFFFFF}, -1, 24,
       "Parcel has length that is too big (sanity check)."},
      {"prefix damaged", {1, 1, 0, 0, text("data")}, 1, 0,
       "Inbound parcel header CRC check failed."},
      {"header damaged", {1, 1, 0, 0, text("data")}, 17, 0,
       "Inbound parcel header CRC check failed."},
      {"header CRC damaged", {1, 1, 0, 0, text("data")}, 22, 0,
       "Inbound parcel header CRC check failed."},
      {"data damaged", {1, 1, 0, 0, text("data")}, 25, 0,
       "Inbound parcel trailer CRC check failed."},
      {"trailer damaged", {1, 1, 0, 0, text("data")}, 31, 0,
       "Inbound parcel trailer CRC check failed."},
      {"closed in the header", {1, 1, 0, 0, text("data")}, -1, 10,
       "Remote server closed connection while reading header."},
      {"closed in the data", {1, 1, 0, 0, text("data")}, -1, 26,
       "Remote server closed connection while reading data block+crc."},
      {"length beyond what is sent", {1, 1, 0, 0, text("data"), 8, 0x5A, 4096}, -1, 0,
       "Remote server closed connection while reading data block+crc."},
  };
  for (const RejectCase &c : cases) {
    SCOPED_TRACE(c.name);
    core_capture capture;
    bytes_t p = build_parcel(c.fields);
    if (c.damage >= 0) p[c.damage] ^= 0x40;
    // The too-long rows stop after the header, so the size error has to come from the header
    // alone; a receiver that tried to read the data first would report a closed connection
    // instead.
    if (c.keep) p.resize(c.keep);
    error_stack_t *e = receive_fresh(p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(first_message(e), c.message) << all_messages(e);
    EXPECT_EQ(es_get_code(e), ES_CODE_COMMUNICATION);
    es_free(e);
    EXPECT_TRUE(capture.asserts().empty());
  }
}

TEST_F(ParcelWire, SecondEotChangesNothingAndDataAfterEndIsRefused) {
  write_bytes(pair.a, build_parcel({1, 1, 6, 0, text("one")}));
  write_bytes(pair.a, build_parcel({2, 1, 6, PARCEL_FLAG_EOC, {}}));
  write_bytes(pair.a, build_parcel({3, 1, 0, PARCEL_FLAG_EOT, {}}));
  write_bytes(pair.a, build_parcel({4, 1, 0, PARCEL_FLAG_EOT, {}}));
  write_bytes(pair.a, build_parcel({5, 1, 6, 0, text("late")}));
  for (int i = 0; i < 4; i++) ASSERT_EQ(receive_one(), nullptr) << i << all_messages(last);
  EXPECT_TRUE(transact_receive_eot(receive));
  EXPECT_EQ(transact_receive_number(receive), 1u);
  EXPECT_EQ(transact_receive_available(receive, 6), 3u);
  ASSERT_NE(receive_one(), nullptr);
  EXPECT_EQ(first_message(last), "Channel has EOC set.");
  // Unlike the refusals in ParcelReject, which carry the communication code, data after EOC gives
  // the generic code.
  EXPECT_EQ(es_get_code(last), ES_CODE_GENERIC);
  // The refusal leaves data queued earlier on the channel intact, and the refused parcel keeps no
  // space.
  EXPECT_EQ(take_all(6), "one");
  EXPECT_EQ(parcel_manager_allocated(receive->manager), 0u);
}

TEST_F(ParcelWire, DataAfterEocOnAnotherChannelStillFlows) {
  // An EOC parcel may carry data: "a" is delivered and then channel 1 is closed to more, while
  // channel 2 stays open.
  write_bytes(pair.a, build_parcel({1, 1, 1, PARCEL_FLAG_EOC, text("a")}));
  write_bytes(pair.a, build_parcel({2, 1, 2, 0, text("b")}));
  write_bytes(pair.a, build_parcel({3, 1, 1, 0, text("c")}));
  ASSERT_EQ(receive_one(), nullptr);
  ASSERT_EQ(receive_one(), nullptr);
  ASSERT_NE(receive_one(), nullptr);
  EXPECT_EQ(first_message(last), "Channel has EOC set.");
  EXPECT_EQ(take_all(1), "a");
  EXPECT_EQ(take_all(2), "b");
}

TEST_F(ParcelWire, ResetMovesToTheNextTransaction) {
  ASSERT_EQ(send_parcel(send, 3, 1, 0, "abc", 3), nullptr);
  ASSERT_EQ(send_parcel(send, 0, 1, PARCEL_FLAG_EOT, nullptr, 0), nullptr);
  ASSERT_EQ(receive_one(), nullptr);
  transact_receive_reset(receive);  // before EOT: nothing happens
  EXPECT_EQ(transact_receive_number(receive), 1u);
  ASSERT_EQ(receive_one(), nullptr);
  EXPECT_TRUE(transact_receive_eot(receive));
  // After EOT the reset moves on to transaction 2, so the next parcel must carry 2. Parcel numbers
  // are not restarted: the count below is 3.
  transact_receive_reset(receive);
  EXPECT_EQ(transact_receive_number(receive), 2u);
  EXPECT_FALSE(transact_receive_eot(receive));
  EXPECT_EQ(transact_receive_available(receive, 3), 0u);  // old data dropped
  EXPECT_FALSE(transact_receive_channel_ended(receive, 3));
  ASSERT_EQ(send_parcel(send, 3, 2, 0, "de", 2), nullptr);
  ASSERT_EQ(receive_one(), nullptr) << all_messages(last);
  EXPECT_EQ(transact_receive_count(receive), 3u);
  EXPECT_EQ(take_all(3), "de");
}

TEST_F(ParcelWire, NoCrcFlagDeliversDamagedDataButGuardsTheHeader) {
  bytes_t p = build_parcel({1, 1, 2, PARCEL_FLAG_NO_CRC, text("payload")});
  p[24] ^= 0x01;  // 'p' -> 'q'
  // The trailer is broken as well, yet the parcel passes: with this flag the receive side does not
  // hold the trailer against it.
  p[p.size() - 1] ^= 0xFF;
  write_bytes(pair.a, p);
  ASSERT_EQ(receive_one(), nullptr) << all_messages(last);
  EXPECT_EQ(take_all(2), "qayload");

  // The fixture's receiver has already taken parcel 1, so a fresh connection lets the second
  // parcel be number 1 too, with the damaged prefix as its one defect.
  parcel_pair other;
  transact_receive_t *r = nullptr;
  ASSERT_EQ(transact_receive_new(other.b, false, 0, &r), nullptr);
  bytes_t q = build_parcel({1, 1, 2, PARCEL_FLAG_NO_CRC, text("payload")});
  q[2] ^= 0x01;  // prefix
  write_bytes(other.a, q);
  uint32_t number;
  bool eot;
  error_stack_t *e = transact_receive_parcel(r, nullptr, &number, &eot);
  EXPECT_EQ(first_message(e), "Inbound parcel header CRC check failed.");
  es_free(e);
  transact_receive_destroy(r);
}

TEST_F(ParcelWire, LengthOf16MiBIsAccepted) {
  bytes_t data(PARCEL_MAX_LENGTH);
  // i * 7 alone repeats after 256 bytes; adding i >> 12 shifts the pattern by one per 4096 bytes,
  // so index 0 holds 0 and index 4096 holds 1, and misplaced 4 KiB pieces show.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  bytes_t p = build_parcel({1, 1, 9, 0, data});
  // A 16 MiB write can block until the other end reads, so it gets its own thread while this one
  // receives.
  std::thread writer([&] { write_bytes(pair.a, p); });
  ASSERT_EQ(receive_one(), nullptr) << all_messages(last);
  writer.join();
  ASSERT_EQ(transact_receive_available(receive, 9), data.size());
  bytes_t got(data.size());
  EXPECT_EQ(transact_receive_take(receive, 9, got.data(), got.size()), got.size());
  EXPECT_TRUE(got == data);
}

TEST_F(ParcelWire, BudgetBoundsHeldParcelsAndPoolBlocksComeBack) {
  // A 1000-byte parcel takes a whole PARCEL_BLOCK_SIZE of the budget, so three fit, one byte is
  // left over and a fourth is refused.
  receive->manager->budget = 3 * PARCEL_BLOCK_SIZE + 1;
  bytes_t data(1000, 0x33);
  for (uint32_t n = 1; n <= 3; n++) write_bytes(pair.a, build_parcel({n, 1, 1, 0, data}));
  for (int i = 0; i < 3; i++) ASSERT_EQ(receive_one(), nullptr) << all_messages(last);
  EXPECT_EQ(parcel_manager_allocated(receive->manager), 3 * PARCEL_BLOCK_SIZE);
  EXPECT_EQ(transact_receive_discard(receive, 1, 3000), 3000u);
  EXPECT_EQ(parcel_manager_allocated(receive->manager), 0u);
  // Freed blocks go to the pool and no longer count as allocated; the next three parcels draw on
  // them, which empties the pool.
  EXPECT_EQ(rs_queue_count(receive->manager->pool), 3u);

  for (uint32_t n = 4; n <= 7; n++) write_bytes(pair.a, build_parcel({n, 1, 1, 0, data}));
  for (int i = 0; i < 3; i++) ASSERT_EQ(receive_one(), nullptr) << all_messages(last);
  EXPECT_EQ(rs_queue_count(receive->manager->pool), 0u);
  ASSERT_NE(receive_one(), nullptr);
  EXPECT_EQ(first_message(last), "Out of parcel space.");
  EXPECT_EQ(es_get_code(last), ES_CODE_ENOMEM);
  EXPECT_EQ(transact_receive_available(receive, 1), 3000u);
}

TEST_F(ParcelWire, LargeParcelBeyondTheBudgetIsRefusedAtOnce) {
  receive->manager->budget = 100000;
  bytes_t p = build_parcel({1, 1, 1, 0, bytes_t(120000, 0x44)});
  std::thread writer([&] { write_bytes(pair.a, p); });
  EXPECT_NE(receive_one(), nullptr);
  // Reading this many bytes also proves that just the 24 bytes of prefix and header were consumed
  // before the refusal. The join must come after it, since the writer can be blocked until its
  // bytes are read.
  EXPECT_EQ(read_bytes(pair.b, p.size() - 24).size(), p.size() - 24);  // lets the writer finish
  writer.join();
  EXPECT_EQ(first_message(last), "Out of parcel space.");
  EXPECT_EQ(parcel_manager_allocated(receive->manager), 0u);
}

// Buffers of parcels above the pooled block size are kept for parcels of
// about their size (within one step of 4 KiB), to at most a few and 4 MiB;
// the oldest make room, a larger one is never kept, and a reused buffer
// delivers its own parcel's bytes only.
TEST_F(ParcelWire, LargeBuffersAreKeptForParcelsOfTheirSize) {
  struct Step {
    size_t length;
    // kept_while_held is compared after the receive, when the parcel still occupies its buffer,
    // and kept_after once its data is taken. Reuse thus shows as one fewer while held: 301000 goes
    // from 2 to 1 and back to 2.
    uint32_t kept_while_held, kept_after;
  };
  // In the last step 3900000 plus either older buffer, about 300000 or 600000, exceeds 4 MiB
  // (4194304), so neither can stay beside it and the count drops from 2 to 1.
  const Step steps[] = {
      {300000, 0, 1},  // kept once taken
      {299000, 0, 1},  // the same class: that buffer again
      {1000, 1, 1},    // a pooled block
      {600000, 1, 2},  // another class
      {5 << 20, 2, 2},  // beyond what is kept
      {301000, 1, 2},  // one step up: the first again
      {3900000, 2, 1},  // both others make room
  };
  uint32_t number = 0;
  for (const Step &x : steps) {
    SCOPED_TRACE(x.length);
    bytes_t data(x.length);
    // number still belongs to the previous parcel here, as the increment follows below. It shifts
    // the pattern from step to step, so bytes left over from an earlier parcel would not match.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + number);
    bytes_t p = build_parcel({++number, 1, 1, 0, data});
    std::thread writer([&] { write_bytes(pair.a, p); });
    ASSERT_EQ(receive_one(), nullptr) << all_messages(last);
    writer.join();
    EXPECT_EQ(receive->manager->large_count, x.kept_while_held);
    bytes_t got(data.size());
    EXPECT_EQ(transact_receive_take(receive, 1, got.data(), got.size()), got.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(parcel_manager_allocated(receive->manager), 0u);
    EXPECT_EQ(receive->manager->large_count, x.kept_after);
    EXPECT_LE(receive->manager->large_bytes, uint64_t{PARCEL_LARGE_KEEP_BYTES});
  }
}

TEST_F(ParcelWire, BareEocOnCompressingChannelQueuesNothingAndEndsIt) {
  transact_send_set_compression(send, 1, COMPRESS_GZIP);
  transact_receive_set_decompression(receive, 1);
  // With no data there is no block to decompress; the receive side takes the empty EOC parcel as
  // the end of channel 1.
  ASSERT_EQ(send_parcel(send, 1, 1, PARCEL_FLAG_EOC, nullptr, 0), nullptr);
  ASSERT_EQ(receive_one(), nullptr) << all_messages(last);
  EXPECT_EQ(transact_receive_available(receive, 1), 0u);
  EXPECT_TRUE(transact_receive_channel_ended(receive, 1));
  EXPECT_EQ(parcel_manager_allocated(receive->manager), 0u);
}

TEST_F(ParcelWire, CompressedParcelCarriesOneBlockWithFlag) {
  transact_send_set_compression(send, 1, COMPRESS_GZIP);
  std::string text(4000, 'a');
  ASSERT_EQ(send_parcel(send, 1, 1, PARCEL_FLAG_EOC, text.data(), text.size()), nullptr);
  // Reads just prefix and header, as the compressed length is not known until bytes 16 to 19 are
  // seen.
  bytes_t head = read_bytes(pair.b, 24);
  EXPECT_EQ(get_u16(&head[14]), PARCEL_FLAG_EOC | PARCEL_FLAG_COMPRESSED);
  uint32_t length = get_u32(&head[16]);
  EXPECT_LT(length, 200u);
  // Block, pad and trailer. The 24 bytes already read are a multiple of 8 and drop out of the sum:
  // a length of 61 gives (61 + 4) % 8 = 1, so pad 7 and 72 bytes to read.
  bytes_t rest = read_bytes(pair.b, length + (8 - (length + 4) % 8) % 8 + 4);
  EXPECT_EQ(rest[0], 0xFE);  // block marker
  EXPECT_EQ(rest[1], COMPRESS_GZIP);
  EXPECT_EQ(rest[4], 2);  // header version
}

TEST_F(ParcelWire, PlainParcelOnCompressedChannelIsRefused) {
  transact_receive_set_decompression(receive, 1);
  ASSERT_EQ(send_parcel(send, 1, 1, 0, "abc", 3), nullptr);
  ASSERT_NE(receive_one(), nullptr);
  EXPECT_EQ(first_message(last), "Received uncompressed inbound parcel for a compressed channel.");
}

// A valid stored block of "abc", then fields rewritten and the header
// checksum (CRC-32 of bytes 0..27) recomputed, so only the lengths lie.
bytes_t lying_block(uint32_t body_length, uint32_t raw_length) {
  bytes_t b(64);
  size_t n = 0;
  error_stack_t *e = compress_one_block(COMPRESS_NONE, 2, "abc", 3, b.data(), b.size(), &n);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  b.resize(n);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(5, body_length);
  put(13, raw_length);
  // Must come after both length writes, as bytes 5 and 13 lie inside the 28 bytes it covers. The
  // body checksum can stay, since "abc" is untouched.
  put(28, ref_crc32(b.data(), 28));
  return b;
}

TEST(ParcelCompressedReject, LyingBlocksAreErrorsWithoutHugeAllocations) {
  struct Case {
    const char *name;
    // The lying blocks pass their header checksum and fail on the lengths, such as 1000 body bytes
    // where 3 are present, or 3 body bytes for 2 raw ones.
    bytes_t block;
  } cases[] = {
      {"raw length 4 GiB", lying_block(3, 0xFFFFFFFF)},
      {"raw length just past the limit", lying_block(3, PARCEL_MAX_LENGTH + 1)},
      {"body longer than the parcel", lying_block(1000, 2000)},
      {"body longer than raw", lying_block(3, 2)},
      {"not a block", text("this is not a compressed block at all, just text")},
      {"too short for a header", text("abc")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    core_capture capture;
    // build_parcel puts correct CRCs around the block, so the refusal has to come from the
    // decompression step.
    error_stack_t *e =
        receive_fresh(build_parcel({1, 1, 1, PARCEL_FLAG_COMPRESSED, c.block}),
                      [](transact_receive_t *r) { transact_receive_set_decompression(r, 1); });
    ASSERT_NE(e, nullptr);
    // The detailed cause can differ by row, so the test looks at the message with the highest
    // index, which is the same throughout.
    EXPECT_EQ(std::string(es_message(e, es_count(e) - 1)),
              "Inbound parcel did not decompress properly.")
        << all_messages(e);
    es_free(e);
    EXPECT_TRUE(capture.asserts().empty());
  }
}

}  // namespace
