// parse: line-parser readers over input streams (see parse.h).
#include "lib_quillon_c/text/parse.h"

#include <cinttypes>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Reads characters, numbers, keywords and record fields from an input stream, returning null on
// success or a new error stack on failure. The stream readers look at the current character and
// advance only once it is accepted, so a failure leaves the stream at the offending character,
// with earlier ones already consumed. The field readers instead take a value already read, store a
// copy through pa_field_once() and then check or convert it; they use the stream only for line
// numbers in messages.
struct suffix_t {
  char text[PA_SUFFIX_SIZE];
  // Captures the line at the moment of construction, so it must be built where the error is found,
  // before any more input is read.
  suffix_t(i_stream_t *stream, bool line_flag) { pa_line_suffix(stream, line_flag, text); }
};

// The default stands for upper case, as pa_hex() has already turned away unknown options.
const char *hex_case_name(int option) {
  switch (option) {
    case RS_HEX_LOWER: return "a lower case";
    case RS_HEX_MIXED: return "a mixed case";
    default: return "an upper case";
  }
}

const char *hex_case_tag(int option) {
  switch (option) {
    case RS_HEX_LOWER: return "(lower case)";
    case RS_HEX_MIXED: return "(mixed case)";
    default: return "(upper case)";
  }
}

// Passes null through, so callers can wrap a result without testing it first.
error_stack_t *with_line(error_stack_t *error, i_stream_t *stream, bool line_flag) {
  if (error && line_flag) es_add(error, "Parsing error on line %" PRIu64 ".", (uint64_t)is_get_line(stream));
  return error;
}

}  // namespace

// The buffer must hold PA_SUFFIX_SIZE bytes. A true flag yields an empty suffix, so the message
// carries no line number.
void pa_line_suffix(i_stream_t *stream, bool line_flag, char *buffer) {
  if (line_flag) buffer[0] = 0;
  else snprintf(buffer, PA_SUFFIX_SIZE, " on line %" PRIu64, (uint64_t)is_get_line(stream));
}

void pa_skip_white(i_stream_t *stream) {
  while (!is_eof(stream) && (is_char(stream) == ' ' || is_char(stream) == '\n')) is_advance(stream);
}

// On success the stream stands just after the match; on failure the input has been read to its
// end. Empty text matches at once and reads nothing.
bool pa_skip_to(i_stream_t *stream, const char *text) {
  // Knuth-Morris-Pratt, so that a mismatch never skips a possible start
  // ("ab" is found in "aab").
  size_t n = strlen(text);
  if (n == 0) return true;
  // Each fail[i] is the length of the longest proper prefix of text that also ends at i; "aab"
  // gives 0, 1, 0.
  std::vector<size_t> fail(n, 0);
  for (size_t i = 1, k = 0; i < n; ++i) {
    while (k && text[i] != text[k]) k = fail[k - 1];
    if (text[i] == text[k]) ++k;
    fail[i] = k;
  }
  // Searching "aaab" for "aab", the third 'a' drops matched from 2 to 1 and then raises it to 2
  // again, so the following 'b' completes the match.
  size_t matched = 0;
  while (!is_eof(stream)) {
    char c = (char)is_char(stream);
    is_advance(stream);
    while (matched && c != text[matched]) matched = fail[matched - 1];
    if (c == text[matched]) ++matched;
    if (matched == n) return true;
  }
  return false;
}

error_stack_t *pa_char(i_stream_t *stream, char c, bool line_flag) {
  if (!is_eof(stream) && (char)is_char(stream) == c) {
    is_advance(stream);
    return nullptr;
  }
  suffix_t s(stream, line_flag);
  return es_new(ES_CODE_GENERIC, "Expecting \"%c\"%s.", c, s.text);
}

error_stack_t *pa_newline(i_stream_t *stream) { return pa_char(stream, '\n', true); }

// Characters matched before a failure stay consumed. The message shows the missing rest: "abc"
// against the input "abx" reports "c" as expected.
error_stack_t *pa_expect(i_stream_t *stream, const char *text, bool line_flag) {
  for (const char *p = text; *p; ++p) {
    if (is_eof(stream) || (char)is_char(stream) != *p) {
      suffix_t s(stream, line_flag);
      return es_new(ES_CODE_GENERIC, "Expecting \"%s\" (to complete \"%s\")%s.", p, text, s.text);
    }
    is_advance(stream);
  }
  return nullptr;
}

// A digits value of 0 takes as many digits as follow; otherwise exactly that many are needed and
// later ones stay unread, so 2 digits from "123" give 12 and leave "3". The result is written only
// on success.
error_stack_t *pa_decimal(i_stream_t *stream, uint64_t digits, bool line_flag, uint32_t *value) {
  if (is_eof(stream) || !rs_char_is_digit((char)is_char(stream))) {
    suffix_t s(stream, line_flag);
    return es_new(ES_CODE_GENERIC, "Expecting a decimal digit%s.", s.text);
  }
  uint64_t v = 0, read = 0;
  while (!is_eof(stream) && rs_char_is_digit((char)is_char(stream)) && (digits == 0 || read < digits)) {
    v = v * 10 + (uint64_t)(is_char(stream) - '0');
    // Testing after each digit keeps the 64-bit sum far from overflow. 4294967295 passes, while
    // the last digit of 4294967296 is refused and stays unread.
    if (v > 4294967295u) {
      suffix_t s(stream, line_flag);
      return es_new(ES_CODE_GENERIC, "Decimal number is too large (>=2^32)%s.", s.text);
    }
    is_advance(stream);
    ++read;
  }
  if (digits && read < digits) {
    suffix_t s(stream, line_flag);
    return es_new(ES_CODE_GENERIC, "Not enough decimal digits (expecting %" PRIu64 " digits)%s.",
                  (uint64_t)digits, s.text);
  }
  *value = (uint32_t)v;
  return nullptr;
}

// Follows the same digit-count rules as pa_decimal(), with case_option deciding which letters
// count as digits.
error_stack_t *pa_hex(i_stream_t *stream, uint64_t digits, int case_option, bool line_flag,
                      uint32_t *value) {
  if (case_option != RS_HEX_UPPER && case_option != RS_HEX_LOWER && case_option != RS_HEX_MIXED) {
    RS_FAIL("Bad case argument.");
    return es_new(ES_CODE_GENERIC, "Bad case argument.");
  }
  // The end of input reads as 0, which is no digit of any option.
  auto at_digit = [&] { return !is_eof(stream) && rs_char_is_hex((char)is_char(stream), case_option); };
  if (!at_digit()) {
    suffix_t s(stream, line_flag);
    return es_new(ES_CODE_GENERIC, "Expecting %s hexadecimal digit%s.", hex_case_name(case_option), s.text);
  }
  uint64_t v = 0, read = 0;
  while (at_digit() && (digits == 0 || read < digits)) {
    v = v * 16 + rs_char_hex_value((char)is_char(stream));
    // The limit is on the value, not the length: leading zeros are accepted, while a ninth digit
    // after a nonzero first one is too large.
    if (v > 0xFFFFFFFFu) {
      suffix_t s(stream, line_flag);
      return es_new(ES_CODE_GENERIC, "Hexadecimal number is too large (>=2^32)%s.", s.text);
    }
    is_advance(stream);
    ++read;
  }
  if (digits && read < digits) {
    suffix_t s(stream, line_flag);
    return es_new(ES_CODE_GENERIC, "Too few hexadecimal digits. Expecting %s hexadecimal digits)%s.",
                  hex_case_tag(case_option), s.text);
  }
  *value = (uint32_t)v;
  return nullptr;
}

// Matches the alternatives in parallel, one character at a time, and stores the 1-based number of
// the winner, or 0 if none matches. An alternative that is a prefix of another ends the match
// first: with "no" and "none", the input "none" gives 1 and leaves "ne" unread.
error_stack_t *pa_alt(i_stream_t *stream, size_t count, const char *const *alternatives,
                      bool line_flag, uint32_t *index) {
  if (count < PA_ALT_MIN) {
    RS_FAIL("pa_alt: Too few alternatives.");
    return es_new(ES_CODE_GENERIC, "pa_alt: Too few alternatives.");
  }
  // The possible[] array below has room for just PA_ALT_MAX entries.
  if (count > PA_ALT_MAX) {
    RS_FAIL("pa_alt: Too many alternatives.");
    return es_new(ES_CODE_GENERIC, "pa_alt: Too many alternatives.");
  }
  *index = 0;
  bool possible[PA_ALT_MAX];
  for (size_t k = 0; k < count; ++k) possible[k] = true;
  for (size_t i = 0;; ++i) {
    // The first alternative still possible that ends here wins.
    for (size_t k = 0; k < count; ++k) {
      if (possible[k] && alternatives[k][i] == 0) {
        *index = (uint32_t)(k + 1);
        return nullptr;
      }
    }
    if (is_eof(stream)) break;
    char c = (char)is_char(stream);
    bool any = false;
    // Looks for a match before narrowing the set, so a character that fits no alternative is left
    // in the stream.
    for (size_t k = 0; k < count; ++k) any = any || (possible[k] && alternatives[k][i] == c);
    if (!any) break;
    for (size_t k = 0; k < count; ++k) possible[k] = possible[k] && alternatives[k][i] == c;
    is_advance(stream);
  }
  std::string message = "Expecting one of ";
  for (size_t k = 0; k < count; ++k) message += std::string("\"") + alternatives[k] + "\", ";
  suffix_t s(stream, line_flag);
  message += s.text;
  message += ".";
  // The text goes in as an argument because an alternative could contain a percent sign.
  return es_new(ES_CODE_GENERIC, "%s", message.c_str());
}

error_stack_t *pa_alt2(i_stream_t *stream, const char *a, const char *b, bool line_flag,
                       uint32_t *index) {
  const char *list[] = {a, b};
  return pa_alt(stream, 2, list, line_flag, index);
}

error_stack_t *pa_alt3(i_stream_t *stream, const char *a, const char *b, const char *c,
                       bool line_flag, uint32_t *index) {
  const char *list[] = {a, b, c};
  return pa_alt(stream, 3, list, line_flag, index);
}

// A null *field means the field has not been seen yet, so callers must null these pointers before
// each record. The stored rope is a duplicate, separate from value.
error_stack_t *pa_field_once(i_stream_t *stream, bool line_flag, rope_t **field, const rope_t *value) {
  if (*field) {
    suffix_t s(stream, line_flag);
    return es_new(ES_CODE_GENERIC, "Error%s, field has already appeared in this record.", s.text);
  }
  *field = rope_duplicate(value);
  return nullptr;
}

// The field is marked as seen before the number is converted, so it stays set even when the
// conversion fails.
error_stack_t *pa_u32(i_stream_t *stream, bool line_flag, rope_t **field, uint32_t *result,
                      const rope_t *value) {
  error_stack_t *error = pa_field_once(stream, line_flag, field, value);
  if (error) return error;
  // The converter returns null for success and otherwise the error text.
  const char *text = rs_string_to_u32(rope_str(value), result);
  if (!text) return nullptr;
  return with_line(es_new(ES_CODE_GENERIC, "%s", text), stream, line_flag);
}

error_stack_t *pa_u32_unlimited(i_stream_t *stream, bool line_flag, rope_t **field,
                                uint32_t *result, const rope_t *value) {
  // Accepts the word in any letter case and stores the largest 32-bit value for it. The field rope
  // keeps the original text, so the word can still be told from a number.
  if (rs_string_equal(rope_str(value), "Unlimited", rs_case_insensitive)) {
    error_stack_t *error = pa_field_once(stream, line_flag, field, value);
    if (!error) *result = 0xFFFFFFFFu;
    return error;
  }
  return pa_u32(stream, line_flag, field, result, value);
}

// Any other word leaves *result unchanged, though *field is already set by then.
error_stack_t *pa_yes_no(i_stream_t *stream, bool line_flag, rope_t **field, uint8_t *result,
                         const rope_t *value) {
  error_stack_t *error = pa_field_once(stream, line_flag, field, value);
  if (error) return error;
  if (rs_string_equal(rope_str(value), "Yes", rs_case_insensitive)) {
    *result = 1;
  } else if (rs_string_equal(rope_str(value), "No", rs_case_insensitive)) {
    *result = 0;
  } else {
    suffix_t s(stream, line_flag);
    return es_new(ES_CODE_GENERIC, "Error%s, field must have a value of either \"Yes\" or \"No\".", s.text);
  }
  return nullptr;
}

error_stack_t *pa_ip_spec(i_stream_t *stream, bool line_flag, rope_t **field, const rope_t *value) {
  error_stack_t *error = pa_field_once(stream, line_flag, field, value);
  if (error) return error;
  const char *text = rope_str(value);
  // Checks only which characters occur, not their arrangement, so "1.2.3" passes.
  if (strcmp(text, "*") == 0 || rs_string_chars_in_set(text, "0123456789abcdefABCDEF:./")) return nullptr;
  suffix_t s(stream, line_flag);
  return es_new(ES_CODE_GENERIC, "Invalid IP address specification%s.", s.text);
}

namespace {

// A pattern list is checked by matching a loopback address of the family
// against it: the answer does not matter, only that the list is well formed.
error_stack_t *check_pattern_list(const char *loopback, int family, const char *list) {
  rs_net_addr_t *address = nullptr;
  error_stack_t *error = rs_net_addr_resolve(loopback, family, false, &address);
  bool matched = false;
  // Matching needs the resolved address, so it is skipped after a resolve error, and that error is
  // the one returned.
  if (error == nullptr) error = rs_net_addr_match(address, list, &matched);
  rs_net_addr_free(address);
  return error;
}

}  // namespace

error_stack_t *pa_ip_address_list(i_stream_t *stream, bool line_flag, rope_t **field, const rope_t *value) {
  error_stack_t *error = pa_field_once(stream, line_flag, field, value);
  if (error) return error;
  const char *text = rope_str(value);
  // A dot selects the IPv4 check and a colon the IPv6 one, so a list with both is checked against
  // each family. The second check runs only if the first found no error, which keeps the first
  // error from being overwritten.
  if (strchr(text, '.') != nullptr) error = check_pattern_list("127.0.0.1", AF_INET, text);
  if (error == nullptr && strchr(text, ':') != nullptr) error = check_pattern_list("::1", AF_INET6, text);
  return with_line(error, stream, line_flag);
}
