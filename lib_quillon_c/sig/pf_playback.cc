// Playback_Flex5 partitioner.
#include "lib_quillon_c/sig/pf_playback.h"

#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/rs_mocklet.h"

// Adds cuts at mock blocklets to those of Flex5. pf_playback answers the name and description
// operations itself and forwards the other known ones to the Flex5 function it looks up, except
// that next cut goes through next_cut. There the Flex5 cut is computed first and serves as the
// fallback: a mock blocklet at the start of the data takes precedence, then a marker found further
// on.
#define PB_FAIL(...) rs_assertion_failed("lib_quillon_c/pf_playback", "", __LINE__, __VA_ARGS__)

namespace {

const uint8_t kMarker[4] = {0x44, 0xD4, 0x47, 0xE5};

// Offset of the first marker lying wholly in [from, limit), or limit.
uint64_t find_marker(const uint8_t *data, uint64_t from, uint64_t limit) {
  uint64_t k = from;
  while (k + sizeof kMarker <= limit) {
    // The count covers just the starts at which a whole marker fits. With k 90 and limit 100 it is
    // 7, for positions 90 to 96. The loop condition keeps it at 1 or more.
    const void *hit = std::memchr(data + k, kMarker[0], limit - sizeof kMarker + 1 - k);
    if (hit == nullptr) break;
    k = static_cast<uint64_t>(static_cast<const uint8_t *>(hit) - data);
    if (std::memcmp(data + k, kMarker, sizeof kMarker) == 0) return k;
    ++k;
  }
  return limit;
}

uint64_t next_cut(blocklet_parser_function_t flex5, void *context, const uint8_t *data,
                  uint64_t length) {
  const uint64_t c = flex5(BLOCKLET_PARSER_OP_NEXT_CUT, context, data, length);
  const uint64_t min = flex5(BLOCKLET_PARSER_OP_GET_MIN, context, nullptr, 0);
  const uint64_t max = flex5(BLOCKLET_PARSER_OP_GET_MAX, context, nullptr, 0);
  const uint64_t limit = max < length ? max : length;

  uint64_t recorded = 0;
  // A recorded length below min is ignored unless it covers all the data, as for a final mock
  // blocklet of 100 bytes with min 512.
  if (rs_mocklet_is_mock(data, length, &recorded) && (recorded >= min || recorded >= length)) {
    // A recorded length beyond what may be cut here is cut at the limit:
    // stream contents must never produce an over-long blocklet.
    return blocklet_parser_fallback_cut(recorded < limit ? recorded : limit, length);
  }
  if (length <= min) return c;
  // Searching from min keeps the piece before the marker from being shorter than min; starting at
  // 1 when min is 0 avoids an empty blocklet.
  const uint64_t k = find_marker(data, min == 0 ? 1 : min, limit);
  return k < limit ? k : c;
}

}  // namespace

uint64_t pf_playback(uint32_t operation, void *context, const void *data, uint64_t value) {
  switch (operation) {
    case BLOCKLET_PARSER_OP_NAME: return blocklet_parser_word("Playback_Flex5");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME: return blocklet_parser_word("Playback_Flex5-01");
    case BLOCKLET_PARSER_OP_DESCRIPTION:
      return blocklet_parser_word("Playback parser simulating flex5 performance.");
    // Listing the forwarded operations makes an unknown one fail here, before Flex5 is called.
    case BLOCKLET_PARSER_OP_IDENTIFY:
    case BLOCKLET_PARSER_OP_AVAILABLE:
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE:
    case BLOCKLET_PARSER_OP_INITIALISE:
    case BLOCKLET_PARSER_OP_FINALISE:
    case BLOCKLET_PARSER_OP_GET_MIN:
    case BLOCKLET_PARSER_OP_GET_MEAN:
    case BLOCKLET_PARSER_OP_GET_MAX:
    case BLOCKLET_PARSER_OP_SET_MIN:
    case BLOCKLET_PARSER_OP_SET_MEAN:
    case BLOCKLET_PARSER_OP_SET_MAX:
    case BLOCKLET_PARSER_OP_NEXT_CUT: break;
    default: PB_FAIL("Unknown operation argument."); return 0;
  }
  blocklet_parser_function_t flex5 = blocklet_parser_lookup(BLOCKLET_PARSER_ID_FLEX5);
  if (operation != BLOCKLET_PARSER_OP_NEXT_CUT) return flex5(operation, context, data, value);
  if (context == nullptr) {
    PB_FAIL("p_context can not be NULL for operation %d", static_cast<int>(operation));
    return 0;
  }
  return next_cut(flex5, context, static_cast<const uint8_t *>(data), value);
}
