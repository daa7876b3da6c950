// Blocklet hashes (see bp_blocklet_hash.h).
#include "vuridodid/lib/parse/bp_blocklet_hash.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Builds, compares and serialises fixed-size hash records, embedded in another record or allocated
// on their own. Creation, copying and deserialising end in bp_blocklet_hash_init, which writes
// both magics and zeroes the byte array before fill copies the value in. The functions that take
// an existing hash check those magics first, and finalise swaps them for the dead values, so a
// hash used after its end trips the check. The zero tail behind the width is shared state that the
// key relies on.
const char kTooWide[] = "Blocklet hash width larger than maximum hash width.";

// Writes only the first width bytes, so the caller must have bounded the width and dealt with any
// older bytes beyond it.
void fill(bp_blocklet_hash_t *hash, const void *bytes, uint64_t width) {
  hash->width = width;
  if (bytes != nullptr) memcpy(hash->bytes, bytes, width);
  else memset(hash->bytes, 0, width);
}

}  // namespace

void bp_blocklet_hash_check(const bp_blocklet_hash_t *hash) {
  if (hash == nullptr) {
    RS_FAIL("Blocklet hash is NULL.");
    return;
  }
  RS_ASSERT(hash->mag1 == BP_BLOCKLET_HASH_MAG1, "Incorrect starting magic number.");
  RS_ASSERT(hash->mag2 == BP_BLOCKLET_HASH_MAG2, "Incorrect end magic number.");
}

void bp_blocklet_hash_init(bp_blocklet_hash_t *hash, const void *bytes, uint64_t width) {
  RS_ASSERT(width <= BP_BLOCKLET_HASH_MAX_WIDTH, kTooWide);
  // Clamps as well as asserts, so that the copy stays inside the 32-byte array even if execution
  // goes on after the assertion.
  if (width > BP_BLOCKLET_HASH_MAX_WIDTH) width = BP_BLOCKLET_HASH_MAX_WIDTH;
  hash->mag1 = BP_BLOCKLET_HASH_MAG1;
  hash->mag2 = BP_BLOCKLET_HASH_MAG2;
  memset(hash->bytes, 0, sizeof hash->bytes);
  fill(hash, bytes, width);
}

bp_blocklet_hash_t *bp_blocklet_hash_new(const void *bytes, uint64_t width) {
  auto *hash = static_cast<bp_blocklet_hash_t *>(mem_alloc(sizeof(bp_blocklet_hash_t)));
  bp_blocklet_hash_init(hash, bytes, width);
  return hash;
}

bp_blocklet_hash_t *bp_blocklet_hash_copy(const bp_blocklet_hash_t *hash) {
  bp_blocklet_hash_check(hash);
  return bp_blocklet_hash_new(hash->bytes, hash->width);
}

void bp_blocklet_hash_set(bp_blocklet_hash_t *hash, const void *bytes, uint64_t width) {
  bp_blocklet_hash_check(hash);
  RS_ASSERT(width <= BP_BLOCKLET_HASH_MAX_WIDTH, kTooWide);
  if (width > BP_BLOCKLET_HASH_MAX_WIDTH) width = BP_BLOCKLET_HASH_MAX_WIDTH;
  // Narrowing from 32 to 16 would leave old bytes at 16 to 31, so the old width is cleared first.
  // An equal or larger width overwrites the old bytes anyway.
  if (width < hash->width) memset(hash->bytes, 0, hash->width);
  fill(hash, bytes, width);
}

void bp_blocklet_hash_finalise(bp_blocklet_hash_t *hash) {
  bp_blocklet_hash_check(hash);
  hash->mag1 = BP_BLOCKLET_HASH_MAG1_DEAD;
  hash->mag2 = BP_BLOCKLET_HASH_MAG2_DEAD;
}

void bp_blocklet_hash_destroy(bp_blocklet_hash_t *hash) {
  bp_blocklet_hash_finalise(hash);
  mem_free(hash);
}

uint64_t bp_blocklet_hash_width(const bp_blocklet_hash_t *hash) {
  bp_blocklet_hash_check(hash);
  return hash->width;
}

const uint8_t *bp_blocklet_hash_bytes(const bp_blocklet_hash_t *hash) {
  bp_blocklet_hash_check(hash);
  return hash->bytes;
}

uint64_t bp_blocklet_hash_key_of(const void *bytes, uint64_t width) {
  uint8_t key[8] = {};
  // Copying into a zeroed local keeps a short hash from being read past its end: bytes 01 02 03
  // with width 3 give 0x030201.
  memcpy(key, bytes, width < 8 ? width : 8);
  return en_load_le64(key);
}

uint64_t bp_blocklet_hash_key(const bp_blocklet_hash_t *hash) {
  bp_blocklet_hash_check(hash);
  // Bytes past the width are zero, so the fixed 8 bytes are always defined.
  return en_load_le64(hash->bytes);
}

bool bp_blocklet_hash_equal(const bp_blocklet_hash_t *a, const bp_blocklet_hash_t *b) {
  bp_blocklet_hash_check(a);
  bp_blocklet_hash_check(b);
  return a->width == b->width && memcmp(a->bytes, b->bytes, a->width) == 0;
}

uint64_t bp_blocklet_hash_serialised_size(const bp_blocklet_hash_t *hash) {
  bp_blocklet_hash_check(hash);
  return hash->width + 1;
}

uint64_t bp_blocklet_hash_serialise(const bp_blocklet_hash_t *hash, void *out,
                                    uint64_t expected_length) {
  bp_blocklet_hash_check(hash);
  if (expected_length != hash->width + 1) {
    RS_FAIL("Unexpected serialised length.");
    return 0;
  }
  uint8_t *o = static_cast<uint8_t *>(out);
  o[0] = static_cast<uint8_t>(hash->width);
  memcpy(o + 1, hash->bytes, hash->width);
  return hash->width + 1;
}

error_stack_t *bp_blocklet_hash_deserialise(bp_blocklet_hash_t *hash, const void *buffer,
                                            uint64_t buffer_length, uint64_t *consumed) {
  *consumed = 0;
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  // The length is tested before in[0] is read, so an empty buffer is reported without touching it.
  // A width byte of 16 needs 17 bytes.
  if (buffer_length < 1 || buffer_length < uint64_t{in[0]} + 1) {
    error_stack_t *e = es_new(ES_CODE_GENERIC, "Internal reference #79EC6EB3.");
    es_add(e, "Given buffer is too small for deserialized blocklet object, need to increase "
              "buffer size.");
    return e;
  }
  const uint64_t width = in[0];
  // Rejected before init, so on either error the hash is left untouched and consumed stays 0.
  if (width > BP_BLOCKLET_HASH_MAX_WIDTH) {
    return es_new(ES_CODE_GENERIC, "%s", kTooWide);
  }
  bp_blocklet_hash_init(hash, in + 1, width);
  *consumed = width + 1;
  return nullptr;
}
