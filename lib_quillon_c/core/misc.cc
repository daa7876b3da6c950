// misc: sizes, times and numbers (see misc.h).
#include "lib_quillon_c/core/misc.h"

#include <cinttypes>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_quillon_c/low/low_log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

// ---- small arithmetic ------------------------------------------------------

int misc_sign(int64_t x) { return x < 0 ? -1 : x > 0 ? 1 : 0; }

// Only a flag of exactly 1 picks x; 0 and every other value, 2 or -1 included, pick y.
uint64_t misc_select(int flag, uint64_t x, uint64_t y) { return flag == 1 ? x : y; }

// Adding the remainder test to the quotient avoids forming a + b - 1, which could wrap for a large
// a. For 7 and 3 this is 2 + 1 = 3; for 6 and 3 it is 2 + 0.
uint64_t misc_div_round_up(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
uint64_t misc_div_round_up2(uint64_t a, uint64_t b) { return misc_div_round_up(a, b); }

uint64_t misc_round_up(uint64_t a, uint64_t b) {
  // A multiple of b stays as it is; 13 with b = 8 becomes 13 + (8 - 5) = 16.
  uint64_t r = a % b ? a + (b - a % b) : a;
  // Catches wraparound: when the next multiple lies above the 64-bit range, the sum comes out
  // smaller than a.
  RS_ASSERT(r >= a, "Number smaller than expected.");
  RS_ASSERT(r % b == 0, "Number has not been rounded.");
  return r;
}
uint64_t misc_round_up2(uint64_t a, uint64_t b) { return misc_round_up(a, b); }

uint64_t misc_round_down(uint64_t a, uint64_t b) {
  uint64_t r = a - a % b;
  RS_ASSERT(r <= a, "Number larger than expected.");
  RS_ASSERT(r % b == 0, "Number has not been rounded.");
  return r;
}
uint64_t misc_round_down2(uint64_t a, uint64_t b) { return misc_round_down(a, b); }

uint64_t calcpad(uint64_t a, uint64_t b) {
  // The zero test must come before the modulo below, which would otherwise divide by zero.
  if (b == 0) {
    RS_FAIL("misc.calcpad: Arg.");
    return 0;
  }
  // Gives 0 for an exact multiple without a separate case. With b = 8, a = 13 yields 8 - (20 % 8)
  // - 1 = 3, and a = 16 yields 8 - (23 % 8) - 1 = 0.
  uint64_t p = b - ((a + b - 1) % b) - 1;
  RS_ASSERT(p < b, "misc.calcpad: Pad.");
  RS_ASSERT((a + p) % b == 0, "misc.calcpad: Result.");
  return p;
}
uint64_t calcpad2(uint64_t a, uint64_t b) { return calcpad(a, b); }

bool misc_in_cyclic_range(uint64_t x, uint64_t lo, uint64_t hi) {
  // Both ends are inclusive. When lo is above hi the range runs over the top of the number space
  // and continues from 0: with lo = 250 and hi = 5, 252 and 3 are inside and 100 is outside.
  return lo <= hi ? lo <= x && x <= hi : x >= lo || x <= hi;
}
bool misc_in_cyclic_range2(uint64_t x, uint64_t lo, uint64_t hi) { return misc_in_cyclic_range(x, lo, hi); }

// Walks a, 2a, 4a and so on while the value is at most b, looking for c. With a = 3 and b = 20 it
// visits 3, 6 and 12, so c = 12 is found and c = 24 is not. A zero a yields false at once, even
// for c = 0.
bool misc_is_doubling_of(uint64_t a, uint64_t b, uint64_t c) {
  for (uint64_t v = a; v && v <= b; v <<= 1) {
    if (v == c) return true;
    // Another shift would lose the top bit and could leave a small value that matches c by mistake
    // or keeps the loop going.
    if (v > UINT64_MAX / 2) break;
  }
  return false;
}

// Extended Euclid on 65536 and x. Each round keeps r0 equal to x * t0 modulo 65536, and r1
// likewise with t1. For an odd x the last nonzero remainder is 1, so t0 is then the inverse. An
// even x has no inverse modulo 65536.
uint16_t misc_inverse16(uint16_t x) {
  if (x == 0) {
    RS_FAIL("Divide by zero.");
    return 0;
  }
  // Divisors of 65536, which are the powers of two, get 1 by convention. Leaving here also
  // guarantees that r1 starts above zero.
  if (65536 % x == 0) return 1;
  // The first reduction step is done by hand because 65536 does not fit the argument type. For x =
  // 3: r1 = 1 and t1 = -21845; one round ends the loop with t0 = -21845, returned as 43691, and 3
  // * 43691 = 2 * 65536 + 1.
  int64_t r0 = x, r1 = 65536 % x, t0 = 1, t1 = -(65536 / x);
  while (r1 != 0) {
    int64_t k = r0 / r1, r = r0 % r1, t = t0 - k * t1;
    r0 = r1;
    r1 = r;
    t0 = t1;
    t1 = t & 0xFFFF;  // the arithmetic is modulo 65536 throughout
  }
  return (uint16_t)(t0 & 0xFFFF);
}

uint16_t misc_inverse_mod_65536(uint64_t p) {
  // Tested on the full value before narrowing: 65536 itself divides 65536 and gives 1, whereas its
  // low 16 bits are 0 and would end in the divide-by-zero failure.
  if (p != 0 && 65536 % p == 0) return 1;
  return misc_inverse16(static_cast<uint16_t>(p & 0xFFFF));
}

// Trial division by 3 and then by odd numbers up to the square root. 0 and 1 count as prime here,
// which callers choosing table sizes must bear in mind.
bool misc_is_prime(uint64_t n) {
  if (n <= 3) return true;
  if (n % 2 == 0) return false;
  uint64_t s = (uint64_t)floor(sqrt((double)n));
  // Only 5 and 7 get this far with a root of 2 or less. Returning here keeps the loop below to
  // numbers from 9 up.
  if (s <= 2) return true;
  if (n % 3 == 0) return false;
  for (uint64_t d = 5; d <= s; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

// Searches outward in both directions at equal distance and tries the upper side first, so a tie
// goes to the larger prime: 9 gives 11 rather than 7, while 8 gives 7. Values up to 3 are returned
// unchanged.
uint64_t misc_find_nearest_prime(uint64_t n) {
  if (misc_is_prime(n)) return n;
  for (uint64_t i = 1; i < n; ++i) {
    if (misc_is_prime(n + i)) return n + i;
    if (misc_is_prime(n - i)) return n - i;
  }
  RS_FAIL("misc_find_nearest_prime: Can't find nearest prime.");
  return n;
}

// A quotient of two rounded logarithms, so an exact power of two need not give an exact integer;
// take care before truncating the result.
double misc_log2(double x) { return log(x) / log(2.0); }

const char *misc_control_char_name(unsigned code) {
  static const char *const names[32] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",
      "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  // Codes that are not control characters give an empty text, so the result is never null.
  if (code < 32) return names[code];
  return code == 127 ? "DEL" : "";
}

// ---- formatting ------------------------------------------------------------

namespace {

struct unit_t {
  uint64_t size;
  char letter;
};
// Must stay ordered from largest to smallest, because both lookups below take the first match.
// With K first, 1048576 would print as 1024K instead of 1M.
const unit_t kUnits[] = {{MISC_P, 'P'}, {MISC_T, 'T'}, {MISC_G, 'G'}, {MISC_M, 'M'}, {MISC_K, 'K'}};

// The largest unit dividing v exactly, or null.
const unit_t *exact_unit(uint64_t v) {
  // Zero is divisible by every unit and would otherwise print as 0P.
  if (v == 0) return nullptr;
  for (const unit_t &u : kUnits) {
    if (v % u.size == 0) return &u;
  }
  return nullptr;
}

// The largest unit of which v holds at least 10, or null.
const unit_t *approx_unit(uint64_t v) {
  for (const unit_t &u : kUnits) {
    // The floor of 10 keeps at least two digits after the truncating division: 5 MiB shows as
    // 5120K, and 10239 finds no unit at all.
    if (v / u.size >= 10) return &u;
  }
  return nullptr;
}

}  // namespace

// Loses nothing: a unit is used only if it divides the value, so 2048 gives 2K but 1536 stays
// 1536.
char *misc_format_size_exact(uint64_t value, char *buffer) {
  const unit_t *u = exact_unit(value);
  if (u) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64 "%c", (uint64_t)(value / u->size), u->letter);
  else snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64, (uint64_t)value);
  return buffer;
}

char *misc_format_ssize_exact(int64_t value, char *buffer) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined; its magnitude 2^63 is a multiple of P
  // and prints as -8192P.
  uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
  const unit_t *u = exact_unit(magnitude);
  // The unit size is cast to signed first; otherwise a negative value would be converted to
  // unsigned before the division.
  if (u) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64 "%c", (int64_t)(value / (int64_t)u->size), u->letter);
  else snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64, (int64_t)value);
  return buffer;
}

// The quotient is cut, not rounded: 20479 prints as 19K.
char *misc_format_size_approx(uint64_t value, char *buffer) {
  const unit_t *u = approx_unit(value);
  if (u) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64 "%c", (uint64_t)(value / u->size), u->letter);
  else snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64 " bytes", (uint64_t)value);
  return buffer;
}

char *misc_format_ssize_approx(int64_t value, char *buffer) {
  // Negative values get no unit, however large, and print as a full count of bytes.
  const unit_t *u = value < 0 ? nullptr : approx_unit((uint64_t)value);
  if (u) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64 "%c", (int64_t)(value / (int64_t)u->size), u->letter);
  else snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64 " bytes", (int64_t)value);
  return buffer;
}

char *misc_format_secs(int64_t value, char *buffer) {
  // Zero needs its own case, since it is divisible by a day and would print as 0d.
  if (value == 0) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64 "s", (int64_t)value);
  else if (value % 86400 == 0) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64 "d", (int64_t)(value / 86400));
  else if (value % 3600 == 0) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64 "h", (int64_t)(value / 3600));
  else if (value % 60 != 0) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64 "s", (int64_t)value);
  else snprintf(buffer, MISC_FORMAT_SIZE, "%" PRId64 "m", (int64_t)(value / 60));
  return buffer;
}

// The unsigned twin of misc_format_secs: the value counts seconds, not microseconds, so 86400
// gives 1d.
char *misc_format_usecs(uint64_t value, char *buffer) {
  uint64_t v = value;
  if (v == 0) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64 "s", v);
  else if (v % 86400 == 0) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64 "d", v / 86400);
  else if (v % 3600 == 0) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64 "h", v / 3600);
  else if (v % 60 != 0) snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64 "s", v);
  else snprintf(buffer, MISC_FORMAT_SIZE, "%" PRIu64 "m", v / 60);
  return buffer;
}

rope_t *misc_size_rope(uint64_t value) {
  char buffer[MISC_FORMAT_SIZE];
  // Below 10 K the bare number is used, without the word "bytes" that the approximate formatter
  // would add; from 10240 on that formatter always finds a unit.
  if (value < 10240) return rope_create_printf("%" PRIu64, (uint64_t)value);
  return rope_create_str(misc_format_size_approx(value, buffer));
}

// ---- parsing ---------------------------------------------------------------

namespace {

const char kSizeSmall[] = "Size is too small after applying suffix.";
const char kSizeLarge[] = "Size is too large after applying suffix.";
const char kTimeSmall[] = "Time is too small after applying suffix.";
const char kTimeLarge[] = "Time is too large after applying suffix.";

// Multiplier of the size suffix of text (default when none) and its length.
uint64_t size_suffix(const char *text, uint64_t default_multiplier, size_t *cut) {
  // The two-letter suffixes must come before "B", which would otherwise match the end of "KB" and
  // leave the K in the number. An explicit "B" has multiplier 1 and so overrides the caller's
  // default.
  static const struct {
    const char *suffix;
    uint64_t multiplier;
  } kSuffixes[] = {{"KB", MISC_K}, {"MB", MISC_M}, {"GB", MISC_G}, {"TB", MISC_T}, {"PB", MISC_P},
                   {"K", MISC_K},  {"M", MISC_M},  {"G", MISC_G},  {"T", MISC_T},  {"P", MISC_P},
                   {"B", 1}};
  *cut = 0;
  // One character cannot hold both a number and a suffix, so a lone "K" goes whole to the number
  // parser.
  if (strlen(text) <= 1) return default_multiplier;
  for (const auto &s : kSuffixes) {
    if (rs_string_ends_with(s.suffix, text, rs_case_insensitive)) {
      *cut = strlen(s.suffix);
      return s.multiplier;
    }
  }
  return default_multiplier;
}

// Signed value times multiplier with the range texts of its kind.
const char *apply_signed(const char *number, uint64_t multiplier, const char *small,
                         const char *large, int64_t *result) {
  *result = 0;
  int64_t v = 0;
  const char *err = rs_string_to_i64(number, &v);
  if (err) return err;
  int64_t m = (int64_t)multiplier;
  // Comparing with the divided limits avoids an overflowing product. With m = 1024,
  // -9007199254740992 is accepted because it gives exactly INT64_MIN, while +9007199254740992 is
  // one too many.
  if (v < INT64_MIN / m) return small;
  if (v > INT64_MAX / m) return large;
  *result = v * m;
  return nullptr;
}

const char *apply_unsigned(const char *number, uint64_t multiplier, const char *large,
                           uint64_t *result) {
  *result = 0;
  uint64_t v = 0;
  const char *err = rs_string_to_u64(number, &v);
  if (err) return err;
  // The multiplier must not be 0 here; misc_parse_size turns that case away before calling.
  if (v > UINT64_MAX / multiplier) return large;
  *result = v * multiplier;
  return nullptr;
}

// Parses the text without its last cut characters with parse(number).
template <class Parse> const char *without_suffix(const char *text, size_t cut, Parse parse) {
  // Works on a private copy, so the caller's text is not changed. The copy is released after
  // parsing on success and failure alike, so an error text must not point into it. cut comes from
  // a matched suffix and cannot exceed the length.
  rope_t copy;
  rope_init_str(&copy, text);
  rope_truncate(&copy, rope_length(&copy) - cut);
  const char *err = parse(rope_str(&copy));
  rope_finalise(&copy);
  return err;
}

}  // namespace

uint64_t misc_time_suffix(const char *text, size_t *cut) {
  // No suffix here is the ending of another, so unlike the size table the order is free. Text
  // without a suffix counts as seconds.
  static const struct {
    const char *suffix;
    uint64_t multiplier;
  } kSuffixes[] = {{"s", 1},     {"sec", 1},   {"m", 60},    {"min", 60},
                   {"h", 3600},  {"hr", 3600}, {"d", 86400}, {"day", 86400}};
  *cut = 0;
  if (strlen(text) <= 1) return 1;
  for (const auto &s : kSuffixes) {
    if (rs_string_ends_with(s.suffix, text, rs_case_insensitive)) {
      *cut = strlen(s.suffix);
      return s.multiplier;
    }
  }
  return 1;
}

const char *misc_parse_ssize(const char *text, int64_t *result) {
  size_t cut;
  uint64_t m = size_suffix(text, 1, &cut);
  // For "-3K" the suffix gives m = 1024 and cut = 1; "-3" is then parsed and scaled to -3072.
  return without_suffix(text, cut, [&](const char *n) { return apply_signed(n, m, kSizeSmall, kSizeLarge, result); });
}

// The default multiplier applies only to text without a suffix: with a default of MISC_M, "5"
// means 5242880 but "5B" means 5.
const char *misc_parse_size(const char *text, uint64_t default_multiplier, uint64_t *result) {
  size_t cut;
  uint64_t m = size_suffix(text, default_multiplier, &cut);
  if (m == 0) {  // a zero default multiplier fits no size
    *result = 0;
    return kSizeLarge;
  }
  return without_suffix(text, cut, [&](const char *n) { return apply_unsigned(n, m, kSizeLarge, result); });
}

const char *misc_parse_stime(const char *text, int64_t *result) {
  size_t cut;
  uint64_t m = misc_time_suffix(text, &cut);
  return without_suffix(text, cut, [&](const char *n) { return apply_signed(n, m, kTimeSmall, kTimeLarge, result); });
}

const char *misc_parse_utime(const char *text, uint64_t *result) {
  size_t cut;
  uint64_t m = misc_time_suffix(text, &cut);
  return without_suffix(text, cut, [&](const char *n) { return apply_unsigned(n, m, kTimeLarge, result); });
}

// ---- hexadecimal -----------------------------------------------------------

const char *misc_hex_to_bytes(const char *text, size_t length, void *output, size_t output_size) {
  // Capacity is checked before parity, so an odd length with too little room reports the buffer.
  if (output_size < length / 2) return "Output buffer too small.";
  if (length % 2) return "Expecting an even number of hexadecimal digits.";
  // All digits are checked before the first byte is written, so a rejected text leaves the output
  // untouched.
  for (size_t i = 0; i < length; ++i) {
    if (!rs_char_is_hex(text[i], RS_HEX_MIXED)) return "Value must consist only of hexadecimal digits.";
  }
  unsigned char *out = static_cast<unsigned char *>(output);
  for (size_t i = 0; i < length / 2; ++i) {
    out[i] = (unsigned char)(rs_char_hex_value(text[2 * i]) << 4 | rs_char_hex_value(text[2 * i + 1]));
  }
  return nullptr;
}

const char *misc_hextobin(const char *text, size_t length, rope_t *rope) {
  if (!rope_is_empty(rope)) {
    RS_FAIL("misc_hextobin: Argument rope is not empty.");
    return nullptr;
  }
  // An odd length rounds down here and still passes the capacity check, so the caller receives the
  // parity message.
  rope_set_length(rope, length / 2);
  return misc_hex_to_bytes(text, length, rope_data(rope), length / 2);
}

// Writes exactly 2 * n characters and no terminating zero; a caller who wants a string must add
// it, as misc_hex_dump does.
const char *misc_bytes_to_hex(const void *bytes, size_t n, char *output, size_t output_size) {
  if (output_size < 2 * n) return "Output buffer too short.";
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < n; ++i) {
    output[2 * i] = rs_char_hex_digit(in[i] >> 4, true);
    output[2 * i + 1] = rs_char_hex_digit(in[i] & 15, true);
  }
  return nullptr;
}

void misc_bintohex(const void *bytes, size_t n, rope_t *rope) {
  // Sizing the rope to exactly 2 * n first replaces its old length and means the encoder's
  // capacity check cannot fail, so its result is ignored.
  rope_set_length(rope, 2 * n);
  misc_bytes_to_hex(bytes, n, rope_str(rope), 2 * n);
}

uint64_t misc_octal_to_u64(const char *text, size_t length) {
  // 23 characters plus the terminator fill the buffer below. The largest 64-bit value takes 22
  // octal digits and equals the error value, so callers cannot tell the two apart.
  if (length < 1 || length > 23) return UINT64_MAX;
  char digits[24];
  memcpy(digits, text, length);
  digits[length] = 0;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  unsigned long long v = strtoull(digits, &end, 8);
  // The end test demands that every character was used: "17" gives 15, while "78" stops at the 8
  // and is invalid.
  if (errno || end != digits + length) return UINT64_MAX;
  return (uint64_t)v;
}

void misc_hex_dump(o_stream_t *stream, const char *prefix, uint64_t start, const void *bytes,
                   size_t n) {
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  // Room for 32 bytes as 64 digits and the terminating zero.
  char digits[65];
  // One row per 32 bytes, the last possibly shorter: 40 bytes give rows at start and start + 32,
  // the second with 16 digits. With n = 0 only the closing blank line is written.
  for (size_t at = 0; at < n; at += 32) {
    size_t piece = n - at < 32 ? n - at : 32;
    misc_bytes_to_hex(in + at, piece, digits, sizeof digits);
    digits[2 * piece] = 0;
    os_printf(stream, "%s  %08" PRIx64 "  %s\n", prefix, (uint64_t)(start + at), digits);
  }
  os_printf(stream, "\n");
}

// ---- leak report -----------------------------------------------------------

void misc_leak_report(root_bank_t *bank, bool dump, const char *text) {
  if (mem_bank_is_empty(bank)) return;
  if (dump) {
    // Starts out empty so that a dump which writes nothing is recognised below and not logged.
    char report[4096] = "";
    ot_dmp(bank, report, sizeof report);
    if (report[0]) low_log_printf(6, low_log_identifier(), "%s", report);
  }
  low_log_printf(6, low_log_identifier(),
                 "%s\nA memory leak was detected just before termination.\n"
                 "The memory bank still contains %" PRIu64 " block(s).",
                 text, (uint64_t)mem_bank_in_use(bank));
}
