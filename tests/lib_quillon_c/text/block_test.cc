// Memory blocks: comparisons, searches, the fast pattern fill against the
// plain one at every alignment, rotation, the block object invariant and the
// copy checks.
#include "lib_quillon_c/text/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"

namespace {

TEST(Block, Comparisons) {
  // A block that is a prefix of the other sorts first, and the result is exactly -1, 0 or 1 rather
  // than a byte difference.
  EXPECT_EQ(block_compare_bytes("ab", 2, "abc", 3), -1);
  EXPECT_EQ(block_compare_bytes("abd", 3, "abc", 3), 1);
  // Bytes compare as unsigned: 0x80 is 128 and lies above 'a' (97). As a signed char it would be
  // negative and sort below.
  EXPECT_EQ(block_compare_bytes("\x80", 1, "a", 1), 1);
  EXPECT_EQ(block_compare_bytes("", 0, "", 0), 0);
  EXPECT_EQ(block_compare_nocase("ABC", 3, "abc", 3), 0);
  // '[' is 91, below 'a' (97) but above 'A' (65), so -1 shows that letters fold to lower case.
  EXPECT_EQ(block_compare_nocase("[", 1, "a", 1), -1);  // '[' < 'a' after folding
  // The shorter block counts as if it had zero bytes in front, so 00 05 equals 05, and 01 00 (256)
  // is greater than ff (255).
  EXPECT_EQ(block_compare_padded("\x00\x05", 2, "\x05", 1), 0);
  EXPECT_EQ(block_compare_padded("\x01\x00", 2, "\xff", 1), 1);
  EXPECT_EQ(block_compare_padded("\xff", 1, "\x01\x00", 2), -1);
  EXPECT_TRUE(block_equal_bytes("abc", "abc", 3));
  // Padded order agrees with the numbers the bytes spell.
  std::mt19937 gen(3);
  for (int i = 0; i < 500; ++i) {
    // Shifting by 0 to 31 gives numbers of very different size, so many have leading zero bytes.
    uint32_t x = gen() >> (gen() % 32), y = gen() >> (gen() % 32);
    unsigned char a[4], b[8] = {0};
    for (int k = 0; k < 4; ++k) a[k] = (unsigned char)(x >> (24 - 8 * k));
    // y goes into the last four of eight bytes, most significant first, so the two blocks differ
    // in length but still compare as numbers.
    for (int k = 0; k < 4; ++k) b[4 + k] = (unsigned char)(y >> (24 - 8 * k));
    EXPECT_EQ(block_compare_padded(a, 4, b, 8), x < y ? -1 : x > y ? 1 : 0);
  }
}

TEST(Block, Searches) {
  const char *s = "abcabc";
  EXPECT_EQ(block_find_byte(s, 6, 'c'), 2u);
  // A byte that is not found gives the length, 6, which cannot be mistaken for a valid index.
  EXPECT_EQ(block_find_byte(s, 6, 'z'), 6u);
  EXPECT_EQ(block_find_last(s, 6, 'a'), 3u);
  EXPECT_EQ(block_find_last(s, 3, 'a'), 0u);
  EXPECT_EQ(block_find_last(s, 6, 'z'), 6u);
  EXPECT_EQ(block_find_last_other("xxyxx", 5, 'x'), 2);
  // Unlike the searches above, this one answers -1 when no other byte exists.
  EXPECT_EQ(block_find_last_other("xxxx", 4, 'x'), -1);
  EXPECT_EQ(block_count_byte(s, 6, 'b'), 2u);
  EXPECT_TRUE(block_contains_byte('c', s, 6));
  EXPECT_FALSE(block_has_nul(s, 6));
  EXPECT_TRUE(block_has_nul("a\0b", 3));
  EXPECT_TRUE(block_is_filled_with("zzz", 3, 'z'));
  EXPECT_TRUE(block_is_filled_with("", 0, 'z'));
  // The pattern may break off partway: seven bytes are two copies of "abc" and one more 'a'.
  EXPECT_TRUE(block_is_pattern("abcabca", 7, "abc", 3));
  EXPECT_FALSE(block_is_pattern("abcabd", 6, "abc", 3));
}

TEST(Block, FastFillMatchesPlainFillAtEveryAlignment) {
  // Sixteen characters and the terminating zero, so the pattern of length 17 ends in a zero byte.
  const unsigned char pattern[17] = "0123456789ABCDEF";
  // The furthest write ends at 15 + 300 = 315, which leaves untouched bytes behind it in each
  // buffer.
  std::vector<unsigned char> fast(400), plain(400);
  for (uint64_t plen : {1, 2, 3, 4, 5, 8, 16, 17}) {
    for (uint64_t n : {0, 1, 62, 63, 64, 65, 100, 129, 300}) {
      for (int align = 0; align < 16; ++align) {
        std::fill(fast.begin(), fast.end(), 0xEE);
        std::fill(plain.begin(), plain.end(), 0xEE);
        block_fill_pattern(fast.data() + align, n, pattern, plen);
        block_fill_copies(plain.data() + align, n, pattern, plen);
        // Whole buffers are compared, so a write before the aligned start or past n shows up as a
        // lost 0xEE.
        ASSERT_EQ(fast, plain) << "pattern " << plen << " n " << n << " align " << align;
        EXPECT_TRUE(block_is_pattern(fast.data() + align, n, pattern, plen));
      }
    }
  }
  core_capture capture;
  block_fill_pattern(fast.data(), 10, pattern, 0);
  EXPECT_TRUE(capture.asserted("Sequence length must be greater than zero."));
}

TEST(Block, XorSwapRotate) {
  unsigned char a[4] = {1, 2, 3, 4}, b[4] = {4, 3, 2, 1}, out[4];
  // 1 ^ 4 = 5. XORing b in a second time cancels it and restores a.
  block_xor_into(out, a, b, 4);
  EXPECT_EQ(out[0], 5);
  block_xor(out, b, 4);
  EXPECT_EQ(std::string((char *)out, 4), std::string((char *)a, 4));
  block_swap_bytes(a, b, 4);
  EXPECT_EQ(a[0], 4);

  std::mt19937 gen(5);
  for (int i = 0; i < 300; ++i) {
    std::string s;
    size_t n = gen() % 40;
    for (size_t k = 0; k < n; ++k) s += (char)('a' + gen() % 26);
    // The cut may be 0 or n, and both leave the string as it was. For an empty string all three
    // pointers coincide.
    size_t cut = n ? gen() % (n + 1) : 0;
    std::string expect = s.substr(cut) + s.substr(0, cut);
    block_rotate(&s[0], &s[0] + cut, &s[0] + n);
    EXPECT_EQ(s, expect);
  }
  std::string s = "abcXYZWV";
  // The parts have 3 and 5 bytes, so this cannot be done by swapping two equal halves.
  block_rotate(&s[0], &s[3], &s[8]);
  EXPECT_EQ(s, "XYZWVabc");

  core_capture capture;
  char buf[8] = "abcdefg";
  // The ranges 0..3 and 2..5 share two bytes. Both this call and the misordered rotate must be
  // refused before a byte moves, which the last check confirms.
  block_swap_bytes(buf, buf + 2, 4);
  EXPECT_TRUE(capture.asserted("Overlapping argument blocks."));
  block_rotate(buf + 2, buf + 1, buf + 3);
  EXPECT_TRUE(capture.asserted("Args out of order."));
  EXPECT_STREQ(buf, "abcdefg");
}

TEST(Block, ObjectsAndTheirInvariant) {
  char data[11] = "0123456789";
  block_t *view = block_new_with(data, 10);
  EXPECT_EQ(block_length(view), 10u);
  EXPECT_TRUE(block_ends_at(view, data + 10));
  // Six bytes from offset 4 end exactly at the block's end; seven pass it by one.
  EXPECT_TRUE(block_contains(view, data + 4, 6));
  EXPECT_FALSE(block_contains(view, data + 4, 7));
  block_t inner = {data + 2, 4};
  EXPECT_FALSE(block_contains(&inner, data + 1, 1));
  EXPECT_TRUE(block_contains(&inner, data + 2, 4));
  block_t *copy = block_duplicate(view);
  EXPECT_NE(block_address(copy), block_address(view));
  EXPECT_TRUE(block_equal(copy, view));
  block_t *small = block_create_zeroed(4);
  EXPECT_TRUE(block_obj_is_filled_with(small, 0));
  // Length 0 stands for as much as fits: here 4 of the 10 bytes, and in block_copy_in the block's
  // own length.
  block_copy_from(small, copy, 0);  // the shorter length
  EXPECT_EQ(std::string((char *)block_address(small), 4), "0123");
  block_copy_in(small, "wxyz", 0);
  EXPECT_EQ(std::string((char *)block_address(small), 4), "wxyz");
  EXPECT_EQ(block_compare(small, copy), 1);
  // The view points into the stack array, so only its record may be freed. The copy has bytes of
  // its own and needs block_destroy.
  block_free_record(view);
  block_destroy(copy);

  rope_t *r1 = rope_create_str("ab"), *r2 = rope_create_str("cd");
  rope_t *ropes[2] = {r1, r2};
  block_copy_ropes(small, ropes, 2);
  EXPECT_EQ(std::string((char *)block_address(small), 4), "abcd");

  core_capture capture;
  // Each call receives the 4-byte block small, which is what makes the lengths 5, 3 and 2 and the
  // five-letter rope wrong.
  struct {
    const char *text;
    void (*call)(block_t *);
  } cases[] = {
      {"Block address is != NULL, but length is 0.",
       [](block_t *) { block_destroy(block_create_copy("x", 0)); }},
      {"Destination length too short", [](block_t *b) { block_copy_in(b, "123456", 5); }},
      {"Source is NULL", [](block_t *b) { block_copy_in(b, nullptr, 1); }},
      {"Pointer to check is NULL", [](block_t *b) { block_contains(b, nullptr, 1); }},
      {"Different sized blocks.",
       [](block_t *b) {
         block_t *other = block_create_zeroed(3);
         block_swap(b, other);
         block_destroy(other);
       }},
      {"Source length too short",
       [](block_t *b) {
         block_t *other = block_create_zeroed(2);
         block_copy_from(b, other, 3);
         block_destroy(other);
       }},
      {"Length is not 0, but blk_adr is NULL", [](block_t *b) { block_set(b, nullptr, 3); }},
      {"Block too small",
       [](block_t *b) {
         rope_t *big = rope_create_str("12345");
         block_copy_ropes(b, &big, 1);
         rope_destroy(big);
       }},
  };
  for (const auto &c : cases) {
    // Without the clear, a row could pass on the report left by an earlier one.
    capture.clear();
    c.call(small);
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
  }
  // The pair is written by hand because block_set reports a null address with a nonzero length.
  block_t bad = {nullptr, 3};
  capture.clear();
  block_check(&bad);
  EXPECT_TRUE(capture.asserted("Block length is != 0, but address is NULL."));
  block_destroy(small);
  rope_destroy(r1);
  rope_destroy(r2);
}

}  // namespace
