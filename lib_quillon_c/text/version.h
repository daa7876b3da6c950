// version: the library's packed version numbers (kind << 24 | major << 16 |
// minor << 8 | patch), their text form "V3.9.7 Beta" that peers exchange, its
// parser and wildcard-aware comparisons. 255 in a number field means any
// ("*"); kind 255 matches any kind; kind 15 is a name not in the table.
//
// version_separator is the character written between minor and patch and
// accepted there by the parser; the library start sets it once from the
// start-up parameters (NUL writes nothing). Everything else is re-entrant.
#pragma once

#include <cstdint>

struct rope_t;

enum {
  VERSION_ANY = 255,
  VERSION_KIND_UNKNOWN = 15,
  VERSION_TEXT_SIZE = 48,  // enough for every text version_to_text writes
};

extern char version_separator;

inline uint32_t version_pack(unsigned kind, unsigned major, unsigned minor, unsigned patch) {
  return (uint32_t)kind << 24 | (uint32_t)major << 16 | (uint32_t)minor << 8 | (uint32_t)patch;
}

// Writes into a buffer of VERSION_TEXT_SIZE bytes and returns it.
char *version_to_text(uint32_t version, char *buffer);
const char *version_parse(const char *text, uint64_t *result);
bool version_at_least(uint32_t a, uint32_t b);
bool version_matches(uint32_t a, uint32_t b);
bool version_is_valid(uint32_t version);
const char *version_kind_name(unsigned kind);
// The text between a leading "group(" and a trailing ")", else NULL.
rope_t *version_parse_group(const char *text);
