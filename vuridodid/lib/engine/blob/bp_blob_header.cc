// The BLOB header record, its encoder and its decoders (see bp_blob_header.h).
#include "vuridodid/lib/engine/blob/bp_blob_header.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"

namespace {

// Reported with code -1 when no version's MD5 matches a full record; kMagic goes out with code 6
// for a structure that cannot be used, so callers can tell the two kinds of damage apart.
const char kChecksum[] = "BLOB header checksum failed.";
const char kMagic[] = "BLOB header magic number mismatch.";

// The two in-memory magics are set at creation and overwritten at destruction, so a wrong or stale
// pointer is likely to trip here rather than be read as a header. They are separate from the magic
// stored on disk.
void check(const bp_blob_header_t *h) {
  RS_ASSERT(h != nullptr, "BLOB header is NULL.");
  RS_ASSERT(h->magic1 == BP_BLOB_HEADER_MAGIC1, "BLOB header mag1.");
  RS_ASSERT(h->magic2 == BP_BLOB_HEADER_MAGIC2, "BLOB header mag2.");
}

// Exactly one known bit may be passed. bit & (bit - 1) clears the lowest set bit, so 4 gives 4 & 3
// = 0 and passes, while 6 gives 6 & 5 = 4 and fails.
void check_bit(uint32_t bit) {
  RS_ASSERT(bit != 0 && (bit & (bit - 1)) == 0 && (bit & BP_BLOB_FLAG_ALL) == bit, "Unknown BLOB flag.");
}

// The fixed size of a version, 0 for one that is not 1 to 3.
uint64_t size_of(uint64_t version) {
  switch (version) {
    case 1: return BP_BLOB_HEADER_V1_SIZE;
    case 2: return BP_BLOB_HEADER_V2_SIZE;
    case 3: return BP_BLOB_HEADER_V3_SIZE;
    default: return 0;
  }
}

// The MD5 lies straight after the tag and covers the fixed part plus the tag. The length test must
// come before hashing, since both the hashed range and the stored digest have to lie inside the
// buffer. Bytes after the digest are ignored, so the record may be followed by others.
bool digest_good(const uint8_t *bytes, uint64_t length, uint64_t version, uint64_t tag_width) {
  uint64_t fixed = size_of(version);
  if (fixed == 0 || length < fixed + tag_width + BP_BLOB_HEADER_DIGEST) return false;
  uint8_t digest[BP_BLOB_HEADER_DIGEST];
  sf_md5_buffer(bytes, fixed + tag_width, digest);
  return memcmp(digest, bytes + fixed + tag_width, sizeof digest) == 0;
}

// Version of a full header, checked by its digest; 0 when it is none.
uint64_t detect_checked(const uint8_t *bytes, uint64_t length, uint64_t tag_width) {
  if (length < 8) return 0;
  uint32_t magic = en_load_be32(bytes);
  uint32_t version = en_load_be32(bytes + 4);
  // A version outside 1 to 3 has size 0, which digest_good refuses, so a nonzero result here is
  // always a version that decode can handle.
  if (magic == BP_BLOB_HEADER_DISK_MAGIC) return digest_good(bytes, length, version, tag_width) ? version : 0;
  // Headers starting with eight zero bytes do not name their version. Versions 2 and 1 place the
  // tag and digest at different offsets, so trying each layout's MD5 settles which one it is.
  if (magic == 0 && version == 0) {
    if (digest_good(bytes, length, 2, tag_width)) return 2;
    if (digest_good(bytes, length, 1, tag_width)) return 1;
  }
  return 0;
}

// Version of a fixed-part block by its magic and length; 0 for no header,
// and whatever the version field says (maybe not 1 to 3) under the magic.
uint64_t detect_length(const uint8_t *bytes, uint64_t length) {
  if (length < 8) return 0;
  uint32_t magic = en_load_be32(bytes);
  uint32_t version = en_load_be32(bytes + 4);
  if (magic == BP_BLOB_HEADER_DISK_MAGIC) return version;
  // No digest is at hand, so the block length decides: exactly the version 1 size means 1, and
  // anything else is taken as 2. The caller still has to check that the length holds that version.
  if (magic == 0 && version == 0) return length == BP_BLOB_HEADER_V1_SIZE ? 1 : 2;
  return 0;
}

error_stack_t *corrupt(const char *what) { return es_new(6, "%s", what); }

// Fields of a fixed part whose version is known and whose length holds it.
error_stack_t *decode(uint64_t tag_width, uint64_t version, const uint8_t *p, const uint8_t *tag,
                      uint32_t record_number, bp_blob_header_t **out) {
  // The fields below are assigned directly and not through the setters, so decoding does not mark
  // the header as changed. Fields that the stored version lacks keep the values given at creation.
  bp_blob_header_t *h = bp_blob_header_create_width(tag_width);
  h->version = version;
  h->length = en_load_be64(p + 8);
  h->blocklet_count = en_load_be64(p + 16);
  h->blob_references = en_load_be32(p + 24);
  if (version == 3) {
    h->unique_clusters = en_load_be32(p + 28);
    h->lowest_cluster = en_load_be32(p + 32);
    h->highest_cluster = en_load_be32(p + 36);
    h->sequence_number = en_load_be64(p + 40);
    h->blocklet_references = en_load_be32(p + 48);
    h->metadata_count = en_load_be64(p + 52);
    h->length_difference = en_load_be64(p + 60);
    h->flags = en_load_be32(p + 68);
    h->non_linear_count = en_load_be64(p + 72);
  } else {
    // Versions 1 and 2 store a single reference count, which serves for both. Their flags take one
    // byte at 28, so the cluster fields sit at 29, 33 and 37 instead of the aligned offsets of
    // version 3.
    h->blocklet_references = h->blob_references;
    h->flags = p[28];
    h->unique_clusters = en_load_be32(p + 29);
    h->lowest_cluster = en_load_be32(p + 33);
    h->highest_cluster = en_load_be32(p + 37);
    if (version == 2) h->sequence_number = en_load_be64(p + 41);
  }
  // A stored header breaking the reference invariant, or claiming more
  // clusters than any BLOB can touch, is damage, not misuse.
  if ((h->blob_references > 0 && h->blocklet_references == 0) ||
      h->unique_clusters > BP_BLOB_HEADER_MAX_UNIQUE_CLUSTERS) {
    // *out has not been set yet, so nobody else owns this header and it must be freed before
    // returning.
    bp_blob_header_destroy(h);
    return corrupt(kMagic);
  }
  memcpy(h->tag, tag, tag_width);
  h->record_number = record_number;
  *out = h;
  return nullptr;
}

// The index is the bit number: entry 0 names bit 0, entry 2 names bit 2. A new flag's name has to
// go at the position of its bit, or the text for later bits shifts.
const char *const kFlagNames[] = {"Possibly Corrupt", "Cancelled",          "Partial",   "Filtered",
                                  "Full hash",        "Skipped filter",     "Budget limited",
                                  "Support non-linear", "Non-linear",       "New stats",
                                  "References required"};

}  // namespace

void bp_blob_header_check(const bp_blob_header_t *header) { check(header); }

// The caller owns the result and frees it with bp_blob_header_destroy. A new header starts with
// both reference counts at 1, which satisfies the rule that BLOB references need blocklet
// references.
bp_blob_header_t *bp_blob_header_create_width(uint64_t tag_width) {
  RS_ASSERT(tag_width <= BP_BLOB_HEADER_MAX_TAG, "Tag width too large.");
  bp_blob_header_t *h = new bp_blob_header_t();
  h->magic1 = BP_BLOB_HEADER_MAGIC1;
  h->magic2 = BP_BLOB_HEADER_MAGIC2;
  h->version = 3;
  h->blob_references = 1;
  h->blocklet_references = 1;
  h->tag_width = tag_width;
  // The extra byte keeps the buffer nonempty even for a tag width of 0, and the parentheses zero
  // it.
  h->tag = new uint8_t[tag_width + 1]();
  return h;
}

bp_blob_header_t *bp_blob_header_create(const bp_settings_t *settings) {
  return bp_blob_header_create_width(bp_settings_get_tag_width(settings));
}

void bp_blob_header_destroy(bp_blob_header_t *h) {
  check(h);
  h->magic1 = BP_BLOB_HEADER_MAGIC1_DEAD;
  h->magic2 = BP_BLOB_HEADER_MAGIC2_DEAD;
  delete[] h->tag;
  delete h;
}

void bp_blob_header_assign(bp_blob_header_t *target, const bp_blob_header_t *source) {
  check(target);
  check(source);
  RS_ASSERT(target->tag_width == source->tag_width, "Incompatible tag widths. ");
  // Copying the struct also copies the source's tag pointer. The target's own buffer is saved and
  // put back, otherwise it would leak and both headers would free the same one. The change marks
  // are copied along with the other fields.
  uint8_t *tag = target->tag;
  *target = *source;
  target->tag = tag;
  memcpy(tag, source->tag, source->tag_width);
}

bp_blob_header_t *bp_blob_header_duplicate(const bp_blob_header_t *h) {
  check(h);
  bp_blob_header_t *copy = bp_blob_header_create_width(h->tag_width);
  bp_blob_header_assign(copy, h);
  return copy;
}

#define GETTER(type, name, field)                             \
  type bp_blob_header_get_##name(const bp_blob_header_t *h) { \
    check(h);                                                 \
    return h->field;                                          \
  }
// The getters check the header before reading. The tag getter returns the header's own buffer,
// which stays valid only until the header is destroyed and shows later tag changes.
GETTER(uint64_t, version, version)
GETTER(uint32_t, blob_references, blob_references)
GETTER(uint32_t, blocklet_references, blocklet_references)
GETTER(uint64_t, blocklet_count, blocklet_count)
GETTER(uint64_t, metadata_count, metadata_count)
GETTER(uint64_t, length, length)
GETTER(uint64_t, length_difference, length_difference)
GETTER(uint32_t, flags, flags)
GETTER(const uint8_t *, tag, tag)
GETTER(uint32_t, record_number, record_number)
GETTER(uint32_t, unique_clusters, unique_clusters)
GETTER(uint32_t, lowest_cluster, lowest_cluster)
GETTER(uint32_t, highest_cluster, highest_cluster)
GETTER(uint64_t, sequence_number, sequence_number)
GETTER(uint64_t, non_linear_count, non_linear_count)
#undef GETTER

bool bp_blob_header_has_flag(const bp_blob_header_t *h, uint32_t bit) {
  check(h);
  check_bit(bit);
  return (h->flags & bit) != 0;
}

// Reads exactly tag_width bytes from the caller, so a shorter buffer is not allowed.
void bp_blob_header_set_tag(bp_blob_header_t *h, const uint8_t *bytes) {
  check(h);
  RS_ASSERT(bytes != nullptr, "No tag passed.");
  memcpy(h->tag, bytes, h->tag_width);
  h->content_changed = 1;
}

void bp_blob_header_set_length(bp_blob_header_t *h, uint64_t length) {
  check(h);
  h->length = length;
  h->content_changed = 1;
}

void bp_blob_header_set_record_number(bp_blob_header_t *h, uint32_t number) {
  check(h);
  h->record_number = number;
  h->content_changed = 1;
}

void bp_blob_header_set_sequence_number(bp_blob_header_t *h, uint64_t number) {
  check(h);
  h->sequence_number = number;
  h->content_changed = 1;
}

void bp_blob_header_set_cluster_statistics(bp_blob_header_t *h, uint32_t unique, uint32_t lowest,
                                           uint32_t highest) {
  check(h);
  // The same limit decode applies to stored headers: a larger count written out would be refused
  // as damage when read back.
  RS_ASSERT(unique <= BP_BLOB_HEADER_MAX_UNIQUE_CLUSTERS, "Unique cluster count is too large.");
  h->unique_clusters = unique;
  h->lowest_cluster = lowest;
  h->highest_cluster = highest;
  h->content_changed = 1;
}

void bp_blob_header_set_reference_counts(bp_blob_header_t *h, uint32_t blob_references,
                                         uint32_t blocklet_references) {
  check(h);
  // Only a real difference sets a mark, and the two counts set different ones. Going from (1, 1)
  // to (2, 1) leaves a references-only change; going on to (2, 2) marks the content too, and
  // bp_blob_header_references_only_modified then turns false.
  if (blob_references != h->blob_references) h->references_changed = 1;
  if (blocklet_references != h->blocklet_references) h->content_changed = 1;
  h->blob_references = blob_references;
  h->blocklet_references = blocklet_references;
  RS_ASSERT(blob_references == 0 || blocklet_references > 0,
            "Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
}

// Call once per blocklet in stream order, since each call compares its offset with where the
// previous one ended. With next_offset and length at 0, a blocklet at 0 with 100 data bytes
// covering 400 moves next_offset and length to 400 and adds 300 to length_difference. A next one
// at 1000 counts as non-linear.
void bp_blob_header_note_blocklet(bp_blob_header_t *h, uint64_t offset, uint32_t entry_flags,
                                  uint32_t data_length, uint32_t covered_length) {
  check(h);
  h->blocklet_count++;
  h->content_changed = 1;
  if (offset != h->next_offset) {
    h->flags |= BP_BLOB_FLAG_NON_LINEAR;
    h->non_linear_count++;
  }
  if ((entry_flags & BP_BLOB_ENTRY_METADATA) != 0) {
    // Metadata covers no part of the stream: the following blocklet is expected at this same
    // offset, and neither length nor length_difference moves.
    h->next_offset = offset;
    h->metadata_count++;
    return;
  }
  // The arithmetic is modulo 2^64, so a blocklet with more data than it covers, such as 120 bytes
  // for 100, lowers the running total by 20.
  h->length_difference += uint64_t{covered_length} - data_length;
  h->next_offset = offset + covered_length;
  // The length only grows, so a blocklet that goes back to an earlier offset cannot shorten the
  // BLOB.
  if (h->next_offset > h->length) h->length = h->next_offset;
}

void bp_blob_header_set_flag(log_t *log, bp_blob_header_t *h, uint32_t bit, bool on) {
  check(h);
  check_bit(bit);
  // Logged only when the bit was really set, so clearing it on a header without it stays silent.
  if (bit == BP_BLOB_FLAG_POSSIBLY_CORRUPT && !on && (h->flags & bit) != 0) {
    char hex[2 * BP_BLOB_HEADER_MAX_TAG + 1];
    bp_hex_encode(h->tag, h->tag_width, hex);
    BP_LOG(log, LOG_LEVEL_INFORMATION, "BLOB %s has been repaired.", hex);
  }
  if (on) {
    h->flags |= bit;
    // A cancelled or partial BLOB has its tag zeroed. Clearing the flag later does not bring the
    // tag back, so a tag that should be kept must be set after this call.
    if (bit == BP_BLOB_FLAG_CANCELLED || bit == BP_BLOB_FLAG_PARTIAL) memset(h->tag, 0, h->tag_width);
  } else {
    h->flags &= ~bit;
  }
  h->content_changed = 1;
}

bool bp_blob_header_is_modified(const bp_blob_header_t *h) {
  check(h);
  return h->references_changed != 0 || h->content_changed != 0;
}

// Tells a caller that nothing but the BLOB reference count differs. One content change is enough
// to make it false, whatever the order of the calls.
bool bp_blob_header_references_only_modified(const bp_blob_header_t *h) {
  check(h);
  return h->references_changed != 0 && h->content_changed == 0;
}

// Serialising does not reset the marks; whoever tracks changes has to call this.
void bp_blob_header_clear_modified(bp_blob_header_t *h) {
  check(h);
  h->references_changed = 0;
  h->content_changed = 0;
}

bool bp_blob_header_same_content(const bp_blob_header_t *a, const bp_blob_header_t *b) {
  check(a);
  check(b);
  if (a->tag_width != b->tag_width || !bp_blob_tag_bytes_equal(a->tag, b->tag, a->tag_width)) return false;
  if (a->blocklet_count != b->blocklet_count) return false;
  // A zero statistic counts as unknown and matches anything: 0 against 12 passes, 11 against 12
  // does not. The relation is therefore not transitive, so do not use it to group headers. Length,
  // flags and reference counts are not compared.
  if (a->unique_clusters != 0 && b->unique_clusters != 0 && a->unique_clusters != b->unique_clusters) return false;
  if (a->lowest_cluster != 0 && b->lowest_cluster != 0 && a->lowest_cluster != b->lowest_cluster) return false;
  if (a->highest_cluster != 0 && b->highest_cluster != 0 && a->highest_cluster != b->highest_cluster) return false;
  return true;
}

uint64_t bp_blob_header_list_hash_width(const bp_blob_header_t *h, const bp_settings_t *settings) {
  check(h);
  return (h->flags & BP_BLOB_FLAG_FULL_HASH) != 0 ? bp_settings_get_hash_width(settings) : 8;
}

uint64_t bp_blob_header_fixed_size(uint64_t version) {
  uint64_t size = size_of(version);
  // An unknown version is treated as misuse here, so a version read from disk must be
  // range-checked before it is passed in.
  RS_ASSERT(size != 0, "Invalid BLOB header version.");
  return size;
}

// Version 3 is also written out as a number in bp_blob_header_create_width and
// bp_blob_header_serialise, and decode branches on it; a new version has to change them together.
uint64_t bp_blob_header_current_version(void) { return 3; }
uint64_t bp_blob_header_current_fixed_size(void) { return BP_BLOB_HEADER_V3_SIZE; }

uint64_t bp_blob_header_serialised_size(uint64_t version, uint64_t tag_width) {
  return bp_blob_header_fixed_size(version) + tag_width + BP_BLOB_HEADER_DIGEST;
}

// Uses the version the header holds now. For a header read as version 1 or 2 that will be
// serialised without keep_version, size the buffer with the current version instead, because
// serialising raises it to 3.
uint64_t bp_blob_header_get_serialised_size(const bp_blob_header_t *h) {
  check(h);
  return bp_blob_header_serialised_size(h->version, h->tag_width);
}

void bp_blob_header_serialise(bp_blob_header_t *h, bool keep_version, uint8_t *full, uint8_t *short_block) {
  check(h);
  RS_ASSERT(full != nullptr, "Null data passed.");
  // The upgrade changes the header itself, so later size queries give the version 3 size.
  if (!keep_version) h->version = 3;
  uint64_t fixed = size_of(h->version);
  RS_ASSERT(fixed != 0, "Unknown BLOB header version.");
  memset(full, 0, fixed + h->tag_width + BP_BLOB_HEADER_DIGEST);
  // Versions 1 and 2 get the magic and version number as well when kept, so readers need not guess
  // the version from the digest or the length.
  en_store_be32(full, BP_BLOB_HEADER_DISK_MAGIC);
  en_store_be32(full + 4, static_cast<uint32_t>(h->version));
  en_store_be64(full + 8, h->length);
  en_store_be64(full + 16, h->blocklet_count);
  en_store_be32(full + 24, h->blob_references);
  if (h->version == 3) {
    en_store_be32(full + 28, h->unique_clusters);
    en_store_be32(full + 32, h->lowest_cluster);
    en_store_be32(full + 36, h->highest_cluster);
    en_store_be64(full + 40, h->sequence_number);
    en_store_be32(full + 48, h->blocklet_references);
    en_store_be64(full + 52, h->metadata_count);
    en_store_be64(full + 60, h->length_difference);
    en_store_be32(full + 68, h->flags);
    en_store_be64(full + 72, h->non_linear_count);
  } else {
    full[28] = static_cast<uint8_t>(h->flags);
    en_store_be32(full + 29, h->unique_clusters);
    en_store_be32(full + 33, h->lowest_cluster);
    en_store_be32(full + 37, h->highest_cluster);
    if (h->version == 2) en_store_be64(full + 41, h->sequence_number);
  }
  memcpy(full + fixed, h->tag, h->tag_width);
  // The digest must come last, after the fixed part and the tag are both in place, as it covers
  // them.
  sf_md5_buffer(full, fixed + h->tag_width, full + fixed + h->tag_width);
  if (short_block != nullptr) {
    // The short block holds just the fixed part, zero-padded, with neither tag nor digest. Reading
    // it back goes through bp_blob_header_parse, which takes the tag from a separate buffer.
    memset(short_block, 0, BP_BLOB_HEADER_SHORT_SIZE);
    memcpy(short_block, full, fixed);
  }
}

error_stack_t *bp_blob_header_unserialise_width(uint64_t tag_width, const uint8_t **cursor, uint64_t available,
                                                uint32_t record_number, bp_blob_header_t **out) {
  *out = nullptr;
  // A null position is accepted with zero bytes available; detection then fails on length and the
  // checksum error is returned.
  RS_ASSERT(cursor != nullptr && (*cursor != nullptr || available == 0), "Null data passed.");
  const uint8_t *bytes = *cursor;
  uint64_t version = detect_checked(bytes, available, tag_width);
  if (version == 0) return es_new(-1, "%s", kChecksum);
  uint64_t fixed = size_of(version);
  error_stack_t *e = decode(tag_width, version, bytes, bytes + fixed, record_number, out);
  // The cursor moves past the digest only on success, so records can be read one after another,
  // and after an error it still points at the record that failed.
  if (e != nullptr) return e;
  *cursor = bytes + fixed + tag_width + BP_BLOB_HEADER_DIGEST;
  return nullptr;
}

error_stack_t *bp_blob_header_unserialise(const bp_settings_t *settings, log_t *log, const uint8_t **cursor,
                                          uint64_t available, uint32_t record_number,
                                          bp_blob_header_t **out) {
  (void)log;
  return bp_blob_header_unserialise_width(bp_settings_get_tag_width(settings), cursor, available, record_number,
                                          out);
}

// Works without a digest: only the start of the block, its length and decode's sanity checks guard
// the result. Surplus bytes in either buffer are ignored.
error_stack_t *bp_blob_header_parse_width(uint64_t tag_width, const uint8_t *fixed, uint64_t fixed_length,
                                          const uint8_t *tag, uint64_t tag_length, uint32_t record_number,
                                          bp_blob_header_t **out) {
  *out = nullptr;
  RS_ASSERT(fixed != nullptr || fixed_length == 0, "Null data passed.");
  RS_ASSERT(tag != nullptr || tag_length == 0, "No tag passed.");
  uint64_t version = detect_length(fixed, fixed_length);
  if (version == 0) return corrupt(kMagic);
  uint64_t size = size_of(version);
  // Under the magic the version can be any number; 7, for example, has size 0 and is refused here.
  if (size == 0 || fixed_length < size || tag_length < tag_width) return corrupt(kMagic);
  return decode(tag_width, version, fixed, tag, record_number, out);
}

error_stack_t *bp_blob_header_parse(const bp_settings_t *settings, const uint8_t *fixed, uint64_t fixed_length,
                                    const uint8_t *tag, uint64_t tag_length, uint32_t record_number, log_t *log,
                                    bp_blob_header_t **out) {
  (void)log;
  return bp_blob_header_parse_width(bp_settings_get_tag_width(settings), fixed, fixed_length, tag, tag_length,
                                    record_number, out);
}

// Moves a fixed-part block into one at least as long and stamps magic and version on it. The
// fields keep the layout of their old version; nothing is converted to version 3.
error_stack_t *bp_blob_header_reserialise(const uint8_t *old_block, uint64_t old_length, uint8_t *new_block,
                                          uint64_t new_length, log_t *log) {
  (void)log;
  RS_ASSERT(old_block != nullptr && new_block != nullptr, "Null data passed.");
  RS_ASSERT(new_length >= old_length, "Cannot reserialise into smaller block.");
  // The version must be found from the old length. Once padded, a version 1 block without magic no
  // longer has its telling length and would be taken for version 2.
  uint64_t version = detect_length(old_block, old_length);
  if (version == 0 || version > 3) return corrupt(version == 0 ? "Block version invalid." : "Block version too high.");
  if (old_length < size_of(version)) return corrupt(kMagic);
  // memmove lets the two blocks overlap or be the same. The tail is cleared only afterwards, so
  // that zeroing cannot wipe old bytes not yet moved.
  memmove(new_block, old_block, old_length);
  memset(new_block + old_length, 0, new_length - old_length);
  en_store_be32(new_block, BP_BLOB_HEADER_DISK_MAGIC);
  en_store_be32(new_block + 4, static_cast<uint32_t>(version));
  return nullptr;
}

// Joins the names of the set bits with '|', lowest bit first: 5 has bits 0 and 2 and gives
// "Possibly Corrupt|Partial". Bits past the end of the table add no text.
void bp_blob_flags_to_text(uint32_t flags, rope_t *rope) {
  if (flags == 0) {
    rope_append_str(rope, "Normal");
    return;
  }
  bool first = true;
  for (uint32_t i = 0; i < sizeof kFlagNames / sizeof kFlagNames[0]; i++) {
    if ((flags & (1u << i)) == 0) continue;
    if (!first) rope_append_char(rope, '|');
    rope_append_str(rope, kFlagNames[i]);
    first = false;
  }
}
