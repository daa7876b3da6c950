// version: packed version numbers, their text and comparisons (see version.h).
#include "lib_quillon_c/text/version.h"

#include <cstdio>
#include <cstring>

#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

// Converts versions between text and one 32-bit word, with the patch in the lowest byte, then
// minor, major and the kind on top, and compares such words slot by slot. version_separator is
// shared by version_to_text and version_parse, so it must hold the same value in both for a text
// to be read back as written; 0 means no separator. The comparisons use the packed word alone.
char version_separator = 0;

namespace {

// The index is the kind number stored in the top byte, so reordering entries changes the meaning
// of stored versions.
const char *const kKindNames[] = {"",        "Alpha",     "Beta",  "Unused1", "Unused2",
                                  "Unused3", "Unused4",   "Orvik", "Expansion", "Trunk",
                                  "DEBUG",   "NIGHTLY",   "Fenlow", "Vornel", "Ternix"};
const unsigned kKindCount = sizeof kKindNames / sizeof kKindNames[0];

unsigned field(uint32_t v, int shift) { return (v >> shift) & 0xFF; }

// One slot: '*' is 255, a leading '0' is 0 alone, else digits modulo 256.
// False when no character was consumed.
bool read_slot(const char **p, unsigned *value) {
  if (**p == '*') {
    ++*p;
    *value = VERSION_ANY;
    return true;
  }
  if (**p == '0') {
    ++*p;
    *value = 0;
    return true;
  }
  if (!rs_char_is_digit(**p)) return false;
  unsigned v = 0;
  while (rs_char_is_digit(**p)) v = (v * 10 + (unsigned)(*(*p)++ - '0')) & 0xFF;
  *value = v;
  return true;
}

unsigned read_kind(const char *p) {
  char name[23];
  size_t n = 0;
  // Keeps room for the terminator. An empty name matches entry 0, the plain version.
  while (n < 22 && p[n] && p[n] != ' ') {
    name[n] = p[n];
    ++n;
  }
  name[n] = 0;
  for (unsigned k = 0; k < kKindCount; ++k) {
    if (rs_string_equal(name, kKindNames[k], rs_case_insensitive)) return k;
  }
  return VERSION_KIND_UNKNOWN;
}

}  // namespace

const char *version_kind_name(unsigned kind) { return kind < kKindCount ? kKindNames[kind] : "???"; }

// A clear top bit limits the kind to 127.
bool version_is_valid(uint32_t version) { return (version & 0x80000000u) == 0; }

char *version_to_text(uint32_t version, char *buffer) {
  if (!version_is_valid(version)) {
    RS_FAIL("Invalid argument.");
    buffer[0] = 0;
    return buffer;
  }
  size_t n = 0;
  // Appends at n and moves n on; formats without a conversion ignore the value passed.
  auto put = [&](const char *format, unsigned v) {
    n += (size_t)snprintf(buffer + n, VERSION_TEXT_SIZE - n, format, v);
  };
  unsigned major = field(version, 16), minor = field(version, 8), patch = field(version, 0);
  unsigned kind = field(version, 24);
  put("V", 0);
  if (major == VERSION_ANY) put("*", 0); else put("%1u", major);
  if (minor == VERSION_ANY) put(".*", 0); else put(".%1u", minor);
  if (version_separator) put("%c", (unsigned char)version_separator);
  if (patch == VERSION_ANY) put("*", 0); else put("%1u", patch);
  if (kind != 0) n += (size_t)snprintf(buffer + n, VERSION_TEXT_SIZE - n, " %s", version_kind_name(kind));
  return buffer;
}

const char *version_parse(const char *text, uint64_t *result) {
  if (!*text) return "Version string is empty.";
  if (*text != 'V' && *text != 'v') return "Not a version string.";
  const char *p = text + 1;
  unsigned major, minor, patch, kind = 0;
  // A leading zero ends the slot, so "V07" fails here on the '7'.
  if (!read_slot(&p, &major) || (*p && *p != ' ' && *p != '.')) return "Syntax error in first slot.";
  // Omitted slots inherit a wildcard and are otherwise 0: "V*" matches any number, "V5" means
  // 5.0.0 and "V5.*" leaves the patch open.
  minor = patch = major == VERSION_ANY ? VERSION_ANY : 0;
  if (*p == '.') {
    ++p;
    if (!read_slot(&p, &minor)) return "Syntax error in second slot.";
    // The first test matters: a separator of 0 would otherwise equal the terminator.
    bool separator = version_separator && *p == version_separator;
    if (*p && *p != ' ' && !separator) return "Syntax error in second slot.";
    patch = minor == VERSION_ANY ? VERSION_ANY : 0;
    if (separator) {
      ++p;
      if (version_separator == '.') {
        if (!read_slot(&p, &patch)) return "Syntax error in third slot.";
        if (*p && *p != ' ') return "Syntax error in third slot.";
      } else {
        // Any other separator ends the number here.
        *result = version_pack(0, major, minor, patch);
        return nullptr;
      }
    }
  }
  if (*p == ' ') kind = read_kind(p + 1);
  *result = version_pack(kind, major, minor, patch);
  return nullptr;
}

// Decides at the first differing slot from major down: 1.3.0 is at least 1.2.9, whatever the
// kinds. A wildcard reached on either side answers true at once, ignoring later slots. Kinds count
// only when all three numbers are equal, and must then be the same.
bool version_at_least(uint32_t a, uint32_t b) {
  for (int shift = 16; shift >= 0; shift -= 8) {
    unsigned x = field(a, shift), y = field(b, shift);
    if (x == VERSION_ANY || y == VERSION_ANY || y < x) return true;
    if (y > x) return false;
  }
  unsigned ka = field(a, 24), kb = field(b, 24);
  return ka == VERSION_ANY || kb == VERSION_ANY || ka == kb;
}

// Here a wildcard excuses only its own slot, so 1.*.3 does not match 1.2.4. Swapping the arguments
// changes nothing.
bool version_matches(uint32_t a, uint32_t b) {
  for (int shift = 0; shift <= 16; shift += 8) {
    unsigned x = field(a, shift), y = field(b, shift);
    if (x != y && x != VERSION_ANY && y != VERSION_ANY) return false;
  }
  unsigned ka = field(a, 24), kb = field(b, 24);
  return ka == kb || ka == VERSION_ANY || kb == VERSION_ANY;
}

rope_t *version_parse_group(const char *text) {
  static const char kOpen[] = "group(";
  size_t n = strlen(text), open = sizeof kOpen - 1;
  // Requires the prefix and a closing parenthesis; "group()" is the shortest text accepted and
  // gives an empty rope. For "group(x)", n is 8 and open 6, which leaves one byte.
  if (n < open + 1 || strncmp(text, kOpen, open) != 0 || text[n - 1] != ')') return nullptr;
  return rope_create_bytes(text + open, n - open - 1);
}
