// parse: the line parser, small readers that each expect one item at an input
// stream's current position (a character, a text, a decimal or hexadecimal
// number, one of several alternatives, a field value) and fail with an error
// stack (code -1) naming the line.
//
// The line flag: clear, messages end with " on line <n>"; set, the caller
// reports the line itself and the suffix is left out. Syntax errors leave the
// stream after the last character consumed; nothing is rolled back. The
// parser keeps no state of its own; misuse is an assertion.
#pragma once

#include <cstddef>
#include <cstdint>

struct error_stack_t;
struct i_stream_t;
struct rope_t;

enum { PA_SUFFIX_SIZE = 32, PA_ALT_MIN = 2, PA_ALT_MAX = 10 };

void pa_line_suffix(i_stream_t *stream, bool line_flag, char *buffer);
void pa_skip_white(i_stream_t *stream);  // spaces and newlines
// Reads until the text has been read completely (true) or the input ends.
bool pa_skip_to(i_stream_t *stream, const char *text);
error_stack_t *pa_char(i_stream_t *stream, char c, bool line_flag);
error_stack_t *pa_newline(i_stream_t *stream);
error_stack_t *pa_expect(i_stream_t *stream, const char *text, bool line_flag);
// digits 0: any number of digits.
error_stack_t *pa_decimal(i_stream_t *stream, uint64_t digits, bool line_flag, uint32_t *value);
error_stack_t *pa_hex(i_stream_t *stream, uint64_t digits, int case_option, bool line_flag,
                      uint32_t *value);
// *index receives the 1-based number of the alternative read.
error_stack_t *pa_alt(i_stream_t *stream, size_t count, const char *const *alternatives,
                      bool line_flag, uint32_t *index);
error_stack_t *pa_alt2(i_stream_t *stream, const char *a, const char *b, bool line_flag,
                       uint32_t *index);
error_stack_t *pa_alt3(i_stream_t *stream, const char *a, const char *b, const char *c,
                       bool line_flag, uint32_t *index);

// Field readers: *field holds the field's first value (a new rope), or NULL
// before the field appeared in the record.
error_stack_t *pa_field_once(i_stream_t *stream, bool line_flag, rope_t **field, const rope_t *value);
error_stack_t *pa_u32(i_stream_t *stream, bool line_flag, rope_t **field, uint32_t *result,
                      const rope_t *value);
error_stack_t *pa_u32_unlimited(i_stream_t *stream, bool line_flag, rope_t **field,
                                uint32_t *result, const rope_t *value);
error_stack_t *pa_yes_no(i_stream_t *stream, bool line_flag, rope_t **field, uint8_t *result,
                         const rope_t *value);
error_stack_t *pa_ip_spec(i_stream_t *stream, bool line_flag, rope_t **field, const rope_t *value);
// The value as an address pattern list ("*", IPv4 and IPv6 patterns with
// optional "/" widths); its networking error when malformed.
error_stack_t *pa_ip_address_list(i_stream_t *stream, bool line_flag, rope_t **field,
                                  const rope_t *value);
