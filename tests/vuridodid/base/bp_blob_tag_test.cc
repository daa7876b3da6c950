// BLOB tags: text and serialised forms, equality, width changes, the
// assertions of bad tags, and deserialising hostile bytes.
#include "vuridodid/lib/base/bp_blob_tag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Checks BLOB tags by round trips through their text and serialised forms, by widths at the limits
// and by damaged input. Tags made by create or copy are released with destroy, while those set up
// in a local variable by init or deserialise are ended with finalise. Misuse by the caller raises
// an assertion, which core_capture records so that the test can go on; bad serialised bytes
// instead come back as an error stack that the caller frees. Most inputs are bytes counting up
// from 0, so a shifted or lost byte shows.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

std::string text_of(const bp_blob_tag_t *tag) {
  // Two digits for each byte plus the terminator, which bp_blob_tag_to_ascii writes itself: a tag
  // of 32 bytes needs 65.
  char out[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
  bp_blob_tag_to_ascii(tag, out);
  return out;
}

TEST(BpBlobTag, TextAndSerialisedForms) {
  struct Case {
    size_t width;
    const char *text;
  } cases[] = {
      {0, ""},
      {1, "00"},
      {20, "000102030405060708090A0B0C0D0E0F10111213"},
      {32, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = counting(c.width);
    bp_blob_tag_t *tag = bp_blob_tag_create(bytes.data(), c.width);
    EXPECT_EQ(text_of(tag), c.text);
    // The serialised form is one width byte followed by the tag bytes, so width 20 takes 21 bytes
    // and starts with 20, and an empty tag is a single 0.
    ASSERT_EQ(bp_blob_tag_serialised_length(tag), c.width + 1);
    std::vector<uint8_t> wire(c.width + 1);
    uint64_t used = 0;
    bp_blob_tag_serialise(tag, wire.data(), wire.size(), &used);
    EXPECT_EQ(used, c.width + 1);
    EXPECT_EQ(wire[0], c.width);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 1, wire.end()), bytes);
    bp_blob_tag_t back;
    // Deserialise sets up the uninitialised local itself, so no init comes first. It must report
    // the same number of bytes read as serialise wrote.
    ASSERT_EQ(bp_blob_tag_deserialise(&back, wire.data(), wire.size(), &used), nullptr);
    EXPECT_TRUE(bp_blob_tag_equal(tag, &back));
    bp_blob_tag_finalise(&back);
    bp_blob_tag_destroy(tag);
  }
  // Three bytes give six digits, and the seventh place is for the terminator.
  char hex[7];
  bp_hex_encode("\xAB\x01\xFF", 3, hex);
  EXPECT_STREQ(hex, "AB01FF");
}

TEST(BpBlobTag, EqualityAndCompare) {
  std::vector<uint8_t> bytes = counting(20);
  // Tags a and b share their first 16 bytes and differ only in width, so equality must look at the
  // width as well.
  bp_blob_tag_t *a = bp_blob_tag_create(bytes.data(), 16);
  bp_blob_tag_t *b = bp_blob_tag_create(bytes.data(), 20);
  EXPECT_FALSE(bp_blob_tag_equal(a, b));
  bp_blob_tag_t *c = bp_blob_tag_copy(b);
  EXPECT_TRUE(bp_blob_tag_equal(b, c));
  EXPECT_EQ(bp_blob_tag_get_width(c), 20u);
  EXPECT_EQ(0, memcmp(bp_blob_tag_get_bytes(c), bytes.data(), 20));
  bp_blob_tag_destroy(a);
  bp_blob_tag_destroy(b);
  bp_blob_tag_destroy(c);

  EXPECT_LT(bp_blob_tag_bytes_compare("\x01\x02", "\x01\x03", 2), 0);
  EXPECT_GT(bp_blob_tag_bytes_compare("\xFF", "\x01", 1), 0);  // unsigned order
  EXPECT_TRUE(bp_blob_tag_bytes_equal("abc", "abc", 3));
  EXPECT_FALSE(bp_blob_tag_bytes_equal("abc", "abd", 3));
}

TEST(BpBlobTag, SetShrinksAndZeroFills) {
  std::vector<uint8_t> ones(32, 0xEE);
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, ones.data(), 32);
  bp_blob_tag_set(&tag, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(bp_blob_tag_get_width(&tag), 4u);
  // Shrinking from 32 to 4 bytes must clear the other 28, so nothing of the older, longer tag
  // stays in the structure.
  for (int i = 4; i < 32; ++i) EXPECT_EQ(tag.bytes[i], 0) << i;
  bp_blob_tag_set(&tag, nullptr, 8);  // a null source gives zero bytes
  EXPECT_EQ(text_of(&tag), "0000000000000000");
  bp_blob_tag_finalise(&tag);
  // The variable is still in scope, so its fields can be read after finalise. The dead numbers are
  // what lets a later check catch use of a finished tag.
  EXPECT_EQ(tag.magic1, BP_BLOB_TAG_MAGIC1_DEAD);
  EXPECT_EQ(tag.magic2, BP_BLOB_TAG_MAGIC2_DEAD);
}

TEST(BpBlobTag, ProgrammingErrorsAssert) {
  core_capture capture;
  // The width is one over the limit of 32. The call still returns a tag after the recorded
  // assertion, and the lines below go on using it.
  bp_blob_tag_t *tag = bp_blob_tag_create(nullptr, 33);
  EXPECT_TRUE(capture.asserted("BLOB tag larger than maximum BLOB tag width."));
  bp_blob_tag_set(tag, nullptr, 40);
  EXPECT_TRUE(capture.asserted("BLOB tag width larger than the maximum tag width."));
  uint8_t out[4];
  uint64_t used = 0;
  bp_blob_tag_serialise(tag, out, sizeof out, &used);
  EXPECT_TRUE(capture.asserted("Unexpected serialised length."));
  bp_blob_tag_check(nullptr);
  EXPECT_TRUE(capture.asserted("Tag is NULL."));
  // The magic numbers are spoiled on a copy, so the real tag stays valid for destroy. The starting
  // number is put back before the end one is damaged, which leaves one fault at a time.
  bp_blob_tag_t dead = *tag;
  dead.magic1 = BP_BLOB_TAG_MAGIC1_DEAD;
  bp_blob_tag_check(&dead);
  EXPECT_TRUE(capture.asserted("Incorrect starting magic number."));
  dead.magic1 = BP_BLOB_TAG_MAGIC1;
  dead.magic2 = 0;
  bp_blob_tag_check(&dead);
  EXPECT_TRUE(capture.asserted("Incorrect end magic number."));
  bp_blob_tag_destroy(tag);
}

TEST(BpBlobTag, DeserialiseRefusesShortAndOversizedInput) {
  // The first byte is the width. 0x14 is 20 and needs 21 bytes in all, so 20 are one too few and
  // 40 leave 19 unread. 0x21 is 33: its 34 bytes are all there, and it is refused for its width
  // alone.
  struct Case {
    std::vector<uint8_t> in;
    const char *message;  // null: accepted
    uint64_t used;
  } cases[] = {
      {{}, "Buffer length is too small.", 0},
      {std::vector<uint8_t>(20, 0x14), "Buffer length is too small.", 0},
      {std::vector<uint8_t>(21, 0x14), nullptr, 21},
      {std::vector<uint8_t>(40, 0x14), nullptr, 21},  // extra bytes left alone
      {std::vector<uint8_t>(34, 0x21), "larger than the maximum BLOB tag width", 0},
      {std::vector<uint8_t>(300, 0xFF), "larger than the maximum BLOB tag width", 0},
  };
  for (const Case &c : cases) {
    bp_blob_tag_t tag;
    // Starts at 99 so that an accepted row proves the count was written. For refused rows the
    // count is not compared.
    uint64_t used = 99;
    error_stack_t *e = bp_blob_tag_deserialise(&tag, c.in.data(), c.in.size(), &used);
    if (c.message == nullptr) {
      ASSERT_EQ(e, nullptr);
      EXPECT_EQ(used, c.used);
      bp_blob_tag_finalise(&tag);
      continue;
    }
    ASSERT_NE(e, nullptr) << c.in.size();
    EXPECT_EQ(es_get_code(e), -1);
    EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find(c.message), std::string::npos)
        << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
  }
}

// Random bytes are either refused or read as exactly the tag they start with.
TEST(BpBlobTag, DeserialiseRandomInput) {
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 random(29);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> in(random() % 48);
    for (uint8_t &b : in) b = static_cast<uint8_t>(random());
    // Even rounds fold the width byte into 0 to 39, so 33 to 39 still give refusals; odd rounds
    // leave the byte as drawn.
    if (!in.empty() && round % 2 == 0) in[0] %= 40;  // mostly plausible widths
    bp_blob_tag_t tag;
    uint64_t used = 0;
    error_stack_t *e = bp_blob_tag_deserialise(&tag, in.data(), in.size(), &used);
    // States the acceptance rule independently of the library: width 32 with 33 bytes is valid,
    // with 32 bytes it is not.
    bool valid = !in.empty() && in[0] <= 32 && in.size() >= in[0] + 1u;
    ASSERT_EQ(e == nullptr, valid);
    if (e != nullptr) {
      es_free(e);
      continue;
    }
    // Sized to exactly the bytes consumed, so serialising the tag must give back the start of the
    // input unchanged.
    std::vector<uint8_t> again(used);
    uint64_t used2 = 0;
    bp_blob_tag_serialise(&tag, again.data(), again.size(), &used2);
    ASSERT_EQ(0, memcmp(again.data(), in.data(), used));
    bp_blob_tag_finalise(&tag);
  }
}

}  // namespace
