// Compression-algorithm sets (see rs_compress_set.h).
#include "lib_quillon_c/sig/rs_compress_set.h"

#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Keeps sets of compression algorithms as bits of one word and renders them as text. Adding,
// removing and testing go through check_id, so if its assertions return, a bad id leaves the set
// unchanged or counts as absent; union and difference work on whole words without a check. The
// table is indexed by id, and a null entry means that the id has no name.
const char *const kNames[11] = {
    "COMPRESS_NONE",  "COMPRESS_RLC",  "COMPRESS_GZIP",  "COMPRESS_BZIP2",
    "COMPRESS_FAST_GZIP", nullptr,      "COMPRESS_NULL",  "COMPRESS_LZ_JB",
    nullptr,          "COMPRESS_TOOFAST", "COMPRESS_PLAYBACK_LZ_JB",
};
const uint32_t kKnownMax = 10;

// Every id test of add, remove and contains, in their order; true when the
// id names a known algorithm (nothing else is ever put in a set).
bool check_id(uint32_t id) {
  RS_ASSERT(id != 0, "Not a compression algorithm.");
  RS_ASSERT(id <= 64, "Compress set too small for algorithm.");
  RS_ASSERT(id <= kKnownMax, "Not a known compression algorithm.");
  return id != 0 && id <= kKnownMax;
}

// The compression layer supports every id up to 10.
bool algorithm_supported(uint32_t id) { return id <= kKnownMax; }

}  // namespace

const char *rs_compress_set_algorithm_name(uint32_t id) {
  return id <= kKnownMax ? kNames[id] : nullptr;
}

rs_compress_set_t rs_compress_set_add(rs_compress_set_t set, uint32_t id) {
  // The check also guards the shift, since id 0 would give an out-of-range count. Id 2 sets bit 1,
  // value 0x2.
  return check_id(id) ? set | (uint64_t(1) << (id - 1)) : set;
}

rs_compress_set_t rs_compress_set_remove(rs_compress_set_t set, uint32_t id) {
  return check_id(id) ? set & ~(uint64_t(1) << (id - 1)) : set;
}

bool rs_compress_set_contains(rs_compress_set_t set, uint32_t id) {
  return check_id(id) && (set >> (id - 1)) & 1;
}

rs_compress_set_t rs_compress_set_union(rs_compress_set_t a, rs_compress_set_t b) { return a | b; }

rs_compress_set_t rs_compress_set_difference(rs_compress_set_t a, rs_compress_set_t b) {
  return a & ~b;
}

rs_compress_set_t rs_compress_set_available(void) {
  rs_compress_set_t set = 0;
  for (uint32_t id = 1; id <= kKnownMax; ++id)
    if (algorithm_supported(id)) set = rs_compress_set_add(set, id);
  return set;
}

rope_t *rs_compress_set_to_text(rs_compress_set_t set) {
  rope_t *text = rope_create_str(kNames[0]);
  // All 64 bits are visited, so members beyond the known ids still show up in the text.
  for (uint32_t bit = 0; bit < 64; ++bit) {
    if (!((set >> bit) & 1)) continue;
    const char *name = rs_compress_set_algorithm_name(bit + 1);
    // Unnamed members print their bit, not their id: id 5 appears as UNKNOWN(4).
    if (name != nullptr)
      rope_append_printf(text, ",%s", name);
    else
      rope_append_printf(text, ",UNKNOWN(%u)", bit);
  }
  return text;
}
