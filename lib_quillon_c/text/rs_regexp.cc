// rs_regexp: PCRE patterns on the runtime's memory (see rs_regexp.h).
#include "lib_quillon_c/text/rs_regexp.h"

#include <pcre.h>

#include <cstring>
#include <mutex>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// The hooks are PCRE's process-wide variables, so they affect every user of that PCRE library.
// They are set as a pair, because a block from one must be released by the other.
void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    pcre_malloc = rs_regexp_malloc;
    pcre_free = mem_free;
  });
}

// pcre_exec over the given slots; its result (<= 0: no usable match).
int exec(const rs_regexp_t *r, const void *subject, size_t length, uint64_t slots, int **vector) {
  // PCRE wants three ints per slot: two for the returned offsets and one as its own workspace. The
  // caller frees the vector, also when nothing matched.
  size_t n = (size_t)(3 * slots);
  *vector = static_cast<int *>(mem_alloc(n * sizeof(int)));
  return pcre_exec(static_cast<const pcre *>(r->pattern), nullptr, static_cast<const char *>(subject),
                   (int)length, 0, 0, *vector, (int)n);
}

}  // namespace

void *rs_regexp_malloc(size_t size) { return mem_alloc(size); }

void rs_regexp_check(const rs_regexp_t *r) {
  if (!r) {
    RS_FAIL("rs_regexp_check: Regexp is NULL.");
    return;
  }
  if (r->magic1 != REGEXP_MAGIC1) RS_FAIL("rs_regexp_check: Regexp MAG1.");
  if (r->magic2 != REGEXP_MAGIC2) RS_FAIL("rs_regexp_check: Regexp MAG2.");
}

// Returns nullptr on success. On a bad pattern *result stays NULL and the error carries PCRE's
// message and offset.
error_stack_t *rs_regexp_create(rs_regexp_t **result, const char *pattern, uint32_t flags) {
  *result = nullptr;
  // Must precede pcre_compile, so that the compiled pattern is allocated through the hook.
  install_hooks();
  const char *message = nullptr;
  int offset = 0;
  pcre *compiled = pcre_compile(pattern, (flags & RS_REGEXP_CASELESS) ? PCRE_CASELESS : 0, &message,
                                &offset, nullptr);
  if (!compiled) {
    return es_new(ES_CODE_GENERIC, "Unable to create regexp, %s at character %i",
                  message ? message : "unknown error", offset);
  }
  rs_regexp_t *r = static_cast<rs_regexp_t *>(mem_alloc(sizeof(rs_regexp_t)));
  r->magic1 = REGEXP_MAGIC1;
  r->pattern = compiled;
  uint64_t parens = 0;
  // An upper bound, since escaped and non-capturing parentheses count too: "(a)(?:b)" gives 3
  // slots for one group. Too many slots do no harm.
  for (const char *p = pattern; *p; ++p) parens += *p == '(';
  r->slots = parens + 1;
  r->magic2 = REGEXP_MAGIC2;
  *result = r;
  return nullptr;
}

void rs_regexp_matches(const rs_regexp_t *r, const void *subject, size_t length, uint64_t slots,
                       array_t *matches) {
  rs_regexp_check(r);
  if (array_element_size(matches) != sizeof(rs_regexp_match_t)) {
    RS_FAIL("rs_regexp_matches: p_matches not an array of rs_regexp_match_t.");
    return;
  }
  if (slots == 0) slots = r->slots;
  int *vector = nullptr;
  int n = exec(r, subject, length, slots, &vector);
  // n is the highest group that took part, plus 1, so later groups are missing from the array:
  // "(a)|(b)" gives 2 elements on "a" and 3 on "b". If the given slots are too few, n is 0 and the
  // array stays empty.
  array_set_count_exact(matches, n > 0 ? (uint64_t)n : 0);
  for (int i = 0; i < n; ++i) {
    rs_regexp_match_t m = {vector[2 * i], vector[2 * i + 1]};
    array_set(matches, (uint64_t)i, &m);
  }
  mem_free(vector);
}

bool rs_regexp_match(const rs_regexp_t *r, const void *subject, size_t length, bool whole) {
  rs_regexp_check(r);
  int *vector = nullptr;
  // 0 means a match whose groups did not fit the vector: still a match.
  int n = exec(r, subject, length, r->slots, &vector);
  // n is tested first because the offsets mean nothing without a match. whole judges the match
  // PCRE found and seeks no longer one: "a|ab" on "ab" finds "a" and gives false.
  bool matched = n >= 0 && (!whole || (vector[0] == 0 && (size_t)vector[1] == length));
  mem_free(vector);
  return matched;
}

void rs_regexp_destroy(rs_regexp_t *r) {
  rs_regexp_check(r);
  pcre_free(r->pattern);
  r->pattern = nullptr;
  r->magic1 = REGEXP_MAGIC1_FREED;
  r->magic2 = REGEXP_MAGIC2_FREED;
  mem_free(r);
}
