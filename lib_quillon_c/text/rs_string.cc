// rs_string: locale-independent character classes, text comparisons, number
// parsers with fixed error texts, splitting and in-place edits (see rs_string.h).
#include "lib_quillon_c/text/rs_string.h"

#include <cinttypes>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"

// Character tests at the top carry the rest: case folding feeds the comparisons, and the digit
// tests feed the parsers. The unsigned decimal parsers share parse_decimal and differ in the limit
// they pass; the extract routines first cut a run of digits out of the text into a rope and hand
// that to a parser. rs_string_split allocates its pieces, and rs_string_split_u32 chains
// splitting, parsing and freeing. No state of its own survives a call, so the routines may be
// called in any order.
const char RS_ERR_DECIMAL_EMPTY[] = "Empty decimal constant.";
const char RS_ERR_DECIMAL_BAD[] = "Bad decimal constant.";
const char RS_ERR_DECIMAL_LARGE[] = "Decimal constant is too large.";
const char RS_ERR_HEX_EMPTY[] = "Empty hexadecimal constant.";
const char RS_ERR_HEX_BAD[] = "Bad hexadecimal constant.";
const char RS_ERR_HEX_LARGE[] = "Hexadecimal constant is too large.";
const char RS_ERR_NUMBER_EMPTY[] = "Empty numeric constant.";
const char RS_ERR_FLOAT_EMPTY[] = "Empty float constant.";
const char RS_ERR_FLOAT_DECIMALS[] = "Multiple decimals in float constant.";
const char RS_ERR_FLOAT_CHARACTER[] = "Float constant contained invalid character.";
const char RS_ERR_FLOAT_LARGE[] = "Float constant too large.";

// ---- characters ------------------------------------------------------------

bool rs_char_is_digit(char c) { return c >= '0' && c <= '9'; }
bool rs_char_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool rs_char_is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool rs_char_is_alpha(char c) { return rs_char_is_upper(c) || rs_char_is_lower(c); }
bool rs_char_is_printable(char c) { return (unsigned char)c >= 32 && (unsigned char)c <= 126; }
bool rs_char_is_blank(char c) { return c == ' ' || c == '\t'; }
// Unchecked: the value must be 0 to 9, or the result is some other character.
char rs_char_digit(unsigned value) { return (char)('0' + value); }
uint8_t rs_char_digit_value(char digit) { return (uint8_t)(digit - '0'); }

// The value must be 0 to 15 and is not checked. For example 11 gives 'a' + 11 - 10 = 'b'.
char rs_char_hex_digit(unsigned value, bool upper) {
  if (value <= 9) return (char)('0' + value);
  return (char)((upper ? 'A' : 'a') + value - 10);
}

unsigned rs_char_hex_value(char digit) {
  if (rs_char_is_digit(digit)) return (unsigned)(digit - '0');
  if (digit >= 'A' && digit <= 'F') return (unsigned)(digit - 'A' + 10);
  if (digit >= 'a' && digit <= 'f') return (unsigned)(digit - 'a' + 10);
  RS_FAIL("Bad argument.");
  // 100 lies outside the digit range 0 to 15, so a caller can tell it from a real value if RS_FAIL
  // returns.
  return 100;
}

bool rs_char_is_hex(char c, int case_option) {
  bool upper = c >= 'A' && c <= 'F', lower = c >= 'a' && c <= 'f';
  switch (case_option) {
    case RS_HEX_UPPER: return rs_char_is_digit(c) || upper;
    case RS_HEX_LOWER: return rs_char_is_digit(c) || lower;
    case RS_HEX_MIXED: return rs_char_is_digit(c) || upper || lower;
    default: RS_FAIL("Bad case options argument."); return false;
  }
}

// The padding character '=' is not accepted, so callers must strip or handle it before testing.
bool rs_char_is_base64(char c) {
  return c == '+' || c == '/' || rs_char_is_digit(c) || rs_char_is_alpha(c);
}

// Ranges follow the digit table of rs_char_base64_digit: 'A' is 0, 'a' is 26, '0' is 52. The 0
// returned after a failure is also the value of 'A', so test doubtful input with rs_char_is_base64
// first.
unsigned rs_char_base64_value(char c) {
  if (rs_char_is_upper(c)) return (unsigned)(c - 'A');
  if (rs_char_is_lower(c)) return (unsigned)(c - 'a' + 26);
  if (rs_char_is_digit(c)) return (unsigned)(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  RS_FAIL("Argument is not a base64 digit.");
  return 0;
}

char rs_char_base64_digit(unsigned value) {
  static const char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The parameter is unsigned, so this one test covers both ends of the range and keeps the table
  // index within its 64 digits.
  if (value > 63) {
    RS_FAIL("Argument not in [0,63].");
    return '?';
  }
  return digits[value];
}

char rs_char_to_upper(char c) {
  if (!rs_char_is_lower(c)) return c;
  char r = (char)(c - 'a' + 'A');
  RS_ASSERT(rs_char_is_upper(r), "Non-upper result.");
  return r;
}

char rs_char_to_lower(char c) {
  if (!rs_char_is_upper(c)) return c;
  char r = (char)(c - 'A' + 'a');
  RS_ASSERT(rs_char_is_lower(r), "Non-lower result.");
  return r;
}

// ---- tests and searches ----------------------------------------------------

namespace {

// Guards the public comparisons. RS_FAIL may return, so callers must still act on the false
// answer.
bool check_mode(uint32_t case_mode) {
  if (case_mode == rs_case_sensitive || case_mode == rs_case_insensitive) return true;
  RS_FAIL("Invalid case sensitivity argument.");
  return false;
}

// Folds both sides to upper case, which touches ASCII letters alone; other bytes must match
// exactly.
bool chars_equal(char a, char b, uint32_t case_mode) {
  if (case_mode == rs_case_insensitive) return rs_char_to_upper(a) == rs_char_to_upper(b);
  return a == b;
}

// isspace is undefined for negative values other than EOF, so a plain char above 127 must be cast
// first.
bool c_space(char c) { return isspace((unsigned char)c) != 0; }

}  // namespace

size_t rs_string_length(const char *text) {
  if (!text) {
    RS_FAIL("NULL string!");
    return 0;
  }
  return strlen(text);
}

// Stops before the terminator, so searching for NUL answers false, whereas rs_string_find_char
// returns a pointer to the terminator for it.
bool rs_string_contains_char(const char *text, char c) {
  for (; *text; ++text) {
    if (*text == c) return true;
  }
  return false;
}

size_t rs_string_count_char(const char *text, char c) {
  size_t n = 0;
  for (; *text; ++text) n += *text == c;
  return n;
}

char *rs_string_find_char(const char *text, char c) { return const_cast<char *>(strchr(text, c)); }

// As strstr defines it, an empty needle is found at the start of the text.
char *rs_string_find_str(const char *text, const char *needle) {
  return const_cast<char *>(strstr(text, needle));
}

// Costs text length times set length in the worst case. An empty text answers true, whatever the
// set.
bool rs_string_chars_in_set(const char *text, const char *set) {
  for (; *text; ++text) {
    if (!rs_string_contains_char(set, *text)) return false;
  }
  return true;
}

bool rs_string_is_printable(const char *text) {
  for (; *text; ++text) {
    if (!rs_char_is_printable(*text)) return false;
  }
  return true;
}

bool rs_string_starts_with_vowel(const char *text) {
  // The empty text must be caught here: strchr also finds the terminator, so a NUL first character
  // would count as a match below.
  if (!text || !*text) {
    RS_FAIL("String too small!");
    return false;
  }
  // Only lower-case letters are listed, and 'h' is among them; an upper-case first letter answers
  // false.
  return strchr("aeiouh", *text) != nullptr;
}

size_t rs_string_span_until(const char *text, char delimiter) {
  size_t n = 0;
  while (text[n] && !c_space(text[n]) && text[n] != delimiter) ++n;
  return n;
}

// Counts characters without changing the text. The class is wider than rs_char_is_blank: newlines
// and carriage returns count too.
size_t rs_string_leading_space(const char *text) {
  size_t n = 0;
  while (text[n] && c_space(text[n])) ++n;
  return n;
}

bool rs_string_starts_with(const char *prefix, const char *text, uint32_t case_mode) {
  if (!check_mode(case_mode)) return false;
  for (; *prefix; ++prefix, ++text) {
    // Testing for the end of the text first keeps the walk from running past a text shorter than
    // the prefix. An empty prefix matches any text.
    if (!*text || !chars_equal(*prefix, *text, case_mode)) return false;
  }
  return true;
}

bool rs_string_ends_with(const char *suffix, const char *text, uint32_t case_mode) {
  if (!check_mode(case_mode)) return false;
  size_t m = strlen(suffix), n = strlen(text);
  // Without this test n - m would wrap around below. With suffix "ing" and text "string", the
  // comparison starts at offset 6 - 3 = 3.
  if (m > n) return false;
  return rs_string_equal(suffix, text + n - m, case_mode);
}

bool rs_string_equal(const char *a, const char *b, uint32_t case_mode) {
  if (!check_mode(case_mode)) return false;
  for (; *a && *b; ++a, ++b) {
    if (!chars_equal(*a, *b, case_mode)) return false;
  }
  // The loop stops when either text ends; both must have ended for the texts to be equal, so "ab"
  // and "abc" differ.
  return *a == 0 && *b == 0;
}

// Orders by the first differing byte, and a proper prefix sorts before the longer text. An invalid
// mode gives 0, the same value as equality, if RS_FAIL returns.
int rs_string_compare(const char *a, const char *b, uint32_t case_mode) {
  if (!check_mode(case_mode)) return 0;
  bool fold = case_mode == rs_case_insensitive;
  for (; *a; ++a, ++b) {
    if (!*b) return 1;
    int x, y;
    // The two modes order bytes above 127 differently: unsigned here, so they sort after ASCII,
    // but signed in the other branch, so they sort before it. Since letters fold upwards, '_' (95)
    // sorts after 'a' (65 once folded).
    if (fold) {
      x = (unsigned char)rs_char_to_upper(*a);
      y = (unsigned char)rs_char_to_upper(*b);
    } else {
      x = (signed char)*a;
      y = (signed char)*b;
    }
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return *b ? -1 : 0;
}

// Cuts the list at commas and compares each piece without its spaces, so "a b, c" holds "ab" and
// "c". Only spaces are dropped from the pieces; tabs stay, and item itself is compared as given.
bool rs_string_list_contains(const rope_t *list, const char *item, uint32_t case_mode) {
  const char *p = rope_str(list);
  const char *end = p + rope_length(list);
  // p may equal end, for an empty list or after a trailing comma; memchr then looks at zero bytes
  // and the loop leaves through the break.
  while (p <= end) {
    const char *comma = static_cast<const char *>(memchr(p, ',', (size_t)(end - p)));
    const char *stop = comma ? comma : end;
    // Every blank of the piece goes, not only the outer ones.
    rope_t piece;
    rope_init_sized(&piece, 0);
    for (const char *q = p; q < stop; ++q) {
      if (*q != ' ') rope_append_char(&piece, *q);
    }
    // Empty pieces are skipped, so an empty item is never found, not even in "a,,b".
    bool found = !rope_is_empty(&piece) && rs_string_compare(rope_str(&piece), item, case_mode) == 0;
    rope_finalise(&piece);
    if (found) return true;
    if (!comma) break;
    p = comma + 1;
  }
  return false;
}

// ---- in-place edits --------------------------------------------------------

void rs_string_to_upper(char *text) {
  for (; *text; ++text) *text = rs_char_to_upper(*text);
}

void rs_string_to_lower(char *text) {
  for (; *text; ++text) *text = rs_char_to_lower(*text);
}

void rs_string_replace_char(char *text, char from, char to) {
  for (; *text; ++text) {
    if (*text == from) *text = to;
  }
}

void rs_string_replace_first_char(char *text, char from, char to) {
  char *p = strchr(text, from);
  // strchr finds the terminator when from is NUL; testing from keeps the terminator from being
  // overwritten.
  if (p && from) *p = to;
}

// The write pointer never gets ahead of the read pointer, so the text is compacted in place
// without a buffer.
void rs_string_remove_char(char *text, char c) {
  char *w = text;
  for (const char *r = text; *r; ++r) {
    if (*r != c) *w++ = *r;
  }
  *w = 0;
}

// A whole run of line-end characters becomes one c, so "a\r\n\nb" with a space gives "a b". Runs
// at the start or end of the text are replaced as well, not dropped.
void rs_string_join_lines(char *text, char c) {
  char *w = text;
  const char *r = text;
  while (*r) {
    if (*r == '\r' || *r == '\n') {
      while (*r == '\r' || *r == '\n') ++r;
      *w++ = c;
    } else {
      *w++ = *r++;
    }
  }
  *w = 0;
}

void rs_string_trim_trailing(char *text) {
  size_t n = strlen(text);
  while (n > 0 && rs_char_is_blank(text[n - 1])) --n;
  text[n] = 0;
}

void rs_string_trim_leading(char *text) {
  size_t k = 0;
  while (rs_char_is_blank(text[k])) ++k;
  // Source and target overlap, hence memmove; the extra byte carries the terminator. For "  ab", k
  // is 2 and three bytes move.
  if (k) memmove(text, text + k, strlen(text + k) + 1);
}

// ---- formatting ------------------------------------------------------------

char *rs_string_from_ulong(unsigned long value, char *buffer) {
  // The cast makes the argument match PRIu64 whatever the width of unsigned long. The largest
  // value has 20 digits, well inside the buffer size.
  snprintf(buffer, RS_STRING_NUMBER_SIZE, "%" PRIu64, (uint64_t)value);
  return buffer;
}

char *rs_string_from_long(long value, char *buffer) {
  snprintf(buffer, RS_STRING_NUMBER_SIZE, "%" PRId64, (int64_t)value);
  return buffer;
}

// unsigned long is 32 bits on Windows: the value goes through the 64-bit
// type on every platform.
char *rs_string_from_u64(uint64_t value, char *buffer) {
  snprintf(buffer, RS_STRING_NUMBER_SIZE, "%llu", (unsigned long long)value);
  return buffer;
}

// ---- parsing ---------------------------------------------------------------

namespace {

// Decimal digits of text[0..n) into a value of at most limit.
const char *parse_decimal(const char *text, size_t n, uint64_t limit, uint64_t *result) {
  if (n == 0) return RS_ERR_DECIMAL_EMPTY;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!rs_char_is_digit(text[i])) return RS_ERR_DECIMAL_BAD;
    uint64_t d = (uint64_t)(text[i] - '0');
    // Tests before multiplying, so v * 10 + d can neither exceed limit nor wrap. With limit 65535
    // and v = 6553, a digit 5 passes since 65530 / 10 = 6553, while 6 fails since 65529 / 10 =
    // 6552.
    if (v > (limit - d) / 10) return RS_ERR_DECIMAL_LARGE;
    v = v * 10 + d;
  }
  *result = v;
  return nullptr;
}

bool is_hex_prefixed(const char *text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

const char *rs_string_to_u16(const char *text, uint16_t *result) {
  uint64_t v;
  const char *err = parse_decimal(text, strlen(text), 65535, &v);
  if (!err) *result = (uint16_t)v;
  return err;
}

const char *rs_string_to_u32(const char *text, uint32_t *result) {
  uint64_t v;
  const char *err = parse_decimal(text, strlen(text), 4294967295u, &v);
  if (!err) *result = (uint32_t)v;
  return err;
}

// Parses exactly count characters from offset, which must lie within the text. A slice that runs
// over the terminator stops there with the bad-constant error, since NUL is not a digit.
const char *rs_string_slice_to_u32(const char *text, size_t offset, size_t count, uint32_t *result) {
  uint64_t v;
  const char *err = parse_decimal(text + offset, count, 4294967295u, &v);
  if (!err) *result = (uint32_t)v;
  return err;
}

const char *rs_string_to_u64(const char *text, uint64_t *result) {
  return parse_decimal(text, strlen(text), UINT64_MAX, result);
}

// Takes bare digits without a "0x" prefix; rs_string_number_to_u64 strips that first.
const char *rs_string_hex_to_u64(const char *text, uint64_t *result) {
  if (!*text) return RS_ERR_HEX_EMPTY;
  uint64_t v = 0;
  for (; *text; ++text) {
    if (!rs_char_is_hex(*text, RS_HEX_MIXED)) return RS_ERR_HEX_BAD;
    // A set bit in the top four would be lost by the shift. Leading zeros cost nothing, so a text
    // may have more than 16 digits as long as the value fits.
    if (v >> 60) return RS_ERR_HEX_LARGE;
    v = v << 4 | rs_char_hex_value(*text);
  }
  *result = v;
  return nullptr;
}

const char *rs_string_number_to_u64(const char *text, uint64_t *result) {
  if (!*text) return RS_ERR_NUMBER_EMPTY;
  if (is_hex_prefixed(text)) return rs_string_hex_to_u64(text + 2, result);
  return rs_string_to_u64(text, result);
}

const char *rs_string_to_i64(const char *text, int64_t *result) {
  if (!*text) return RS_ERR_DECIMAL_EMPTY;
  char *end = nullptr;
  // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be mistaken for one from this call.
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // Requires the whole text to be used up. strtoll itself skips leading white space and takes a
  // sign, so " +5" is accepted but "5 " is not.
  if (end == text || *end) return RS_ERR_DECIMAL_BAD;
  if (errno == ERANGE) return RS_ERR_DECIMAL_LARGE;
  *result = (int64_t)v;
  return nullptr;
}

const char *rs_string_number_to_i64(const char *text, int64_t *result) {
  if (!*text) return RS_ERR_NUMBER_EMPTY;
  // Hexadecimal digits give the bit pattern, so sixteen F digits become -1. Unlike the decimal
  // path, this one writes 0 to the result on failure. A sign before the prefix is not recognised
  // and ends in the decimal error.
  if (is_hex_prefixed(text)) {
    uint64_t v = 0;
    const char *err = rs_string_hex_to_u64(text + 2, &v);
    *result = err ? 0 : (int64_t)v;
    return err;
  }
  return rs_string_to_i64(text, result);
}

// Accepts an optional '-', digits and one '.'; there is no '+', exponent or white space. For
// "12.5" the value reaches 12, then weight drops to 0.1 and 5 * 0.1 is added.
const char *rs_string_to_double(const char *text, double *result) {
  if (!*text) return RS_ERR_FLOAT_EMPTY;
  const long double max = 18446744073709551615.0L;
  const long double max_before_shift = 1844674407370955161.5L;
  bool negative = false, fraction = false;
  long double value = 0, weight = 1;
  const char *p = text;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  for (; *p; ++p) {
    if (*p == '.') {
      if (fraction) return RS_ERR_FLOAT_DECIMALS;
      fraction = true;
      continue;
    }
    if (!rs_char_is_digit(*p)) return RS_ERR_FLOAT_CHARACTER;
    int d = *p - '0';
    if (fraction) {
      weight /= 10;
      value += d * weight;
    } else {
      // Bounds the value before the multiplication by ten; the test after the branches then
      // catches a last digit that pushes it over max.
      if (value > max_before_shift) return RS_ERR_FLOAT_LARGE;
      value = value * 10 + d;
    }
    if (value > max) return RS_ERR_FLOAT_LARGE;
  }
  double v = (double)value;
  *result = negative ? -v : v;
  return nullptr;
}

namespace {

// The first run of characters accepted by in_run, copied into a rope.
template <class F> bool first_run(const char *text, rope_t *run, F in_run) {
  const char *p = text;
  while (*p && !in_run(p)) ++p;
  if (!*p) return false;
  while (*p && in_run(p)) rope_append_char(run, *p++);
  return true;
}

bool digit_at(const char *p) { return rs_char_is_digit(*p); }

}  // namespace

bool rs_string_extract_u32(const char *text, uint32_t *result) {
  rope_t run;
  rope_init_sized(&run, 0);
  // Only the first run is tried: if it is too large, the answer is false even when a later run
  // would fit.
  bool ok = first_run(text, &run, digit_at) && !rs_string_to_u32(rope_str(&run), result);
  rope_finalise(&run);
  return ok;
}

bool rs_string_extract_u64(const char *text, uint64_t *result) {
  rope_t run;
  rope_init_sized(&run, 0);
  bool ok = first_run(text, &run, digit_at) && !rs_string_to_u64(rope_str(&run), result);
  rope_finalise(&run);
  return ok;
}

bool rs_string_extract_i64(const char *text, int64_t *result) {
  rope_t run;
  rope_init_sized(&run, 0);
  auto signed_digit = [](const char *p) {
    // A '-' counts only directly before a digit, so "a - 7" yields 7 and "a-7" yields -7. Reading
    // p[1] is within bounds, as p is not at the terminator.
    return rs_char_is_digit(*p) || (*p == '-' && rs_char_is_digit(p[1]));
  };
  bool ok = first_run(text, &run, signed_digit) && !rs_string_to_i64(rope_str(&run), result);
  rope_finalise(&run);
  return ok;
}

// ---- splitting -------------------------------------------------------------

array_t *rs_string_split(const char *text, char separator) {
  array_t *pieces = array_new(sizeof(char *));
  const char *p = text;
  while (*p) {
    const char *q = p;
    while (*q && *q != separator) ++q;
    if (q > p) {
      size_t n = (size_t)(q - p);
      char *piece = static_cast<char *>(mem_alloc(n + 1));
      memcpy(piece, p, n);
      piece[n] = 0;
      array_append(pieces, &piece);
    }
    // Steps over the separator but stays on the terminator, so the outer loop ends there instead
    // of reading beyond the text.
    p = *q ? q + 1 : q;
  }
  return pieces;
}

void rs_string_split_free(array_t *pieces) {
  for (uint64_t i = 0; i < array_count(pieces); ++i) {
    mem_free(*static_cast<char **>(array_get(pieces, i)));
  }
  array_free(pieces);
}

// Stops at the first bad piece. The caller owns whichever it gets, the values or the error; an
// empty text gives an empty array.
error_stack_t *rs_string_split_u32(const char *text, char separator, array_t **result) {
  if (!result) {
    RS_FAIL("pp_array is NULL.");
    return nullptr;
  }
  *result = nullptr;
  array_t *pieces = rs_string_split(text, separator);
  array_t *values = array_new(sizeof(uint32_t));
  error_stack_t *error = nullptr;
  for (uint64_t i = 0; i < array_count(pieces) && !error; ++i) {
    const char *piece = *static_cast<char **>(array_get(pieces, i));
    uint32_t v = 0;
    const char *err = rs_string_to_u32(piece, &v);
    if (err) {
      error = es_new(ES_CODE_EINVAL, "%s", err);
      // The piece is quoted here, so the pieces may be freed only after the loop.
      es_add(error, "Error parsing \"%s\".", piece);
    } else {
      array_append(values, &v);
    }
  }
  rs_string_split_free(pieces);
  if (error) {
    array_free(values);
    return error;
  }
  *result = values;
  return nullptr;
}
