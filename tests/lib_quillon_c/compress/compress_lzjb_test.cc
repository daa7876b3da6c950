// LZJB and Playback LZJB: the byte forms the encoder must produce, round
// trips over inputs around the window and match limits, the room test at
// group starts, hostile and truncated bodies (run under ASan with buffers of
// exactly the sizes given), the decoder's whole-group path against a
// byte-at-a-time decoder written from the format, and how Playback LZJB
// differs from LZJB.
#include "lib_quillon_c/compress/compress_lzjb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "lib_quillon_c/compress/codec_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/sig/rs_mocklet.h"

namespace {

// The entries fill rows of the compression object's codec table.
static_assert(std::is_same<decltype(&cf_lzjb_compress), compress_codec_compress_fn>::value, "");
static_assert(std::is_same<decltype(&cf_lzjb_decompress), compress_codec_decompress_fn>::value, "");
static_assert(std::is_same<decltype(&cf_playback_compress), compress_codec_compress_fn>::value, "");
static_assert(std::is_same<decltype(&cf_playback_decompress), compress_codec_decompress_fn>::value,
              "");

using bytes = codec_bytes;
using exact = exact_buffer;

// Encodes with cf_lzjb_compress into exactly `capacity` bytes.
bool encode(const bytes &in, uint64_t capacity, bytes *body) {
  exact out(capacity);
  size_t n = 0;
  if (!cf_lzjb_compress(in.data(), in.size(), out.get(), capacity, &n)) return false;
  EXPECT_LE(n, capacity);
  body->assign(out.get(), out.get() + n);
  return true;
}

bool decode(const bytes &body, uint64_t raw_length, bytes *raw) {
  return codec_decode(cf_lzjb_decompress, body, raw_length, raw);
}

bytes mocklet_record(uint32_t length, uint32_t compressed) {
  bytes r(4 + length);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(length >> (8 * i));
  rs_mocklet_make(length, compressed, 8, "blocklet", r.data() + 4);
  return r;
}

}  // namespace

TEST(Lzjb, RunOfOneByteHasItsKnownForm) {
  const bytes in(100, 0x41);
  bytes body;
  ASSERT_TRUE(encode(in, in.size(), &body));
  bytes want = {0x02, 0x41, 0xFC, 0x01, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41};
  for (int g = 0; g < 3; ++g) {
    want.push_back(0x00);
    want.insert(want.end(), 8, 0x41);
  }
  want.push_back(0x00);
  want.insert(want.end(), 3, 0x41);
  EXPECT_EQ(body.size(), 41u);
  EXPECT_EQ(body, want);
  bytes raw;
  ASSERT_TRUE(decode(body, in.size(), &raw));
  EXPECT_EQ(raw, in);
}

TEST(Lzjb, InputShorterThanTheMatchLimitIsAllLiterals) {
  const bytes in(65, 0x41);
  bytes body(100);
  // The codec entry refuses a body longer than its input; the encoder
  // itself shows the form.
  const uint64_t n = lzjb_compress(in.data(), body.data(), in.size(), body.size());
  ASSERT_EQ(n, 65u + 9u);
  for (size_t i = 0; i < n; i += 9) EXPECT_EQ(body[i], 0x00) << i;
  bytes unused;
  EXPECT_FALSE(encode(in, 1000, &unused));
  EXPECT_FALSE(encode(bytes(1, 7), 1000, &unused));
}

TEST(Lzjb, DecoderCopiesOverlappingMatchesByteByByte) {
  const bytes body = {0x02, 'X', (10 - 3) << 2, 0x01};
  bytes raw;
  ASSERT_TRUE(decode(body, 11, &raw));
  EXPECT_EQ(raw, bytes(11, 'X'));
  // A body at least as long as the raw length is the data itself.
  const bytes data = {1, 2, 3, 4, 5};
  ASSERT_TRUE(decode(data, 4, &raw));
  EXPECT_EQ(raw, bytes({1, 2, 3, 4}));
  ASSERT_TRUE(decode(data, 5, &raw));
  EXPECT_EQ(raw, data);
}

TEST(Lzjb, RoundTripsAroundWindowAndMatchLimits) {
  const struct {
    const char *what;
    bytes in;
  } cases[] = {
      {"67 equal (one match of 66)", bytes(67, 0)},
      {"68 equal", bytes(68, 0)},
      {"132 equal (two full matches)", bytes(132, 0xAA)},
      {"run of 10000", bytes(10000, 0xFF)},
      {"text", codec_text(5000)},
      {"period 1023 (farthest offset)", codec_repeated(5000, 1023, 1)},
      {"period 3", codec_repeated(4000, 3, 3)},
      {"period 67", codec_repeated(4000, 67, 4)},
      {"past 64 KiB positions", codec_repeated(200000, 777, 5)},
      {"1 MiB text", codec_text(1 << 20)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes body, raw;
    // The compression object passes at least the input length.
    ASSERT_TRUE(encode(c.in, c.in.size(), &body));
    EXPECT_LT(body.size(), c.in.size());
    ASSERT_TRUE(decode(body, c.in.size(), &raw));
    EXPECT_EQ(raw, c.in);
  }
}

TEST(Lzjb, MatchesNeverReachBeyondTheWindow) {
  // Period 1024: every earlier copy lies 1024 bytes back, out of reach, so
  // the output stays nearly literal; period 1023 is found.
  const bytes far = codec_repeated(8192, 1024, 9), near = codec_repeated(8192, 1023, 9);
  bytes body(2 * 8192);
  const uint64_t n_far = lzjb_compress(far.data(), body.data(), far.size(), body.size());
  const uint64_t n_near = lzjb_compress(near.data(), body.data(), near.size(), body.size());
  EXPECT_GT(n_far, far.size());
  EXPECT_LT(n_near, near.size() / 2);
}

TEST(Lzjb, IncompressibleInputRunsOutOfRoomAtAGroupStart) {
  const bytes in = codec_random(4096, 11);
  for (uint64_t capacity : {0ul, 1ul, 17ul, 18ul, 100ul, 4096ul, 4200ul}) {
    SCOPED_TRACE(capacity);
    // Sentinel bytes past the capacity must stay untouched.
    bytes out(capacity + 64, 0xEE);
    EXPECT_EQ(lzjb_compress(in.data(), out.data(), in.size(), capacity), in.size());
    for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
    bytes body;
    EXPECT_FALSE(encode(in, capacity, &body));
  }
  // Room to spare: the encoding fits but gains nothing, which the codec
  // reports as a failure (its decoder would read such a body as raw data).
  bytes out(8192);
  const uint64_t n = lzjb_compress(in.data(), out.data(), in.size(), out.size());
  EXPECT_GT(n, in.size());
  EXPECT_LT(n, out.size());
  bytes body;
  EXPECT_FALSE(encode(in, out.size(), &body));
}

// The codec skips encoding what cannot shrink; it must still answer exactly
// as the encoder does, most of all near the break-even point. Random bytes
// with a share of short copies from up to 1100 bytes back sweep across it.
TEST(Lzjb, SkippingIncompressibleInputAnswersAsTheEncoderDoes) {
  std::mt19937 rng(7);
  int shrunk = 0, refused = 0;
  for (uint64_t n : {1ul, 2ul, 9ul, 66ul, 67ul, 500ul, 4096ul, 16384ul, 70000ul}) {
    for (int share = 0; share <= 40; share += 2) {
      bytes in = codec_random(n, static_cast<uint32_t>(n * 41 + share));
      for (uint64_t p = 8; p + 8 < n; ++p) {
        if (static_cast<int>(rng() % 200) >= share) continue;
        const uint64_t back = 1 + rng() % std::min<uint64_t>(p, 1100);
        const uint64_t len = 3 + rng() % 6;
        for (uint64_t k = 0; k < len && p + k < n; ++k) in[p + k] = in[p + k - back];
        p += len;
      }
      SCOPED_TRACE(std::to_string(n) + " bytes, share " + std::to_string(share));
      bytes full(n + n / 8 + 64);
      const uint64_t m = lzjb_compress(in.data(), full.data(), n, full.size());
      bytes body;
      const bool used = encode(in, n + 32, &body);
      ASSERT_EQ(used, m < n);
      if (used) {
        EXPECT_EQ(body, bytes(full.begin(), full.begin() + m));
        ++shrunk;
      } else {
        ++refused;
      }
    }
  }
  // The sweep reaches both sides of break-even.
  EXPECT_GT(shrunk, 20);
  EXPECT_GT(refused, 20);
}

TEST(Lzjb, CapacityJustAboveTheEncodedLength) {
  const bytes in = codec_text(3000);
  bytes big(4000);
  const uint64_t n = lzjb_compress(in.data(), big.data(), in.size(), big.size());
  ASSERT_LT(n, in.size());
  // At most 17 bytes of slack are needed at the last group start.
  bytes body;
  EXPECT_TRUE(encode(in, n + 18, &body));
  EXPECT_EQ(body, bytes(big.begin(), big.begin() + n));
  EXPECT_FALSE(encode(in, n, &body));
}

TEST(Lzjb, HostileBodiesStopWithoutStrayAccess) {
  const struct {
    const char *what;
    bytes body;
    uint64_t raw;
  } cases[] = {
      {"match before the output start", {0x01, 0x00, 0x05}, 10},
      {"offset zero", {0x02, 'A', 0x00, 0x00}, 10},
      {"match cut after one byte", {0x02, 'A', 0x04}, 10},
      {"copy-map byte alone", {0xFF}, 10},
      {"match longer than the output", {0x02, 'A', 0xFC, 0x01}, 10},
      {"literals short of the raw length", {0x00, 1, 2, 3}, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes raw;
    const bool ok = decode(c.body, c.raw, &raw);
    if (std::string(c.what) == "match longer than the output") {
      EXPECT_TRUE(ok);  // the match stops at the end of the output
      EXPECT_EQ(raw, bytes(10, 'A'));
    } else {
      EXPECT_FALSE(ok);
    }
  }
}

TEST(Lzjb, TruncatedAndDamagedBodiesNeverReadOrWriteOutOfBounds) {
  const bytes in = codec_repeated(3000, 300, 21);
  bytes body;
  ASSERT_TRUE(encode(in, in.size(), &body));
  bytes raw;
  for (size_t len = 0; len < body.size(); ++len) {
    const bytes cut(body.begin(), body.begin() + len);
    EXPECT_FALSE(decode(cut, in.size(), &raw)) << len;
  }
  std::mt19937_64 rng(22);
  for (int round = 0; round < 500; ++round) {
    bytes bad = body;
    for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    decode(bad, in.size(), &raw);
  }
  for (int round = 0; round < 200; ++round) decode(codec_random(1 + rng() % 200, rng()), 1000, &raw);
}

// The format read one item at a time, as the header describes it.
static uint64_t reference_decode(const bytes &body, uint64_t raw_length, bytes *out) {
  out->assign(raw_length, 0);
  if (body.size() >= raw_length) {
    std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(raw_length), out->begin());
    return raw_length;
  }
  uint64_t i = 0, o = 0;
  while (i < body.size() && o < raw_length) {
    const unsigned map = body[i++];
    for (unsigned bit = 0; bit < 8 && o < raw_length; ++bit) {
      if (i >= body.size()) return o;
      if (!(map >> bit & 1)) {
        (*out)[o++] = body[i++];
        continue;
      }
      if (body.size() - i < 2) return o;
      const uint64_t len = (body[i] >> 2) + 3, offset = uint64_t(body[i] & 3) << 8 | body[i + 1];
      i += 2;
      if (offset == 0 || offset > o) return o;
      for (uint64_t k = 0; k < len && o < raw_length; ++k, ++o) (*out)[o] = (*out)[o - offset];
    }
  }
  return o;
}

// Long outputs, so that whole groups take the fast path: matches at every
// offset class (below 8, 8 to 15, 16 and more) and literal groups, whole and
// damaged bodies, and random bodies; the count and every byte produced
// agree with the reference.
TEST(Lzjb, WholeGroupDecodingAgreesWithTheFormat) {
  std::vector<bytes> inputs = {codec_text(70000), codec_mixed(40000, 5), codec_random(9000, 6)};
  for (size_t period : {1, 2, 5, 7, 8, 9, 15, 16, 17, 40, 300, 1023})
    inputs.push_back(codec_repeated(6000 + period, period, period));
  std::mt19937_64 rng(23);
  auto agree = [](const bytes &body, uint64_t raw_length) {
    exact in(body);
    exact out(raw_length);
    const uint64_t got = lzjb_decompress(in.get(), out.get(), body.size(), raw_length);
    bytes want;
    const uint64_t expected = reference_decode(body, raw_length, &want);
    EXPECT_EQ(got, expected);
    return got == expected && std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(got), out.get());
  };
  size_t encoded = 0;
  for (size_t k = 0; k < inputs.size(); ++k) {
    SCOPED_TRACE(k);
    const bytes &in = inputs[k];
    bytes body;
    if (!encode(in, in.size(), &body)) continue;
    ++encoded;
    bytes raw;
    ASSERT_TRUE(decode(body, in.size(), &raw));
    EXPECT_EQ(raw, in);
    EXPECT_TRUE(agree(body, in.size()));
    for (int round = 0; round < 40; ++round) {
      bytes bad = body;
      for (int f = 0; f < 2; ++f) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      EXPECT_TRUE(agree(bad, in.size())) << round;
      EXPECT_TRUE(agree(bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(rng() % body.size())),
                        in.size()));
    }
  }
  EXPECT_GE(encoded, inputs.size() - 2);
  for (int round = 0; round < 200; ++round)
    EXPECT_TRUE(agree(codec_random(100 + rng() % 3000, rng()), 1000 + rng() % 8000)) << round;
}

TEST(PlaybackLzjb, MockBlockletRecordsPackToTheirStatedLength) {
  const bytes in = mocklet_record(4000, 300);
  exact out(in.size());
  size_t n = 0;
  ASSERT_TRUE(cf_playback_compress(in.data(), in.size(), out.get(), in.size(), &n));
  EXPECT_EQ(n, 300u + 16u);
  EXPECT_EQ(bytes(out.get(), out.get() + 4), bytes({0xDB, 0x18, 0x71, 0x8F}));
  exact raw(in.size());
  ASSERT_TRUE(cf_playback_decompress(out.get(), n, raw.get(), in.size()));
  EXPECT_EQ(bytes(raw.get(), raw.get() + in.size()), in);
}

TEST(PlaybackLzjb, OtherRecordsPackWithoutGain) {
  // One length-prefixed record that is no mock blocklet: copied behind the
  // 12-byte head (the compression object then stores the input).
  bytes in(4 + 500, 0x41);
  in[0] = 0xF4;
  in[1] = 0x01;
  in[2] = in[3] = 0;
  bytes out(in.size() + 12);
  size_t n = 0;
  ASSERT_TRUE(cf_playback_compress(in.data(), in.size(), out.data(), out.size(), &n));
  EXPECT_EQ(n, in.size() + 12);
  // LZJB would shrink the same bytes.
  bytes body;
  EXPECT_TRUE(encode(in, in.size(), &body));
}

TEST(PlaybackLzjb, UnpackableMockRecordsAreRefused) {
  // A mock blocklet record with a trailing byte is not one record; LZJB
  // would compress its fill, Playback LZJB leaves it to the stored block.
  bytes in = mocklet_record(2000, 100);
  in.push_back(0);
  bytes out(in.size());
  size_t n = 0;
  EXPECT_FALSE(cf_playback_compress(in.data(), in.size(), out.data(), out.size(), &n));
  bytes body;
  EXPECT_TRUE(encode(in, in.size(), &body));
}

TEST(PlaybackLzjb, OrdinaryDataIsLzjb) {
  for (const bytes &in : {codec_text(5000), bytes(100, 0x41), codec_repeated(3000, 50, 31)}) {
    bytes lz, pb(in.size());
    ASSERT_TRUE(encode(in, in.size(), &lz));
    size_t n = 0;
    ASSERT_TRUE(cf_playback_compress(in.data(), in.size(), pb.data(), pb.size(), &n));
    pb.resize(n);
    EXPECT_EQ(pb, lz);
    exact raw(in.size());
    ASSERT_TRUE(cf_playback_decompress(pb.data(), pb.size(), raw.get(), in.size()));
    EXPECT_EQ(bytes(raw.get(), raw.get() + in.size()), in);
  }
}

TEST(PlaybackLzjb, DamagedStreamsNeverReadOrWriteOutOfBounds) {
  const bytes in = mocklet_record(1000, 200);
  bytes packed(in.size());
  size_t n = 0;
  ASSERT_TRUE(cf_playback_compress(in.data(), in.size(), packed.data(), packed.size(), &n));
  packed.resize(n);
  std::mt19937_64 rng(41);
  for (size_t len = 0; len <= packed.size(); len += 7) {
    exact body(len);
    if (len) std::memcpy(body.get(), packed.data(), len);
    exact raw(in.size());
    const bool ok = cf_playback_decompress(body.get(), len, raw.get(), in.size());
    if (len < packed.size()) {
      EXPECT_FALSE(ok) << len;
    }
  }
  for (int round = 0; round < 300; ++round) {
    bytes bad = packed;
    bad[rng() % 16] ^= static_cast<uint8_t>(1 + rng() % 255);
    exact raw(in.size());
    cf_playback_decompress(bad.data(), bad.size(), raw.get(), in.size());
  }
}

TEST(PlaybackLzjb, BlocksOfTheCompressionObject) {
  // Mock blocklets shrink to their stated length. Another record packs
  // without gain, so it is stored, when the room allows packing (12 bytes
  // more than the input); with less it goes to LZJB like any other data.
  bytes other(4 + 500, 0x41);
  other[0] = 0xF4;
  other[1] = 0x01;
  other[2] = other[3] = 0;
  const struct {
    const char *what;
    bytes in;
    size_t room;  // capacity beyond input length + 32
    uint32_t algorithm;  // of the block
    size_t length;       // of the block, 0 when not fixed
  } cases[] = {
      {"mock blocklet", mocklet_record(4000, 300), 0, COMPRESS_PLAYBACK_LZ_JB, 32 + 16 + 300},
      {"mock blocklet without compressed length", mocklet_record(4000, 0xFFFFFFFFu), 12,
       COMPRESS_NONE, 32 + 4004},
      {"other record, room to pack", other, 12, COMPRESS_NONE, 32 + other.size()},
      {"other record, no room to pack", other, 0, COMPRESS_PLAYBACK_LZ_JB, 0},
      {"text", codec_text(3000), 0, COMPRESS_PLAYBACK_LZ_JB, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes block(c.in.size() + 32 + c.room);
    size_t n = 0;
    error_stack_t *e = compress_one_block(COMPRESS_PLAYBACK_LZ_JB, 3, c.in.data(), c.in.size(),
                                          block.data(), block.size(), &n);
    ASSERT_EQ(e, nullptr);
    block.resize(n);
    EXPECT_EQ(compress_header_algorithm(block.data(), block.size()), c.algorithm);
    if (c.length != 0) {
      EXPECT_EQ(n, c.length);
    }
    exact raw(c.in.size());
    e = decompress_one_block(block.data(), block.size(), raw.get(), c.in.size(), &n);
    ASSERT_EQ(e, nullptr);
    ASSERT_EQ(n, c.in.size());
    EXPECT_EQ(bytes(raw.get(), raw.get() + n), c.in);
  }
}
