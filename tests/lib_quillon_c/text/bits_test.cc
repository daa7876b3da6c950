// Bit helpers and byte-order conversion against the compiler's builtins and
// hand-written byte layouts.
#include "lib_quillon_c/text/bits.h"

#include <endian.h>
#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/support/logs_test_util.h"

namespace {

TEST(Bits, CountAndHighestAgreeWithBuiltins) {
  EXPECT_EQ(rs_bit_count(~0ull), 64u);
  EXPECT_EQ(rs_bit_count(0), 0u);
  EXPECT_EQ(rs_bit_highest(1), 0);
  EXPECT_EQ(rs_bit_highest(0), -1);
  EXPECT_EQ(rs_bit_highest(1ull << 63), 63);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10000; ++i) {
    // The random shift spreads the highest set bit over all positions; unshifted words would
    // nearly always have it close to 63.
    uint64_t w = rng() >> (rng() % 64);
    ASSERT_EQ(rs_bit_count(w), (unsigned)__builtin_popcountll(w));
    // __builtin_clzll is undefined for 0, so zero is left to the fixed check above, which expects
    // -1.
    if (w) {
      ASSERT_EQ(rs_bit_highest(w), 63 - __builtin_clzll(w));
    }
  }
}

// Bit-by-bit statement of the insert rule.
uint64_t insert_zero_slow(uint64_t w, unsigned b) {
  uint64_t r = 0;
  // Bit 0 becomes the new zero, bits 1 to b take their lower neighbour, and bits above b stay. The
  // old bit b is lost. For 0b1011 and b = 2, bits 1 and 2 become 1 and bit 3 is kept, giving
  // 0b1110.
  for (unsigned i = 0; i < 64; ++i) {
    uint64_t bit;
    if (i == 0) bit = 0;
    else if (i <= b) bit = (w >> (i - 1)) & 1;
    else bit = (w >> i) & 1;
    r |= bit << i;
  }
  return r;
}

TEST(Bits, InsertZero) {
  EXPECT_EQ(rs_bit_insert_zero(0b1011, 2), 0b1110u);
  EXPECT_EQ(rs_bit_insert_zero(~0ull, 0), ~1ull);
  // With b = 63 the whole word moves up by one and the top bit falls out, so the next check ends
  // at 0.
  EXPECT_EQ(rs_bit_insert_zero(~0ull, 63), ~1ull);
  EXPECT_EQ(rs_bit_insert_zero(1ull << 63, 63), 0u);
  std::mt19937_64 rng(4);
  for (int i = 0; i < 5000; ++i) {
    uint64_t w = rng();
    unsigned b = (unsigned)(rng() % 64);
    ASSERT_EQ(rs_bit_insert_zero(w, b), insert_zero_slow(w, b)) << w << " " << b;
  }
  EXPECT_EQ(first_assertion([] { rs_bit_insert_zero(1, 64); }).substr(0, 20),
            "Bit is out of range.");
}

TEST(Bits, IntegerPower) {
  EXPECT_EQ(math_ipow(3, 0), 1u);
  EXPECT_EQ(math_ipow(0, 0), 1u);
  // The result is 32 bits wide and wraps without a report: 2^32 becomes 0, while 2^31 still fits.
  EXPECT_EQ(math_ipow(2, 32), 0u);
  EXPECT_EQ(math_ipow(2, 31), 0x80000000u);
  EXPECT_EQ(math_ipow(10, 9), 1000000000u);
  EXPECT_EQ(math_ipow(3, 21), (uint32_t)10460353203ull);  // wraps
}

TEST(Endian, FixedLayouts) {
  // The Arrays test below expects native to big-endian conversion to swap bytes, which holds only
  // on a little-endian machine.
  EXPECT_FALSE(en_is_big_endian());
  unsigned char b4[4] = {0x12, 0x34, 0x56, 0x78};
  // The conversion works in place: afterwards the same four bytes hold the number in native order.
  // memcpy reads them without asking for alignment.
  en_be4_to_nat4(b4);
  uint32_t v4;
  memcpy(&v4, b4, 4);
  EXPECT_EQ(v4, 0x12345678u);
  en_nat4_to_be4(b4);
  EXPECT_EQ(memcmp(b4, "\x12\x34\x56\x78", 4), 0);
  // The previous call restored 12 34 56 78. Read as little-endian, 0x12 is now the lowest byte,
  // hence 0x78563412.
  en_le4_to_nat4(b4);
  memcpy(&v4, b4, 4);
  EXPECT_EQ(v4, 0x78563412u);
  en_nat4_to_le4(b4);
  EXPECT_EQ(memcmp(b4, "\x12\x34\x56\x78", 4), 0);

  unsigned char b8[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};  // misaligned on purpose
  en_be8_to_nat8(b8 + 1);
  uint64_t v8;
  memcpy(&v8, b8 + 1, 8);
  EXPECT_EQ(v8, 0x0102030405060708ull);
  en_nat8_to_be8(b8 + 1);
  EXPECT_EQ(memcmp(b8 + 1, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  en_le8_to_nat8(b8 + 1);
  memcpy(&v8, b8 + 1, 8);
  EXPECT_EQ(v8, 0x0807060504030201ull);
  en_nat8_to_le8(b8 + 1);
  EXPECT_EQ(memcmp(b8 + 1, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
}

// A store must lay out what the C library's conversion gives, and the load
// must read it back.
template <class T>
void check_order(unsigned char *at, T v, void (*store)(void *, T), T (*load)(const void *),
                 T system) {
  // The stored bytes are checked on their own because a round trip would also pass if store and
  // load shared the same wrong order. system is the native integer whose memory has the wanted
  // layout, and memcpy copes with a misaligned address.
  store(at, v);
  T stored;
  memcpy(&stored, at, sizeof stored);
  EXPECT_EQ(stored, system) << v;
  EXPECT_EQ(load(at), v);
}

TEST(Endian, LoadsAndStoresAgreeWithTheSystem) {
  std::mt19937_64 random(7);
  unsigned char buf[16];
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = random();
    const uint16_t v16 = (uint16_t)v;
    const uint32_t v32 = (uint32_t)v;
    // The largest offset is 7, so an 8-byte store ends at byte 14 and stays inside the buffer.
    unsigned char *at = buf + i % 8;  // every alignment
    // Naming T switches off deduction, so the value from htobe16 is simply converted to T whatever
    // type the macro yields.
    check_order<uint16_t>(at, v16, en_store_be16, en_load_be16, htobe16(v16));
    check_order<uint16_t>(at, v16, en_store_le16, en_load_le16, htole16(v16));
    check_order<uint32_t>(at, v32, en_store_be32, en_load_be32, htobe32(v32));
    check_order<uint32_t>(at, v32, en_store_le32, en_load_le32, htole32(v32));
    check_order<uint64_t>(at, v, en_store_be64, en_load_be64, htobe64(v));
    check_order<uint64_t>(at, v, en_store_le64, en_load_le64, htole64(v));
  }
}

TEST(Endian, Arrays) {
  unsigned char a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The length counts bytes, not elements: 8 means two 4-byte values, each reversed within itself.
  en_array_nat4_to_be4(a, 8);
  EXPECT_EQ(memcmp(a, "\x04\x03\x02\x01\x08\x07\x06\x05", 8), 0);
  en_array_be4_to_nat4(a, 8);
  EXPECT_EQ(memcmp(a, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  unsigned char c[16];
  for (int i = 0; i < 16; ++i) c[i] = (unsigned char)i;
  en_array_nat8_to_be8(c, 16);
  // Each group of eight is reversed separately, so the first byte of a group receives its last
  // one: 7 and 15.
  EXPECT_EQ(c[0], 7);
  EXPECT_EQ(c[8], 15);
  en_array_be8_to_nat8(c, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c[i], i);
  // Lengths that are not a multiple of the element size: 6 and 3 for four bytes, 12 and 4 for
  // eight.
  struct {
    void (*fn)(void *, size_t);
    size_t len;
    const char *text;
  } bad[] = {{en_array_nat4_to_be4, 6, "en_array_nat4_to_be4: Length."},
             {en_array_be4_to_nat4, 3, "en_array_be4_to_nat4: Length."},
             {en_array_be8_to_nat8, 12, "en_array_be8_to_nat8: Length."},
             {en_array_nat8_to_be8, 4, "en_array_nat8_to_be8: Length."}};
  for (auto &b : bad) {
    // The length has to be checked before the loop starts. With 12 bytes the first whole element
    // could otherwise be swapped before the odd remainder was noticed.
    unsigned char before[16];
    memcpy(before, c, 16);
    std::string t = first_assertion([&] { b.fn(c, b.len); });
    EXPECT_EQ(t.substr(0, strlen(b.text)), b.text);
    EXPECT_EQ(memcmp(before, c, 16), 0);  // nothing converted
  }
}

}  // namespace
