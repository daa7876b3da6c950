// Partitioner table, lookups, the length check, the partitioner object and
// the divisor solver.
#include "lib_quillon_c/sig/blocklet_parser.h"

#include <cmath>
#include <cstring>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/pf_fixed.h"
#include "lib_quillon_c/sig/pf_flex5.h"
#include "lib_quillon_c/sig/pf_md5.h"
#include "lib_quillon_c/sig/pf_playback.h"
#include "lib_quillon_c/text/rs_string.h"

// A handler behind rs_assertion_failed may return, so the functions below carry on with a null
// return or a fallback value where they can.
#define BP_FAIL(...) \
  rs_assertion_failed("lib_quillon_c/blocklet_parser", "", __LINE__, __VA_ARGS__)
#define BP_ASSERT(cond, ...) \
  do { if (__builtin_expect(!(cond), 0)) BP_FAIL(__VA_ARGS__); } while (0)

// Row order is a preference: blocklet_parser_lookup takes the first available row of an id, so for
// Flex5 pf_flex5_03 is tried before 02, 01 and ck. The loops below stop at the null function, so
// that row must stay last.
const blocklet_parser_table_row_t blocklet_parser_table[] = {
    {pf_fixed, BLOCKLET_PARSER_ID_FIXED},
    {pf_flex5_03, BLOCKLET_PARSER_ID_FLEX5},
    {pf_flex5_02, BLOCKLET_PARSER_ID_FLEX5},
    {pf_flex5_01, BLOCKLET_PARSER_ID_FLEX5},
    {pf_flex5_ck, BLOCKLET_PARSER_ID_FLEX5},
    {pf_md5, BLOCKLET_PARSER_ID_MD5},
    {pf_playback, BLOCKLET_PARSER_ID_PLAYBACK_FLEX5},
    {nullptr, BLOCKLET_PARSER_ID_NONE},
};

namespace {

enum : uint64_t { kObjectAlignment = 64, kContextAlignment = 512 };

// Names are asked with a null context, so an implementation has to answer them before any object
// exists.
const char *op_text(blocklet_parser_function_t f, uint32_t op) {
  return blocklet_parser_text(f(op, nullptr, nullptr, 0));
}

// A null on either side is no match, so looking up a null name finds nothing instead of crashing
// in the comparison.
bool same_text(const char *a, const char *b) {
  return a != nullptr && b != nullptr && rs_string_equal(a, b, rs_case_insensitive);
}

// min >= 64, mean >= min + 64, max >= mean + 64, max <= cap; written so that
// no sum can wrap.
const char *content_defined_check(uint64_t min, uint64_t mean, uint64_t max, uint64_t cap) {
  const uint64_t step = BLOCKLET_PARSER_LENGTH_FLOOR;
  if (min < step) return "Minimum blocklet length below 64.";
  // The order comparison comes first because the subtraction is unsigned: with mean below min it
  // would wrap to a huge value and pass. For min 64, a mean of 127 is refused (63 apart) and 128
  // is accepted.
  if (mean < min || mean - min < step) return "Mean blocklet length less than 64 above the minimum.";
  if (max < mean || max - mean < step) return "Maximum blocklet length less than 64 above the mean.";
  if (max > cap) return "Maximum blocklet length too large for the parser.";
  return nullptr;
}

// Halves round up; a value that cannot become a u64 (NaN, infinite, out of
// range) gives 0, which the caller replaces by the mean.
uint64_t round_to_u64(double v) {
  // The negated comparison also catches NaN, for which every ordered comparison is false. The
  // upper limit is 2^64, the first double that no longer fits, since casting such a value would be
  // undefined.
  if (!(v >= 0.0) || v >= 18446744073709551616.0) return 0;
  const double f = std::floor(v);
  const double r = (v - f >= 0.5) ? std::ceil(v) : f;
  if (r >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(r);
}

}  // namespace

blocklet_parser_function_t blocklet_parser_lookup(uint32_t id) {
  for (const blocklet_parser_table_row_t *row = blocklet_parser_table; row->function != nullptr;
       ++row) {
    // An unavailable row is passed over, not treated as the answer, so a later row of the same id
    // can still serve.
    if (row->id == id && blocklet_parser_available(row->function)) return row->function;
  }
  return nullptr;
}

bool blocklet_parser_available(blocklet_parser_function_t function) {
  return function(BLOCKLET_PARSER_OP_AVAILABLE, nullptr, nullptr, 0) != 0;
}

// Availability is not consulted here, so an id can come back for which blocklet_parser_lookup
// still answers null.
uint32_t blocklet_parser_id_by_name(const char *text) {
  for (const blocklet_parser_table_row_t *row = blocklet_parser_table; row->function != nullptr;
       ++row) {
    if (same_text(op_text(row->function, BLOCKLET_PARSER_OP_NAME), text)) return row->id;
  }
  return BLOCKLET_PARSER_ID_NONE;
}

blocklet_parser_function_t blocklet_parser_by_name(const char *text) {
  const uint32_t id = blocklet_parser_id_by_name(text);
  // A matching short name settles the result, even when the lookup gives null; versioned names are
  // not tried after it. The function returned may belong to a different row of that id than the
  // one whose name matched.
  if (id != BLOCKLET_PARSER_ID_NONE) return blocklet_parser_lookup(id);
  for (const blocklet_parser_table_row_t *row = blocklet_parser_table; row->function != nullptr;
       ++row) {
    if (same_text(op_text(row->function, BLOCKLET_PARSER_OP_VERSIONED_NAME), text)) {
      return row->function;
    }
  }
  return nullptr;
}

const char *blocklet_parser_lengths_check(uint32_t id, uint64_t min, uint64_t mean,
                                          uint64_t max) {
  switch (id) {
    case BLOCKLET_PARSER_ID_FIXED:
      // Fixed ignores min and max, so whatever is passed for them is accepted: a mean of 64 passes
      // and 63 does not.
      return mean < BLOCKLET_PARSER_LENGTH_FLOOR ? "Fixed blocklet length below 64." : nullptr;
    case BLOCKLET_PARSER_ID_FLEX5:
    case BLOCKLET_PARSER_ID_PLAYBACK_FLEX5:
      return content_defined_check(min, mean, max, BLOCKLET_PARSER_FLEX5_MAX);
    case BLOCKLET_PARSER_ID_MD5:
      return content_defined_check(min, mean, max, BLOCKLET_PARSER_MD5_MAX);
    default:
      return "Unknown parser.";
  }
}

void blocklet_parser_check(const blocklet_parser_t *parser) {
  BP_ASSERT(parser != nullptr, "Parser is NULL.");
  if (parser == nullptr) return;
  BP_ASSERT(parser->mag1 == BLOCKLET_PARSER_MAG1, "Mag1.");
  // The null test must come first, because the identify call goes through this very pointer.
  BP_ASSERT(parser->function != nullptr &&
                parser->function(BLOCKLET_PARSER_OP_IDENTIFY, nullptr, nullptr, 0) ==
                    BLOCKLET_PARSER_FUNCTION_MAGIC,
            "Function.");
  BP_ASSERT(parser->mag2 == BLOCKLET_PARSER_MAG2, "Mag2.");
}

blocklet_parser_t *blocklet_parser_new(blocklet_parser_function_t function) {
  // The identify call is made before anything is allocated, so a refused function leaves nothing
  // to release.
  const bool is_parser =
      function != nullptr && function(BLOCKLET_PARSER_OP_IDENTIFY, nullptr, nullptr, 0) ==
                                 BLOCKLET_PARSER_FUNCTION_MAGIC;
  BP_ASSERT(is_parser, "Not a blocklet parser function.");
  if (!is_parser) return nullptr;
  const uint64_t size = function(BLOCKLET_PARSER_OP_CONTEXT_SIZE, nullptr, nullptr, 0);
  auto *parser = static_cast<blocklet_parser_t *>(
      mem_aligned_alloc(sizeof(blocklet_parser_t), kObjectAlignment));
  // An implementation that needs no context still gets one byte, so the context is a real block
  // that blocklet_parser_free can release in the same way.
  void *context = mem_aligned_alloc(size == 0 ? 1 : size, kContextAlignment);
  std::memset(context, 0, size == 0 ? 1 : size);
  parser->mag1 = BLOCKLET_PARSER_MAG1;
  parser->function = function;
  parser->context = context;
  parser->mag2 = BLOCKLET_PARSER_MAG2;
  // Initialise runs on the zeroed context, after the object's own fields are filled in.
  const uint64_t r = function(BLOCKLET_PARSER_OP_INITIALISE, context, nullptr, 0);
  BP_ASSERT(r == 0, "Parser initialisation failed.");
  return parser;
}

void blocklet_parser_free(blocklet_parser_t *parser) {
  blocklet_parser_check(parser);
  if (parser == nullptr) return;
  parser->mag1 = BLOCKLET_PARSER_MAG1_DEAD;
  // Finalise still needs the context, so it runs before the context is released. The dead marks on
  // either side let a later check recognise a stale pointer while the memory has not been reused.
  parser->function(BLOCKLET_PARSER_OP_FINALISE, parser->context, nullptr, 0);
  mem_aligned_free(parser->context);
  parser->context = nullptr;
  parser->mag2 = BLOCKLET_PARSER_MAG2_DEAD;
  mem_aligned_free(parser);
}

namespace {

// Each operation on an object passes through here, so each one first checks the marks and
// identifies the function again. What the value means depends on the operation: a new length for
// the setters, the byte count for the next cut.
uint64_t call(blocklet_parser_t *parser, uint32_t op, const void *data, uint64_t value) {
  blocklet_parser_check(parser);
  return parser->function(op, parser->context, data, value);
}

}  // namespace

uint64_t blocklet_parser_min(blocklet_parser_t *p) { return call(p, BLOCKLET_PARSER_OP_GET_MIN, nullptr, 0); }
uint64_t blocklet_parser_mean(blocklet_parser_t *p) { return call(p, BLOCKLET_PARSER_OP_GET_MEAN, nullptr, 0); }
uint64_t blocklet_parser_max(blocklet_parser_t *p) { return call(p, BLOCKLET_PARSER_OP_GET_MAX, nullptr, 0); }
// The setters do not compare the three lengths with each other, so they can be set one after
// another in any order. Use blocklet_parser_lengths_check to validate a set beforehand.
void blocklet_parser_set_min(blocklet_parser_t *p, uint64_t v) { call(p, BLOCKLET_PARSER_OP_SET_MIN, nullptr, v); }
void blocklet_parser_set_mean(blocklet_parser_t *p, uint64_t v) { call(p, BLOCKLET_PARSER_OP_SET_MEAN, nullptr, v); }
void blocklet_parser_set_max(blocklet_parser_t *p, uint64_t v) { call(p, BLOCKLET_PARSER_OP_SET_MAX, nullptr, v); }

const char *blocklet_parser_name(blocklet_parser_t *p) {
  return blocklet_parser_text(call(p, BLOCKLET_PARSER_OP_NAME, nullptr, 0));
}
const char *blocklet_parser_versioned_name(blocklet_parser_t *p) {
  return blocklet_parser_text(call(p, BLOCKLET_PARSER_OP_VERSIONED_NAME, nullptr, 0));
}
const char *blocklet_parser_description(blocklet_parser_t *p) {
  return blocklet_parser_text(call(p, BLOCKLET_PARSER_OP_DESCRIPTION, nullptr, 0));
}

uint64_t blocklet_parser_parse(blocklet_parser_t *parser, const void *data, uint64_t length) {
  return call(parser, BLOCKLET_PARSER_OP_NEXT_CUT, data, length);
}

uint64_t blocklet_parser_fallback_cut(uint64_t max, uint64_t length) {
  // With max 100 and length 30 this gives 30. With max 0 and length 10 the minimum would be 0, so
  // 1 is returned to keep a cutting loop moving; length 0 stays 0.
  const uint64_t n = max < length ? max : length;
  return (n == 0 && length > 0) ? 1 : n;
}

uint64_t blocklet_parser_solve_divisor(uint64_t min, uint64_t mean, uint64_t max) {
  // s = probability that a position is not a cut; s + s^2 + ... + s^L = mean - min.
  const double L = static_cast<double>(max) - static_cast<double>(min);
  const double excess = static_cast<double>(mean) - static_cast<double>(min);
  // Start of Newton's method. Without a maximum the root would be excess / (excess + 1), and this
  // lies just below it. For content-defined lengths that passed the check, excess is at least 64,
  // so s starts at 0.984375 or more and the next line changes nothing.
  double s = 1.0 - 1.0 / excess;
  if (s < 0.9) s += 1.0;
  for (int step = 0; step < 1000; ++step) {
    // The geometric sum multiplied out by (1 - s): s^(L+1) - (excess + 1)s + excess = 0. That form
    // also has the root s = 1, which is useless here; the start below the wanted root keeps the
    // iteration away from it when max exceeds mean.
    const double f = std::pow(s, L + 1.0) + (-excess - 1.0) * s + excess;
    const double df = (L + 1.0) * std::pow(s, L) + (-excess - 1.0);
    const double next = s - f / df;
    // Stops once a step no longer changes the double. The bound of 1000 steps ends the loop if
    // rounding makes it swing between neighbouring values or a NaN turns up.
    if (next == s) break;
    s = next;
  }
  // A cut probability of 1 - s means one cut in 1 / (1 - s) positions. For 8192, 16384 and 32768
  // this is about 8710 rather than 8192, because the maximum shortens the long blocklets and the
  // divisor must make up for it.
  uint64_t d = round_to_u64(1.0 / (1.0 - s));
  if (d == 0 || d > max) d = mean;
  return misc_find_nearest_prime(d);
}
