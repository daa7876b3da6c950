// rs_string: character classes and routines on NUL-terminated texts that
// behave the same in every locale: only ASCII letters fold, and only space and
// tab are blanks (rs_string_span_until and rs_string_leading_space use the C
// white-space class instead).
//
// Number parsers return NULL on success or one of the constant texts below
// (never freed); they write the result only on success unless said.
// Comparisons take an explicit case mode; any other value is an assertion.
// All routines are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

struct array_t;
struct error_stack_t;
struct rope_t;

// Case mode of every comparison that offers one.
enum : uint32_t {
  rs_case_sensitive = 0x727E2EDCu,
  rs_case_insensitive = 0x7A79488Au,
};

// Digit case option of rs_char_is_hex and the hexadecimal readers.
enum { RS_HEX_UPPER = 23, RS_HEX_LOWER = 45, RS_HEX_MIXED = 109 };

// Buffer size of the rs_string_from_* formatters.
enum { RS_STRING_NUMBER_SIZE = 30 };

extern const char RS_ERR_DECIMAL_EMPTY[];    // "Empty decimal constant."
extern const char RS_ERR_DECIMAL_BAD[];      // "Bad decimal constant."
extern const char RS_ERR_DECIMAL_LARGE[];    // "Decimal constant is too large."
extern const char RS_ERR_HEX_EMPTY[];        // "Empty hexadecimal constant."
extern const char RS_ERR_HEX_BAD[];          // "Bad hexadecimal constant."
extern const char RS_ERR_HEX_LARGE[];        // "Hexadecimal constant is too large."
extern const char RS_ERR_NUMBER_EMPTY[];     // "Empty numeric constant."
extern const char RS_ERR_FLOAT_EMPTY[];      // "Empty float constant."
extern const char RS_ERR_FLOAT_DECIMALS[];   // "Multiple decimals in float constant."
extern const char RS_ERR_FLOAT_CHARACTER[];  // "Float constant contained invalid character."
extern const char RS_ERR_FLOAT_LARGE[];      // "Float constant too large."

// Character classes and conversions (ASCII only).
bool rs_char_is_digit(char c);
bool rs_char_is_alpha(char c);
bool rs_char_is_upper(char c);
bool rs_char_is_lower(char c);
bool rs_char_is_printable(char c);  // 32..126
bool rs_char_is_blank(char c);      // space or tab
char rs_char_digit(unsigned value);
uint8_t rs_char_digit_value(char digit);
char rs_char_hex_digit(unsigned value, bool upper);
unsigned rs_char_hex_value(char digit);  // 100 after a returning assertion
bool rs_char_is_hex(char c, int case_option);
bool rs_char_is_base64(char c);
unsigned rs_char_base64_value(char c);
char rs_char_base64_digit(unsigned value);
char rs_char_to_upper(char c);
char rs_char_to_lower(char c);

// Text tests and searches.
size_t rs_string_length(const char *text);
bool rs_string_contains_char(const char *text, char c);
size_t rs_string_count_char(const char *text, char c);
char *rs_string_find_char(const char *text, char c);
char *rs_string_find_str(const char *text, const char *needle);
bool rs_string_chars_in_set(const char *text, const char *set);
bool rs_string_is_printable(const char *text);
bool rs_string_starts_with_vowel(const char *text);
size_t rs_string_span_until(const char *text, char delimiter);
size_t rs_string_leading_space(const char *text);
bool rs_string_starts_with(const char *prefix, const char *text, uint32_t case_mode);
bool rs_string_ends_with(const char *suffix, const char *text, uint32_t case_mode);
bool rs_string_equal(const char *a, const char *b, uint32_t case_mode);
int rs_string_compare(const char *a, const char *b, uint32_t case_mode);
bool rs_string_list_contains(const rope_t *list, const char *item, uint32_t case_mode);

// In-place edits.
void rs_string_to_upper(char *text);
void rs_string_to_lower(char *text);
void rs_string_replace_char(char *text, char from, char to);
void rs_string_replace_first_char(char *text, char from, char to);
void rs_string_remove_char(char *text, char c);
void rs_string_join_lines(char *text, char c);
void rs_string_trim_trailing(char *text);
void rs_string_trim_leading(char *text);

// Formatting into a caller's buffer of RS_STRING_NUMBER_SIZE bytes.
char *rs_string_from_ulong(unsigned long value, char *buffer);
char *rs_string_from_long(long value, char *buffer);
char *rs_string_from_u64(uint64_t value, char *buffer);

// Parsing: NULL or an error text.
const char *rs_string_to_u16(const char *text, uint16_t *result);
const char *rs_string_to_u32(const char *text, uint32_t *result);
const char *rs_string_slice_to_u32(const char *text, size_t offset, size_t count, uint32_t *result);
const char *rs_string_to_u64(const char *text, uint64_t *result);
const char *rs_string_hex_to_u64(const char *text, uint64_t *result);
const char *rs_string_number_to_u64(const char *text, uint64_t *result);
const char *rs_string_to_i64(const char *text, int64_t *result);
const char *rs_string_number_to_i64(const char *text, int64_t *result);
const char *rs_string_to_double(const char *text, double *result);
bool rs_string_extract_u32(const char *text, uint32_t *result);
bool rs_string_extract_u64(const char *text, uint64_t *result);
bool rs_string_extract_i64(const char *text, int64_t *result);

// Splitting. rs_string_split: an array of char* pieces (each from the memory
// API; the caller frees the pieces and the array). Empty pieces are dropped.
array_t *rs_string_split(const char *text, char separator);
// Frees every piece of an rs_string_split array and the array.
void rs_string_split_free(array_t *pieces);
// An array of u32, or an error stack (code 50003) and *result left NULL.
error_stack_t *rs_string_split_u32(const char *text, char separator, array_t **result);
