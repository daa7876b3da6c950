// Parsed blocklets (see bp_parsed_blocklet.h).
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_wrap.h"

namespace {

const char kInvalid[] = "Parsed blocklet structure is invalid.";

// With several bits or-ed into bit, the answer is true when at least one of them is set: flags
// 0x21 tested against COMPRESSED | PATTERN (0x24) leaves 0x20, so true.
bool has(uint32_t flags, uint32_t bit) { return (flags & bit) != 0; }

// Sets the record's fields without judging them. bp_parsed_blocklet_init validates the result
// afterwards, while bp_parsed_blocklet_zero uses it alone. Only the data pointer is kept, so the
// bytes must outlive the record.
void fill(bp_parsed_blocklet_t *b, const void *data, uint64_t length, uint64_t compressed_length,
          uint64_t input_length, uint64_t unfiltered_length, uint32_t flags, uint32_t reference,
          uint32_t pattern, const void *hash, uint64_t hash_width) {
  b->data = static_cast<const uint8_t *>(data);
  b->length = length;
  b->compressed_length = compressed_length;
  b->input_length = input_length;
  b->unfiltered_length = unfiltered_length;
  b->flags = flags;
  bp_blocklet_hash_init(&b->hash, hash, hash_width);
  b->reference = reference;
  b->pattern = pattern;
}

// Decompresses a COMPRESSED blocklet's block into out (length + 4 bytes).
error_stack_t *decompress(log_t *log, const bp_parsed_blocklet_t *b, std::vector<uint8_t> &out,
                          uint64_t *produced) {
  // The block was made from a u32 length followed by the data, so the plain form is 4 bytes longer
  // than length: a 4096-byte blocklet opens into 4100 bytes. Callers compare produced with that
  // total themselves, and find the data at out + 4.
  out.resize(b->length + 4);
  compress_t *d = compress_new_decompressor();
  error_stack_t *e = bp_decompress(log, d, b->data, b->compressed_length, out.data(), out.size(),
                                   produced);
  // Freed before the result is looked at, so a failed decompression does not leak the
  // decompressor.
  compress_free(d);
  return e;
}

// The shared half of both readers, after the size check: the fields from
// the words, then validation.
bool read_record(bp_parsed_blocklet_t *b, const uint8_t *in, uint64_t width, uint64_t length,
                 uint64_t second, uint64_t third, uint32_t flags, error_stack_t **error) {
  // The second and third words change meaning with the flags. By default the second is the
  // compressed length and the third the unfiltered length, while the input length is not stored
  // because it equals length.
  uint64_t compressed = 0, pattern = 0, input = length, unfiltered = third;
  // PATTERN takes over the second word and leaves the compressed length 0, as validation demands
  // of an uncompressed record. The v1 reader passes 0 here, having no such word.
  if (has(flags, BP_PARSED_BLOCKLET_PATTERN)) pattern = second;
  else compressed = second;
  // For META_DATA the third word is the input length, and the unfiltered length must then be 0.
  // With length 100 and third 4096, the record gets input 4096 and unfiltered 0.
  if (has(flags, BP_PARSED_BLOCKLET_META_DATA)) {
    input = third;
    unfiltered = 0;
  }
  // Built in a local so that the caller's record is untouched when validation fails.
  bp_parsed_blocklet_t read;
  *error = bp_parsed_blocklet_init(&read, nullptr, length, compressed, input, unfiltered, flags, 0,
                                   static_cast<uint32_t>(pattern), in, width);
  if (*error != nullptr) return false;
  *b = read;
  return true;
}

// Writers share the size words; their record was checked first.
void write_common(const bp_parsed_blocklet_t *b, uint8_t *o) {
  // Puts just the hash at offset 0, W bytes long. Each writer stores its own size words after it.
  memcpy(o, b->hash.bytes, b->hash.width);
}

// Picks the one length that the flags do not already imply, the mirror of what read_record does
// with its third argument. The assertions confirm that the length left out can be rebuilt by the
// reader: 0 for metadata's unfiltered length, length itself for a data blocklet's input length.
uint64_t third_word(const bp_parsed_blocklet_t *b) {
  if (has(b->flags, BP_PARSED_BLOCKLET_META_DATA)) {
    RS_ASSERT(b->unfiltered_length == 0, "Unfiltered length is incorrect.");
    return b->input_length;
  }
  RS_ASSERT(b->length == b->input_length, "Input length field is incorrect.");
  return b->unfiltered_length;
}

}  // namespace

// Returns null for a consistent record, otherwise an error stack for the first rule broken, which
// the caller must free. Neither the data pointer nor the hash is examined, so a record just read
// from a header, with null data, can pass.
error_stack_t *bp_parsed_blocklet_validate(const bp_parsed_blocklet_t *b) {
  if (b == nullptr) {
    RS_FAIL("Parsed blocklet is NULL.");
    return es_new(ES_CODE_INVALID_ARGUMENT, "Parsed blocklet is NULL.");
  }
  const uint32_t f = b->flags;
  const int32_t bad = ES_CODE_INVALID_ARGUMENT;
  if (has(f, BP_PARSED_BLOCKLET_COMPRESSED)) {
    if (b->compressed_length == 0)
      return es_new(bad, "Compressed length should not be zero for compressed blocklets.");
    // Equality passes here, although bp_parsed_blocklet_compress keeps a block only when it is
    // strictly shorter than the data.
    if (b->length < b->compressed_length)
      return es_new(bad, "Compressed length is bigger than blocklet length.");
    // Compression ends in one flag or the other, so a record carrying both contradicts itself.
    if (has(f, BP_PARSED_BLOCKLET_INCOMPRESSIBLE))
      return es_new(bad, "Compressed blocklet is flagged as incompressible.");
    if (has(f, BP_PARSED_BLOCKLET_PATTERN))
      return es_new(ES_CODE_GENERIC, "Pattern blocklets are not compressed.");
  } else if (b->compressed_length != 0) {
    return es_new(bad, "Compressed length should be zero for uncompressed blocklets.");
  }
  if (has(f, BP_PARSED_BLOCKLET_META_DATA)) {
    if (b->unfiltered_length != 0) return es_new(bad, "Unfiltered length is incorrect.");
    if (has(f, BP_PARSED_BLOCKLET_SKIPPED_FILTER))
      return es_new(bad, "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA.");
    if (has(f, BP_PARSED_BLOCKLET_PATTERN))
      return es_new(bad, "Meta-data blocklets can't be pattern blocklets.");
  } else {
    // A data blocklet has no separate input length. The writers rely on this, as they drop the
    // field and the readers restore it from length.
    if (b->length != b->input_length) return es_new(bad, "Input length field is incorrect.");
    // When filtering was skipped nothing was taken out, so both lengths must agree. Without the
    // flag they may differ: length 4000 with unfiltered length 4096 is valid.
    if (has(f, BP_PARSED_BLOCKLET_SKIPPED_FILTER) && b->length != b->unfiltered_length)
      return es_new(bad, "Unfiltered blocklet shouldn't contain filtered data.");
    // Returns before the pattern test below, since a pattern blocklet may hold any value there, 0
    // included (a run of zero bytes).
    if (has(f, BP_PARSED_BLOCKLET_PATTERN)) return nullptr;
  }
  if (b->pattern != 0) return es_new(bad, "Non pattern blocklet has pattern.");
  return nullptr;
}

// Assertion form of validate, for records the program built itself. The message is used before the
// stack that holds it is freed.
void bp_parsed_blocklet_check(const bp_parsed_blocklet_t *b) {
  error_stack_t *e = bp_parsed_blocklet_validate(b);
  if (e == nullptr) return;
  RS_FAIL("%s", es_message(e, 0));
  es_free(e);
}

// Fills first and validates afterwards, so on error the record already holds the rejected values.
// A caller that needs its old record kept has to read into a temporary, as read_record does. The
// returned stack belongs to the caller.
error_stack_t *bp_parsed_blocklet_init(bp_parsed_blocklet_t *b, const void *data, uint64_t length,
                                       uint64_t compressed_length, uint64_t input_length,
                                       uint64_t unfiltered_length, uint32_t flags,
                                       uint32_t reference, uint32_t pattern, const void *hash,
                                       uint64_t hash_width) {
  fill(b, data, length, compressed_length, input_length, unfiltered_length, flags, reference,
       pattern, hash, hash_width);
  error_stack_t *e = bp_parsed_blocklet_validate(b);
  if (e != nullptr) es_add(e, "%s", kInvalid);
  return e;
}

void bp_parsed_blocklet_set(bp_parsed_blocklet_t *b, const void *data, uint64_t length,
                            uint64_t compressed_length, uint64_t input_length,
                            uint64_t unfiltered_length, uint32_t flags, uint32_t reference,
                            uint32_t pattern, const void *hash, uint64_t hash_width) {
  error_stack_t *e = bp_parsed_blocklet_init(b, data, length, compressed_length, input_length,
                                             unfiltered_length, flags, reference, pattern, hash,
                                             hash_width);
  if (e == nullptr) return;
  RS_FAIL("%s", es_message(e, 0));
  es_free(e);
}

// Skips validation, but the result would pass it: no flags, compressed length and pattern 0, and
// length equal to input length.
void bp_parsed_blocklet_zero(bp_parsed_blocklet_t *b) {
  fill(b, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr, 0);
}

// After the hash come two u32 words, the flags byte and one zero byte: 4 + 4 + 1 + 1 = 10. A
// 16-byte hash gives a 26-byte record.
uint64_t bp_parsed_blocklet_header_size_v1(uint64_t width) { return width + 10; }
// One more u32 than v1 and five zero bytes: 4 + 4 + 4 + 1 + 5 = 18, so 34 bytes for a 16-byte
// hash.
uint64_t bp_parsed_blocklet_header_size_v2(uint64_t width) { return width + 18; }

uint64_t bp_parsed_blocklet_serialise_v1(const bp_parsed_blocklet_t *b, void *out,
                                         uint64_t out_length) {
  bp_parsed_blocklet_check(b);
  const uint64_t size = bp_parsed_blocklet_header_size_v1(b->hash.width);
  // v1 has no word for a compressed length or a pattern, so such a record could not be read back
  // from it.
  if (has(b->flags, BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_PATTERN)) {
    RS_FAIL("This format does not support compressed or pattern blocklets.");
    return 0;
  }
  if (out_length < size) {
    RS_FAIL("Buffer is too small.");
    return 0;
  }
  uint8_t *o = static_cast<uint8_t *>(out);
  const uint64_t w = b->hash.width;
  write_common(b, o);
  en_store_le32(o + w, static_cast<uint32_t>(b->length));
  en_store_le32(o + w + 4, static_cast<uint32_t>(third_word(b)));
  // Only the low 8 bits of flags are stored. The defined flags reach 0x40, so they fit.
  o[w + 8] = static_cast<uint8_t>(b->flags);
  o[w + 9] = 0;
  return size;
}

uint64_t bp_parsed_blocklet_serialise_v2(const bp_parsed_blocklet_t *b, void *out,
                                         uint64_t out_length) {
  bp_parsed_blocklet_check(b);
  const uint64_t size = bp_parsed_blocklet_header_size_v2(b->hash.width);
  if (out_length < size) {
    RS_FAIL("Buffer too small.");
    return 0;
  }
  uint8_t *o = static_cast<uint8_t *>(out);
  const uint64_t w = b->hash.width;
  write_common(b, o);
  en_store_le32(o + w, static_cast<uint32_t>(b->length));
  // One word serves both fields because validation rejects a record that is COMPRESSED and PATTERN
  // at once. The reader tells them apart by the PATTERN flag.
  en_store_le32(o + w + 4, has(b->flags, BP_PARSED_BLOCKLET_PATTERN)
                               ? b->pattern
                               : static_cast<uint32_t>(b->compressed_length));
  en_store_le32(o + w + 8, static_cast<uint32_t>(third_word(b)));
  o[w + 12] = static_cast<uint8_t>(b->flags);
  // The tail is cleared so that no stale bytes of the caller's buffer go out with the record.
  memset(o + w + 13, 0, 5);
  return size;
}

bool bp_parsed_blocklet_deserialise_v1(bp_parsed_blocklet_t *b, uint64_t width,
                                       const void *buffer, uint64_t buffer_length,
                                       error_stack_t **error) {
  *error = nullptr;
  // Must come before the size test: a huge width would wrap in width + 10 and let a short buffer
  // pass. It also bounds the hash that read_record hands on from the buffer.
  if (width > BP_BLOCKLET_HASH_MAX_WIDTH) {
    *error = es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet hash width larger than maximum hash width.");
    return false;
  }
  if (buffer_length < bp_parsed_blocklet_header_size_v1(width)) return false;
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  // Flags sit after the hash and two words, at byte 24 for a 16-byte hash, inside the 26 bytes
  // just checked.
  const uint32_t flags = in[width + 8];
  if (has(flags, BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_PATTERN)) return false;
  return read_record(b, in, width, en_load_le32(in + width), 0, en_load_le32(in + width + 4),
                     flags, error);
}

bool bp_parsed_blocklet_deserialise_v2(bp_parsed_blocklet_t *b, uint64_t width,
                                       const void *buffer, uint64_t buffer_length,
                                       error_stack_t **error) {
  *error = nullptr;
  if (width > BP_BLOCKLET_HASH_MAX_WIDTH) {
    *error = es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet hash width larger than maximum hash width.");
    return false;
  }
  // Tested before the first load, so the fixed offsets up to width + 12 stay inside the buffer.
  // The width limit above keeps this sum from wrapping.
  if (buffer_length < bp_parsed_blocklet_header_size_v2(width)) return false;
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  return read_record(b, in, width, en_load_le32(in + width), en_load_le32(in + width + 4),
                     en_load_le32(in + width + 8), in[width + 12], error);
}

error_stack_t *bp_parsed_blocklet_compress(bp_parsed_blocklet_t *b, compress_t *compressor,
                                           uint32_t header_version, void *work,
                                           uint64_t work_size, void *compressed,
                                           uint64_t compressed_size, log_t *) {
  // Both buffers are checked before anything is written, so these failures leave the record
  // unchanged. For length 4096 the work buffer needs 4100 bytes.
  if (work_size < b->length + 4) {
    RS_FAIL("Insufficient working buffer.");
    return es_new(ES_CODE_INVALID_ARGUMENT, "Insufficient working buffer.");
  }
  if (compressed_size < b->length + COMPRESS_HEADER_SIZE + 4) {
    RS_FAIL("Insufficient compressed buffer.");
    return es_new(ES_CODE_INVALID_ARGUMENT, "Insufficient compressed buffer.");
  }
  uint8_t *w = static_cast<uint8_t *>(work);
  // The length goes inside the compressed data, where verify_bytes later compares it with the
  // record's own.
  en_store_le32(w, static_cast<uint32_t>(b->length));
  if (b->length != 0) memcpy(w + 4, b->data, b->length);
  size_t c = 0;
  error_stack_t *e = compress_transform(compressor, header_version, w, b->length + 4, compressed,
                                        compressed_size, &c);
  if (e != nullptr) return e;
  // The block's size includes its header and the 4-byte prefix, yet is compared with the bare data
  // length, so a kept block always saves space. With length 4096, 3000 is kept and 4096 is not. An
  // empty blocklet never qualifies and becomes INCOMPRESSIBLE.
  if (c > COMPRESS_HEADER_SIZE && c < b->length) {
    // The record now points into the caller's compressed buffer, which must live as long as the
    // record. The length field keeps the uncompressed size.
    b->data = static_cast<const uint8_t *>(compressed);
    b->compressed_length = c;
    b->flags |= BP_PARSED_BLOCKLET_COMPRESSED;
  } else {
    b->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
  }
  return nullptr;
}

namespace {

// What verification hashes: the plain bytes (*bytes, *n), opened from a
// compressed block into `out` when asked. False when the blocklet fails
// before any hashing; *whole_only when a compressed block only had its
// checks (nothing to hash).
bool verify_bytes(log_t *log, const bp_parsed_blocklet_t *b, signature_t *signature,
                  bool decompress_data, std::vector<uint8_t> &out, const uint8_t **bytes,
                  uint64_t *n, bool *whole_only) {
  *whole_only = false;
  if (b->data == nullptr) {
    RS_FAIL("No blocklet data.");
    return false;
  }
  if (signature == nullptr) {
    RS_FAIL("Signature object is NULL.");
    return false;
  }
  const uint64_t width = b->hash.width;
  // Equal widths are needed for the later memcmp: the signature writes its own width, and the
  // comparison reads the record's.
  if (width > BP_BLOCKLET_HASH_MAX_WIDTH || sg_object_width(signature) != width) return false;
  if (!has(b->flags, BP_PARSED_BLOCKLET_COMPRESSED)) {
    *bytes = b->data;
    *n = b->length;
    return true;
  }
  // The block is checked against the plain size it should open to, prefix included. Errors from
  // here on are freed and become false, because verification gives only a yes or no.
  error_stack_t *e = bp_compressed_block_check(log, b->data, b->compressed_length, b->length + 4);
  if (e != nullptr) {
    es_free(e);
    return false;
  }
  // Without decompression, success means that the block passed its checks. The blocklet's hash has
  // not been compared.
  if (!decompress_data) {
    *whole_only = true;
    return true;
  }
  uint64_t produced = 0;
  e = decompress(log, b, out, &produced);
  if (e != nullptr) {
    es_free(e);
    return false;
  }
  // The output must hold more than the prefix, have exactly the expected size, and carry a prefix
  // equal to the record's length. A compressed blocklet of length 0 is therefore refused.
  if (produced <= 4 || produced != b->length + 4 || en_load_le32(out.data()) != b->length)
    return false;
  *bytes = out.data() + 4;
  *n = b->length;
  return true;
}

}  // namespace

bool bp_parsed_blocklet_verify(log_t *log, const bp_parsed_blocklet_t *b, signature_t *signature,
                               bool decompress_data) {
  // Declared here and not in verify_bytes because bytes may point into it until the hash is
  // computed.
  std::vector<uint8_t> out;
  const uint8_t *bytes = nullptr;
  uint64_t n = 0;
  bool whole_only = false;
  if (!verify_bytes(log, b, signature, decompress_data, out, &bytes, &n, &whole_only)) return false;
  if (whole_only) return true;
  uint8_t answer[SF_MAX_WIDTH];
  sg_compute(signature, bytes, n, answer);
  return memcmp(answer, b->hash.bytes, b->hash.width) == 0;
}

void bp_parsed_blocklet_verify_many(log_t *log, bp_parsed_blocklet_t *const *blocklets,
                                    uint64_t count, signature_t *signature, bool decompress_data,
                                    uint8_t *ok) {
  // One buffer per blocklet, with the outer vector sized up front, so the pointers saved in
  // records stay valid until sg_vector has run.
  std::vector<std::vector<uint8_t>> opened(static_cast<size_t>(count));
  std::vector<sg_vector_record_t> records;
  std::vector<uint64_t> hashed;
  std::vector<uint8_t> answers(count * SF_MAX_WIDTH);
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t *bytes = nullptr;
    uint64_t n = 0;
    bool whole_only = false;
    ok[i] = 0;
    if (!verify_bytes(log, blocklets[i], signature, decompress_data, opened[i], &bytes, &n, &whole_only))
      continue;
    if (whole_only) {
      ok[i] = 1;
      continue;
    }
    // The answer slot follows the blocklet's index, not the record's. If blocklet 1 of three fails
    // early, hashed is {0, 2} and the answers land in slots 0 and 2.
    records.push_back({bytes, n, answers.data() + i * SF_MAX_WIDTH});
    hashed.push_back(i);
  }
  // Also covers count 0 and a null signature: verify_bytes then refuses every blocklet, no record
  // is made, and the signature is not touched below.
  if (records.empty()) return;
  // Side by side through the many-buffer entry (the parallel MD5 kernel).
  sg_vector(sg_object_id(signature), records.data(), records.size());
  for (uint64_t i : hashed) {
    const bp_parsed_blocklet_t *b = blocklets[i];
    ok[i] = memcmp(answers.data() + i * SF_MAX_WIDTH, b->hash.bytes, b->hash.width) == 0 ? 1 : 0;
  }
}

// Compares content directly and ignores the hash. Different bytes are not an error, only *equal
// false; data must hold b->length bytes.
error_stack_t *bp_parsed_blocklet_matches(const bp_parsed_blocklet_t *b, const void *data,
                                          log_t *log, bool *equal) {
  *equal = false;
  if (b->data == nullptr) {
    RS_FAIL("No blocklet data.");
    return es_new(ES_CODE_INVALID_ARGUMENT, "No blocklet data.");
  }
  if (!has(b->flags, BP_PARSED_BLOCKLET_COMPRESSED)) {
    *equal = b->length == 0 || memcmp(b->data, data, b->length) == 0;
    return nullptr;
  }
  std::vector<uint8_t> out;
  uint64_t produced = 0;
  error_stack_t *e = decompress(log, b, out, &produced);
  if (e != nullptr) return e;
  // Checked before the comparison, which would otherwise read output that was not produced. A
  // wrong size means a damaged block, hence an error and not merely unequal.
  if (produced != b->length + 4)
    return es_new(ES_CODE_CORRUPTION,
                  "Blocklet length mismatch after decompression. Expected %" PRIu64 ", got %" PRIu64 ".",
                  static_cast<uint64_t>(b->length + 4), static_cast<uint64_t>(produced));
  *equal = b->length == 0 || memcmp(out.data() + 4, data, b->length) == 0;
  return nullptr;
}

uint64_t bp_parsed_blocklet_hash_width(const bp_parsed_blocklet_t *b) {
  return bp_blocklet_hash_width(&b->hash);
}

uint64_t bp_parsed_blocklet_hash_key(const bp_parsed_blocklet_t *b) {
  return bp_blocklet_hash_key(&b->hash);
}

// A key has 64 bits, so for hashes wider than 8 bytes equal keys do not prove equal hashes.
bool bp_parsed_blocklet_same_key(const bp_parsed_blocklet_t *b, uint64_t key) {
  return bp_parsed_blocklet_hash_key(b) == key;
}

namespace {

bool corrupt_arguments_ok(const bp_parsed_blocklet_t *in, const bp_parsed_blocklet_t *out) {
  if (in == nullptr) {
    RS_FAIL("NULL input blocklet.");
    return false;
  }
  if (in->data == nullptr) {
    RS_FAIL("NULL input blocklet data.");
    return false;
  }
  if (out == nullptr) {
    RS_FAIL("NULL output blocklet.");
    return false;
  }
  return true;
}

}  // namespace

// Flags, lengths and hash are copied unchanged, so the altered byte disagrees with them. For a
// compressed blocklet it is the block itself that is altered, at its first byte.
void bp_parsed_blocklet_corrupt_copy(const bp_parsed_blocklet_t *in, bp_parsed_blocklet_t *out,
                                     void *buffer, uint64_t capacity) {
  if (!corrupt_arguments_ok(in, out)) return;
  const uint64_t n = has(in->flags, BP_PARSED_BLOCKLET_COMPRESSED) ? in->compressed_length
                                                                  : in->length;
  if (capacity < n) {
    RS_FAIL("Buffer too small.");
    return;
  }
  *out = *in;
  uint8_t *d = static_cast<uint8_t *>(buffer);
  memcpy(d, in->data, n);
  // Wraps from 0xFF to 0x00, so the byte always changes. An empty blocklet has none to alter and
  // is copied as it is.
  if (n != 0) d[0] = static_cast<uint8_t>(d[0] + 1);
  out->data = d;
}

// Unlike bp_parsed_blocklet_corrupt_copy, this builds a well-formed block around wrong data, so
// the fault shows only once the block is opened and its contents hashed.
void bp_parsed_blocklet_corrupt_compressed_copy(const bp_parsed_blocklet_t *in,
                                                bp_parsed_blocklet_t *out, void *buffer,
                                                uint64_t capacity) {
  if (!corrupt_arguments_ok(in, out)) return;
  if (!has(in->flags, BP_PARSED_BLOCKLET_COMPRESSED)) {
    RS_FAIL("Blocklet is not compressed.");
    return;
  }
  std::vector<uint8_t> raw;
  uint64_t produced = 0;
  error_stack_t *e = decompress(nullptr, in, raw, &produced);
  if (e != nullptr || produced != in->length + 4) {
    es_free(e);
    RS_FAIL("Decompressed length mismatch.");
    return;
  }
  // Index 4 is the first data byte. The length prefix before it stays right, so the length checks
  // still pass.
  if (in->length != 0) raw[4] = static_cast<uint8_t>(raw[4] + 1);
  const uint32_t version = in->compressed_length > 4 ? in->data[4] : 0;
  const uint32_t algorithm = compress_header_algorithm(in->data, in->compressed_length);
  std::vector<uint8_t> block(raw.size() + COMPRESS_HEADER_SIZE);
  size_t c = 0;
  e = compress_one_block(algorithm, version, raw.data(), raw.size(), block.data(), block.size(),
                         &c);
  // Recompressing altered data can give another size, so the fit is tested on the real result,
  // before out or buffer is written.
  if (e != nullptr || c > capacity) {
    es_free(e);
    RS_FAIL("Compressed blocklet too large.");
    return;
  }
  *out = *in;
  memcpy(buffer, block.data(), c);
  out->data = static_cast<const uint8_t *>(buffer);
  // Must follow the new block's size, while length stays that of the plain data.
  out->compressed_length = c;
}
