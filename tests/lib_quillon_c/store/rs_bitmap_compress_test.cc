// Bitmap methods: RLC and Tanaka golden streams, decoder refusals, bits set
// one at a time in the compressed form (each time the stream must equal a
// fresh compression of the model and decode to it), random and damaged
// streams that must never crash or read outside their buffers, and the
// dispatcher's refusals.
#include "lib_quillon_c/store/rs_bitmap_compress.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "lib_quillon_c/compress/compress_null.h"
#include "lib_quillon_c/store/cf_rlc.h"
#include "lib_quillon_c/store/cf_tanaka.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"

namespace {

using bytes_t = std::vector<uint8_t>;

bytes_t compressed(uint32_t method, const bytes_t &plain, size_t capacity, bool *ok) {
  bytes_t out(capacity + 1);
  size_t n = 0;
  *ok = compress_bitmap_compress(method, plain.data(), plain.size(), out.data(), capacity, &n);
  out.resize(*ok ? n : 0);
  return out;
}

bytes_t decoded(uint32_t method, const bytes_t &stream, size_t capacity, bool *ok) {
  // Exact-size copies, so that AddressSanitizer sees any access outside them.
  const bytes_t in(stream);
  bytes_t out(capacity);
  *ok = compress_block(method, in.empty() ? out.data() + capacity : in.data(), in.size(),
                       out.data(), capacity);
  return out;
}

bytes_t rope_bytes(const rope_t *r) { return bytes_t(rope_data(r), rope_data(r) + rope_length(r)); }

void set_model(bytes_t *plain, uint64_t bit) { (*plain)[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8)); }

TEST(BitmapRlc, GoldenStreamsAndRefusals) {
  const struct {
    bytes_t plain;
    bytes_t stream;
  } golden[] = {
      {{0x00}, {0x08}},
      {{0x80}, {0x00, 0x07}},
      {{0xFF}, bytes_t(9, 0x00)},
      {bytes_t(300, 0x00), {0xFE, 0x09, 0x60}},
      {{0x00, 0x01}, {0x0F, 0x00}},
      {bytes_t(9000, 0x00), {0xFF, 0x00, 0x01, 0x19, 0x40}},
  };
  for (const auto &g : golden) {
    bool ok = false;
    EXPECT_EQ(compressed(BITMAP_COMPRESS_RLC, g.plain, 64, &ok), g.stream);
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoded(BITMAP_COMPRESS_RLC, g.stream, g.plain.size(), &ok), g.plain);
    EXPECT_TRUE(ok);
    // One byte of the capacity must stay unused.
    compressed(BITMAP_COMPRESS_RLC, g.plain, g.stream.size(), &ok);
    EXPECT_FALSE(ok);
    compressed(BITMAP_COMPRESS_RLC, g.plain, g.stream.size() + 1, &ok);
    EXPECT_TRUE(ok);
  }
  const struct {
    bytes_t stream;
    size_t capacity;
  } refused[] = {
      {{}, 4},
      {{0x07}, 4},                 // 7 bits
      {{0xFE, 0x00, 0x10}, 4},     // 16 in the long form
      {{0xFF, 0x00, 0x01}, 4},     // cut short
      {{0xFF, 0x00, 0x00, 0xFF, 0xFE}, 64},  // 65534 in the longest form
      {{0xFE}, 4},
      {{0x10}, 1},                 // 2 bytes into 1
      // Counts whose 32-bit sum would wrap to one byte's worth.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08}, 1},
  };
  for (const auto &r : refused) {
    bool ok = true;
    decoded(BITMAP_COMPRESS_RLC, r.stream, r.capacity, &ok);
    EXPECT_FALSE(ok) << r.stream.size();
  }
}

TEST(BitmapRlc, SettingBitsEditsTheStreamInPlace) {
  rope_t *r = rope_create_bytes("\x08", 1);
  EXPECT_FALSE(cf_rlc_set_bit(r, 4));
  EXPECT_EQ(rope_bytes(r), (bytes_t{0x04, 0x03}));
  EXPECT_TRUE(cf_rlc_set_bit(r, 4));
  EXPECT_EQ(rope_bytes(r), (bytes_t{0x04, 0x03}));
  EXPECT_TRUE(cf_rlc_test_bit(r, 4));
  EXPECT_FALSE(cf_rlc_test_bit(r, 5));
  rope_destroy(r);

  // The last bit of 300 zero bytes: the trailing count splits into 2399 and 0.
  r = rope_create_bytes("\xFE\x09\x60", 3);
  EXPECT_FALSE(cf_rlc_set_bit(r, 2399));
  EXPECT_EQ(rope_bytes(r), (bytes_t{0xFE, 0x09, 0x5F, 0x00}));
  rope_destroy(r);
}

// Every bit set into the compressed form leaves the stream a fresh
// compression of the model would give, and it decodes to the model.
void set_bits_one_by_one(uint32_t method, size_t bytes, uint64_t sets, uint32_t seed) {
  std::mt19937_64 rng(seed);
  // A Tanaka stream must fit the raw size; an RLC stream may outgrow it.
  const size_t room = method == BITMAP_COMPRESS_RLC ? bytes * 10 + 16 : bytes;
  bytes_t plain(bytes, 0);
  bool ok = false;
  bytes_t s = compressed(method, plain, room, &ok);
  ASSERT_TRUE(ok);
  rope_t *r = rope_create_bytes(s.data(), s.size());
  for (uint64_t step = 0; step < sets; ++step) {
    const uint64_t bit = rng() % (bytes * 8);
    const bool was = (plain[bit / 8] >> (7 - bit % 8)) & 1;
    bytes_t next = plain;
    set_model(&next, bit);
    bool was_set = false;
    const bool held = rs_bitmap_compress_try_set_bit(method, r, bit, &was_set);
    const bytes_t fresh = compressed(method, next, room, &ok);
    if (!held) {
      // Only a Tanaka stream refuses, and only where no stream would fit.
      ASSERT_EQ(method, BITMAP_COMPRESS_TANAKA);
      ASSERT_FALSE(ok) << "refused a bit that fits, step " << step;
      break;
    }
    ASSERT_EQ(was_set, was);
    plain = next;
    ASSERT_EQ(rope_bytes(r), fresh) << "step " << step << " bit " << bit;
    ASSERT_EQ(decoded(method, rope_bytes(r), bytes, &ok), plain);
    ASSERT_TRUE(ok);
    for (int t = 0; t < 8; ++t) {
      const uint64_t b = rng() % (bytes * 8);
      ASSERT_EQ(rs_bitmap_compress_test_bit(method, r, b), ((plain[b / 8] >> (7 - b % 8)) & 1) == 1);
    }
  }
  rope_destroy(r);
}

TEST(BitmapRlc, BitsSetOneByOneMatchFreshCompression) {
  set_bits_one_by_one(BITMAP_COMPRESS_RLC, 1, 8, 1);
  set_bits_one_by_one(BITMAP_COMPRESS_RLC, 40, 300, 2);
  set_bits_one_by_one(BITMAP_COMPRESS_RLC, 9000, 400, 3);  // long counts shrink as bits arrive
}

TEST(BitmapTanaka, GoldenStreamAndParameters) {
  bytes_t plain(32, 0);
  plain[0] = 0x80;
  bool ok = false;
  const bytes_t s = compressed(BITMAP_COMPRESS_TANAKA, plain, 32, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(s, (bytes_t{0, 0, 0, 136, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0x80}));
  EXPECT_EQ(decoded(BITMAP_COMPRESS_TANAKA, s, 32, &ok), plain);
  EXPECT_TRUE(ok);

  const struct {
    uint64_t n, t;
    bool exists;
    uint32_t k;
  } params[] = {
      {1, 256, true, 7},  {0, 256, true, 7},    {1, 8, true, 2},     {64, 4096, true, 5},
      {1, 4096, true, 11}, {61, 100, true, 0},  {62, 100, false, 0}, {100, 100, false, 0},
      {1, 1u << 31, true, 30}, {0, 0xFFFFFFFFull, true, 31}, {0, 1ull << 33, false, 0},
  };
  for (const auto &p : params) {
    uint32_t k = 99;
    EXPECT_EQ(cf_tanaka_parameter_exists(p.n, p.t, &k), p.exists) << p.n << "/" << p.t;
    if (p.exists) {
      EXPECT_EQ(k, p.k) << p.n << "/" << p.t;
    }
  }

  // Under 16 bytes there is no room for the header; 16 clear bytes would end
  // at E = T, which no decoder takes.
  compressed(BITMAP_COMPRESS_TANAKA, bytes_t(15, 0), 15, &ok);
  EXPECT_FALSE(ok);
  compressed(BITMAP_COMPRESS_TANAKA, bytes_t(16, 0), 16, &ok);
  EXPECT_FALSE(ok);
  compressed(BITMAP_COMPRESS_TANAKA, bytes_t(17, 0), 17, &ok);
  EXPECT_TRUE(ok);
  // Dense: no parameter, no stream.
  compressed(BITMAP_COMPRESS_TANAKA, bytes_t(64, 0xFF), 64, &ok);
  EXPECT_FALSE(ok);

  bytes_t longer = s;
  longer.push_back(0);
  decoded(BITMAP_COMPRESS_TANAKA, longer, 32, &ok);
  EXPECT_FALSE(ok);
  bytes_t shorter(s.begin(), s.end() - 1);
  decoded(BITMAP_COMPRESS_TANAKA, shorter, 32, &ok);
  EXPECT_FALSE(ok);
  decoded(BITMAP_COMPRESS_TANAKA, s, 31, &ok);  // T beyond the capacity
  EXPECT_FALSE(ok);
  bytes_t miscounted = s;
  miscounted[11] = 0;  // N = 0 but one code word
  decoded(BITMAP_COMPRESS_TANAKA, miscounted, 32, &ok);
  EXPECT_FALSE(ok);
}

TEST(BitmapTanaka, SetBitCases) {
  // 64 bytes with bits 0 and 300 set: k = 7, so bit 300 is two runs of 128
  // zeros (bits 1 to 256) and remainder 43 (bits 257 to 299).
  const struct {
    uint64_t bit;
    const char *where;
  } cases[] = {
      {400, "the uncoded tail"},
      {280, "the zeros before a code word's one bit"},
      {130, "inside a run"},
      {128, "the last bit of a run"},
      {256, "the last bit of the run before a one bit"},
      {1, "right after a set bit"},
      {0, "an already set bit"},
      {511, "the last bit"},
  };
  for (const auto &c : cases) {
    bytes_t plain(64, 0);
    set_model(&plain, 0);
    set_model(&plain, 300);
    bool ok = false;
    const bytes_t s = compressed(BITMAP_COMPRESS_TANAKA, plain, 64, &ok);
    ASSERT_TRUE(ok);
    rope_t *r = rope_create_bytes(s.data(), s.size());
    const bool was = cf_tanaka_set_bit(r, c.bit);
    EXPECT_EQ(was, c.bit == 0) << c.where;
    set_model(&plain, c.bit);
    EXPECT_EQ(rope_bytes(r), compressed(BITMAP_COMPRESS_TANAKA, plain, 64, &ok)) << c.where;
    EXPECT_EQ(decoded(BITMAP_COMPRESS_TANAKA, rope_bytes(r), 64, &ok), plain) << c.where;
    const uint32_t n = rope_data(r)[11];
    EXPECT_EQ(n, c.bit == 0 ? 2u : 3u) << c.where;
    rope_destroy(r);
  }
}

TEST(BitmapTanaka, BitsSetOneByOneMatchFreshCompression) {
  set_bits_one_by_one(BITMAP_COMPRESS_TANAKA, 17, 200, 4);    // until no stream fits
  set_bits_one_by_one(BITMAP_COMPRESS_TANAKA, 64, 400, 5);    // through every k down
  set_bits_one_by_one(BITMAP_COMPRESS_TANAKA, 4096, 300, 6);  // sparse
}

// Random bytes and damaged valid streams: false or a decode, never an
// access outside the stream or the output (ASan watches both).
TEST(BitmapDecoders, RandomAndDamagedStreams) {
  std::mt19937_64 rng(26);
  for (int round = 0; round < 20000; ++round) {
    const uint32_t method = round % 2 ? BITMAP_COMPRESS_RLC : BITMAP_COMPRESS_TANAKA;
    bytes_t s;
    size_t capacity = 1 + rng() % 64;
    if (round % 3 == 0) {
      s.resize(rng() % 40);
      for (auto &b : s) b = static_cast<uint8_t>(rng());
    } else {
      bytes_t plain(capacity);
      for (auto &b : plain) b = static_cast<uint8_t>(rng() % 8 == 0 ? rng() : 0);
      bool ok = false;
      s = compressed(method, plain, capacity + 8, &ok);
      if (!ok) continue;
      const int damage = 1 + static_cast<int>(rng() % 3);
      for (int d = 0; d < damage && !s.empty(); ++d) {
        switch (rng() % 3) {
          case 0: s[rng() % s.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 1: s.resize(rng() % s.size()); break;
          case 2: s.push_back(static_cast<uint8_t>(rng())); break;
        }
      }
      if (rng() % 4 == 0) capacity = rng() % (capacity + 1) + 1;
    }
    bool ok = false;
    decoded(method, s, capacity, &ok);
  }
}

TEST(BitmapMethods, NamesAndDispatcherRefusals) {
  EXPECT_STREQ(rs_bitmap_compress_name(1), "RLC");
  EXPECT_STREQ(rs_bitmap_compress_name(2), "Tanaka");
  EXPECT_STREQ(rs_bitmap_compress_name(3), "Null");
  EXPECT_STREQ(rs_bitmap_compress_name(7), "None");
  EXPECT_STREQ(cf_tanaka_description(), "Sparse Bitmap Tanaka");

  core_capture capture;
  rope_t *r = rope_create_bytes("\x08", 1);
  uint8_t buf[8] = {};
  size_t n = 0;
  const struct {
    std::function<bool()> call;
    const char *text;
  } cases[] = {
      {[&] { return compress_bitmap_compress(9, buf, 1, buf + 4, 4, &n); },
       "compress_bitmap_compress: Not a bitmap compression function"},
      {[&] { return compress_bitmap_compress(1, nullptr, 1, buf, 4, &n); },
       "compress_bitmap_compress: Pointers are NULL."},
      {[&] { return compress_bitmap_compress(1, buf, 4, buf + 2, 4, &n); },
       "compress_bitmap_compress: Compress and decompress buffers overlap."},
      {[&] { return compress_block(9, buf, 1, buf + 4, 4); },
       "rs_bitmap_compress_bitmap_compress: Not a bitmap decompression function"},
      {[&] { return compress_block(1, buf, 4, buf + 1, 4); },
       "compress_block: Compress and decompress buffers overlap."},
      {[&] { return rs_bitmap_compress_set_bit(0, r, 1); },
       "rs_bitmap_compress_set_bit: Unknown bitmap compression function."},
      {[&] { return rs_bitmap_compress_test_bit(4, r, 1); }, "Unknown bitmap compression function."},
      {[&] { return rs_bitmap_compress_clear_bit(1, r, 1); },
       "rs_bitmap_compress_clear_bit: Unknown bitmap compression function."},
      {[&] { return rs_bitmap_compress_clear_bit(2, r, 1); },
       "rs_bitmap_compress_clear_bit: Unknown bitmap compression function."},
      {[&] { return cf_null_test_bit(r, 8); }, "Bit out of range."},
      {[&] { return cf_rlc_test_bit(r, 8); }, "Error accessing bit."},
      {[&] { return cf_tanaka_parameter(1, 0) != 0; }, "Total bits to compress is 0!"},
      {[&] { return cf_tanaka_parameter(90, 100) != 0; }, "M is out of bounds!"},
      {[&] { return cf_tanaka_test_bit(r, 0); }, "Stream too short."},
  };
  for (const auto &c : cases) {
    capture.clear();
    EXPECT_FALSE(c.call()) << c.text;
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
  }
  EXPECT_FALSE(compress_block(3, buf, 1, buf + 4, 4));  // a plain bitmap is never decoded
  // Method 3 works on the bytes themselves.
  EXPECT_FALSE(rs_bitmap_compress_set_bit(3, r, 7));
  EXPECT_TRUE(rs_bitmap_compress_test_bit(3, r, 7));
  EXPECT_TRUE(rs_bitmap_compress_clear_bit(3, r, 4));
  EXPECT_EQ(rope_data(r)[0], 0x09 & ~0x08);
  rope_destroy(r);
}

}  // namespace
