// Compressed-block header (see compress_header.h). The version 2/3 layout is
// read and written only by v2plus_read and v2plus_write below.
#include "lib_quillon_c/compress/compress_header.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/sf_crc.h"

// Builds, parses and checks the 32-byte header in front of a block. A writer goes through
// compress_header_init, compress_header_fill and compress_header_write; a reader initialises an
// object, lets compress_header_parse load it from the bytes, then checks body and raw data against
// the loaded checksums. Functions taking an initialised object test its two magic words first, so
// init must precede them and clear ends the object's use. Failed assertions are followed by a
// fallback return value or error wherever the code could not go on.
#define CH_FAIL(...) rs_assertion_failed("lib_quillon_c/compress_header", "", __LINE__, __VA_ARGS__)
#define V2_FAIL(...) \
  rs_assertion_failed("lib_quillon_c/rs_compress_header_v2plus", "", __LINE__, __VA_ARGS__)

namespace {

// Byte offsets in the block; byte 0 is the marker and multi-byte fields are big-endian. The raw
// checksum ends at byte 20, bytes 21 to 27 are zero, and the header checksum fills 28 to 31.
enum : uint32_t {
  kOffAlgorithm = 1,
  kOffParameter = 2,
  kOffFlags = 3,
  kOffVersion = 4,
  kOffBodyLength = 5,
  kOffBodyChecksum = 9,
  kOffRawLength = 13,
  kOffRawChecksum = 17,
  kOffHeaderChecksum = 28,
};

bool version_valid(uint32_t version) { return version == 2 || version == 3; }

// The checksum every field of a block of this version uses.
uint32_t checksum(uint32_t version, const void *data, size_t length) {
  // Version 3 uses CRC-32C and version 2 CRC-32, so a checksum can only be compared once the
  // version is known.
  return version == 3 ? sf_crc32c_buffer(data, length) : sf_crc32_buffer(data, length);
}

bool object_ok(const compress_header_t *header) {
  if (header == nullptr) {
    CH_FAIL("NULL.");
    return false;
  }
  if (header->mag1 != COMPRESS_HEADER_MAG1) {
    CH_FAIL("Mag1.");
    return false;
  }
  if (header->mag2 != COMPRESS_HEADER_MAG2) {
    CH_FAIL("Mag2.");
    return false;
  }
  return true;
}

error_stack_t *bad_object() {
  return es_new(COMPRESS_ERR_DAMAGED, "Invalid compression header object.");
}

// Reads the fields of a recognised block; callers recognise first.
bool v2plus_read(compress_header_t *h, const uint8_t *block, size_t length,
                 uint32_t *stored_checksum) {
  // Repeats the tests of compress_header_recognise, but as assertions: failing here means a caller
  // skipped that step, not that the input is bad.
  if (length < COMPRESS_HEADER_SIZE) {
    V2_FAIL("Compressed block is too small.");
    return false;
  }
  if (block[0] != COMPRESS_HEADER_MARKER || !version_valid(block[kOffVersion])) {
    V2_FAIL("Not a V2 compressed block.");
    return false;
  }
  h->version = block[kOffVersion];
  h->algorithm = block[kOffAlgorithm];
  h->parameter = block[kOffParameter];
  // There is no separate flag for this in the block: algorithm 0 means a stored body, any other
  // value a compressed one.
  h->compressed = block[kOffAlgorithm] != 0;
  h->has_raw_checksum = block[kOffFlags] & COMPRESS_HEADER_FLAG_RAW_CHECKSUM ? 1 : 0;
  h->has_body_checksum = block[kOffFlags] & COMPRESS_HEADER_FLAG_BODY_CHECKSUM ? 1 : 0;
  h->body_length = en_load_be32(block + kOffBodyLength);
  h->body_checksum = en_load_be32(block + kOffBodyChecksum);
  h->raw_length = en_load_be32(block + kOffRawLength);
  h->raw_checksum = en_load_be32(block + kOffRawChecksum);
  *stored_checksum = en_load_be32(block + kOffHeaderChecksum);
  return true;
}

void v2plus_write(const compress_header_t *h, uint8_t *out) {
  if (!version_valid(h->version)) {
    V2_FAIL("Switch defaulted.");
    return;
  }
  // A stored block gets algorithm and parameter 0 whatever the object holds, because the reader
  // infers compression from the algorithm byte. An object with algorithm 2 and compressed unset
  // therefore reads back as algorithm 0.
  uint8_t *p = out;
  *p++ = COMPRESS_HEADER_MARKER;
  *p++ = h->compressed ? uint8_t(h->algorithm) : 0;
  *p++ = h->compressed ? uint8_t(h->parameter) : 0;
  *p++ = uint8_t((h->has_raw_checksum ? uint32_t(COMPRESS_HEADER_FLAG_RAW_CHECKSUM) : 0u) +
                 (h->has_body_checksum ? uint32_t(COMPRESS_HEADER_FLAG_BODY_CHECKSUM) : 0u));
  *p++ = uint8_t(h->version);
  en_store_be32(p, h->body_length);
  p += 4;
  en_store_be32(p, h->has_body_checksum ? h->body_checksum : 0);
  p += 4;
  en_store_be32(p, h->raw_length);
  p += 4;
  en_store_be32(p, h->has_raw_checksum ? h->raw_checksum : 0);
  p += 4;
  // Bytes 21 to 27 must be set before the checksum below, which covers them.
  memset(p, 0, 7);
  p += 7;
  // Has to come last: it covers the 28 bytes already written to out, not the fields of the object.
  en_store_be32(p, checksum(h->version, out, kOffHeaderChecksum));
  p += 4;
  if (p - out != COMPRESS_HEADER_SIZE) V2_FAIL("Header unexpected length.");
}

// Version 0 and no algorithm are placeholders until compress_header_parse loads the real values.
void reader_init(compress_header_t *h) {
  compress_header_init(h, 0, COMPRESS_HEADER_NO_ALGORITHM, 1);
}

}  // namespace

void compress_header_init(compress_header_t *header, uint32_t version, uint32_t algorithm,
                          uint32_t parameter) {
  if (header == nullptr) {
    CH_FAIL("NULL.");
    return;
  }
  if (version != 0 && !version_valid(version)) CH_FAIL("Invalid version passed.");
  memset(header, 0, sizeof *header);
  header->mag1 = COMPRESS_HEADER_MAG1;
  header->mag2 = COMPRESS_HEADER_MAG2;
  header->version = version;
  header->algorithm = algorithm;
  header->parameter = parameter;
}

// Releases no memory, as the object belongs to the caller. Changing the magic words makes any
// later use fail in object_ok until the object is initialised again.
void compress_header_clear(compress_header_t *header) {
  if (!object_ok(header)) return;
  header->mag1 = COMPRESS_HEADER_MAG1_CLEARED;
  header->mag2 = COMPRESS_HEADER_MAG2_CLEARED;
}

uint32_t compress_header_get_version(const compress_header_t *header) {
  return object_ok(header) ? header->version : 0;
}

uint32_t compress_header_get_parameter(const compress_header_t *header) {
  return object_ok(header) ? header->parameter : 0;
}

// A bad object gives the no-algorithm id, since 0 would be a valid answer meaning stored.
uint32_t compress_header_get_algorithm(const compress_header_t *header) {
  return object_ok(header) ? header->algorithm : COMPRESS_HEADER_NO_ALGORITHM;
}

bool compress_header_get_compressed(const compress_header_t *header) {
  return object_ok(header) && header->compressed;
}

uint32_t compress_header_get_body_length(const compress_header_t *header) {
  return object_ok(header) ? header->body_length : 0;
}

uint32_t compress_header_get_raw_length(const compress_header_t *header) {
  return object_ok(header) ? header->raw_length : 0;
}

// Leaves algorithm and parameter as compress_header_init set them. raw and body are read only when
// their checksum is wanted, and the version given here decides which checksum that is.
void compress_header_fill(compress_header_t *header, uint32_t version, bool compressed,
                          bool want_raw_checksum, bool want_body_checksum, const void *raw,
                          uint32_t raw_length, const void *body, uint32_t body_length) {
  if (!object_ok(header)) return;
  if (!version_valid(version)) {
    CH_FAIL("Invalid version passed.");
    return;
  }
  header->version = version;
  header->compressed = compressed;
  header->body_length = body_length;
  header->raw_length = raw_length;
  header->has_raw_checksum = want_raw_checksum;
  header->raw_checksum = want_raw_checksum ? checksum(version, raw, raw_length) : 0;
  header->has_body_checksum = want_body_checksum;
  header->body_checksum = want_body_checksum ? checksum(version, body, body_length) : 0;
}

void compress_header_write(const compress_header_t *header, void *destination) {
  if (!object_ok(header)) return;
  if (destination == nullptr) {
    CH_FAIL("NULL.");
    return;
  }
  v2plus_write(header, static_cast<uint8_t *>(destination));
}

// With check false only the marker, version and minimum length are tested, so the loaded fields
// may be damaged. With check true a failure still leaves the fields loaded.
error_stack_t *compress_header_parse(compress_header_t *header, const void *block, size_t length,
                                     bool check) {
  if (!object_ok(header)) return bad_object();
  if (!compress_header_recognise(block, length))
    return es_new(COMPRESS_ERR_UNRECOGNISED, "Header is corrupt or of an unrecognized version.");
  const uint8_t *b = static_cast<const uint8_t *>(block);
  uint32_t stored = 0;
  if (!v2plus_read(header, b, length, &stored)) return bad_object();
  if (!check) return nullptr;
  // Compared before the lengths are judged, so that a damaged header is reported as such.
  if (checksum(header->version, b, kOffHeaderChecksum) != stored)
    return es_new(COMPRESS_ERR_DAMAGED, "Header CRC check failed.");
  // The subtraction cannot wrap, because recognition required a full header. A 100-byte block may
  // claim a body of up to 68 bytes; bytes beyond the body are accepted here. A body longer than
  // its raw data is refused.
  if (length - COMPRESS_HEADER_SIZE < header->body_length ||
      header->body_length > header->raw_length)
    return es_new(COMPRESS_ERR_DAMAGED, "Header data corrupt.");
  return nullptr;
}

// A null result alone does not prove the body was compared: *checked stays false when the header
// carries no body checksum.
error_stack_t *compress_header_check_body(const compress_header_t *header, const void *body,
                                          size_t length, bool *checked) {
  if (checked != nullptr) *checked = false;
  if (!object_ok(header)) return bad_object();
  if (!header->has_body_checksum) return nullptr;
  if (checked != nullptr) *checked = true;
  if (checksum(header->version, body, length) != header->body_checksum)
    return es_new(COMPRESS_ERR_DAMAGED, "Compressed body CRC check failed.");
  return nullptr;
}

error_stack_t *compress_header_check_raw(const compress_header_t *header, const void *data,
                                         size_t length) {
  if (!object_ok(header)) return bad_object();
  if (!header->has_raw_checksum) return nullptr;
  if (checksum(header->version, data, length) != header->raw_checksum)
    return es_new(COMPRESS_ERR_DAMAGED, "Uncompressed body CRC check failed.");
  return nullptr;
}

uint32_t compress_header_size(uint32_t version) {
  if (!version_valid(version)) {
    CH_FAIL("Switch defaulted.");
    return 0;
  }
  return COMPRESS_HEADER_SIZE;
}

// The length test must precede the byte reads, which reach offset 4.
bool compress_header_recognise(const void *block, size_t length) {
  const uint8_t *b = static_cast<const uint8_t *>(block);
  return b != nullptr && length >= COMPRESS_HEADER_SIZE && b[0] == COMPRESS_HEADER_MARKER &&
         version_valid(b[kOffVersion]);
}

// Returns the byte as it stands, without testing the header checksum or whether the id is known.
uint32_t compress_header_algorithm(const void *block, size_t length) {
  if (!compress_header_recognise(block, length)) return COMPRESS_HEADER_NO_ALGORITHM;
  return static_cast<const uint8_t *>(block)[kOffAlgorithm];
}

// Parses without checks, so the header alone is enough and the body may still be to come. The sum
// is made in 64 bits: a body length near 2^32 plus 32 would wrap in 32. Both results are 0 on
// error.
error_stack_t *compress_header_lengths(const void *block, size_t length, uint64_t *raw_length,
                                       uint64_t *block_length) {
  if (raw_length != nullptr) *raw_length = 0;
  if (block_length != nullptr) *block_length = 0;
  compress_header_t h;
  reader_init(&h);
  error_stack_t *error = compress_header_parse(&h, block, length, false);
  if (error == nullptr) {
    if (raw_length != nullptr) *raw_length = h.raw_length;
    if (block_length != nullptr) *block_length = uint64_t(COMPRESS_HEADER_SIZE) + h.body_length;
  }
  compress_header_clear(&h);
  return error;
}

error_stack_t *compress_header_check(const void *block, size_t length) {
  compress_header_t h;
  reader_init(&h);
  error_stack_t *error = compress_header_parse(&h, block, length, true);
  compress_header_clear(&h);
  return error;
}

// Stricter than compress_header_check: the block must end exactly where its body does, so a body
// length of 68 needs 100 bytes and 101 fails. The raw checksum is not compared, as nothing is
// decoded here.
error_stack_t *compress_header_verify(const void *block, size_t length,
                                      uint64_t expected_raw_length) {
  compress_header_t h;
  reader_init(&h);
  error_stack_t *error = compress_header_parse(&h, block, length, true);
  if (error == nullptr && length != uint64_t(COMPRESS_HEADER_SIZE) + h.body_length)
    error = es_new(COMPRESS_ERR_DAMAGED, "Unexpected compressed length.");
  if (error == nullptr && h.raw_length != expected_raw_length)
    error = es_new(COMPRESS_ERR_DAMAGED, "Unexpected uncompressed length.");
  if (error == nullptr)
    error = compress_header_check_body(&h, static_cast<const uint8_t *>(block) +
                                               COMPRESS_HEADER_SIZE,
                                       h.body_length, nullptr);
  compress_header_clear(&h);
  return error;
}

// Nothing to set up or release: all state lives in the callers' header objects.
bool compress_header_initialise(void) { return true; }

void compress_header_finalise(void) {}
