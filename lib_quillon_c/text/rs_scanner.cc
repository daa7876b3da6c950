// rs_scanner: scanner front end and back-end choice (see rs_scanner.h).
#include "lib_quillon_c/text/rs_scanner.h"

#include <algorithm>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// The needle index breaks ties, so matches at the same position have a fixed order.
bool by_position(const rs_scanner_match_t &a, const rs_scanner_match_t &b) {
  return a.position != b.position ? a.position < b.position : a.needle < b.needle;
}

// The Horspool back end reports needle by needle; put the list in position
// order (then needle index) unless it already is.
array_t *ordered(array_t *matches) {
  // NULL is passed through, so a back end's result can be wrapped directly.
  if (!matches) return matches;
  rs_scanner_match_t *m = static_cast<rs_scanner_match_t *>(array_data(matches));
  uint64_t n = array_count(matches);
  // A list already in order is returned as it is, without allocating.
  if (std::is_sorted(m, m + n, by_position)) return matches;
  array_t *sorted = array_new(sizeof(rs_scanner_match_t));
  array_set_count_exact(sorted, n);
  rs_scanner_match_t *s = static_cast<rs_scanner_match_t *>(array_data(sorted));
  std::copy(m, m + n, s);
  std::sort(s, s + n, by_position);
  // The input is consumed once a sorted copy exists, so callers must go on with the returned array
  // only.
  array_free(matches);
  return sorted;
}

}  // namespace

// Estimates the cost per haystack byte: a needle of length L counts 1/L if the search can skip
// ahead, or 1 if it cannot. One needle of 4 bytes gives 0.25 against 1 and selects Horspool; one
// of 1 byte gives a tie and selects linear.
uint32_t rs_scanner_choose_type(const block_t *needles, uint64_t count) {
  // Single precision on purpose: the choice depends on how S rounds.
  float n = (float)count, sum = 0.0f;
  uint64_t shortest = UINT64_MAX;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len = needles[i].length;
    // An empty needle counts as 1, which also avoids a division by zero.
    sum += len ? 1.0f / (float)len : 1.0f;
    shortest = len < shortest ? len : shortest;
  }
  uint32_t type;
  float v;
  if (sum < n) {
    type = RS_SCANNER_HORSPOOL;
    v = sum;
  } else {
    type = RS_SCANNER_LINEAR;
    v = n;
  }
  // A single needle stops here, so it never gets one of the multi-needle back ends.
  if (count == 1) return type;
  // Aho-Corasick has a fixed cost of 1 whatever the number of needles. Rounding shows here:
  // lengths 1 and 2^25 sum to exactly 1.0f, so Horspool stays, although the exact sum is above 1.
  if (v > 1.0f) {
    type = RS_SCANNER_AHO_CORASICK;
    v = 1.0f;
  }
  // The set search can skip no further than its shortest needle allows. Two needles of 4 bytes
  // cost 0.5 with Horspool but 0.25 here, so the set search wins; with a needle of 1 byte w is 1
  // and cannot beat v.
  float w = shortest ? 1.0f / (float)shortest : 1.0f;
  return w < v ? (uint32_t)RS_SCANNER_KEY_SEARCH : type;
}

scanner_t *rs_scanner_create(uint32_t type, const block_t *needles, uint64_t count) {
  if (count == 0) {
    RS_FAIL("rs_scanner_create: No needles specified.");
    return nullptr;
  }
  // Relies on RS_SCANNER_KEY_SEARCH being the largest type value; a new type above it would be
  // refused here.
  if (type > RS_SCANNER_KEY_SEARCH) {
    RS_FAIL("Unknown scanner type for creation.");
    return nullptr;
  }
  // Resolved before the type is stored, so s->type names a real back end from here on.
  if (type == RS_SCANNER_AUTO) type = rs_scanner_choose_type(needles, count);
  scanner_t *s = static_cast<scanner_t *>(mem_alloc(sizeof(scanner_t)));
  s->magic1 = SCANNER_MAGIC1;
  s->type = type;
  s->longest = 0;
  // rs_scanner_find_here uses this length to limit its search.
  for (uint64_t i = 0; i < count; ++i) s->longest = std::max(s->longest, needles[i].length);
  // Keeps the caller's pointer, not a copy, so the array must stay valid as long as s->needles is
  // used.
  s->needles = needles;
  s->needle_count = count;
  switch (type) {
    case RS_SCANNER_LINEAR: s->backend = rs_scanner_linear_create(needles, count); break;
    case RS_SCANNER_HORSPOOL: s->backend = rs_scanner_horspool_create(needles, count); break;
    case RS_SCANNER_AHO_CORASICK: s->backend = rs_scanner_ahocorasick_create(needles, count); break;
    // Only the set search is left at this point, since the range was tested and the automatic type
    // replaced above.
    default: s->backend = rs_scanner_set_horspool_create(needles, count); break;
  }
  s->magic2 = SCANNER_MAGIC2;
  return s;
}

scanner_t *rs_scanner_create_default(const block_t *needles, uint64_t count) {
  return rs_scanner_create(RS_SCANNER_AUTO, needles, count);
}

void rs_scanner_check(const scanner_t *s) {
  if (!s) {
    RS_FAIL("rs_scanner_check: Scanner is NULL.");
    return;
  }
  if (s->magic1 != SCANNER_MAGIC1) RS_FAIL("rs_scanner_check: Scanner MAG1.");
  if (s->magic2 != SCANNER_MAGIC2) RS_FAIL("rs_scanner_check: Scanner MAG2.");
}

// The back end goes first, while the record that points to it is still intact. The needle array is
// not freed here.
void scanner_destroy(scanner_t *s) {
  rs_scanner_check(s);
  // backend is an untyped pointer and s->type alone tells what it points to, so these casts must
  // match the creation switch.
  switch (s->type) {
    case RS_SCANNER_LINEAR: rs_scanner_linear_destroy(static_cast<rs_scanner_linear_t *>(s->backend)); break;
    case RS_SCANNER_HORSPOOL: rs_scanner_horspool_destroy(static_cast<rs_scanner_horspool_t *>(s->backend)); break;
    case RS_SCANNER_AHO_CORASICK:
      rs_scanner_ahocorasick_destroy(static_cast<rs_scanner_ahocorasick_t *>(s->backend));
      break;
    case RS_SCANNER_KEY_SEARCH:
      rs_scanner_set_horspool_destroy(static_cast<rs_scanner_set_horspool_t *>(s->backend));
      break;
    default: RS_FAIL("rs_scanner.scanner_destroy: Unknown scanner type."); break;
  }
  s->magic1 = SCANNER_MAGIC1_FREED;
  s->magic2 = SCANNER_MAGIC2_FREED;
  mem_free(s);
}

namespace {

// Shared by the two forward searches; unknown carries the caller's name into the failure message.
// end and start are both offsets from haystack, not lengths.
bool first(const scanner_t *s, const void *haystack, uint64_t end, uint64_t start,
           rs_scanner_match_t *match, const char *unknown) {
  switch (s->type) {
    case RS_SCANNER_LINEAR:
      return rs_scanner_linear_find_first(static_cast<rs_scanner_linear_t *>(s->backend), haystack, end,
                                          start, match);
    case RS_SCANNER_HORSPOOL:
      return rs_scanner_horspool_find_first(static_cast<rs_scanner_horspool_t *>(s->backend), haystack,
                                            end, start, match);
    case RS_SCANNER_AHO_CORASICK:
      return rs_scanner_ahocorasick_find_first(static_cast<rs_scanner_ahocorasick_t *>(s->backend),
                                               haystack, end, start, match);
    case RS_SCANNER_KEY_SEARCH:
      return rs_scanner_set_horspool_find_first(static_cast<rs_scanner_set_horspool_t *>(s->backend),
                                                haystack, end, start, match);
    default: RS_FAIL("%s", unknown); return false;
  }
}

}  // namespace

bool rs_scanner_find_one(const scanner_t *s, const void *haystack, uint64_t end, uint64_t start,
                         rs_scanner_match_t *match) {
  rs_scanner_check(s);
  // An empty range is an ordinary miss and never reaches a back end, so match is left unwritten.
  if (start == end) return false;
  if (start > end) {
    RS_FAIL("rs_scanner_find_one: not enough bytes to search.");
    return false;
  }
  return first(s, haystack, end, start, match, "rs_scanner_find_one: Unknown scanner type.");
}

bool rs_scanner_find_here(const scanner_t *s, const void *haystack, uint64_t end, uint64_t start,
                          rs_scanner_match_t *match) {
  rs_scanner_check(s);
  if (start > end) {
    RS_FAIL("rs_scanner_find_here: not enough bytes to search.");
    return false;
  }
  // Limits the window to the longest needle: with longest 3, start 10 and end 100, the search
  // stops at 13. Comparing the difference avoids the wrap that start + longest could have.
  uint64_t stop = end - start > s->longest ? start + s->longest : end;
  return first(s, haystack, stop, start, match, "rs_scanner_find_here: Unknown scanner type.");
}

// Unlike rs_scanner_find_one, it passes position == length on to the back end; only a position
// beyond the length is refused.
bool rs_scanner_find_last(const scanner_t *s, const void *data, uint64_t length, uint64_t position,
                          rs_scanner_match_t *match) {
  rs_scanner_check(s);
  if (position > length) {
    RS_FAIL("rs_scanner_find_one: not enough bytes to search.");
    return false;
  }
  switch (s->type) {
    case RS_SCANNER_LINEAR:
      return rs_scanner_linear_find_last(static_cast<rs_scanner_linear_t *>(s->backend), data, length,
                                         position, match);
    case RS_SCANNER_HORSPOOL:
      return rs_scanner_horspool_find_last(static_cast<rs_scanner_horspool_t *>(s->backend), data,
                                           length, position, match);
    case RS_SCANNER_AHO_CORASICK:
      return rs_scanner_ahocorasick_find_last(static_cast<rs_scanner_ahocorasick_t *>(s->backend), data,
                                              length, position, match);
    case RS_SCANNER_KEY_SEARCH:
      return rs_scanner_set_horspool_find_last(static_cast<rs_scanner_set_horspool_t *>(s->backend),
                                               data, length, position, match);
    default: RS_FAIL("rs_scanner_find_one: Unknown scanner type."); return false;
  }
}

// A reversed range gives NULL, while an empty one still goes to the back end.
array_t *rs_scanner_find_all(const scanner_t *s, const void *haystack, uint64_t end, uint64_t start) {
  rs_scanner_check(s);
  if (end < start) {
    RS_FAIL("rs_scanner_find_one: not enough bytes to search.");
    return nullptr;
  }
  switch (s->type) {
    case RS_SCANNER_LINEAR:
      return rs_scanner_linear_find_all(static_cast<rs_scanner_linear_t *>(s->backend), haystack, end, start);
    case RS_SCANNER_HORSPOOL:
      // The only result that is sorted here; the other back ends' lists are returned in the order
      // they come.
      return ordered(rs_scanner_horspool_find_all(static_cast<rs_scanner_horspool_t *>(s->backend),
                                                  haystack, end, start));
    case RS_SCANNER_AHO_CORASICK:
      return rs_scanner_ahocorasick_find_all(static_cast<rs_scanner_ahocorasick_t *>(s->backend), haystack,
                                             end, start);
    case RS_SCANNER_KEY_SEARCH:
      return rs_scanner_set_horspool_find_all(static_cast<rs_scanner_set_horspool_t *>(s->backend),
                                              haystack, end, start);
    default: RS_FAIL("rs_scanner_find_all: Unknown scanner type."); return nullptr;
  }
}
