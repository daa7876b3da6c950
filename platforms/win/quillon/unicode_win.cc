/*
 * Widens ASCII to two-byte little-endian text and narrows it back. Both converters build their
 * result in a local string and append it once at the end, so refused input adds nothing to the
 * output rope. The in-place forms run a rope's bytes through a converter into a new rope, which
 * then replaces the old content.
 */
#include "platforms/win/quillon/unicode_win.h"

#include <string>

#include "lib_quillon_c/core/rs_assert.h"

void unicode_from_ascii(const char *text, uint64_t n, rope_t *rope) {
  RS_ASSERT(rope_is_empty(rope), "Arg.");
  if (!rope_is_empty(rope)) return;
  std::string wide;
  wide.reserve(2 * n);
  for (uint64_t i = 0; i < n; ++i) {
    wide.push_back(text[i]);
    wide.push_back('\0');
  }
  rope_append_bytes(rope, wide.data(), wide.size());
}

void unicode_to_ascii(const void *data, uint64_t n, rope_t *rope) {
  RS_ASSERT(rope_is_empty(rope), "Arg.");
  RS_ASSERT(n % 2 == 0, "Arg block has odd length.");
  if (!rope_is_empty(rope) || n % 2 != 0) return;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  std::string narrow;
  narrow.reserve(n / 2);
  for (uint64_t i = 0; i < n; i += 2) {
    // A character that does not fit a byte would be changed by dropping it.
    RS_ASSERT(p[i + 1] == 0, "Non-ASCII Unicode.");
    // The bytes 41 00 42 00 narrow to "AB"; 41 01 stops here, before anything is appended.
    if (p[i + 1] != 0) return;
    narrow.push_back(static_cast<char>(p[i]));
  }
  rope_append_bytes(rope, narrow.data(), narrow.size());
}

namespace {

// Converts the rope's bytes into a fresh rope that then takes its place.
void in_place(rope_t *rope, void (*convert)(const void *, uint64_t, rope_t *)) {
  rope_t *converted = rope_create_str("");
  // The converters insist on an empty output, hence the fresh rope.
  convert(rope_data(rope), rope_length(rope), converted);
  rope_move(converted, rope);
}

void from_ascii_bytes(const void *data, uint64_t n, rope_t *rope) {
  unicode_from_ascii(static_cast<const char *>(data), n, rope);
}

}  // namespace

void unicode_rope_to_ascii(rope_t *rope) { in_place(rope, unicode_to_ascii); }

void unicode_rope_from_ascii(rope_t *rope) { in_place(rope, from_ascii_bytes); }
