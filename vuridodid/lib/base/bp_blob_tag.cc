// BLOB tags (see bp_blob_tag.h).
#include "vuridodid/lib/base/bp_blob_tag.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/block.h"

namespace {

// Keeps a short byte string with its width in a fixed record, and converts it to hexadecimal text
// and to a serialised form and back. bp_blob_tag_init and bp_blob_tag_set limit the width to the
// size of the array before they call fill, which trusts it. Functions given an existing tag check
// its magic words first, while init and deserialise write over whatever the storage held.
// Finalising inverts the magic words, so later use of a dead tag can be noticed.
void fill(bp_blob_tag_t *tag, const void *bytes, uint64_t width) {
  tag->width = width;
  if (bytes != nullptr) memcpy(tag->bytes, bytes, width);
  else memset(tag->bytes, 0, width);
}

}  // namespace

void bp_blob_tag_check(const bp_blob_tag_t *tag) {
  if (tag == nullptr) {
    RS_FAIL("Tag is NULL.");
    return;
  }
  RS_ASSERT(tag->magic1 == BP_BLOB_TAG_MAGIC1, "Incorrect starting magic number.");
  RS_ASSERT(tag->magic2 == BP_BLOB_TAG_MAGIC2, "Incorrect end magic number.");
}

void bp_blob_tag_init(bp_blob_tag_t *tag, const void *bytes, uint64_t width) {
  RS_ASSERT(width <= BP_BLOB_TAG_MAX_WIDTH, "BLOB tag larger than maximum BLOB tag width.");
  // The width is also cut to the maximum, so that if the assertion returns, the copy still stays
  // inside the array.
  if (width > BP_BLOB_TAG_MAX_WIDTH) width = BP_BLOB_TAG_MAX_WIDTH;
  tag->magic1 = BP_BLOB_TAG_MAGIC1;
  tag->magic2 = BP_BLOB_TAG_MAGIC2;
  // The whole array is cleared, so bytes past the width have a known value.
  memset(tag->bytes, 0, sizeof tag->bytes);
  fill(tag, bytes, width);
}

bp_blob_tag_t *bp_blob_tag_create(const void *bytes, uint64_t width) {
  bp_blob_tag_t *tag = static_cast<bp_blob_tag_t *>(mem_alloc(sizeof(bp_blob_tag_t)));
  bp_blob_tag_init(tag, bytes, width);
  return tag;
}

void bp_blob_tag_set(bp_blob_tag_t *tag, const void *bytes, uint64_t width) {
  bp_blob_tag_check(tag);
  RS_ASSERT(width <= BP_BLOB_TAG_MAX_WIDTH, "BLOB tag width larger than the maximum tag width.");
  if (width > BP_BLOB_TAG_MAX_WIDTH) width = BP_BLOB_TAG_MAX_WIDTH;
  // When a tag shrinks from 20 bytes to 8, the old 20 are cleared first, so bytes 8 to 19 end up
  // zero. A wider value overwrites all the old bytes anyway. The source must not lie inside the
  // tag's own bytes.
  if (width < tag->width) memset(tag->bytes, 0, tag->width);
  fill(tag, bytes, width);
}

bp_blob_tag_t *bp_blob_tag_copy(const bp_blob_tag_t *tag) {
  bp_blob_tag_check(tag);
  return bp_blob_tag_create(tag->bytes, tag->width);
}

// For a tag embedded in another record: it frees no memory. A tag from bp_blob_tag_create goes to
// bp_blob_tag_destroy instead.
void bp_blob_tag_finalise(bp_blob_tag_t *tag) {
  bp_blob_tag_check(tag);
  tag->magic1 = BP_BLOB_TAG_MAGIC1_DEAD;
  tag->magic2 = BP_BLOB_TAG_MAGIC2_DEAD;
}

void bp_blob_tag_destroy(bp_blob_tag_t *tag) {
  bp_blob_tag_finalise(tag);
  mem_free(tag);
}

uint64_t bp_blob_tag_get_width(const bp_blob_tag_t *tag) {
  bp_blob_tag_check(tag);
  return tag->width;
}

const uint8_t *bp_blob_tag_get_bytes(const bp_blob_tag_t *tag) {
  bp_blob_tag_check(tag);
  return tag->bytes;
}

bool bp_blob_tag_equal(const bp_blob_tag_t *a, const bp_blob_tag_t *b) {
  bp_blob_tag_check(a);
  bp_blob_tag_check(b);
  // Tags of different widths are unequal even if one begins with the other; the bytes are compared
  // only once the widths match.
  return a->width == b->width && block_equal_bytes(a->bytes, b->bytes, a->width);
}

int bp_blob_tag_bytes_compare(const void *a, const void *b, uint64_t n) {
  return block_compare_bytes(a, n, b, n);
}

bool bp_blob_tag_bytes_equal(const void *a, const void *b, uint64_t n) {
  return bp_blob_tag_bytes_compare(a, b, n) == 0;
}

void bp_hex_encode(const void *bytes, uint64_t n, char *out) {
  misc_bytes_to_hex(bytes, n, out, 2 * n);
  // A full tag of 32 bytes gives 64 digits, with the terminator at index 64, so out needs 65
  // characters.
  out[2 * n] = 0;
}

void bp_blob_tag_to_ascii(const bp_blob_tag_t *tag, char *out) {
  bp_blob_tag_check(tag);
  bp_hex_encode(tag->bytes, tag->width, out);
}

uint64_t bp_blob_tag_serialised_length(const bp_blob_tag_t *tag) {
  bp_blob_tag_check(tag);
  return tag->width + 1;
}

void bp_blob_tag_serialise(const bp_blob_tag_t *tag, void *out, uint64_t length, uint64_t *used) {
  bp_blob_tag_check(tag);
  RS_ASSERT(length == tag->width + 1, "Unexpected serialised length.");
  // On a wrong length neither out nor *used is written.
  if (length != tag->width + 1) return;
  uint8_t *o = static_cast<uint8_t *>(out);
  // The width fits in one byte because it is at most 32.
  o[0] = static_cast<uint8_t>(tag->width);
  memcpy(o + 1, tag->bytes, tag->width);
  *used = length;
}

error_stack_t *bp_blob_tag_deserialise(bp_blob_tag_t *tag, const void *in, uint64_t length,
                                       uint64_t *used) {
  const uint8_t *i = static_cast<const uint8_t *>(in);
  // The length is tested for zero first, so the width byte is not read from an empty buffer. A
  // width byte of 5 needs 6 bytes; a longer buffer is accepted, and *used tells the caller where
  // the next item starts.
  if (length < 1 || length < uint64_t{i[0]} + 1) {
    error_stack_t *e = es_new(ES_CODE_GENERIC, "Internal reference #0BF1BD20");
    es_add(e, "Buffer length is too small.");
    return e;
  }
  // The width byte is outside input: an oversized one is that input's fault,
  // not a programming error.
  if (i[0] > BP_BLOB_TAG_MAX_WIDTH) {
    error_stack_t *e = es_new(ES_CODE_GENERIC, "Internal reference #6A1E53C4");
    es_add(e, "BLOB tag width %u is larger than the maximum BLOB tag width %d.", i[0],
           BP_BLOB_TAG_MAX_WIDTH);
    return e;
  }
  bp_blob_tag_init(tag, i + 1, i[0]);
  *used = uint64_t{i[0]} + 1;
  return nullptr;
}
