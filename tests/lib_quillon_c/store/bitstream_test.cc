// Bit streams against std::vector<bool>: random reads, writes, seeks, bit
// strings and insertions over a rope, compared bit for bit after each step.
#include "lib_quillon_c/store/bitstream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"

namespace {

using model_t = std::vector<bool>;

// Bit p sits in byte p / 8 with the highest bit first: p = 10 is byte 1, shifted right by 5. A
// failed ASSERT returns only from this helper, so the caller has to look for the failure itself.
void expect_same(const bitstream_t &s, const model_t &m) {
  ASSERT_EQ(bitstream_length(&s), m.size());
  // Capacity counts bytes; without this check the loops below could read past the storage.
  ASSERT_GE(s.capacity * 8, m.size());
  for (size_t p = 0; p < m.size(); ++p)
    ASSERT_EQ((s.start[p / 8] >> (7 - p % 8)) & 1, m[p] ? 1 : 0) << "bit " << p;
  // Bits after the length in the last byte stay zero.
  for (size_t p = m.size(); p < s.capacity * 8; ++p) ASSERT_EQ((s.start[p / 8] >> (7 - p % 8)) & 1, 0);
}

TEST(Bitstream, RandomOperationsOverRopeMatchModel) {
  // The fixed seed makes a failing run repeat step for step.
  std::mt19937_64 rng(26);
  rope_t *rope = rope_create_sized(4);
  // The model starts all false and the padding check covers bits 20 to 31, so all four bytes must
  // be zero first.
  rope_zero(rope);
  bitstream_t s;
  bitstream_init_rope(&s, rope, 20);
  model_t m(20, false);
  uint64_t pos = 0;
  for (int step = 0; step < 3000; ++step) {
    ASSERT_EQ(bitstream_position(&s), pos);
    const uint64_t len = m.size();
    switch (rng() % 8) {
      case 0: {
        // The + 1 lets the position land on the end itself, where reads are skipped and insertions
        // append.
        pos = rng() % (len + 1);
        bitstream_seek(&s, pos);
        break;
      }
      case 1:
        if (pos < len) {
          const unsigned bit = rng() % 2;
          bitstream_write_bit(&s, bit);
          m[pos++] = bit;
        }
        break;
      case 2:
        if (pos < len) {
          ASSERT_EQ(bitstream_read_bit(&s), m[pos] ? 1u : 0u);
          ++pos;
        }
        break;
      case 3: {  // insertion anywhere, sometimes long
        // Each step compares every bit, so growth is capped; this break leaves the switch, not the
        // loop.
        if (len > 20000) break;
        const uint64_t n = rng() % 4 == 0 ? rng() % 200 : rng() % 9;
        bitstream_insert_bits(&s, n);
        // The position stays in front of the new zero bits, so pos does not move; the next step
        // checks that.
        m.insert(m.begin() + static_cast<long>(pos), n, false);
        break;
      }
      case 4: {  // write then read back a bit string
        // pos never exceeds len here, so the subtraction cannot wrap. Up to 69 bits makes strings
        // longer than a 64-bit word.
        const uint64_t n = std::min<uint64_t>(len - pos, rng() % 70);
        std::vector<uint8_t> bits((n + 7) / 8 + 1);
        for (auto &b : bits) b = static_cast<uint8_t>(rng());
        bitstream_write_bits(&s, n, bits.data());
        // The buffer counts bits from the lowest, the stream from the highest: a buffer byte 0x01
        // written at position 0 sets the stream's 0x80.
        for (uint64_t i = 0; i < n; ++i) m[pos + i] = (bits[i / 8] >> (i % 8)) & 1;
        bitstream_rewind(&s, n);
        std::vector<uint8_t> back(bits.size(), 0xFF);
        bitstream_read_bits(&s, n, back.data());
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ((back[i / 8] >> (i % 8)) & 1, m[pos + i] ? 1 : 0);
        // Buffer bits beyond n are left alone.
        if (n % 8 != 0) {
          // With n = 13, the top three bits of back[1] must still be ones: 0xFF >> 5 = 7.
          ASSERT_EQ(back[n / 8] >> (n % 8), 0xFF >> (n % 8));
        }
        pos += n;
        break;
      }
      case 5: {
        uint64_t zeros = 0, p = pos;
        while (p < len && !m[p]) ++zeros, ++p;
        // A run of zeros that reaches the end has no one bit to consume, so the position stops at
        // len.
        if (p < len) ++p;  // the one bit is consumed
        ASSERT_EQ(bitstream_read_unary(&s), zeros);
        pos = p;
        break;
      }
      case 6: {
        uint64_t ones = 0;
        for (uint64_t p = pos; p < len; ++p) ones += m[p];
        ASSERT_EQ(bitstream_count_ones(&s), ones);
        // Counting starts at the position and leaves the stream at its end.
        pos = std::max(pos, len);
        break;
      }
      case 7:
        ASSERT_EQ(bitstream_remaining(&s), len - pos);
        ASSERT_EQ(bitstream_at_end(&s), pos >= len);
        break;
    }
    // The rope may have moved: take the stream's view, which insertion renews.
    expect_same(s, m);
    // Outside the switch, so this ends the loop and the rope is still destroyed.
    if (HasFatalFailure()) break;
  }
  // The rope keeps its initial 4 bytes while the bits fit: 20 bits need 3, 33 bits need 5.
  EXPECT_EQ(rope_length(rope), (m.size() + 7) / 8 > 4 ? (m.size() + 7) / 8 : 4);
  rope_destroy(rope);
}

TEST(Bitstream, EdgeCases) {
  uint8_t one = 0;
  bitstream_t s;
  bitstream_init_buffer(&s, &one, 1, 8);
  for (unsigned b : {1, 0, 1}) bitstream_write_bit(&s, b);
  EXPECT_EQ(one, 0xA0);

  uint8_t u = 0x30;  // 0 0 1 1 ...
  bitstream_init_buffer(&s, &u, 1, 4);
  EXPECT_EQ(bitstream_read_unary(&s), 2u);
  EXPECT_EQ(bitstream_position(&s), 3u);
  uint8_t zeros = 0;
  bitstream_init_buffer(&s, &zeros, 1, 6);
  bitstream_seek(&s, 1);
  // Five zeros remain from position 1 to the length of 6; running on to the byte's end would give
  // 7.
  EXPECT_EQ(bitstream_read_unary(&s), 5u);

  // Insert 3 at position 2 of 1 0 1 1 0 in a one-byte rope.
  rope_t *rope = rope_create_bytes("\xB0", 1);
  bitstream_init_rope(&s, rope, 5);
  bitstream_seek(&s, 2);
  bitstream_insert_bits(&s, 3);
  EXPECT_EQ(rope_length(rope), 1u);
  EXPECT_EQ(rope_data(rope)[0], 0x86);  // 1 0 0 0 0 1 1 0
  EXPECT_EQ(bitstream_length(&s), 8u);
  EXPECT_EQ(bitstream_position(&s), 2u);
  // 8 + 4 = 12 bits no longer fit one byte, so the rope grows.
  bitstream_insert_bits(&s, 4);
  EXPECT_EQ(rope_length(rope), 2u);
  // 1 0 0 0 0 0 0 0 0 1 1 0; at the end: only longer, with zero bits.
  bitstream_seek(&s, 12);
  bitstream_insert_bits(&s, 5);
  EXPECT_EQ(bitstream_length(&s), 17u);
  EXPECT_EQ(rope_length(rope), 3u);
  EXPECT_EQ(rope_data(rope)[0], 0x80);
  EXPECT_EQ(rope_data(rope)[1], 0x60);
  EXPECT_EQ(rope_data(rope)[2], 0x00);
  rope_destroy(rope);

  uint8_t two[2] = {};
  bitstream_init_buffer(&s, two, 2, 16);
  bitstream_seek(&s, 9);
  bitstream_rewind(&s, 3);
  EXPECT_EQ(bitstream_position(&s), 6u);

  // Different lengths are never equal; equal ones restore their positions.
  uint8_t a = 0x5A, b = 0x5A;
  bitstream_t sa, sb;
  bitstream_init_buffer(&sa, &a, 1, 8);
  bitstream_init_buffer(&sb, &b, 1, 7);
  EXPECT_FALSE(bitstream_equal(&sa, &sb));
  bitstream_init_buffer(&sb, &b, 1, 8);
  // sa stands at 3 and sb at 0, so equality must not depend on the positions.
  bitstream_seek(&sa, 3);
  EXPECT_TRUE(bitstream_equal(&sa, &sb));
  EXPECT_EQ(bitstream_position(&sa), 3u);

  // Reads and writes past the capacity touch nothing.
  uint8_t guard[3] = {0, 0xEE, 0};
  // The length claims 64 bits over a single byte of capacity, so position 8 is inside the length
  // but outside the storage.
  bitstream_init_buffer(&s, &guard[0], 1, 64);
  bitstream_seek(&s, 8);
  bitstream_write_bit(&s, 1);
  EXPECT_EQ(guard[1], 0xEE);
  bitstream_seek(&s, 8);
  // The top bit of 0xEE is one, so an overread would return 1.
  EXPECT_EQ(bitstream_read_bit(&s), 0u);

  testing::internal::CaptureStdout();
  uint8_t p[2] = {0xF0, 0x80};
  bitstream_init_buffer(&s, p, 2, 10);
  bitstream_print(&s);
  // Each byte gets a leading space, and output stops at bit 10, so 0x80 prints as just 10.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " 11110000 10\n");
}

TEST(Bitstream, InsertOnBufferAsserts) {
  core_capture capture;
  uint8_t b = 0;
  bitstream_t s;
  bitstream_init_buffer(&s, &b, 1, 8);
  bitstream_insert_bits(&s, 1);
  EXPECT_TRUE(capture.asserted("bitstream_insert_bits: Insert only works for ropes."));
  // The refused insertion must leave the length at 8, not 9.
  EXPECT_EQ(bitstream_length(&s), 8u);
}

}  // namespace
