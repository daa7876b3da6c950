// Landing (transact_receive_land): a channel's data read straight to the
// caller's buffer must be the bytes takes would have given, in the same
// order as what stays queued; a damaged byte anywhere in a landing parcel,
// in every piece its CRC is checked in, is an error that lands nothing; and
// landing never changes whether a hostile parcel is accepted.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/net/transact_receive.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/net/parcel_test_util.h"

namespace {

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Data of one parcel: random bytes (a stored block on a compressing
// channel) or text that compresses.
bytes_t make_data(size_t n, bool compressible, uint32_t seed) {
  std::mt19937 g(seed);
  bytes_t d(n);
  for (size_t i = 0; i < n; i++)
    d[i] = compressible ? static_cast<uint8_t>("landing "[i % 8]) : static_cast<uint8_t>(g());
  return d;
}

struct Piece {
  uint16_t channel;
  size_t length;
  bool compressible;
  uint16_t flags;
};

struct Link {
  bool compressing;  // channel 1 compresses (LZJB), both ways
  bool encrypted;
};

// The wire of the pieces as the send side writes them, in transaction 1.
bytes_t wire_of(const Link &s, const std::vector<Piece> &pieces, std::vector<bytes_t> *data) {
  parcel_pair pair;
  transact_send_t *send = nullptr;
  EXPECT_EQ(transact_send_new(pair.a, &send), nullptr);
  if (s.compressing) transact_send_set_compression(send, 1, COMPRESS_LZ_JB);
  if (s.encrypted) transact_send_encrypt(send, ef_aes128cbc, kKey, 16);
  size_t total = 0;
  for (const Piece &p : pieces) total += p.length + 256;
  bytes_t wire;
  std::thread reader([&] { wire = read_bytes(pair.b, total); });
  for (size_t i = 0; i < pieces.size(); i++) {
    data->push_back(make_data(pieces[i].length, pieces[i].compressible, 77 + uint32_t(i)));
    EXPECT_EQ(send_parcel(send, pieces[i].channel, 1, pieces[i].flags, data->back().data(),
                          data->back().size()),
              nullptr);
  }
  transact_send_destroy(send);
  pair.close_a();
  reader.join();
  return wire;
}

// A receive side of its own reading `wire` from a writer thread.
struct Receiver {
  parcel_pair pair;
  transact_receive_t *r = nullptr;
  std::thread writer;
  Receiver(const Link &s, const bytes_t &wire) {
    EXPECT_EQ(transact_receive_new(pair.b, false, 0, &r), nullptr);
    if (s.compressing) transact_receive_set_decompression(r, 1);
    if (s.encrypted) transact_receive_decrypt(r, ef_aes128cbc, kKey, 16);
    writer = std::thread([this, wire] {
      write_bytes(pair.a, wire);
      pair.close_a();
    });
  }
  ~Receiver() {
    writer.join();
    transact_receive_destroy(r);
  }
  error_stack_t *one() {
    uint32_t number = 0;
    bool eot = false;
    return transact_receive_parcel(r, nullptr, &number, &eot);
  }
  bytes_t take_all(uint32_t channel) {
    bytes_t out(transact_receive_available(r, channel));
    EXPECT_EQ(transact_receive_take(r, channel, out.data(), out.size()), out.size());
    return out;
  }
};

struct Case {
  const char *name;
  Link link;
  std::vector<Piece> pieces;
  uint64_t room;
  size_t queued_first;  // parcels of channel 1 taken into the queue before landing starts
  size_t landing_ends;  // landing stops after this many parcels (all: never)
  uint64_t landed;      // bytes expected to land
};

const size_t kAll = 1000;

const Case kCases[] = {
    {"plain", {false, false}, {{1, 1000, false, 0}, {1, 1000, false, 0}, {1, 3, false, 0}}, 5000,
     0, kAll, 2003},
    {"stored_blocks_of_several_pieces",
     {true, false},
     {{1, 300000, false, 0}, {1, 262144, false, 0}},
     600000, 0, kAll, 562144},
    {"compressed_block_and_all_after_it_queued",
     {true, false},
     {{1, 5000, false, 0}, {1, 5000, true, 0}, {1, 5000, false, 0}},
     20000, 0, kAll, 5000},
    {"room_too_small_for_the_second",
     {false, false},
     {{1, 1000, false, 0}, {1, 1000, false, 0}, {1, 400, false, 0}},
     1500, 0, kAll, 1000},
    {"exactly_the_room", {true, false}, {{1, 4096, false, 0}}, 4096, 0, kAll, 4096},
    {"data_queued_ahead", {false, false}, {{1, 10, false, 0}, {1, 1000, false, 0}}, 5000, 1, kAll,
     0},
    {"other_channels_stay_queued",
     {true, false},
     {{1, 2000, false, 0}, {2, 50, false, 0}, {1, 2000, false, PARCEL_FLAG_EOC}, {2, 7, false, 0}},
     10000, 0, kAll, 4000},
    {"landing_ended", {false, false}, {{1, 100, false, 0}, {1, 100, false, 0}}, 5000, 0, 1, 100},
    {"deciphering", {false, true}, {{1, 1000, false, 0}}, 5000, 0, kAll, 0},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Landing : public testing::TestWithParam<Case> {};

TEST_P(Landing, LandedThenQueuedBytesAreTheChannelsData) {
  core_capture capture;
  const Case &c = GetParam();
  std::vector<bytes_t> data;
  bytes_t wire = wire_of(c.link, c.pieces, &data);
  Receiver rx(c.link, wire);
  bytes_t dest(c.room + 16, 0xEE);
  bytes_t want_other;
  for (size_t i = 0; i < c.pieces.size(); i++) {
    if (i == c.queued_first) transact_receive_land(rx.r, 1, dest.data(), c.room);
    if (i == c.landing_ends) {
      EXPECT_EQ(transact_receive_land_end(rx.r), c.landed);
    }
    error_stack_t *e = rx.one();
    ASSERT_EQ(e, nullptr) << i << ": " << all_messages(e);
    if (c.pieces[i].channel != 1) want_other.insert(want_other.end(), data[i].begin(), data[i].end());
  }
  uint64_t landed = c.landing_ends == kAll ? transact_receive_land_end(rx.r) : c.landed;
  EXPECT_EQ(landed, c.landed);
  bytes_t want, got(dest.begin(), dest.begin() + static_cast<ptrdiff_t>(landed));
  for (size_t i = 0; i < c.pieces.size(); i++)
    if (c.pieces[i].channel == 1) want.insert(want.end(), data[i].begin(), data[i].end());
  bytes_t queued = rx.take_all(1);
  got.insert(got.end(), queued.begin(), queued.end());
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
  EXPECT_TRUE(rx.take_all(2) == want_other);
  // Nothing beyond the room was written.
  for (size_t i = c.room; i < dest.size(); i++) ASSERT_EQ(dest[i], 0xEE) << i;
  // Landed parcels held no parcel memory past their arrival.
  EXPECT_EQ(parcel_manager_allocated(rx.r->manager), 0u);
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, Landing, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// The stored block of 300000 bytes spans three pieces of the CRC; the
// header bytes before the body are the corruption suite's. Positions: the
// stored block's header, each piece's first and last byte, the pad and the
// trailer, landing or not.
TEST(LandingDamage, EveryPieceOfTheBodyIsChecked) {
  core_capture capture;
  const Link s = {true, false};
  std::vector<bytes_t> data;
  const bytes_t good = wire_of(s, {{1, 300000, false, 0}}, &data);
  const size_t body = 24;  // prefix 4, header 16 and its CRC (block size 8)
  const size_t data_at = body + 32;
  const size_t piece = 131072;
  // Pieces start at the body without landing, at the data when landing.
  std::vector<size_t> positions = {body, body + 31, data_at + 299999};
  for (size_t p = 0; p < 4; p++) {
    for (size_t start : {body, data_at}) {
      positions.push_back(start + p * piece);
      positions.push_back(start + p * piece - 1);
    }
  }
  for (size_t i = data_at + 300000; i < good.size(); i++) positions.push_back(i);
  for (bool land : {true, false}) {
    for (size_t at : positions) {
      if (at < body || at >= good.size()) continue;
      bytes_t bad = good;
      bad[at] ^= 0x10;
      Receiver rx(s, bad);
      bytes_t dest(400000);
      if (land) transact_receive_land(rx.r, 1, dest.data(), dest.size());
      error_stack_t *e = rx.one();
      EXPECT_NE(e, nullptr) << "byte " << at << (land ? " landing" : "");
      es_free(e);
      EXPECT_EQ(transact_receive_land_end(rx.r), 0u) << at;
      EXPECT_EQ(transact_receive_available(rx.r, 1), 0u) << at;
      EXPECT_EQ(parcel_manager_allocated(rx.r->manager), 0u) << at;
    }
  }
  Receiver rx(s, good);
  bytes_t dest(400000);
  transact_receive_land(rx.r, 1, dest.data(), dest.size());
  error_stack_t *e = rx.one();
  EXPECT_EQ(e, nullptr) << all_messages(e);
  EXPECT_EQ(transact_receive_land_end(rx.r), 300000u);
  EXPECT_TRUE(bytes_t(dest.begin(), dest.begin() + 300000) == data[0]);
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
}

// Random parcels with right CRCs around random stored and damaged block
// headers: landing or not, the same ones are accepted, with the same bytes.
TEST(LandingHostile, SameVerdictAndBytesAsTheQueue) {
  core_capture capture;
  std::mt19937 g(20261220);
  int landed_some = 0, refused = 0;
  for (int i = 0; i < 300; i++) {
    parcel_fields f;
    f.channel = 1;
    f.flags = static_cast<uint16_t>(PARCEL_FLAG_COMPRESSED | (g() % 3 == 0 ? PARCEL_FLAG_EOC : 0));
    bytes_t raw(1 + g() % 3000);
    for (uint8_t &b : raw) b = static_cast<uint8_t>(g());
    bytes_t block(raw.size() + 64);
    size_t n = 0;
    error_stack_t *e = compress_one_block(COMPRESS_NONE, 2, raw.data(), raw.size(), block.data(),
                                          block.size(), &n);
    ASSERT_EQ(e, nullptr);
    block.resize(n);
    // Lie in one header field, then make the header CRC right again, or
    // add bytes after the body, or leave it whole.
    switch (g() % 4) {
      case 0: block[5 + g() % 20] = static_cast<uint8_t>(g()); break;
      case 1: block.push_back(static_cast<uint8_t>(g())); break;
      case 2: block[3] |= 2; break;  // asks for a body checksum
    }
    uint32_t crc = ref_crc32(block.data(), 28);
    for (int k = 0; k < 4; k++) block[28 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    f.data = block;
    const bytes_t wire = build_parcel(f);
    const Link s = {true, false};
    bytes_t via_queue, via_land;
    error_stack_t *queue_error = nullptr, *land_error = nullptr;
    {
      Receiver rx(s, wire);
      queue_error = rx.one();
      if (!queue_error) via_queue = rx.take_all(1);
    }
    {
      Receiver rx(s, wire);
      bytes_t dest(g() % 2 ? raw.size() : 4000);
      transact_receive_land(rx.r, 1, dest.data(), dest.size());
      land_error = rx.one();
      uint64_t landed = transact_receive_land_end(rx.r);
      landed_some += landed > 0;
      via_land.assign(dest.begin(), dest.begin() + static_cast<ptrdiff_t>(landed));
      if (!land_error) {
        bytes_t rest = rx.take_all(1);
        via_land.insert(via_land.end(), rest.begin(), rest.end());
      }
    }
    EXPECT_EQ(queue_error == nullptr, land_error == nullptr)
        << i << ": " << all_messages(queue_error) << " / " << all_messages(land_error);
    if (!queue_error && !land_error) {
      EXPECT_TRUE(via_queue == via_land) << i;
    }
    refused += queue_error != nullptr;
    es_free(queue_error);
    es_free(land_error);
  }
  EXPECT_GT(landed_some, 0);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
}

}  // namespace
