// Two-byte text conversions of the Windows runtime: round trips, the byte
// layout Win32 reads as UTF-16LE, and the misuse that asserts.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "platforms/win/quillon/unicode_win.h"

namespace {

// Converts text between one-byte and two-byte form through ropes and compares the resulting bytes.
// bytes_of goes by the rope's length, because widened ASCII has a zero after each character and
// would be cut short as a C string. Round trips come first, then conversions in place, then
// misuse, where a core_capture must exist before the call it watches.
std::string bytes_of(const rope_t *r) {
  return std::string(reinterpret_cast<const char *>(rope_data(r)), rope_length(r));
}

TEST(WinUnicode, AsciiWidensAndNarrowsByteForByte) {
  const std::string cases[] = {"", "A", "AB", "C:\\Program Files\\x", std::string("a\0b", 3)};
  for (const std::string &text : cases) {
    rope_t *wide = rope_create_str("");
    unicode_from_ascii(text.data(), text.size(), wide);
    ASSERT_EQ(rope_length(wide), 2 * text.size()) << text;
    // Win32 reads the same bytes as the same characters.
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(rope_data(wide)),
                                static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    // With no output buffer the call returns the size it would need, one byte for each ASCII
    // character. For the empty text it returns 0, which also matches.
    EXPECT_EQ(n, static_cast<int>(text.size())) << text;
    rope_t *narrow = rope_create_str("");
    unicode_to_ascii(rope_data(wide), rope_length(wide), narrow);
    EXPECT_EQ(bytes_of(narrow), text);
    rope_destroy(narrow);
    rope_destroy(wide);
  }
  const unsigned char ab[] = {0x41, 0x00, 0x42, 0x00};
  rope_t *r = rope_create_str("");
  unicode_to_ascii(ab, sizeof ab, r);
  EXPECT_EQ(bytes_of(r), "AB");
  rope_destroy(r);
}

TEST(WinUnicode, InPlaceConversionsReplaceTheRopesBytes) {
  rope_t *r = rope_create_str("Zq");
  unicode_rope_from_ascii(r);
  EXPECT_EQ(bytes_of(r), std::string("Z\0q\0", 4));
  unicode_rope_to_ascii(r);
  EXPECT_EQ(bytes_of(r), "Zq");
  rope_destroy(r);
}

TEST(WinUnicode, MisuseAndWideCharactersAssert) {
  // Low byte first, this is the character 0x0141, just outside what one ASCII byte can hold.
  const unsigned char high[] = {0x41, 0x01};
  const unsigned char odd[] = {0x41, 0x00, 0x42};
  struct {
    const void *data;
    uint64_t n;
    const char *initial, *message;
  } cases[] = {{high, sizeof high, "", "Non-ASCII Unicode."},
               {odd, sizeof odd, "", "Arg block has odd length."},
               {odd, 2, "taken", "Arg."}};
  // The last row passes 2 bytes of odd, a valid "A", so the only thing wrong is the rope that
  // already holds text.
  for (const auto &c : cases) {
    rope_t *r = rope_create_str(c.initial);
    core_capture capture;
    unicode_to_ascii(c.data, c.n, r);
    EXPECT_TRUE(capture.asserted(c.message)) << c.message;
    rope_destroy(r);
  }
  rope_t *r = rope_create_str("taken");
  core_capture capture;
  unicode_from_ascii("x", 1, r);
  EXPECT_TRUE(capture.asserted("Arg."));
  EXPECT_EQ(bytes_of(r), "taken");
  rope_destroy(r);
}

}  // namespace
