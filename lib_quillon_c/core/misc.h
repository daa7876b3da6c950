// misc: arithmetic and text conversions shared by the whole library: sizes
// with power-of-two suffixes (K = 2^10 .. P = 2^50, also written KB .. PB),
// durations with time suffixes (s, m, h, d), rounding and padding, primes for
// table sizes, hexadecimal encoding, a hexadecimal dump and the leak report.
//
// Formatters write into a caller's buffer of MISC_FORMAT_SIZE bytes and
// return it. Parsers return NULL or a constant error text and set their
// result to 0 on failure. Dividing routines require a divisor above 0.
// Misuse is an assertion. All routines are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

struct o_stream_t;
struct root_bank_t;
struct rope_t;

enum { MISC_FORMAT_SIZE = 30 };

enum : uint64_t {
  MISC_K = 1ull << 10,
  MISC_M = 1ull << 20,
  MISC_G = 1ull << 30,
  MISC_T = 1ull << 40,
  MISC_P = 1ull << 50,
};

// Small arithmetic.
int misc_sign(int64_t x);
uint64_t misc_select(int flag, uint64_t x, uint64_t y);  // x when flag is 1
uint64_t misc_div_round_up(uint64_t a, uint64_t b);
uint64_t misc_div_round_up2(uint64_t a, uint64_t b);
uint64_t misc_round_up(uint64_t a, uint64_t b);
uint64_t misc_round_up2(uint64_t a, uint64_t b);
uint64_t misc_round_down(uint64_t a, uint64_t b);
uint64_t misc_round_down2(uint64_t a, uint64_t b);
uint64_t calcpad(uint64_t a, uint64_t b);  // p < b with a + p a multiple of b
uint64_t calcpad2(uint64_t a, uint64_t b);
bool misc_in_cyclic_range(uint64_t x, uint64_t lo, uint64_t hi);
bool misc_in_cyclic_range2(uint64_t x, uint64_t lo, uint64_t hi);
bool misc_is_doubling_of(uint64_t a, uint64_t b, uint64_t c);
uint16_t misc_inverse16(uint16_t x);
// The inverse of p modulo 65536 (1 when p divides 65536; 0 asserts).
uint16_t misc_inverse_mod_65536(uint64_t p);
bool misc_is_prime(uint64_t n);
uint64_t misc_find_nearest_prime(uint64_t n);
double misc_log2(double x);
const char *misc_control_char_name(unsigned code);

// Formatting.
char *misc_format_size_exact(uint64_t value, char *buffer);
char *misc_format_ssize_exact(int64_t value, char *buffer);
char *misc_format_size_approx(uint64_t value, char *buffer);
char *misc_format_ssize_approx(int64_t value, char *buffer);
char *misc_format_secs(int64_t value, char *buffer);
char *misc_format_usecs(uint64_t value, char *buffer);
rope_t *misc_size_rope(uint64_t value);

// Parsing.
const char *misc_parse_ssize(const char *text, int64_t *result);
const char *misc_parse_size(const char *text, uint64_t default_multiplier, uint64_t *result);
const char *misc_parse_stime(const char *text, int64_t *result);
const char *misc_parse_utime(const char *text, uint64_t *result);
// Multiplier of a time suffix at the end of text; *cut receives its length.
uint64_t misc_time_suffix(const char *text, size_t *cut);

// Hexadecimal.
const char *misc_hex_to_bytes(const char *text, size_t length, void *output, size_t output_size);
const char *misc_hextobin(const char *text, size_t length, rope_t *rope);
const char *misc_bytes_to_hex(const void *bytes, size_t n, char *output, size_t output_size);
void misc_bintohex(const void *bytes, size_t n, rope_t *rope);
uint64_t misc_octal_to_u64(const char *text, size_t length);  // all ones when invalid
void misc_hex_dump(o_stream_t *stream, const char *prefix, uint64_t start, const void *bytes,
                   size_t n);

// Reports a bank that still holds memory at termination to the low-level log.
void misc_leak_report(root_bank_t *bank, bool dump, const char *text);
