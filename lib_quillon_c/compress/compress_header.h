// Compressed-block header: the 32-byte head of every block the compression
// layer writes, and the one encoder and decoder of that format.
//
// Layout (all fields big-endian):
//   0 marker 0xFE   1 algorithm   2 parameter   3 flags   4 version (2 or 3)
//   5 body length   9 body checksum   13 raw length   17 raw checksum
//   21 seven reserved zero bytes   28 header checksum over bytes 0..27
// Flags: bit 0 raw checksum present, bit 1 body checksum present. Version 2
// checksums are CRC-32, version 3 the complement of CRC-32C (the crc32 and
// crc32c signature answers read as big-endian numbers).
//
// A compress_header_t lives for one call on the caller's stack: initialised,
// read or filled, written, cleared; it owns nothing. Readers treat blocks as
// hostile input: every failure is an error stack (code 4 unrecognised,
// code 1 damaged). The functions keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

struct error_stack_t;

enum : uint32_t {
  COMPRESS_HEADER_MAG1 = 0xAD76E7A6u,
  COMPRESS_HEADER_MAG2 = 0xBD564C4Fu,
  COMPRESS_HEADER_MAG1_CLEARED = 0x52891859u,
  COMPRESS_HEADER_MAG2_CLEARED = 0x42A9B3B0u,
  COMPRESS_HEADER_MARKER = 0xFEu,
  COMPRESS_HEADER_SIZE = 32u,  // versions 2 and 3
  COMPRESS_HEADER_FLAG_RAW_CHECKSUM = 1u,
  COMPRESS_HEADER_FLAG_BODY_CHECKSUM = 2u,
  // The algorithm byte of anything that is not a recognised block.
  COMPRESS_HEADER_NO_ALGORITHM = 11u,
};

// Error codes of the header and of decompression (compress.h).
enum : int32_t {
  COMPRESS_ERR_DAMAGED = 1,            // the stored bytes are damaged
  COMPRESS_ERR_UNDECODABLE = 2,        // intact, but did not decode
  COMPRESS_ERR_DESTINATION = 3,        // output buffer too small
  COMPRESS_ERR_UNRECOGNISED = 4,       // not a block of version 2 or 3
  COMPRESS_ERR_UNKNOWN_ALGORITHM = 5,  // algorithm id without a codec
};

struct compress_header_t {
  uint32_t mag1;
  uint32_t version;  // 0 until a header was read, then 2 or 3
  uint32_t algorithm;
  uint32_t parameter;
  uint8_t compressed;  // algorithm != 0
  uint32_t body_length;
  uint32_t has_body_checksum;
  uint32_t body_checksum;
  uint32_t raw_length;
  uint32_t has_raw_checksum;
  uint32_t raw_checksum;
  uint32_t mag2;
};

// Header object. Version 0 makes a reader object (compress_header_parse fills it);
// a reader starts with algorithm 11 and parameter 1.
void compress_header_init(compress_header_t *header, uint32_t version, uint32_t algorithm,
                          uint32_t parameter);
void compress_header_clear(compress_header_t *header);
uint32_t compress_header_get_version(const compress_header_t *header);
uint32_t compress_header_get_parameter(const compress_header_t *header);
uint32_t compress_header_get_algorithm(const compress_header_t *header);
bool compress_header_get_compressed(const compress_header_t *header);
uint32_t compress_header_get_body_length(const compress_header_t *header);
uint32_t compress_header_get_raw_length(const compress_header_t *header);

// Sets version, compressed and both lengths; computes the checksums asked
// for (the raw one over raw, the body one over body).
void compress_header_fill(compress_header_t *header, uint32_t version, bool compressed,
                          bool want_raw_checksum, bool want_body_checksum, const void *raw,
                          uint32_t raw_length, const void *body, uint32_t body_length);
// Writes the 32 header bytes at destination; a stored header (compressed
// false) carries algorithm and parameter 0 whatever the object holds.
void compress_header_write(const compress_header_t *header, void *destination);
// Recognises and reads the header at block; with check also verifies the
// header checksum and that block holds the body and the body is not longer
// than the raw data.
error_stack_t *compress_header_parse(compress_header_t *header, const void *block, size_t length,
                                     bool check);
// When the header carries a body checksum: sets *checked and compares it
// with the checksum of the given bytes.
error_stack_t *compress_header_check_body(const compress_header_t *header, const void *body,
                                          size_t length, bool *checked);
// When the header carries a raw checksum: compares it with the data's.
error_stack_t *compress_header_check_raw(const compress_header_t *header, const void *data,
                                         size_t length);
// 32 for versions 2 and 3.
uint32_t compress_header_size(uint32_t version);

// Services on a block.
bool compress_header_recognise(const void *block, size_t length);
// The algorithm byte of a recognised block, else 11.
uint32_t compress_header_algorithm(const void *block, size_t length);
// Unchecked parse: the raw length and the whole block length (32 + body
// length); both 0 on failure.
error_stack_t *compress_header_lengths(const void *block, size_t length, uint64_t *raw_length,
                                       uint64_t *block_length);
error_stack_t *compress_header_check(const void *block, size_t length);
// Checked parse, then length == 32 + body length, raw length == expected
// and the body checksum.
error_stack_t *compress_header_verify(const void *block, size_t length,
                                      uint64_t expected_raw_length);

// Start and end hooks of the library's initialisation list.
bool compress_header_initialise(void);
void compress_header_finalise(void);
