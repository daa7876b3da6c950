// MD5-02 partitioner.
#include "lib_quillon_c/sig/pf_md5.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/signature.h"

// Cuts data where the MD5 of a 16-byte window meets a test against a solved divisor. pf_md5
// answers the descriptive operations without a context, then serves the others from the lengths
// and the MD5 object in the context, with next_cut doing the scan. Initialise has to come before a
// next cut, because it sets the lengths and creates the MD5 object that the scan reuses; finalise
// destroys that object. The divisor is solved again on every next cut, so a changed length needs
// no further call.
#define M5_FAIL(...) rs_assertion_failed("lib_quillon_c/pf_md5", "", __LINE__, __VA_ARGS__)
#define M5_ASSERT(cond, ...) \
  do { if (__builtin_expect(!(cond), 0)) M5_FAIL(__VA_ARGS__); } while (0)

namespace {

// The order tests come before the differences because the values are unsigned: with mean below
// min, mean - min would wrap to a huge number and pass. With min 128 and max 8192, mean may run
// from 192 to 8128.
bool lengths_legal(const pf_md5_context_t *c) {
  return c->min > 63 && c->max <= BLOCKLET_PARSER_MD5_MAX && c->min < c->max &&
         c->mean >= c->min && c->mean - c->min >= 64 && c->max - c->min >= 64 &&
         c->mean <= c->max - 64;
}

uint64_t next_cut(pf_md5_context_t *c, const uint8_t *data, uint64_t length) {
  M5_ASSERT(lengths_legal(c), "pf_md5: illegal blocklet length parameters.");
  const uint64_t D = blocklet_parser_solve_divisor(c->min, c->mean, c->max);
  c->divisor = D;
  // No divisor to test against, or no range to search: the data end decides.
  if (D == 0 || c->min >= c->max) return blocklet_parser_fallback_cut(c->max, length);
  // Too short for even one window at min. With min 128, 143 bytes stop here and 144 bytes go on to
  // test position 128 alone. The first test keeps the subtraction from wrapping.
  if (length < MD5_PARSER_WINDOW || length - MD5_PARSER_WINDOW < c->min) return c->max < length ? c->max : length;

  // Exclusive bound: the last window starts at length - 16 and so ends with the data. Position max
  // is not tested, since it is the cut anyway when nothing matches.
  const uint64_t end = length - (MD5_PARSER_WINDOW - 1) < c->max
                           ? length - (MD5_PARSER_WINDOW - 1) : c->max;
  uint64_t cut = c->max < length ? c->max : length;
  // A cut at 0 would be an empty blocklet; only a minimum of 0 reaches it.
  for (uint64_t i = c->min == 0 ? 1 : c->min; i < end; ++i) {
    unsigned char digest[16];
    sg_compute(c->md5, data + i, MD5_PARSER_WINDOW, digest);
    uint64_t x;
    std::memcpy(&x, digest, 8);
    en_be8_to_nat8(&x);
    if (x % D == 1) {
      cut = i;
      break;
    }
  }
  M5_ASSERT(cut >= (c->min < length ? c->min : length), "pf_md5.md5_large_blocklets: Min.");
  M5_ASSERT(cut <= (c->max < length ? c->max : length), "pf_md5.md5_large_blocklets: Max.");
  return cut;
}

}  // namespace

uint64_t pf_md5(uint32_t operation, void *context, const void *data, uint64_t value) {
  switch (operation) {
    case BLOCKLET_PARSER_OP_IDENTIFY: return BLOCKLET_PARSER_FUNCTION_MAGIC;
    case BLOCKLET_PARSER_OP_NAME: return blocklet_parser_word("MD5");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME: return blocklet_parser_word("MD5-02");
    case BLOCKLET_PARSER_OP_DESCRIPTION:
      return blocklet_parser_word("MD5 based parser with settable blocklet lengths");
    case BLOCKLET_PARSER_OP_AVAILABLE: return 1;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE: return MD5_PARSER_CONTEXT_SIZE;
    default: break;
  }
  if (context == nullptr) {
    M5_FAIL("p_context can not be NULL for operation %d", static_cast<int>(operation));
    return 0;
  }
  auto *c = static_cast<pf_md5_context_t *>(context);
  switch (operation) {
    case BLOCKLET_PARSER_OP_INITIALISE:
      c->min = MD5_PARSER_DEFAULT_MIN;
      c->mean = MD5_PARSER_DEFAULT_MEAN;
      c->max = MD5_PARSER_DEFAULT_MAX;
      c->divisor = 0;
      c->flag = 0;
      // An MD5 object already present is kept, so the context must hold null or a live object
      // here; uninitialised memory would be taken for a pointer to one.
      if (c->md5 == nullptr) c->md5 = sg_create(SF_MD5);
      return 0;
    case BLOCKLET_PARSER_OP_FINALISE:
      if (c->md5 != nullptr) sg_destroy(c->md5);
      // Null makes a second finalise do nothing and lets a later initialise create a new object.
      c->md5 = nullptr;
      return 0;
    case BLOCKLET_PARSER_OP_GET_MIN: return c->min;
    case BLOCKLET_PARSER_OP_GET_MEAN: return c->mean;
    case BLOCKLET_PARSER_OP_GET_MAX: return c->max;
    case BLOCKLET_PARSER_OP_SET_MIN: c->min = value; return 0;
    case BLOCKLET_PARSER_OP_SET_MEAN: c->mean = value; return 0;
    case BLOCKLET_PARSER_OP_SET_MAX: c->max = value; return 0;
    case BLOCKLET_PARSER_OP_NEXT_CUT:
      return next_cut(c, static_cast<const uint8_t *>(data), value);
    default: M5_FAIL("pf_md5: Unknown operation argument."); return 0;
  }
}
