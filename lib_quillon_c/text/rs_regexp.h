// rs_regexp: a compiled PCRE pattern: create from a pattern text (optionally
// caseless), match against a byte range with the capture offsets returned in
// an array of rs_regexp_match_t, and a whole-text match test.
//
// PCRE allocates through the runtime's memory API (rs_regexp_malloc and
// mem_free as its hooks; installed at library start and, at the latest, by
// the first rs_regexp_create). Matching allocates its own offset vector per
// call and only reads the compiled pattern, so one regexp may be matched from
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct array_t;
struct error_stack_t;

enum : uint32_t {
  REGEXP_MAGIC1 = 0xB89AA35Bu,
  REGEXP_MAGIC2 = 0xD37F728Du,
  REGEXP_MAGIC1_FREED = 0x47655CA4u,
  REGEXP_MAGIC2_FREED = 0x2C808D72u,
};

enum { RS_REGEXP_CASELESS = 1 };  // bit 0 of the creation flags

struct rs_regexp_t {
  uint32_t magic1;
  void *pattern;   // the compiled PCRE pattern
  uint64_t slots;  // '(' characters of the pattern text + 1
  uint32_t magic2;
};

// One element of a match array: the whole match (element 0) or a group; a
// group that did not take part holds -1 in both.
struct rs_regexp_match_t {
  int64_t start;
  int64_t end;
};

error_stack_t *rs_regexp_create(rs_regexp_t **result, const char *pattern, uint32_t flags);
// slots 0: the regexp's own count. No match leaves the array empty.
void rs_regexp_matches(const rs_regexp_t *regexp, const void *subject, size_t length, uint64_t slots,
                       array_t *matches);
bool rs_regexp_match(const rs_regexp_t *regexp, const void *subject, size_t length, bool whole);
void rs_regexp_destroy(rs_regexp_t *regexp);
void rs_regexp_check(const rs_regexp_t *regexp);
void *rs_regexp_malloc(size_t size);
