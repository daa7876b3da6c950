// Compressible bitmaps against std::vector<bool> in all three forms: bits
// set on the RLC and Tanaka streams are compared after every step with the
// model, with the stream's decompression and with a fresh compression of the
// model; a form that cannot hold a bit leaves a plain bitmap with the bits.
#include "lib_quillon_c/store/bitmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/store/rs_bitmap_compress.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

using model_t = std::vector<bool>;
using bytes_t = std::vector<uint8_t>;

// Bit 0 is the top bit of byte 0: bit 9 goes to byte 1 as 0x80 >> 1 = 0x40. The size rounds up, so
// 10 bits take 2 bytes, and the unused low bits of the last byte stay zero.
bytes_t pack(const model_t &m) {
  bytes_t out((m.size() + 7) / 8, 0);
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i]) out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  return out;
}

bytes_t rope_bytes(const rope_t *r) { return bytes_t(rope_data(r), rope_data(r) + rope_length(r)); }

// The bitmap holds the model's bits, read through its method and decoded,
// and a compressed rope is what a fresh compression of the model gives.
void expect_same(const bitmap_t *b, const model_t &m) {
  ASSERT_EQ(bitmap_size(b), m.size());
  for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(bitmap_test(b, i), m[i]) << "bit " << i;
  rope_t *plain = bitmap_to_rope(b);
  ASSERT_EQ(rope_bytes(plain), pack(m));
  rope_destroy(plain);
  if (bitmap_is_compressed(b)) {
    const bytes_t p = pack(m);
    bytes_t fresh(p.size() * 10 + 16);
    size_t n = 0;
    // Tanaka gets no more room than the plain bytes take, while RLC may use the whole scratch
    // buffer, so a stream longer than the plain form still fits.
    const size_t room = b->method == BITMAP_COMPRESS_TANAKA ? p.size() : fresh.size();
    ASSERT_TRUE(compress_bitmap_compress(b->method, p.data(), p.size(), fresh.data(), room, &n));
    fresh.resize(n);
    ASSERT_EQ(rope_bytes(&b->rope), fresh);
  } else {
    ASSERT_EQ(rope_bytes(&b->rope), pack(m));
  }
}

struct form_case {
  uint32_t method;
  uint64_t n;
  uint64_t density;  // one bit in this many
};

class BitmapForms : public testing::TestWithParam<form_case> {};

TEST_P(BitmapForms, RandomOperationsMatchModel) {
  const form_case c = GetParam();
  // The seed comes from the parameters, so a failing form repeats the same steps on each run.
  std::mt19937_64 rng(c.n * 31 + c.method);
  bitmap_t b;
  bitmap_initialise(&b, c.n);
  model_t m(c.n, false);
  for (uint64_t i = 0; i < c.n; ++i)
    if (rng() % c.density == 0) {
      bitmap_put(&b, i);
      m[i] = true;
    }
  // True also for the plain form, which is never compressed. If compression fails, the test goes
  // on with a plain bitmap.
  const bool compressed = c.method == BITMAP_COMPRESS_NULL || bitmap_compress(&b, c.method);
  expect_same(&b, m);
  int went_plain = 0;
  for (int step = 0; step < 400; ++step) {
    const uint64_t i = rng() % c.n;
    // Keeps i <= j < n. Since i is below n, the divisor is at least 1. Both ends belong to the
    // range in the calls below.
    const uint64_t j = i + rng() % (c.n - i);
    switch (rng() % 6) {
      case 0:
        // The return value is the bit as it was before the call.
        EXPECT_EQ(bitmap_set(&b, i), m[i] ? 1 : 0);
        m[i] = true;
        break;
      case 1: {
        // Takes 1 to 5 bits, but no more than are left up to j, so the range never passes the end.
        const uint64_t count = std::min<uint64_t>(j - i + 1, 1 + rng() % 5);
        bitmap_put_range(&b, i, count);
        for (uint64_t k = i; k < i + count; ++k) m[k] = true;
        break;
      }
      case 2:
        // Clearing works on plain bitmaps only; on a compressed one it asserts, as MisuseAsserts
        // shows.
        if (!bitmap_is_compressed(&b)) {
          bitmap_clear(&b, i);
          m[i] = false;
        }
        break;
      case 3: {
        uint64_t c1 = 0;
        for (uint64_t k = i; k <= j; ++k) c1 += m[k];
        EXPECT_EQ(bitmap_count_range(&b, i, j), c1);
        const int v = static_cast<int>(rng() % 2);
        // 12345 is larger than the largest bitmap here, 8192 bits, so it cannot be mistaken for a
        // position.
        uint64_t got = 12345, want = 12345;
        for (uint64_t k = i; k <= j; ++k)
          if (m[k] == (v == 1)) {
            want = k;
            break;
          }
        EXPECT_EQ(bitmap_find_in_range(&b, v, i, j, &got), want != 12345);
        EXPECT_EQ(got, want);  // untouched when there is none
        break;
      }
      case 4: {
        const uint64_t length = 1 + rng() % 6;
        uint64_t got = 0, run = 0;
        bool found = false;
        const int v = static_cast<int>(rng() % 2);
        for (uint64_t k = 0; k < c.n && !found; ++k) {
          // A plain scan serves as the reference: a run grows while the bits match and starts
          // again from 0 at a mismatch. The first run to reach the length ends at k, so for length
          // 3 ending at bit 9 it starts at 9 + 1 - 3 = 7.
          run = m[k] == (v == 1) ? run + 1 : 0;
          if (run == length) {
            found = true;
            EXPECT_TRUE(bitmap_find_run(&b, v, length, &got));
            EXPECT_EQ(got, k + 1 - length);
          }
        }
        if (!found) {
          EXPECT_FALSE(bitmap_find_run(&b, v, length, &got));
        }
        break;
      }
      case 5: {
        uint64_t total = 0;
        for (bool x : m) total += x;
        EXPECT_EQ(bitmap_count(&b), total);
        uint32_t lo = 7, hi = 7;
        // Only the return value is checked here: an all-clear bitmap has no bounds.
        EXPECT_EQ(bitmap_set_bounds(&b, &lo, &hi), total > 0);
        break;
      }
    }
    // Counts each step after which the bitmap is plain although it began compressed, not just the
    // step at which it changed.
    if (compressed && c.method != BITMAP_COMPRESS_NULL && !bitmap_is_compressed(&b)) ++went_plain;
    expect_same(&b, m);
    // A fatal failure in expect_same leaves only that function, so the loop has to be stopped
    // here.
    if (HasFatalFailure()) break;
  }
  // RLC always holds its bits; only Tanaka gives up, at high density.
  if (c.method == BITMAP_COMPRESS_RLC) {
    EXPECT_EQ(went_plain, 0);
  }
  bitmap_finalise(&b);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BitmapForms,
    testing::Values(form_case{BITMAP_COMPRESS_NULL, 77, 3}, form_case{BITMAP_COMPRESS_RLC, 130, 4},
                    form_case{BITMAP_COMPRESS_RLC, 4096, 64}, form_case{BITMAP_COMPRESS_TANAKA, 4096, 64},
                    form_case{BITMAP_COMPRESS_TANAKA, 8192, 4096}, form_case{BITMAP_COMPRESS_TANAKA, 200, 50}),
    [](const testing::TestParamInfo<form_case> &i) {
      // The name must differ for each case, as gtest refuses duplicates; form and size together
      // are enough for this list.
      return std::string(rs_bitmap_compress_name(i.param.method)) + std::to_string(i.param.n);
    });

TEST(Bitmap, CompressionFailureKeepsThePlainBits) {
  // Too short for a Tanaka header, and too dense for a Rice parameter.
  for (uint64_t n : {64u, 800u}) {
    bitmap_t *b = bitmap_create(n);
    model_t m(n, false);
    // The short bitmap gets 8 scattered bits, 0, 9 and so on up to 63; the long one has every bit
    // set.
    for (uint64_t i = 0; i < n; i += (n == 64 ? 9 : 1)) {
      bitmap_put(b, i);
      m[i] = true;
    }
    EXPECT_FALSE(bitmap_compress(b, BITMAP_COMPRESS_TANAKA));
    EXPECT_FALSE(bitmap_is_compressed(b));
    expect_same(b, m);
    bitmap_destroy(b);
  }
  // A Tanaka bitmap that fills up turns plain on the bit it cannot hold.
  bitmap_t *b = bitmap_create(20 * 8);
  bitmap_put(b, 5);
  ASSERT_TRUE(bitmap_compress(b, BITMAP_COMPRESS_TANAKA));
  model_t m(20 * 8, false);
  m[5] = true;
  // The loop ends as soon as the bitmap turns plain. The model is updated before the comparison,
  // so the bit that forced the change must be present too.
  for (uint64_t i = 0; i < 20 * 8 && bitmap_is_compressed(b); i += 3) {
    bitmap_put(b, i);
    m[i] = true;
    expect_same(b, m);
  }
  EXPECT_FALSE(bitmap_is_compressed(b));
  expect_same(b, m);
  bitmap_destroy(b);
  // An empty bitmap has nothing to compress.
  b = bitmap_create(0);
  EXPECT_FALSE(bitmap_compress(b, BITMAP_COMPRESS_RLC));
  EXPECT_EQ(bitmap_count(b), 0u);
  bitmap_destroy(b);
}

TEST(Bitmap, EdgeCases) {
  bitmap_t *b = bitmap_create(10);
  EXPECT_EQ(rope_bytes(&b->rope), (bytes_t{0, 0}));
  bitmap_put(b, 0);
  bitmap_put(b, 9);
  // Bits 0 and 9 are the first bit of byte 0 and the second bit of byte 1.
  EXPECT_EQ(rope_bytes(&b->rope), (bytes_t{0x80, 0x40}));

  // Set on a compressed bitmap without decompressing it.
  bitmap_t *w = bitmap_create(100);
  bitmap_put(w, 0);
  bitmap_put(w, 9);
  ASSERT_TRUE(bitmap_compress(w, BITMAP_COMPRESS_RLC));
  EXPECT_EQ(rope_bytes(&w->rope), (bytes_t{0x00, 0x08, 0x5E}));
  // The answer is 0 because bit 4 was clear before.
  EXPECT_EQ(bitmap_set(w, 4), 0);
  EXPECT_TRUE(bitmap_is_compressed(w));
  EXPECT_TRUE(bitmap_test(w, 4));
  bitmap_t *d = bitmap_duplicate(w);
  EXPECT_EQ(d->method, BITMAP_COMPRESS_RLC);
  EXPECT_TRUE(bitmap_equal(d, w));
  bitmap_decompress(w);
  bytes_t want(13, 0);
  // Bits 0 and 4 give 0x80 + 0x08 = 0x88, and bit 9 gives 0x40 in the next byte. The 100 bits take
  // 13 bytes.
  want[0] = 0x88;
  want[1] = 0x40;
  EXPECT_EQ(rope_bytes(&w->rope), want);
  // Both hold the same bits, but one is compressed and the other is not; equality covers the form
  // as well.
  EXPECT_FALSE(bitmap_equal(d, w));
  bitmap_destroy(d);
  bitmap_destroy(w);

  // Load: short ropes zero the rest, long ones give only ceil(n / 8) bytes
  // and nothing past bit n - 1.
  rope_t *one = rope_create_bytes("\xFF", 1);
  bitmap_load_bytes(b, one);
  EXPECT_EQ(rope_bytes(&b->rope), (bytes_t{0xFF, 0x00}));
  rope_t *three = rope_create_bytes("\x12\xFF\x34", 3);
  bitmap_load_bytes(b, three);
  // The bitmap has 10 bits, so of the second byte only bits 8 and 9 stay: 0xFF becomes 0xC0. With
  // the two bits of 0x12 that makes the count of 4 below.
  EXPECT_EQ(rope_bytes(&b->rope), (bytes_t{0x12, 0xC0}));
  EXPECT_EQ(bitmap_count(b), 4u);

  // Store into a compressed bitmap keeps its form.
  bitmap_t *big = bitmap_create(64);
  ASSERT_TRUE(bitmap_compress(big, BITMAP_COMPRESS_RLC));
  rope_t *ends = rope_create_bytes("\x81", 1);
  // 0x81 has its first and last bits set, so stored from bit 16 it sets bits 16 and 23, the bounds
  // checked below.
  bitmap_store_bytes(big, 16, ends);
  rope_destroy(ends);
  EXPECT_TRUE(bitmap_is_compressed(big));
  EXPECT_EQ(bitmap_count(big), 2u);
  uint32_t lo = 0, hi = 0;
  EXPECT_TRUE(bitmap_set_bounds(big, &lo, &hi));
  EXPECT_EQ(lo, 16u);
  EXPECT_EQ(hi, 23u);

  // Eight more runs no longer fit 8 bytes: the bitmap stays plain, bits kept.
  bitmap_t *full = bitmap_duplicate(big);
  bitmap_store_bytes(full, 32, one);
  EXPECT_FALSE(bitmap_is_compressed(full));
  // The two bits from before and the eight of 0xFF.
  EXPECT_EQ(bitmap_count(full), 10u);
  bitmap_destroy(full);

  // Find leaves the output alone when there is nothing.
  uint64_t out = 777;
  EXPECT_FALSE(bitmap_find_in_range(big, 1, 30, 40, &out));
  EXPECT_EQ(out, 777u);

  // Resize 16 -> 20 -> 16.
  bitmap_t *r = bitmap_create(16);
  rope_t *ff = rope_create_bytes("\xFF\xFF", 2);
  bitmap_load_bytes(r, ff);
  // Growing adds clear bits, so the count stays 16 while the size becomes (20 + 7) / 8 = 3 bytes.
  bitmap_resize(r, 20);
  EXPECT_EQ(bitmap_count(r), 16u);
  EXPECT_EQ(bitmap_byte_size(r), 3u);
  // Bit 19 is set, cut off by the shrink and must not come back when the bitmap grows again.
  bitmap_put(r, 19);
  bitmap_resize(r, 16);
  EXPECT_EQ(rope_length(&r->rope), 2u);
  bitmap_resize(r, 20);
  EXPECT_FALSE(bitmap_test(r, 19));

  // OR over the shorter length.
  bitmap_t *o = bitmap_create(8);
  // The source has 20 bits and the target 8. Only the first 8 are taken, and the target does not
  // grow.
  bitmap_or(o, r);
  EXPECT_EQ(bitmap_count(o), 8u);
  EXPECT_EQ(bitmap_memory_size(o), 1 + sizeof(bitmap_t));
  for (bitmap_t *x : {b, big, r, o}) bitmap_destroy(x);
  for (rope_t *x : {one, three, ff}) rope_destroy(x);
}

// Output sink for os_att, which hands the string's address back as the first argument.
void append(void *o, const void *bytes, uint64_t n) {
  static_cast<std::string *>(o)->append(static_cast<const char *>(bytes), n);
}

TEST(Bitmap, Dump) {
  bitmap_t *b = bitmap_create(80);
  bitmap_put(b, 69);
  bitmap_put(b, 70);
  ASSERT_TRUE(bitmap_compress(b, BITMAP_COMPRESS_RLC));
  std::string text;
  o_stream_t *s = os_new();
  os_att(s, &text, append, nullptr);
  bitmap_dump_range(b, s, nullptr, 65, 72);
  // The eight bits from 65 to 72 are split where the position reaches a multiple of ten: 65 to 69
  // read 00001 and 70 to 72 read 100.
  EXPECT_EQ(text, "Bitmap Dump, first=65 last=72 size=8\n00001\n100\n");
  os_free(s);
  bitmap_destroy(b);
}

TEST(Bitmap, MisuseAsserts) {
  core_capture capture;
  bitmap_t *b = bitmap_create(10);
  bitmap_t *c = bitmap_create(800);
  // The 800 clear bits fit the Tanaka form, which supplies the compressed bitmap for the cases
  // below.
  ASSERT_TRUE(bitmap_compress(c, BITMAP_COMPRESS_TANAKA));
  rope_t *two = rope_create_bytes("ab", 2);
  uint64_t out = 0;
  const struct {
    std::function<void()> call;
    const char *text;
  } cases[] = {
      {[&] { bitmap_test(b, 10); }, "Bit out of range."},
      {[&] { bitmap_set(b, 10); }, "Bit out of range. Attempt to set bit 10 of 10.\n"},
      {[&] { bitmap_clear(b, 11); }, "Bit out of range. Attempt to clear bit 11 of 10.\n"},
      {[&] { bitmap_clear(c, 1); }, "rs_bitmap_compress_clear_bit: Unknown bitmap compression function."},
      {[&] { bitmap_find_in_range(b, 1, 5, 4, &out); }, "Bit out of range. First: 5 Last: 4 Length: 10.\n"},
      {[&] { bitmap_resize(c, 9); }, "Not supported on compressed bitmaps."},
      {[&] { bitmap_clear_all(c); }, "Not supported on compressed bitmaps."},
      {[&] { bitmap_rope(c); }, "Bitmap is compressed."},
      {[&] { bitmap_compress(c, BITMAP_COMPRESS_RLC); }, "Bitmap is already compressed."},
      {[&] { bitmap_decompress(b); }, "Bitmap is not compressed."},
      {[&] { bitmap_store_bytes(b, 3, two); }, "First bit invalid, not multiple of 8."},
      {[&] { bitmap_store_bytes(b, 8, two); }, "Attempt to store past end of bitmap."},
      {[&] { bitmap_or(b, c); }, "Bitmap is compressed."},
      {[&] { bitmap_check(nullptr); }, "Bitmap is NULL."},
  };
  for (const auto &k : cases) {
    // Cleared for each case, so a message left by an earlier call with the same text cannot make
    // this one pass.
    capture.clear();
    k.call();
    EXPECT_TRUE(capture.asserted(k.text)) << k.text;
  }
  rope_destroy(two);
  bitmap_destroy(b);
  bitmap_destroy(c);
}

}  // namespace
