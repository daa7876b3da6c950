// Pattern-blocklet matcher (see bp_pattern_blocklet_matcher.h).
#include "vuridodid/lib/parse/bp_pattern_blocklet_matcher.h"

#include <cstring>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/hash_table.h"

namespace {

// The table needs keys of at least 4 bytes; narrower hashes are zero-padded.
uint64_t key_size(uint64_t width) { return width < 4 ? 4 : width; }

}  // namespace

// Aborts the checks early on null, so the magic fields are not read through a null pointer.
void bp_pattern_blocklet_matcher_check(const bp_pattern_blocklet_matcher_t *matcher) {
  if (matcher == nullptr) {
    RS_FAIL("Blocklet pattern matcher is NULL.");
    return;
  }
  RS_ASSERT(matcher->mag1 == BP_PATTERN_BLOCKLET_MATCHER_MAG1, "Blocklet pattern matcher MAG1.");
  RS_ASSERT(matcher->mag2 == BP_PATTERN_BLOCKLET_MATCHER_MAG2, "Blocklet pattern matcher MAG2.");
}

// Hashes all 256 runs of one repeated byte at this length and maps each hash to its byte, so a
// match later costs no hashing.
bp_pattern_blocklet_matcher_t *bp_pattern_blocklet_matcher_create(uint32_t length,
                                                                  uint32_t signature_id) {
  auto *m = static_cast<bp_pattern_blocklet_matcher_t *>(
      mem_alloc(sizeof(bp_pattern_blocklet_matcher_t)));
  m->mag1 = BP_PATTERN_BLOCKLET_MATCHER_MAG1;
  m->length = length;
  m->width = static_cast<uint32_t>(sg_width(signature_id));
  m->table = hash_table_new(256, key_size(m->width), 1);
  m->mag2 = BP_PATTERN_BLOCKLET_MATCHER_MAG2;
  signature_t *sg = sg_create(signature_id);
  // Never empty, so memset gets a real buffer. With length 0 nothing is hashed from it and all 256
  // keys are the same, which is why matching refuses length 0.
  std::vector<uint8_t> fill(length == 0 ? 1 : length);
  for (unsigned v = 0; v < 256; ++v) {
    memset(fill.data(), int(v), fill.size());
    // Zeroed because the table may read 4 key bytes where the hash is narrower. The matcher pads
    // its key in the same way, or look-ups would miss.
    uint8_t key[SF_MAX_WIDTH] = {};
    sg_compute(sg, fill.data(), length, key);
    const uint8_t byte = static_cast<uint8_t>(v);
    hash_table_insert(m->table, key, &byte);
  }
  sg_destroy(sg);
  return m;
}

bool bp_pattern_blocklet_matcher_match(const bp_pattern_blocklet_matcher_t *matcher,
                                       const void *hash, uint64_t width, const void *data,
                                       uint64_t length, bool verify, uint32_t *pattern) {
  bp_pattern_blocklet_matcher_check(matcher);
  *pattern = 0;
  if (width != matcher->width) {
    RS_FAIL("Unexpected blocklet hash length.");
    return false;
  }
  if (length != matcher->length || length == 0) return false;
  uint8_t key[SF_MAX_WIDTH] = {};
  memcpy(key, hash, width);
  const auto *byte = static_cast<const uint8_t *>(hash_table_find(matcher->table, key));
  if (byte == nullptr) return false;
  const uint8_t *d = static_cast<const uint8_t *>(data);
  // Without verify only the first byte is compared, so the hash is relied on for the rest.
  const uint64_t check = verify ? length : 1;
  for (uint64_t i = 0; i < check; ++i)
    if (d[i] != *byte) return false;
  *pattern = 0x01010101u * *byte;
  return true;
}

void bp_pattern_blocklet_matcher_destroy(bp_pattern_blocklet_matcher_t *matcher) {
  bp_pattern_blocklet_matcher_check(matcher);
  // The magics change to their dead values around freeing the table, so the check no longer
  // accepts this matcher.
  matcher->mag1 = BP_PATTERN_BLOCKLET_MATCHER_MAG1_DEAD;
  hash_table_free(matcher->table);
  matcher->table = nullptr;
  matcher->mag2 = BP_PATTERN_BLOCKLET_MATCHER_MAG2_DEAD;
  mem_free(matcher);
}
