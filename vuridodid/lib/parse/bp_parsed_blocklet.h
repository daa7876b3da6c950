// bp_parsed_blocklet: one parsed blocklet (a run of stream bytes with its
// lengths, flags and fingerprint) as the BLOB parser makes it and the
// differencing protocols and the local engine exchange it; its validity
// rules, compression into one compressed block behind a u32 length prefix,
// verification, and the two serialised forms the menus carry.
//
// Forms (W = hash width, little-endian):
//   v1, W + 10 bytes: hash, u32 length, u32 input length (META_DATA) or
//       unfiltered length, u8 flags, one zero byte; never COMPRESSED or
//       PATTERN.
//   v2, W + 18 bytes: hash, u32 length, u32 pattern (PATTERN) or compressed
//       length, u32 input length (META_DATA) or unfiltered length, u8 flags,
//       five zero bytes.
//
// Callers may rely on: the writers assert on an invalid record or a short
// output (programming errors); the readers treat their bytes as hostile and
// never assert: a short buffer is false with nothing read, an invalid
// record false with an error stack. A read record has no data and
// reference 0. The record does not own its data. Plain values: no lock.
#pragma once

#include <cstdint>

#include "vuridodid/lib/parse/bp_blocklet_hash.h"

struct compress_t;
struct error_stack_t;
struct log_t;
struct signature_t;

enum : uint32_t {
  BP_PARSED_BLOCKLET_COLLIDED = 0x01,
  BP_PARSED_BLOCKLET_META_DATA = 0x02,
  BP_PARSED_BLOCKLET_COMPRESSED = 0x04,
  BP_PARSED_BLOCKLET_INCOMPRESSIBLE = 0x08,
  BP_PARSED_BLOCKLET_SKIPPED_FILTER = 0x10,
  BP_PARSED_BLOCKLET_PATTERN = 0x20,
  BP_PARSED_BLOCKLET_HOLE = 0x40,
};

struct bp_parsed_blocklet_t {
  const uint8_t *data;  // the bytes, or the compressed block when COMPRESSED
  uint64_t length;      // after filtering, before compression
  uint64_t compressed_length;
  uint64_t input_length;       // = length, or the new metadata's stream bytes
  uint64_t unfiltered_length;  // stream bytes a data blocklet stands for
  uint32_t flags;
  bp_blocklet_hash_t hash;
  uint32_t reference;
  uint32_t pattern;  // PATTERN: the fill byte in all four bytes
};

error_stack_t *bp_parsed_blocklet_init(bp_parsed_blocklet_t *blocklet, const void *data,
                                       uint64_t length, uint64_t compressed_length,
                                       uint64_t input_length, uint64_t unfiltered_length,
                                       uint32_t flags, uint32_t reference, uint32_t pattern,
                                       const void *hash, uint64_t hash_width);
// The same for values the program made itself: invalid is an assertion.
void bp_parsed_blocklet_set(bp_parsed_blocklet_t *blocklet, const void *data, uint64_t length,
                            uint64_t compressed_length, uint64_t input_length,
                            uint64_t unfiltered_length, uint32_t flags, uint32_t reference,
                            uint32_t pattern, const void *hash, uint64_t hash_width);
error_stack_t *bp_parsed_blocklet_validate(const bp_parsed_blocklet_t *blocklet);
void bp_parsed_blocklet_check(const bp_parsed_blocklet_t *blocklet);
// A record of zeros with an empty, valid hash.
void bp_parsed_blocklet_zero(bp_parsed_blocklet_t *blocklet);

uint64_t bp_parsed_blocklet_header_size_v1(uint64_t width);
uint64_t bp_parsed_blocklet_header_size_v2(uint64_t width);
// Return the bytes written (the form's size).
uint64_t bp_parsed_blocklet_serialise_v1(const bp_parsed_blocklet_t *blocklet, void *out,
                                         uint64_t out_length);
uint64_t bp_parsed_blocklet_serialise_v2(const bp_parsed_blocklet_t *blocklet, void *out,
                                         uint64_t out_length);
// True when a valid record was read. False with *error null: the buffer is
// short (or, v1, the flags name a form v1 cannot carry); the record is left
// untouched. False with *error set: the record read is not valid.
bool bp_parsed_blocklet_deserialise_v1(bp_parsed_blocklet_t *blocklet, uint64_t width,
                                       const void *buffer, uint64_t buffer_length,
                                       error_stack_t **error);
bool bp_parsed_blocklet_deserialise_v2(bp_parsed_blocklet_t *blocklet, uint64_t width,
                                       const void *buffer, uint64_t buffer_length,
                                       error_stack_t **error);

// Compresses the u32 length and the data into one block of the compressor's
// algorithm with the given header version. Work must hold length + 4 bytes,
// compressed length + 36. Keeps the block (data := compressed) only when it
// is longer than the header and shorter than length; else INCOMPRESSIBLE.
error_stack_t *bp_parsed_blocklet_compress(bp_parsed_blocklet_t *blocklet, compress_t *compressor,
                                           uint32_t header_version, void *work,
                                           uint64_t work_size, void *compressed,
                                           uint64_t compressed_size, log_t *log);
// Whether the bytes still give the hash; never an error.
bool bp_parsed_blocklet_verify(log_t *log, const bp_parsed_blocklet_t *blocklet,
                               signature_t *signature, bool decompress);
// bp_parsed_blocklet_verify of each of count blocklets into ok[i] (1 or
// 0): compressed ones opened first, then all hashed side by side through
// the signature's many-buffer entry.
void bp_parsed_blocklet_verify_many(log_t *log, bp_parsed_blocklet_t *const *blocklets,
                                    uint64_t count, signature_t *signature, bool decompress,
                                    uint8_t *ok);
error_stack_t *bp_parsed_blocklet_matches(const bp_parsed_blocklet_t *blocklet, const void *data,
                                          log_t *log, bool *equal);

uint64_t bp_parsed_blocklet_hash_width(const bp_parsed_blocklet_t *blocklet);
uint64_t bp_parsed_blocklet_hash_key(const bp_parsed_blocklet_t *blocklet);
bool bp_parsed_blocklet_same_key(const bp_parsed_blocklet_t *blocklet, uint64_t key);

// Copies whose first data byte is one higher, written into buffer (for the
// compressed form, the first byte after the length prefix, recompressed
// with the block's algorithm and header version). For verification tests.
void bp_parsed_blocklet_corrupt_copy(const bp_parsed_blocklet_t *in, bp_parsed_blocklet_t *out,
                                     void *buffer, uint64_t capacity);
void bp_parsed_blocklet_corrupt_compressed_copy(const bp_parsed_blocklet_t *in,
                                                bp_parsed_blocklet_t *out, void *buffer,
                                                uint64_t capacity);
