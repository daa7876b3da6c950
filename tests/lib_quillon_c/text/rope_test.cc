// Ropes: exact-size growth, the text/bytes distinction, searching (including
// patterns longer than the rope), formatting and the contract assertions.
#include "lib_quillon_c/text/rope.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Rope operations are checked by comparing the full counted contents, so zero bytes inside a rope
// take part in the comparison instead of ending it. Ropes are mostly held by a small owner that
// destroys them at the end of the scope and converts to rope_t * for the C calls. Many tests apply
// a chain of edits to one rope, so each expectation there depends on the steps before it. Contract
// breaches are provoked under a core_capture, which lets the test read the assertion text
// afterwards.
std::string bytes(const rope_t *r) { return std::string(rope_str(r), rope_length(r)); }

// The two constructors differ in what they keep: a C string ends at its first zero, while a
// std::string is passed with its size, so std::string("ab\0cd", 5) makes a rope of 5 bytes.
struct owned {
  rope_t *r;
  explicit owned(const char *s) : r(rope_create_str(s)) {}
  explicit owned(const std::string &s) : r(rope_create_bytes(s.data(), s.size())) {}
  ~owned() { rope_destroy(r); }
  rope_t *operator->() const { return r; }
  operator rope_t *() const { return r; }
};

TEST(Rope, CreationKeepsOneTerminatingZeroAndExactBlock) {
  // A null text gives a valid empty rope: length 0, yet with a one-byte block for the terminating
  // zero.
  owned empty(static_cast<const char *>(nullptr));
  EXPECT_EQ(rope_length(empty), 0u);
  EXPECT_EQ(rope_str(empty)[0], 0);
  EXPECT_EQ(mem_block_size(rope_str(empty)), 1u);

  rope_t embedded;
  rope_init_str(&embedded, nullptr);
  EXPECT_TRUE(rope_is_empty(&embedded));
  rope_append_str(&embedded, "abc");
  // Three characters and the zero make 4 bytes; the block has no spare room.
  EXPECT_EQ(mem_block_size(rope_str(&embedded)), 4u);
  EXPECT_EQ(*rope_end(&embedded), 0);
  rope_finalise(&embedded);
  // The structure is a local variable, so its magic numbers can still be read after the contents
  // are released.
  EXPECT_EQ(embedded.magic1, ROPE_MAGIC1_FREED);
  EXPECT_EQ(embedded.magic2, ROPE_MAGIC2_FREED);
}

TEST(Rope, SetLengthTruncateAndSync) {
  owned r("abc");
  rope_set_length(r, 10);
  EXPECT_EQ(rope_length(r), 10u);
  EXPECT_EQ(std::string(rope_str(r), 3), "abc");
  // Index 10 equals the length, so this reads the terminating zero, which is a permitted index.
  EXPECT_EQ(rope_byte_at(r, 10), 0u);
  EXPECT_EQ(mem_block_size(rope_str(r)), 11u);
  // Truncating never lengthens: 20 is above the current 10 and changes nothing.
  rope_truncate(r, 20);
  EXPECT_EQ(rope_length(r), 10u);
  rope_truncate(r, 3);
  EXPECT_EQ(bytes(r), "abc");
  rope_set_length(r, 6);
  // Writing through the pointer does not update the stored length. The sync recomputes it from the
  // first zero, here at index 3.
  rope_str(r)[3] = 0;
  rope_sync_length(r);
  EXPECT_EQ(rope_length(r), 3u);
  // The argument is the number of bytes to add, not the new length: 3 + 2 = 5.
  EXPECT_TRUE(rope_try_extend(r, 2));
  EXPECT_EQ(rope_length(r), 5u);
}

TEST(Rope, CompareAndEqual) {
  // Bytes are compared before lengths, so "b" follows the longer "abc", and length decides only
  // when one text is a prefix of the other. Bytes count as unsigned: "\x80" is 128 and sorts after
  // "z", where a signed char would make it negative.
  struct {
    std::string a, b;
    int order;
  } cases[] = {{"ab", "abc", -1}, {"b", "abc", 1}, {"abc", "abc", 0},
               {"\x80", "z", 1},  {"", "", 0},     {std::string("a\0b", 3), "a", 1}};
  for (const auto &c : cases) {
    owned a(c.a), b(c.b);
    EXPECT_EQ(rope_compare(a, b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(rope_compare(b, a), -c.order);
  }
  // "[" is 91 and "{" is 123, 32 apart just like "A" and "a", so a case fold that merely masked
  // that bit would wrongly call them equal.
  owned lower("abc"), upper("ABC"), bracket("a["), brace("A{");
  EXPECT_TRUE(rope_equal(lower, upper, true));
  EXPECT_FALSE(rope_equal(lower, upper, false));
  EXPECT_FALSE(rope_equal(bracket, brace, true));  // only letters fold
  EXPECT_TRUE(rope_equal_str(lower, "abc"));
  EXPECT_FALSE(rope_equal_str(lower, "ab"));
  EXPECT_TRUE(rope_equal_bytes(upper, "ABC", 3));
}

TEST(Rope, FindCharAndString) {
  owned r("axbx");
  EXPECT_EQ(rope_find_char(r, 'x'), 1);
  // The result counts from the start of the rope, not from the starting offset, hence 3 and not 1.
  EXPECT_EQ(rope_find_char_from(r, 2, 'x'), 3);
  EXPECT_EQ(rope_find_char_last(r, 'x'), 3);
  EXPECT_EQ(rope_find_char(r, 'q'), -1);
  EXPECT_EQ(rope_find_str(r, "xb"), 1);
  EXPECT_EQ(rope_find_str(r, ""), 0);
  EXPECT_EQ(rope_find_str_last(r, "x"), 3);
  EXPECT_EQ(rope_find_str_last(r, "ax"), 0);
  // An empty pattern matches at both ends: the first match is at 0 and the last at the length, 4.
  EXPECT_EQ(rope_find_str_last(r, ""), 4);
  EXPECT_EQ(rope_find_str_last(r, "q"), -1);
  owned empty("");
  EXPECT_EQ(rope_find_char_last(empty, 'a'), -1);

  // The text ends at the first zero byte; contains_str sees every byte.
  owned nul(std::string("ab\0cd", 5));
  EXPECT_EQ(rope_find_str(nul, "cd"), -1);
  EXPECT_TRUE(rope_contains_str(nul, "cd"));
  EXPECT_TRUE(rope_has_nul(nul));
  EXPECT_FALSE(rope_has_nul(r));
}

TEST(Rope, PatternLongerThanRopeIsAbsent) {
  owned r("ab");
  // The lengths must be compared before a search bound is computed: 2 - 3 in unsigned arithmetic
  // wraps to a huge number and the search would run off the block.
  EXPECT_FALSE(rope_contains_str(r, "abc"));
  EXPECT_FALSE(rope_replace_first(r, "abc", "x"));
  EXPECT_EQ(bytes(r), "ab");
  owned empty("");
  EXPECT_FALSE(rope_contains_str(empty, "a"));
  EXPECT_TRUE(rope_contains_str(empty, ""));
  EXPECT_FALSE(rope_replace_first(empty, "a", "b"));
  EXPECT_EQ(rope_length(empty), 0u);
}

TEST(Rope, ReplaceFirst) {
  owned r("a b c");
  EXPECT_TRUE(rope_replace_first(r, " ", ""));
  EXPECT_EQ(bytes(r), "ab c");
  // Each pass removes one blank, so the loop ends when none is left. An empty pattern must not be
  // used in such a loop, as it matches every time.
  while (rope_replace_first(r, " ", "")) {
  }
  EXPECT_EQ(bytes(r), "abc");
  // The empty pattern matches at offset 0, which turns the replacement into a prepend.
  EXPECT_TRUE(rope_replace_first(r, "", ">"));
  EXPECT_EQ(bytes(r), ">abc");
  EXPECT_TRUE(rope_replace_first(r, "bc", "BCD"));
  EXPECT_EQ(bytes(r), ">aBCD");
  EXPECT_TRUE(rope_replace_first(r, ">aBCD", ""));
  EXPECT_TRUE(rope_is_empty(r));
}

TEST(Rope, EditingOperations) {
  owned r("world");
  rope_prepend_str(r, "hello ");
  rope_append_char(r, '!');
  EXPECT_EQ(bytes(r), "hello world!");
  rope_insert_str(r, 5, ",");
  EXPECT_EQ(bytes(r), "hello, world!");
  rope_delete_range(r, 5, 1);
  rope_delete_head(r, 6);
  EXPECT_EQ(bytes(r), "world!");
  rope_insert_zeros(r, 1, 2);
  EXPECT_EQ(bytes(r), std::string("w\0\0orld!", 8));
  rope_insert_zeros(r, 0, 0);
  EXPECT_EQ(rope_length(r), 8u);
  // Putting 3 bytes at offset 7 of an 8-byte rope overwrites the last byte and extends the rope to
  // 10.
  rope_put_bytes_at(r, 7, "XYZ", 3);
  EXPECT_EQ(rope_length(r), 10u);
  EXPECT_EQ(std::string(rope_str(r) + 7, 3), "XYZ");
  rope_write_bytes_at(r, 0, "W", 1);
  EXPECT_EQ(rope_byte_at(r, 0), (unsigned)'W');
  rope_set_str(r, "xx--");
  rope_strip_trailing_char(r, '-');
  EXPECT_EQ(bytes(r), "xx");
  rope_set_str(r, " \t y ");
  rope_strip_leading_blanks(r);
  EXPECT_EQ(bytes(r), "y ");
  // Appending a rope's own bytes survives the block moving.
  rope_append_bytes(r, rope_str(r), rope_length(r));
  EXPECT_EQ(bytes(r), "y y ");
  // Zeroing keeps the length of 4 and changes only the bytes, unlike rope_clear further down,
  // which leaves the rope empty.
  rope_zero(r);
  EXPECT_EQ(bytes(r), std::string(4, '\0'));
  rope_set_char(r, 'q');
  EXPECT_EQ(bytes(r), "q");
  owned other("tail");
  rope_append_rope(r, other);
  rope_prepend_rope(r, other);
  EXPECT_EQ(bytes(r), "tailqtail");
  rope_copy(r, other);
  EXPECT_EQ(bytes(r), "tail");
  rope_clear(r);
  EXPECT_TRUE(rope_is_empty(r));
}

TEST(Rope, RemoveCharDropsEverythingFromTheFirstZero) {
  owned plain("a-b-c");
  rope_remove_char(plain, '-');
  EXPECT_EQ(bytes(plain), "abc");
  owned nul(std::string("a-b\0cd", 6));
  rope_remove_char(nul, '-');
  EXPECT_EQ(bytes(nul), "ab");
  // With no "-" to remove, the rope is left alone and keeps all 5 bytes, including those after the
  // zero.
  owned untouched(std::string("ab\0cd", 5));
  rope_remove_char(untouched, '-');
  EXPECT_EQ(rope_length(untouched), 5u);
}

TEST(Rope, SubstringAndMove) {
  owned r("abcdef");
  // The arguments are offset and length, and the result is a separate rope that the caller owns.
  rope_t *s = rope_substring(r, 2, 3);
  EXPECT_EQ(bytes(s), "cde");
  rope_t *dst = rope_create_str("old");
  rope_move(s, dst);  // frees s
  EXPECT_EQ(bytes(dst), "cde");
  rope_destroy(dst);
  rope_t *d = rope_duplicate(r);
  EXPECT_EQ(rope_compare(d, r), 0);
  rope_destroy(d);
}

TEST(Rope, Formatting) {
  rope_t *r = rope_create_printf("%d-%s", 42, "x");
  EXPECT_EQ(bytes(r), "42-x");
  rope_append_printf(r, "[%c]", 0);  // the counted length keeps the zero
  // Four bytes of "42-x" plus "[", the zero and "]" make 7, with the zero at index 5.
  EXPECT_EQ(rope_length(r), 7u);
  EXPECT_EQ(rope_byte_at(r, 5), 0u);
  rope_set_printf(r, "ab%cde", 0);  // set cuts at the formatted zero
  EXPECT_EQ(bytes(r), "ab");
  // A long result must arrive whole, so formatting cannot be limited to a small fixed buffer.
  std::string big(5000, 'z');
  rope_set_printf(r, "%s", big.c_str());
  EXPECT_EQ(bytes(r), big);
  rope_destroy(r);
}

TEST(Rope, Describe) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (char)('a' + i % 26);
  owned r(hundred);
  char text[256] = "";
  rope_describe(r, text, sizeof text);
  EXPECT_EQ(std::string(text), "   \"" + hundred.substr(0, 65) + "\".\n");
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01b" would
  // be the single byte 0x1b. Both unprintable bytes are left out of the description.
  owned mixed(std::string("a\x01" "b\xff" "c", 5));
  text[0] = 0;
  rope_describe(mixed, text, sizeof text);
  EXPECT_STREQ(text, "   \"abc\".\n");
}

TEST(Rope, ContractViolationsAssert) {
  // All rows act on "abc", length 3. Deleting 2 bytes at offset 2 would end at 4, and a substring
  // may not start at 3 even when its length is 0.
  struct {
    const char *text;
    void (*call)(rope_t *);
  } cases[] = {
      {"Offset is bigger than rope's length.", [](rope_t *r) { rope_insert_str(r, 9, "x"); }},
      {"Out of bounds.", [](rope_t *r) { rope_delete_range(r, 2, 2); }},
      {"Out of bounds.", [](rope_t *r) { rope_insert_zeros(r, 4, 1); }},
      {"Not enough bytes.", [](rope_t *r) { rope_delete_head(r, 4); }},
      {"Index is too large.", [](rope_t *r) { rope_destroy(rope_substring(r, 3, 0)); }},
      {"Length too long.", [](rope_t *r) { rope_destroy(rope_substring(r, 1, 3)); }},
  };
  for (const auto &c : cases) {
    // A new capture for each row keeps an earlier assertion from satisfying a later one; "Out of
    // bounds." occurs twice in the table.
    core_capture capture;
    owned r("abc");
    c.call(r);
    EXPECT_TRUE(capture.asserted(c.text)) << c.text;
    EXPECT_EQ(bytes(r), "abc") << "unchanged after " << c.text;
  }
  core_capture capture;
  owned empty("");
  // A substring must start below the length, so an empty rope has no legal offset, not even 0.
  rope_destroy(rope_substring(empty, 0, 0));
  EXPECT_TRUE(capture.asserted("Index is too large."));
}

}  // namespace
