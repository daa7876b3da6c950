// Fixed-01 partitioner.
#include "lib_quillon_c/sig/pf_fixed.h"

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/blocklet_parser.h"

// Serves partitioner requests through one function driven by an operation code. A first switch
// answers queries about the parser itself, which need no object; a second works on the context, a
// single 64-bit word holding the blocklet length. Initialise must run before that length is read
// or used for a cut. Cuts depend on lengths alone, so the data pointer is ignored.
#define FX_FAIL(...) rs_assertion_failed("lib_quillon_c/pf_fixed", "", __LINE__, __VA_ARGS__)

uint64_t pf_fixed(uint32_t operation, void *context, const void *, uint64_t value) {
  switch (operation) {
    case BLOCKLET_PARSER_OP_IDENTIFY: return BLOCKLET_PARSER_FUNCTION_MAGIC;
    case BLOCKLET_PARSER_OP_NAME: return blocklet_parser_word("Fixed");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME: return blocklet_parser_word("Fixed-01");
    case BLOCKLET_PARSER_OP_DESCRIPTION:
      return blocklet_parser_word("Fixed-length parser with settable blocklet lengths");
    case BLOCKLET_PARSER_OP_AVAILABLE: return 1;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE: return FIXED_PARSER_CONTEXT_SIZE;
    default: break;
  }
  // Unknown operations also get this far, so with a null context they are reported as a null
  // context, not as unknown.
  if (context == nullptr) {
    FX_FAIL("p_context can not be NULL for operation %d", static_cast<int>(operation));
    return 0;
  }
  uint64_t *length = static_cast<uint64_t *>(context);
  switch (operation) {
    case BLOCKLET_PARSER_OP_INITIALISE: *length = FIXED_PARSER_DEFAULT_LENGTH; return 0;
    // Nothing to release: the length lives in the context itself.
    case BLOCKLET_PARSER_OP_FINALISE: return 0;
    case BLOCKLET_PARSER_OP_GET_MIN:
    case BLOCKLET_PARSER_OP_GET_MEAN:
    case BLOCKLET_PARSER_OP_GET_MAX: return *length;
    case BLOCKLET_PARSER_OP_SET_MEAN:
      if (value < BLOCKLET_PARSER_LENGTH_FLOOR) FX_FAIL("pf_fixed: Blocklet size too small.");
      *length = value;
      return 0;
    case BLOCKLET_PARSER_OP_SET_MIN: FX_FAIL("pf_fixed: Cannot set minimum length."); return 0;
    case BLOCKLET_PARSER_OP_SET_MAX: FX_FAIL("pf_fixed: Cannot set maximum length."); return 0;
    // Here value is the number of bytes available, not a setting.
    case BLOCKLET_PARSER_OP_NEXT_CUT: return blocklet_parser_fallback_cut(*length, value);
    default: FX_FAIL("pf_fixed: Unknown operation argument."); return 0;
  }
}
