// Plain bitmaps against a std::vector<bool> model: every operation at sizes
// around word boundaries, ranges ending on every word boundary, zero tail
// bits after every step, and the byte form against MSB-first packing.
#include "lib_quillon_c/store/rs_bitmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

using model_t = std::vector<bool>;

// Bit i of a byte form is the most significant bit of byte i / 8 first.
std::vector<uint8_t> pack_msb_first(const model_t &m) {
  // Rounding up gives a partial last byte its own entry: 10 bits take 2 bytes, 8 take 1, and an
  // empty model gives an empty vector.
  std::vector<uint8_t> out((m.size() + 7) / 8, 0);
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i]) out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  return out;
}

// The bitmap holds exactly the model's bits, nothing at or past n, and its
// byte form is the model's packing.
void expect_same(const rs_bitmap_t *b, const model_t &m) {
  // A failed ASSERT returns from this helper alone, not from the test that called it, so a caller
  // that loops has to look at HasFatalFailure itself.
  ASSERT_EQ(rs_bitmap_size(b), m.size());
  // The length field counts bytes of whole 64-bit words, not bits: 70 bits need 2 words, so 16,
  // while 0 bits give 0.
  ASSERT_EQ(b->length, (m.size() + 63) / 64 * 8);
  for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(rs_bitmap_test(b, i), m[i]) << "bit " << i;
  // Inside a word bit i sits at position i % 64 from the low end, so the shift drops the live bits
  // and leaves only the tail. With a multiple of 64 there is no partial word, and the index would
  // point one past the last word.
  if (m.size() % 64 != 0) {
    ASSERT_EQ(b->words[m.size() / 64] >> (m.size() % 64), 0u) << "tail bits";
  }
  std::vector<uint8_t> bytes(rs_bitmap_byte_size(b));
  rs_bitmap_to_bytes(b, bytes.data(), bytes.size());
  ASSERT_EQ(bytes, pack_msb_first(m));
}

// Returns the lowest match in [start, start + count). On a miss *bit keeps its old value, so
// callers compare positions only after a hit.
bool model_find(const model_t &m, bool v, uint64_t start, uint64_t count, uint64_t *bit) {
  for (uint64_t i = start; i < start + count; ++i)
    if (m[i] == v) {
      *bit = i;
      return true;
    }
  return false;
}

// Returns the start of the first stretch that reaches the wanted length. For length 3 in 1 1 0 1 1
// 1 0 the count drops to 0 at bit 2 and reaches 3 at bit 5, so the answer is 5 + 1 - 3 = 3.
bool model_run(const model_t &m, bool v, uint64_t length, uint64_t *first) {
  uint64_t run = 0;
  for (uint64_t i = 0; i < m.size(); ++i) {
    run = m[i] == v ? run + 1 : 0;
    if (run >= length && run > 0) {  // run counts from the start of its stretch
      *first = i + 1 - run;
      return true;
    }
  }
  return false;
}

const uint64_t kSizes[] = {0, 1, 63, 64, 65, 127, 128, 129, 4097};

TEST(RsBitmap, RandomOperationsMatchModel) {
  // The constant seed makes every run draw the same sequence, so a failure at a given size and
  // step can be repeated. Adding or removing a draw shifts everything after it.
  std::mt19937_64 rng(26);
  for (uint64_t n : kSizes) {
    SCOPED_TRACE(n);
    rs_bitmap_t *b = rs_bitmap_create(n);
    model_t m(n, false);
    expect_same(b, m);
    // Size 0 gets only the check above: the break comes before the draws, because rng() % n would
    // divide by zero.
    for (int step = 0; step < (n == 0 ? 1 : 600); ++step) {
      if (n == 0) break;
      const uint64_t i = rng() % n;
      // Ranges whose end falls on a word boundary half the time.
      uint64_t start = rng() % n;
      // The end lies in start + 1 to n, so the range holds at least one bit and never passes the
      // bitmap's end, which the range calls would assert on.
      uint64_t end = start + 1 + rng() % (n - start);
      if (rng() % 2) {
        // Rounds the end up to the next multiple of 64 and keeps it only if the bitmap reaches
        // that far. With n = 129 an end of 70 becomes 128, but an end of 129 would become 192 and
        // stays as it is.
        const uint64_t boundary = (end + 63) / 64 * 64;
        if (boundary <= n && boundary > start) end = boundary;
      }
      const uint64_t count = end - start;
      const int v = static_cast<int>(rng() % 2);
      uint64_t got = 0, want = 0;
      switch (rng() % 14) {
        case 0: rs_bitmap_set(b, i); m[i] = true; break;
        case 1: rs_bitmap_clear(b, i); m[i] = false; break;
        // Toggle and the two test-and-change calls return the bit's former value, so the model
        // must be compared before it is updated.
        case 2: EXPECT_EQ(rs_bitmap_toggle(b, i), m[i]); m[i] = !m[i]; break;
        case 3: EXPECT_EQ(rs_bitmap_test_and_set(b, i), m[i] ? 1 : 0); m[i] = true; break;
        case 4: EXPECT_EQ(rs_bitmap_test_and_clear(b, i), m[i] ? 1 : 0); m[i] = false; break;
        case 5:
          rs_bitmap_set_range(b, start, count);
          for (uint64_t k = start; k < end; ++k) m[k] = true;
          break;
        case 6:
          rs_bitmap_clear_range(b, start, count);
          for (uint64_t k = start; k < end; ++k) m[k] = false;
          break;
        case 7: {
          uint64_t c = 0;
          for (uint64_t k = start; k < end; ++k) c += m[k];
          EXPECT_EQ(rs_bitmap_count_range(b, start, count), c);
          // Both counters start at zero and the same bit is offered to both calls, so exactly one
          // of them must end at 1.
          uint64_t s = 0, z = 0;
          rs_bitmap_count_set_bit(b, i, &s);
          rs_bitmap_count_clear_bit(b, i, &z);
          EXPECT_EQ(s, m[i] ? 1u : 0u);
          EXPECT_EQ(z, m[i] ? 0u : 1u);
          break;
        }
        case 8: {
          // The value searched for may be 0 as well as 1. A search for clear bits is the one that
          // could wrongly report the zero tail bits past n.
          const bool found = model_find(m, v, start, count, &want);
          EXPECT_EQ(rs_bitmap_find_in_range(b, v, start, count, &got), found);
          if (found) { EXPECT_EQ(got, want); }
          const bool first = model_find(m, v, 0, n, &want);
          EXPECT_EQ(rs_bitmap_find_first(b, v, &got), first);
          if (first) { EXPECT_EQ(got, want); }
          break;
        }
        case 9: {
          bool found = false;
          // The test reads k before decrementing it, so the body sees n - 1 down to 0 and the
          // unsigned counter never indexes with a wrapped value.
          for (uint64_t k = n; k-- > 0;)
            if (m[k] == static_cast<bool>(v)) {
              found = true;
              want = k;
              break;
            }
          EXPECT_EQ(rs_bitmap_find_last(b, v, &got), found);
          if (found) { EXPECT_EQ(got, want); }
          break;
        }
        case 10: {
          // Lengths from 1 to 80 include runs longer than a 64-bit word, which have to be followed
          // across a word boundary, and runs longer than the smallest bitmaps, which must not be
          // found.
          const uint64_t length = 1 + rng() % 80;
          const bool found = model_run(m, v, length, &want);
          EXPECT_EQ(rs_bitmap_find_run(b, v, length, &got), found) << length;
          if (found) { EXPECT_EQ(got, want); }
          break;
        }
        case 11: {
          uint64_t c = 0, lo = 0, hi = 0;
          bool any = false;
          for (uint64_t k = 0; k < n; ++k)
            if (m[k]) {
              if (!any) lo = k;
              hi = k;
              any = true;
              ++c;
            }
          EXPECT_EQ(rs_bitmap_count(b), c);
          uint64_t first = 0, span = 0;
          EXPECT_EQ(rs_bitmap_set_span(b, &first, &span), any);
          if (any) {
            EXPECT_EQ(first, lo);
            // The span counts both end bits: if the lowest set bit is 3 and the highest is 10, it
            // is 8. With no bit set the call returns false and neither output is compared.
            EXPECT_EQ(span, hi - lo + 1);
          }
          break;
        }
        case 12:
          // The two conditions draw separately, so one pass in eight sets everything and 7 in 64
          // clear everything. The remaining passes change nothing, and the bitmap keeps its mixed
          // contents.
          if (rng() % 8 == 0) {
            rs_bitmap_set_all(b);
            m.assign(n, true);
          } else if (rng() % 8 == 0) {
            rs_bitmap_clear_all(b);
            m.assign(n, false);
          }
          break;
        case 13: {
          // Round trip through the byte form, with stray bits past n.
          std::vector<uint8_t> bytes = pack_msb_first(m);
          // In MSB-first order the unused bits are the low ones of the last byte; for n = 65 the
          // mask is 0xFF >> 1 = 0x7F. The model stays unchanged, so loading must drop these bits
          // or the tail check fails.
          if (n % 8 != 0) bytes.back() |= static_cast<uint8_t>(0xFFu >> (n % 8));
          rs_bitmap_from_bytes(b, bytes.data(), bytes.size());
          break;
        }
      }
      expect_same(b, m);
      // Leaves the loop at the first step that differs, and the bitmap is still destroyed below.
      // The failure flag lasts for the whole test, so later sizes stop after one step.
      if (HasFatalFailure()) break;
    }
    rs_bitmap_destroy(b);
  }
}

// Ranges that end on each word boundary fill their last word wholly and leave
// the words past them alone.
TEST(RsBitmap, RangesEndingOnWordBoundaries) {
  for (uint64_t n : {64u, 65u, 128u, 129u, 4097u}) {
    for (uint64_t end = 64; end <= n; end += 64) {
      // The starts give the whole prefix, the last bit alone, a word short of its first bit,
      // exactly one word, and one bit of the word before. For end = 64 the last would go below
      // zero, so 0 stands in.
      for (uint64_t start : {uint64_t{0}, end - 1, end - 63, end - 64, end > 64 ? end - 65 : 0}) {
        SCOPED_TRACE(testing::Message() << n << " [" << start << ", " << end << ")");
        rs_bitmap_t *b = rs_bitmap_create(n);
        model_t m(n, false);
        rs_bitmap_set_range(b, start, end - start);
        for (uint64_t k = start; k < end; ++k) m[k] = true;
        expect_same(b, m);
        EXPECT_EQ(rs_bitmap_count_range(b, start, end - start), end - start);
        // Bits just past the range survive a clear of it.
        rs_bitmap_set_all(b);
        m.assign(n, true);
        rs_bitmap_clear_range(b, start, end - start);
        for (uint64_t k = start; k < end; ++k) m[k] = false;
        expect_same(b, m);
        EXPECT_EQ(rs_bitmap_count_range(b, start, end - start), 0u);
        rs_bitmap_destroy(b);
      }
    }
  }
}

TEST(RsBitmap, EdgeCases) {
  // 70 bits: two words; all set is 70, and neither search sees a tail bit.
  rs_bitmap_t *b = rs_bitmap_create(70);
  uint64_t bit = 0;
  EXPECT_TRUE(rs_bitmap_find_last(b, 0, &bit));
  EXPECT_EQ(bit, 69u);
  rs_bitmap_set_all(b);
  EXPECT_EQ(b->length, 16u);
  EXPECT_EQ(rs_bitmap_count(b), 70u);
  // The second word still holds 58 zeros, for positions 70 to 127, and none of them may count as a
  // clear bit.
  EXPECT_FALSE(rs_bitmap_find_first(b, 0, &bit));
  rs_bitmap_destroy(b);

  // Runs in 1 1 0 1 1 1 0.
  b = rs_bitmap_create(7);
  for (uint64_t i : {0, 1, 3, 4, 5}) rs_bitmap_set(b, i);
  EXPECT_TRUE(rs_bitmap_find_run(b, 1, 3, &bit));
  EXPECT_EQ(bit, 3u);
  // Five bits are set in all, but clear bit 2 splits them into runs of 2 and 3, so no run of 4
  // exists.
  EXPECT_FALSE(rs_bitmap_find_run(b, 1, 4, &bit));
  rs_bitmap_destroy(b);

  // Byte form of bits 0 and 9 of ten.
  b = rs_bitmap_create(10);
  rs_bitmap_set(b, 0);
  rs_bitmap_set(b, 9);
  uint8_t two[2] = {0, 0};
  rs_bitmap_to_bytes(b, two, 2);
  EXPECT_EQ(two[0], 0x80);
  EXPECT_EQ(two[1], 0x40);
  rs_bitmap_destroy(b);

  // Empty bitmaps.
  rs_bitmap_t *e1 = rs_bitmap_create(0), *e2 = rs_bitmap_create(0);
  EXPECT_TRUE(rs_bitmap_equal(e1, e2));
  EXPECT_EQ(rs_bitmap_count(e1), 0u);
  EXPECT_FALSE(rs_bitmap_find_first(e1, 0, &bit));
  EXPECT_FALSE(rs_bitmap_find_last(e1, 1, &bit));
  EXPECT_FALSE(rs_bitmap_find_run(e1, 0, 1, &bit));
  rs_bitmap_set_all(e1);
  EXPECT_EQ(rs_bitmap_byte_size(e1), 0u);
  rs_bitmap_destroy(e1);
  rs_bitmap_destroy(e2);

  EXPECT_EQ(rs_bitmap_reverse_byte(0x01), 0x80);
  // 0xC4 is 11000100 in binary, and read backwards it is 00100011, or 0x23.
  EXPECT_EQ(rs_bitmap_reverse_byte(0xC4), 0x23);
}

TEST(RsBitmap, ResizeOrCopyLeaveOldAndTailAlone) {
  std::mt19937_64 rng(7);
  model_t m100(100);
  rs_bitmap_t *b100 = rs_bitmap_create(100);
  for (uint64_t i = 0; i < 100; ++i)
    if (rng() % 2) {
      rs_bitmap_set(b100, i);
      m100[i] = true;
    }
  rs_bitmap_t *b10 = rs_bitmap_resize(b100, 10);
  expect_same(b10, model_t(m100.begin(), m100.begin() + 10));
  // Growing cannot bring back what shrinking cut off: bits 10 to 99 must come back clear, whatever
  // the first bitmap held there. Each resize returns a separate bitmap, so the sources are checked
  // afterwards and destroyed on their own.
  rs_bitmap_t *back = rs_bitmap_resize(b10, 100);
  model_t grown(m100.begin(), m100.begin() + 10);
  grown.resize(100, false);
  expect_same(back, grown);
  expect_same(b100, m100);
  expect_same(b10, model_t(m100.begin(), m100.begin() + 10));

  // OR of a 200-bit source into 70 bits leaves 70..127 clear.
  rs_bitmap_t *src = rs_bitmap_create(200);
  rs_bitmap_set_all(src);
  rs_bitmap_t *dst = rs_bitmap_create(70);
  rs_bitmap_or(dst, src);
  expect_same(dst, model_t(70, true));
  // And a short source into a long destination.
  rs_bitmap_t *wide = rs_bitmap_create(200);
  rs_bitmap_or(wide, dst);
  model_t w(200, false);
  for (int i = 0; i < 70; ++i) w[i] = true;
  expect_same(wide, w);

  // Copy needs the same word array length; n follows the source.
  rs_bitmap_t *b65 = rs_bitmap_create(65), *b128 = rs_bitmap_create(128), *b64 = rs_bitmap_create(64);
  rs_bitmap_set(b128, 127);
  // 65 and 128 bits both take two words, so the copy is accepted and the size becomes 128. Below,
  // 64 bits take one word and 65 take two, so that copy is refused and must leave the
  // destination's size and bits as they were.
  EXPECT_TRUE(rs_bitmap_copy(b65, b128));
  EXPECT_EQ(rs_bitmap_size(b65), 128u);
  EXPECT_TRUE(rs_bitmap_equal(b65, b128));
  rs_bitmap_t *b65b = rs_bitmap_create(65);
  rs_bitmap_set(b65b, 64);
  EXPECT_FALSE(rs_bitmap_copy(b64, b65b));
  EXPECT_EQ(rs_bitmap_size(b64), 64u);
  EXPECT_EQ(rs_bitmap_count(b64), 0u);

  rs_bitmap_t *dup = rs_bitmap_duplicate(b100);
  EXPECT_TRUE(rs_bitmap_equal(dup, b100));
  // The range ends exactly at the last bit, since 3 + 97 = 100.
  EXPECT_TRUE(rs_bitmap_compare_ranges(dup, b100, 3, 3, 97));
  // 100 bits take two words, which adds 16 bytes to the struct.
  EXPECT_EQ(rs_bitmap_memory_size(dup), sizeof(rs_bitmap_t) + 16);
  for (rs_bitmap_t *x : {b100, b10, back, src, dst, wide, b65, b128, b64, b65b, dup})
    rs_bitmap_destroy(x);
}

TEST(RsBitmap, CompareRangesAtAnyOffset) {
  std::mt19937_64 rng(3);
  rs_bitmap_t *a = rs_bitmap_create(300), *b = rs_bitmap_create(500);
  for (uint64_t i = 0; i < 300; ++i)
    if (rng() % 3 == 0) {
      rs_bitmap_set(a, i);
      // The shift of 137 is two words and 9 bits, so matching bits never share a position within
      // their words and the comparison cannot go word against word.
      rs_bitmap_set(b, i + 137);
    }
  for (int t = 0; t < 300; ++t) {
    const uint64_t s = rng() % 300, c = rng() % (300 - s + 1);
    if (c == 0) continue;
    EXPECT_TRUE(rs_bitmap_compare_ranges(a, b, s, s + 137, c));
    bool differ = false;
    const uint64_t s2 = s + 138;
    // One bit further on, the ranges usually differ but may still agree, for example when a single
    // clear bit meets another. The expected answer is therefore worked out bit by bit.
    for (uint64_t k = 0; k < c; ++k)
      if (rs_bitmap_test(a, s + k) != rs_bitmap_test(b, s2 + k)) differ = true;
    EXPECT_EQ(rs_bitmap_compare_ranges(a, b, s, s2, c), !differ);
  }
  rs_bitmap_destroy(a);
  rs_bitmap_destroy(b);
}

// Output callback for the stream: o is the string handed to os_att, and each piece is added at its
// end by length, with no terminator needed. The string must outlive the stream's use.
void append(void *o, const void *bytes, uint64_t n) {
  static_cast<std::string *>(o)->append(static_cast<const char *>(bytes), n);
}

TEST(RsBitmap, DumpBreaksLinesAtAbsoluteBit69) {
  rs_bitmap_t *b = rs_bitmap_create(100);
  rs_bitmap_set(b, 69);
  rs_bitmap_set(b, 70);
  std::string text;
  o_stream_t *s = os_new();
  os_att(s, &text, append, nullptr);
  rs_bitmap_dump_range(b, s, "T", 60, 21);
  // Bits 60 to 69 fill the first line with 10 digits, and bits 70 to 80 the second with 11. The
  // break depends on the bit's own number, not on its distance from the start of the range, so set
  // bits 69 and 70 land on either side of it.
  EXPECT_EQ(text, "Bitmap Dump, first=60 size=21\nT\n0000000001\n10000000000\n");
  text.clear();
  rs_bitmap_t *e = rs_bitmap_create(0);
  rs_bitmap_dump(e, s, "x");
  // An empty bitmap prints its header line only; the title is left out as well.
  EXPECT_EQ(text, "Bitmap Dump, size=0\n");
  os_free(s);
  rs_bitmap_destroy(b);
  rs_bitmap_destroy(e);
}

TEST(RsBitmap, MisuseAsserts) {
  core_capture capture;
  rs_bitmap_t *b = rs_bitmap_create(10);
  uint8_t bytes[3] = {};
  uint64_t bit = 0;
  // The limits follow from 10 bits: bit 9 is the last valid one, 5 + 6 and 9 + 2 both reach 11,
  // and the byte form is 2 bytes, so buffers of 3 and of 1 are both refused.
  const struct {
    std::function<void()> call;
    const char *text;
  } cases[] = {
      {[&] { rs_bitmap_set(b, 10); }, "Set bit not in bitmap."},
      {[&] { rs_bitmap_clear(b, 10); }, "Cleared bit not in bitmap."},
      {[&] { rs_bitmap_test_and_set(b, 10); }, "Tested bit not in bitmap."},
      {[&] { rs_bitmap_count_set_bit(b, 0, nullptr); }, "p_count cannot be NULL."},
      {[&] { rs_bitmap_set_range(b, 10, 0); }, "First bit not in bitmap."},
      {[&] { rs_bitmap_clear_range(b, 5, 6); }, "Last bit not in bitmap."},
      {[&] { rs_bitmap_find_in_range(b, 1, 0, 1, nullptr); }, "p_bit is NULL."},
      {[&] { rs_bitmap_find_run(b, 1, 1, nullptr); }, "p_first_bit is NULL."},
      {[&] { rs_bitmap_to_bytes(b, bytes, 3); }, "Bitmap size mismatch."},
      {[&] { rs_bitmap_from_bytes(b, bytes, 1); }, "Bitmap size mismatch."},
      {[&] { rs_bitmap_copy(nullptr, b); }, "Dest bitmap cannot be NULL."},
      {[&] { rs_bitmap_compare_ranges(b, b, 0, 9, 2); }, "Last bit not in bitmap2."},
      {[&] { rs_bitmap_compare_ranges(b, b, 10, 0, 0); }, "First bit not in bitmap1."},
  };
  for (const auto &c : cases) {
    // Without clearing, a message recorded by an earlier case could satisfy a later one, as
    // several cases share the same text.
    capture.clear();
    c.call();
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
  }
  // A range of just the last bit is valid and simply finds nothing, which also shows that the
  // refused calls above left bit 9 clear.
  EXPECT_FALSE(rs_bitmap_find_in_range(b, 1, 9, 1, &bit));
  rs_bitmap_destroy(b);
}

}  // namespace
